/*
 * Brokers sessions between two registered devices over their control connections. handle() routes
 * each message to a State method: a request creates a Session, six signal steps pass in strict
 * turns, the viewer confirms, the host grants rights, and the pair then gets a direct route or the
 * relay. State keeps the sessions by id and a map from device to session, which must change
 * together. A stop message, an expired timer, a lost device and a broken relay socket all end in
 * State::close, which tells both sides and drops the relay sockets.
 */
#include "devcentral/session_broker.h"

#include "core/identifiers.h"
#include "core/session_rights.h"
#include "devcentral/control_peer.h"
#include "devcentral/device_proof.h"
#include "devcentral/device_registry.h"
#include "devcentral/direct_path.h"
#include "devcentral/event_log.h"
#include "devcentral/limits.h"
#include "devcentral/presence_board.h"
#include "devcentral/rate_window.h"
#include "devcentral/relay_pairing.h"
#include "devcentral/session_features.h"

#include <QHash>
#include <QList>
#include <QTimer>

#include <map>

namespace krv::devcentral {
namespace {

// 16 random bytes written as hex make an id of 32 characters.
constexpr qsizetype kSessionIdBytes = 16;
constexpr int kSignalCount = 6;
// The EC-JPAKE steps in order; even indexes come from the viewer, odd ones from the host.
char const* const kSignalSteps[kSignalCount] = {"a1", "b1", "a2", "b2", "ac", "bc"};

// Role names handed to RelayPairing, which compares them to keep a session to one socket per role
// and sends them in "relay_bound".
QString const kHost = QStringLiteral("host");
QString const kViewer = QStringLiteral("viewer");

// One session from request to close. Its progress runs one way: nextStep climbs from 0 to 6, then
// verified turns true, then agreedRights leaves 0. Pins and features are copied when the request
// is accepted, so a device that registers again does not change a running session. The timers
// belong to the session and stop when it is destroyed.
struct Session {
    QString id;
    QString viewerId;
    QString hostId;
    QString viewerPin;
    QString hostPin;
    // The most the host may grant: grant() refuses any bit that is not set here.
    int offeredRights = 1;
    // 0 means not agreed yet; a grant is at least 1, so the value serves as the flag too.
    int agreedRights = 0;
    SessionFeatures features;
    // Index into kSignalSteps of the step expected next; 6 means the exchange is complete.
    int nextStep = 0;
    bool verified = false;
    // Limits the time from request to grant. It is stopped on agreement, so an agreed session has
    // no time limit here.
    std::unique_ptr<QTimer> expiry;
    // Runs from the request until the host's review, restarted by every step.
    std::unique_ptr<QTimer> negotiationStep;
    DirectPath direct;
    // Null until the grant, and it stays null on a session without the direct feature.
    std::unique_ptr<QTimer> routeTimer;

    bool agreed() const { return agreedRights != 0; }
    bool isParty(QString const& device) const { return device == viewerId || device == hostId; }
    // Expects one of the two parties: any other id would get the viewer. Callers pass a device
    // that ownSession has already checked.
    QString peerOf(QString const& device) const { return device == viewerId ? hostId : viewerId; }
    // The relay may be bound once agreed, and on a direct-capable session once the route is the relay.
    bool relayOpen() const { return agreed() && (!features.directTcpV1 || direct.route() == QLatin1String("relay")); }
};

QJsonObject sessionBody(QString const& sessionId)
{
    return QJsonObject{{QStringLiteral("session_id"), sessionId}, {QStringLiteral("media"), false}};
}

} // namespace

// The board, registry and relay are held by reference and must outlive the broker. `owner` is the
// context object of the timer connections, so the constructor sets it before any request can
// arrive.
struct SessionBroker::State {
    SessionBroker* owner = nullptr;
    Settings settings;
    PresenceBoard& board;
    DeviceRegistry& registry;
    RelayPairing& relay;
    // Each Session has its own heap allocation, so a pointer from ownSession stays valid while
    // other sessions come and go, until close() ends this one.
    std::map<QString, std::unique_ptr<Session>> sessions;
    // A device takes part in one session (pending or agreed) at a time.
    QHash<QString, QString> sessionOfDevice;
    RateWindow requestsPerDevice{kMaxRequestsPerWindow, kRequestWindowMs};
    RateWindow statusQueriesPerDevice{kMaxStatusQueriesPerDevice, kStatusWindowMs};
    RateWindow statusQueriesPerAddress{kMaxStatusQueriesPerAddress, kStatusWindowMs};

    State(Settings s, PresenceBoard& b, DeviceRegistry& r, RelayPairing& p)
        : settings(s), board(b), registry(r), relay(p)
    {
    }

    // Looks the connection up on each use instead of keeping it in the session, so a device that
    // has registered again is reached on its newer connection. Null when the device is not live.
    ControlPeer* peerOf(QString const& deviceId)
    {
        LiveDevice* device = board.find(deviceId);
        return device == nullptr ? nullptr : device->peer;
    }

    // A device that is not live misses the message silently; nothing is queued for it.
    void notify(QString const& deviceId, QString const& type, QJsonObject body)
    {
        if (ControlPeer* peer = peerOf(deviceId))
            peer->notify(type, std::move(body));
    }

    // Answers with "session_error" and leaves the session as it is; a refused message does not end
    // a session.
    static void refuse(ControlPeer& from, ControlMessage const& message, QString const& code)
    {
        // Refusals are the peers' doing: their lines are thinned out.
        static ThrottledLog log;
        log.write(QStringLiteral("%1 from %2 refused: %3").arg(message.type, from.deviceId(), code));
        QJsonObject body{{QStringLiteral("code"), code}, {QStringLiteral("media"), false}};
        from.reply(message.requestId, QStringLiteral("session_error"), body);
    }

    // The caller's session named by "session_id", or null after a refusal.
    Session* ownSession(ControlPeer& from, ControlMessage const& message)
    {
        QString id;
        if (!readString(message.body, QStringLiteral("session_id"), id) || !isSessionId(id)) {
            refuse(from, message, QStringLiteral("INVALID_REQUEST"));
            return nullptr;
        }
        auto it = sessions.find(id);
        // A session of other devices gets the same code as one that does not exist, so the sender
        // cannot tell the two apart.
        if (it == sessions.end() || !it->second->isParty(from.deviceId())) {
            refuse(from, message, QStringLiteral("SESSION_UNKNOWN"));
            return nullptr;
        }
        return it->second.get();
    }

    // Ends a session on both sides; the initiator's request, if any, gets the reply.
    void close(QString const& sessionId, QString const& reason, ControlPeer* initiator = nullptr,
               QString const& requestId = {})
    {
        // A second close of the same id does nothing. That matters because several triggers can
        // report the same end, such as a lost device and its broken relay socket.
        auto it = sessions.find(sessionId);
        if (it == sessions.end())
            return;
        // Taken out of both maps before anyone is told, so a call that comes back in finds the
        // session gone and the devices free. Callers may pass session->id itself as `sessionId`;
        // the local pointer keeps that string alive until the end.
        std::unique_ptr<Session> session = std::move(it->second);
        sessions.erase(it);
        // A device is in at most one session, so these entries can only belong to this one.
        sessionOfDevice.remove(session->viewerId);
        sessionOfDevice.remove(session->hostId);
        logEvent(QStringLiteral("session %1 closed: %2").arg(sessionId, reason));
        QJsonObject body = sessionBody(sessionId);
        body.insert(QStringLiteral("state"), QStringLiteral("closed"));
        body.insert(QStringLiteral("reason"), reason);
        for (QString const& device : {session->viewerId, session->hostId}) {
            // The initiator gets a reply that carries its request id; the other side gets a notice
            // with the same body. With no initiator, as on expiry, both get notices.
            if (initiator != nullptr && initiator->deviceId() == device)
                initiator->reply(requestId, QStringLiteral("session_closed"), body);
            else
                notify(device, QStringLiteral("session_closed"), body);
        }
        relay.dropSession(sessionId);
    }

    // A started one-shot timer that closes the session as "expired". It captures the id and not
    // the Session, so a timeout for a session already closed finds nothing to do. Restarting it
    // with start() keeps the interval.
    std::unique_ptr<QTimer> sessionTimer(QString const& id, int intervalMs)
    {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, owner, [this, id] { close(id, QStringLiteral("expired")); });
        timer->start(intervalMs);
        return timer;
    }

    void request(ControlPeer& from, ControlMessage const& message);
    void signal(ControlPeer& from, ControlMessage const& message);
    void verified(ControlPeer& from, ControlMessage const& message);
    void grant(ControlPeer& from, ControlMessage const& message);
    void relayBind(ControlPeer& from, ControlMessage const& message);
    void directCandidate(ControlPeer& from, ControlMessage const& message);
    void directResult(ControlPeer& from, ControlMessage const& message);
    void presence(ControlPeer& from, ControlMessage const& message);
    void deviceStatus(ControlPeer& from, ControlMessage const& message);
    void sendChoice(Session& session, QString const& route);
};

// Checks run from the message itself to the state of the two devices, and nothing is stored until
// all have passed. The first failing check decides the code the sender sees.
void SessionBroker::State::request(ControlPeer& from, ControlMessage const& message)
{
    QString const source = from.deviceId();
    QString target;
    QString mode;
    qint64 rights = 0;
    if (!readString(message.body, QStringLiteral("target_id"), target) || !isDeviceId(target)
        || !readString(message.body, QStringLiteral("mode"), mode)
        || !readInteger(message.body, QStringLiteral("rights"), 1, kMaxSessionRights, rights)
        || !isSessionRights(rights)) {
        refuse(from, message, QStringLiteral("INVALID_REQUEST"));
        return;
    }
    if (target == source) {
        refuse(from, message, QStringLiteral("SELF_REQUEST"));
        return;
    }
    // Counted once the message is well formed and names another device, so requests refused
    // further down, for a busy or absent target, use up the allowance too.
    if (!requestsPerDevice.admit(source)) {
        refuse(from, message, QStringLiteral("TRY_LATER"));
        return;
    }
    LiveDevice* host = board.find(target);
    LiveDevice* viewer = board.find(source);
    // Do-not-disturb and not being connected give the same code. The sender must be on the board
    // as well, since its pin and features are read below.
    if (host == nullptr || host->dnd || viewer == nullptr) {
        refuse(from, message, QStringLiteral("TARGET_UNAVAILABLE"));
        return;
    }
    // Covers both directions: a device that is already host or viewer, in a pending or an agreed
    // session, can neither ask nor be asked.
    if (sessionOfDevice.contains(source) || sessionOfDevice.contains(target)) {
        refuse(from, message, QStringLiteral("DEVICE_BUSY"));
        return;
    }
    if (!host->features.desktopV1 || host->platform != QLatin1String("windows")) {
        refuse(from, message, QStringLiteral("DESKTOP_HOST_UNSUPPORTED"));
        return;
    }
    SessionFeatures const features = combineFeatures(viewer->features, host->features, settings.serverFeatures);
    // Only password sessions run here, and control needs input on both sides.
    if (mode != QLatin1String("password") || ((rights & 2) != 0 && !features.inputV1)) {
        refuse(from, message, QStringLiteral("DESKTOP_UPDATE_OR_PASSWORD_REQUIRED"));
        return;
    }
    auto session = std::make_unique<Session>();
    // Draws again while the id is taken; emplace() below would otherwise leave the existing
    // session in place.
    do
        session->id = randomHex(kSessionIdBytes);
    while (sessions.count(session->id) != 0);
    session->viewerId = source;
    session->hostId = target;
    session->viewerPin = viewer->pin;
    session->hostPin = host->pin;
    session->offeredRights = static_cast<int>(rights);
    session->features = features;
    // A copy, because `session` is moved into the map before the last uses of the id.
    QString const id = session->id;
    // Two limits run side by side: this one covers the whole way to the grant, the other a single
    // step. With a lifetime of 60 seconds the interval is 60000 ms, and whichever runs out first
    // closes the session.
    session->expiry = sessionTimer(id, settings.sessionTtlSeconds * 1000);
    session->negotiationStep = sessionTimer(id, kNegotiationStepMs);

    QJsonObject offer = sessionBody(id);
    offer.insert(QStringLiteral("authorized"), true);
    offer.insert(QStringLiteral("state"), QStringLiteral("requested"));
    offer.insert(QStringLiteral("ttl_seconds"), settings.sessionTtlSeconds);
    offer.insert(QStringLiteral("mode"), QStringLiteral("password"));
    offer.insert(QStringLiteral("rights"), static_cast<int>(rights));
    offer.insert(QStringLiteral("source_pin"), session->viewerPin);
    offer.insert(QStringLiteral("target_pin"), session->hostPin);
    writeFeatures(features, offer);
    // Copied before either id is added, so that each side gets the shared fields and only the id
    // of the other: source_id for the host, target_id for the viewer.
    QJsonObject pending = offer;
    offer.insert(QStringLiteral("source_id"), source);
    pending.insert(QStringLiteral("target_id"), target);

    // Both entries and the session are stored before any message goes out, so an answer finds them
    // in place.
    sessionOfDevice.insert(source, id);
    sessionOfDevice.insert(target, id);
    sessions.emplace(id, std::move(session));
    logEvent(QStringLiteral("session %1 requested by %2 for %3").arg(id, source, target));
    // The host must hold the session before the viewer's first signal can arrive.
    host->peer->notify(QStringLiteral("session_offer"), offer);
    from.reply(message.requestId, QStringLiteral("session_pending"), pending);
}

// Relays one step of the key exchange. The broker checks the order, the sender and the size of the
// data, but does not interpret the data.
void SessionBroker::State::signal(ControlPeer& from, ControlMessage const& message)
{
    Session* session = ownSession(from, message);
    if (session == nullptr)
        return;
    QString step;
    QByteArray data;
    bool const fromViewer = from.deviceId() == session->viewerId;
    if (!readString(message.body, QStringLiteral("step"), step)
        || !readBase64(message.body, QStringLiteral("data"), kMaxSignalBytes, data)) {
        refuse(from, message, QStringLiteral("INVALID_REQUEST"));
        return;
    }
    int const expected = session->nextStep;
    // Steps 0, 2 and 4 are the viewer's, 1, 3 and 5 the host's. With nextStep at 3, only "b2" from
    // the host is accepted.
    bool const viewersTurn = expected % 2 == 0;
    // The range check must stand before the array access: after the sixth step `expected` is 6,
    // one past the last entry. A repeated step is refused too, because nextStep has moved on.
    if (session->agreed() || expected >= kSignalCount || step != QLatin1String(kSignalSteps[expected])
        || fromViewer != viewersTurn) {
        refuse(from, message, QStringLiteral("SIGNAL_OUT_OF_ORDER"));
        return;
    }
    ++session->nextStep;
    // Starts the step limit over. After the last step it runs on until the viewer's
    // "session_verified".
    session->negotiationStep->start();
    // The sender's ack goes first: its peer's answer must not overtake it.
    QJsonObject ack = sessionBody(session->id);
    ack.insert(QStringLiteral("step"), step);
    from.reply(message.requestId, QStringLiteral("session_signal_ack"), ack);
    QJsonObject forward = sessionBody(session->id);
    forward.insert(QStringLiteral("step"), step);
    // Encoded again from the decoded bytes, so the peer gets base64 as Qt writes it and not the
    // sender's own text.
    forward.insert(QStringLiteral("data"), QString::fromLatin1(data.toBase64()));
    notify(session->peerOf(from.deviceId()), QStringLiteral("session_signal"), forward);
}

void SessionBroker::State::verified(ControlPeer& from, ControlMessage const& message)
{
    Session* session = ownSession(from, message);
    if (session == nullptr)
        return;
    // Accepted once, from the viewer, after all six steps. This is the viewer's word that the
    // exchange worked; the broker does not check the result itself.
    if (from.deviceId() != session->viewerId || session->nextStep != kSignalCount || session->verified) {
        refuse(from, message, QStringLiteral("SESSION_STATE"));
        return;
    }
    session->verified = true;
    // From here the owner decides, within the session's lifetime.
    session->negotiationStep->stop();
    from.reply(message.requestId, QStringLiteral("session_review_wait"), sessionBody(session->id));
    notify(session->hostId, QStringLiteral("session_review"), sessionBody(session->id));
}

// Turns a reviewed session into an agreed one, with rights the host may narrow but not widen.
void SessionBroker::State::grant(ControlPeer& from, ControlMessage const& message)
{
    Session* session = ownSession(from, message);
    if (session == nullptr)
        return;
    qint64 rights = 0;
    // The mask finds bits outside the offer: with 1 offered, a grant of 3 leaves 3 & ~1 = 2 and is
    // refused; with 3 offered, a grant of 1 leaves 0 and passes the mask.
    if (!readInteger(message.body, QStringLiteral("rights"), 1, kMaxSessionRights, rights) || !isSessionRights(rights)
        || (rights & ~session->offeredRights) != 0) {
        refuse(from, message, QStringLiteral("INVALID_REQUEST"));
        return;
    }
    if (from.deviceId() != session->hostId || !session->verified || session->agreed()) {
        refuse(from, message, QStringLiteral("SESSION_STATE"));
        return;
    }
    // From here agreed() is true, which opens the relay at once on a session without the direct
    // feature.
    session->agreedRights = static_cast<int>(rights);
    session->expiry->stop();
    QJsonObject agreed = sessionBody(session->id);
    agreed.insert(QStringLiteral("rights"), session->agreedRights);
    agreed.insert(QStringLiteral("state"), QStringLiteral("agreed"));
    logEvent(QStringLiteral("session %1 agreed with rights %2").arg(session->id).arg(rights));
    from.reply(message.requestId, QStringLiteral("session_agreed"), agreed);
    notify(session->viewerId, QStringLiteral("session_agreed"), agreed);
    // The direct path gets a limited time. When the timer fires, giveUp() may yield a route, which
    // then goes to both sides.
    if (session->features.directTcpV1) {
        session->routeTimer = std::make_unique<QTimer>();
        session->routeTimer->setSingleShot(true);
        QString const id = session->id;
        // Looks the session up again by id, as it may have been closed since the timer was set.
        QObject::connect(session->routeTimer.get(), &QTimer::timeout, owner, [this, id] {
            auto it = sessions.find(id);
            if (it == sessions.end())
                return;
            if (auto route = it->second->direct.giveUp())
                sendChoice(*it->second, *route);
        });
        session->routeTimer->start(kDirectChoiceDelayMs);
    }
}

void SessionBroker::State::relayBind(ControlPeer& from, ControlMessage const& message)
{
    // Any attempt spends the nonce it names, one for a session that is not the sender's included.
    QString nonce;
    // Read before the session is looked up, so that the nonce is known when that lookup refuses.
    // After a failed read it may be empty or malformed, and spending it then removes nothing that
    // was issued.
    bool const validNonce = readString(message.body, QStringLiteral("nonce"), nonce) && isLowerHex(nonce, 2 * kNonceBytes);
    Session* session = ownSession(from, message);
    if (session == nullptr) {
        relay.spend(nonce);
        return;
    }
    if (!validNonce) {
        refuse(from, message, QStringLiteral("INVALID_REQUEST"));
        return;
    }
    // The role follows from who sends the message; the message has no say in it.
    QString const role = from.deviceId() == session->hostId ? kHost : kViewer;
    // Refused before agreement, while a direct-capable session has not settled on the relay, and
    // when this side already has a relay socket.
    if (!session->relayOpen() || relay.roleBound(session->id, role)) {
        relay.spend(nonce);
        refuse(from, message, QStringLiteral("RELAY_BIND_REJECTED"));
        return;
    }
    // What is needed after the bind is copied out first, so nothing below reads the session again.
    QJsonObject bound = sessionBody(session->id);
    bound.insert(QStringLiteral("rights"), session->agreedRights);
    QString const id = session->id;
    int const rights = session->agreedRights;
    // The nonce is claimed (and spent) here; the relay socket gets "relay_bound", and both get
    // "relay_ready" when this was the second role.
    auto const result = relay.bind(nonce, id, role, rights);
    // bind() itself still refuses a nonce that is unknown, used or too old, or whose socket is no
    // longer connected. The session stays open, and the device may try again with a fresh relay
    // socket.
    if (result == RelayPairing::BindResult::Refused) {
        refuse(from, message, QStringLiteral("RELAY_BIND_REJECTED"));
        return;
    }
    from.reply(message.requestId, QStringLiteral("session_relay_bound"), bound);
    logEvent(QStringLiteral("session %1 relay bound for the %2%3")
                 .arg(id, role, result == RelayPairing::BindResult::Paired ? QStringLiteral(", paired") : QString()));
}

// Announces the settled route to both sides. The route timer is stopped first, so that it does not
// fire after a choice made by a result or a refused candidate.
void SessionBroker::State::sendChoice(Session& session, QString const& route)
{
    if (session.routeTimer)
        session.routeTimer->stop();
    logEvent(QStringLiteral("session %1 route %2").arg(session.id, route));
    QJsonObject choice = sessionBody(session.id);
    choice.insert(QStringLiteral("route"), route);
    notify(session.hostId, QStringLiteral("session_direct_choice"), choice);
    notify(session.viewerId, QStringLiteral("session_direct_choice"), choice);
}

void SessionBroker::State::directCandidate(ControlPeer& from, ControlMessage const& message)
{
    Session* session = ownSession(from, message);
    if (session == nullptr)
        return;
    QString address;
    qint64 port = 0;
    bool const ok = readString(message.body, QStringLiteral("address"), address)
        && readInteger(message.body, QStringLiteral("port"), 0, 65535, port);
    // No reply is expected: a refused candidate only ends the attempt with the relay.
    if (!session->agreed() || !session->features.directTcpV1 || from.deviceId() != session->hostId) {
        logEvent(QStringLiteral("direct candidate of %1 ignored").arg(from.deviceId()));
        return;
    }
    // The candidate is judged together with the address the host's control connection comes from.
    // A missing field or a port outside 0..65535 counts as refused as well.
    if (!ok || !session->direct.acceptCandidate(from.peerAddress(), address, port)) {
        logEvent(QStringLiteral("direct candidate of %1 refused").arg(from.deviceId()));
        if (auto route = session->direct.giveUp())
            sendChoice(*session, *route);
        return;
    }
    QJsonObject candidate = sessionBody(session->id);
    candidate.insert(QStringLiteral("address"), address);
    candidate.insert(QStringLiteral("port"), static_cast<int>(port));
    notify(session->viewerId, QStringLiteral("session_direct_candidate"), candidate);
}

void SessionBroker::State::directResult(ControlPeer& from, ControlMessage const& message)
{
    Session* session = ownSession(from, message);
    if (session == nullptr)
        return;
    bool ready = false;
    // `ready` must be present as a boolean; a missing value is ignored and not taken for false.
    if (!readBool(message.body, QStringLiteral("ready"), ready) || !session->agreed()
        || !session->features.directTcpV1) {
        logEvent(QStringLiteral("direct result of %1 ignored").arg(from.deviceId()));
        return;
    }
    // Tells DirectPath which side reported. It yields a route only when the report settles one;
    // otherwise nothing is sent and the route timer keeps running.
    if (auto route = session->direct.report(from.deviceId() == session->hostId, ready))
        sendChoice(*session, *route);
}

void SessionBroker::State::presence(ControlPeer& from, ControlMessage const& message)
{
    QString status;
    LiveDevice* device = board.find(from.deviceId());
    if (device == nullptr || !readString(message.body, QStringLiteral("status"), status)
        || (status != QLatin1String("online") && status != QLatin1String("dnd"))) {
        refuse(from, message, QStringLiteral("INVALID_REQUEST"));
        return;
    }
    // Changes the live entry in the board, so it affects new requests only: a session already open
    // goes on. The setting is lost with the entry when the device disconnects.
    device->dnd = status == QLatin1String("dnd");
    logEvent(QStringLiteral("device %1 presence %2").arg(from.deviceId(), status));
    QJsonObject ack{{QStringLiteral("status"), status}, {QStringLiteral("media"), false}};
    from.reply(message.requestId, QStringLiteral("session_presence_ack"), ack);
}

void SessionBroker::State::deviceStatus(ControlPeer& from, ControlMessage const& message)
{
    QString target;
    if (!readString(message.body, QStringLiteral("target_id"), target) || !isDeviceId(target)) {
        refuse(from, message, QStringLiteral("INVALID_REQUEST"));
        return;
    }
    // Only answered queries count, so that one device over its own limit does not use up the
    // address it shares with others.
    QString const address = from.peerAddress().toString();
    // Both limits are asked before either is counted, which is why admit() is not used here: it
    // would count for the device even when the address then refuses.
    if (!statusQueriesPerDevice.allows(from.deviceId()) || !statusQueriesPerAddress.allows(address)) {
        refuse(from, message, QStringLiteral("TRY_LATER"));
        return;
    }
    statusQueriesPerDevice.count(from.deviceId());
    statusQueriesPerAddress.count(address);
    // Four outcomes: "ready" for a live device, "online" for a live one in do-not-disturb,
    // "offline" for one found only in the registry, and "unknown" for the rest. A device that is
    // busy in a session still shows as "ready".
    QString status = QStringLiteral("unknown");
    if (LiveDevice const* device = board.find(target))
        status = device->dnd ? QStringLiteral("online") : QStringLiteral("ready");
    else if (registry.byId(target))
        status = QStringLiteral("offline");
    QJsonObject result{{QStringLiteral("target_id"), target},
                       {QStringLiteral("status"), status},
                       {QStringLiteral("media"), false}};
    from.reply(message.requestId, QStringLiteral("session_device_status_result"), result);
}

SessionBroker::SessionBroker(Settings settings, PresenceBoard& board, DeviceRegistry& registry, RelayPairing& relay,
                             QObject* parent)
    : QObject(parent), state_(std::make_unique<State>(settings, board, registry, relay))
{
    state_->owner = this;
    // The relay has already forgotten its sockets when it emits this, so the dropSession call
    // inside close() finds none left for the session.
    connect(&relay, &RelayPairing::sessionBroken, this,
            [this](QString const& sessionId) { state_->close(sessionId, QStringLiteral("peer_disconnected")); });
}

SessionBroker::~SessionBroker() = default;

// The single entry for session messages. The sender is identified by its connection, `from`, and
// not by a field of the message.
void SessionBroker::handle(ControlPeer& from, ControlMessage const& message)
{
    QString const& type = message.type;
    if (type == QLatin1String("session_request"))
        state_->request(from, message);
    else if (type == QLatin1String("session_signal"))
        state_->signal(from, message);
    else if (type == QLatin1String("session_verified"))
        state_->verified(from, message);
    else if (type == QLatin1String("session_grant"))
        state_->grant(from, message);
    else if (type == QLatin1String("session_relay_bind"))
        state_->relayBind(from, message);
    else if (type == QLatin1String("session_direct_candidate"))
        state_->directCandidate(from, message);
    else if (type == QLatin1String("session_direct_result"))
        state_->directResult(from, message);
    else if (type == QLatin1String("session_presence"))
        state_->presence(from, message);
    else if (type == QLatin1String("session_device_status"))
        state_->deviceStatus(from, message);
    else if (type == QLatin1String("session_stop") || type == QLatin1String("session_reject")
             || type == QLatin1String("session_cancel") || type == QLatin1String("session_auth_failed")) {
        // Either party may send any of these four at any stage; they differ only in the reason
        // both sides are given.
        Session* session = state_->ownSession(from, message);
        if (session == nullptr)
            return;
        // The starting value stands for "session_auth_failed", the one type not tested below.
        QString reason = QStringLiteral("password_failed");
        if (type == QLatin1String("session_stop"))
            reason = QStringLiteral("stopped");
        else if (type == QLatin1String("session_reject"))
            reason = QStringLiteral("rejected");
        else if (type == QLatin1String("session_cancel"))
            reason = QStringLiteral("cancelled");
        state_->close(session->id, reason, &from, message.requestId);
    } else
        State::refuse(from, message, QStringLiteral("UNSUPPORTED"));
}

// Ends the session of a device that is gone. Without one the lookup gives an empty id and nothing
// happens. The remaining party is told and is free for a new session.
void SessionBroker::deviceGone(QString const& deviceId)
{
    QString const sessionId = state_->sessionOfDevice.value(deviceId);
    if (!sessionId.isEmpty())
        state_->close(sessionId, QStringLiteral("peer_disconnected"));
}

// Counts pending sessions as well as agreed ones.
int SessionBroker::sessionCount() const
{
    return static_cast<int>(state_->sessions.size());
}

} // namespace krv::devcentral
