#include "central/session_rules.h"

#include "core/session_rights.h"

#include <QHash>

namespace krv::session {

bool rightsWithin(int rights, int ceiling)
{
    return isSessionRights(rights) && (rights & ~ceiling) == 0;
}

SessionFeatures negotiateFeatures(FeatureInputs const& in)
{
    SessionFeatures out;
    if (!in.innerTlsEnabled)
        return out;
    out.deltaV1 = in.desktopV1 && in.serverDeltaV1 && in.deltaV1;
    out.deltaV2 = out.deltaV1 && in.serverDeltaV2 && in.deltaV2;
    out.deltaHdV1 = out.deltaV2 && in.serverDeltaHdV1 && in.deltaHdV1;
    bool const videoSide = in.hosting ? in.videoSendAdvertised : in.videoRecvAdvertised;
    out.videoV1 = out.deltaV2 && in.serverVideoV1 && in.videoV1 && videoSide;
    out.inputV1 = out.deltaV2 && in.inputAdvertised && in.inputV1;
    out.directTcpV1 = in.relayLive && out.deltaV2 && in.serverDirectTcpV1 && in.directTcpV1;
    return out;
}

int autoAcceptRights(int offered, int policy, bool sessionInputV1, bool inputAdvertised)
{
    int rights = offered & policy & (kViewRight | kControlRight);
    if ((rights & kControlRight) && !(sessionInputV1 && inputAdvertised))
        rights = kViewRight;
    return isSessionRights(rights) ? rights : 0;
}

bool admitAttempt(QList<qint64>& stamps, qint64 nowMs)
{
    while (!stamps.isEmpty() && nowMs - stamps.first() > kAttemptWindowMs)
        stamps.removeFirst();
    if (stamps.size() >= kMaxAttempts)
        return false;
    stamps.append(nowMs);
    return true;
}

QString closedNotice(QString const& reason)
{
    static QHash<QString, QString> const notices{
        {QStringLiteral("password_verified"), QStringLiteral("Пароль подтверждён. Экран пока отключён.")},
        {QStringLiteral("password_failed"), QStringLiteral("Пароль не подтверждён.")},
        {QStringLiteral("stopped"), QStringLiteral("Сеанс завершён.")},
        {QStringLiteral("peer_disconnected"), QStringLiteral("Соединение прервано.")},
        {QStringLiteral("rejected"), QStringLiteral("В подключении отказано.")},
        {QStringLiteral("expired"), QStringLiteral("Истекло время ожидания.")},
        {QStringLiteral("cancelled"), QStringLiteral("Запрос завершён: cancelled")},
    };
    return notices.value(reason);
}

QString errorText(QString const& code)
{
    static QHash<QString, QString> const texts{
        {QStringLiteral("TARGET_UNAVAILABLE"), QStringLiteral("Устройство недоступно или не принимает запросы.")},
        {QStringLiteral("DESKTOP_HOST_UNSUPPORTED"),
         QStringLiteral("Показ экрана поддерживается пока только на Windows.")},
        {QStringLiteral("DESKTOP_UPDATE_OR_PASSWORD_REQUIRED"),
         QStringLiteral("Для управления обновите оба приложения. Для старого клиента снимите флажок управления и "
                        "повторите подключение.")},
        {QStringLiteral("DEVICE_BUSY"), QStringLiteral("Устройство обрабатывает другой запрос.")},
        {QStringLiteral("TRY_LATER"), QStringLiteral("Повторите попытку позже.")},
        {QStringLiteral("SELF_REQUEST"), QStringLiteral("Нельзя подключиться к своему устройству.")},
    };
    return texts.value(code, code);
}

} // namespace krv::session
