#include "app/agent_watchdog.h"

#include <QByteArray>

#include <cstring>
#include <vector>

namespace krv {
namespace {

// Byte counts below which an answer is not usable.
constexpr qsizetype kConnectStateBytes = 4;
constexpr qsizetype kNameBytes = 2;
constexpr qsizetype kSessionInfoExBytes = sizeof(SessionInfoEx);

bool validSession(SessionId id) { return id != 0 && id != kNoSession; }

// The own session, or kNoSession when it cannot be read.
SessionId ownSession(SeatSession& seat)
{
    SessionId own = kNoSession;
    if (!seat.processIdToSessionId(SeatSession::currentProcessId(), own))
        return kNoSession;
    return own;
}

// Copies a query's answer out and frees its buffer with `owner` (the seat or the directory that
// handed it out); usable when it has at least `minimum` bytes.
template <typename Owner>
bool takeAnswer(Owner& owner, bool queried, void* buffer, std::uint32_t bytes, qsizetype minimum, QByteArray& answer)
{
    if (!queried || buffer == nullptr)
        return false;
    answer = QByteArray(static_cast<char const*>(buffer), static_cast<qsizetype>(bytes));
    owner.freeMemory(buffer);
    return answer.size() >= minimum;
}

bool query(SeatSession& seat, SessionId session, SessionInfoClass what, qsizetype minimum, QByteArray& answer)
{
    void* buffer = nullptr;
    std::uint32_t bytes = 0;
    bool const queried = seat.querySessionInformation(session, what, buffer, bytes);
    return takeAnswer(seat, queried, buffer, bytes, minimum, answer);
}

bool sessionActive(SeatSession& seat, SessionId session)
{
    QByteArray answer;
    if (!query(seat, session, SessionInfoClass::connectState, kConnectStateBytes, answer))
        return false;
    std::uint32_t state = 0;
    std::memcpy(&state, answer.constData(), sizeof state);
    return state == kConnectActive;
}

// A UTF-16 name answer up to its terminating 0.
QString nameText(QByteArray const& answer)
{
    qsizetype length = 0;
    auto const* units = reinterpret_cast<char16_t const*>(answer.constData());
    while (length < answer.size() / 2 && units[length] != 0)
        ++length;
    return QString(reinterpret_cast<QChar const*>(units), length);
}

QString userName(SeatSession& seat, SessionId session)
{
    QByteArray answer;
    return query(seat, session, SessionInfoClass::userName, kNameBytes, answer) ? nameText(answer) : QString();
}

QString domainName(SessionDirectory& directory, SessionId session)
{
    void* buffer = nullptr;
    std::uint32_t bytes = 0;
    QByteArray answer;
    bool const queried = directory.queryDomainName(session, buffer, bytes);
    return takeAnswer(directory, queried, buffer, bytes, kNameBytes, answer) ? nameText(answer) : QString();
}

// Level 1, the same session, active and unlocked.
bool unlockedActiveRecord(SeatSession& seat, SessionId session)
{
    QByteArray answer;
    if (!query(seat, session, SessionInfoClass::sessionInfoEx, kSessionInfoExBytes, answer))
        return false;
    SessionInfoEx record;
    std::memcpy(&record, answer.constData(), sizeof record);
    return record.level == 1 && record.sessionId == session && record.sessionState == kConnectActive &&
           record.sessionFlags == kSessionUnlocked;
}

bool sameAccount(SessionCalls calls, SessionId first, SessionId second)
{
    QString a;
    QString b;
    return sessionAccount(calls, first, a) && sessionAccount(calls, second, b) &&
           a.compare(b, Qt::CaseInsensitive) == 0;
}

// The active console session is unlocked, of the own account and not the own session.
bool consoleIsTarget(SessionCalls calls, SessionId own)
{
    SeatSession& seat = calls.seat;
    SessionId const console = seat.activeConsoleSessionId();
    return validSession(console) && sessionActive(seat, console) && !userName(seat, console).isEmpty() &&
           unlockedActiveRecord(seat, console) && seat.activeConsoleSessionId() == console && console != own &&
           sameAccount(calls, console, own);
}

// Another active session of the own account anywhere on the machine.
bool otherSessionOfAccount(SessionCalls calls, SessionId own)
{
    QString ownAccount;
    std::vector<SessionEntry> sessions;
    if (!sessionAccount(calls, own, ownAccount) || !calls.directory.enumerateSessions(sessions))
        return false;
    for (SessionEntry const& entry : sessions) {
        QString account;
        if (entry.id != own && entry.id != 0 && entry.connectState == kConnectActive &&
            sessionAccount(calls, entry.id, account) && account.compare(ownAccount, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Whether a better session of the own account exists this tick.
bool betterSessionExists(SessionCalls calls, bool managedConsole)
{
    SeatSession& seat = calls.seat;
    SessionId const own = ownSession(seat);
    bool const userActive = activeUserSession(seat, managedConsole);
    if (own == 0)
        return false;
    if (own != kNoSession && sessionActive(seat, own) && own == seat.activeConsoleSessionId())
        return false;
    if (consoleIsTarget(calls, own))
        return true;
    if (managedConsole || userActive)
        return false;
    return otherSessionOfAccount(calls, own);
}

} // namespace

bool activeWindowsSession(SeatSession& seat)
{
    SessionId const own = ownSession(seat);
    return validSession(own) && sessionActive(seat, own) && own == seat.activeConsoleSessionId();
}

bool activeUserSession(SeatSession& seat, bool managedConsole)
{
    if (managedConsole)
        return activeWindowsSession(seat);
    SessionId const own = ownSession(seat);
    return validSession(own) && sessionActive(seat, own);
}

bool sessionAccount(SessionCalls calls, SessionId session, QString& account)
{
    QString const user = userName(calls.seat, session);
    if (user.isEmpty())
        return false;
    QString const domain = domainName(calls.directory, session);
    if (domain.isEmpty())
        return false;
    account = domain + QLatin1Char('\\') + user;
    return true;
}

bool HandOverWatchdog::tick(SessionCalls calls, bool managedConsole, std::function<bool()> const& supervisorRunning,
                            qint64 nowMs)
{
    if (!betterSessionExists(calls, managedConsole) || !supervisorRunning()) {
        since_.reset();
        return false;
    }
    if (!since_)
        since_ = nowMs;
    return nowMs - *since_ > kHoldMs;
}

} // namespace krv
