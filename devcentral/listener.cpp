#include "devcentral/listener.h"

#include "core/client_frame_gate.h"
#include "core/low_delay.h"
#include "core/socket_endpoint.h"
#include "devcentral/connection_admission.h"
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

#include <algorithm>
#include <functional>

namespace krv::devcentral {
namespace {

QString const kControlPath = QStringLiteral("/korvane/v1/control");
QString const kRelayPath = QStringLiteral("/korvane/v1/relay");
// The gate holds one whole frame of the largest either endpoint accepts: the path is known only
// after the upgrade.
constexpr qint64 kMaxIncomingFrame = std::max(kControlMaxMessage, kRelayMaxMessage);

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

// The unfinished connections by their admission id, so that one can be closed for a newcomer.
using Unfinished = QHash<quint64, QPointer<QSslSocket>>;

// One accepted connection's place in the admission, a child of its TLS socket: the place is
// given back when the connection closes or the socket goes, whichever comes first.
class ConnectionSlot : public QObject {
public:
    ConnectionSlot(QSslSocket* transport, ConnectionAdmission& admission, Unfinished& unfinished, QString address,
                   quint64 id)
        : QObject(transport), admission_(admission), unfinished_(unfinished), address_(std::move(address)), id_(id)
    {
        unfinished_.insert(id_, transport);
        firstBytes.setSingleShot(true);
        deadline.setSingleShot(true);
    }
    ~ConnectionSlot() override
    {
        unfinished_.remove(id_);
        admission_.closed(address_, id_);
    }
    ConnectionSlot(ConnectionSlot const&) = delete;
    ConnectionSlot& operator=(ConnectionSlot const&) = delete;

    // The WebSocket upgrade is done: the deadlines no longer apply.
    void upgraded()
    {
        firstBytes.stop();
        deadline.stop();
        unfinished_.remove(id_);
        admission_.finished(address_, id_);
    }

    // The first TLS bytes, then TLS and the upgrade together.
    QTimer firstBytes;
    QTimer deadline;
    // From here on the socket belongs to the gate the WebSocket server reads it through.
    bool handedToWebSockets = false;

private:
    ConnectionAdmission& admission_;
    Unfinished& unfinished_;
    QString address_;
    quint64 id_;
};

QString refusal(ConnectionAdmission::Verdict verdict)
{
    switch (verdict) {
    case ConnectionAdmission::Verdict::AddressFull:
        return QStringLiteral("too many");
    case ConnectionAdmission::Verdict::AddressUnfinishedFull:
        return QStringLiteral("too many unfinished");
    case ConnectionAdmission::Verdict::UnfinishedFull:
    case ConnectionAdmission::Verdict::Admitted:
        break;
    }
    return QStringLiteral("too many unfinished from all addresses");
}

} // namespace

struct Listener::State {
    // First, so that they outlive every socket whose slot counts in them.
    ConnectionAdmission admission;
    Unfinished unfinished;
    quint64 nextId = 1;
    TcpAcceptor tcp;
    QSslConfiguration tls;
    QWebSocketServer server{QStringLiteral("KorvaneDevCentral"), QWebSocketServer::NonSecureMode};
    // The slots of encrypted sockets handed to the WebSocket server, by endpoint, until their
    // upgrade is done.
    QHash<QString, QPointer<ConnectionSlot>> handedOver;
    ThrottledLog refusals;
    ThrottledLog failures;

    explicit State(ConnectionAdmission::Limits limits) : admission(limits) {}
    void accept(qintptr descriptor);
    void encrypt(QSslSocket* transport, QPointer<ConnectionSlot> const& slot, QString const& address);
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
    quint64 const id = nextId++;
    ConnectionAdmission::Decision const decision = admission.admit(address, id);
    if (decision.verdict != ConnectionAdmission::Verdict::Admitted) {
        refusals.write(QStringLiteral("connection from %1 refused: %2").arg(address, refusal(decision.verdict)));
        transport->abort();
        transport->deleteLater();
        return;
    }
    if (QSslSocket* evicted = unfinished.take(decision.evicted)) {
        refusals.write(QStringLiteral("unfinished connection from %1 closed for one from %2")
                           .arg(evicted->peerAddress().toString(), address));
        evicted->abort();
    }
    // Session data passes through here: no waiting for delayed acknowledgements.
    setLowDelay(*transport);
    auto* slot = new ConnectionSlot(transport, admission, unfinished, address, id);
    QObject::connect(&slot->firstBytes, &QTimer::timeout, transport, [this, transport, address] {
        failures.write(QStringLiteral("connection from %1 sent nothing in time").arg(address));
        transport->abort();
    });
    QObject::connect(&slot->deadline, &QTimer::timeout, transport, [this, transport, address] {
        failures.write(QStringLiteral("connection from %1 did not finish TLS and the upgrade in time").arg(address));
        transport->abort();
    });
    slot->firstBytes.start(kFirstBytesDeadlineMs);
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
    // TLS starts with the client's first bytes, which wait in the socket until then.
    QObject::connect(transport, &QIODevice::readyRead, slot, [this, transport, guard, address] {
        QObject::disconnect(transport, &QIODevice::readyRead, guard, nullptr);
        guard->firstBytes.stop();
        encrypt(transport, guard, address);
    });
}

void Listener::State::encrypt(QSslSocket* transport, QPointer<ConnectionSlot> const& slot, QString const& address)
{
    QObject::connect(transport, &QSslSocket::encrypted, transport, [this, transport, slot, address] {
        if (slot == nullptr)
            return;
        slot->handedToWebSockets = true;
        handedOver.insert(socketEndpoint(transport), slot);
        auto* gate = new ClientFrameGate(transport, kMaxIncomingFrame);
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
    QPointer<ConnectionSlot> const slot = handedOver.take(socketEndpoint(socket));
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

Listener::Listener(int maxConnectionsPerAddress, QObject* parent)
    : QObject(parent),
      state_(std::make_unique<State>(ConnectionAdmission::Limits{
          maxConnectionsPerAddress, std::min(kMaxUnfinishedPerAddress, maxConnectionsPerAddress),
          kMaxConnectionsUpgrading}))
{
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
