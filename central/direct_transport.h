// The optional peer-to-peer carrier of one session: a plain TCP connection between viewer and
// host carrying the session's inner TLS channel, keyed by a carrier key derived from the
// session's transport key. The host listens, the viewer connects; once secured the carrier holds
// received desktop records back until the client commits to it. A peer that committed first may
// send for as long as the route takes to reach this side: what does not fit the held records
// stays in the connection, so TCP holds the peer back and nothing is lost.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <memory>

class QTcpSocket;

namespace krv {

class InnerTls;
struct InnerTlsSession;

class DirectTransport : public QObject {
public:
    enum class State { idle = 0, prepared = 1, secured = 2, active = 3, failed = 4, closed = 5 };

    // The set-up time-out's bounds.
    static constexpr int kMinTimeoutMs = 100;
    static constexpr int kMaxTimeoutMs = 10000;
    // Records and payload bytes held between securing and the commit: once either is reached
    // the carrier stops reading until the commit.
    static constexpr int kQueueRecordLimit = 64;
    static constexpr qint64 kQueueByteLimit = 65536;
    // Socket output above which no TLS bytes are added, and up to which a fragment may go out.
    static constexpr qint64 kOutputLimit = 65536;
    static constexpr qint64 kWritableLimit = 32767;
    // One read from the socket, and the socket's own read buffer.
    static constexpr qint64 kReadChunk = 8192;
    static constexpr qint64 kReadBufferSize = 65536;

    explicit DirectTransport(QObject* parent = nullptr);
    ~DirectTransport() override;
    DirectTransport(DirectTransport const&) = delete;
    DirectTransport& operator=(DirectTransport const&) = delete;

    // Called after every state change; onChunk with each received record and onWritable when
    // the socket wrote bytes, both only while active.
    std::function<void(State)> onTransition;
    std::function<void(QByteArray const& payload, int flags)> onChunk;
    std::function<void()> onWritable;

    // Begins the session's channel with the carrier key and starts the set-up timer, which
    // runs until the carrier is secured; only in idle. The carrier always carries desktop
    // records, whatever `agreed.desktop` says.
    [[nodiscard]] bool prepare(bool viewer, QByteArray const& transportKey, InnerTlsSession const& agreed,
                               int timeoutMs);
    // Host: listens for the viewer's one connection.
    [[nodiscard]] bool listen(QHostAddress const& address, quint16 port);
    // Viewer: connects to the host's candidate.
    [[nodiscard]] bool connectPeer(QHostAddress const& address, quint16 port);
    // Makes a secured carrier the session's carrier, delivers the held records in order and
    // reads on; false when the carrier did not stay active through it.
    [[nodiscard]] bool commit();
    [[nodiscard]] bool sendChunk(QByteArrayView payload, int flags);
    [[nodiscard]] bool writable() const;
    void close();
    void fail();

    State state() const { return state_; }
    quint16 serverPort() const { return server_.serverPort(); }

    // Not null, not a wildcard, broadcast or multicast address.
    [[nodiscard]] static bool usable(QHostAddress const& address);
    // HMAC-SHA-256 of the transport key over the carrier label.
    static QByteArray carrierKey(QByteArray const& transportKey);

private:
    struct Record {
        QByteArray payload;
        int flags = 0;
    };

    void transition(State next);
    void acceptPending();
    void attach(QTcpSocket* socket);
    void drive();
    [[nodiscard]] bool readRecords();
    [[nodiscard]] bool holding() const;
    [[nodiscard]] bool flush();
    void tearDown();
    [[nodiscard]] bool socketConnected() const;

    bool viewer_ = false;
    State state_ = State::idle;
    QTcpServer server_;
    QTcpSocket* socket_ = nullptr;
    QTimer timer_;
    std::unique_ptr<InnerTls> innerTls_;
    QList<Record> queue_;
    qint64 queuedBytes_ = 0;
};

} // namespace krv
