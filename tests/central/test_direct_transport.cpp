// The direct carrier on its own: two carriers in one process on loopback, and raw sockets as
// peers that break the protocol.
#include "central/direct_transport.h"

#include "input/remote_input.h"
#include "tests/central/carrier_settled.h"
#include "tests/security/inner_tls_pair.h"

#include <QMessageAuthenticationCode>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using krv::DirectTransport;
using krv::InnerTlsSession;
using State = DirectTransport::State;

Q_DECLARE_METATYPE(QHostAddress)

namespace {

constexpr int kWaitMs = 20000;
constexpr int kSetupMs = 10000;
QByteArray const kTransportKey(32, '\x5A');
QByteArray const kKeyframe("KVG2R");

InnerTlsSession sessionContext()
{
    // The session of the test pair's defaults, so a raw channel can stand in for a peer.
    return krv::test::InnerTlsConfig();
}

QByteArray payloadOf(qsizetype size, int index)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 11 + index * 29) & 0xFF);
    return bytes;
}

// One carrier with everything its callbacks reported.
struct Side {
    DirectTransport carrier;
    QList<State> transitions;
    QList<QPair<QByteArray, int>> chunks;
    int writables = 0;

    Side()
    {
        carrier.onTransition = [this](State state) { transitions.append(state); };
        carrier.onChunk = [this](QByteArray const& payload, int flags) { chunks.append({payload, flags}); };
        carrier.onWritable = [this] { ++writables; };
    }
    bool prepare(bool viewer, QByteArray const& key = kTransportKey, int timeoutMs = kSetupMs)
    {
        return carrier.prepare(viewer, key, sessionContext(), timeoutMs);
    }
    bool waitFor(State state)
    {
        return QTest::qWaitFor([&] { return carrier.state() == state; }, kWaitMs);
    }
};

// A host listening on loopback and a viewer connected to it.
struct Pair {
    Side host;
    Side viewer;

    bool connect(QByteArray const& viewerKey = kTransportKey)
    {
        return host.prepare(false) && viewer.prepare(true, viewerKey) &&
               host.carrier.listen(QHostAddress::LocalHost, 0) &&
               viewer.carrier.connectPeer(QHostAddress::LocalHost, host.carrier.serverPort());
    }
    bool secure() { return connect() && host.waitFor(State::secured) && viewer.waitFor(State::secured); }
    // Host active, viewer still secured: what the host sends is held at the viewer.
    bool hostCommitted() { return secure() && host.carrier.commit(); }
    // Sends each payload as a whole fragment, waiting for the carrier to drain as needed.
    bool sendAll(QList<QByteArray> const& payloads)
    {
        for (QByteArray const& payload : payloads) {
            if (!QTest::qWaitFor([&] { return host.carrier.writable(); }, kWaitMs) ||
                !host.carrier.sendChunk(payload, 3))
                return false;
        }
        return true;
    }
};

bool settled(Pair& pair)
{
    return krv::test::carrierSettled(pair.host.carrier, pair.viewer.carrier, kWaitMs);
}

// Waits until the raw peer's connection is gone.
bool waitClosed(QTcpSocket& socket)
{
    return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, kWaitMs);
}

// A viewer made of a raw inner channel over a plain socket, keyed like a real carrier.
struct RawViewer {
    krv::InnerTls channel;
    QTcpSocket socket;

    bool connect(quint16 port)
    {
        krv::test::InnerTlsConfig config;
        config.key = DirectTransport::carrierKey(kTransportKey);
        if (!config.begin(channel, true))
            return false;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(kWaitMs);
    }
    // Moves bytes both ways once; false when the channel failed.
    bool exchange()
    {
        if (socket.bytesAvailable() > 0 && !channel.feed(socket.readAll()))
            return false;
        if (!channel.pump())
            return false;
        QByteArray const wire = channel.takeWire();
        if (!wire.isEmpty())
            socket.write(wire);
        return true;
    }
    // Runs the handshake until both this channel and the host carrier are secured.
    bool secure(Side& host)
    {
        return QTest::qWaitFor([&] { return exchange() && channel.ready() && host.carrier.state() == State::secured; },
                               kWaitMs);
    }
    void receive(QList<QByteArray>& into)
    {
        exchange();
        QByteArray payload;
        int flags = 0;
        while (channel.receiveDesktopChunk(payload, flags))
            into.append(payload);
    }
};

} // namespace

class DirectTransportTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void carrierKeyIsHmacOfLabel();
    void prepareRules_data();
    void prepareRules();
    void addressRules_data();
    void addressRules();
    void securedCommitAndRecordsInOrder();
    void commitRefusedOutsideSecured();
    void heldRecordLimits_data();
    void heldRecordLimits();
    void securedCarrierOutlastsSetupTime();
    void laterConnectionsRefused();
    void hostilePeers_data();
    void hostilePeers();
    void viewerAgainstGarbageServer();
    void secondConnectionAborted();
    void stalledReaderHoldsBackWithoutLoss();
    void committedPeerThatStopsReadingFailsTheCarrier();
    void closeAndFailReportOnce();
    void destructorFiresNoCallback();
};

void DirectTransportTest::carrierKeyIsHmacOfLabel()
{
    QByteArray const expected =
        QMessageAuthenticationCode::hash("Korvane/direct-carrier/v1", kTransportKey, QCryptographicHash::Sha256);
    QCOMPARE(DirectTransport::carrierKey(kTransportKey), expected);
    QVERIFY(DirectTransport::carrierKey(QByteArray(32, '\x01')) != expected);
}

void DirectTransportTest::prepareRules_data()
{
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("twice");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("31-byte key") << 31 << 3000 << false << false;
    QTest::newRow("33-byte key") << 33 << 3000 << false << false;
    QTest::newRow("99 ms") << 32 << 99 << false << false;
    QTest::newRow("100 ms") << 32 << 100 << false << true;
    QTest::newRow("10000 ms") << 32 << 10000 << false << true;
    QTest::newRow("10001 ms") << 32 << 10001 << false << false;
    QTest::newRow("second prepare") << 32 << 3000 << true << false;
}

void DirectTransportTest::prepareRules()
{
    QFETCH(int, keySize);
    QFETCH(int, timeoutMs);
    QFETCH(bool, twice);
    QFETCH(bool, accepted);

    Side side;
    if (twice) {
        QVERIFY(side.prepare(true));
        side.transitions.clear();
    }
    State const before = side.carrier.state();
    QCOMPARE(side.carrier.prepare(true, QByteArray(keySize, '\x5A'), sessionContext(), timeoutMs), accepted);
    if (accepted) {
        QCOMPARE(side.carrier.state(), State::prepared);
        QCOMPARE(side.transitions, QList<State>{State::prepared});
    } else {
        QCOMPARE(side.carrier.state(), before);
        QVERIFY(side.transitions.isEmpty());
    }
}

void DirectTransportTest::addressRules_data()
{
    QTest::addColumn<QHostAddress>("address");
    QTest::addColumn<bool>("usable");

    QTest::newRow("null") << QHostAddress() << false;
    QTest::newRow("any") << QHostAddress(QHostAddress::Any) << false;
    QTest::newRow("any IPv4") << QHostAddress(QHostAddress::AnyIPv4) << false;
    QTest::newRow("any IPv6") << QHostAddress(QHostAddress::AnyIPv6) << false;
    QTest::newRow("broadcast") << QHostAddress(QHostAddress::Broadcast) << false;
    QTest::newRow("IPv4 multicast") << QHostAddress(QStringLiteral("224.0.0.1")) << false;
    QTest::newRow("IPv6 multicast") << QHostAddress(QStringLiteral("ff02::1")) << false;
    QTest::newRow("loopback") << QHostAddress(QHostAddress::LocalHost) << true;
    QTest::newRow("private") << QHostAddress(QStringLiteral("192.168.1.20")) << true;
}

void DirectTransportTest::addressRules()
{
    QFETCH(QHostAddress, address);
    QFETCH(bool, usable);

    QCOMPARE(DirectTransport::usable(address), usable);
    if (!usable) {
        Side host;
        QVERIFY(host.prepare(false));
        QVERIFY(!host.carrier.listen(address, 0));
        Side viewer;
        QVERIFY(viewer.prepare(true));
        QVERIFY(!viewer.carrier.connectPeer(address, 40000));
        QCOMPARE(host.carrier.state(), State::prepared);
        QCOMPARE(viewer.carrier.state(), State::prepared);
    }
}

void DirectTransportTest::securedCommitAndRecordsInOrder()
{
    Pair pair;
    // Roles, state and port are checked before anything happens.
    QVERIFY(!pair.host.carrier.listen(QHostAddress::LocalHost, 0)); // idle
    QVERIFY(pair.host.prepare(false));
    QVERIFY(pair.viewer.prepare(true));
    QVERIFY(!pair.viewer.carrier.listen(QHostAddress::LocalHost, 0));
    QVERIFY(!pair.host.carrier.connectPeer(QHostAddress::LocalHost, 40000));
    QVERIFY(!pair.viewer.carrier.connectPeer(QHostAddress::LocalHost, 0));
    QVERIFY(pair.host.carrier.listen(QHostAddress::LocalHost, 0));
    QVERIFY(!pair.host.carrier.listen(QHostAddress::LocalHost, 0)); // already listening
    QVERIFY(pair.viewer.carrier.connectPeer(QHostAddress::LocalHost, pair.host.carrier.serverPort()));
    QVERIFY(!pair.viewer.carrier.connectPeer(QHostAddress::LocalHost, pair.host.carrier.serverPort()));
    QVERIFY(!pair.viewer.carrier.commit()); // handshake not done yet
    QVERIFY(pair.host.waitFor(State::secured));
    QVERIFY(pair.viewer.waitFor(State::secured));
    QCOMPARE(pair.viewer.transitions, (QList<State>{State::prepared, State::secured}));
    // Both ends of the connection send small records at once and probe an idle link.
    for (Side* side : {&pair.host, &pair.viewer}) {
        QTcpSocket* socket = krv::test::carrierSocket(side->carrier);
        QVERIFY(socket);
        QCOMPARE(socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
        QCOMPARE(socket->socketOption(QAbstractSocket::KeepAliveOption).toInt(), 1);
    }
    QVERIFY(!pair.host.carrier.writable());
    QVERIFY(!pair.host.carrier.sendChunk(payloadOf(10, 0), 3)); // not committed

    // Packets sent before the viewer commits are held and delivered by the commit in order.
    QVERIFY(pair.host.carrier.commit());
    QCOMPARE(pair.host.transitions.last(), State::active);
    QList<QByteArray> early;
    for (int i = 0; i < 5; ++i)
        early.append(payloadOf(8192, i));
    QVERIFY(pair.sendAll(early));
    QVERIFY(settled(pair));
    QVERIFY(pair.host.writables > 0);
    QVERIFY(pair.viewer.chunks.isEmpty()); // held, not delivered
    QCOMPARE(pair.viewer.carrier.state(), State::secured);
    QVERIFY(pair.viewer.carrier.commit());
    QVERIFY(QTest::qWaitFor([&] { return pair.viewer.chunks.size() == 5; }, kWaitMs));
    QVERIFY(pair.sendAll({payloadOf(300, 9)}));
    QVERIFY(QTest::qWaitFor([&] { return pair.viewer.chunks.size() == 6; }, kWaitMs));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(pair.viewer.chunks[i].first, early[i]);
    QCOMPARE(pair.viewer.chunks[5].first, payloadOf(300, 9));
    QCOMPARE(pair.viewer.chunks[5].second, 3);

    // The viewer's records go the other way; the inner channel's sender rules still hold.
    QByteArray const move = krv::RemoteInput{krv::RemoteInput::PointerMove, 0, 10, 20}.pack();
    QVERIFY(pair.viewer.carrier.writable());
    QVERIFY(pair.viewer.carrier.sendChunk(kKeyframe, 3));
    QVERIFY(pair.viewer.carrier.sendChunk(move, 3));
    QVERIFY(!pair.viewer.carrier.sendChunk(payloadOf(100, 1), 3)); // a viewer sends no desktop data
    QVERIFY(QTest::qWaitFor([&] { return pair.host.chunks.size() == 2; }, kWaitMs));
    QCOMPARE(pair.host.chunks[0].first, kKeyframe);
    QCOMPARE(pair.host.chunks[1].first, move);
    QCOMPARE(pair.viewer.carrier.state(), State::active);
    QCOMPARE(pair.host.carrier.state(), State::active);
}

void DirectTransportTest::commitRefusedOutsideSecured()
{
    Side idle;
    QVERIFY(!idle.carrier.commit());
    Pair pair;
    QVERIFY(pair.secure());
    pair.viewer.carrier.fail();
    QVERIFY(!pair.viewer.carrier.commit());
    QCOMPARE(pair.viewer.carrier.state(), State::failed);
    QVERIFY(pair.host.waitFor(State::failed)); // the peer's drop fails the other side too
    QVERIFY(!pair.host.carrier.commit());
}

void DirectTransportTest::heldRecordLimits_data()
{
    QTest::addColumn<QList<int>>("sizes");
    // Whether the held records are full and the rest must wait unread in the connection.
    QTest::addColumn<bool>("backlog");

    QList<int> sixtyFour(64, 1024);
    QList<int> sixtyFive(65, 16);
    QList<int> overBytes(8, 8192);
    overBytes.append(1);
    // Two of the largest desktop packets, as fragments.
    QList<int> largest(128, 8192);
    QTest::newRow("64 records of 65536 bytes") << sixtyFour << false;
    QTest::newRow("65th record") << sixtyFive << false;
    QTest::newRow("65537 bytes") << overBytes << false;
    QTest::newRow("two largest desktop packets") << largest << true;
}

void DirectTransportTest::heldRecordLimits()
{
    QFETCH(QList<int>, sizes);
    QFETCH(bool, backlog);

    // What a host sends before the viewer commits is held without loss, however much it is: what
    // does not fit the held records waits in the connection and holds the host back.
    Pair pair;
    QVERIFY(pair.hostCommitted());
    QList<QByteArray> payloads;
    for (int i = 0; i < sizes.size(); ++i)
        payloads.append(payloadOf(sizes[i], i));
    QVERIFY(pair.sendAll(payloads));
    QPointer<QTcpSocket> const out = krv::test::carrierSocket(pair.host.carrier);
    QPointer<QTcpSocket> const in = krv::test::carrierSocket(pair.viewer.carrier);
    QVERIFY(out && in);
    if (backlog)
        QVERIFY(QTest::qWaitFor([&] { return out && in && out->bytesToWrite() == 0 && in->bytesAvailable() > 0; },
                                kWaitMs));
    else // everything arrived; a record beyond the held ones may still wait in the socket
        QVERIFY(krv::test::carrierSettled(pair.host.carrier, pair.viewer.carrier, kWaitMs, false));
    QVERIFY(pair.viewer.chunks.isEmpty());
    QCOMPARE(pair.viewer.carrier.state(), State::secured);
    QCOMPARE(pair.host.carrier.state(), State::active);
    QVERIFY(pair.viewer.carrier.commit());
    QVERIFY(QTest::qWaitFor([&] { return pair.viewer.chunks.size() == payloads.size(); }, kWaitMs));
    for (int i = 0; i < payloads.size(); ++i)
        QCOMPARE(pair.viewer.chunks[i].first, payloads[i]);
}

void DirectTransportTest::securedCarrierOutlastsSetupTime()
{
    // The set-up time covers the connection and the handshake; the wait for the route after that
    // is the client's to bound, and a peer that committed first may send meanwhile.
    constexpr int kShortSetupMs = 1500;
    Pair pair;
    QVERIFY(pair.host.prepare(false, kTransportKey, kShortSetupMs));
    QVERIFY(pair.viewer.prepare(true, kTransportKey, kShortSetupMs));
    QVERIFY(pair.host.carrier.listen(QHostAddress::LocalHost, 0));
    QVERIFY(pair.viewer.carrier.connectPeer(QHostAddress::LocalHost, pair.host.carrier.serverPort()));
    QVERIFY(pair.host.waitFor(State::secured) && pair.viewer.waitFor(State::secured));
    QVERIFY(pair.host.carrier.commit());
    QVERIFY(pair.sendAll({payloadOf(5000, 1)}));
    QTest::qWait(2 * kShortSetupMs);
    QCOMPARE(pair.viewer.carrier.state(), State::secured);
    QVERIFY(!pair.viewer.transitions.contains(State::failed) && !pair.host.transitions.contains(State::failed));
    QVERIFY(pair.viewer.carrier.commit());
    QCOMPARE(pair.viewer.chunks.size(), 1);
    QCOMPARE(pair.viewer.chunks.first().first, payloadOf(5000, 1));
}

void DirectTransportTest::laterConnectionsRefused()
{
    Pair pair;
    QVERIFY(pair.secure());
    quint16 const port = pair.host.carrier.serverPort();
    // The listener closed with the first connection: a late one finds nobody.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(QTest::qWaitFor([&] { return late.state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    QVERIFY(pair.host.carrier.commit());
    QVERIFY(pair.viewer.carrier.commit());
    QVERIFY(pair.sendAll({payloadOf(64, 1)}));
    QVERIFY(QTest::qWaitFor([&] { return pair.viewer.chunks.size() == 1; }, kWaitMs));
}

void DirectTransportTest::hostilePeers_data()
{
    QTest::addColumn<QByteArray>("opening");
    QTest::addColumn<bool>("closeAfter");

    QTest::newRow("garbage") << QByteArray(300, '\xEE') << false;
    QTest::newRow("plain text hello") << QByteArray("KORVANE HELLO 1\r\n\r\n") << false;
    // A TLS handshake record header whose body never comes: only the set-up time-out ends it.
    QTest::newRow("slow half record") << QByteArray::fromHex("160303") << false;
    QTest::newRow("nothing at all") << QByteArray() << false;
    QTest::newRow("connect and hang up") << QByteArray() << true;
}

void DirectTransportTest::hostilePeers()
{
    QFETCH(QByteArray, opening);
    QFETCH(bool, closeAfter);

    // A short set-up time so that the silent peers end within the test.
    Side host;
    QVERIFY(host.prepare(false, kTransportKey, 1500));
    QVERIFY(host.carrier.listen(QHostAddress::LocalHost, 0));
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, host.carrier.serverPort());
    QVERIFY(peer.waitForConnected(kWaitMs));
    if (!opening.isEmpty())
        peer.write(opening);
    if (closeAfter)
        peer.disconnectFromHost();
    QVERIFY(host.waitFor(State::failed));
    QCOMPARE(host.transitions, (QList<State>{State::prepared, State::failed}));
    QVERIFY(host.chunks.isEmpty());
    QVERIFY(waitClosed(peer));
    // A failed carrier stays failed; the session makes a new one for another attempt.
    QVERIFY(!host.carrier.commit());
    QVERIFY(!host.carrier.listen(QHostAddress::LocalHost, 0));
}

void DirectTransportTest::viewerAgainstGarbageServer()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        socket->write(QByteArray(200, '\x15'));
    });
    Side viewer;
    QVERIFY(viewer.prepare(true));
    QVERIFY(viewer.carrier.connectPeer(QHostAddress::LocalHost, server.serverPort()));
    QVERIFY(viewer.waitFor(State::failed));

    // And two real carriers whose keys differ never get secured.
    Pair pair;
    QVERIFY(pair.connect(QByteArray(32, '\x5B')));
    QVERIFY(pair.viewer.waitFor(State::failed));
    QVERIFY(pair.host.waitFor(State::failed));
    QVERIFY(!pair.host.transitions.contains(State::secured));
    QVERIFY(!pair.viewer.transitions.contains(State::secured));
}

void DirectTransportTest::secondConnectionAborted()
{
    Side host;
    QVERIFY(host.prepare(false));
    QVERIFY(host.carrier.listen(QHostAddress::LocalHost, 0));
    // Both connections are made before the carrier's event loop runs, so both wait for it.
    RawViewer first;
    QVERIFY(first.connect(host.carrier.serverPort()));
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, host.carrier.serverPort());
    QVERIFY(second.waitForConnected(kWaitMs));
    QVERIFY(first.secure(host));
    QVERIFY(waitClosed(second));
    QCOMPARE(host.carrier.state(), State::secured);
    QVERIFY(host.carrier.commit());
    QVERIFY(host.carrier.sendChunk(payloadOf(100, 4), 3));
    QList<QByteArray> received;
    QVERIFY(QTest::qWaitFor(
        [&] {
            first.receive(received);
            return !received.isEmpty();
        },
        kWaitMs));
    QCOMPARE(received, QList<QByteArray>{payloadOf(100, 4)});
}

void DirectTransportTest::stalledReaderHoldsBackWithoutLoss()
{
    // A raw inner channel over a plain socket as the viewer, which stops reading once secured.
    Side host;
    QVERIFY(host.prepare(false));
    QVERIFY(host.carrier.listen(QHostAddress::LocalHost, 0));
    RawViewer viewer;
    QTcpSocket& peer = viewer.socket;
    krv::InnerTls& channel = viewer.channel;
    peer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QVERIFY(viewer.connect(host.carrier.serverPort()));
    QVERIFY(viewer.secure(host));
    QVERIFY(host.carrier.commit());
    peer.setReadBufferSize(1); // Qt stops taking bytes off the socket; the kernel buffers fill

    // The host sends while it may; once the peer's buffers are full it refuses further fragments
    // and keeps the carrier up.
    QList<QByteArray> sent;
    int refusedPolls = 0;
    while (refusedPolls < 100 && sent.size() < 4000) {
        if (host.carrier.writable()) {
            refusedPolls = 0;
            QByteArray const payload = payloadOf(8192, sent.size());
            QVERIFY(host.carrier.sendChunk(payload, 3));
            sent.append(payload);
        } else {
            QVERIFY(!host.carrier.sendChunk(payloadOf(8, 0), 3));
            ++refusedPolls;
            QTest::qWait(10);
        }
    }
    QVERIFY2(refusedPolls == 100, "the stalled peer never pushed back");
    QCOMPARE(host.carrier.state(), State::active);

    // Reading again, the peer gets every record in order.
    peer.setReadBufferSize(0);
    QList<QByteArray> received;
    QVERIFY(QTest::qWaitFor(
        [&] {
            while (peer.bytesAvailable() > 0 && channel.feed(peer.read(8192)) && channel.pump()) {
                QByteArray payload;
                int flags = 0;
                while (channel.receiveDesktopChunk(payload, flags))
                    received.append(payload);
            }
            return received.size() == sent.size() || channel.failed();
        },
        60000));
    QVERIFY(!channel.failed());
    QVERIFY(received == sent);
}

void DirectTransportTest::committedPeerThatStopsReadingFailsTheCarrier()
{
    // A raw viewer that stays connected but takes nothing from its connection any more: once
    // its window is closed and the host's bytes wait unacknowledged, the link watch ends the
    // host's carrier instead of letting the system probe the closed window for ever.
    Side host;
    QVERIFY(host.prepare(false));
    QVERIFY(host.carrier.listen(QHostAddress::LocalHost, 0));
    RawViewer viewer;
    viewer.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QVERIFY(viewer.connect(host.carrier.serverPort()));
    QVERIFY(viewer.secure(host));
    QVERIFY(host.carrier.commit());
    viewer.socket.setReadBufferSize(1);

    QElapsedTimer stalled;
    int sent = 0;
    bool refusedWhileWritable = false;
    bool const failed = QTest::qWaitFor(
        [&] {
            if (host.carrier.writable()) {
                // A refusal here would mean the send itself failed the carrier, not the watch.
                refusedWhileWritable = refusedWhileWritable || !host.carrier.sendChunk(payloadOf(8192, sent++), 3);
                stalled.invalidate();
            } else if (!stalled.isValid()) {
                stalled.start();
            }
            return host.carrier.state() == State::failed;
        },
        60000);
    QVERIFY2(failed, qPrintable(QStringLiteral("%1 fragments sent").arg(sent)));
    QVERIFY(!refusedWhileWritable);
    QVERIFY(stalled.isValid());
    qInfo("the carrier failed %lld ms after the peer's window closed, %d fragments sent", stalled.elapsed(), sent);
    QCOMPARE(host.transitions.last(), State::failed);
    QVERIFY(viewer.socket.state() == QAbstractSocket::ConnectedState || waitClosed(viewer.socket));
}

void DirectTransportTest::closeAndFailReportOnce()
{
    Pair pair;
    QVERIFY(pair.secure());
    pair.host.carrier.close();
    pair.host.carrier.close();
    pair.host.carrier.fail();
    QCOMPARE(pair.host.carrier.state(), State::closed);
    QCOMPARE(pair.host.transitions.count(State::closed), 1);
    QVERIFY(!pair.host.transitions.contains(State::failed));
    QVERIFY(pair.viewer.waitFor(State::failed));
    QCOMPARE(pair.viewer.transitions.count(State::failed), 1);
    pair.viewer.carrier.fail();
    QCOMPARE(pair.viewer.transitions.count(State::failed), 1);
}

void DirectTransportTest::destructorFiresNoCallback()
{
    QList<State> reported;
    auto viewer = std::make_unique<DirectTransport>();
    viewer->onTransition = [&](State state) { reported.append(state); };
    QVERIFY(viewer->prepare(true, kTransportKey, sessionContext(), kSetupMs));
    QVERIFY(viewer->connectPeer(QHostAddress::LocalHost, 9));
    reported.clear();
    viewer.reset();
    QVERIFY(reported.isEmpty());
}

QTEST_GUILESS_MAIN(DirectTransportTest)
#include "test_direct_transport.moc"
