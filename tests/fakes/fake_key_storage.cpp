/*
 * Wraps a real key storage so that tests can script failures and odd answers. Each storage call
 * first goes through enter(), which logs it and looks for a matching failure rule; a hit returns
 * at once and the inner storage never sees the call. Otherwise the call is forwarded, and property
 * reads, exports and signatures may then have their successful result overwritten by scripted
 * data. The inner storage is held by reference and must outlive this object, and nothing here
 * locks, so calls and scripting belong on one thread.
 */
#include "tests/fakes/fake_key_storage.h"

#include <algorithm>
#include <cstring>

namespace krv::test {
namespace {

// Copies the scripted bytes into the caller's buffer, cut to its size.
void writeScripted(QByteArray const& bytes, unsigned char* output, std::uint32_t outputSize, std::uint32_t& written)
{
    // The reported count is the cut one, not the scripted length: 100 scripted bytes for a 64-byte
    // buffer copy 64 and report 64.
    written = std::min(static_cast<std::uint32_t>(bytes.size()), outputSize);
    std::memcpy(output, bytes.constData(), written);
}

} // namespace

void FakeKeyStorage::fail(Call call, Status status, QString const& property, int after)
{
    failures_.append({call, status, property, after});
}

void FakeKeyStorage::setPropertyValue(QString const& property, std::uint32_t value)
{
    propertyValues_[property] = value;
}

void FakeKeyStorage::setPropertySize(QString const& property, std::uint32_t written)
{
    propertySizes_[property] = written;
}

void FakeKeyStorage::setExportSize(std::uint32_t size)
{
    exportSize_ = size;
}

void FakeKeyStorage::setExportBlob(QByteArray blob)
{
    exportBlob_ = std::move(blob);
}

void FakeKeyStorage::setSignature(QByteArray raw)
{
    signature_ = std::move(raw);
}

int FakeKeyStorage::calls(Call call) const
{
    return static_cast<int>(std::count(log_.begin(), log_.end(), call));
}

// Must run once at the start of each forwarded call, as the log behind calls() is filled here and
// so includes calls that are then made to fail.
std::optional<Status> FakeKeyStorage::enter(Call call, QString const& property)
{
    log_.append(call);
    // Rules are tried in the order they were added and the first match decides alone, even while
    // it still lets calls pass; later rules for the same call are then not looked at.
    for (Failure const& failure : failures_) {
        if (failure.call != call || (!failure.property.isEmpty() && failure.property != property))
            continue;
        // The counter starts at 0 and is keyed by the rule's property, not the caller's, so a rule
        // with an empty property counts reads of all properties together. With `after` = 2 the
        // first two matches pass and the third and later ones fail.
        int& passed = seen_[{static_cast<int>(call), failure.property}];
        if (passed < failure.after) {
            ++passed;
            return std::nullopt;
        }
        return failure.status;
    }
    return std::nullopt;
}

Status FakeKeyStorage::openStorageProvider(KeyStorageHandle& provider, QString const& name, std::uint32_t flags)
{
    if (auto const failed = enter(Call::OpenProvider)) {
        // The inner storage did not run, so the handle is cleared here; a caller that ignores the
        // status does not go on with a stale one.
        provider = 0;
        return *failed;
    }
    return inner_.openStorageProvider(provider, name, flags);
}

Status FakeKeyStorage::getProperty(KeyStorageHandle object, QString const& property, unsigned char* output,
                                   std::uint32_t outputSize, std::uint32_t& written, std::uint32_t flags)
{
    if (auto const failed = enter(Call::GetProperty, property)) {
        written = 0;
        return *failed;
    }
    Status const result = inner_.getProperty(object, property, output, outputSize, written, flags);
    if (result != status::kOk)
        return result;
    // Only the first four bytes are replaced, and only if the buffer holds them; a size query with
    // a null buffer keeps its normal course.
    if (auto const value = propertyValues_.find(property);
        value != propertyValues_.end() && output != nullptr && outputSize >= sizeof(std::uint32_t))
        std::memcpy(output, &value->second, sizeof(std::uint32_t));
    // Applies to size queries as well as reads, and changes the reported size only, not the bytes
    // in the buffer.
    if (auto const size = propertySizes_.find(property); size != propertySizes_.end())
        written = size->second;
    return result;
}

Status FakeKeyStorage::setProperty(KeyStorageHandle object, QString const& property, unsigned char const* input,
                                   std::uint32_t inputSize, std::uint32_t flags)
{
    if (auto const failed = enter(Call::SetProperty, property))
        return *failed;
    return inner_.setProperty(object, property, input, inputSize, flags);
}

Status FakeKeyStorage::createPersistedKey(KeyStorageHandle provider, KeyStorageHandle& key, QString const& algorithm,
                                          QString const& name, std::uint32_t legacyKeySpec, std::uint32_t flags)
{
    if (auto const failed = enter(Call::CreateKey)) {
        key = 0;
        return *failed;
    }
    return inner_.createPersistedKey(provider, key, algorithm, name, legacyKeySpec, flags);
}

Status FakeKeyStorage::finalizeKey(KeyStorageHandle key, std::uint32_t flags)
{
    if (auto const failed = enter(Call::FinalizeKey))
        return *failed;
    return inner_.finalizeKey(key, flags);
}

Status FakeKeyStorage::openKey(KeyStorageHandle provider, KeyStorageHandle& key, QString const& name,
                               std::uint32_t legacyKeySpec, std::uint32_t flags)
{
    if (auto const failed = enter(Call::OpenKey)) {
        key = 0;
        return *failed;
    }
    return inner_.openKey(provider, key, name, legacyKeySpec, flags);
}

Status FakeKeyStorage::exportKey(KeyStorageHandle key, KeyStorageHandle exportKey, QString const& blobType,
                                 unsigned char* output, std::uint32_t outputSize, std::uint32_t& written,
                                 std::uint32_t flags)
{
    if (auto const failed = enter(Call::ExportKey)) {
        written = 0;
        return *failed;
    }
    Status const result = inner_.exportKey(key, exportKey, blobType, output, outputSize, written, flags);
    if (result != status::kOk)
        return result;
    // The two scripts are independent: a blob alone leaves the size query with the inner storage's
    // answer, so a longer blob is cut to a buffer allocated from that answer.
    if (output == nullptr && exportSize_)
        written = *exportSize_;
    else if (output != nullptr && exportBlob_)
        writeScripted(*exportBlob_, output, outputSize, written);
    return result;
}

Status FakeKeyStorage::signHash(KeyStorageHandle key, unsigned char const* hash, std::uint32_t hashSize,
                                unsigned char* signature, std::uint32_t signatureSize, std::uint32_t& written,
                                std::uint32_t flags)
{
    if (auto const failed = enter(Call::SignHash)) {
        written = 0;
        return *failed;
    }
    Status const result = inner_.signHash(key, hash, hashSize, signature, signatureSize, written, flags);
    // The inner storage has already signed, so a bad key or hash still fails as usual. A size
    // query keeps the real size, which lets a test return a signature shorter than announced.
    if (result == status::kOk && signature != nullptr && signature_)
        writeScripted(*signature_, signature, signatureSize, written);
    return result;
}

Status FakeKeyStorage::deleteKey(KeyStorageHandle key, std::uint32_t flags)
{
    if (auto const failed = enter(Call::DeleteKey))
        return *failed;
    return inner_.deleteKey(key, flags);
}

Status FakeKeyStorage::freeObject(KeyStorageHandle object)
{
    if (auto const failed = enter(Call::FreeObject))
        return *failed;
    return inner_.freeObject(object);
}

} // namespace krv::test
