#include "devcentral/control_connection.h"

#include "core/identifiers.h"
#include "devcentral/control_message.h"
#include "devcentral/device_proof.h"
#include "devcentral/device_registry.h"
#include "devcentral/event_log.h"
#include "devcentral/fault_plan.h"
#include "devcentral/legacy_enrollment.h"
#include "devcentral/limits.h"
#include "devcentral/presence_board.h"
#include "devcentral/session_broker.h"
#include "devcentral/socket_backlog.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <optional>

namespace krv::devcentral {
namespace {

constexpr int kSchema = 6;
constexpr int kLegacySchema = 5;

enum class Phase { AwaitHello, Ready, Challenged, Registered };

// The physical proof the device was asked to sign, with what it is bound to.
struct DeviceChallenge {
    QString nonce;
    QByteArray statement;
    QByteArray publicKey;
    QString fingerprint;
    QByteArray payloadJson;
    DevicePayload payload;
    QElapsedTimer issued;
};

struct ActiveFault {
    QString requestId;
    FaultRule rule;
};

} // namespace

struct ControlConnection::State {
    ControlConnection* owner = nullptr;
    QWebSocket* socket = nullptr;
    QPointer<QSslSocket> transport;
    ControlContext& context;
    Phase phase = Phase::AwaitHello;
    QString deviceId;
    std::optional<DeviceChallenge> challenge;
    LegacyChallenge legacyChallenge;
    std::optional<ActiveFault> fault;
    QTimer presenceTimer;
    QString address;
    QElapsedTimer malformedWindow;
    int malformedInWindow = 0;

    explicit State(ControlContext& c) : context(c) {}

    void send(QByteArray const& text)
    {
        if (text.size() > kControlMaxOutgoing) {
            logEvent(QStringLiteral("reply over the client's limit dropped"));
            return;
        }
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        if (overBacklog(socket, transport, kControlMaxQueued)) {
            logPeerEvent(address, QStringLiteral("client %1 does not read its replies: disconnected").arg(address));
            owner->disconnectPeer();
            return;
        }
        socket->sendTextMessage(QString::fromUtf8(text));
    }

    // A flood of malformed messages closes the connection instead of keeping the server busy.
    bool tooManyMalformed()
    {
        if (!malformedWindow.isValid() || malformedWindow.hasExpired(1000)) {
            malformedWindow.start();
            malformedInWindow = 0;
        }
        return ++malformedInWindow > kMaxMalformedPerSecond;
    }

    void unregister()
    {
        if (deviceId.isEmpty())
            return;
        QString const id = deviceId;
        deviceId.clear();
        presenceTimer.stop();
        if (context.board.remove(id, owner)) {
            logEvent(QStringLiteral("device %1 offline").arg(id));
            context.broker.deviceGone(id);
        }
    }

    void hello(ControlMessage const& message);
    void deviceBegin(ControlMessage const& message);
    void deviceProve(ControlMessage const& message);
    void receive(QString const& text);
};

void ControlConnection::State::hello(ControlMessage const& message)
{
    bool const legacy = context.legacy != nullptr;
    DeviceFeatures const& f = context.serverFeatures;
    QJsonObject body{{QStringLiteral("media"), false},
                     {QStringLiteral("lab_only"), false},
                     {QStringLiteral("enrollment"), true},
                     {QStringLiteral("device_first"), !legacy},
                     {QStringLiteral("schema"), legacy ? kLegacySchema : kSchema},
                     {QStringLiteral("desktop_v1"), !legacy && f.desktopV1},
                     {QStringLiteral("delta_v1"), !legacy && f.deltaV1},
                     {QStringLiteral("delta_v2"), !legacy && f.deltaV2},
                     {QStringLiteral("delta_hd_v1"), !legacy && f.deltaHdV1},
                     {QStringLiteral("video_v1"), !legacy && f.videoSendV1},
                     {QStringLiteral("input_v1"), !legacy && f.inputV1},
                     {QStringLiteral("direct_tcp_v1"), !legacy && f.directTcpV1}};
    phase = Phase::Ready;
    owner->reply(message.requestId, QStringLiteral("hello"), body);
}

void ControlConnection::State::deviceBegin(ControlMessage const& message)
{
    DeviceChallenge issued;
    QByteArray payloadJson;
    QString reason;
    if (!readBase64(message.body, QStringLiteral("public_key"), kSpkiSize, issued.publicKey)
        || !isP256PublicKey(issued.publicKey)) {
        owner->replyError(message.requestId, QStringLiteral("INVALID_KEY"), QStringLiteral("rejected"));
        return;
    }
    if (!readBase64(message.body, QStringLiteral("payload"), kMaxPayloadSize, payloadJson)
        || !parseDevicePayload(payloadJson, issued.payload, reason)) {
        logPeerEvent(address, QStringLiteral("device_begin payload from %1 refused: %2")
                                  .arg(address, reason.isEmpty() ? QStringLiteral("encoding") : reason));
        owner->replyError(message.requestId, QStringLiteral("INVALID_PAYLOAD"), QStringLiteral("rejected"));
        return;
    }
    issued.payloadJson = payloadJson;
    issued.fingerprint = sha256Hex(issued.publicKey);
    issued.nonce = randomHex(kNonceBytes);
    issued.statement = physicalStatement(issued.fingerprint, context.instance, issued.nonce, sha256Hex(payloadJson));
    issued.issued.start();
    QJsonObject body{{QStringLiteral("nonce"), issued.nonce},
                     {QStringLiteral("message"), QString::fromLatin1(issued.statement.toBase64())},
                     {QStringLiteral("algorithm"), QStringLiteral("ECDSA-P256-SHA256")},
                     {QStringLiteral("ttl"), kChallengeTtlSeconds}};
    challenge = std::move(issued);
    phase = Phase::Challenged;
    owner->reply(message.requestId, QStringLiteral("device_challenge"), body);
}

void ControlConnection::State::deviceProve(ControlMessage const& message)
{
    // A nonce is good for one proof: whatever happens now, it is spent.
    std::optional<DeviceChallenge> issued = std::move(challenge);
    challenge.reset();
    phase = Phase::Ready;
    QString nonce;
    QByteArray signature;
    if (!readString(message.body, QStringLiteral("nonce"), nonce) || nonce != issued->nonce
        || issued->issued.hasExpired(context.proofLifetimeMs)) {
        owner->replyError(message.requestId, QStringLiteral("NONCE_REJECTED"), QStringLiteral("rejected"));
        return;
    }
    if (!readBase64(message.body, QStringLiteral("signature"), kMaxSignatureSize, signature)
        || !verifyStatement(issued->publicKey, issued->statement, signature)) {
        owner->replyError(message.requestId, QStringLiteral("PROOF_REJECTED"), QStringLiteral("rejected"));
        return;
    }
    QByteArray const stored = storablePayload(issued->payloadJson);
    DeviceRegistry& registry = context.registry;
    QString error;
    if (auto known = registry.byKey(issued->publicKey)) {
        if (known->legacy || !registry.update(known->id, stored, issued->payload.hardware, error)) {
            owner->replyError(message.requestId, QStringLiteral("IDENTITY_REJECTED"), QStringLiteral("rejected"));
            return;
        }
        owner->completeRegistration(message.requestId, known->id, issued->publicKey, issued->payload, true, false);
        return;
    }
    if (!issued->payload.recoveryCode.isEmpty()) {
        QString const id = registry.consumeRecoveryCode(issued->payload.recoveryCode);
        if (id.isEmpty() || !registry.rebind(id, issued->publicKey, issued->fingerprint, stored,
                                             issued->payload.hardware, error)) {
            owner->replyError(message.requestId, QStringLiteral("IDENTITY_REJECTED"), QStringLiteral("rejected"));
            return;
        }
        logEvent(QStringLiteral("device %1 recovered under a new key").arg(id));
        owner->completeRegistration(message.requestId, id, issued->publicKey, issued->payload, true, true);
        return;
    }
    if (auto match = context.ignoreHardware ? std::nullopt : registry.byHardware(issued->payload.hardware)) {
        logEvent(QStringLiteral("new key on the hardware of device %1: recovery required").arg(match->id));
        owner->reply(message.requestId, QStringLiteral("device_recovery_required"), QJsonObject{});
        return;
    }
    if (!context.newDevicesPerAddress.admit(address)) {
        owner->replyError(message.requestId, QStringLiteral("TRY_LATER"), QStringLiteral("rejected"));
        return;
    }
    DeviceRecord record;
    record.publicKey = issued->publicKey;
    record.fingerprint = issued->fingerprint;
    record.payload = stored;
    record.state = QStringLiteral("active");
    if (!registry.add(record, issued->payload.hardware, error)) {
        logEvent(QStringLiteral("device store failed: %1").arg(error));
        owner->replyError(message.requestId, QStringLiteral("BUSY"), QStringLiteral("unavailable"));
        return;
    }
    logEvent(QStringLiteral("device %1 enrolled").arg(record.id));
    owner->completeRegistration(message.requestId, record.id, issued->publicKey, issued->payload, true, false);
}

void ControlConnection::State::receive(QString const& text)
{
    ControlMessage message;
    QString reason;
    if (!parseControlMessage(text.toUtf8(), message, reason)) {
        if (tooManyMalformed()) {
            logPeerEvent(address, QStringLiteral("connection from %1 closed: too many malformed messages").arg(address));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            return;
        }
        logPeerEvent(address, QStringLiteral("malformed control message from %1: %2").arg(address, reason));
        send(serverMessage(QStringLiteral("error"),
                           QJsonObject{{QStringLiteral("code"), QStringLiteral("BAD_REQUEST")},
                                       {QStringLiteral("state"), QStringLiteral("rejected")}}));
        return;
    }
    if (auto rule = context.faults.take(message.type)) {
        if (rule->action == FaultRule::Action::Busy || rule->action == FaultRule::Action::RateLimit) {
            bool const busy = rule->action == FaultRule::Action::Busy;
            logEvent(QStringLiteral("scripted %1 for %2").arg(busy ? "BUSY" : "RATE_LIMIT", message.type));
            owner->replyError(message.requestId, busy ? QStringLiteral("BUSY") : QStringLiteral("RATE_LIMIT"),
                              busy ? QStringLiteral("busy") : QStringLiteral("rate_limited"));
            return;
        }
        fault = ActiveFault{message.requestId, *rule};
    }
    QString const& type = message.type;
    bool const session = type.startsWith(QLatin1String("session_"));
    if (type == QLatin1String("hello") && phase == Phase::AwaitHello)
        hello(message);
    else if (type == QLatin1String("device_begin") && phase == Phase::Ready && context.legacy == nullptr)
        deviceBegin(message);
    else if (type == QLatin1String("device_prove") && phase == Phase::Challenged)
        deviceProve(message);
    else if (type == QLatin1String("heartbeat") && phase == Phase::Registered) {
        presenceTimer.start();
        owner->reply(message.requestId, QStringLiteral("heartbeat_ack"),
                     QJsonObject{{QStringLiteral("presence"), QStringLiteral("online")}});
    } else if (session && phase == Phase::Registered)
        context.broker.handle(*owner, message);
    else {
        bool const legacyHandled = context.legacy != nullptr && phase == Phase::Ready
            && context.legacy->handle(*owner, legacyChallenge, message);
        if (!legacyHandled)
            owner->replyError(message.requestId, QStringLiteral("BAD_STATE"), QStringLiteral("rejected"));
    }
    fault.reset();
}

ControlConnection::ControlConnection(QWebSocket* socket, QSslSocket* transport, ControlContext& context,
                                     QObject* parent)
    : QObject(parent), state_(std::make_unique<State>(context))
{
    state_->owner = this;
    state_->socket = socket;
    state_->transport = transport;
    socket->setParent(this);
    state_->address = socket->peerAddress().toString();
    // Until registration the timer bounds how long a connection may stay anonymous; after it,
    // how long a device may go without a heartbeat.
    state_->presenceTimer.setSingleShot(true);
    state_->presenceTimer.start(kRegistrationWindowMs);
    connect(&state_->presenceTimer, &QTimer::timeout, this, [this] {
        if (state_->deviceId.isEmpty())
            logPeerEvent(state_->address,
                         QStringLiteral("connection from %1 did not register in time").arg(state_->address));
        else
            logEvent(QStringLiteral("device %1 missed its heartbeats").arg(state_->deviceId));
        disconnectPeer();
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this](QString const& text) { state_->receive(text); });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this] {
        logPeerEvent(state_->address, QStringLiteral("binary message on control from %1").arg(state_->address));
        state_->socket->close(QWebSocketProtocol::CloseCodeDatatypeNotSupported);
    });
    connect(socket, &QWebSocket::disconnected, this, [this] {
        state_->unregister();
        deleteLater();
    });
}

ControlConnection::~ControlConnection()
{
    state_->unregister();
}

QString ControlConnection::deviceId() const
{
    return state_->deviceId;
}

void ControlConnection::reply(QString const& requestId, QString const& type, QJsonObject body)
{
    body.insert(QStringLiteral("request_id"), requestId);
    if (state_->fault && state_->fault->requestId == requestId) {
        FaultRule const rule = state_->fault->rule;
        state_->fault.reset();
        switch (rule.action) {
        case FaultRule::Action::Drop:
            logEvent(QStringLiteral("scripted drop of %1").arg(type));
            return;
        case FaultRule::Action::Delay: {
            QByteArray const text = serverMessage(type, body);
            QTimer::singleShot(rule.delayMs, this, [this, text] { state_->send(text); });
            return;
        }
        case FaultRule::Action::WrongRequestId:
            body.insert(QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
            break;
        case FaultRule::Action::Busy:
        case FaultRule::Action::RateLimit:
            break;
        }
    }
    state_->send(serverMessage(type, body));
}

void ControlConnection::notify(QString const& type, QJsonObject body)
{
    body.remove(QStringLiteral("request_id"));
    state_->send(serverMessage(type, body));
}

QHostAddress ControlConnection::peerAddress() const
{
    return state_->socket->peerAddress();
}

void ControlConnection::disconnectPeer()
{
    state_->unregister();
    // abort() may emit disconnected at once, which schedules the deletion.
    state_->socket->abort();
}

void ControlConnection::replyError(QString const& requestId, QString const& code, QString const& state)
{
    logPeerEvent(state_->address, QStringLiteral("error %1 to %2").arg(code, state_->address));
    reply(requestId, QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("state"), state}});
}

void ControlConnection::completeRegistration(QString const& requestId, QString const& id, QByteArray const& publicKey,
                                             DevicePayload const& payload, bool deviceFirst, bool recovered)
{
    PresenceBoard& board = state_->context.board;
    if (LiveDevice* older = board.find(id); older != nullptr && older->peer != this) {
        ControlPeer* previous = older->peer;
        board.remove(id, previous);
        state_->context.broker.deviceGone(id);
        previous->disconnectPeer();
    }
    LiveDevice device;
    device.id = id;
    device.peer = this;
    device.features = payload.features;
    device.platform = payload.platform;
    device.pin = sha256Hex(publicKey);
    board.put(device);
    state_->deviceId = id;
    state_->phase = Phase::Registered;
    state_->presenceTimer.start(state_->context.presenceTimeoutMs);
    logEvent(QStringLiteral("device %1 registered from %2").arg(id, state_->address));
    QJsonObject body{{QStringLiteral("heartbeat_seconds"), state_->context.heartbeatSeconds},
                     {QStringLiteral("id"), id},
                     {QStringLiteral("presence"), QStringLiteral("online")},
                     {QStringLiteral("media"), false},
                     {QStringLiteral("lab_only"), false},
                     {QStringLiteral("device_first"), deviceFirst},
                     {QStringLiteral("device_recovery"), recovered},
                     {QStringLiteral("session_device_status_v1"), true},
                     {QStringLiteral("closed_pilot"), true},
                     {QStringLiteral("session_requests"), true},
                     {QStringLiteral("session_authorization"), false},
                     {QStringLiteral("session_decisions"), true},
                     {QStringLiteral("session_pake"), QStringLiteral("ecjpake-p256-v1")},
                     {QStringLiteral("session_presence"), true},
                     {QStringLiteral("session_permissions"), true},
                     {QStringLiteral("session_relay_live"), true},
                     {QStringLiteral("session_inner_tls"), true},
                     {QStringLiteral("session_desktop_v1"), true}};
    reply(requestId, QStringLiteral("registered"), body);
}

} // namespace krv::devcentral
