// The two session calls of the machine that the agent's hand-over watchdog needs beyond the
// seat's own: the domain name of a session (the WTSDomainName query) and the list of the
// machine's sessions (WTSEnumerateSessionsW).
//
// Linux has one seat: its sessions are the seat's own and console sessions (one id unless a
// seat state file says otherwise), each with the seat's connect state; every session's domain
// is the machine's host name, as a local account's domain is its computer's name.
#pragma once

#include "platform/seat_session.h"

#include <cstdint>
#include <vector>

namespace krv {

// One row of WTSEnumerateSessionsW: the session and its connect state.
struct SessionEntry {
    SessionId id = 0;
    std::uint32_t connectState = kConnectDisconnected;
};

class SessionDirectory {
public:
    virtual ~SessionDirectory() = default;

    // WTSQuerySessionInformationW(WTSDomainName): on success `buffer` holds `bytes` bytes (from
    // SeatSession::allocate), the name in UTF-16 with its terminating 0; freed with freeMemory.
    virtual bool queryDomainName(SessionId session, void*& buffer, std::uint32_t& bytes) = 0;
    // WTSFreeMemory.
    virtual void freeMemory(void* buffer) { SeatSession::release(buffer); }
    // WTSEnumerateSessionsW on the current server; false when the enumeration fails.
    virtual bool enumerateSessions(std::vector<SessionEntry>& sessions) = 0;

    // The directory of this machine, or the one a test set.
    static SessionDirectory& instance();
    // Replaces instance() until called again; nullptr restores the directory of this machine.
    static void setInstanceForTesting(SessionDirectory* directory);
};

} // namespace krv
