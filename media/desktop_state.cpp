#include "media/desktop_state.h"

#include "platform/seat_session.h"

#include <QString>

#include <cstring>

namespace krv {

std::atomic<bool> managedPhysicalConsole{false};

namespace {

// Byte counts below which a query's answer is not usable.
constexpr std::uint32_t kConnectStateBytes = 4;
constexpr std::uint32_t kUserNameBytes = 2;
constexpr std::uint32_t kSessionInfoExBytes = sizeof(SessionInfoEx);
// The zeroed buffer the desktop name is read into.
constexpr std::uint32_t kDesktopNameBytes = 256;

// One query; the answer's bytes are copied out and the buffer freed. Empty when the call failed.
bool query(SessionId session, SessionInfoClass what, QByteArray& answer)
{
    SeatSession& seat = SeatSession::instance();
    void* buffer = nullptr;
    std::uint32_t bytes = 0;
    if (!seat.querySessionInformation(session, what, buffer, bytes))
        return false;
    answer =
        buffer != nullptr ? QByteArray(static_cast<char const*>(buffer), static_cast<qsizetype>(bytes)) : QByteArray();
    seat.freeMemory(buffer);
    return buffer != nullptr;
}

template <typename T> T readAt(QByteArray const& bytes)
{
    T value{};
    std::memcpy(&value, bytes.constData(), sizeof value);
    return value;
}

int sessionStateOf(quint64 observation)
{
    return static_cast<int>(observation >> 32);
}
SessionId sessionOf(quint64 observation)
{
    return static_cast<SessionId>(observation & 0xFFFFFFFFu);
}

// Whether the input desktop, open as `desktop`, is named "Default" in any letter case.
bool ordinaryDesktopName(SeatSession& seat, DesktopHandle desktop)
{
    char16_t name[kDesktopNameBytes / 2] = {};
    std::uint32_t needed = 0;
    if (!seat.userObjectName(desktop, name, kDesktopNameBytes, needed))
        return false;
    qsizetype length = 0;
    while (length < qsizetype(std::size(name)) && name[length] != 0)
        ++length;
    return QString(reinterpret_cast<QChar const*>(name), length)
               .compare(QLatin1String(kDefaultDesktopName), Qt::CaseInsensitive) == 0;
}

} // namespace

quint64 observeSession(quint32 sessionId)
{
    auto const result = [sessionId](int state) { return (quint64(state) << 32) | sessionId; };
    if (sessionId == 0 || sessionId == kNoSession)
        return result(DesktopState::noConsole);

    QByteArray connect;
    QByteArray user;
    QByteArray info;
    bool const connectUsable =
        query(sessionId, SessionInfoClass::connectState, connect) && connect.size() >= qsizetype(kConnectStateBytes);
    bool const userUsable =
        query(sessionId, SessionInfoClass::userName, user) && user.size() >= qsizetype(kUserNameBytes);
    bool infoUsable =
        query(sessionId, SessionInfoClass::sessionInfoEx, info) && info.size() >= qsizetype(kSessionInfoExBytes);
    SessionInfoEx record;
    if (infoUsable) {
        record = readAt<SessionInfoEx>(info);
        infoUsable = record.level == 1 && record.sessionId == sessionId && record.sessionState == kConnectActive;
    }

    if (!connectUsable)
        return result(DesktopState::unknown);
    if (readAt<std::uint32_t>(connect) != kConnectActive)
        return result(DesktopState::disconnected);
    if (!userUsable)
        return result(DesktopState::unknown);
    if (readAt<char16_t>(user) == 0)
        return result(DesktopState::noLogon);
    if (!infoUsable)
        return result(DesktopState::unknown);
    if (record.sessionFlags == kSessionLocked)
        return result(DesktopState::locked);
    if (record.sessionFlags == kSessionUnlocked)
        return result(DesktopState::unlockedUnverified);
    return result(DesktopState::unknown);
}

int observeLocalDesktopImpl(bool managedConsole)
{
    SeatSession& seat = SeatSession::instance();
    SessionId own = 0;
    if (!seat.processIdToSessionId(SeatSession::currentProcessId(), own) || own == 0)
        return DesktopState::unknown;

    SessionId const observed = managedConsole ? seat.activeConsoleSessionId() : own;
    int const state = sessionStateOf(observeSession(observed));
    if (managedConsole && seat.activeConsoleSessionId() != observed)
        return observed == own ? DesktopState::unknown : DesktopState::disconnected;
    if (observed != own)
        return DesktopState::disconnected;
    if (state != DesktopState::unlockedUnverified)
        return state;

    DesktopHandle const desktop = seat.openInputDesktop(0, false, kDesktopReadObjects);
    if (desktop == 0)
        return DesktopState::protectedOrUnavailable;
    bool const ordinary = ordinaryDesktopName(seat, desktop);
    seat.closeDesktop(desktop);

    SessionId second = own;
    if (managedConsole) {
        second = seat.activeConsoleSessionId();
        if (second == 0 || second == kNoSession)
            return DesktopState::unknown;
    }
    quint64 const again = observeSession(second);
    if (sessionStateOf(again) != DesktopState::unlockedUnverified || sessionOf(again) != own ||
        (managedConsole && seat.activeConsoleSessionId() != second))
        return DesktopState::unknown;
    return ordinary ? DesktopState::ordinary : DesktopState::protectedOrUnavailable;
}

} // namespace krv
