// A scripted seat for tests: the process's session, the console's answers (one after another),
// every session's three query answers with their byte counts, the input desktop and the pointer.
// An action can be run right before the n-th call of a kind (a lock between two observations).
// It counts every call and every freed buffer. Thread-safe: the capture worker calls it too.
#pragma once

#include "platform/seat_session.h"

#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace krv::test {

class FakeSeatSession final : public SeatSession {
public:
    enum class Call {
        processSession,
        consoleSession,
        query,
        freeMemory,
        openDesktop,
        desktopName,
        closeDesktop,
        cursor
    };

    // One session's answers. A byte count, when set, replaces the answer's real length (the bytes
    // stay those of the answer, cut or padded with zeros); a failed query returns false.
    struct Session {
        std::uint32_t connectState = kConnectActive;
        QString userName = QStringLiteral("tester");
        SessionInfoEx info; // info.sessionId 0: the session's own id
        std::optional<std::uint32_t> connectBytes, userBytes, infoBytes;
        bool connectFails = false, userFails = false, infoFails = false;
    };

    // An ordinary seat: own and console session 1, active, "tester", unlocked, "Default" desktop.
    FakeSeatSession();

    // nullopt: the own-session call fails.
    void setOwnSession(std::optional<SessionId> session);
    // The console calls answer these in turn; the last one repeats.
    void setConsoleSessions(QList<SessionId> answers);
    void setSession(SessionId id, Session session);
    void setSessionFlags(SessionId id, std::int32_t flags);
    // nullopt: the input desktop cannot be opened. A failed name call leaves the buffer as it is.
    void setDesktop(std::optional<QString> name, bool nameFails = false);
    void setCursor(bool showing, bool fails = false);
    // Runs `action` right before the `count`-th call (from 1) of that kind, outside the lock.
    void onCall(Call call, int count, std::function<void()> action);

    int calls(Call call) const;
    int successfulQueries() const;
    int openDesktops() const;

    bool processIdToSessionId(std::uint32_t processId, SessionId& session) override;
    SessionId activeConsoleSessionId() override;
    bool querySessionInformation(SessionId session, SessionInfoClass what, void*& buffer,
                                 std::uint32_t& bytes) override;
    void freeMemory(void* buffer) override;
    DesktopHandle openInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override;
    bool userObjectName(DesktopHandle desktop, void* buffer, std::uint32_t size, std::uint32_t& needed) override;
    bool closeDesktop(DesktopHandle desktop) override;
    bool cursorInfo(CursorInfo& info) override;

private:
    struct Action {
        Call call;
        int count;
        std::function<void()> run;
    };

    // Counts the call and runs the actions due before it.
    void enter(Call call);

    mutable std::mutex mutex_;
    std::optional<SessionId> own_ = kSeatSession;
    QList<SessionId> console_{kSeatSession};
    std::map<SessionId, Session> sessions_;
    std::optional<QString> desktop_ = QString::fromLatin1(kDefaultDesktopName);
    bool desktopNameFails_ = false;
    bool cursorShowing_ = true;
    bool cursorFails_ = false;
    std::map<Call, int> calls_;
    int successfulQueries_ = 0;
    int openDesktops_ = 0;
    QList<Action> actions_;
};

} // namespace krv::test
