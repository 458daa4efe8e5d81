// A scripted key storage for tests: forwards every call to a real storage and, where a test
// asks, fails a call with any status or replaces what it reports (an odd property value or
// size, a short or foreign public blob, a raw signature of any length). It counts every call.
#pragma once

#include "platform/key_storage.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <map>
#include <optional>

namespace krv::test {

class FakeKeyStorage final : public KeyStorage {
public:
    enum class Call {
        OpenProvider,
        GetProperty,
        SetProperty,
        CreateKey,
        FinalizeKey,
        OpenKey,
        ExportKey,
        SignHash,
        DeleteKey,
        FreeObject,
    };

    explicit FakeKeyStorage(KeyStorage& inner) : inner_(inner) {}

    // Calls of that kind (for properties: of that property; empty matches all) return `status`
    // without reaching the real storage, once `after` matching calls have passed.
    void fail(Call call, Status status, QString const& property = {}, int after = 0);
    // A property read reports this value, or this written size, after the real read.
    void setPropertyValue(QString const& property, std::uint32_t value);
    void setPropertySize(QString const& property, std::uint32_t written);
    // The size query of the public export reports `size`.
    void setExportSize(std::uint32_t size);
    // The export writes these bytes (cut to the buffer) and reports their count.
    void setExportBlob(QByteArray blob);
    // Signing writes these raw bytes (cut to the buffer) and reports their count.
    void setSignature(QByteArray raw);

    int calls(Call call) const;
    int totalCalls() const { return log_.size(); }
    QList<Call> log() const { return log_; }

    Status openStorageProvider(KeyStorageHandle& provider, QString const& name, std::uint32_t flags) override;
    Status getProperty(KeyStorageHandle object, QString const& property, unsigned char* output,
                       std::uint32_t outputSize, std::uint32_t& written, std::uint32_t flags) override;
    Status setProperty(KeyStorageHandle object, QString const& property, unsigned char const* input,
                       std::uint32_t inputSize, std::uint32_t flags) override;
    Status createPersistedKey(KeyStorageHandle provider, KeyStorageHandle& key, QString const& algorithm,
                              QString const& name, std::uint32_t legacyKeySpec, std::uint32_t flags) override;
    Status finalizeKey(KeyStorageHandle key, std::uint32_t flags) override;
    Status openKey(KeyStorageHandle provider, KeyStorageHandle& key, QString const& name, std::uint32_t legacyKeySpec,
                   std::uint32_t flags) override;
    Status exportKey(KeyStorageHandle key, KeyStorageHandle exportKey, QString const& blobType, unsigned char* output,
                     std::uint32_t outputSize, std::uint32_t& written, std::uint32_t flags) override;
    Status signHash(KeyStorageHandle key, unsigned char const* hash, std::uint32_t hashSize, unsigned char* signature,
                    std::uint32_t signatureSize, std::uint32_t& written, std::uint32_t flags) override;
    Status deleteKey(KeyStorageHandle key, std::uint32_t flags) override;
    Status freeObject(KeyStorageHandle object) override;

private:
    struct Failure {
        Call call;
        Status status;
        QString property;
        int after;
    };

    // Logs the call and returns the scripted failure that applies to it, if any.
    std::optional<Status> enter(Call call, QString const& property = {});

    KeyStorage& inner_;
    QList<Failure> failures_;
    std::map<std::pair<int, QString>, int> seen_;
    std::map<QString, std::uint32_t> propertyValues_;
    std::map<QString, std::uint32_t> propertySizes_;
    std::optional<std::uint32_t> exportSize_;
    std::optional<QByteArray> exportBlob_;
    std::optional<QByteArray> signature_;
    QList<Call> log_;
};

// Puts a key storage in place of instance() for one scope.
class ScopedKeyStorage {
public:
    explicit ScopedKeyStorage(KeyStorage* storage) { KeyStorage::setInstanceForTesting(storage); }
    ~ScopedKeyStorage() { KeyStorage::setInstanceForTesting(nullptr); }
    ScopedKeyStorage(ScopedKeyStorage const&) = delete;
    ScopedKeyStorage& operator=(ScopedKeyStorage const&) = delete;
};

} // namespace krv::test
