#include "core/client_frame_gate.h"

#include <cstring>

namespace krv {
namespace {

// A close frame with status 1002 (protocol error), unmasked as a server's frames are.
constexpr char kProtocolErrorClose[] = {char(0x88), char(0x02), char(0x03), char(0xEA)};
// A client that does not take the close frame is cut off after this.
constexpr int kCloseGraceMs = 1000;
// Consumed input is dropped from the front of the buffer once this much has gathered.
constexpr qsizetype kCompactAfterBytes = 0x10000;
// The longest frame header: two bytes, a 64-bit length and the masking key.
constexpr qint64 kMaxFrameHeaderBytes = 14;

} // namespace

// The gate takes the transport's place under its parent (a server that deletes its sockets with
// it) and holds the transport itself.
ClientFrameGate::ClientFrameGate(QAbstractSocket* transport, qint64 maxFrameBytes)
    : QTcpSocket(transport->parent()), transport_(transport), capacity_(qsizetype(maxFrameBytes + kMaxFrameHeaderBytes))
{
    transport->setParent(this);
    setPeerAddress(transport->peerAddress());
    setPeerPort(transport->peerPort());
    setPeerName(transport->peerName());
    setLocalAddress(transport->localAddress());
    setLocalPort(transport->localPort());
    setOpenMode(QIODevice::ReadWrite);
    setSocketState(transport->state());
    // The transport keeps no more than the gate does; past that the kernel's buffer fills and
    // TCP holds the client back.
    transport->setReadBufferSize(capacity_);
    holdTimer_.setSingleShot(true);
    connect(&holdTimer_, &QTimer::timeout, this, [this] {
        release();
        Q_EMIT holdExpired();
    });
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

ClientFrameGate* ClientFrameGate::holding(QAbstractSocket* transport)
{
    return transport != nullptr ? qobject_cast<ClientFrameGate*>(transport->parent()) : nullptr;
}

void ClientFrameGate::hold(int maxMs)
{
    if (held_)
        return;
    held_ = true;
    holdTimer_.start(maxMs);
}

void ClientFrameGate::release()
{
    if (!held_)
        return;
    held_ = false;
    holdTimer_.stop();
    // Qt stopped at the held unit and reads again only when told; not from inside whatever
    // called release, which may be another socket's handler.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (unread() > 0)
                Q_EMIT readyRead();
        },
        Qt::QueuedConnection);
    takeInputSoon();
}

qint64 ClientFrameGate::bytesAvailable() const
{
    moveToNextUnit();
    return QIODevice::bytesAvailable() + readable();
}

qint64 ClientFrameGate::bytesToWrite() const
{
    return transport_ != nullptr ? transport_->bytesToWrite() : 0;
}

bool ClientFrameGate::canReadLine() const
{
    qsizetype const newline = input_.indexOf('\n', readFrom_);
    return QIODevice::canReadLine() || (newline >= 0 && newline < readFrom_ + readable());
}

void ClientFrameGate::close()
{
    // QAbstractSocket::abort() drops the write channel and then calls close().
    bool const aborted = isOpen() && writeChannelCount() == 0;
    QIODevice::close();
    input_.clear();
    readFrom_ = 0;
    unitEnd_ = 0;
    unitEndFound_ = false;
    holdTimer_.stop();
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

qsizetype ClientFrameGate::readable() const
{
    findUnitEnd();
    return (unitEndFound_ ? unitEnd_ : input_.size()) - readFrom_;
}

void ClientFrameGate::moveToNextUnit() const
{
    // Qt has read the whole unit, also out of its own buffer, and asks what there is before it
    // reads anything new: the next unit becomes readable then, unless the client is held. Not
    // earlier, when the unit's last byte left the gate: a handler of what that unit delivered
    // may hold the client first.
    if (unitEndFound_ && readFrom_ == unitEnd_ && !held_ && QIODevice::bytesAvailable() == 0)
        unitEndFound_ = false;
}

void ClientFrameGate::findUnitEnd() const
{
    if (unitEndFound_ || unitEnd_ >= input_.size())
        return;
    bool ended = false;
    unitEnd_ += units_.scanToUnitEnd(QByteArrayView(input_).sliced(unitEnd_), ended);
    unitEndFound_ = ended;
}

void ClientFrameGate::compact()
{
    input_.remove(0, readFrom_);
    unitEnd_ -= readFrom_;
    readFrom_ = 0;
}

qint64 ClientFrameGate::readData(char* data, qint64 maxSize)
{
    qsizetype const count = qsizetype(qMin<qint64>(maxSize, readable()));
    if (count == 0)
        return state() == ConnectedState ? 0 : -1;
    std::memcpy(data, input_.constData() + readFrom_, size_t(count));
    readFrom_ += count;
    if (readFrom_ == input_.size())
        compact();
    // Room again for what waits in the transport, which reads from the kernel only once the
    // gate takes from it.
    if (transport_ != nullptr && transport_->bytesAvailable() > 0)
        takeInputSoon();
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

void ClientFrameGate::takeInputSoon()
{
    if (inputScheduled_)
        return;
    inputScheduled_ = true;
    QMetaObject::invokeMethod(this, &ClientFrameGate::takeInput, Qt::QueuedConnection);
}

void ClientFrameGate::takeInput()
{
    inputScheduled_ = false;
    if (transport_ == nullptr || !transport_->isOpen())
        return;
    if (!isOpen() || scanner_.unmaskedFrameSeen()) {
        // Nothing more reaches Qt; reading on lets the transport see the client go.
        transport_->readAll();
        return;
    }
    qsizetype const room = capacity_ - unread();
    if (room <= 0)
        return;
    QByteArray const chunk = transport_->read(room);
    qsizetype const passed = scanner_.scan(chunk);
    if (passed > 0) {
        qsizetype const before = readable();
        if (readFrom_ >= kCompactAfterBytes && readFrom_ * 2 >= input_.size())
            compact();
        input_.append(chunk.constData(), passed);
        if (readable() > before)
            Q_EMIT readyRead();
    }
    if (scanner_.unmaskedFrameSeen())
        refuse();
    else if (transport_ != nullptr && transport_->bytesAvailable() > 0 && unread() < capacity_)
        takeInputSoon();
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
