// The agent's session reads and its hand-over watchdog: every tick looks at the sessions of this
// machine, and once a better session of the same account has been there on every tick for over
// five seconds, with the machine service supervising this user, the agent hands over.
#pragma once

#include "platform/seat_session.h"
#include "platform/session_directory.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace krv {

// The exit code of an agent that handed over.
constexpr int kHandOverExitCode = 10;

// The session calls the agent makes: the seat's and the machine's session list.
struct SessionCalls {
    SeatSession& seat;
    SessionDirectory& directory;
};

// The own session is valid, active and the active console session.
bool activeWindowsSession(SeatSession& seat);
// With `managedConsole` as activeWindowsSession, without: the own session is valid and active.
bool activeUserSession(SeatSession& seat, bool managedConsole);
// "DOMAIN\user" of `session`; false (and `account` unchanged) when a query fails or is empty.
bool sessionAccount(SessionCalls calls, SessionId session, QString& account);

class HandOverWatchdog {
public:
    static constexpr int kPeriodMs = 500;
    // The condition must have held for longer than this.
    static constexpr qint64 kHoldMs = 4999;

    // One tick at `nowMs` of a monotonic clock. True when the agent should hand over now.
    bool tick(SessionCalls calls, bool managedConsole, std::function<bool()> const& supervisorRunning, qint64 nowMs);
    // Whether the count runs: the condition held on every tick since it started.
    bool counting() const { return since_.has_value(); }

private:
    std::optional<qint64> since_;
};

} // namespace krv
