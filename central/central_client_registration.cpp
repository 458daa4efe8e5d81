// Control state machine of the central client: the envelope checks, the server hello and its
// feature chain, identity and device proofs, registration, heartbeat replies, server errors and
// the legacy login/password/invitation enrollment.
#include "central/central_client.h"

#include "central/client_support.h"
#include "central/session_json.h"
#include "core/secure_bytes.h"
#include "security/central_identity.h"
#include "security/recovery_profile.h"

#include <QJsonDocument>
#include <QUuid>

#include <algorithm>

namespace krv {

using session::integerOf;
using session::isFalse;
using session::isTrue;
using session::textOf;

namespace {

constexpr int kDeviceFirstSchema = 6;
constexpr int kChallengeTtl = 30;
constexpr int kHeartbeatMinSeconds = 5;
constexpr int kHeartbeatMaxSeconds = 20;
constexpr int kBusyBackoffSeconds = 5;
constexpr int kRateLimitBackoffSeconds = 60;
constexpr char kAlgorithm[] = "ECDSA-P256-SHA256";
constexpr char kPakeName[] = "ecjpake-p256-v1";

bool is(QJsonObject const& message, char const* name, char const* expected)
{
    return textOf(message, name) == QLatin1String(expected);
}

QByteArray base64Field(QJsonObject const& message, char const* name)
{
    auto decoded = QByteArray::fromBase64Encoding(textOf(message, name).toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

QString base64Text(QByteArray const& bytes) { return QString::fromLatin1(bytes.toBase64()); }

} // namespace

void CentralClient::receive(QString const& payload)
{
    if (stopped || halted || phase == QLatin1String("needs-enrollment"))
        return;
    QJsonParseError parseError{};
    // Messages carry recovery codes and session secrets: the UTF-8 copy made here is wiped.
    QByteArray utf8 = payload.toUtf8();
    QJsonDocument const document = QJsonDocument::fromJson(utf8, &parseError);
    wipeBytes(utf8);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fail(texts::kBadReply, true);
        return;
    }
    QJsonObject const message = document.object();
    QJsonValue const version = message.value(QLatin1String("version"));
    if (!version.isDouble() || version.toDouble() != 1.0) {
        fail(texts::kBadVersion, true);
        return;
    }
    QString const type = textOf(message, "type");
    if (type == QLatin1String("error")) {
        handleError(message);
        return;
    }
    if (type == QLatin1String("session_device_status_result")) {
        receiveDeviceStatus(message);
        return;
    }
    if (type.startsWith(QLatin1String("session_"))) {
        if (!receiveSession(message))
            fail(texts::kBadSessionMessage, true);
        return;
    }
    // Nothing was sent on this connection yet when lastRequestId is empty, so no reply fits.
    if (lastRequestId.isEmpty() || textOf(message, "request_id") != lastRequestId) {
        fail(texts::kReplyMismatch, true);
        return;
    }
    replyTimer.stop();
    if (phase == QLatin1String("hello") && type == QLatin1String("hello"))
        handleHello(message);
    else if ((phase == QLatin1String("submit") && type == QLatin1String("enrollment_pending"))
             || (phase == QLatin1String("recover") && type == QLatin1String("enrollment_status")))
        handleEnrollmentReply(message);
    else if (phase == QLatin1String("approve") && type == QLatin1String("allocation_pending"))
        handleAllocation(message);
    else if (phase == QLatin1String("device-challenge") && type == QLatin1String("device_challenge"))
        handleDeviceChallenge(message);
    else if (phase == QLatin1String("registered") && deviceFirstFlow
             && type == QLatin1String("device_recovery_required")) {
        wipeRecoveryCode();
        recoveryRequired = true;
        fail(texts::kHardwareMatch, true);
    } else if (phase == QLatin1String("challenge") && type == QLatin1String("identity_challenge"))
        handleIdentityChallenge(message);
    else if (phase == QLatin1String("registered") && type == QLatin1String("registered"))
        handleRegistered(message);
    else if (phase == QLatin1String("heartbeat") && type == QLatin1String("heartbeat_ack")) {
        if (!is(message, "presence", "online")) {
            fail(texts::kBadProtocolState, true);
            return;
        }
        phase = QStringLiteral("online");
        state(texts::kTitleOnline, sessionsAuthorized ? texts::kHeartbeatText : texts::kHeartbeatNoSessionsText,
              true);
    } else
        fail(texts::kBadProtocolState, true);
}

void CentralClient::handleError(QJsonObject const& message)
{
    QString const code = textOf(message, "code");
    bool const rejected = code == QLatin1String("IDENTITY_REJECTED");
    if (phase == QLatin1String("challenge") && purpose == QLatin1String("login") && is(message, "state", "pending")
        && !activationTried && rejected) {
        activationTried = true;
        purpose = QStringLiteral("activate");
        nextOperation(QStringLiteral("proof"));
        return;
    }
    if (deviceFirstFlow && phase == QLatin1String("registered") && !recoveryCode.isEmpty() && rejected) {
        wipeRecoveryCode();
        recoveryRequired = true;
        fail(texts::kRecoveryCodeRejected, true);
        return;
    }
    bool const busy = code == QLatin1String("BUSY");
    bool const rateLimit = code == QLatin1String("RATE_LIMIT");
    bool const idFits =
        !message.contains(QLatin1String("request_id")) || textOf(message, "request_id") == lastRequestId;
    if ((busy || rateLimit) && idFits) {
        backoffSeconds = std::max(backoffSeconds, rateLimit ? kRateLimitBackoffSeconds : kBusyBackoffSeconds);
        fail(texts::kServerBusy, false);
        return;
    }
    fail(texts::kAuthUnavailable, true);
}

void CentralClient::handleHello(QJsonObject const& message)
{
    if (!isFalse(message, "media") || isTrue(message, "lab_only")) {
        fail(texts::kServerModeMismatch, true);
        return;
    }
    if (!isTrue(message, "enrollment")) {
        fail(texts::kEnrollmentDisabled, true);
        return;
    }
    if (isTrue(message, "device_first") && integerOf(message, "schema") == kDeviceFirstSchema) {
        if (!pendingOperation.isEmpty()) {
            fail(texts::kLegacyUnsupported, true);
            return;
        }
        serverDesktopV1 = isTrue(message, "desktop_v1");
        serverDeltaV1 = serverDesktopV1 && isTrue(message, "delta_v1");
        serverDeltaV2 = serverDeltaV1 && isTrue(message, "delta_v2");
        serverDeltaHdV1 = serverDeltaV2 && isTrue(message, "delta_hd_v1");
        serverVideoV1 = serverDeltaV2 && isTrue(message, "video_v1");
        serverInputV1 = serverDeltaV2 && isTrue(message, "input_v1");
        serverDirectTcpV1 = serverDeltaV2 && isTrue(message, "direct_tcp_v1");
        beginDeviceFirst();
        return;
    }
    if (isTrue(identity, "device_first")) {
        fail(texts::kDeviceIdentityUnsupported, true);
        return;
    }
    sendPendingOperation();
}

void CentralClient::sendPendingOperation()
{
    if (pendingOperation == QLatin1String("submit") && key) {
        phase = QStringLiteral("submit");
        send(QStringLiteral("enroll_submit"), {{QStringLiteral("invite"), enrollInvite},
                                               {QStringLiteral("platform"), enrollPlatform},
                                               {QStringLiteral("label"), enrollLabel},
                                               {QStringLiteral("candidate_key"), base64Text(key->publicKey())}});
    } else if (pendingOperation == QLatin1String("recover") && key) {
        phase = QStringLiteral("recover");
        send(QStringLiteral("enroll_status"), {{QStringLiteral("login"), enrollLogin},
                                               {QStringLiteral("password"), enrollPassword},
                                               {QStringLiteral("fingerprint"), key->reference().value(QLatin1String("fingerprint"))}});
    } else if (pendingOperation == QLatin1String("approve")) {
        phase = QStringLiteral("approve");
        send(QStringLiteral("enroll_approve"), {{QStringLiteral("login"), enrollLogin},
                                                {QStringLiteral("password"), enrollPassword},
                                                {QStringLiteral("enrollment_id"), identity.value(QLatin1String("request"))}});
    } else if (key && !storedId().isEmpty()) {
        phase = QStringLiteral("challenge");
        send(QStringLiteral("identity_begin"), {{QStringLiteral("id"), storedId()}, {QStringLiteral("purpose"), purpose}});
    } else {
        showNeedsEnrollment();
    }
}

void CentralClient::showNeedsEnrollment()
{
    phase = QStringLiteral("needs-enrollment");
    controlSocket.close(QWebSocketProtocol::CloseCodeNormal, QString());
    QString detail = texts::kFirstEnrollment;
    if (key)
        detail = texts::kContinueRequest + textOf(identity, "request") + texts::kFingerprintLine
                 + key->reference().value(QLatin1String("fingerprint")).toString();
    state(texts::kTitleEnrollmentNeeded, detail, false);
}

void CentralClient::handleIdentityChallenge(QJsonObject const& message)
{
    QString const nonce = textOf(message, "nonce");
    QByteArray const challenge = base64Field(message, "message");
    if (!key || !is(message, "algorithm", kAlgorithm) || integerOf(message, "ttl", -1) != kChallengeTtl) {
        fail(texts::kBadChallenge, true);
        return;
    }
    QString error;
    QByteArray const signature = key->sign(challenge, storedId(), purpose, nonce, error);
    if (signature.isEmpty()) {
        fail(texts::kChallengeNotSigned, true);
        return;
    }
    phase = QStringLiteral("registered");
    send(QStringLiteral("identity_prove"), {{QStringLiteral("nonce"), nonce}, {QStringLiteral("signature"), base64Text(signature)}});
}

void CentralClient::handleDeviceChallenge(QJsonObject const& message)
{
    QString const nonce = textOf(message, "nonce");
    QByteArray const challenge = base64Field(message, "message");
    if (!deviceFirstFlow || !key || payloadHash.size() != 64 || !is(message, "algorithm", kAlgorithm)
        || integerOf(message, "ttl", -1) != kChallengeTtl) {
        fail(texts::kBadDeviceChallenge, true);
        return;
    }
    QString error;
    QByteArray const signature =
        key->sign(challenge, QString::fromLatin1(payloadHash), QStringLiteral("device"), nonce, error);
    payloadHash.clear();
    if (signature.isEmpty()) {
        fail(texts::kDeviceNotSigned, true);
        return;
    }
    phase = QStringLiteral("registered");
    send(QStringLiteral("device_prove"), {{QStringLiteral("nonce"), nonce}, {QStringLiteral("signature"), base64Text(signature)}});
}

void CentralClient::handleRegistered(QJsonObject const& message)
{
    int const hs = integerOf(message, "heartbeat_seconds");
    QString const id = textOf(message, "id");
    QString const ownId = storedId();
    bool const idAccepted = deviceFirstFlow
                                ? (idOk(id) && (ownId.isEmpty() || id == ownId) && isTrue(message, "device_first"))
                                : id == ownId;
    if (!idAccepted || !is(message, "presence", "online") || !isFalse(message, "media") || isTrue(message, "lab_only")
        || hs < kHeartbeatMinSeconds || hs > kHeartbeatMaxSeconds) {
        fail(texts::kRegistrationUnconfirmed, true);
        return;
    }
    if (deviceFirstFlow) {
        identity.insert(QStringLiteral("id"), id);
        identity.insert(QStringLiteral("device_first"), true);
        recoveryRequired = false;
        deviceRecovery = isTrue(message, "device_recovery");
        wipeRecoveryCode();
    }
    identity.insert(QStringLiteral("state"), QStringLiteral("active"));
    bool saved = false;
    if (settings->contains(QLatin1String(kRecoverySetting))) {
        QString error;
        saved = RecoveryProfile::promote(*settings, identity, error);
    } else {
        saved = save();
    }
    if (!saved) {
        fail(texts::kProfileNotSaved, true);
        return;
    }
    pendingOperation.clear();
    clearCredentials();
    purpose = QStringLiteral("login");
    activationTried = false;

    deviceStatusV1 = isTrue(message, "session_device_status_v1");
    sessionsAuthorized = isTrue(message, "closed_pilot") && isFalse(message, "lab_only")
                         && isTrue(message, "session_requests") && isFalse(message, "session_authorization");
    sessionDecisions = sessionsAuthorized && isTrue(message, "session_decisions");
    pakeEnabled = sessionDecisions && is(message, "session_pake", kPakeName);
    presenceEnabled = sessionDecisions && isTrue(message, "session_presence");
    sessionPermissions = sessionDecisions && isTrue(message, "session_permissions");
    serverDnd = false;
    relayLive = sessionPermissions && isTrue(message, "closed_pilot") && isFalse(message, "lab_only")
                && isTrue(message, "session_relay_live") && isTrue(message, "session_inner_tls");
    if (relayLive)
        relayUrl = relayUrlFor(controlUrl);
    desktopV1 = serverDesktopV1 && relayLive && isTrue(message, "session_desktop_v1");
    innerTlsEnabled = relayLive && pakeEnabled;
    if (sessionPermissions)
        loadAccess();

    phase = QStringLiteral("online");
    backoffSeconds = 3;
    heartbeatSeconds = hs;
    heartbeatTimer.start(hs * 1000);
    state(texts::kTitleOnline, sessionsAuthorized ? texts::kReadyText : texts::kNoSessionsText, true);
    announcePresence();
}

void CentralClient::enroll(QString protection, QString login, QString password, QString invite, QString platform,
                           QString label, bool prepare)
{
    if (phase != QLatin1String("needs-enrollment") || stopped || halted || login.isEmpty() || password.isEmpty())
        return;
    QString operation;
    if (key) {
        operation = QStringLiteral("recover");
    } else {
        if (invite.isEmpty()) {
            state(texts::kTitleEnrollmentNeeded, texts::kEnterInvite, false);
            return;
        }
        QString error;
        key = CentralIdentity::create(protection, error);
        if (!key) {
            state(texts::kTitleKeyNotCreated, texts::kProtectionUnavailable, false);
            return;
        }
        identity = QJsonObject{{QStringLiteral("endpoint"), controlUrl.toString()},
                               {QStringLiteral("key"), key->reference()},
                               {QStringLiteral("state"), QStringLiteral("candidate")}};
        if (!save()) {
            // fail() does nothing in "needs-enrollment", so leave that phase first.
            phase = QStringLiteral("saving");
            fail(texts::kKeyReferenceNotSaved, true);
            return;
        }
        operation = QStringLiteral("submit");
    }
    prepareOnly = prepare;
    enrollLogin = std::move(login);
    enrollPassword = std::move(password);
    enrollInvite = std::move(invite);
    enrollPlatform = std::move(platform);
    enrollLabel = std::move(label);
    nextOperation(operation);
}

void CentralClient::handleEnrollmentReply(QJsonObject const& message)
{
    QString const request = textOf(message, "enrollment_id");
    if (!isFalse(message, "active") || !is(message, "state", "pending") || QUuid::fromString(request).isNull()) {
        fail(texts::kRequestUnconfirmed, true);
        return;
    }
    identity.insert(QStringLiteral("request"), request);
    QString const id = textOf(message, "id");
    if (phase == QLatin1String("recover") && idOk(id)) {
        proveAllocatedId(id, false);
        return;
    }
    if (!save()) {
        fail(texts::kRequestNotSaved, true);
        return;
    }
    if (prepareOnly) {
        clearCredentials();
        pendingOperation.clear();
        prepareOnly = false;
        phase = QStringLiteral("needs-enrollment");
        controlSocket.close(QWebSocketProtocol::CloseCodeNormal, QString());
        state(texts::kTitleRequestPrepared,
              texts::kRequestPreparedText + request + texts::kFingerprintLine
                  + key->reference().value(QLatin1String("fingerprint")).toString(),
              false);
        return;
    }
    wipeString(enrollInvite);
    nextOperation(QStringLiteral("approve"));
}

void CentralClient::handleAllocation(QJsonObject const& message)
{
    QString const id = textOf(message, "id");
    if (!isFalse(message, "active") || !is(message, "state", "pending") || !idOk(id)) {
        fail(texts::kIdUnconfirmed, true);
        return;
    }
    proveAllocatedId(id, true);
}

// The server allocated `id` for the pending request: keep it and reconnect to prove the key,
// as an activation after an approval, else as a login.
void CentralClient::proveAllocatedId(QString const& id, bool activate)
{
    identity.insert(QStringLiteral("id"), id);
    identity.insert(QStringLiteral("state"), QStringLiteral("pending"));
    if (!save()) {
        fail(texts::kIdNotSaved, true);
        return;
    }
    clearCredentials();
    purpose = activate ? QStringLiteral("activate") : QStringLiteral("login");
    if (activate)
        activationTried = true;
    nextOperation(QStringLiteral("proof"));
}

} // namespace krv
