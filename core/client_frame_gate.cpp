#include "core/client_frame_gate.h"

#include <QTimer>

#include <cstring>

namespace krv {
namespace {

// A close frame with status 1002 (protocol error), unmasked as a server's frames are.
constexpr char kProtocolErrorClose[] = {char(0x88), char(0x02), char(0x03), char(0xEA)};
// A client that does not take the close frame is cut off after this.
constexpr int kCloseGraceMs = 1000;
// Consumed input is dropped from the front of the buffer once this much has gathered.
constexpr qsizetype kCompactAfterBytes = 0x10000;

} // namespace

// The gate takes the transport's place under its parent (a server that deletes its sockets with
// it) and holds the transport itself.
ClientFrameGate::ClientFrameGate(QAbstractSocket* transport) : QTcpSocket(transport->parent()), transport_(transport)
{
    transport->setParent(this);
    setPeerAddress(transport->peerAddress());
    setPeerPort(transport->peerPort());
    setPeerName(transport->peerName());
    setLocalAddress(transport->localAddress());
    setLocalPort(transport->localPort());
    setOpenMode(QIODevice::ReadWrite);
    setSocketState(transport->state());
    connect(transport, &QIODevice::readyRead, this, &ClientFrameGate::takeInput);
    connect(transport, &QIODevice::bytesWritten, this, &QIODevice::bytesWritten);
    connect(transport, &QAbstractSocket::stateChanged, this, &ClientFrameGate::followTransport);
    connect(transport, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        setSocketError(error);
        setErrorString(transport_->errorString());
        Q_EMIT errorOccurred(error);
    });
    // What arrived with the end of the TLS handshake has had its readyRead already.
    if (transport->bytesAvailable() > 0)
        takeInput();
}

ClientFrameGate::~ClientFrameGate()
{
    if (transport_ != nullptr) {
        disconnect(transport_, nullptr, this, nullptr);
        delete transport_.data();
    }
    // The connection went with the transport: the base destructor has nothing left to abort.
    setSocketState(UnconnectedState);
}

qint64 ClientFrameGate::bytesAvailable() const
{
    return QIODevice::bytesAvailable() + unread();
}

qint64 ClientFrameGate::bytesToWrite() const
{
    return transport_ != nullptr ? transport_->bytesToWrite() : 0;
}

bool ClientFrameGate::canReadLine() const
{
    return QIODevice::canReadLine() || input_.indexOf('\n', readFrom_) >= 0;
}

void ClientFrameGate::close()
{
    // QAbstractSocket::abort() drops the write channel and then calls close().
    bool const aborted = isOpen() && writeChannelCount() == 0;
    QIODevice::close();
    input_.clear();
    readFrom_ = 0;
    if (transport_ == nullptr)
        return;
    if (aborted)
        transport_->abort();
    else
        transport_->disconnectFromHost();
}

void ClientFrameGate::disconnectFromHost()
{
    if (transport_ != nullptr)
        transport_->disconnectFromHost();
}

qint64 ClientFrameGate::readData(char* data, qint64 maxSize)
{
    qsizetype const count = qsizetype(qMin<qint64>(maxSize, unread()));
    if (count == 0)
        return state() == ConnectedState ? 0 : -1;
    std::memcpy(data, input_.constData() + readFrom_, size_t(count));
    readFrom_ += count;
    if (readFrom_ == input_.size()) {
        input_.clear();
        readFrom_ = 0;
    }
    return count;
}

qint64 ClientFrameGate::writeData(char const* data, qint64 size)
{
    if (transport_ == nullptr)
        return -1;
    // After a refusal nothing more goes out behind the close frame.
    if (scanner_.unmaskedFrameSeen())
        return size;
    return transport_->write(data, size);
}

qint64 ClientFrameGate::skipData(qint64 maxSize)
{
    // QAbstractSocket's own skipping asks its socket engine, which this socket has none of.
    return QIODevice::skipData(maxSize);
}

void ClientFrameGate::takeInput()
{
    if (transport_ == nullptr || !transport_->isOpen())
        return;
    QByteArray const chunk = transport_->readAll();
    if (!isOpen() || scanner_.unmaskedFrameSeen())
        return;
    qsizetype const passed = scanner_.scan(chunk);
    if (passed > 0) {
        if (readFrom_ >= kCompactAfterBytes && readFrom_ * 2 >= input_.size()) {
            input_.remove(0, readFrom_);
            readFrom_ = 0;
        }
        input_.append(chunk.constData(), passed);
        Q_EMIT readyRead();
    }
    if (scanner_.unmaskedFrameSeen())
        refuse();
}

void ClientFrameGate::refuse()
{
    Q_EMIT unmaskedFrame();
    transport_->write(kProtocolErrorClose, sizeof kProtocolErrorClose);
    transport_->disconnectFromHost();
    QTimer::singleShot(kCloseGraceMs, transport_, [transport = transport_] {
        if (transport != nullptr && transport->state() != UnconnectedState)
            transport->abort();
    });
}

void ClientFrameGate::followTransport(QAbstractSocket::SocketState transportState)
{
    SocketState const before = state();
    if (transportState == UnconnectedState)
        takeInput();
    if (transportState == before)
        return;
    setSocketState(transportState);
    Q_EMIT stateChanged(transportState);
    if (transportState == UnconnectedState && (before == ConnectedState || before == ClosingState))
        Q_EMIT disconnected();
}

} // namespace krv
