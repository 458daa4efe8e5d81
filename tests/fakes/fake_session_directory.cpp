#include "tests/fakes/fake_session_directory.h"

#include <cstring>

namespace krv::test {

bool FakeSessionDirectory::queryDomainName(SessionId session, void*& buffer, std::uint32_t& bytes)
{
    auto const found = domains_.find(session);
    if (found == domains_.end())
        return false;
    QString const& name = found->second;
    auto const size = static_cast<std::uint32_t>((name.size() + 1) * 2);
    buffer = SeatSession::allocate(size);
    std::memcpy(buffer, name.utf16(), size);
    bytes = size;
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
