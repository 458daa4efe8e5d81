#include "devcentral/relay_pairing.h"

#include "core/client_frame_gate.h"
#include "devcentral/control_message.h"
#include "devcentral/device_proof.h"
#include "devcentral/event_log.h"
#include "devcentral/limits.h"
#include "devcentral/socket_backlog.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>

namespace krv::devcentral {
namespace {

struct RelaySocket {
    QPointer<QWebSocket> socket;
    QPointer<QSslSocket> transport;
    // What the socket is read through, so that it can be held back while its partner's backlog
    // is full (null when unknown).
    QPointer<ClientFrameGate> gate;
    QString address;
    QString nonce;
    QElapsedTimer issued;
    QString sessionId;
    QString role;
    bool ready = false;
};

} // namespace

struct RelayPairing::State {
    RelayPairing* owner = nullptr;
    // Keyed by the socket; a socket's nonce stays in `nonces` only until it is used.
    QHash<QWebSocket*, RelaySocket> sockets;
    QHash<QString, QWebSocket*> nonces;
    // The bound sockets of each session (one per role, so at most two): the partner of a socket
    // is found here rather than by a walk over every relay socket for each message.
    QHash<QString, QList<QWebSocket*>> bound;

    QWebSocket* partner(RelaySocket const& relay) const
    {
        if (relay.sessionId.isEmpty())
            return nullptr;
        for (QWebSocket* socket : bound.value(relay.sessionId)) {
            if (socket != relay.socket)
                return socket;
        }
        return nullptr;
    }

    qint64 queued(QWebSocket* socket) const { return queuedBytes(socket, sockets.value(socket).transport); }

    static void sendText(QWebSocket* socket, QString const& type, QJsonObject body)
    {
        socket->sendTextMessage(QString::fromUtf8(serverMessage(type, std::move(body))));
    }

    void forget(QWebSocket* socket)
    {
        auto it = sockets.find(socket);
        if (it == sockets.end())
            return;
        nonces.remove(it->nonce);
        if (!it->sessionId.isEmpty()) {
            auto session = bound.find(it->sessionId);
            if (session != bound.end() && session->removeAll(socket) > 0 && session->isEmpty())
                bound.erase(session);
        }
        sockets.erase(it);
    }

    // Ends the socket; a bound one takes its partner and its session with it.
    void close(QWebSocket* socket, QString const& why)
    {
        auto it = sockets.find(socket);
        if (it == sockets.end())
            return;
        RelaySocket const relay = *it;
        forget(socket);
        logPeerEvent(relay.address, QStringLiteral("relay socket from %1 closed (%2)").arg(relay.address, why));
        socket->abort();
        socket->deleteLater();
        if (relay.sessionId.isEmpty())
            return;
        if (QWebSocket* other = partner(relay)) {
            forget(other);
            other->abort();
            other->deleteLater();
        }
        Q_EMIT owner->sessionBroken(relay.sessionId);
    }

    // Forwards a message of `from` to its partner; once the partner's backlog is past the hold
    // mark, `from` is not read until the partner has taken it back.
    void forward(QWebSocket* from, QWebSocket* to, QByteArray const& data)
    {
        if (queued(to) > kRelayMaxQueued) {
            close(to, QStringLiteral("peer not reading"));
            return;
        }
        to->sendBinaryMessage(data);
        ClientFrameGate* gate = sockets.value(from).gate;
        if (gate != nullptr && queued(to) > kRelayHoldQueued)
            gate->hold(kRelayStallMs);
    }

    // `socket` wrote some of its backlog: its partner is read again once it is back to the mark.
    void drained(QWebSocket* socket)
    {
        auto it = sockets.constFind(socket);
        if (it == sockets.cend() || queued(socket) > kRelayHoldQueued)
            return;
        if (QWebSocket* other = it->ready ? partner(*it) : nullptr) {
            if (ClientFrameGate* gate = sockets.value(other).gate)
                gate->release();
        }
    }
};

RelayPairing::RelayPairing(QObject* parent) : QObject(parent), state_(std::make_unique<State>())
{
    state_->owner = this;
}

RelayPairing::~RelayPairing() = default;

void RelayPairing::adopt(QWebSocket* socket, QSslSocket* transport)
{
    RelaySocket relay;
    relay.socket = socket;
    relay.transport = transport;
    relay.gate = ClientFrameGate::holding(transport);
    relay.address = socket->peerAddress().toString();
    relay.nonce = randomHex(kNonceBytes);
    relay.issued.start();
    state_->sockets.insert(socket, relay);
    state_->nonces.insert(relay.nonce, socket);

    connect(socket, &QWebSocket::disconnected, this,
            [this, socket] { state_->close(socket, QStringLiteral("disconnected")); });
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket] { state_->close(socket, QStringLiteral("text from a client")); });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](QByteArray const& data) {
        auto it = state_->sockets.find(socket);
        if (it == state_->sockets.end())
            return;
        QWebSocket* other = it->ready ? state_->partner(*it) : nullptr;
        if (other == nullptr) {
            state_->close(socket, QStringLiteral("binary before ready"));
            return;
        }
        state_->forward(socket, other, data);
    });
    if (transport != nullptr) {
        // Most of a backlog waits under TLS, whose writes to the network this signal tells.
        connect(transport, &QSslSocket::encryptedBytesWritten, this, [this, socket] { state_->drained(socket); });
    }
    if (relay.gate != nullptr) {
        // Held for its whole time: the partner does not read.
        connect(relay.gate, &ClientFrameGate::holdExpired, this, [this, socket] {
            auto it = state_->sockets.constFind(socket);
            if (it == state_->sockets.cend())
                return;
            QWebSocket* other = state_->partner(*it);
            state_->close(other != nullptr ? other : socket, QStringLiteral("peer not reading"));
        });
    }
    QTimer::singleShot(kRelayBindWindowMs, socket, [this, socket] {
        auto it = state_->sockets.find(socket);
        if (it != state_->sockets.end() && it->sessionId.isEmpty())
            state_->close(socket, QStringLiteral("not bound in time"));
    });

    State::sendText(socket, QStringLiteral("relay_challenge"),
                    QJsonObject{{QStringLiteral("media"), false},
                                {QStringLiteral("lab_only"), false},
                                {QStringLiteral("closed_pilot"), true},
                                {QStringLiteral("nonce"), relay.nonce}});
}

RelayPairing::BindResult RelayPairing::bind(QString const& nonce, QString const& sessionId, QString const& role,
                                            int rights)
{
    QWebSocket* socket = state_->nonces.take(nonce);
    if (socket == nullptr)
        return BindResult::Refused;
    auto it = state_->sockets.find(socket);
    if (it == state_->sockets.end() || !it->sessionId.isEmpty() || it->issued.hasExpired(kRelayBindWindowMs) ||
        socket->state() != QAbstractSocket::ConnectedState || roleBound(sessionId, role))
        return BindResult::Refused;
    it->sessionId = sessionId;
    it->role = role;
    state_->bound[sessionId].append(socket);
    QJsonObject body{{QStringLiteral("media"), false},
                     {QStringLiteral("session_id"), sessionId},
                     {QStringLiteral("rights"), rights}};
    QJsonObject bound = body;
    bound.insert(QStringLiteral("role"), role);
    State::sendText(socket, QStringLiteral("relay_bound"), bound);
    QWebSocket* other = state_->partner(*it);
    if (other == nullptr)
        return BindResult::Bound;
    it->ready = true;
    state_->sockets[other].ready = true;
    State::sendText(other, QStringLiteral("relay_ready"), body);
    State::sendText(socket, QStringLiteral("relay_ready"), body);
    return BindResult::Paired;
}

bool RelayPairing::roleBound(QString const& sessionId, QString const& role) const
{
    for (QWebSocket* socket : state_->bound.value(sessionId)) {
        if (state_->sockets.value(socket).role == role)
            return true;
    }
    return false;
}

void RelayPairing::spend(QString const& nonce)
{
    state_->nonces.remove(nonce);
}

void RelayPairing::dropSession(QString const& sessionId)
{
    QList<QWebSocket*> const doomed = state_->bound.value(sessionId);
    for (QWebSocket* socket : doomed) {
        state_->forget(socket);
        socket->close();
        socket->deleteLater();
    }
}

} // namespace krv::devcentral
