// Session negotiation of the central client: the viewer's request, the host's offer, the
// EC-JPAKE exchange relayed as "session_signal" steps, the owner's or the policy's decision,
// the agreement that starts the carriers, and every way a session ends.
#include "central/central_client.h"

#include "central/client_support.h"
#include "central/device_enrollment.h"
#include "central/session_json.h"
#include "central/session_rules.h"
#include "core/identifiers.h"
#include "core/secure_bytes.h"
#include "core/session_rights.h"
#include "security/access_policy.h"
#include "security/central_identity.h"
#include "security/inner_tls.h"
#include "security/peer_trust.h"
#include "security/session_pake.h"

#include <QCryptographicHash>
#include <QJsonValue>

namespace krv {

using session::integerOf;
using session::isFalse;
using session::isTrue;
using session::textOf;

namespace {

// Time the server has to answer a session operation.
constexpr int kSessionReplyTimeoutMs = 10000;
// Longest session password (UTF-8) and longest EC-JPAKE step.
constexpr qsizetype kMaxSessionPasswordBytes = SessionPake::kMaxPasswordSize;
// The limit applies to the decoded bytes, so receiveSignal checks it after Base64 has been undone.
constexpr qsizetype kMaxSignalBytes = SessionPake::kMaxMessageSize;
// Bounds of the server's "ttl_seconds".
constexpr int kMinTtlSeconds = 1;
constexpr int kMaxTtlSeconds = 60;
// The one recovery-code lifetime the server may announce.
constexpr int kRecoveryCodeTtl = 86400;

QString const kPasswordMode = QStringLiteral("password");
QString const kManualMode = QStringLiteral("manual");

namespace notice {
QString const kAwaitingServer = QStringLiteral("Ожидание ответа сервера...");
QString const kViewOnlyPilot = QStringLiteral("Защищённый пилот пока поддерживает только канал просмотра.");
QString const kPasswordRequired = QStringLiteral("Для защищённого подключения пока требуется пароль сеанса.");
QString const kAuthIncomplete = QStringLiteral("Проверка пароля не завершена.");
QString const kReviewWait = QStringLiteral("Пароль подтверждён. Ожидаем согласия удалённого пользователя.");
QString const kAllowScreen = QStringLiteral("Пароль подтверждён. Разрешите просмотр вашего экрана.");
QString const kAgreedSecure = QStringLiteral("Разрешения согласованы. Открываем защищённый канал.");
QString const kAgreedNoScreen = QStringLiteral("Разрешения согласованы. Передача экрана ещё отключена.");
QString const kStoppedLocally = QStringLiteral("Сеанс остановлен локально во время согласования.");
QString const kRequestFailed = QStringLiteral("Запрос не выполнен: ");
QString const kRecoveryCreated = QStringLiteral("Код восстановления создан. Храните его в безопасном месте.");
QString incoming(QString const& peer)
{
    return QStringLiteral("Входящий запрос от ") + peer + QStringLiteral(" (доступ не предоставлен).");
}
QString sent(QString const& peer)
{
    return QStringLiteral("Запрос отправлен ") + peer + QStringLiteral(" (доступ не предоставлен).");
}
QString untrustedKey(QString const& peer)
{
    return QStringLiteral("Ключ устройства ") + peer +
           QStringLiteral(" не совпадает с ключом доверенного устройства, сеанс отклонён.");
}
} // namespace notice

// The steps are listed in the order they travel: the viewer sends a1, the host answers b1, then a2
// and b2, and last the confirmations ac and bc. handleSignal fails the exchange for a name outside
// this list.
bool isStep(QString const& step)
{
    static QStringList const steps{QStringLiteral("a1"), QStringLiteral("b1"), QStringLiteral("a2"),
                                   QStringLiteral("b2"), QStringLiteral("ac"), QStringLiteral("bc")};
    return steps.contains(step);
}

} // namespace

// agreedRights stays 0 until receiveAgreed stores the agreed value, so this is false during
// negotiation even when the feature flags are already set.
bool CentralClient::inputSession() const
{
    return sessionDeltaV1 && desktopV1 && sessionDeltaV2 && sessionInputV1 && (agreedRights & controlRight) &&
           secureReady();
}

// The checks on pendingRequestId and agreedRights matter for order: with a request outstanding
// sendSession would drop the grant without a word, and once rights are agreed there is nothing
// left to accept.
bool CentralClient::canAcceptSession() const
{
    return sessionAvailable() && sessionDecisions && hosting && reviewDone && agreedRights == 0 &&
           !sessionId.isEmpty() && pendingRequestId.isEmpty() && !dnd && !desktopBlocked;
}

// One request may be outstanding at a time, and a second one is dropped silently, so a handler
// that wants to send a follow-up must call clearPending first. The id and the operation name are
// kept because the reply handlers compare both with the incoming message.
void CentralClient::sendSession(QString const& type, QJsonObject body)
{
    if (!sessionAvailable() || !pendingRequestId.isEmpty())
        return;
    // The id, the operation and the timer are set before the message goes out, so a reply finds
    // the state it is matched against.
    pendingRequestId = newRequestId();
    pendingSessionOp = type;
    body.insert(QStringLiteral("type"), type);
    body.insert(QStringLiteral("request_id"), pendingRequestId);
    sessionReplyTimer.start(kSessionReplyTimeoutMs);
    sendDirect(body);
    if (onNotice)
        onNotice(notice::kAwaitingServer);
}

// The id, the operation name and the timer describe one request and must be dropped together; a
// timer left running would outlive the request it guards.
void CentralClient::clearPending()
{
    pendingRequestId.clear();
    pendingSessionOp.clear();
    sessionReplyTimer.stop();
}

// Starts a session as the viewer. It needs an idle client, with no session and no outstanding
// request, and each refusal passes the password through zeroCharacters. sessionId is not set here:
// receiveOffer fills it in when session_pending answers the request.
void CentralClient::requestSession(QString target, QString password, int rights, bool remember)
{
    auto refuse = [&password] { zeroCharacters(password); };
    // viewerOnlySession lifts the desktopBlocked refusal, because an outgoing view does not need
    // this machine's own desktop.
    if ((desktopBlocked && !viewerOnlySession) || !sessionAvailable() || !sessionId.isEmpty() ||
        !pendingRequestId.isEmpty())
        return refuse();
    if (!idOk(target) || target == storedId() || !isSessionRights(rights))
        return refuse();
    if (relayLive) {
        // Over the live relay just two combinations pass: viewing alone, or viewing with control
        // when input was advertised. Control without viewing is refused.
        if (!(rights == viewRight || (rights == (viewRight | controlRight) && inputAdvertised))) {
            if (onNotice)
                onNotice(notice::kViewOnlyPilot);
            return refuse();
        }
        if (password.isEmpty()) {
            if (onNotice)
                onNotice(notice::kPasswordRequired);
            return refuse();
        }
    } else if (innerTlsEnabled && password.isEmpty()) {
        return refuse();
    }
    // This must come before the assignments below, since clearExchange resets requestedRights,
    // requestedMode and the password buffers.
    clearExchange();
    requestedRights = rights;
    requestedTarget = target;
    requestedMode = password.isEmpty() ? kManualMode : kPasswordMode;
    if (!password.isEmpty()) {
        sessionPassword = password.toUtf8();
        zeroCharacters(password);
        // The size is counted in UTF-8 bytes, not characters: ten Cyrillic letters count as 20.
        if (!pakeEnabled || sessionPassword.size() > kMaxSessionPasswordBytes) {
            clearExchange();
            return;
        }
        // A second copy is needed because beginExchange wipes sessionPassword as soon as the
        // exchange has begun. This one waits until the host's confirmation verifies, so a wrong
        // password is not stored.
        if (remember && RemotePasswordVault::supported())
            passwordToRemember = sessionPassword;
    }
    QJsonObject body{{QStringLiteral("target_id"), target}};
    if (sessionDecisions)
        body.insert(QStringLiteral("mode"), requestedMode);
    if (sessionPermissions)
        body.insert(QStringLiteral("rights"), requestedRights);
    sendSession(QStringLiteral("session_request"), body);
}

// Routes a session message to its handler. The presence acknowledgement is taken first, so it is
// not subject to the availability and "media" checks that guard the other types.
bool CentralClient::receiveSession(QJsonObject const& message)
{
    QString const type = textOf(message, "type");
    if (type == QLatin1String("session_presence_ack"))
        return receivePresenceAck(message);
    // A message that fails a check is dropped; dropped counts as handled so that a late or
    // stray session message never halts the client.
    if (!sessionAvailable() || !isFalse(message, "media"))
        return true;
    if (type == QLatin1String("session_pending") || type == QLatin1String("session_offer"))
        receiveOffer(message, type == QLatin1String("session_offer"));
    else if (type == QLatin1String("session_signal_ack"))
        receiveSignalAck(message);
    else if (type == QLatin1String("session_signal"))
        receiveSignal(message);
    else if (type == QLatin1String("session_review_wait"))
        receiveReviewWait(message);
    else if (type == QLatin1String("session_review"))
        receiveReview(message);
    else if (type == QLatin1String("session_agreed"))
        receiveAgreed(message);
    else if (type == QLatin1String("session_closed"))
        receiveClosed(message);
    else if (type == QLatin1String("session_error"))
        receiveError(message);
    else if (type == QLatin1String("session_relay_bound"))
        receiveRelayBound(message);
    else if (type == QLatin1String("session_recovery_code"))
        receiveRecoveryCode(message);
    else if (type == QLatin1String("session_direct_candidate"))
        receiveDirectCandidate(message);
    else if (type == QLatin1String("session_direct_choice"))
        receiveDirectChoice(message);
    return true;
}

// Without a device key this is false, so a pin can't be accepted as our own by default.
bool CentralClient::ownPinMatches(QByteArray const& pin) const
{
    return key && QCryptographicHash::hash(key->publicKey(), QCryptographicHash::Sha256) == pin;
}

// Handles both ends of a new session: session_pending tells the viewer that its request was taken,
// session_offer tells the host about a viewer. The checks run before the first member is written,
// so a dropped message leaves the current state as it was. After that the values are stored and
// the password exchange begins or the session is dismissed.
void CentralClient::receiveOffer(QJsonObject const& message, bool offer)
{
    QString const id = textOf(message, "session_id");
    // The fallback of 0 lies below kMinTtlSeconds, so the range check refuses it; 1 and 60 pass,
    // 61 does not.
    int const ttl = integerOf(message, "ttl_seconds", 0);
    if (!isTrue(message, "authorized") || !isSessionId(id) || textOf(message, "state") != QLatin1String("requested") ||
        !sessionId.isEmpty() || ttl < kMinTtlSeconds || ttl > kMaxTtlSeconds)
        return;
    QString const mode = sessionDecisions ? textOf(message, "mode") : kManualMode;
    QString const peer = textOf(message, offer ? "source_id" : "target_id");
    // Without negotiated permissions the message's rights are not read and the session is for
    // viewing alone.
    int rights = viewRight;
    if (sessionPermissions) {
        rights = integerOf(message, "rights", 0);
        if (!isSessionRights(rights))
            return;
    }
    if (!idOk(peer) || peer == storedId() || mode != kPasswordMode || !pakeEnabled)
        return;
    // An offer is unsolicited and must not carry a request id. A pending message must answer our
    // own session_request and repeat its target, mode and, with permissions, its rights, so the
    // server can't swap in other terms.
    if (offer) {
        if (message.contains(QLatin1String("request_id")))
            return;
    } else if (pendingSessionOp != QLatin1String("session_request") ||
               textOf(message, "request_id") != pendingRequestId || peer != requestedTarget ||
               mode != requestedMode || (sessionPermissions && rights != requestedRights)) {
        return;
    }

    session::FeatureInputs in;
    in.innerTlsEnabled = innerTlsEnabled;
    in.relayLive = relayLive;
    in.hosting = offer;
    in.desktopV1 = desktopV1;
    in.serverDeltaV1 = serverDeltaV1;
    in.serverDeltaV2 = serverDeltaV2;
    in.serverDeltaHdV1 = serverDeltaHdV1;
    in.serverVideoV1 = serverVideoV1;
    in.serverDirectTcpV1 = serverDirectTcpV1;
    in.inputAdvertised = inputAdvertised;
    in.videoSendAdvertised = videoSendAdvertised;
    in.videoRecvAdvertised = videoRecvAdvertised;
    in.deltaV1 = isTrue(message, "delta_v1");
    in.deltaV2 = isTrue(message, "delta_v2");
    in.deltaHdV1 = isTrue(message, "delta_hd_v1");
    in.videoV1 = isTrue(message, "video_v1");
    in.inputV1 = isTrue(message, "input_v1");
    in.directTcpV1 = isTrue(message, "direct_tcp_v1");
    session::SessionFeatures const features = session::negotiateFeatures(in);
    // Control over the relay needs the input feature. The message is dropped here because the
    // session would otherwise carry a right that inputSession could not honour.
    if (relayLive && (rights & controlRight) && !features.inputV1)
        return;

    QByteArray source;
    QByteArray target;
    if (innerTlsEnabled) {
        QString const sourceHex = textOf(message, "source_pin");
        QString const targetHex = textOf(message, "target_pin");
        // Equal pins would mean that both ends present the same key, so they are refused along
        // with malformed ones.
        if (!key || !isPinHex(sourceHex) || !isPinHex(targetHex) || sourceHex == targetHex)
            return;
        source = QByteArray::fromHex(sourceHex.toLatin1());
        target = QByteArray::fromHex(targetHex.toLatin1());
        // The source is the viewer and the target is the host, so our own pin is the target in an
        // offer and the source in a pending message. A mismatch means the session was set up for a
        // different key than ours.
        if (!ownPinMatches(offer ? target : source))
            return;
    }

    // From here on the session counts as existing: the identity, the role, the pins and the
    // features are stored together, and dismissSession and beginExchange below rely on them.
    sessionDeltaV1 = features.deltaV1;
    sessionDeltaV2 = features.deltaV2;
    sessionDeltaHdV1 = features.deltaHdV1;
    sessionVideoV1 = features.videoV1;
    sessionInputV1 = features.inputV1;
    sessionDirectTcpV1 = features.directTcpV1;
    sourcePin = source;
    targetPin = target;
    sessionId = id;
    peerId = peer;
    hosting = offer;
    sessionMode = mode;
    offeredRights = rights;
    if (offer) {
        if (onNotice)
            onNotice(notice::incoming(peer));
    } else {
        // The request has been answered and must be released before the steps below. Otherwise
        // dismissSession would end in fail(), and sendSession would drop the viewer's first
        // exchange step.
        clearPending();
        if (onNotice)
            onNotice(notice::sent(peer));
    }

    // A trusted device whose key changed is refused before any password is tried.
    if (!peerPinTrusted()) {
        if (onNotice)
            onNotice(notice::untrustedKey(peer));
        dismissSession();
        return;
    }
    // Do-not-disturb stops incoming sessions only; a blocked desktop also stops an outgoing one
    // unless it is viewer-only.
    if (offer ? (dnd || desktopBlocked) : (desktopBlocked && !viewerOnlySession)) {
        dismissSession();
        return;
    }
    // The side that did not receive the offer is the viewer.
    beginExchange(!offer);
}

// Trust is checked only where there is something to compare. Without settings, pins, a profile
// scope or a stored pin for this peer the answer is true, so a first contact passes and a changed
// key for a known peer does not.
bool CentralClient::peerPinTrusted() const
{
    if (!settings || (sourcePin.isEmpty() && targetPin.isEmpty()))
        return true;
    QByteArray const scope = profileScope();
    if (scope.isEmpty())
        return true;
    PeerTrust const trust(*settings, scope);
    QByteArray const stored = trust.pin(peerId);
    // The peer's pin is the one that is not ours: the source when hosting, the target when
    // viewing.
    return stored.isEmpty() || trust.matches(peerId, hosting ? sourcePin : targetPin);
}

// Sets up the password exchange for one session. The viewer sends the first step at once, while
// the host returns and waits for a1 to arrive through receiveSignal.
void CentralClient::beginExchange(bool viewer)
{
    if (!pakeEnabled) {
        authFailed();
        return;
    }
    // Only the host is limited in attempts, as it is the side whose password could be guessed.
    // With no receivePassword set the attempt counter is not consulted.
    if (!viewer && (receivePassword.isEmpty() || !session::admitAttempt(attemptTimes, attemptClock.elapsed()))) {
        authFailed();
        return;
    }
    sessionPake = std::make_unique<SessionPake>();
    QString const own = storedId();
    // Both ends must pass identical values, so the ids go in by role, viewer first and host
    // second. If X views Y, X passes its own id and then peerId, Y passes peerId and then its own
    // id, and both give X, Y. The offered rights are included too, so ends that were told
    // different rights do not use the same inputs.
    bool const begun = sessionPake->begin(viewer, viewer ? sessionPassword : receivePassword, sessionId,
                                          viewer ? own : peerId, viewer ? peerId : own,
                                          sessionPermissions ? offeredRights : 0);
    // The typed password is wiped whether or not begin succeeded. receivePassword is left alone
    // because the host needs it for later sessions.
    wipeBytes(sessionPassword);
    if (!begun) {
        authFailed();
        return;
    }
    if (viewer)
        signal(QStringLiteral("a1"), sessionPake->roundOne());
}

// Sends one exchange step. Empty data is treated as a failed computation and ends the
// authentication, so callers can pass the result of a SessionPake call straight in.
void CentralClient::signal(QString const& step, QByteArray const& data)
{
    if (data.isEmpty()) {
        authFailed();
        return;
    }
    // Kept so that receiveSignalAck can tell the acknowledgement of this step from that of another
    // one.
    lastSignalStep = step;
    sendSession(QStringLiteral("session_signal"),
                {{QStringLiteral("session_id"), sessionId},
                 {QStringLiteral("step"), step},
                 {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}});
}

// Releases the request slot after a step. Until this happens receiveSignal ignores the peer's next
// step and sendSession would not send ours.
void CentralClient::receiveSignalAck(QJsonObject const& message)
{
    if (pakeEnabled && sessionMode == kPasswordMode && textOf(message, "session_id") == sessionId &&
        !sessionId.isEmpty() && pendingSessionOp == QLatin1String("session_signal") &&
        textOf(message, "request_id") == pendingRequestId && textOf(message, "step") == lastSignalStep)
        clearPending();
}

void CentralClient::receiveSignal(QJsonObject const& message)
{
    if (!pakeEnabled || sessionMode != kPasswordMode || sessionId.isEmpty() ||
        textOf(message, "session_id") != sessionId || message.contains(QLatin1String("request_id")) ||
        !pendingRequestId.isEmpty())
        return;
    // Decoding is strict: one invalid character rejects the whole message instead of being
    // skipped.
    auto const decoded = QByteArray::fromBase64Encoding(textOf(message, "data").toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() > kMaxSignalBytes)
        return;
    handleSignal(textOf(message, "step"), decoded.decoded);
}

// Advances the exchange by one step and sends the answer. Each side accepts only the three steps
// meant for its role, so a host that receives b1 fails the authentication, as does a step whose
// data SessionPake rejects.
void CentralClient::handleSignal(QString const& step, QByteArray const& data)
{
    if (!sessionPake || !isStep(step)) {
        authFailed();
        return;
    }
    SessionPake& pake = *sessionPake;
    if (hosting) {
        if (step == QLatin1String("a1") && pake.readOne(data))
            return signal(QStringLiteral("b1"), pake.roundOne());
        if (step == QLatin1String("a2") && pake.readTwo(data))
            return signal(QStringLiteral("b2"), pake.roundTwo());
        if (step == QLatin1String("ac") && pake.verify(data)) {
            // This is set before the answer is sent because signal calls authFailed on empty data,
            // which must be able to set it back to false.
            passwordVerified = true;
            return signal(QStringLiteral("bc"), pake.confirmation());
        }
        return authFailed();
    }
    if (step == QLatin1String("b1") && pake.readOne(data))
        return signal(QStringLiteral("a2"), pake.roundTwo());
    if (step == QLatin1String("b2") && pake.readTwo(data))
        return signal(QStringLiteral("ac"), pake.confirmation());
    // The host's confirmation is the viewer's proof that both sides hold the same password, so
    // this is the point where it may be remembered.
    if (step == QLatin1String("bc") && pake.verify(data)) {
        passwordVerified = true;
        if (!passwordToRemember.isEmpty()) {
            bool const saved =
                settings && RemotePasswordVault::save(*settings, profileScope(), peerId, passwordToRemember);
            wipeBytes(passwordToRemember);
            if (onPasswordSaved)
                onPasswordSaved(peerId, saved);
        }
        // This request stays outstanding until session_review_wait answers it, and receiveAgreed
        // refuses the viewer's agreement while it does.
        sendSession(QStringLiteral("session_verified"), {{QStringLiteral("session_id"), sessionId}});
        return;
    }
    authFailed();
}

// Drops the exchange and its passwords, then reports the failure. sessionId is kept when the
// server is told, since receiveClosed needs it to recognise the closing message.
void CentralClient::authFailed()
{
    sessionPake.reset();
    wipeBytes(sessionPassword);
    wipeBytes(passwordToRemember);
    passwordVerified = false;
    // With a request outstanding sendSession would discard the report, and without a session there
    // is nothing to report on, so both cases go to fail() instead.
    if (!pendingRequestId.isEmpty() || sessionId.isEmpty()) {
        fail(notice::kAuthIncomplete, false);
        return;
    }
    sendSession(QStringLiteral("session_auth_failed"), {{QStringLiteral("session_id"), sessionId}});
}

// Viewer side only: it answers session_verified and frees the request slot, which receiveAgreed
// requires to be empty.
void CentralClient::receiveReviewWait(QJsonObject const& message)
{
    if (!sessionPermissions || hosting || sessionMode != kPasswordMode || !passwordVerified ||
        sessionId.isEmpty() || textOf(message, "session_id") != sessionId ||
        pendingSessionOp != QLatin1String("session_verified") || textOf(message, "request_id") != pendingRequestId)
        return;
    clearPending();
    if (onNotice)
        onNotice(notice::kReviewWait);
}

void CentralClient::receiveReview(QJsonObject const& message)
{
    if (!sessionPermissions || !hosting || sessionMode != kPasswordMode || !passwordVerified || reviewDone ||
        sessionId.isEmpty() || textOf(message, "session_id") != sessionId ||
        message.contains(QLatin1String("request_id")) || !pendingRequestId.isEmpty())
        return;
    // Set before any decision, because canAcceptSession requires it and a repeated review message
    // must not decide twice.
    reviewDone = true;
    if (dnd || desktopBlocked) {
        dismissSession();
        return;
    }
    // An attended host stops here; the session goes on when acceptSession is called, or ends
    // through dismissSession.
    if (!unattended) {
        if (onNotice)
            onNotice(notice::kAllowScreen);
        return;
    }
    // Accepting without a person present needs the live relay, the desktop feature, inner TLS and
    // the consent of canAutoAccept. A callback that is not set counts as a refusal.
    if (!relayLive || !desktopV1 || !innerTlsEnabled || !canAutoAccept || !canAutoAccept()) {
        dismissSession();
        return;
    }
    int const rights = session::autoAcceptRights(offeredRights, policyRights, sessionInputV1, inputAdvertised);
    if (rights == 0)
        dismissSession();
    else
        acceptSession(rights);
}

// The host's consent, reached from a person's decision or from receiveReview. The granted rights
// may be narrower than the offered ones but not wider.
void CentralClient::acceptSession(int rights)
{
    if (!canAcceptSession())
        return;
    if (!sessionPermissions) {
        sendSession(QStringLiteral("session_accept"), {{QStringLiteral("session_id"), sessionId}});
        return;
    }
    if (!session::rightsWithin(rights, offeredRights))
        return;
    // receiveAgreed compares the server's answer with this value: if viewing and control were
    // offered but only viewing was granted, an agreement naming both is ignored.
    grantedRights = rights;
    sendSession(QStringLiteral("session_grant"),
                {{QStringLiteral("session_id"), sessionId}, {QStringLiteral("rights"), rights}});
}

// Describes the channel by role rather than by side: A is the viewer and B the host. Both ends
// therefore fill in the same ids and pins, whichever of them is running this code.
InnerTlsSession CentralClient::agreedChannel(int rights) const
{
    QString const own = storedId();
    InnerTlsSession agreed;
    agreed.sessionId = sessionId;
    agreed.idA = hosting ? peerId : own;
    agreed.idB = hosting ? own : peerId;
    agreed.pinA = sourcePin;
    agreed.pinB = targetPin;
    agreed.rights = rights;
    agreed.desktop = desktopV1;
    agreed.deltaV1 = sessionDeltaV1;
    agreed.deltaV2 = sessionDeltaV2;
    agreed.h264V1 = sessionVideoV1;
    agreed.inputV1 = sessionInputV1;
    return agreed;
}

// Turns the agreement into a channel. The host gets it as the reply to its own session_grant, the
// viewer as an unsolicited message with no request outstanding. The channel is created before
// agreedRights is set, so inputSession can't turn true for a channel that failed to begin.
void CentralClient::receiveAgreed(QJsonObject const& message)
{
    int const rights = integerOf(message, "rights", 0);
    if (textOf(message, "state") != QLatin1String("agreed") || !session::rightsWithin(rights, offeredRights) ||
        sessionId.isEmpty() || textOf(message, "session_id") != sessionId)
        return;
    if (sessionMode == kPasswordMode && !passwordVerified)
        return;
    if (hosting) {
        if (dnd || desktopBlocked || pendingSessionOp != QLatin1String("session_grant") ||
            textOf(message, "request_id") != pendingRequestId || rights != grantedRights)
            return;
    } else if (message.contains(QLatin1String("request_id")) || !pendingRequestId.isEmpty()) {
        return;
    }
    bool const secure = innerTlsEnabled && sessionMode == kPasswordMode;
    if (secure) {
        if (!sessionPake || !passwordVerified)
            return;
        // The key comes from the finished exchange, so sessionPake may be reset only after this
        // line.
        QByteArray transportKey = sessionPake->takeTransportKey(rights, sourcePin, targetPin);
        auto channel = std::make_unique<InnerTls>();
        // The channel wipes its own copy; the key stays here for the direct carrier.
        bool const begun =
            channel->begin(!hosting, QByteArray(transportKey.constData(), transportKey.size()), agreedChannel(rights));
        if (!begun) {
            wipeBytes(transportKey);
            return;
        }
        innerTls = std::move(channel);
        // The direct carrier needs the key, so it is prepared before the wipe below, while
        // startDirect runs once agreedRights is stored.
        if (sessionDirectTcpV1)
            prepareDirect(transportKey, rights);
        wipeBytes(transportKey);
    }
    if (hosting)
        clearPending();
    agreedRights = rights;
    sessionPake.reset();
    wipeBytes(sessionPassword);
    if (!secure) {
        if (onNotice)
            onNotice(notice::kAgreedNoScreen);
        return;
    }
    if (onNotice)
        onNotice(notice::kAgreedSecure);
    // With the direct-TCP flag the server chooses the route after both sides tried the direct
    // carrier; otherwise the session goes over the relay at once.
    if (sessionDirectTcpV1)
        startDirect();
    else
        scheduleLiveRelay();
}

// Clears the session once the server confirms its end. An unknown reason, for which closedNotice
// returns an empty text, is ignored and leaves the session in place.
void CentralClient::receiveClosed(QJsonObject const& message)
{
    QString const reason = textOf(message, "reason");
    QString const text = session::closedNotice(reason);
    // A pending request is answered by the closing message before any session id is known.
    bool const answersRequest = sessionId.isEmpty() && pendingSessionOp == QLatin1String("session_request") &&
                                textOf(message, "request_id") == pendingRequestId;
    bool const matches = !sessionId.isEmpty() && textOf(message, "session_id") == sessionId;
    if (textOf(message, "state") != QLatin1String("closed") || text.isEmpty() || !(matches || answersRequest))
        return;
    // This reason is believed only if the password really was verified here. The check must come
    // before clearExchange, which sets passwordVerified to false.
    if (reason == QLatin1String("password_verified") &&
        !(pakeEnabled && sessionMode == kPasswordMode && passwordVerified))
        return;
    clearPending();
    sessionId.clear();
    peerId.clear();
    hosting = false;
    clearExchange();
    if (onNotice)
        onNotice(text);
}

// Handles a refused request. Apart from a failed relay bind, the error alone does not end a
// session: the request slot is freed and the notice shown.
void CentralClient::receiveError(QJsonObject const& message)
{
    QString const code = textOf(message, "code");
    if (pendingRequestId.isEmpty() || textOf(message, "request_id") != pendingRequestId || code.isEmpty())
        return;
    // Copied first because clearPending empties pendingSessionOp, while dismissSession below needs
    // the slot to be free to send its message.
    QString const operation = pendingSessionOp;
    clearPending();
    if (operation == QLatin1String("session_relay_bind")) {
        resetRelay();
        dismissSession();
    } else if (operation == QLatin1String("session_request")) {
        // The copy kept for remembering goes too: without a session it would never be used.
        wipeBytes(sessionPassword);
        wipeBytes(passwordToRemember);
        requestedMode.clear();
    }
    if (onNotice)
        onNotice(notice::kRequestFailed + session::errorText(code));
}

void CentralClient::receiveRecoveryCode(QJsonObject const& message)
{
    QString code = textOf(message, "code");
    if (deviceFirstFlow && pendingSessionOp == QLatin1String("session_recovery_issue") &&
        textOf(message, "request_id") == pendingRequestId && integerOf(message, "ttl", 0) == kRecoveryCodeTtl &&
        recoveryCodeOk(code)) {
        clearPending();
        if (onNotice)
            onNotice(notice::kRecoveryCreated);
        if (onRecoveryCode)
            onRecoveryCode(code);
    }
    // Reached on the accepted and the ignored path alike, so the local copy of the code is zeroed
    // either way.
    zeroCharacters(code);
}

// Asks the server to end the session and leaves the local state as it is; receiveClosed clears it
// when the confirmation comes. With a request outstanding the message could not be sent, so fail()
// is called instead.
void CentralClient::dismissSession()
{
    if (!sessionAvailable() || sessionId.isEmpty())
        return;
    if (!pendingRequestId.isEmpty()) {
        fail(notice::kStoppedLocally, false);
        return;
    }
    // The type depends on how far the session got: either side stops an agreed one, while before
    // agreement the host rejects and the viewer cancels.
    QString const type = agreedRights != 0 ? QStringLiteral("session_stop")
                         : hosting         ? QStringLiteral("session_reject")
                                           : QStringLiteral("session_cancel");
    sendSession(type, {{QStringLiteral("session_id"), sessionId}});
}

// Goes further than clearExchange: it also drops the session's identity, the outstanding request
// and the features negotiated with the server, which must be announced again before sessions can
// be used.
void CentralClient::resetSession()
{
    deviceStatusV1 = false;
    deviceStatusTimer.stop();
    deviceStatusRequestId.clear();
    deviceStatusTarget.clear();
    if (onDeviceStatus)
        onDeviceStatus(QString(), QStringLiteral("unknown"));
    sessionsAuthorized = false;
    sessionDecisions = false;
    pakeEnabled = false;
    presenceEnabled = false;
    sessionPermissions = false;
    serverDnd = false;
    presenceRequestId.clear();
    sessionReplyTimer.stop();
    sessionId.clear();
    peerId.clear();
    pendingRequestId.clear();
    pendingSessionOp.clear();
    requestedTarget.clear();
    hosting = false;
    clearExchange();
    if (onNotice)
        onNotice(texts::kSessionsUnavailableNotice);
}

// Resets what belongs to a single negotiation, and runs before a new request as well as after an
// end. It leaves sessionId, peerId, hosting and the outstanding request alone, so receiveClosed
// and resetSession clear those themselves.
void CentralClient::clearExchange()
{
    resetRelay();
    sourcePin.clear();
    targetPin.clear();
    sessionPake.reset();
    wipeBytes(sessionPassword);
    wipeBytes(passwordToRemember);
    passwordVerified = false;
    reviewDone = false;
    offeredRights = 1;
    requestedRights = 1;
    // Zero means that nothing is agreed; canAcceptSession and dismissSession read it that way.
    agreedRights = 0;
    grantedRights = 0;
    sessionDeltaV1 = sessionDeltaV2 = sessionDeltaHdV1 = sessionVideoV1 = sessionInputV1 = false;
    sessionDirectTcpV1 = false;
    directActive = false;
    lastSignalStep.clear();
    sessionMode.clear();
    requestedMode.clear();
}

} // namespace krv
