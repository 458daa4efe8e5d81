// Whether the local session shows the ordinary, unlocked user desktop: the session state of one
// session and the desktop state of the session this process observes, as codes 0..7.
#pragma once

#include <QtGlobal>

#include <atomic>

namespace krv {

// Selects the session to observe: the active console session when true, the process's own
// session when false. Set once at start, before any worker runs.
extern std::atomic<bool> managedPhysicalConsole;

// Session states (the high half of observeSession's result); they coincide with desktop states 0..5.
// Desktop states, the results of observeLocalDesktopImpl.
struct DesktopState {
    enum Code : int {
        noConsole = 0,          // no such session
        noLogon = 1,            // nobody is logged on
        disconnected = 2,       // not active, or not the process's own session
        unknown = 3,            // unknown own session, a failed query, or a change while observed
        locked = 4,             // the session is locked
        unlockedUnverified = 5, // the session is unlocked; the input desktop is not checked yet
        protectedOrUnavailable = 6,
        ordinary = 7,
    };
};

// (session state << 32) | sessionId.
quint64 observeSession(quint32 sessionId);
// The desktop state of the active console session (managedConsole) or of the own session.
int observeLocalDesktopImpl(bool managedConsole);

} // namespace krv
