// The stand-in central server under hostile peers, played by hand-spoken clients from other
// loopback addresses: connections that stop before TLS or before the upgrade, clients that flood
// without reading, floods of malformed messages, status probes, mass enrollment and requests
// nobody follows up. Each time an honest device still registers, a running relay session still
// delivers, and the server's memory stays bounded.
#include "tests/devcentral/session_fixture.h"
#include "tests/support/raw_websocket.h"
#include "tests/support/test_environment.h"
#include "tests/support/unfinished_crowd.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>

#include <vector>

using krv::test::RawWebSocket;
using krv::test::kProtocolErrorClose;
using krv::test::RelayClient;
using krv::test::StalledRelay;
using krv::test::ScriptedDevice;
using krv::test::Session;
using krv::test::code;
using krv::test::peakResidentBytes;
using krv::test::residentBytes;
using krv::test::sessionBody;
using krv::test::type;
using krv::test::UnfinishedConnections;
using krv::test::UnfinishedCrowd;

namespace {

// Attackers come from addresses of their own, so the per-address cap is theirs alone.
QHostAddress const kAttacker(QStringLiteral("127.0.0.2"));
// What the server may hold at most during a flood; it idles at about 30 MB.
constexpr qint64 kResidentBound = 150LL * 1024 * 1024;

constexpr quint8 kText = 0x1;
constexpr quint8 kBinary = 0x2;
constexpr quint8 kPing = 0x9;
// The largest message the relay endpoint takes.
constexpr int kRelayMessageBytes = 65536;
// How long a flood runs before the server is looked at.
constexpr int kFloodMs = 4000;
// An honest device must get in this soon however many connections others leave unfinished.
constexpr qint64 kPromptRegistrationMs = 2000;

} // namespace

Q_DECLARE_METATYPE(UnfinishedConnections::Stage)

class TestDevCentralHostile : public krv::test::SessionFixture {
    Q_OBJECT

    // An honest device can still enroll and talk.
    void verifyHonestDeviceServed()
    {
        auto honest = enrolled();
        QVERIFY(honest);
        QCOMPARE(type(honest->waitForReply(honest->send(QStringLiteral("heartbeat")), 20000)),
                 QStringLiteral("heartbeat_ack"));
    }

    // The running session's relay still delivers from host to viewer.
    void verifyRelayDelivers(RelayClient& hostRelay, RelayClient& viewerRelay)
    {
        qsizetype const before = viewerRelay.binaries.size();
        hostRelay.socket.sendBinaryMessage(QByteArray("still flowing"));
        QTRY_VERIFY_WITH_TIMEOUT(viewerRelay.binaries.size() > before, 20000);
        QCOMPARE(viewerRelay.binaries.last(), QByteArray("still flowing"));
    }

    // A new device enrolls and registers within the time an honest client gives a server.
    void verifyHonestDeviceRegistersPromptly()
    {
        QElapsedTimer clock;
        clock.start();
        auto honest = enrolled();
        qint64 const elapsed = clock.elapsed();
        QVERIFY(honest);
        QVERIFY2(elapsed < kPromptRegistrationMs, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
    }

    void verifyMemoryBounded()
    {
        qint64 const resident = residentBytes(server_.pid());
        QVERIFY2(resident > 0 && resident < kResidentBound, qPrintable(QString::number(resident)));
    }

    // The most the server has held at any moment since it started.
    void verifyPeakMemoryBounded()
    {
        qint64 const peak = peakResidentBytes(server_.pid());
        QVERIFY2(peak > 0 && peak < kResidentBound, qPrintable(QStringLiteral("peak %1 MB").arg(peak >> 20)));
    }

    // A session of two new devices whose relay sockets, spoken by hand from another address,
    // are bound and ready: the host's sends the largest relay messages as fast as the server
    // takes them, the viewer's never reads.
    struct FloodingSession {
        std::unique_ptr<ScriptedDevice> viewer;
        std::unique_ptr<ScriptedDevice> host;
        StalledRelay viewerRelay;
        StalledRelay hostRelay;
    };
    std::unique_ptr<FloodingSession> floodingSession()
    {
        auto flood = std::make_unique<FloodingSession>();
        flood->viewer = enrolled();
        flood->host = enrolled();
        Session session;
        if (!flood->viewer || !flood->host || !agreedOnRelay(*flood->viewer, *flood->host, session)
            || !flood->viewerRelay.open(server_, kAttacker) || !flood->hostRelay.open(server_, kAttacker))
            return nullptr;
        if (type(bind(*flood->viewer, session.id, flood->viewerRelay.nonce)) != QLatin1String("session_relay_bound")
            || type(bind(*flood->host, session.id, flood->hostRelay.nonce)) != QLatin1String("session_relay_bound"))
            return nullptr;
        // "relay_bound", then "relay_ready": binary messages before it would end the pair.
        RawWebSocket& host = *flood->hostRelay.raw;
        quint8 opcode = 0;
        QByteArray text;
        for (int i = 0; i < 2; ++i) {
            if (!host.nextFrame(opcode, text) || opcode != kText)
                return nullptr;
        }
        if (QJsonDocument::fromJson(text).object().value(QStringLiteral("type")).toString()
            != QLatin1String("relay_ready"))
            return nullptr;
        host.keepSending(kBinary, QByteArray(kRelayMessageBytes, 'f'), 4 * kRelayMessageBytes);
        return flood;
    }

private Q_SLOTS:
    void cleanup() { stopAndCheckServerLog(); }

    // Qt's TLS server stopped accepting for good after about 30 connections that closed before
    // their handshake.
    void connectionsClosedBeforeTlsDoNotStopTheListener()
    {
        QVERIFY(startWith());
        for (int i = 0; i < 120; ++i) {
            RawWebSocket plain(QString(), kAttacker);
            QVERIFY(plain.connectTo(server_.port()));
            if (i % 2 == 1)
                plain.write("not a TLS hello");
            plain.socket().flush();
        }
        verifyHonestDeviceServed();
    }

    // TLS connections that never upgrade count against their address and are closed at the
    // deadline; others are served meanwhile.
    void unfinishedUpgradesAreCountedAndTimedOut()
    {
        QVERIFY(startWith({QStringLiteral("--max-connections-per-address"), QStringLiteral("8")}));
        std::vector<std::unique_ptr<RawWebSocket>> held;
        for (int i = 0; i < 8; ++i) {
            held.push_back(std::make_unique<RawWebSocket>(server_.caFile(), kAttacker));
            QVERIFY(held.back()->connectTo(server_.port()));
        }
        RawWebSocket oneMore(server_.caFile(), kAttacker);
        QVERIFY(!oneMore.connectTo(server_.port()) || oneMore.waitForClose());
        verifyHonestDeviceServed();
        for (auto& socket : held)
            QVERIFY(socket->waitForClose(20000));
        RawWebSocket afterwards(server_.caFile(), kAttacker);
        QVERIFY(afterwards.open(server_.port(), "/korvane/v1/control"));
    }

    // A client sends its TLS hello as soon as it has connected: one that sends nothing gives its
    // place back well before the deadline for TLS and the upgrade (10 s).
    void silentConnectionsAreClosedEarly()
    {
        QVERIFY(startWith());
        RawWebSocket silent(QString(), kAttacker);
        QVERIFY(silent.connectTo(server_.port()));
        QVERIFY(silent.waitForClose(7000));
        QVERIFY(server_.log().contains("sent nothing in time"));
    }

    // Connections that stop after TCP or after TLS from many addresses, each opened again as soon
    // as the server ends it. The one cap on connections in TLS or the upgrade (256) counted them
    // from the accept, so a few addresses filled it and honest devices were refused. Every
    // round falls after another of the server's deadlines has recycled the crowd.
    void unfinishedConnectionsDoNotLockOut_data()
    {
        QTest::addColumn<UnfinishedConnections::Stage>("stage");
        QTest::addColumn<int>("addresses");
        QTest::addColumn<int>("perAddress");
        using Stage = UnfinishedConnections::Stage;
        QTest::newRow("silent TCP, 8 addresses of 64") << Stage::Tcp << 8 << 64;
        QTest::newRow("TLS only, 5 addresses of 64") << Stage::Tls << 5 << 64;
        QTest::newRow("silent TCP, 40 addresses of 8") << Stage::Tcp << 40 << 8;
        QTest::newRow("TLS only, 40 addresses of 8") << Stage::Tls << 40 << 8;
    }
    void unfinishedConnectionsDoNotLockOut()
    {
        QFETCH(UnfinishedConnections::Stage, stage);
        QFETCH(int, addresses);
        QFETCH(int, perAddress);
        QVERIFY(startWith());
        Session session;
        RelayClient viewerRelay;
        RelayClient hostRelay;
        QVERIFY(pairedRelay(session, viewerRelay, hostRelay));
        UnfinishedCrowd crowd(server_.port(), stage, server_.caFile(), 10, addresses, perAddress);
        QTRY_VERIFY_WITH_TIMEOUT(crowd.held() > 0, 10000);
        constexpr int kRounds = 3;
        constexpr int kRoundMs = 4500;
        for (int round = 0; round < kRounds; ++round) {
            QTest::qWait(kRoundMs);
            verifyHonestDeviceRegistersPromptly();
            verifyRelayDelivers(hostRelay, viewerRelay);
        }
        QVERIFY(crowd.ended() > 0);
    }

    // The flood of the local relay's test on the relay endpoint: each host sends as fast as the
    // server takes, each viewer never reads. The server read without limit from the sender.
    void floodingRelayPairsLeaveMemoryBounded()
    {
        QVERIFY(startWith());
        Session session;
        RelayClient viewerRelay;
        RelayClient hostRelay;
        QVERIFY(pairedRelay(session, viewerRelay, hostRelay));
        // Every new device the fixture's address may enroll in a minute, but two for the honest
        // devices below.
        constexpr int kFloodingSessions = 6;
        std::vector<std::unique_ptr<FloodingSession>> floods;
        for (int i = 0; i < kFloodingSessions; ++i) {
            floods.push_back(floodingSession());
            QVERIFY2(floods.back(), qPrintable(QStringLiteral("flooding session %1").arg(i)));
        }
        QTest::qWait(kFloodMs);
        verifyPeakMemoryBounded();
        verifyRelayDelivers(hostRelay, viewerRelay);
        verifyHonestDeviceServed();
        floods.clear();
        verifyHonestDeviceServed();
        verifyRelayDelivers(hostRelay, viewerRelay);
        verifyPeakMemoryBounded();
    }

    // Qt answers every ping with a pong; a client that pings and never reads made the server
    // queue pongs without bound. On both endpoints it is now disconnected.
    void pingFloodFromANonReaderIsDisconnected_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("control") << QByteArray("/korvane/v1/control");
        QTest::newRow("relay") << QByteArray("/korvane/v1/relay");
    }
    void pingFloodFromANonReaderIsDisconnected()
    {
        QFETCH(QByteArray, path);
        QVERIFY(startWith());
        Session session;
        RelayClient viewerRelay;
        RelayClient hostRelay;
        QVERIFY(pairedRelay(session, viewerRelay, hostRelay));
        RawWebSocket flooder(server_.caFile(), kAttacker);
        QVERIFY(flooder.open(server_.port(), path));
        QByteArray const payload(125, 'p');
        constexpr int kPings = 400000; // about 50 MB of pongs if nothing stopped it
        for (int i = 0; i < kPings && flooder.connected(); ++i) {
            flooder.sendFrame(kPing, payload);
            if (i % 256 == 0) {
                flooder.socket().waitForBytesWritten(50);
                QCoreApplication::processEvents();
                verifyMemoryBounded();
            }
        }
        QVERIFY(flooder.waitForClose(20000));
        verifyMemoryBounded();
        verifyRelayDelivers(hostRelay, viewerRelay);
        verifyHonestDeviceServed();
    }

    // A client must mask every frame it sends; Qt's WebSocket server took unmasked ones as if
    // they were masked. Now the first one ends the connection with a protocol error and gets
    // no answer, on both endpoints.
    void unmaskedFramesCloseTheConnection_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<quint8>("opcode");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("greeted");
        QByteArray const heartbeat =
            QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("heartbeat")},
                                      {QStringLiteral("request_id"), QStringLiteral("r1")},
                                      {QStringLiteral("body"), QJsonObject()}})
                .toJson(QJsonDocument::Compact);
        QTest::newRow("control, text") << QByteArray("/korvane/v1/control") << kText << heartbeat << false;
        QTest::newRow("control, ping") << QByteArray("/korvane/v1/control") << kPing << QByteArray("p") << false;
        // The relay endpoint greets first; the unmasked frame follows the greeting.
        QTest::newRow("relay, text") << QByteArray("/korvane/v1/relay") << kText << heartbeat << true;
    }
    void unmaskedFramesCloseTheConnection()
    {
        QFETCH(QByteArray, path);
        QFETCH(quint8, opcode);
        QFETCH(QByteArray, payload);
        QFETCH(bool, greeted);
        QVERIFY(startWith());
        Session session;
        RelayClient viewerRelay;
        RelayClient hostRelay;
        QVERIFY(pairedRelay(session, viewerRelay, hostRelay));
        RawWebSocket careless(server_.caFile(), kAttacker);
        QVERIFY(careless.open(server_.port(), path));
        if (greeted)
            QVERIFY(!careless.takeReceived(1, 20000).isEmpty());
        careless.sendFrame(opcode, payload, false);
        QCOMPARE(careless.takeReceived(kProtocolErrorClose.size(), 20000).toHex(), kProtocolErrorClose.toHex());
        QVERIFY(careless.waitForClose());
        verifyRelayDelivers(hostRelay, viewerRelay);
        verifyHonestDeviceServed();
        QVERIFY(server_.log().contains("unmasked frame"));
    }

    // A peer that opens connection after connection, each of which makes the server write a line:
    // the relay endpoint wrote one line per connection, the control endpoint thinned only within
    // a connection. The lines of one address are thinned together now, and those held back are
    // counted in the next line of that address, so that every event is accounted for.
    void linesOfOneAddressAreThinnedAcrossConnections_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<quint8>("opcode");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("relay, closed at once")
            << QByteArray("/korvane/v1/relay") << quint8(0) << QByteArray() << QByteArray("relay socket");
        QTest::newRow("control, a malformed message") << QByteArray("/korvane/v1/control") << kText
                                                      << QByteArray("x") << QByteArray("malformed control message");
        QTest::newRow("control, a binary message") << QByteArray("/korvane/v1/control") << kBinary
                                                   << QByteArray("x") << QByteArray("binary message on control");
    }
    void linesOfOneAddressAreThinnedAcrossConnections()
    {
        QFETCH(QByteArray, path);
        QFETCH(quint8, opcode);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, line);
        QVERIFY(startWith());
        // The log of this server only: the process object keeps what earlier ones wrote.
        qsizetype const logStart = server_.log().size();
        // One connection that makes its line and is gone once the server has answered it.
        auto connectOnce = [&] {
            RawWebSocket peer(server_.caFile(), kAttacker);
            QVERIFY(peer.open(server_.port(), path));
            if (opcode != 0)
                peer.sendFrame(opcode, message);
            // The challenge, the error reply or the close: the server has handled the message.
            QVERIFY(!peer.takeReceived(1, 20000).isEmpty());
        };
        constexpr int kConnections = 300;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < kConnections; ++i) {
            connectOnce();
            if (QTest::currentTestFailed())
                return;
        }
        qint64 const seconds = clock.elapsed() / 1000;
        // One more after a pause: by its line at the latest, the server tells how many it held back.
        QTest::qWait(1500);
        connectOnce();
        // Counts held back are told in a later line of the address, or in a line of their own.
        QRegularExpression const heldBack(
            QStringLiteral("(\\d+) more lines from %1 held back").arg(QRegularExpression::escape(kAttacker.toString())));
        auto account = [&](qsizetype& written) {
            written = 0;
            qsizetype held = 0;
            for (QByteArray const& entry : server_.log().mid(logStart).split('\n')) {
                QRegularExpressionMatch const match = heldBack.match(QString::fromUtf8(entry));
                held += match.hasMatch() ? match.captured(1).toLongLong() : 0;
                written += entry.contains(line) ? 1 : 0;
            }
            return written + held;
        };
        qsizetype written = 0;
        QTRY_COMPARE_WITH_TIMEOUT(account(written), qsizetype(kConnections + 1), 10000);
        QVERIFY2(written <= seconds + 3, qPrintable(QStringLiteral("%1 lines in %2 s").arg(written).arg(seconds)));
        verifyHonestDeviceServed();
    }

    // A million one-byte malformed messages wrote a million log lines and kept the server busy.
    void malformedFloodIsCutShortAndLogsLittle()
    {
        QVERIFY(startWith());
        // The log of this server only: the process object keeps what earlier ones wrote, and an
        // earlier test makes malformed lines of its own.
        qsizetype const logStart = server_.log().size();
        RawWebSocket flooder(server_.caFile(), kAttacker);
        QVERIFY(flooder.open(server_.port(), "/korvane/v1/control"));
        constexpr int kMessages = 100000;
        for (int i = 0; i < kMessages && flooder.connected(); ++i) {
            flooder.sendFrame(kText, QByteArray("x"));
            if (i % 1024 == 0)
                flooder.socket().waitForBytesWritten(50);
        }
        QVERIFY(flooder.waitForClose(20000));
        verifyHonestDeviceServed();
        QVERIFY(host_->connected());
        QByteArray const log = server_.log().mid(logStart);
        QVERIFY2(log.count("malformed") <= 10, log.right(2000).constData());
    }

    void statusQueriesAreLimitedPerDeviceAndAddress()
    {
        QVERIFY(startWith());
        auto ask = [&](ScriptedDevice& device) {
            return device.waitForReply(device.send(QStringLiteral("session_device_status"),
                                                   QJsonObject{{QStringLiteral("target_id"), host_->id()}}));
        };
        int answered = 0;
        for (int i = 0; i < 40; ++i) {
            QJsonObject const reply = ask(*viewer_);
            if (type(reply) == QLatin1String("session_device_status_result"))
                ++answered;
            else
                QCOMPARE(code(reply), QStringLiteral("TRY_LATER"));
        }
        QCOMPARE(answered, 30);
        // Devices sharing an address share its limit: 30 + 4 x 25 passes 120.
        answered = 30;
        for (int d = 0; d < 4; ++d) {
            auto other = enrolled();
            QVERIFY(other);
            for (int i = 0; i < 25; ++i)
                answered += type(ask(*other)) == QLatin1String("session_device_status_result") ? 1 : 0;
        }
        QCOMPARE(answered, 120);
    }

    void newDevicesPerAddressAreLimited()
    {
        QVERIFY(startWith());
        // The fixture enrolled two already.
        int enrolledCount = 2;
        QString refusal;
        for (int i = 0; i < 20 && refusal.isEmpty(); ++i) {
            ScriptedDevice device;
            QVERIFY(device.open(server_.controlUrl(), server_.caFile()));
            QJsonObject const reply = device.register_();
            if (type(reply) == QLatin1String("registered"))
                ++enrolledCount;
            else
                refusal = code(reply);
        }
        QCOMPARE(enrolledCount, 16);
        QCOMPARE(refusal, QStringLiteral("TRY_LATER"));
        // A known device still registers from the same address.
        host_->close();
        QVERIFY(host_->open(server_.controlUrl(), server_.caFile()));
        QCOMPARE(type(host_->register_()), QStringLiteral("registered"));
    }

    // A request that the viewer never follows up kept the host busy for the whole session
    // lifetime (60 s); now only for one negotiation step.
    void anUnansweredRequestFreesTheHost()
    {
        QVERIFY(startWith());
        Session idle;
        QVERIFY(open(*viewer_, *host_, idle));
        QJsonObject const closed = host_->waitFor(QStringLiteral("session_closed"), 20000);
        QCOMPARE(closed.value(QStringLiteral("reason")), QJsonValue(QStringLiteral("expired")));
        auto other = enrolled();
        QVERIFY(other);
        Session next;
        QVERIFY(open(*other, *host_, next));
    }
};

KRV_TEST_MAIN(TestDevCentralHostile)
#include "test_devcentral_hostile.moc"
