// A scripted session list for tests: each session's domain name (or a failed query) and the
// machine's session rows (or a failed enumeration). It counts the buffers it hands out and the
// ones freed.
#pragma once

#include "platform/session_directory.h"

#include <QString>

#include <map>
#include <vector>

namespace krv::test {

class FakeSessionDirectory final : public SessionDirectory {
public:
    // No session has a domain and the enumeration answers no rows until set.
    void setDomain(SessionId session, QString const& domain) { domains_[session] = domain; }
    void setSessions(std::vector<SessionEntry> sessions) { sessions_ = std::move(sessions); }
    void setEnumerationFails(bool fails) { enumerationFails_ = fails; }

    // Buffers handed out and not yet freed.
    int outstandingBuffers() const { return outstanding_; }

    bool queryDomainName(SessionId session, void*& buffer, std::uint32_t& bytes) override;
    void freeMemory(void* buffer) override;
    bool enumerateSessions(std::vector<SessionEntry>& sessions) override;

private:
    std::map<SessionId, QString> domains_;
    std::vector<SessionEntry> sessions_;
    bool enumerationFails_ = false;
    int outstanding_ = 0;
};

} // namespace krv::test
