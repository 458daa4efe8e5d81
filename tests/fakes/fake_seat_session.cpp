/*
 * Each platform call first passes through enter(), which counts it and runs the actions due, and
 * only then takes the mutex to work out its answer from the scripted state. An action can
 * therefore use the setters, and the call it precedes already sees the change. Setters and
 * counters share that one mutex. A successful query hands the caller a buffer to give back through
 * freeMemory, and a successful openInputDesktop is balanced by closeDesktop.
 */
#include "tests/fakes/fake_seat_session.h"

#include <algorithm>
#include <cstring>

namespace krv::test {
namespace {

// The one handle openInputDesktop gives out. It must differ from 0, which reports a failed open.
constexpr DesktopHandle kFakeDesktop = 0x5eed;

} // namespace

FakeSeatSession::FakeSeatSession()
{
    // Only this session exists at first; a query for another id fails until setSession or
    // setSessionFlags adds it.
    sessions_[kSeatSession] = Session{};
    sessions_[kSeatSession].info.sessionFlags = kSessionUnlocked;
}

void FakeSeatSession::setOwnSession(std::optional<SessionId> session)
{
    std::lock_guard lock(mutex_);
    own_ = session;
}

void FakeSeatSession::setConsoleSessions(QList<SessionId> answers)
{
    std::lock_guard lock(mutex_);
    console_ = std::move(answers);
}

void FakeSeatSession::setSession(SessionId id, Session session)
{
    std::lock_guard lock(mutex_);
    sessions_[id] = std::move(session);
}

void FakeSeatSession::setSessionFlags(SessionId id, std::int32_t flags)
{
    std::lock_guard lock(mutex_);
    // The index operator creates an unknown session with default answers, so setting flags alone
    // makes its queries succeed.
    sessions_[id].info.sessionFlags = flags;
}

void FakeSeatSession::setDesktop(std::optional<QString> name, bool nameFails)
{
    std::lock_guard lock(mutex_);
    desktop_ = std::move(name);
    desktopNameFails_ = nameFails;
}

void FakeSeatSession::setCursor(bool showing, bool fails)
{
    std::lock_guard lock(mutex_);
    cursorShowing_ = showing;
    cursorFails_ = fails;
}

void FakeSeatSession::onCall(Call call, int count, std::function<void()> action)
{
    std::lock_guard lock(mutex_);
    // The count runs from construction, not from this registration: an action for call 2 added
    // after two such calls never runs.
    actions_.append(Action{call, count, std::move(action)});
}

int FakeSeatSession::calls(Call call) const
{
    std::lock_guard lock(mutex_);
    auto const found = calls_.find(call);
    return found == calls_.end() ? 0 : found->second;
}

int FakeSeatSession::successfulQueries() const
{
    std::lock_guard lock(mutex_);
    return successfulQueries_;
}

int FakeSeatSession::openDesktops() const
{
    std::lock_guard lock(mutex_);
    return openDesktops_;
}

void FakeSeatSession::enter(Call call)
{
    // Due actions are copied out and run after the lock is released. The mutex is not recursive,
    // so an action that calls a setter would otherwise deadlock, and one that calls onCall would
    // change the list being walked.
    QList<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        int const count = ++calls_[call];
        for (Action const& action : std::as_const(actions_)) {
            if (action.call == call && action.count == count)
                due.append(action.run);
        }
    }
    for (auto const& run : due)
        run();
}

bool FakeSeatSession::processIdToSessionId(std::uint32_t processId, SessionId& session)
{
    enter(Call::processSession);
    std::lock_guard lock(mutex_);
    // Any process id but the current one fails, and a failure leaves the output as it was.
    if (!own_ || processId != currentProcessId())
        return false;
    session = *own_;
    return true;
}

SessionId FakeSeatSession::activeConsoleSessionId()
{
    enter(Call::consoleSession);
    std::lock_guard lock(mutex_);
    if (console_.isEmpty())
        return kNoSession;
    // With answers 1 and 2, the first call takes 1 off the list and every later one returns 2.
    return console_.size() > 1 ? console_.takeFirst() : console_.first();
}

bool FakeSeatSession::querySessionInformation(SessionId id, SessionInfoClass what, void*& buffer, std::uint32_t& bytes)
{
    enter(Call::query);
    std::lock_guard lock(mutex_);
    auto const found = sessions_.find(id);
    if (found == sessions_.end())
        return false;
    Session const& session = found->second;
    // A copy, so filling in the id below leaves the scripted session unchanged.
    SessionInfoEx info = session.info;
    if (info.sessionId == 0)
        info.sessionId = id;
    std::optional<std::uint32_t> forced;
    switch (what) {
    case SessionInfoClass::connectState:
        if (session.connectFails)
            return false;
        forced = session.connectBytes;
        break;
    case SessionInfoClass::userName:
        if (session.userFails)
            return false;
        forced = session.userBytes;
        break;
    case SessionInfoClass::sessionInfoEx:
        if (session.infoFails)
            return false;
        forced = session.infoBytes;
        break;
    }
    void* real = nullptr;
    std::uint32_t realBytes = 0;
    if (!answer(what, session.connectState, session.userName, info, real, realBytes))
        return false;
    if (forced) {
        buffer = allocate(*forced);
        // With a real answer of 10 bytes, a forced count of 4 copies 4, and a forced count of 20
        // copies 10 and never reads past the real buffer.
        std::memcpy(buffer, real, std::min(*forced, realBytes));
        // Not freeMemory(): that would count a call the caller never made, and would lock the
        // mutex already held here.
        release(real);
        bytes = *forced;
    } else {
        buffer = real;
        bytes = realBytes;
    }
    ++successfulQueries_;
    return true;
}

void FakeSeatSession::freeMemory(void* buffer)
{
    enter(Call::freeMemory);
    release(buffer);
}

DesktopHandle FakeSeatSession::openInputDesktop(std::uint32_t, bool, std::uint32_t access)
{
    enter(Call::openDesktop);
    std::lock_guard lock(mutex_);
    // An open with any other access mask fails too and is not counted.
    if (!desktop_ || access != kDesktopReadObjects)
        return 0;
    ++openDesktops_;
    return kFakeDesktop;
}

bool FakeSeatSession::userObjectName(DesktopHandle desktop, void* buffer, std::uint32_t size, std::uint32_t& needed)
{
    enter(Call::desktopName);
    std::lock_guard lock(mutex_);
    // The desktop is checked again because a test can take it away after the handle was opened.
    if (desktop != kFakeDesktop || !desktop_ || desktopNameFails_)
        return false;
    return writeObjectName(*desktop_, buffer, size, needed);
}

bool FakeSeatSession::closeDesktop(DesktopHandle desktop)
{
    enter(Call::closeDesktop);
    std::lock_guard lock(mutex_);
    // A surplus close fails, so the count never drops below zero.
    if (desktop != kFakeDesktop || openDesktops_ == 0)
        return false;
    --openDesktops_;
    return true;
}

bool FakeSeatSession::cursorInfo(CursorInfo& info)
{
    enter(Call::cursor);
    std::lock_guard lock(mutex_);
    // The caller must fill in the structure size before the call, as Windows expects.
    if (cursorFails_ || info.size != sizeof(CursorInfo))
        return false;
    info.flags = cursorShowing_ ? kCursorShowing : 0;
    return true;
}

} // namespace krv::test
