#include "tests/fakes/fake_data_protection.h"

#include "core/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace krv::test {
namespace {

constexpr char kFakeMagic[] = "FKD1";
constexpr qsizetype kFakeMagicSize = 4;

int indexOf(FakeDataProtection::Call call)
{
    return call == FakeDataProtection::Call::Protect ? 0 : 1;
}

} // namespace

Status FakeDataProtection::protect(QByteArrayView plain, QString const& description, QByteArrayView entropy,
                                   std::uint32_t flags, ProtectedBuffer& sealed)
{
    sealed = {};
    lastDescription_ = description;
    lastFlags_ = flags;
    QByteArray blob;
    ByteWriter(blob)
        .bytes(QByteArrayView(kFakeMagic, kFakeMagicSize))
        .u32(static_cast<std::uint32_t>(entropy.size()))
        .bytes(entropy)
        .bytes(plain);
    return finish(Call::Protect, std::move(blob), sealed);
}

Status FakeDataProtection::unprotect(QByteArrayView sealed, QByteArrayView entropy, std::uint32_t flags,
                                     ProtectedBuffer& plain)
{
    plain = {};
    lastFlags_ = flags;
    ByteReader reader(sealed);
    std::uint32_t entropySize = 0;
    QByteArrayView stored;
    bool const fits = reader.expect(QByteArrayView(kFakeMagic, kFakeMagicSize)) && reader.u32(entropySize) &&
                      reader.bytes(entropySize, stored) && stored == entropy;
    if (!fits && !failure_[indexOf(Call::Unprotect)]) {
        ++calls_[indexOf(Call::Unprotect)];
        return status::kInvalidData;
    }
    return finish(Call::Unprotect, reader.rest().toByteArray(), plain);
}

Status FakeDataProtection::finish(Call call, QByteArray result, ProtectedBuffer& out)
{
    int const index = indexOf(call);
    ++calls_[index];
    if (failure_[index])
        return *failure_[index];
    if (output_[index])
        result = *output_[index];
    out = allocate(static_cast<std::uint32_t>(result.size()));
    if (out.data == nullptr)
        return status::kOutOfMemory;
    std::memcpy(out.data, result.constData(), static_cast<std::size_t>(result.size()));
    return status::kOk;
}

void FakeDataProtection::release(ProtectedBuffer& buffer)
{
    if (buffer.data == nullptr)
        return;
    ++releases_;
    if (std::any_of(buffer.data, buffer.data + buffer.size, [](unsigned char b) { return b != 0; }))
        ++releasedUnzeroed_;
    DataProtection::release(buffer);
}

void FakeDataProtection::setFailure(Call call, std::optional<Status> status)
{
    failure_[indexOf(call)] = status;
}

void FakeDataProtection::setOutput(Call call, std::optional<QByteArray> output)
{
    output_[indexOf(call)] = std::move(output);
}

int FakeDataProtection::calls(Call call) const
{
    return calls_[indexOf(call)];
}

} // namespace krv::test
