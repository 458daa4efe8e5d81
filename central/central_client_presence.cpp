// Presence and availability of the central client: do-not-disturb, the blocked desktop and
// viewer-only flags, presence announcements and device-status queries.
#include "central/central_client.h"

#include "central/client_support.h"
#include "central/session_json.h"

namespace krv {
namespace {

constexpr int kDeviceStatusTimeoutMs = 5000;
constexpr qint64 kDeviceStatusSpacingMs = 5000;

char const* const kDeviceStatuses[] = {"unknown", "offline", "online", "waiting_login", "ready"};

QString knownStatus(QString const& status)
{
    for (char const* known : kDeviceStatuses)
        if (status == QLatin1String(known))
            return status;
    return QStringLiteral("unknown");
}

} // namespace

bool CentralClient::sessionAvailable() const
{
    return sessionsAuthorized && (phase == QLatin1String("online") || phase == QLatin1String("heartbeat"));
}

void CentralClient::announcePresence()
{
    bool const wantDnd = dnd || desktopBlocked;
    if (!sessionAvailable() || !presenceEnabled || !presenceRequestId.isEmpty() || wantDnd == serverDnd)
        return;
    presenceRequestId = newRequestId();
    sendDirect({{QStringLiteral("type"), QStringLiteral("session_presence")},
                {QStringLiteral("request_id"), presenceRequestId},
                {QStringLiteral("status"), wantDnd ? QStringLiteral("dnd") : QStringLiteral("online")}});
}

bool CentralClient::receivePresenceAck(QJsonObject const& message)
{
    QString const status = message.value(QLatin1String("status")).toString();
    bool const statusOk = status == QLatin1String("online") || status == QLatin1String("dnd");
    if (!sessionAvailable() || !session::isFalse(message, "media") || !presenceEnabled || presenceRequestId.isEmpty()
        || message.value(QLatin1String("request_id")).toString() != presenceRequestId || !statusOk)
        return false;
    presenceRequestId.clear();
    serverDnd = status == QLatin1String("dnd");
    announcePresence();
    if (!onNotice)
        return true;
    if (desktopBlocked)
        onNotice(texts::kDesktopUnavailableNotice);
    else if (dnd)
        onNotice(texts::kDndNotice);
    else
        onNotice(texts::kReadyNotice);
    return true;
}

void CentralClient::setDnd(bool on)
{
    dnd = on;
    settings->setValue(QLatin1String(kDndSetting), on);
    settings->sync();
    if (on && hosting && !sessionId.isEmpty() && sessionAvailable()) {
        fail(texts::kDndStopsSession, false);
        return;
    }
    announcePresence();
    if (onNotice)
        onNotice(texts::kDndNotice);
}

void CentralClient::setDesktopBlocked(bool blocked)
{
    if (blocked == desktopBlocked)
        return;
    desktopBlocked = blocked;
    if (blocked && sessionBusy())
        fail(texts::kBlockedEndsSession, false);
    announcePresence();
    if (onNotice)
        onNotice(blocked ? texts::kBlockedNotice : texts::kUnblockedNotice);
}

void CentralClient::setViewerOnlySession(bool viewerOnly)
{
    if (viewerOnly == viewerOnlySession)
        return;
    viewerOnlySession = viewerOnly;
    if (viewerOnly) {
        if (onNotice)
            onNotice(texts::kViewerOnlyNotice);
        return;
    }
    if (desktopBlocked && sessionBusy())
        fail(texts::kUserDesktopEndsSession, false);
    if (onNotice)
        onNotice(texts::kDesktopModeNotice);
}

void CentralClient::queryDeviceStatus(QString target)
{
    if (!deviceStatusV1 || !sessionAvailable() || sessionBusy() || (desktopBlocked && !viewerOnlySession)
        || !deviceStatusRequestId.isEmpty() || !idOk(target) || target == storedId())
        return;
    if (deviceStatusClock.isValid() && deviceStatusClock.elapsed() < kDeviceStatusSpacingMs)
        return;
    deviceStatusClock.start();
    deviceStatusTarget = target;
    deviceStatusRequestId = newRequestId();
    deviceStatusTimer.start(kDeviceStatusTimeoutMs);
    sendDirect({{QStringLiteral("type"), QStringLiteral("session_device_status")},
                {QStringLiteral("request_id"), deviceStatusRequestId},
                {QStringLiteral("target_id"), target}});
}

void CentralClient::receiveDeviceStatus(QJsonObject const& message)
{
    if (!deviceStatusV1 || !sessionAvailable() || !session::isFalse(message, "media") || deviceStatusRequestId.isEmpty()
        || message.value(QLatin1String("request_id")).toString() != deviceStatusRequestId
        || message.value(QLatin1String("target_id")).toString() != deviceStatusTarget)
        return;
    QString const status = knownStatus(message.value(QLatin1String("status")).toString());
    QString const target = deviceStatusTarget;
    deviceStatusTimer.stop();
    deviceStatusRequestId.clear();
    deviceStatusTarget.clear();
    if (onDeviceStatus)
        onDeviceStatus(target, status);
}

void CentralClient::deviceStatusTimedOut()
{
    QString const target = deviceStatusTarget;
    deviceStatusRequestId.clear();
    deviceStatusTarget.clear();
    if (onDeviceStatus)
        onDeviceStatus(target, QStringLiteral("unknown"));
}

} // namespace krv
