// A scripted data-protection store for tests: seals without a key (the entropy is kept in the
// blob and checked on opening), counts calls, fails any call with any status, replaces outputs
// with odd values, and records whether callers zeroed the buffers they released.
#pragma once

#include "platform/data_protection.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace krv::test {

class FakeDataProtection final : public DataProtection {
public:
    enum class Call { Protect, Unprotect };

    Status protect(QByteArrayView plain, QString const& description, QByteArrayView entropy, std::uint32_t flags,
                   ProtectedBuffer& sealed) override;
    Status unprotect(QByteArrayView sealed, QByteArrayView entropy, std::uint32_t flags,
                     ProtectedBuffer& plain) override;
    void release(ProtectedBuffer& buffer) override;

    // Every later call of that kind returns `status` (and no buffer) until cleared.
    void setFailure(Call call, std::optional<Status> status);
    // Every later successful call of that kind returns `output` instead of its own result.
    void setOutput(Call call, std::optional<QByteArray> output);

    int calls(Call call) const;
    int releases() const { return releases_; }
    // Buffers handed to release that still held a non-zero byte.
    int releasedUnzeroed() const { return releasedUnzeroed_; }
    QString lastDescription() const { return lastDescription_; }
    std::uint32_t lastFlags() const { return lastFlags_; }

private:
    Status finish(Call call, QByteArray result, ProtectedBuffer& out);

    std::optional<Status> failure_[2];
    std::optional<QByteArray> output_[2];
    int calls_[2] = {0, 0};
    int releases_ = 0;
    int releasedUnzeroed_ = 0;
    QString lastDescription_;
    std::uint32_t lastFlags_ = 0;
};

// Puts a data-protection implementation in place of instance() for one scope.
class ScopedDataProtection {
public:
    explicit ScopedDataProtection(DataProtection* protection) { DataProtection::setInstanceForTesting(protection); }
    ~ScopedDataProtection() { DataProtection::setInstanceForTesting(nullptr); }
    ScopedDataProtection(ScopedDataProtection const&) = delete;
    ScopedDataProtection& operator=(ScopedDataProtection const&) = delete;
};

} // namespace krv::test
