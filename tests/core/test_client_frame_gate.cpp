// The gate under Qt's WebSocket server: the scanner on a table of byte streams, then a real
// server on loopback with Qt's own client and a hand-spoken one that leaves frames unmasked.
#include "core/client_frame_gate.h"
#include "core/client_frame_scanner.h"
#include "tests/support/raw_websocket.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <limits>

using krv::ClientFrameGate;
using krv::ClientFrameScanner;
using krv::test::kProtocolErrorClose;
using krv::test::RawWebSocket;

namespace {

constexpr int kWaitMs = 10000;
// The largest frame the server below takes: the frames Qt's client sends a large message in.
constexpr qint64 kMaxFrameBytes = 0x80000;

// A client frame as it goes on the wire (the key's value does not matter to the gate).
QByteArray frame(quint8 opcode, qsizetype payloadSize, bool masked)
{
    QByteArray out;
    out.append(char(0x80 | opcode));
    char const maskBit = masked ? char(0x80) : char(0);
    if (payloadSize < 126) {
        out.append(char(maskBit | char(payloadSize)));
    } else if (payloadSize <= 0xFFFF) {
        out.append(char(maskBit | 126));
        out.append(char(payloadSize >> 8)).append(char(payloadSize));
    } else {
        out.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(char(quint64(payloadSize) >> shift));
    }
    if (masked)
        out.append("\x11\x22\x33\x44", 4);
    out.append(QByteArray(payloadSize, 'x'));
    return out;
}

QByteArray const kRequest = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";

// Qt's WebSocket server behind the gate, echoing every message it takes unless told not to.
struct GatedServer {
    QTcpServer tcp;
    QWebSocketServer server{QStringLiteral("test"), QWebSocketServer::NonSecureMode};
    QList<QPointer<ClientFrameGate>> gates;
    QList<QPointer<QWebSocket>> sockets;
    QStringList texts;
    QList<QByteArray> binaries;
    int unmaskedFrames = 0;
    int disconnections = 0;
    bool echo = true;
    // Called with each binary frame Qt takes and whether it ends its message.
    std::function<void(bool last)> onBinaryFrame;

    explicit GatedServer(qint64 maxFrameBytes = kMaxFrameBytes)
    {
        QObject::connect(&tcp, &QTcpServer::newConnection, [this, maxFrameBytes] {
            while (QTcpSocket* transport = tcp.nextPendingConnection()) {
                auto* gate = new ClientFrameGate(transport, maxFrameBytes);
                QObject::connect(gate, &ClientFrameGate::unmaskedFrame, [this] { ++unmaskedFrames; });
                gates.append(gate);
                server.handleConnection(gate);
            }
        });
        QObject::connect(&server, &QWebSocketServer::newConnection, [this, maxFrameBytes] {
            while (QWebSocket* socket = server.nextPendingConnection()) {
                sockets.append(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket](QString const& text) {
                    texts.append(text);
                    socket->sendTextMessage(text);
                });
                socket->setMaxAllowedIncomingFrameSize(quint64(maxFrameBytes));
                QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                                 [this, socket](QByteArray const& data) {
                                     binaries.append(data);
                                     if (echo)
                                         socket->sendBinaryMessage(data);
                                 });
                QObject::connect(socket, &QWebSocket::binaryFrameReceived, socket,
                                 [this](QByteArray const&, bool last) {
                                     if (onBinaryFrame)
                                         onBinaryFrame(last);
                                 });
                QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
                    ++disconnections;
                    socket->deleteLater();
                });
            }
        });
    }
    ~GatedServer()
    {
        // Sockets still open would outlive the counters their handlers write to.
        for (QPointer<QWebSocket> const& socket : std::as_const(sockets))
            delete socket.data();
        for (QPointer<ClientFrameGate> const& gate : std::as_const(gates))
            delete gate.data();
    }
    GatedServer(GatedServer const&) = delete;
    GatedServer& operator=(GatedServer const&) = delete;

    bool listen() { return tcp.listen(QHostAddress::LocalHost, 0); }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/chat").arg(tcp.serverPort())); }
};

// The upgrade spoken by hand, with the event loop running for the server in this process.
bool upgrade(RawWebSocket& raw, quint16 port)
{
    if (!raw.connectTo(port))
        return false;
    raw.write(kRequest);
    return QTest::qWaitFor([&raw] { return raw.socket().peek(4096).contains("\r\n\r\n"); }, kWaitMs) &&
           raw.socket().peek(12) == "HTTP/1.1 101";
}

// `raw` upgraded to `server`, whose gate holds it for `holdMs` at the first binary frame Qt takes,
// as a relay holds a sender inside its message handler; the gate, or null.
ClientFrameGate* heldAtFirstFrame(GatedServer& server, RawWebSocket& raw, int holdMs)
{
    server.echo = false;
    if (!server.listen() || !upgrade(raw, server.tcp.serverPort()) ||
        !QTest::qWaitFor([&server] { return !server.sockets.isEmpty(); }, kWaitMs))
        return nullptr;
    QPointer<ClientFrameGate> const gate = server.gates.first();
    server.onBinaryFrame = [&server, gate, holdMs](bool) {
        if (server.binaries.isEmpty() && gate != nullptr)
            gate->hold(holdMs);
    };
    return gate;
}

} // namespace

class TestClientFrameGate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scannerPassesOnlyMaskedFrames_data();
    void scannerPassesOnlyMaskedFrames();
    void scannerTakesAnySplit();
    void scannerFindsWhereQtStopsReading_data();
    void scannerFindsWhereQtStopsReading();
    void honestClientTalksThroughTheGate();
    void unmaskedFrameClosesWithProtocolError_data();
    void unmaskedFrameClosesWithProtocolError();
    void abortCutsTheConnectionAtOnce();
    void closeStillSendsTheCloseFrame();
    void heldClientIsReadToTheEndOfItsUnit_data();
    void heldClientIsReadToTheEndOfItsUnit();
    void gateHoldsOneFrameAndLeavesTheRestToTcp();
};

void TestClientFrameGate::scannerPassesOnlyMaskedFrames_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<qsizetype>("passed");
    QTest::addColumn<bool>("refused");

    QByteArray const text = frame(0x1, 5, true);
    QByteArray const medium = frame(0x2, 300, true);
    QByteArray const large = frame(0x2, 70000, true);
    QByteArray const ping = frame(0x9, 0, true);
    QTest::newRow("request only") << kRequest << kRequest.size() << false;
    // The frame after the request is looked at only if the request's end was found.
    QTest::newRow("request with a bare CR before its end")
        << QByteArray("GET / HTTP/1.1\r\nA: b\r\n\r\r\n\r\n") + frame(0x1, 1, false) << qsizetype(28) << true;
    QByteArray const all = kRequest + text + medium + large + ping;
    QTest::newRow("masked frames of every length form") << all << all.size() << false;
    QTest::newRow("unmasked first frame") << kRequest + frame(0x1, 5, false) << kRequest.size() + 1 << true;
    QTest::newRow("unmasked after masked ones")
        << kRequest + text + ping + frame(0x1, 200, false) << kRequest.size() + text.size() + ping.size() + 1 << true;
    QTest::newRow("unmasked control frame") << kRequest + frame(0x9, 4, false) << kRequest.size() + 1 << true;
    // Inside the request or a payload, a byte without the mask bit is just data.
    QTest::newRow("payload that looks like an unmasked header")
        << kRequest + text.left(6) + QByteArray("\x81\x05", 2) + text.right(3) << kRequest.size() + text.size()
        << false;
}

void TestClientFrameGate::scannerPassesOnlyMaskedFrames()
{
    QFETCH(QByteArray, stream);
    QFETCH(qsizetype, passed);
    QFETCH(bool, refused);
    ClientFrameScanner scanner;
    QCOMPARE(scanner.scan(stream), passed);
    QCOMPARE(scanner.unmaskedFrameSeen(), refused);
    if (refused)
        QCOMPARE(scanner.scan(frame(0x1, 5, true)), qsizetype(0));
}

void TestClientFrameGate::scannerTakesAnySplit()
{
    // The same stream byte by byte and in uneven chunks: the decision falls on the same byte.
    QByteArray const stream = kRequest + frame(0x2, 70000, true) + frame(0x1, 130, true) + frame(0x1, 3, false);
    qsizetype const expected = stream.size() - frame(0x1, 3, false).size() + 1;
    for (qsizetype step : {qsizetype(1), qsizetype(3), qsizetype(127), qsizetype(4096)}) {
        ClientFrameScanner scanner;
        qsizetype passed = 0;
        for (qsizetype at = 0; at < stream.size(); at += step)
            passed += scanner.scan(QByteArrayView(stream).sliced(at, qMin(step, stream.size() - at)));
        QCOMPARE(passed, expected);
        QVERIFY(scanner.unmaskedFrameSeen());
    }
}

void TestClientFrameGate::scannerFindsWhereQtStopsReading_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<qsizetype>>("ends");

    QByteArray const text = frame(0x1, 5, true);
    QByteArray const ping = frame(0x9, 3, true);
    QByteArray const first = frame(0x2, 200, true).replace(0, 1, "\x02"); // FIN clear
    QByteArray const last = frame(0x0, 70000, true);                      // continuation, FIN set
    qsizetype const r = kRequest.size();
    QTest::newRow("request") << kRequest << QList<qsizetype>{r};
    QTest::newRow("whole messages and a ping")
        << kRequest + text + ping + text << QList<qsizetype>{r, r + text.size(), r + text.size() + ping.size(),
                                                             r + 2 * text.size() + ping.size()};
    // Qt reads a fragmented message to its end, but stops after a control frame inside it.
    QTest::newRow("fragmented message") << kRequest + first + last << QList<qsizetype>{r, r + first.size() + last.size()};
    QTest::newRow("fragmented message with a ping inside")
        << kRequest + first + ping + last
        << QList<qsizetype>{r, r + first.size() + ping.size(), r + first.size() + ping.size() + last.size()};
    QTest::newRow("unit not yet complete") << kRequest + text.left(4) << QList<qsizetype>{r};
}

void TestClientFrameGate::scannerFindsWhereQtStopsReading()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<qsizetype>, ends);
    // Whole and byte by byte: the ends fall on the same bytes.
    for (qsizetype step : {stream.size(), qsizetype(1)}) {
        ClientFrameScanner scanner;
        QList<qsizetype> found;
        qsizetype at = 0;
        while (at < stream.size()) {
            bool ended = false;
            at += scanner.scanToUnitEnd(QByteArrayView(stream).sliced(at, qMin(step, stream.size() - at)), ended);
            if (ended)
                found.append(at);
        }
        QCOMPARE(found, ends);
        QVERIFY(!scanner.unmaskedFrameSeen());
    }
}

void TestClientFrameGate::honestClientTalksThroughTheGate()
{
    GatedServer server;
    QVERIFY(server.listen());
    QWebSocket client;
    QSignalSpy texts(&client, &QWebSocket::textMessageReceived);
    QSignalSpy binaries(&client, &QWebSocket::binaryMessageReceived);
    QSignalSpy pongs(&client, &QWebSocket::pong);
    client.open(server.url());
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::ConnectedState, kWaitMs);
    QTRY_COMPARE(server.sockets.size(), 1);
    QWebSocket* serverSide = server.sockets.first();
    QCOMPARE(serverSide->requestUrl().path(), QStringLiteral("/chat"));
    QCOMPARE(serverSide->peerAddress(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(serverSide->peerPort(), client.localPort());

    client.sendTextMessage(QStringLiteral("привет"));
    QByteArray const big(3 * 1024 * 1024 + 17, 'b');
    client.sendBinaryMessage(big);
    client.ping("are you there");
    QTRY_COMPARE_WITH_TIMEOUT(binaries.size(), 1, kWaitMs);
    QCOMPARE(texts.size(), 1);
    QCOMPARE(texts.first().first().toString(), QStringLiteral("привет"));
    QCOMPARE(binaries.first().first().toByteArray(), big);
    QTRY_COMPARE(pongs.size(), 1);
    QCOMPARE(server.unmaskedFrames, 0);

    client.close();
    QTRY_COMPARE(server.disconnections, 1);
}

void TestClientFrameGate::unmaskedFrameClosesWithProtocolError_data()
{
    QTest::addColumn<QList<bool>>("maskedFrames");
    QTest::addColumn<quint8>("opcode");
    QTest::newRow("first frame") << QList<bool>{false} << quint8(0x1);
    QTest::newRow("after masked ones") << QList<bool>{true, true, false, true} << quint8(0x1);
    QTest::newRow("ping") << QList<bool>{false} << quint8(0x9);
    QTest::newRow("binary") << QList<bool>{true, false} << quint8(0x2);
}

void TestClientFrameGate::unmaskedFrameClosesWithProtocolError()
{
    QFETCH(QList<bool>, maskedFrames);
    QFETCH(quint8, opcode);
    GatedServer server;
    QVERIFY(server.listen());
    RawWebSocket raw;
    QVERIFY(upgrade(raw, server.tcp.serverPort()));
    QTRY_COMPARE(server.sockets.size(), 1);
    QStringList sent;
    for (bool masked : maskedFrames) {
        QString const text = QStringLiteral("frame %1").arg(sent.size());
        if (masked)
            sent.append(text);
        raw.sendFrame(masked ? 0x1 : opcode, text.toUtf8(), masked);
        if (!masked)
            break;
    }
    // Everything up to the server's close: the upgrade answer, then the close frame.
    QByteArray const received = raw.takeReceived(std::numeric_limits<qsizetype>::max());
    QVERIFY(!raw.connected());
    QVERIFY(received.endsWith(kProtocolErrorClose));
    QCOMPARE(server.unmaskedFrames, 1);
    QTRY_COMPARE(server.disconnections, 1);
    // What came before the unmasked frame may still have been taken; nothing after it.
    QVERIFY2(sent.mid(0, server.texts.size()) == server.texts, qPrintable(server.texts.join(u',')));
}

void TestClientFrameGate::abortCutsTheConnectionAtOnce()
{
    // A client that does not read: what is sent to it stays queued, and only an abort, not a
    // graceful close, ends the connection before that queue drains.
    GatedServer server;
    QVERIFY(server.listen());
    RawWebSocket raw;
    QVERIFY(upgrade(raw, server.tcp.serverPort()));
    QTRY_COMPARE(server.sockets.size(), 1);
    QPointer<QAbstractSocket> const transport = server.gates.first()->transport();
    QVERIFY(transport != nullptr);
    server.sockets.first()->sendBinaryMessage(QByteArray(8 * 1024 * 1024, 'q'));
    QTest::qWait(50);
    QVERIFY(server.sockets.first()->bytesToWrite() > 0);
    server.sockets.first()->abort();
    QVERIFY(transport == nullptr || transport->state() == QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(server.disconnections, 1);
}

void TestClientFrameGate::closeStillSendsTheCloseFrame()
{
    GatedServer server;
    QVERIFY(server.listen());
    QWebSocket client;
    client.open(server.url());
    QTRY_COMPARE(server.sockets.size(), 1);
    server.sockets.first()->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("bye"));
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, kWaitMs);
    QCOMPARE(client.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    QCOMPARE(client.closeReason(), QStringLiteral("bye"));
    QTRY_COMPARE(server.disconnections, 1);
}

void TestClientFrameGate::heldClientIsReadToTheEndOfItsUnit_data()
{
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<QList<qsizetype>>("beforeRelease");
    QTest::addColumn<bool>("expires");
    QByteArray const one = frame(0x2, 3, true);
    QByteArray const on = frame(0x2, 2, true).replace(0, 1, "\x02"); // FIN clear
    QByteArray const e = frame(0x0, 1, true);
    QByteArray const ping = frame(0x9, 1, true);
    QByteArray const two = frame(0x2, 4, true);
    QByteArray const three = frame(0x2, 5, true);
    QTest::newRow("between messages") << QList<QByteArray>{one, two, three} << QList<qsizetype>{3} << false;
    QTest::newRow("inside a fragmented message") << QList<QByteArray>{on, e, two, three} << QList<qsizetype>{3} << false;
    // Qt stops after a control frame, also inside a message: the rest waits for the release.
    // Held past Qt's own 5 s wait for the rest of a frame, the connection stays.
    QTest::newRow("at a ping inside a fragmented message, until the hold expires")
        << QList<QByteArray>{on, ping, e, two, three} << QList<qsizetype>{} << true;
}

void TestClientFrameGate::heldClientIsReadToTheEndOfItsUnit()
{
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QList<qsizetype>, beforeRelease);
    QFETCH(bool, expires);
    constexpr int kPastQtsWaitMs = 6000;
    GatedServer server;
    RawWebSocket raw;
    ClientFrameGate* gate = heldAtFirstFrame(server, raw, expires ? kPastQtsWaitMs : 60000);
    QVERIFY(gate != nullptr);
    QSignalSpy expired(gate, &ClientFrameGate::holdExpired);
    QByteArray all;
    for (QByteArray const& f : frames)
        all += f;
    raw.write(all);
    QTRY_VERIFY(gate->held());
    QTest::qWait(expires ? kPastQtsWaitMs / 2 : 300);
    // The messages by their sizes (the frames' payloads are not masked, so Qt's unmasking
    // scrambles them).
    auto sizes = [&server] {
        QList<qsizetype> out;
        for (QByteArray const& message : std::as_const(server.binaries))
            out.append(message.size());
        return out;
    };
    QCOMPARE(sizes(), beforeRelease);
    if (expires)
        QTRY_COMPARE_WITH_TIMEOUT(expired.size(), 1, kWaitMs);
    else
        gate->release();
    QTRY_COMPARE_WITH_TIMEOUT(sizes(), (QList<qsizetype>{3, 4, 5}), kWaitMs);
    QVERIFY(!gate->held());
    QCOMPARE(server.disconnections, 0);
    QCOMPARE(server.sockets.first()->state(), QAbstractSocket::ConnectedState);
}

void TestClientFrameGate::gateHoldsOneFrameAndLeavesTheRestToTcp()
{
    // Far more than the kernel's buffers on both sides hold.
    constexpr qint64 kFrameBytes = 0x10000;
    constexpr int kFrames = 512;
    GatedServer server(kFrameBytes);
    RawWebSocket raw;
    ClientFrameGate* gate = heldAtFirstFrame(server, raw, 60000);
    QVERIFY(gate != nullptr);
    for (int i = 0; i < kFrames; ++i)
        raw.sendFrame(0x2, QByteArray(kFrameBytes, char('a' + i % 26)));
    QTRY_VERIFY(gate->held());
    QTest::qWait(500);
    // The client is held back by TCP; the server holds at most one frame in the gate and as
    // much again in the socket below it.
    QVERIFY(raw.socket().bytesToWrite() > 0);
    QVERIFY2(gate->bytesAvailable() <= kFrameBytes + 14, qPrintable(QString::number(gate->bytesAvailable())));
    QVERIFY(gate->transport()->bytesAvailable() <= kFrameBytes + 14);
    gate->release();
    QTRY_COMPARE_WITH_TIMEOUT(server.binaries.size(), kFrames, kWaitMs);
    for (int i = 0; i < kFrames; ++i)
        QCOMPARE(server.binaries.at(i), QByteArray(kFrameBytes, char('a' + i % 26)));
    QCOMPARE(server.disconnections, 0);
}

QTEST_GUILESS_MAIN(TestClientFrameGate)
#include "test_client_frame_gate.moc"
