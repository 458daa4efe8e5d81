#include "devcentral/listener.h"

#include "core/client_frame_gate.h"
#include "core/low_delay.h"
#include "devcentral/event_log.h"
#include "devcentral/limits.h"
#include "devcentral/socket_backlog.h"

#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>

namespace krv::devcentral {
namespace {

QString const kControlPath = QStringLiteral("/korvane/v1/control");
QString const kRelayPath = QStringLiteral("/korvane/v1/relay");

// A connection's remote end, the same under TLS and under the WebSocket it carries.
template <typename Socket>
QString endpoint(Socket const* socket)
{
    return socket->peerAddress().toString() + QLatin1Char(' ') + QString::number(socket->peerPort());
}

// Plain TCP accepts. Qt's QSslServer is not used: it counts sockets in their TLS handshake
// against maxPendingConnections (30) and pauses accepting when that many are in progress, but
// resumes only when a handshake times out, not when such sockets close or fail. Thirty peers
// that connect and hang up before their handshake stop it for good. This server never queues
// sockets in QTcpServer, so its accepting is never paused.
class TcpAcceptor : public QTcpServer {
public:
    std::function<void(qintptr)> accepted;

protected:
    void incomingConnection(qintptr descriptor) override { accepted(descriptor); }
};

// How many connections each address holds, and how many have not finished TLS and the upgrade.
struct ConnectionCounts {
    QHash<QString, int> perAddress;
    int upgrading = 0;
};

// One accepted connection's place in the counts, a child of its TLS socket: the place is given
// back when the connection closes or the socket goes, whichever comes first.
class ConnectionSlot : public QObject {
public:
    ConnectionSlot(QSslSocket* transport, ConnectionCounts& counts, QString address)
        : QObject(transport), counts_(counts), address_(std::move(address))
    {
        ++counts_.perAddress[address_];
        ++counts_.upgrading;
        deadline.setSingleShot(true);
    }
    ~ConnectionSlot() override
    {
        if (!upgraded_)
            --counts_.upgrading;
        auto it = counts_.perAddress.find(address_);
        if (it != counts_.perAddress.end() && --it.value() <= 0)
            counts_.perAddress.erase(it);
    }
    ConnectionSlot(ConnectionSlot const&) = delete;
    ConnectionSlot& operator=(ConnectionSlot const&) = delete;

    // The WebSocket upgrade is done: the deadline no longer applies.
    void upgraded()
    {
        deadline.stop();
        if (!upgraded_)
            --counts_.upgrading;
        upgraded_ = true;
    }

    // TLS and the upgrade together.
    QTimer deadline;
    // From here on the socket belongs to the gate the WebSocket server reads it through.
    bool handedToWebSockets = false;

private:
    ConnectionCounts& counts_;
    QString address_;
    bool upgraded_ = false;
};

} // namespace

struct Listener::State {
    // First, so that it outlives every socket whose slot counts in it.
    ConnectionCounts counts;
    int maxPerAddress = kDefaultMaxConnectionsPerAddress;
    TcpAcceptor tcp;
    QSslConfiguration tls;
    QWebSocketServer server{QStringLiteral("KorvaneDevCentral"), QWebSocketServer::NonSecureMode};
    // The slots of encrypted sockets handed to the WebSocket server, by endpoint, until their
    // upgrade is done.
    QHash<QString, QPointer<ConnectionSlot>> handedOver;
    ThrottledLog refusals;
    ThrottledLog failures;

    void accept(qintptr descriptor);
    void upgraded(QWebSocket* socket, Listener& owner);
};

void Listener::State::accept(qintptr descriptor)
{
    auto* transport = new QSslSocket(&tcp);
    if (!transport->setSocketDescriptor(descriptor)) {
        delete transport;
        return;
    }
    QString const address = transport->peerAddress().toString();
    bool const addressFull = counts.perAddress.value(address) >= maxPerAddress;
    if (addressFull || counts.upgrading >= kMaxConnectionsUpgrading) {
        refusals.write(addressFull ? QStringLiteral("connection from %1 refused: too many").arg(address)
                                   : QStringLiteral("connection from %1 refused: too many handshakes").arg(address));
        transport->abort();
        transport->deleteLater();
        return;
    }
    // Session data passes through here: no waiting for delayed acknowledgements.
    setLowDelay(*transport);
    auto* slot = new ConnectionSlot(transport, counts, address);
    QObject::connect(&slot->deadline, &QTimer::timeout, transport, [this, transport, address] {
        failures.write(QStringLiteral("connection from %1 did not finish TLS and the upgrade in time").arg(address));
        transport->abort();
    });
    slot->deadline.start(kUpgradeDeadlineMs);
    QPointer<ConnectionSlot> const guard(slot);
    QObject::connect(transport, &QAbstractSocket::disconnected, transport, [transport, guard] {
        bool const withWebSockets = guard != nullptr && guard->handedToWebSockets;
        delete guard.data();
        // Until the WebSocket server has it the socket is ours to delete; after that it belongs to
        // its gate, which Qt deletes.
        if (!withWebSockets)
            transport->deleteLater();
    });
    QObject::connect(transport, &QSslSocket::encrypted, transport, [this, transport, guard, address] {
        if (guard == nullptr)
            return;
        guard->handedToWebSockets = true;
        handedOver.insert(endpoint(transport), guard);
        auto* gate = new ClientFrameGate(transport, kRelayMaxMessage);
        QObject::connect(gate, &ClientFrameGate::unmaskedFrame, gate, [this, address] {
            failures.write(QStringLiteral("connection from %1 sent an unmasked frame: closed").arg(address));
        });
        server.handleConnection(gate);
    });
    QObject::connect(transport, &QSslSocket::sslErrors, transport,
                     [this, address](QList<QSslError> const& errors) {
                         failures.write(QStringLiteral("TLS errors from %1: %2").arg(address).arg(errors.size()));
                     });
    transport->setSslConfiguration(tls);
    transport->startServerEncryption();
}

void Listener::State::upgraded(QWebSocket* socket, Listener& owner)
{
    QPointer<ConnectionSlot> const slot = handedOver.take(endpoint(socket));
    QSslSocket* transport = nullptr;
    if (slot != nullptr) {
        slot->upgraded();
        transport = static_cast<QSslSocket*>(slot->parent());
    }
    QString const address = socket->peerAddress().toString();
    QString const path = socket->requestUrl().path();
    if (transport == nullptr || (path != kControlPath && path != kRelayPath)) {
        refusals.write(QStringLiteral("connection from %1 to an unknown path refused").arg(address));
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        socket->deleteLater();
        return;
    }
    bool const control = path == kControlPath;
    qint64 const maxMessage = control ? kControlMaxMessage : kRelayMaxMessage;
    socket->setMaxAllowedIncomingFrameSize(maxMessage);
    socket->setMaxAllowedIncomingMessageSize(maxMessage);
    watchBacklog(socket, transport, control ? kControlMaxQueued : kRelayMaxQueued);
    if (control)
        Q_EMIT owner.controlSocket(socket, transport);
    else
        Q_EMIT owner.relaySocket(socket, transport);
}

Listener::Listener(int maxConnectionsPerAddress, QObject* parent) : QObject(parent), state_(std::make_unique<State>())
{
    state_->maxPerAddress = maxConnectionsPerAddress;
    state_->server.setHandshakeTimeout(kUpgradeDeadlineMs);
    state_->tcp.accepted = [this](qintptr descriptor) { state_->accept(descriptor); };
    connect(&state_->server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = state_->server.nextPendingConnection())
            state_->upgraded(socket, *this);
    });
    connect(&state_->server, &QWebSocketServer::serverError, this, [this](QWebSocketProtocol::CloseCode code) {
        state_->failures.write(QStringLiteral("WebSocket handshake error %1").arg(int(code)));
    });
}

Listener::~Listener() = default;

bool Listener::listen(QHostAddress const& address, quint16 port, QString const& certificateFile, QString const& keyFile,
                      QString& error)
{
    QList<QSslCertificate> const chain = QSslCertificate::fromPath(certificateFile, QSsl::Pem);
    QFile keyData(keyFile);
    if (chain.isEmpty() || !keyData.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the certificate or key");
        return false;
    }
    QByteArray pem = keyData.readAll();
    QSslKey key(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Rsa, QSsl::Pem);
    pem.fill('\0');
    if (key.isNull()) {
        error = QStringLiteral("the key is not a PEM EC or RSA private key");
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    state_->tls = tls;
    if (!state_->tcp.listen(address, port)) {
        error = state_->tcp.errorString();
        return false;
    }
    return true;
}

quint16 Listener::port() const
{
    return state_->tcp.serverPort();
}

} // namespace krv::devcentral
