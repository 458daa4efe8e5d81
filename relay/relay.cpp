#include "relay/relay.h"

#include "core/client_frame_gate.h"
#include "core/identifiers.h"
#include "core/low_delay.h"
#include "core/secure_bytes.h"
#include "core/private_files.h"
#include "core/settings_commit.h"
#include "core/settings_names.h"
#include "core/socket_endpoint.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

namespace krv {
namespace {

// Limits of the local protocol.
constexpr int kMaxConnections = 32;
constexpr qint64 kMaxIncomingBytes = 0x80000;   // frames and messages, both directions
constexpr qsizetype kMaxTextUnits = 2048;       // longer texts are ignored unparsed
constexpr qint64 kMaxPartnerBacklog = 0xFFFFF;  // bytes waiting towards a viewer
// A sharer whose frame takes its viewer's backlog past the limit is not read until the viewer
// has taken it back to the limit, so that a sharer cannot make the relay read and drop frames as
// fast as it sends them. After this long the relay reads on and drops frames as the backlog rule
// says: a viewer that takes nothing never holds up the sharer's own messages for longer.
constexpr int kMaxHoldMs = 1000;
// Past the partner rule's backlog and one more frame: only a client that stops reading while
// Qt answers its pings, or one that ignores our close, queues this much. It is disconnected.
constexpr qint64 kMaxQueuedBytes = 4 * 0x100000;
// Admitted connections plus as many again in the handshake or on their way out.
constexpr int kMaxTcpConnections = 64;
constexpr int kCloseGraceMs = 1000;
constexpr qint64 kRegisterDeadlineMs = 10000;
constexpr qint64 kInviteSpacingMs = 3000;
constexpr qint64 kAcceptWindowMs = 30000;
constexpr int kSweepIntervalMs = 1000;
constexpr qint64 kFirstInviteStamp = -10000;   // lets a fresh connection's first invite pass
constexpr qsizetype kMinCodeUnits = 8;
constexpr qsizetype kMaxCodeUnits = 64;
constexpr quint64 kFirstDeviceNumber = 2;
constexpr quint64 kLastDeviceNumber = 999999999;
constexpr int kDeviceIdDigits = 9;
constexpr quint32 kLargestPort = 65535;

QString const kTokenPattern = QStringLiteral("^[0-9a-f]{64}$");

struct Peer {
    QString id;                      // empty until registered
    QWebSocket* partner = nullptr;   // the other side of a pairing
    bool sharer = false;             // the invited side, whose screen is shown
    bool accepted = false;           // set on both sides together
    qint64 lastInvite = kFirstInviteStamp;
    qint64 stamp = 0;                // admission, then the invite's time on both sides

    // Leaves the pairing; the stamps stay, as the spacing and expiry rules need them.
    void unpair()
    {
        partner = nullptr;
        sharer = false;
        accepted = false;
    }
};

// Every refusal by the relay is a normal closure without a reason. Qt then waits for the peer's
// own close, which a peer that does not read never sends: after a grace it is cut off.
void closeNormally(QWebSocket* socket)
{
    socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    QTimer::singleShot(kCloseGraceMs, socket, [socket] {
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->abort();
    });
}

QString stringValue(QJsonObject const& object, QString const& key)
{
    QJsonValue const value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

QJsonObject message(char const* type)
{
    return QJsonObject{{QStringLiteral("type"), QString::fromLatin1(type)}};
}

// One accepted TCP connection's place in the relay's count, a child of its socket: Qt's WebSocket
// drops every signal connection of the socket it was upgraded from before it deletes it, so only
// a child sees the socket go.
class TcpSlot : public QObject {
public:
    TcpSlot(QTcpSocket* socket, int& count) : QObject(socket), count_(count) { ++count_; }
    ~TcpSlot() override { --count_; }
    TcpSlot(TcpSlot const&) = delete;
    TcpSlot& operator=(TcpSlot const&) = delete;

private:
    int& count_;
};

} // namespace

quint16 parseRelayPort(QString const& text)
{
    if (text.isEmpty())
        return 0;
    quint32 value = 0;
    for (QChar const c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
        value = value * 10 + quint32(c.unicode() - '0');
        if (value > kLargestPort)
            return 0;
    }
    return quint16(value);
}

struct Relay::Private {
    explicit Private(quint16 storePort)
        : server(QStringLiteral("Korvane local relay"), QWebSocketServer::NonSecureMode),
          settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                               QLatin1String(kSettingsOrganization),
                                               QStringLiteral("KorvaneRelay-%1").arg(storePort)))
    {
    }

    // TCP is accepted here and handed to the WebSocket server, so that every connection's socket
    // is ours to watch from the first byte.
    int tcpConnections = 0;  // before the server, whose sockets' slots count in it
    QTcpServer tcp;
    QWebSocketServer server;
    QHash<QWebSocket*, Peer> peers;
    QHash<QString, QWebSocket*> ids;
    // The gate each connection is read through: by endpoint until Qt has made the WebSocket,
    // then by the WebSocket.
    QHash<QString, QPointer<ClientFrameGate>> upgrading;
    QHash<QWebSocket*, QPointer<ClientFrameGate>> gates;
    QElapsedTimer clock;
    QTimer sweep;
    std::unique_ptr<QSettings> settings;  // reopened after a failed write (commitSettings)
    std::function<qint64()> testClock;

    qint64 now() const { return testClock ? testClock() : clock.elapsed(); }
    void acceptTcp(QTcpSocket* socket);
    // Reads `socket` again if it is held; a connection admitted without a gate is never held.
    void release(QWebSocket* socket);
    // The stored ID of a device key, or a new one written to the store; empty on failure.
    QString deviceIdFor(QString const& deviceKey);
};

QString Relay::Private::deviceIdFor(QString const& deviceKey)
{
    QString const stored = settings->value(QStringLiteral("devices/") + deviceKey).toString();
    if (!stored.isEmpty())
        return stored;
    quint64 n = settings->value(QStringLiteral("nextId"), kFirstDeviceNumber).toULongLong();
    if (n < kFirstDeviceNumber)
        n = kFirstDeviceNumber;
    for (; n <= kLastDeviceNumber; ++n) {
        QString const candidate = QStringLiteral("%1").arg(n, kDeviceIdDigits, 10, QLatin1Char('0'));
        if (settings->contains(QStringLiteral("ids/") + candidate))
            continue;
        // A failed write leaves the store as it was, so the refused device uses up no number.
        bool const stored = commitSettings(settings, {{QStringLiteral("nextId"), n + 1},
                                                      {QStringLiteral("devices/") + deviceKey, candidate},
                                                      {QStringLiteral("ids/") + candidate, deviceKey}});
        return stored ? candidate : QString();
    }
    return {};
}

void Relay::Private::acceptTcp(QTcpSocket* socket)
{
    if (tcpConnections >= kMaxTcpConnections) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    new TcpSlot(socket, tcpConnections);
    // Frames are forwarded as they come: no waiting for delayed acknowledgements.
    setLowDelay(*socket);
    // Checked whenever the peer sends, because Qt answers pings on its own: a peer that pings
    // without reading grows its queue with no message of ours.
    QObject::connect(socket, &QIODevice::readyRead, socket, [socket] {
        if (socket->bytesToWrite() > kMaxQueuedBytes)
            socket->abort();
    });
    // From here on Qt deletes the gate, and the socket with it: with its WebSocket, or when the
    // handshake fails.
    auto* gate = new ClientFrameGate(socket, kMaxIncomingBytes);
    QString const endpoint = socketEndpoint(gate);
    upgrading.insert(endpoint, gate);
    QObject::connect(gate, &QObject::destroyed, &tcp, [this, endpoint] {
        if (upgrading.value(endpoint) == nullptr)
            upgrading.remove(endpoint);
    });
    server.handleConnection(gate);
}

void Relay::Private::release(QWebSocket* socket)
{
    if (ClientFrameGate* gate = gates.value(socket))
        gate->release();
}

Relay::Relay(quint16 storePort) : d(std::make_unique<Private>(storePort))
{
    makeSettingsPrivate(*d->settings);
}

Relay::~Relay()
{
    // Connections still open go down with the relay; none of their signals may reach it.
    d->sweep.stop();
    QList<QWebSocket*> const sockets = d->peers.keys();
    for (QWebSocket* socket : sockets)
        QObject::disconnect(socket, nullptr, this, nullptr);
    d->peers.clear();
    d->ids.clear();
    for (QWebSocket* socket : sockets) {
        socket->abort();
        delete socket;
    }
}

bool Relay::start(quint16 listenPort)
{
    d->clock.start();
    // A browser always names the page's origin, and the local-mode window names none: refusing
    // every handshake with an origin keeps web pages off the relay.
    connect(&d->server, &QWebSocketServer::originAuthenticationRequired, this,
            [](QWebSocketCorsAuthenticator* authenticator) {
                if (!authenticator->origin().isEmpty())
                    authenticator->setAllowed(false);
            });
    connect(&d->server, &QWebSocketServer::newConnection, this, [this] {
        while (d->server.hasPendingConnections()) {
            QWebSocket* socket = d->server.nextPendingConnection();
            if (socket == nullptr)
                break;
            QPointer<ClientFrameGate> const gate = d->upgrading.take(socketEndpoint(socket));
            if (d->peers.size() >= kMaxConnections) {
                closeNormally(socket);
                socket->deleteLater();
                continue;
            }
            d->gates.insert(socket, gate);
            admit(socket);
        }
    });
    connect(&d->sweep, &QTimer::timeout, this, [this] { runSweep(); });
    // Under a test clock the test also decides when the sweep runs (sweepForTesting).
    if (!d->testClock)
        d->sweep.start(kSweepIntervalMs);
    d->server.setHandshakeTimeout(kRegisterDeadlineMs);
    connect(&d->tcp, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = d->tcp.nextPendingConnection())
            d->acceptTcp(socket);
    });
    return d->tcp.listen(QHostAddress::LocalHost, listenPort);
}

void Relay::admit(QWebSocket* socket)
{
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
    Peer peer;
    peer.stamp = d->now();
    d->peers.insert(socket, peer);
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](QString const& text) { receive(socket, text); });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](QByteArray const& frame) {
        auto const sender = d->peers.constFind(socket);
        if (sender == d->peers.cend() || frame.size() > kMaxIncomingBytes)
            return;
        if (!sender->accepted || !sender->sharer || sender->partner == nullptr)
            return;
        QWebSocket* partner = sender->partner;
        if (!d->peers.contains(partner) || partner->bytesToWrite() > kMaxPartnerBacklog)
            return;
        partner->sendBinaryMessage(frame);
        if (partner->bytesToWrite() > kMaxPartnerBacklog) {
            if (ClientFrameGate* gate = d->gates.value(socket))
                gate->hold(kMaxHoldMs);
        }
    });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (d->peers.contains(socket)) {
            end(socket);
            QString const id = d->peers.value(socket).id;
            if (!id.isEmpty() && d->ids.value(id) == socket)
                d->ids.remove(id);
            d->peers.remove(socket);
        }
        d->gates.remove(socket);
        socket->deleteLater();
    });
    // The viewer took some of its backlog: its sharer is read again once it is back to the limit.
    connect(socket, &QWebSocket::bytesWritten, this, [this, socket] {
        auto const viewer = d->peers.constFind(socket);
        if (viewer != d->peers.cend() && viewer->partner != nullptr && !viewer->sharer
            && socket->bytesToWrite() <= kMaxPartnerBacklog)
            d->release(viewer->partner);
    });
}

quint16 Relay::listeningPort() const { return d->tcp.isListening() ? d->tcp.serverPort() : 0; }

void Relay::receive(QWebSocket* socket, QString const& text)
{
    if (!d->peers.contains(socket) || text.size() > kMaxTextUnits)
        return;
    QJsonObject const object = QJsonDocument::fromJson(text.toUtf8()).object();
    QString const type = stringValue(object, QStringLiteral("type"));
    qint64 const now = d->now();

    // Closing can hand the disconnection over at once, which removes the peer: every branch
    // below returns right after a close and looks the peer up again after each send.
    if (d->peers.value(socket).id.isEmpty()) {
        static ExactPattern const tokenPattern(kTokenPattern);
        QString token = stringValue(object, QStringLiteral("token"));
        if (type != QLatin1String("register") || !tokenPattern.matches(token)) {
            wipeString(token);
            closeNormally(socket);
            return;
        }
        // The token is the device's lasting secret: only its digest is kept.
        QByteArray tokenBytes = token.toLatin1();
        wipeString(token);
        QString const deviceKey =
            QString::fromLatin1(QCryptographicHash::hash(tokenBytes, QCryptographicHash::Sha256).toHex());
        wipeBytes(tokenBytes);
        QString const id = d->deviceIdFor(deviceKey);
        if (id.isEmpty()) {
            closeNormally(socket);
            return;
        }
        if (d->ids.contains(id)) {
            send(socket, message("duplicate"));
            closeNormally(socket);
            return;
        }
        d->peers[socket].id = id;
        d->ids.insert(id, socket);
        QJsonObject registered = message("registered");
        registered.insert(QStringLiteral("id"), id);
        send(socket, registered);
        return;
    }

    if (type == QLatin1String("invite")) {
        Peer& inviter = d->peers[socket];
        if (now - inviter.lastInvite < kInviteSpacingMs || inviter.partner != nullptr) {
            send(socket, message("unavailable"));
            return;
        }
        inviter.lastInvite = now;
        QString code = stringValue(object, QStringLiteral("code"));
        QWebSocket* target = d->ids.value(stringValue(object, QStringLiteral("id")), nullptr);
        if (target == nullptr || target == socket || !d->peers.contains(target) ||
            d->peers.value(target).partner != nullptr || code.size() < kMinCodeUnits ||
            code.size() > kMaxCodeUnits) {
            wipeString(code);
            send(socket, message("unavailable"));
            return;
        }
        inviter.sharer = false;
        inviter.partner = target;
        inviter.stamp = now;
        QString const viewerId = inviter.id;
        Peer& sharer = d->peers[target];
        sharer.partner = socket;
        sharer.sharer = true;
        sharer.stamp = now;
        QJsonObject invite = message("invite");
        invite.insert(QStringLiteral("id"), viewerId);
        invite.insert(QStringLiteral("code"), code);
        wipeString(code);
        send(target, invite);
        send(socket, message("pending"));
    } else if (type == QLatin1String("accept")) {
        Peer const sharer = d->peers.value(socket);
        if (!sharer.sharer || sharer.partner == nullptr || sharer.accepted)
            return;
        if (now - sharer.stamp > kAcceptWindowMs) {
            end(socket);
            return;
        }
        d->peers[socket].accepted = true;
        if (d->peers.contains(sharer.partner))
            d->peers[sharer.partner].accepted = true;
        QJsonObject accepted = message("accepted");
        accepted.insert(QStringLiteral("id"), sharer.id);
        send(sharer.partner, accepted);
        send(socket, message("sharing"));
    } else if (type == QLatin1String("reject") || type == QLatin1String("end")) {
        end(socket);
    }
}

void Relay::send(QWebSocket* socket, QJsonObject const& object)
{
    if (socket == nullptr || !d->peers.contains(socket))
        return;
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void Relay::end(QWebSocket* socket)
{
    auto const found = d->peers.find(socket);
    if (found == d->peers.end())
        return;
    QWebSocket* partner = found->partner;
    found->unpair();
    // Nothing is forwarded any more: neither side waits for the other.
    d->release(socket);
    d->release(partner);
    auto const other = d->peers.find(partner);
    if (partner != nullptr && other != d->peers.end() && other->partner == socket) {
        other->unpair();
        send(partner, message("ended"));
    }
    send(socket, message("ended"));
}

void Relay::setClockForTesting(std::function<qint64()> now) { d->testClock = std::move(now); }

void Relay::admitForTesting(QWebSocket* socket) { admit(socket); }

bool Relay::invariantsHoldForTesting() const
{
    for (auto it = d->ids.cbegin(); it != d->ids.cend(); ++it) {
        auto const peer = d->peers.constFind(it.value());
        if (peer == d->peers.cend() || peer->id != it.key())
            return false;
    }
    for (auto it = d->peers.cbegin(); it != d->peers.cend(); ++it) {
        Peer const& peer = it.value();
        if (!peer.id.isEmpty() && d->ids.value(peer.id) != it.key())
            return false;
        if (peer.partner == nullptr) {
            if (peer.sharer || peer.accepted)
                return false;
            continue;
        }
        auto const other = d->peers.constFind(peer.partner);
        if (other == d->peers.cend() || other->partner != it.key() || other->sharer == peer.sharer ||
            other->accepted != peer.accepted || other->stamp != peer.stamp || peer.id.isEmpty())
            return false;
    }
    return true;
}

void Relay::sweepForTesting() { runSweep(); }

void Relay::runSweep()
{
    QList<QWebSocket*> const sockets = d->peers.keys();
    for (QWebSocket* socket : sockets) {
        if (!d->peers.contains(socket))
            continue;
        Peer const peer = d->peers.value(socket);
        qint64 const age = d->now() - peer.stamp;
        if (peer.id.isEmpty()) {
            if (age > kRegisterDeadlineMs)
                closeNormally(socket);
            continue;
        }
        if (peer.partner == nullptr || peer.accepted)
            continue;
        if (age > kAcceptWindowMs)
            end(socket);
    }
}

} // namespace krv
