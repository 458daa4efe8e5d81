/*
 * Lists the sessions of the seat, its own and the console's, and answers domain name queries with
 * the host name. The name query rests on the enumeration: it lists the sessions first and refuses
 * an id that is not among them. A directory set by a test takes precedence over the process-wide
 * one on each call of instance().
 */
#include "platform/session_directory.h"

#include <QSysInfo>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace krv {
namespace {

std::atomic<SessionDirectory*> testInstance{nullptr};

class LinuxSessionDirectory final : public SessionDirectory {
public:
    bool queryDomainName(SessionId session, void*& buffer, std::uint32_t& bytes) override
    {
        std::vector<SessionEntry> sessions;
        if (!enumerateSessions(sessions) ||
            std::none_of(sessions.cbegin(), sessions.cend(), [session](SessionEntry const& e) { return e.id == session; }))
            return false;
        return SeatSession::answerName(QSysInfo::machineHostName(), buffer, bytes);
    }

    bool enumerateSessions(std::vector<SessionEntry>& sessions) override
    {
        SeatSession& seat = SeatSession::instance();
        SessionId own = 0;
        if (!seat.processIdToSessionId(SeatSession::currentProcessId(), own))
            return false;
        sessions.clear();
        // The own session comes first and a console session with the same id is skipped: own 1 and
        // console 1 give one row, own 1 and console 2 give two.
        for (SessionId const id : {own, seat.activeConsoleSessionId()}) {
            if (id == kNoSession || std::any_of(sessions.cbegin(), sessions.cend(),
                                                [id](SessionEntry const& e) { return e.id == id; }))
                continue;
            // Stays disconnected when the state query fails or its answer is too short, so the
            // session is listed all the same.
            SessionEntry entry{id, kConnectDisconnected};
            void* buffer = nullptr;
            std::uint32_t bytes = 0;
            if (seat.querySessionInformation(id, SessionInfoClass::connectState, buffer, bytes)) {
                if (buffer != nullptr && bytes >= sizeof entry.connectState)
                    std::memcpy(&entry.connectState, buffer, sizeof entry.connectState);
                seat.freeMemory(buffer);
            }
            sessions.push_back(entry);
        }
        return true;
    }
};

} // namespace

SessionDirectory& SessionDirectory::instance()
{
    if (SessionDirectory* replaced = testInstance.load())
        return *replaced;
    static LinuxSessionDirectory directory;
    return directory;
}

void SessionDirectory::setInstanceForTesting(SessionDirectory* directory)
{
    testInstance.store(directory);
}

} // namespace krv
