/*
 * Serves domain names and session rows from what the test stored, and keeps one balance of buffers
 * that queryDomainName raises and freeMemory lowers.
 */
#include "tests/fakes/fake_session_directory.h"

namespace krv::test {

bool FakeSessionDirectory::queryDomainName(SessionId session, void*& buffer, std::uint32_t& bytes)
{
    auto const found = domains_.find(session);
    // An unknown session or a failed answer returns before the count, so only buffers really
    // handed out are owed back.
    if (found == domains_.end() || !SeatSession::answerName(found->second, buffer, bytes))
        return false;
    ++outstanding_;
    return true;
}

void FakeSessionDirectory::freeMemory(void* buffer)
{
    --outstanding_;
    SeatSession::release(buffer);
}

bool FakeSessionDirectory::enumerateSessions(std::vector<SessionEntry>& sessions)
{
    if (enumerationFails_)
        return false;
    sessions = sessions_;
    return true;
}

} // namespace krv::test
