#include "central/direct_transport.h"

#include "central/direct_link_watch.h"
#include "core/secure_bytes.h"
#include "security/inner_tls.h"

#include <QTcpSocket>

#include <mbedtls/md.h>

namespace krv {

namespace {

QByteArray const kCarrierLabel = QByteArrayLiteral("Korvane/direct-carrier/v1");
static_assert(sizeof("Korvane/direct-carrier/v1") - 1 == 25, "the carrier label is 25 bytes");

} // namespace

DirectTransport::DirectTransport(QObject* parent) : QObject(parent), server_(this), timer_(this)
{
    server_.setMaxPendingConnections(1);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { fail(); });
    connect(&server_, &QTcpServer::newConnection, this, [this] { acceptPending(); });
    connect(&server_, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) { fail(); });
}

DirectTransport::~DirectTransport()
{
    onTransition = nullptr;
    onChunk = nullptr;
    onWritable = nullptr;
    close();
}

bool DirectTransport::usable(QHostAddress const& address)
{
    return !address.isNull() && address != QHostAddress::Any && address != QHostAddress::AnyIPv4 &&
           address != QHostAddress::AnyIPv6 && !address.isBroadcast() && !address.isMulticast();
}

QByteArray DirectTransport::carrierKey(QByteArray const& transportKey)
{
    // mbedtls rather than Qt's HMAC: its context is freed with the key material zeroised.
    QByteArray key(InnerTls::kKeySize, Qt::Uninitialized);
    int const rc = mbedtls_md_hmac(
        mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<unsigned char const*>(transportKey.constData()),
        size_t(transportKey.size()), reinterpret_cast<unsigned char const*>(kCarrierLabel.constData()),
        size_t(kCarrierLabel.size()), reinterpret_cast<unsigned char*>(key.data()));
    if (rc != 0) {
        wipeBytes(key);
        return QByteArray();
    }
    return key;
}

bool DirectTransport::prepare(bool viewer, QByteArray const& transportKey, InnerTlsSession const& agreed, int timeoutMs)
{
    if (state_ != State::idle || transportKey.size() != InnerTls::kKeySize || timeoutMs < kMinTimeoutMs ||
        timeoutMs > kMaxTimeoutMs)
        return false;
    viewer_ = viewer;
    QByteArray key = carrierKey(transportKey);
    innerTls_ = std::make_unique<InnerTls>();
    InnerTlsSession carrier = agreed;
    carrier.desktop = true;
    // begin wipes its copy; the one here goes whatever the outcome.
    bool const begun = innerTls_->begin(viewer, std::move(key), carrier);
    wipeBytes(key);
    if (!begun) {
        innerTls_.reset();
        transition(State::failed);
        return false;
    }
    timer_.start(timeoutMs);
    transition(State::prepared);
    return true;
}

bool DirectTransport::listen(QHostAddress const& address, quint16 port)
{
    if (state_ != State::prepared || viewer_ || socket_ || server_.isListening() || !usable(address))
        return false;
    if (!server_.listen(address, port)) {
        fail();
        return false;
    }
    return true;
}

bool DirectTransport::connectPeer(QHostAddress const& address, quint16 port)
{
    if (state_ != State::prepared || !viewer_ || socket_ || port == 0 || !usable(address))
        return false;
    auto* socket = new QTcpSocket(this);
    attach(socket);
    socket->connectToHost(address, port, QIODevice::ReadWrite);
    return true;
}

void DirectTransport::acceptPending()
{
    while (server_.hasPendingConnections()) {
        QTcpSocket* incoming = server_.nextPendingConnection();
        if (incoming == nullptr)
            return;
        if (socket_ == nullptr && state_ == State::prepared) {
            server_.close();
            attach(incoming);
            drive();
        } else {
            incoming->abort();
            incoming->deleteLater();
        }
    }
}

void DirectTransport::attach(QTcpSocket* socket)
{
    socket_ = socket;
    socket->setParent(this);
    socket->setReadBufferSize(kReadBufferSize);
    connect(socket, &QTcpSocket::connected, this, [this] {
        watchLink(*socket_);
        drive();
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] { drive(); });
    connect(
        socket, &QTcpSocket::bytesWritten, this,
        [this](qint64) {
            if (state_ == State::active && onWritable)
                onWritable();
        },
        Qt::QueuedConnection);
    connect(socket, &QTcpSocket::disconnected, this, [this] { fail(); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) { fail(); });
    if (socket->state() == QAbstractSocket::ConnectedState)
        watchLink(*socket);
}

bool DirectTransport::socketConnected() const
{
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void DirectTransport::drive()
{
    if (!innerTls_ || state_ == State::failed || state_ == State::closed || !socketConnected())
        return;
    do {
        if (!holding() && socket_->bytesAvailable() > 0) {
            QByteArray const bytes = socket_->read(kReadChunk);
            if (bytes.isEmpty() || !innerTls_->feed(bytes))
                return fail();
        }
        if (!innerTls_->pump() || !flush())
            return fail();
        if (innerTls_->ready() && state_ == State::prepared) {
            // Set up: from here the client's route timer bounds the wait for the commit.
            timer_.stop();
            transition(State::secured);
            if (!socket_ || !innerTls_)
                return;
        }
        if (innerTls_->ready() && !readRecords())
            return;
    } while (socket_ && innerTls_ && !holding() && socket_->bytesAvailable() > 0);
}

// While secured with a full queue, records stay in the channel and bytes in the connection.
bool DirectTransport::holding() const
{
    return state_ == State::secured && (queue_.size() >= kQueueRecordLimit || queuedBytes_ >= kQueueByteLimit);
}

// Takes the whole records out of the channel that the state lets in; false once the carrier is
// gone or failed.
bool DirectTransport::readRecords()
{
    QByteArray payload;
    int flags = 0;
    while (innerTls_ && !holding() && innerTls_->receiveDesktopChunk(payload, flags)) {
        if (state_ == State::active) {
            if (onChunk)
                onChunk(payload, flags);
            if (state_ != State::active)
                return false;
        } else if (state_ == State::secured) {
            queuedBytes_ += payload.size();
            queue_.append({std::move(payload), flags});
            payload = QByteArray();
        } else {
            fail();
            return false;
        }
    }
    if (!innerTls_ || !socket_)
        return false;
    if (innerTls_->failed() || !flush()) {
        fail();
        return false;
    }
    return true;
}

bool DirectTransport::flush()
{
    if (!innerTls_ || !socketConnected())
        return false;
    QByteArray const wire = innerTls_->takeWire();
    if (wire.isEmpty())
        return true;
    if (socket_->bytesToWrite() + wire.size() > kOutputLimit)
        return false;
    return socket_->write(wire) == wire.size();
}

bool DirectTransport::commit()
{
    if (state_ != State::secured || !innerTls_ || !innerTls_->ready())
        return false;
    timer_.stop();
    transition(State::active);
    if (state_ != State::active)
        return false;
    while (!queue_.isEmpty()) {
        Record record = queue_.takeFirst();
        queuedBytes_ -= record.payload.size();
        if (onChunk)
            onChunk(record.payload, record.flags);
        if (state_ != State::active)
            return false;
    }
    // What waited behind a full queue, in the channel and in the connection, follows in order;
    // no new bytes need arrive for it.
    drive();
    return state_ == State::active;
}

bool DirectTransport::sendChunk(QByteArrayView payload, int flags)
{
    if (!writable() || !innerTls_->sendDesktopChunk(payload, flags))
        return false;
    if (!flush()) {
        fail();
        return false;
    }
    return true;
}

bool DirectTransport::writable() const
{
    return state_ == State::active && innerTls_ && innerTls_->ready() && socketConnected() &&
           socket_->bytesToWrite() <= kWritableLimit;
}

void DirectTransport::tearDown()
{
    timer_.stop();
    server_.close();
    innerTls_.reset();
    queue_.clear();
    queuedBytes_ = 0;
    if (QTcpSocket* socket = std::exchange(socket_, nullptr)) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void DirectTransport::close()
{
    tearDown();
    if (state_ != State::closed)
        transition(State::closed);
}

void DirectTransport::fail()
{
    if (state_ == State::idle || state_ == State::failed || state_ == State::closed)
        return;
    tearDown();
    transition(State::failed);
}

void DirectTransport::transition(State next)
{
    state_ = next;
    if (onTransition)
        onTransition(next);
}

} // namespace krv
