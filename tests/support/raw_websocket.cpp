/*
 * Speaks the client side of a WebSocket by hand, over TLS when a CA file is given and over plain
 * TCP otherwise, so that a test decides on each frame and byte sent. open() connects and sends the
 * HTTP upgrade; after that frames are built by clientFrame() and taken apart by nextFrame(). Bytes
 * read from the socket but not yet handed out wait in State::received, which open(), nextFrame()
 * and takeReceived() share, so each goes on where the last one stopped.
 */
#include "tests/support/raw_websocket.h"

#include "tests/support/woken_wait.h"

#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace krv::test {

struct RawWebSocket::State {
    QString caFile;
    QHostAddress source;
    QSslSocket socket;
    QByteArray received;
};

RawWebSocket::RawWebSocket(QString caFile, QHostAddress source) : state_(std::make_unique<State>())
{
    state_->caFile = std::move(caFile);
    state_->source = std::move(source);
}

RawWebSocket::~RawWebSocket()
{
    // Closes at once and drops unsent data, while the state that the socket's handlers use still
    // exists.
    state_->socket.abort();
}

// Bytes read straight from this socket are lost to nextFrame(), and some that arrived earlier may
// already stand in State::received.
QTcpSocket& RawWebSocket::socket()
{
    return state_->socket;
}

bool RawWebSocket::connectTo(quint16 port)
{
    QSslSocket& s = state_->socket;
    // Caps what Qt reads ahead, so that a client that does not read soon makes the server's data
    // pile up on the server's side.
    s.setReadBufferSize(kBufferBytes);
    if (!s.bind(state_->source))
        return false;
    // The option needs a socket descriptor, which bind() creates, and is set before connecting so
    // that the TCP handshake already reflects it.
    s.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kBufferBytes);
    if (state_->caFile.isEmpty()) {
        s.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        return s.waitForConnected(kWaitMs);
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the system's authorities, so a server certificate must chain to this file or the
    // handshake fails.
    tls.setCaCertificates(QSslCertificate::fromPath(state_->caFile));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    s.setSslConfiguration(tls);
    s.setPeerVerifyName(QStringLiteral("127.0.0.1"));
    s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    return s.waitForEncrypted(kWaitMs);
}

bool RawWebSocket::open(quint16 port, QByteArray const& path)
{
    if (!connectTo(port))
        return false;
    QSslSocket& s = state_->socket;
    s.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // The event loop runs while waiting, so that a server in this process answers too.
    QByteArray answer;
    qsizetype end = -1;
    bool const answered = waitWoken(
        &s, kWaitMs,
        [&] {
            answer += s.readAll();
            end = answer.indexOf("\r\n\r\n");
            // A server that hangs up also ends the wait; end is then still -1 unless the whole
            // header came first.
            return end >= 0 || s.state() != QAbstractSocket::ConnectedState;
        },
        &QIODevice::readyRead, &QAbstractSocket::stateChanged);
    if (!answered || end < 0)
        return false;
    // The server's first frames may come along with its answer, so what follows the blank line is
    // kept. This is done before the status is judged, so the body of a refusal can be read with
    // takeReceived() too.
    state_->received = answer.mid(end + 4);
    return answer.startsWith("HTTP/1.1 101");
}

namespace {

// Builds one final frame with the shortest length form that fits: up to 125 bytes in the second
// byte itself, up to 65535 in two more bytes after the marker 126, and beyond that in eight after
// 127. A payload of 300 bytes (0x012C) gives 126, 0x01, 0x2C. The protocol requires clients to
// mask; `masked` false lets a test break that rule.
QByteArray clientFrame(quint8 opcode, QByteArray const& payload, bool masked)
{
    QByteArray frame;
    frame.append(char(0x80 | (opcode & 0x0F)));
    char const maskBit = masked ? char(0x80) : char(0);
    if (payload.size() < 126) {
        frame.append(char(maskBit | char(payload.size())));
    } else if (payload.size() <= 0xFFFF) {
        frame.append(char(maskBit | 126));
        frame.append(char(payload.size() >> 8));
        frame.append(char(payload.size() & 0xFF));
    } else {
        frame.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((quint64(payload.size()) >> shift) & 0xFF));
    }
    if (!masked)
        return frame + payload;
    quint32 const key = QRandomGenerator::global()->generate();
    char const mask[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
    frame.append(mask, 4);
    qsizetype const start = frame.size();
    frame.append(payload);
    // The mask starts at the payload's first byte, so it is indexed by i and not by the place in
    // the frame.
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame[start + i] = char(frame[start + i] ^ mask[i % 4]);
    return frame;
}

// The length of the whole frame at the start of `bytes` and where its payload starts; 0 while
// its header is not all there.
qsizetype frameLength(QByteArray const& bytes, qsizetype& payloadAt)
{
    if (bytes.size() < 2)
        return 0;
    // Drops the mask bit and counts no mask key, as a server's frames carry none. The bytes 0x81
    // 0x05 give a payload at 2 and a length of 7; 0x81 0x7E 0x01 0x2C give 4 and 304.
    quint64 length = quint8(bytes.at(1)) & 0x7F;
    payloadAt = 2;
    if (length >= 126) {
        int const fieldBytes = length == 126 ? 2 : 8;
        if (bytes.size() < 2 + fieldBytes)
            return 0;
        length = 0;
        for (int i = 0; i < fieldBytes; ++i)
            length = (length << 8) | quint8(bytes.at(2 + i));
        payloadAt += fieldBytes;
    }
    return payloadAt + qsizetype(length);
}

} // namespace

void RawWebSocket::sendFrame(quint8 opcode, QByteArray const& payload, bool masked)
{
    write(clientFrame(opcode, payload, masked));
}

// Keeps at least `queued` bytes waiting to be sent for as long as the socket is connected. It
// returns after the first fill; later ones come from the socket's signals, so the event loop must
// run. The handlers stay for the socket's life, and another call adds its own beside them.
void RawWebSocket::keepSending(quint8 opcode, QByteArray const& payload, qint64 queued)
{
    QSslSocket* socket = &state_->socket;
    // One masked frame written again and again: what the key is does not matter to a server.
    QByteArray const frame = clientFrame(opcode, payload, true);
    // Under TLS what is written is encrypted at once and waits below the socket's own buffer.
    auto topUp = [socket, frame, queued] {
        while (socket->state() == QAbstractSocket::ConnectedState
               && socket->bytesToWrite() + socket->encryptedBytesToWrite() < queued)
            socket->write(frame);
    };
    QObject::connect(socket, &QIODevice::bytesWritten, socket, topUp);
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, topUp);
    // The first fill is made by hand, since the signals come only once something has been written.
    topUp();
}

// Returns one frame and leaves what follows it for the next call. Fragments are not joined: each
// comes back as its own frame. On a timeout or a close, a partial frame stays in State::received.
bool RawWebSocket::nextFrame(quint8& opcode, QByteArray& payload, int ms)
{
    QByteArray& pending = state_->received;
    qsizetype payloadAt = 0;
    auto whole = [&] {
        // Moving the bytes out at each wake makes room in the capped socket buffer, so a frame
        // larger than it can still arrive whole.
        pending += state_->socket.readAll();
        qsizetype const length = frameLength(pending, payloadAt);
        return (length > 0 && pending.size() >= length) || !connected();
    };
    if (!waitWoken(&state_->socket, ms, whole, &QIODevice::readyRead, &QAbstractSocket::stateChanged))
        return false;
    // The wait also ends when the connection closes, so the frame is checked again.
    qsizetype const length = frameLength(pending, payloadAt);
    if (length == 0 || pending.size() < length)
        return false;
    opcode = quint8(pending.at(0)) & 0x0F;
    payload = pending.mid(payloadAt, length - payloadAt);
    pending.remove(0, length);
    return true;
}

void RawWebSocket::write(QByteArray const& bytes)
{
    state_->socket.write(bytes);
}

QByteArray RawWebSocket::takeReceived()
{
    // The kept bytes came first, so they go before what the socket still holds.
    QByteArray out = std::exchange(state_->received, QByteArray());
    out += state_->socket.readAll();
    return out;
}

// May return more than `bytes`, as everything at hand is taken, or less after a timeout or a
// close.
QByteArray RawWebSocket::takeReceived(qsizetype bytes, int ms)
{
    QByteArray out;
    // What came is the answer, whether or not the wait ran out.
    [[maybe_unused]] bool const done = waitWoken(
        &state_->socket, ms,
        [&] {
            out += takeReceived();
            return out.size() >= bytes || !connected();
        },
        &QIODevice::readyRead, &QAbstractSocket::stateChanged);
    return out;
}

bool RawWebSocket::connected() const
{
    return state_->socket.state() == QAbstractSocket::ConnectedState;
}

// Throws away what arrives meanwhile, and waits until the socket is fully unconnected; one that is
// still closing does not count.
bool RawWebSocket::waitForClose(int ms)
{
    QSslSocket& s = state_->socket;
    return waitWoken(
        &s, ms,
        [&s] {
            // Draining keeps the close from waiting behind a full receive buffer.
            s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState;
        },
        &QIODevice::readyRead, &QAbstractSocket::stateChanged);
}

} // namespace krv::test
