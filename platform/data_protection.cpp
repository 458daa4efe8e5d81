#include "platform/data_protection.h"

#include "platform/private_files.h"

#include "core/byte_stream.h"
#include "core/secure_bytes.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <mbedtls/gcm.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krv {
namespace {

// Sealed blob: "KVD1", u16 description length, description (UTF-8), 12-byte nonce, ciphertext,
// 16-byte tag. Associated data: everything before the nonce, u32 entropy length, the entropy.
constexpr char kBlobMagic[] = "KVD1";
constexpr qsizetype kMagicSize = 4;
constexpr qsizetype kNonceSize = 12;
constexpr qsizetype kTagSize = 16;
constexpr qsizetype kMasterKeySize = 32;
constexpr qsizetype kMaxDescriptionSize = 1024;
constexpr char kMasterKeyFile[] = "master.key";

std::atomic<DataProtection*> testInstance{nullptr};

class GcmContext {
public:
    GcmContext() { mbedtls_gcm_init(&ctx_); }
    ~GcmContext() { mbedtls_gcm_free(&ctx_); }
    GcmContext(GcmContext const&) = delete;
    GcmContext& operator=(GcmContext const&) = delete;
    mbedtls_gcm_context* get() { return &ctx_; }

private:
    mbedtls_gcm_context ctx_;
};

QByteArray associatedData(QByteArrayView header, QByteArrayView entropy)
{
    QByteArray aad;
    ByteWriter(aad).bytes(header).u32(static_cast<std::uint32_t>(entropy.size())).bytes(entropy);
    return aad;
}

// The per-user implementation: AES-256-GCM under a random master key kept in a private file.
class FileDataProtection final : public DataProtection {
public:
    explicit FileDataProtection(QString folder) : folder_(std::move(folder)) {}

    Status protect(QByteArrayView plain, QString const& description, QByteArrayView entropy, std::uint32_t flags,
                   ProtectedBuffer& sealed) override
    {
        sealed = {};
        if ((flags & ~kUiForbidden) != 0)
            return status::kNotSupported;
        QByteArray const descriptionBytes = description.toUtf8();
        if (plain.size() > qsizetype(kMaxPlainSize) || descriptionBytes.size() > kMaxDescriptionSize)
            return status::kInvalidArgument;
        QByteArray key;
        WipeOnExit keyWipe(key);
        if (Status const loaded = masterKey(true, key); loaded != status::kOk)
            return loaded;

        QByteArray blob;
        ByteWriter(blob)
            .bytes(QByteArrayView(kBlobMagic, kMagicSize))
            .u16(static_cast<std::uint16_t>(descriptionBytes.size()))
            .bytes(descriptionBytes);
        QByteArray const aad = associatedData(blob, entropy);
        unsigned char nonce[kNonceSize];
        if (!fillRandom(nonce, sizeof nonce))
            return status::kFail;
        qsizetype const cipherAt = blob.size() + kNonceSize;
        blob.append(reinterpret_cast<char const*>(nonce), kNonceSize);
        blob.resize(cipherAt + plain.size() + kTagSize);
        auto* out = reinterpret_cast<unsigned char*>(blob.data());

        GcmContext gcm;
        if (mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES,
                               reinterpret_cast<unsigned char const*>(key.constData()), kMasterKeySize * 8) != 0 ||
            mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, static_cast<std::size_t>(plain.size()), nonce,
                                      kNonceSize, reinterpret_cast<unsigned char const*>(aad.constData()),
                                      static_cast<std::size_t>(aad.size()),
                                      reinterpret_cast<unsigned char const*>(plain.data()), out + cipherAt, kTagSize,
                                      out + cipherAt + plain.size()) != 0)
            return status::kFail;
        sealed = allocate(static_cast<std::uint32_t>(blob.size()));
        if (sealed.data == nullptr)
            return status::kOutOfMemory;
        std::memcpy(sealed.data, blob.constData(), static_cast<std::size_t>(blob.size()));
        return status::kOk;
    }

    Status unprotect(QByteArrayView sealed, QByteArrayView entropy, std::uint32_t flags,
                     ProtectedBuffer& plain) override
    {
        plain = {};
        if ((flags & ~kUiForbidden) != 0)
            return status::kNotSupported;
        ByteReader reader(sealed);
        std::uint16_t descriptionSize = 0;
        QByteArrayView description;
        QByteArrayView nonce;
        if (!reader.expect(QByteArrayView(kBlobMagic, kMagicSize)) || !reader.u16(descriptionSize) ||
            descriptionSize > kMaxDescriptionSize || !reader.bytes(descriptionSize, description) ||
            !reader.bytes(kNonceSize, nonce) || reader.remaining() < kTagSize)
            return status::kInvalidData;
        QByteArray const aad = associatedData(sealed.first(reader.position() - kNonceSize), entropy);
        QByteArrayView const body = reader.rest();
        qsizetype const cipherSize = body.size() - kTagSize;

        QByteArray key;
        WipeOnExit keyWipe(key);
        if (masterKey(false, key) != status::kOk)
            return status::kInvalidData;
        ProtectedBuffer out = allocate(static_cast<std::uint32_t>(cipherSize));
        if (out.data == nullptr && cipherSize > 0)
            return status::kOutOfMemory;
        GcmContext gcm;
        auto const* bytes = reinterpret_cast<unsigned char const*>(body.data());
        if (mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES,
                               reinterpret_cast<unsigned char const*>(key.constData()), kMasterKeySize * 8) != 0 ||
            mbedtls_gcm_auth_decrypt(
                gcm.get(), static_cast<std::size_t>(cipherSize), reinterpret_cast<unsigned char const*>(nonce.data()),
                kNonceSize, reinterpret_cast<unsigned char const*>(aad.constData()),
                static_cast<std::size_t>(aad.size()), bytes + cipherSize, kTagSize, bytes, out.data) != 0) {
            zeroize(out.data, out.size);
            release(out);
            return status::kInvalidData;
        }
        plain = out;
        return status::kOk;
    }

private:
    // Reads the master key; with `create`, makes it first when there is none. Two processes
    // racing here both end up with the one key that was linked into place first.
    Status masterKey(bool create, QByteArray& key) const
    {
        QString const path = QDir(folder_).filePath(QLatin1String(kMasterKeyFile));
        int error = privatefiles::read(path, kMasterKeySize, key);
        if (error == ENOENT && create) {
            if (privatefiles::ensureFolder(folder_) != 0)
                return status::kAccessDenied;
            QByteArray fresh(kMasterKeySize, '\0');
            WipeOnExit freshWipe(fresh);
            if (!fillRandom(fresh.data(), static_cast<std::size_t>(fresh.size())))
                return status::kFail;
            error = privatefiles::create(path, fresh);
            if (error != 0 && error != EEXIST)
                return status::kAccessDenied;
            error = privatefiles::read(path, kMasterKeySize, key);
        }
        if (error == ENOENT)
            return status::kNotFound;
        if (error != 0)
            return status::kAccessDenied;
        if (key.size() != kMasterKeySize)
            return status::kInvalidData;
        return status::kOk;
    }

    QString folder_;
};

} // namespace

void DataProtection::release(ProtectedBuffer& buffer)
{
    std::free(buffer.data);
    buffer = {};
}

ProtectedBuffer DataProtection::allocate(std::uint32_t size)
{
    ProtectedBuffer buffer;
    buffer.data = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    buffer.size = buffer.data != nullptr ? size : 0;
    return buffer;
}

DataProtection& DataProtection::instance()
{
    if (DataProtection* replaced = testInstance.load())
        return *replaced;
    static FileDataProtection perUser(defaultFolder());
    return perUser;
}

void DataProtection::setInstanceForTesting(DataProtection* protection)
{
    testInstance.store(protection);
}

std::unique_ptr<DataProtection> DataProtection::createForFolder(QString const& folder)
{
    return std::make_unique<FileDataProtection>(folder);
}

QString DataProtection::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/brennholt/protect");
}

Status DataProtection::seal(QByteArrayView plain, QByteArrayView entropy, QByteArray& sealed,
                            QString const& description)
{
    DataProtection& protection = instance();
    ProtectedBuffer out;
    Status const result = protection.protect(plain, description, entropy, kUiForbidden, out);
    if (result == status::kOk)
        sealed = QByteArray(reinterpret_cast<char const*>(out.data), out.size);
    protection.release(out);
    return result;
}

Status DataProtection::open(QByteArrayView sealed, QByteArrayView entropy, QByteArray& plain)
{
    DataProtection& protection = instance();
    ProtectedBuffer out;
    Status const result = protection.unprotect(sealed, entropy, kUiForbidden, out);
    if (result == status::kOk)
        plain = QByteArray(reinterpret_cast<char const*>(out.data), out.size);
    zeroize(out.data, out.size);
    protection.release(out);
    return result;
}

} // namespace krv
