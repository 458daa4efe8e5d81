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

#include <limits>

using krv::ClientFrameGate;
using krv::ClientFrameScanner;
using krv::test::kProtocolErrorClose;
using krv::test::RawWebSocket;

namespace {

constexpr int kWaitMs = 10000;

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

// Qt's WebSocket server behind the gate, echoing every message it takes.
struct GatedServer {
    QTcpServer tcp;
    QWebSocketServer server{QStringLiteral("test"), QWebSocketServer::NonSecureMode};
    QList<QPointer<ClientFrameGate>> gates;
    QList<QPointer<QWebSocket>> sockets;
    QStringList texts;
    int unmaskedFrames = 0;
    int disconnections = 0;

    GatedServer()
    {
        QObject::connect(&tcp, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* transport = tcp.nextPendingConnection()) {
                auto* gate = new ClientFrameGate(transport);
                QObject::connect(gate, &ClientFrameGate::unmaskedFrame, [this] { ++unmaskedFrames; });
                gates.append(gate);
                server.handleConnection(gate);
            }
        });
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* socket = server.nextPendingConnection()) {
                sockets.append(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket](QString const& text) {
                    texts.append(text);
                    socket->sendTextMessage(text);
                });
                QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                                 [socket](QByteArray const& data) { socket->sendBinaryMessage(data); });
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

} // namespace

class TestClientFrameGate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scannerPassesOnlyMaskedFrames_data();
    void scannerPassesOnlyMaskedFrames();
    void scannerTakesAnySplit();
    void honestClientTalksThroughTheGate();
    void unmaskedFrameClosesWithProtocolError_data();
    void unmaskedFrameClosesWithProtocolError();
    void abortCutsTheConnectionAtOnce();
    void closeStillSendsTheCloseFrame();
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

QTEST_GUILESS_MAIN(TestClientFrameGate)
#include "test_client_frame_gate.moc"
