// The session and input-desktop calls of the local seat, in the shape of the Windows terminal
// services and desktop calls: the process's session, the console's session, three queries of a
// session (connect state, user name, extended record) with their byte counts, the input desktop
// and its name, and the pointer's visibility.
//
// Linux has one seat: the process's session and the console session are one non-zero id, active
// and unlocked, its user from the password database; the input desktop is "Default" and the
// pointer shown while the X display answers. A state file named by KORVANE_SEAT_STATE_FILE
// overrides any of that, read anew on every call, so that a test can lock the seat of another
// process (see SeatStateFile).
#pragma once

#include <QString>

#include <cstdint>

namespace krv {

using SessionId = std::uint32_t;
// WTSGetActiveConsoleSessionId's answer when no session is attached to the console.
constexpr SessionId kNoSession = 0xFFFFFFFF;
// The id of the seat's one session.
constexpr SessionId kSeatSession = 1;

// WTS_INFO_CLASS values of the three queries.
enum class SessionInfoClass : std::uint32_t { userName = 5, connectState = 8, sessionInfoEx = 25 };

// WTS_CONNECTSTATE_CLASS values the system tells apart.
constexpr std::uint32_t kConnectActive = 0;       // WTSActive
constexpr std::uint32_t kConnectDisconnected = 4; // WTSDisconnected
// Session flags of the extended record.
constexpr std::int32_t kSessionLocked = 0;   // WTS_SESSIONSTATE_LOCK
constexpr std::int32_t kSessionUnlocked = 1; // WTS_SESSIONSTATE_UNLOCK
constexpr std::int32_t kSessionUnknown = -1; // WTS_SESSIONSTATE_UNKNOWN

// What the sessionInfoEx query returns: the level and the leading fields of its level-1 record.
struct SessionInfoEx {
    std::uint32_t level = 1;
    std::uint32_t sessionId = 0;
    std::uint32_t sessionState = kConnectActive;
    std::int32_t sessionFlags = kSessionUnknown;
    std::uint32_t reserved[2] = {};
};
static_assert(sizeof(SessionInfoEx) == 24);

// An open desktop; 0 is none.
using DesktopHandle = std::uintptr_t;
constexpr std::uint32_t kDesktopReadObjects = 0x0001; // DESKTOP_READOBJECTS
// The name every ordinary user desktop has.
inline constexpr char kDefaultDesktopName[] = "Default";

constexpr std::uint32_t kCursorShowing = 0x00000001; // CURSOR_SHOWING

// GetCursorInfo's record; `size` must be set to sizeof(CursorInfo) before the call.
struct CursorInfo {
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

class SeatSession {
public:
    virtual ~SeatSession() = default;

    // ProcessIdToSessionId: false when the process is unknown.
    virtual bool processIdToSessionId(std::uint32_t processId, SessionId& session) = 0;
    // WTSGetActiveConsoleSessionId: kNoSession when no session is attached to the console.
    virtual SessionId activeConsoleSessionId() = 0;
    // WTSQuerySessionInformationW on the current server. On success `buffer` holds `bytes` bytes
    // (from allocate) that the caller frees with freeMemory: connectState a uint32, userName the
    // name in UTF-16 with its terminating 0, sessionInfoEx a SessionInfoEx.
    virtual bool querySessionInformation(SessionId session, SessionInfoClass what, void*& buffer,
                                         std::uint32_t& bytes) = 0;
    // WTSFreeMemory.
    virtual void freeMemory(void* buffer) { release(buffer); }
    // OpenInputDesktop: 0 when the input desktop cannot be opened.
    virtual DesktopHandle openInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) = 0;
    // GetUserObjectInformationW(UOI_NAME): the name in UTF-16 with its terminating 0 into `buffer`
    // of `size` bytes; `needed` is the byte count the name takes. False when it does not fit.
    virtual bool userObjectName(DesktopHandle desktop, void* buffer, std::uint32_t size, std::uint32_t& needed) = 0;
    // CloseDesktop.
    virtual bool closeDesktop(DesktopHandle desktop) = 0;
    // GetCursorInfo: fails unless info.size is sizeof(CursorInfo).
    virtual bool cursorInfo(CursorInfo& info) = 0;

    // Query buffers, so that freeMemory fits every implementation.
    static void* allocate(std::uint32_t size);
    static void release(void* buffer);
    // The query answers as bytes, shared by every implementation.
    static bool answer(SessionInfoClass what, std::uint32_t connectState, QString const& userName,
                       SessionInfoEx const& info, void*& buffer, std::uint32_t& bytes);
    // A name answer: `name` in UTF-16 with its terminating 0, in a buffer from allocate.
    static bool answerName(QString const& name, void*& buffer, std::uint32_t& bytes);
    // Writes `name` as the desktop name call does.
    static bool writeObjectName(QString const& name, void* buffer, std::uint32_t size, std::uint32_t& needed);

    // GetCurrentProcessId.
    static std::uint32_t currentProcessId();

    // The seat of this machine, or the one a test set.
    static SeatSession& instance();
    // Replaces instance() until called again; nullptr restores the seat of this machine.
    static void setInstanceForTesting(SeatSession* seat);
};

// The state file that scripts the seat of a process from outside: lines "key=value", any key left
// out keeps the seat's own value. Keys: "session" (own session id, also the console's unless
// "console" is given), "console", "connect" (connect state), "user", "flags" (session flags),
// "desktop" (input desktop name; an empty value: the desktop cannot be opened), "cursor" (0 or 1).
class SeatStateFile {
public:
    static constexpr char kVariable[] = "KORVANE_SEAT_STATE_FILE";

    // Writes `lines` to `path` atomically (a reader never sees half a file).
    static bool write(QString const& path, QString const& lines);
};

} // namespace krv
