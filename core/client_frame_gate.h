// The socket a server hands to Qt's WebSocket server in place of a client's own: it passes on the
// upgrade request and masked frames only. Qt never checks that a client masks its frames; at the
// first frame that is not masked the gate answers with a protocol-error close and ends the
// connection before Qt has seen any of that frame.
#pragma once

#include "core/client_frame_scanner.h"

#include <QByteArray>
#include <QPointer>
#include <QTcpSocket>

namespace krv {

class ClientFrameGate : public QTcpSocket {
    Q_OBJECT
public:
    // Takes ownership of `transport`, a connected socket (plain or TLS) that nothing else reads,
    // and its place under the transport's parent.
    explicit ClientFrameGate(QAbstractSocket* transport);
    ~ClientFrameGate() override;
    ClientFrameGate(ClientFrameGate const&) = delete;
    ClientFrameGate& operator=(ClientFrameGate const&) = delete;

    // The client's own socket; gone once the connection is.
    QAbstractSocket* transport() const { return transport_; }

    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool canReadLine() const override;
    void close() override;
    void disconnectFromHost() override;

Q_SIGNALS:
    // The client sent an unmasked frame; the connection is being closed.
    void unmaskedFrame();

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(char const* data, qint64 size) override;
    qint64 skipData(qint64 maxSize) override;

private:
    void takeInput();
    void refuse();
    void followTransport(QAbstractSocket::SocketState state);
    qsizetype unread() const { return input_.size() - readFrom_; }

    QPointer<QAbstractSocket> transport_;
    ClientFrameScanner scanner_;
    // What passed the scanner and Qt has not read yet, from readFrom_ on.
    QByteArray input_;
    qsizetype readFrom_ = 0;
};

} // namespace krv
