// The route negotiation of the direct path: the address rules of both sides, and a host on a
// scripted server (which plays the viewer too) reporting its carrier and following, ignoring
// or missing the server's route choice.
#include "central/central_client.h"
#include "central/desktop_fragments.h"
#include "central/direct_transport_rules.h"
#include "platform/hardware_inventory.h"
#include "tests/central/carrier_settled.h"
#include "tests/central/session_scripted_host.h"
#include "tests/central/session_scripted_viewer.h"
#include "tests/e2e/session_payloads.h"

#include <QTcpServer>
#include <QtTest>

using krv::CentralClient;
using krv::test::SessionHost;
using krv::test::SessionViewer;
using State = krv::DirectTransport::State;
using krv::test::sessionIdOf;
using krv::test::sharedCertificates;
namespace direct = krv::direct;

namespace {

using krv::test::kWaitMs;
QString const kNoRoute = QStringLiteral("Сервер не согласовал маршрут.");
QString const kDirectLost = QStringLiteral("Прямое соединение прервано.");
QString const kBadDirectRecord = QStringLiteral("Прямой канал: неверный пакет.");
// The viewer's control connection runs from 127.0.0.1, whose loopback subnet holds the host's
// candidate address.
QHostAddress const kCandidateAddress(QStringLiteral("127.0.0.2"));

// Whether the client reported `text`, as a failure of its connection or as a notice.
bool reported(krv::test::CentralHarness const& harness, QString const& text)
{
    for (auto const& state : harness.states) {
        if (state.text == text)
            return true;
    }
    return harness.notices.contains(text);
}

// A direct carrier that cannot go on ends the session and nothing more: the client says why,
// stops the session on the server, and its control connection, the only one it ever opened,
// stays up and online once the server confirmed the stop.
bool endsSessionOnly(krv::test::RegisteredClient& side, QString const& id, QString const& text)
{
    if (!QTest::qWaitFor([&] { return side.harness->notices.contains(text); }, kWaitMs))
        return false;
    QJsonObject const stop = side.server.waitFor(QStringLiteral("session_stop"));
    if (stop.value("session_id").toString() != id)
        return false;
    side.server.reply(
        stop,
        {{"type", "session_closed"}, {"media", false}, {"session_id", id}, {"state", "closed"}, {"reason", "stopped"}});
    CentralClient& client = side.client();
    return QTest::qWaitFor([&] { return client.sessionId.isEmpty(); }, kWaitMs) && side.server.connections == 1 &&
           client.sessionAvailable() && client.controlSocket.state() == QAbstractSocket::ConnectedState &&
           !reported(*side.harness, QStringLiteral("Запросы сеансов недоступны."));
}

using krv::test::patterned;

QNetworkAddressEntry entry(QString const& address, int prefix)
{
    QNetworkAddressEntry result;
    result.setIp(QHostAddress(address));
    result.setPrefixLength(prefix);
    return result;
}

// A host whose session was agreed with the direct flag; its control connection runs on
// loopback, which is no private address to listen on.
struct DirectHost : SessionHost {
    QString id = sessionIdOf(7);

    bool agreeDirect()
    {
        if (!begin())
            return false;
        QJsonObject directOffer = offer(id);
        directOffer.insert("direct_tcp_v1", true);
        server.sendObject(directOffer);
        return agreeOffered(id) && client().sessionDirectTcpV1;
    }
    void choose(QJsonObject extra)
    {
        QJsonObject message{
            {"type", "session_direct_choice"}, {"media", false}, {"session_id", id}, {"route", "relay"}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            message.insert(it.key(), it.value());
        server.sendObject(message);
    }
    bool reported(QString const& text) const { return ::reported(*harness, text); }
};

} // namespace

class DirectNegotiationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void privateAddresses_data();
    void privateAddresses();
    void candidateRules_data();
    void candidateRules();
    void hostWithoutPrivateAddressReportsNotReady();
    void strayMessagesIgnored_data();
    void strayMessagesIgnored();
    void relayChoiceClosesCarrierSilently();
    void directChoiceWithoutSecuredCarrierEndsSession();
    void noChoiceFailsAfterRouteTimeout();
    void viewerCandidateRules_data();
    void viewerCandidateRules();
    void viewerGoesDirectWithHeldRecordsInOrder_data();
    void viewerGoesDirectWithHeldRecordsInOrder();
};

void DirectNegotiationTest::initTestCase()
{
    QVERIFY(!sharedCertificates().caFile().isEmpty());
    krv::HardwareInventory::setCommandForTesting(
        krv::InventoryCommand{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '{}'")}});
}

void DirectNegotiationTest::privateAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("isPrivate");
    QTest::addColumn<QString>("listenAs"); // the host's listening address, empty for none

    QTest::newRow("10/8") << "10.255.0.1" << true << "10.255.0.1";
    QTest::newRow("172.16/12 low") << "172.16.0.1" << true << "172.16.0.1";
    QTest::newRow("172.16/12 high") << "172.31.255.254" << true << "172.31.255.254";
    QTest::newRow("172.32 outside") << "172.32.0.1" << false << "";
    QTest::newRow("172.15 outside") << "172.15.255.255" << false << "";
    QTest::newRow("192.168/16") << "192.168.10.20" << true << "192.168.10.20";
    QTest::newRow("192.169 outside") << "192.169.0.1" << false << "";
    QTest::newRow("public") << "8.8.8.8" << false << "";
    QTest::newRow("loopback") << "127.0.0.1" << false << "";
    QTest::newRow("plain IPv6") << "fd00::1" << false << "";
    // The host listens on the IPv4 value of an IPv4-mapped address.
    QTest::newRow("IPv4-mapped private") << "::ffff:10.0.0.1" << false << "10.0.0.1";
    QTest::newRow("IPv4-mapped public") << "::ffff:8.8.8.8" << false << "";
}

void DirectNegotiationTest::privateAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, isPrivate);
    QFETCH(QString, listenAs);
    QCOMPARE(direct::privateIpv4(QHostAddress(address)), isPrivate);
    QHostAddress const listen = direct::hostListenAddress(QHostAddress(address));
    QCOMPARE(listen.isNull() ? QString() : listen.toString(), listenAs);
    QVERIFY(listen.isNull() || listen.protocol() == QAbstractSocket::IPv4Protocol);
}

void DirectNegotiationTest::candidateRules_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("qualifies");

    QTest::newRow("same subnet") << "192.168.5.20"
                                 << "192.168.5.7" << 40000 << true;
    QTest::newRow("port 1024") << "192.168.5.20"
                               << "192.168.5.7" << 1024 << true;
    QTest::newRow("port 65535") << "192.168.5.20"
                                << "192.168.5.7" << 65535 << true;
    QTest::newRow("port 1023") << "192.168.5.20"
                               << "192.168.5.7" << 1023 << false;
    QTest::newRow("port 65536") << "192.168.5.20"
                                << "192.168.5.7" << 65536 << false;
    QTest::newRow("port 0") << "192.168.5.20"
                            << "192.168.5.7" << 0 << false;
    QTest::newRow("own address") << "192.168.5.20"
                                 << "192.168.5.20" << 40000 << false;
    QTest::newRow("another subnet") << "192.168.5.20"
                                    << "192.168.6.7" << 40000 << false;
    QTest::newRow("public candidate") << "192.168.5.20"
                                      << "8.8.8.8" << 40000 << false;
    QTest::newRow("not an address") << "192.168.5.20"
                                    << "host.example" << 40000 << false;
    QTest::newRow("IPv6 candidate") << "192.168.5.20"
                                    << "fe80::1" << 40000 << false;
    QTest::newRow("local on no interface") << "192.168.9.9"
                                           << "192.168.9.7" << 40000 << false;
    QTest::newRow("IPv4-mapped local") << "::ffff:192.168.5.20"
                                       << "192.168.5.7" << 40000 << true;
    QTest::newRow("prefix 0 entry") << "10.1.1.1"
                                    << "10.1.1.2" << 40000 << false;
}

void DirectNegotiationTest::candidateRules()
{
    QFETCH(QString, local);
    QFETCH(QString, candidate);
    QFETCH(int, port);
    QFETCH(bool, qualifies);

    QList<QNetworkAddressEntry> const entries{entry("127.0.0.1", 8), entry("192.168.5.20", 24), entry("10.1.1.1", 0),
                                              entry("fe80::2", 64)};
    bool const result = direct::candidateQualifies(QHostAddress(local), entries, QHostAddress(candidate)) &&
                        direct::candidatePortOk(port);
    QCOMPARE(result, qualifies);
}

void DirectNegotiationTest::hostWithoutPrivateAddressReportsNotReady()
{
    DirectHost host;
    QVERIFY(host.agreeDirect());
    QJsonObject const result = host.server.waitFor(QStringLiteral("session_direct_result"));
    QVERIFY(!result.isEmpty());
    QCOMPARE(result.value("ready"), QJsonValue(false));
    QCOMPARE(result.value("session_id").toString(), host.id);
    QCOMPARE(result.value("version").toInt(), 1);
    QVERIFY(!result.value("request_id").toString().isEmpty());
    QCOMPARE(host.server.count(QStringLiteral("session_direct_candidate")), 0);
    // The carrier stays prepared and the relay closed until the server names the route.
    CentralClient& client = host.client();
    QVERIFY(client.directNegotiating && client.routeTimer.isActive());
    QVERIFY(client.directTransport && client.directTransport->state() == krv::DirectTransport::State::prepared);
    QVERIFY(client.relaySessionId.isEmpty() && client.innerTls);
    QVERIFY(!client.secureReady());
}

void DirectNegotiationTest::strayMessagesIgnored_data()
{
    QTest::addColumn<QJsonObject>("message");

    QString const id = sessionIdOf(7);
    // Stray choices name the direct route: taken by mistake, it would end this session, whose
    // carrier is not secured.
    QJsonObject const choice{
        {"type", "session_direct_choice"}, {"media", false}, {"session_id", id}, {"route", "direct"}};
    auto with = [](QJsonObject object, char const* key, QJsonValue value) {
        object.insert(QLatin1String(key), value);
        return object;
    };
    QTest::newRow("choice with request_id") << with(choice, "request_id", "f00d");
    QTest::newRow("choice for another session") << with(choice, "session_id", sessionIdOf(8));
    QTest::newRow("choice of an unknown route") << with(choice, "route", "sideways");
    QTest::newRow("choice without a route") << [&] {
        QJsonObject o = choice;
        o.remove("route");
        return o;
    }();
    QTest::newRow("candidate at the host") << QJsonObject{{"type", "session_direct_candidate"},
                                                          {"media", false},
                                                          {"session_id", id},
                                                          {"address", "127.0.0.2"},
                                                          {"port", 40000}};
}

void DirectNegotiationTest::strayMessagesIgnored()
{
    QFETCH(QJsonObject, message);
    DirectHost host;
    QVERIFY(host.agreeDirect());
    QVERIFY(!host.server.waitFor(QStringLiteral("session_direct_result")).isEmpty());
    host.server.sendObject(message);
    // The real choice, handled after the stray message, still finds the negotiation open.
    host.choose({});
    QVERIFY(QTest::qWaitFor([&] { return host.client().relaySessionId == host.id; }, kWaitMs));
    QVERIFY(!host.reported(kDirectLost));
    QCOMPARE(host.server.count(QStringLiteral("session_direct_result")), 1);
    QCOMPARE(host.server.count(QStringLiteral("session_direct_candidate")), 0);
}

void DirectNegotiationTest::relayChoiceClosesCarrierSilently()
{
    int secureReports = 0; // outlives the client, which reports while it stops
    DirectHost host;
    QVERIFY(host.agreeDirect());
    CentralClient& client = host.client();
    QPointer<krv::DirectTransport> carrier = client.directTransport;
    QVERIFY(carrier);
    client.onSecureSession = [&] { ++secureReports; };
    host.choose({});
    QVERIFY(QTest::qWaitFor([&] { return client.relaySessionId == host.id; }, kWaitMs));
    QVERIFY(!client.directNegotiating && !client.sessionDirectTcpV1 && !client.directActive);
    QVERIFY(!client.directTransport && !client.routeTimer.isActive());
    QVERIFY(QTest::qWaitFor([&] { return carrier.isNull(); }, kWaitMs)); // deleted later
    QCOMPARE(client.agreedRights, 1);
    QCOMPARE(secureReports, 0); // the carrier's closing reached nobody
    // A late choice is ignored once the route is settled.
    host.choose({{"route", "direct"}});
    QVERIFY(host.close(host.id));
    QVERIFY(!host.reported(kDirectLost));
}

void DirectNegotiationTest::directChoiceWithoutSecuredCarrierEndsSession()
{
    DirectHost host;
    QVERIFY(host.agreeDirect());
    host.choose({{"route", "direct"}});
    QVERIFY(endsSessionOnly(host, host.id, kDirectLost));
    QVERIFY(!host.client().directTransport && !host.client().directActive);
}

void DirectNegotiationTest::noChoiceFailsAfterRouteTimeout()
{
    DirectHost host;
    QVERIFY(host.agreeDirect());
    // The carrier's own set-up time (3 s) ends first and reports not ready again; the client
    // keeps waiting for the choice until the route time-out.
    QVERIFY(!host.server.waitFor(QStringLiteral("session_direct_result"), 2, kWaitMs).isEmpty());
    QVERIFY(host.client().directNegotiating);
    QVERIFY(host.harness->waitForText(kNoRoute, kWaitMs));
    QVERIFY(host.client().sessionId.isEmpty() && !host.client().directTransport);
    QCOMPARE(host.server.count(QStringLiteral("session_direct_result")), 2);
}

void DirectNegotiationTest::viewerCandidateRules_data()
{
    QTest::addColumn<QJsonValue>("address");
    QTest::addColumn<QJsonValue>("port");
    QTest::addColumn<bool>("connects");

    QTest::newRow("port 1024") << QJsonValue("127.0.0.2") << QJsonValue(1024) << true;
    QTest::newRow("port 65535") << QJsonValue("127.0.0.2") << QJsonValue(65535) << true;
    QTest::newRow("port 1023") << QJsonValue("127.0.0.2") << QJsonValue(1023) << false;
    QTest::newRow("port 65536") << QJsonValue("127.0.0.2") << QJsonValue(65536) << false;
    QTest::newRow("no port") << QJsonValue("127.0.0.2") << QJsonValue(QJsonValue::Undefined) << false;
    QTest::newRow("port as text") << QJsonValue("127.0.0.2") << QJsonValue("40000") << false;
    QTest::newRow("own address") << QJsonValue("127.0.0.1") << QJsonValue(40000) << false;
    QTest::newRow("another subnet") << QJsonValue("10.77.0.1") << QJsonValue(40000) << false;
    QTest::newRow("IPv6 loopback") << QJsonValue("::1") << QJsonValue(40000) << false;
    QTest::newRow("a name") << QJsonValue("localhost") << QJsonValue(40000) << false;
}

void DirectNegotiationTest::viewerCandidateRules()
{
    QFETCH(QJsonValue, address);
    QFETCH(QJsonValue, port);
    QFETCH(bool, connects);

    // Where the viewer would connect if it took the candidate.
    QTcpServer listener;
    if (connects)
        QVERIFY2(listener.listen(kCandidateAddress, quint16(port.toInt())), qPrintable(listener.errorString()));
    SessionViewer viewer;
    QVERIFY(viewer.agreeDirect());
    CentralClient& client = viewer.client();
    QVERIFY(client.directNegotiating && client.directTransport);
    QCOMPARE(viewer.server.count(QStringLiteral("session_direct_result")), 0); // waits for the host
    viewer.candidate(address, port);
    if (connects) {
        QVERIFY(QTest::qWaitFor([&] { return listener.hasPendingConnections(); }, kWaitMs));
        QCOMPARE(viewer.server.count(QStringLiteral("session_direct_result")), 0);
        return;
    }
    QJsonObject const result = viewer.server.waitFor(QStringLiteral("session_direct_result"));
    QCOMPARE(result.value("ready"), QJsonValue(false));
    QCOMPARE(result.value("session_id").toString(), viewer.id);
    // Refused without a connection: the carrier stays prepared until its own time-out.
    QCOMPARE(client.directTransport->state(), State::prepared);
    QVERIFY(!krv::test::carrierSocket(*client.directTransport));
    QVERIFY(client.directNegotiating && client.relaySessionId.isEmpty());
}

void DirectNegotiationTest::viewerGoesDirectWithHeldRecordsInOrder_data()
{
    // The size of the first desktop packet the host sends before the viewer learns the route.
    QTest::addColumn<int>("firstPacket");
    QTest::addColumn<bool>("strayFragment");
    QTest::addColumn<QString>("failure");

    QTest::newRow("host drops the carrier") << 20000 << false << kDirectLost;
    QTest::newRow("host sends a stray fragment") << 20000 << true << kBadDirectRecord;
    // More than the viewer's carrier holds before its commit: the rest waits in the connection.
    QTest::newRow("a picture beyond the held records") << 100000 << false << kDirectLost;
    QTest::newRow("the largest desktop packet") << int(krv::kDesktopPacketLimit) << false << kDirectLost;
}

void DirectNegotiationTest::viewerGoesDirectWithHeldRecordsInOrder()
{
    QFETCH(int, firstPacket);
    QFETCH(bool, strayFragment);
    QFETCH(QString, failure);

    // Declared before the viewer: its client still reports while it stops.
    QList<QByteArray> frames;
    int secureReports = 0;
    SessionViewer viewer;
    QVERIFY(viewer.agreeDirect());
    CentralClient& client = viewer.client();
    client.onDesktopFrame = [&](QByteArray const& packet) { frames.append(packet); };
    client.onSecureSession = [&] { ++secureReports; };

    // The test stands in for the host's carrier, keyed from the host's side of the exchange.
    krv::DirectTransport host;
    QList<QByteArray> hostChunks;
    host.onChunk = [&](QByteArray const& payload, int) { hostChunks.append(payload); };
    QVERIFY(host.prepare(false, viewer.transportKey, viewer.hostContext(), 10000));
    QVERIFY(host.listen(kCandidateAddress, 0));
    viewer.candidate(kCandidateAddress.toString(), int(host.serverPort()));
    QJsonObject const result = viewer.server.waitFor(QStringLiteral("session_direct_result"));
    QCOMPARE(result.value("ready"), QJsonValue(true));
    QVERIFY(QTest::qWaitFor([&] { return host.state() == State::secured; }, kWaitMs));
    QVERIFY(client.relaySessionId.isEmpty() && !client.secureReady());

    // Desktop packets sent before the viewer commits are held by its carrier.
    QList<QByteArray> const packets{patterned(firstPacket, 1), patterned(5, 2)};
    QVERIFY(host.commit());
    for (QByteArray const& packet : packets) {
        for (qsizetype offset = 0; offset < packet.size();) {
            int flags = 0;
            QByteArrayView const fragment = krv::desktopFragment(packet, offset, flags);
            QVERIFY(QTest::qWaitFor([&] { return host.writable(); }, kWaitMs));
            QVERIFY(host.sendChunk(fragment, flags));
            offset += fragment.size();
        }
    }
    QPointer<QTcpSocket> const hostSocket = krv::test::carrierSocket(host);
    QPointer<QTcpSocket> const viewerSocket = krv::test::carrierSocket(*client.directTransport);
    QVERIFY(hostSocket && viewerSocket);
    if (firstPacket < krv::DirectTransport::kQueueByteLimit) {
        QVERIFY(krv::test::carrierSettled(host, *client.directTransport, kWaitMs));
    } else {
        // Everything went out, and what the held records have no room for stays unread.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return hostSocket && viewerSocket && hostSocket->bytesToWrite() == 0 &&
                       viewerSocket->bytesAvailable() > 0;
            },
            kWaitMs));
    }
    QVERIFY(frames.isEmpty());
    QVERIFY(client.directTransport);
    QCOMPARE(client.directTransport->state(), State::secured);

    viewer.choose(QStringLiteral("direct"));
    QVERIFY(QTest::qWaitFor([&] { return frames.size() == packets.size(); }, kWaitMs));
    QCOMPARE(frames, packets);
    QVERIFY(client.directActive && !client.directNegotiating && !client.routeTimer.isActive());
    QVERIFY(!client.innerTls);  // the relay's channel is gone
    QCOMPARE(secureReports, 2); // inside the commit's transition and after it
    QVERIFY(client.secureReady());
    QVERIFY(client.requestDesktopKeyframe());
    QVERIFY(QTest::qWaitFor([&] { return hostChunks.size() == 1; }, kWaitMs));
    QCOMPARE(hostChunks.first(), QByteArray("KVG2R"));
    QVERIFY(client.relaySessionId.isEmpty());

    // A committed carrier has no fall-back: its loss, or a record the viewer refuses, ends the
    // session.
    if (strayFragment)
        QVERIFY(host.sendChunk(patterned(10, 3), 2)); // a last fragment without a first
    else
        host.close();
    QVERIFY(endsSessionOnly(viewer, viewer.id, failure));
    QVERIFY(!client.directActive && !client.directTransport);
    QCOMPARE(frames.size(), packets.size());
}

QTEST_GUILESS_MAIN(DirectNegotiationTest)
#include "test_direct_negotiation.moc"
