#include "devcentral/listener.h"

#include "devcentral/event_log.h"
#include "devcentral/limits.h"

#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QWebSocket>
#include <QWebSocketServer>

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

} // namespace

struct Listener::State {
    int maxPerAddress = kDefaultMaxConnectionsPerAddress;
    QSslServer tls;
    QWebSocketServer server{QStringLiteral("KorvaneDevCentral"), QWebSocketServer::NonSecureMode};
    QHash<QString, int> perAddress;
    // Encrypted sockets handed to the WebSocket server, by endpoint, until their upgrade is done.
    QHash<QString, QPointer<QSslSocket>> upgrading;
};

Listener::Listener(int maxConnectionsPerAddress, QObject* parent) : QObject(parent), state_(std::make_unique<State>())
{
    state_->maxPerAddress = maxConnectionsPerAddress;
    state_->tls.setHandshakeTimeout(kWebSocketHandshakeTimeoutMs);
    state_->server.setHandshakeTimeout(kWebSocketHandshakeTimeoutMs);
    connect(&state_->tls, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (auto* transport = qobject_cast<QSslSocket*>(state_->tls.nextPendingConnection())) {
            QString const key = endpoint(transport);
            state_->upgrading.insert(key, transport);
            connect(transport, &QAbstractSocket::disconnected, this, [this, key, transport] {
                auto it = state_->upgrading.find(key);
                if (it != state_->upgrading.end() && (it->isNull() || it->data() == transport))
                    state_->upgrading.erase(it);
            });
            state_->server.handleConnection(transport);
        }
    });
    connect(&state_->server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = state_->server.nextPendingConnection()) {
            QPointer<QSslSocket> const transport = state_->upgrading.take(endpoint(socket));
            socket->setMaxAllowedIncomingFrameSize(kRelayMaxMessage);
            socket->setMaxAllowedIncomingMessageSize(kRelayMaxMessage);
            QString const address = socket->peerAddress().toString();
            QString const path = socket->requestUrl().path();
            int& count = state_->perAddress[address];
            if (count >= state_->maxPerAddress) {
                logEvent(QStringLiteral("connection from %1 refused: too many").arg(address));
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
                socket->deleteLater();
                continue;
            }
            if (path != kControlPath && path != kRelayPath) {
                logEvent(QStringLiteral("connection from %1 to an unknown path refused").arg(address));
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
                socket->deleteLater();
                continue;
            }
            ++count;
            connect(socket, &QWebSocket::disconnected, this, [this, address] {
                auto it = state_->perAddress.find(address);
                if (it != state_->perAddress.end() && --it.value() <= 0)
                    state_->perAddress.erase(it);
            });
            if (path == kControlPath) {
                socket->setMaxAllowedIncomingFrameSize(kControlMaxMessage);
                socket->setMaxAllowedIncomingMessageSize(kControlMaxMessage);
                Q_EMIT controlSocket(socket);
            } else
                Q_EMIT relaySocket(socket, transport);
        }
    });
    connect(&state_->tls, &QSslServer::sslErrors, this, [](QSslSocket*, QList<QSslError> const& errors) {
        logEvent(QStringLiteral("TLS errors: %1").arg(errors.size()));
    });
    connect(&state_->server, &QWebSocketServer::serverError, this,
            [](QWebSocketProtocol::CloseCode code) { logEvent(QStringLiteral("WebSocket handshake error %1").arg(int(code))); });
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
    state_->tls.setSslConfiguration(tls);
    if (!state_->tls.listen(address, port)) {
        error = state_->tls.errorString();
        return false;
    }
    return true;
}

quint16 Listener::port() const
{
    return state_->tls.serverPort();
}

} // namespace krv::devcentral
