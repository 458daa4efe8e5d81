#include "devcentral/listener.h"

#include "devcentral/event_log.h"
#include "devcentral/limits.h"

#include <QFile>
#include <QHash>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QWebSocket>
#include <QWebSocketServer>

namespace krv::devcentral {
namespace {

QString const kControlPath = QStringLiteral("/korvane/v1/control");
QString const kRelayPath = QStringLiteral("/korvane/v1/relay");

} // namespace

struct Listener::State {
    int maxPerAddress = kDefaultMaxConnectionsPerAddress;
    QWebSocketServer server{QStringLiteral("KorvaneDevCentral"), QWebSocketServer::SecureMode};
    QHash<QString, int> perAddress;
};

Listener::Listener(int maxConnectionsPerAddress, QObject* parent) : QObject(parent), state_(std::make_unique<State>())
{
    state_->maxPerAddress = maxConnectionsPerAddress;
    state_->server.setHandshakeTimeout(kWebSocketHandshakeTimeoutMs);
    connect(&state_->server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = state_->server.nextPendingConnection()) {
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
                Q_EMIT relaySocket(socket);
        }
    });
    connect(&state_->server, &QWebSocketServer::sslErrors, this,
            [](QList<QSslError> const& errors) { logEvent(QStringLiteral("TLS errors: %1").arg(errors.size())); });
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
    state_->server.setSslConfiguration(tls);
    if (!state_->server.listen(address, port)) {
        error = state_->server.errorString();
        return false;
    }
    return true;
}

quint16 Listener::port() const
{
    return state_->server.serverPort();
}

} // namespace krv::devcentral
