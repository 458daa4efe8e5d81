// The socket a server hands to Qt's WebSocket server in place of a client's own: it passes on the
// upgrade request and masked frames only. Qt never checks that a client masks its frames; at the
// first frame that is not masked the gate answers with a protocol-error close and ends the
// connection before Qt has seen any of that frame.
//
// It also bounds what it holds of a client: at most one whole frame of the largest size the
// WebSocket on top accepts, beyond which the client's bytes wait in the transport (whose own
// buffer is bounded as well) and TCP holds the client back. A server can hold a client back on
// purpose (hold): Qt then gets the rest of what it is reading and nothing after it.
#pragma once

#include "core/client_frame_scanner.h"

#include <QByteArray>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace krv {

class ClientFrameGate : public QTcpSocket {
    Q_OBJECT
public:
    // Takes ownership of `transport`, a connected socket (plain or TLS) that nothing else reads,
    // and its place under the transport's parent. `maxFrameBytes` is the largest frame payload
    // the WebSocket on top accepts: Qt reads a frame only once all of it is there.
    ClientFrameGate(QAbstractSocket* transport, qint64 maxFrameBytes);
    ~ClientFrameGate() override;
    ClientFrameGate(ClientFrameGate const&) = delete;
    ClientFrameGate& operator=(ClientFrameGate const&) = delete;

    // The gate that took `transport`, or null.
    static ClientFrameGate* holding(QAbstractSocket* transport);

    // The client's own socket; gone once the connection is.
    QAbstractSocket* transport() const { return transport_; }

    // Holds the client back: Qt gets the rest of the request, control frame or message it is
    // reading, then nothing until release(), or until `maxMs` have passed, when the gate
    // releases itself and says so (holdExpired). A hold while held only keeps the first deadline.
    void hold(int maxMs);
    void release();
    bool held() const { return held_; }

    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool canReadLine() const override;
    void close() override;
    void disconnectFromHost() override;

Q_SIGNALS:
    // The client sent an unmasked frame; the connection is being closed.
    void unmaskedFrame();
    // A hold ran its whole time without a release.
    void holdExpired();

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(char const* data, qint64 size) override;
    qint64 skipData(qint64 maxSize) override;

private:
    void takeInput();
    // takeInput on the next turn of the event loop, once however often it is asked for.
    void takeInputSoon();
    void refuse();
    void followTransport(QAbstractSocket::SocketState state);
    // Looks on for where the unit Qt reads ends.
    void findUnitEnd() const;
    void moveToNextUnit() const;
    void compact();
    qsizetype unread() const { return input_.size() - readFrom_; }
    // What Qt may read now: up to the end of the unit it reads.
    qsizetype readable() const;

    QPointer<QAbstractSocket> transport_;
    qsizetype capacity_;
    // What arrives: the first unmasked frame ends the connection.
    ClientFrameScanner scanner_;
    // Where the units end in what passed, looked for from unitEnd_ on. Kept up whenever Qt asks
    // what it may read, hence mutable.
    mutable ClientFrameScanner units_;
    // What passed the scanner and Qt has not read yet, from readFrom_ on.
    QByteArray input_;
    qsizetype readFrom_ = 0;
    // The end of the unit Qt reads when unitEndFound_, else how far units_ has looked.
    mutable qsizetype unitEnd_ = 0;
    mutable bool unitEndFound_ = false;
    bool held_ = false;
    QTimer holdTimer_;
    bool inputScheduled_ = false;
};

} // namespace krv
