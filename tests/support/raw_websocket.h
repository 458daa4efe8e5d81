// A WebSocket client spoken by hand, for tests that play a hostile or careless peer: it binds to
// a chosen loopback source address, may stop after TCP or TLS, keeps its buffers small so that
// what a server sends it queues up there, and writes frames (masked or not) without reading.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <memory>

class QTcpSocket;

namespace krv::test {

// The close frame a server answers a protocol error with: status 1002, no reason.
inline QByteArray const kProtocolErrorClose = QByteArray::fromHex("880203ea");

class RawWebSocket {
public:
    static constexpr int kBufferBytes = 16384;
    static constexpr int kWaitMs = 10000;

    // `caFile` empty: plain TCP; else TLS trusting that CA.
    explicit RawWebSocket(QString caFile = QString(), QHostAddress source = QHostAddress(QStringLiteral("127.0.0.1")));
    ~RawWebSocket();
    RawWebSocket(RawWebSocket const&) = delete;
    RawWebSocket& operator=(RawWebSocket const&) = delete;

    // TCP only (and TLS when a CA was given); false on failure or time-out.
    bool connectTo(quint16 port);
    // connectTo, then the HTTP upgrade to `path`; true once the server answered 101. It waits
    // on the event loop, so the server may run in this process.
    bool open(quint16 port, QByteArray const& path);
    // One frame with FIN set; client frames are masked unless `masked` is false.
    void sendFrame(quint8 opcode, QByteArray const& payload, bool masked = true);
    // Writes without waiting for the socket to take it.
    void write(QByteArray const& bytes);
    // From now on, for as long as the connection lasts, sends `payload` in one frame after
    // another whenever fewer than `queued` bytes wait in this socket: a client that sends as
    // fast as the server takes it.
    void keepSending(quint8 opcode, QByteArray const& payload, qint64 queued);
    // Waits up to `ms` for the next whole frame the server sent (a server masks none): its
    // opcode and payload; false on a time-out or a close first.
    bool nextFrame(quint8& opcode, QByteArray& payload, int ms = kWaitMs);
    // Everything received since the upgrade answer (or since the last call), without parsing.
    QByteArray takeReceived();
    // Like takeReceived, after waiting up to `ms` for at least `bytes` or for the server to close.
    QByteArray takeReceived(qsizetype bytes, int ms = kWaitMs);
    bool connected() const;
    // Waits up to `ms` for the server to close the connection.
    bool waitForClose(int ms = kWaitMs);
    QTcpSocket& socket();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv::test
