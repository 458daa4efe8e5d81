#include "platform/key_storage.h"

#include "core/byte_stream.h"
#include "core/secure_bytes.h"
#include "platform/data_protection.h"
#include "platform/private_files.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace krv {
namespace {

// Key file: "KVK1", u32 export policy, u32 key usage, u32 sealed size, the private scalar
// sealed by data protection. The entropy binds the provider, the name and the header, so a
// file copied to another name or with altered properties does not open.
constexpr char kKeyFileMagic[] = "KVK1";
constexpr qsizetype kKeyFileMagicSize = 4;
constexpr char kKeyEntropyLabel[] = "Korvane key storage v1|";
constexpr char kKeyFileSuffix[] = ".key";
constexpr qsizetype kMaxKeyFileSize = 4096;
constexpr qsizetype kMaxKeyNameLength = 200;
constexpr std::uint32_t kMaxHashSize = 64;
constexpr char kSoftwareFolder[] = "software";
constexpr char kEmulatedTpmFolder[] = "tpm-emulated";

std::atomic<KeyStorage*> testInstance{nullptr};

int randomCallback(void*, unsigned char* out, std::size_t size)
{
    return fillRandom(out, size) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

// Names are file names: letters, digits, '.', '_' and '-', not starting with '.'.
bool validKeyName(QString const& name)
{
    if (name.isEmpty() || name.size() > kMaxKeyNameLength || name.front() == QLatin1Char('.'))
        return false;
    for (QChar const c : name) {
        char16_t const u = c.unicode();
        bool const ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                        u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool readWord(unsigned char const* input, std::uint32_t size, std::uint32_t& value)
{
    if (input == nullptr || size != KeyStorage::kPropertySize)
        return false;
    std::memcpy(&value, input, sizeof value);
    return true;
}

Status writeWord(std::uint32_t value, unsigned char* output, std::uint32_t outputSize, std::uint32_t& written)
{
    written = KeyStorage::kPropertySize;
    if (output == nullptr)
        return status::kOk;
    if (outputSize < KeyStorage::kPropertySize)
        return status::kBufferTooSmall;
    std::memcpy(output, &value, sizeof value);
    return status::kOk;
}

void putLittleEndian(unsigned char* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

class Mpi {
public:
    Mpi() { mbedtls_mpi_init(&value_); }
    ~Mpi() { mbedtls_mpi_free(&value_); }
    Mpi(Mpi const&) = delete;
    Mpi& operator=(Mpi const&) = delete;
    mbedtls_mpi* get() { return &value_; }

private:
    mbedtls_mpi value_;
};

struct KeyObject {
    KeyObject() { mbedtls_ecp_keypair_init(&pair); }
    ~KeyObject() { mbedtls_ecp_keypair_free(&pair); }
    KeyObject(KeyObject const&) = delete;
    KeyObject& operator=(KeyObject const&) = delete;

    QString folder;
    QString name;
    bool finalized = false;
    std::uint32_t exportPolicy = 0;
    std::uint32_t keyUsage = KeyStorage::kAllowAllUsages;
    mbedtls_ecp_keypair pair;

    QString path() const { return QDir(folder).filePath(name + QLatin1String(kKeyFileSuffix)); }
};

struct StorageObject {
    bool isProvider = false;
    bool hardware = false;
    QString folder;                 // provider: its key folder
    std::unique_ptr<KeyObject> key; // key objects only
};

QByteArray keyHeader(KeyObject const& key)
{
    QByteArray header;
    ByteWriter(header).bytes(QByteArrayView(kKeyFileMagic, kKeyFileMagicSize)).u32(key.exportPolicy).u32(key.keyUsage);
    return header;
}

QByteArray keyEntropy(KeyObject const& key, QByteArrayView header)
{
    return QByteArray(kKeyEntropyLabel) + QDir(key.folder).dirName().toUtf8() + '|' + key.name.toUtf8() + '|' +
           header.toByteArray();
}

// Software key storage: one private file per key, the private scalar sealed.
class FileKeyStorage final : public KeyStorage {
public:
    FileKeyStorage(QString folder, bool emulateTpm) : folder_(std::move(folder)), emulateTpm_(emulateTpm) {}

    Status openStorageProvider(KeyStorageHandle& provider, QString const& name, std::uint32_t flags) override
    {
        provider = 0;
        if (flags != 0)
            return status::kBadFlags;
        StorageObject object;
        object.isProvider = true;
        if (name == QLatin1String(kSoftwareProvider)) {
            object.folder = QDir(folder_).filePath(QLatin1String(kSoftwareFolder));
        } else if (name == QLatin1String(kPlatformProvider)) {
            if (!emulateTpm_)
                return status::kDeviceNotReady;
            object.hardware = true;
            object.folder = QDir(folder_).filePath(QLatin1String(kEmulatedTpmFolder));
        } else {
            return status::kProviderDllFail;
        }
        std::lock_guard lock(mutex_);
        provider = add(std::move(object));
        return status::kOk;
    }

    Status getProperty(KeyStorageHandle handle, QString const& property, unsigned char* output,
                       std::uint32_t outputSize, std::uint32_t& written, std::uint32_t flags) override
    {
        written = 0;
        if (flags != 0)
            return status::kBadFlags;
        std::lock_guard lock(mutex_);
        StorageObject* object = find(handle);
        if (object == nullptr)
            return status::kInvalidParameter;
        if (object->isProvider) {
            if (property != QLatin1String(kImplTypeProperty))
                return status::kNotSupported;
            return writeWord(object->hardware ? kImplHardware : kImplSoftware, output, outputSize, written);
        }
        if (property == QLatin1String(kExportPolicyProperty))
            return writeWord(object->key->exportPolicy, output, outputSize, written);
        if (property == QLatin1String(kKeyUsageProperty))
            return writeWord(object->key->keyUsage, output, outputSize, written);
        return status::kNotSupported;
    }

    Status setProperty(KeyStorageHandle handle, QString const& property, unsigned char const* input,
                       std::uint32_t inputSize, std::uint32_t flags) override
    {
        return withKey(handle, flags, 0, [&](KeyObject& key) {
            std::uint32_t* target = nullptr;
            if (property == QLatin1String(kExportPolicyProperty))
                target = &key.exportPolicy;
            else if (property == QLatin1String(kKeyUsageProperty))
                target = &key.keyUsage;
            else
                return status::kNotSupported;
            if (key.finalized)
                return status::kPermission; // properties are fixed once the key exists
            std::uint32_t value = 0;
            if (!readWord(input, inputSize, value))
                return status::kInvalidParameter;
            *target = value;
            return status::kOk;
        });
    }

    Status createPersistedKey(KeyStorageHandle provider, KeyStorageHandle& keyHandle, QString const& algorithm,
                              QString const& name, std::uint32_t legacyKeySpec, std::uint32_t flags) override
    {
        keyHandle = 0;
        if (flags != 0)
            return status::kBadFlags;
        if (algorithm != QLatin1String(kAlgorithmEcdsaP256))
            return status::kNotSupported;
        if (legacyKeySpec != 0 || !validKeyName(name))
            return status::kInvalidParameter;
        std::lock_guard lock(mutex_);
        StorageObject* owner = find(provider);
        if (owner == nullptr || !owner->isProvider)
            return status::kInvalidParameter;
        StorageObject object;
        object.key = std::make_unique<KeyObject>();
        object.key->folder = owner->folder;
        object.key->name = name;
        if (QFileInfo::exists(object.key->path()))
            return status::kKeyExists;
        keyHandle = add(std::move(object));
        return status::kOk;
    }

    Status finalizeKey(KeyStorageHandle handle, std::uint32_t flags) override
    {
        return withKey(handle, flags, 0,
                       [](KeyObject& key) { return key.finalized ? status::kInvalidParameter : persist(key); });
    }

    // Generates the key pair and writes its file, sealed, under a name nobody holds yet.
    static Status persist(KeyObject& key)
    {
        if (mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, &key.pair, randomCallback, nullptr) != 0)
            return status::kFail;
        unsigned char scalar[kP256CoordinateSize];
        std::size_t scalarSize = 0;
        int const written = mbedtls_ecp_write_key_ext(&key.pair, &scalarSize, scalar, sizeof scalar);
        QByteArray plain(reinterpret_cast<char const*>(scalar), static_cast<qsizetype>(scalarSize));
        zeroize(scalar, sizeof scalar);
        WipeOnExit plainWipe(plain);
        if (written != 0 || scalarSize != kP256CoordinateSize)
            return status::kFail;
        QByteArray file = keyHeader(key);
        QByteArray sealed;
        if (DataProtection::seal(plain, keyEntropy(key, file), sealed) != status::kOk)
            return status::kFail;
        ByteWriter(file).u32(static_cast<std::uint32_t>(sealed.size())).bytes(sealed);
        if (privatefiles::ensureFolder(key.folder) != 0)
            return status::kAccessDenied;
        int const error = privatefiles::create(key.path(), file);
        if (error == EEXIST)
            return status::kKeyExists;
        if (error != 0)
            return status::kAccessDenied;
        key.finalized = true;
        return status::kOk;
    }

    Status openKey(KeyStorageHandle provider, KeyStorageHandle& keyHandle, QString const& name,
                   std::uint32_t legacyKeySpec, std::uint32_t flags) override
    {
        keyHandle = 0;
        if ((flags & ~kSilentFlag) != 0)
            return status::kBadFlags;
        if (legacyKeySpec != 0)
            return status::kInvalidParameter;
        std::lock_guard lock(mutex_);
        StorageObject* owner = find(provider);
        if (owner == nullptr || !owner->isProvider)
            return status::kInvalidParameter;
        if (!validKeyName(name))
            return status::kBadKeyset;
        StorageObject object;
        object.key = std::make_unique<KeyObject>();
        KeyObject& key = *object.key;
        key.folder = owner->folder;
        key.name = name;
        QByteArray file;
        int const error = privatefiles::read(key.path(), kMaxKeyFileSize, file);
        if (error == ENOENT)
            return status::kBadKeyset;
        if (error != 0)
            return status::kAccessDenied;
        if (Status const loaded = load(key, file); loaded != status::kOk)
            return loaded;
        key.finalized = true;
        keyHandle = add(std::move(object));
        return status::kOk;
    }

    Status exportKey(KeyStorageHandle handle, KeyStorageHandle exportKey, QString const& blobType,
                     unsigned char* output, std::uint32_t outputSize, std::uint32_t& written,
                     std::uint32_t flags) override
    {
        written = 0;
        if (exportKey != 0 || blobType != QLatin1String(kEccPublicBlob))
            return status::kNotSupported; // no wrapping, and no private blob type exists here
        return withKey(handle, flags, 0,
                       [&](KeyObject& key) { return exportPublic(key, output, outputSize, written); });
    }

    static Status exportPublic(KeyObject& key, unsigned char* output, std::uint32_t outputSize, std::uint32_t& written)
    {
        if (!key.finalized)
            return status::kInvalidParameter;
        written = kEccPublicBlobSize;
        if (output == nullptr)
            return status::kOk;
        if (outputSize < kEccPublicBlobSize) {
            written = 0;
            return status::kBufferTooSmall;
        }
        unsigned char point[1 + 2 * kP256CoordinateSize];
        std::size_t pointSize = 0;
        if (mbedtls_ecp_write_public_key(&key.pair, MBEDTLS_ECP_PF_UNCOMPRESSED, &pointSize, point, sizeof point) !=
                0 ||
            pointSize != sizeof point) {
            written = 0;
            return status::kFail;
        }
        putLittleEndian(output, kEccPublicP256Magic);
        putLittleEndian(output + 4, kP256CoordinateSize);
        std::memcpy(output + 8, point + 1, 2 * kP256CoordinateSize);
        return status::kOk;
    }

    Status signHash(KeyStorageHandle handle, unsigned char const* hash, std::uint32_t hashSize,
                    unsigned char* signature, std::uint32_t signatureSize, std::uint32_t& written,
                    std::uint32_t flags) override
    {
        written = 0;
        if (hash == nullptr || hashSize == 0 || hashSize > kMaxHashSize)
            return status::kInvalidParameter;
        return withKey(handle, flags, kSilentFlag,
                       [&](KeyObject& key) { return sign(key, hash, hashSize, signature, signatureSize, written); });
    }

    static Status sign(KeyObject& key, unsigned char const* hash, std::uint32_t hashSize, unsigned char* signature,
                       std::uint32_t signatureSize, std::uint32_t& written)
    {
        if (!key.finalized)
            return status::kInvalidParameter;
        if ((key.keyUsage & kAllowSigning) == 0)
            return status::kPermission;
        if (signature == nullptr) {
            written = kP256SignatureSize;
            return status::kOk;
        }
        if (signatureSize < kP256SignatureSize)
            return status::kBufferTooSmall;
        mbedtls_ecp_group group;
        mbedtls_ecp_group_init(&group);
        Mpi d, r, s;
        mbedtls_ecp_point q;
        mbedtls_ecp_point_init(&q);
        int result = mbedtls_ecp_export(&key.pair, &group, d.get(), &q);
        if (result == 0)
            result = mbedtls_ecdsa_sign(&group, r.get(), s.get(), d.get(), hash, hashSize, randomCallback, nullptr);
        if (result == 0)
            result = mbedtls_mpi_write_binary(r.get(), signature, kP256CoordinateSize);
        if (result == 0)
            result = mbedtls_mpi_write_binary(s.get(), signature + kP256CoordinateSize, kP256CoordinateSize);
        mbedtls_ecp_point_free(&q);
        mbedtls_ecp_group_free(&group);
        if (result != 0) {
            zeroize(signature, kP256SignatureSize);
            return status::kFail;
        }
        written = kP256SignatureSize;
        return status::kOk;
    }

    Status deleteKey(KeyStorageHandle handle, std::uint32_t flags) override
    {
        return withKey(handle, flags, 0, [&](KeyObject& key) {
            if (key.finalized) {
                int const error = privatefiles::remove(key.path());
                if (error == ENOENT)
                    return status::kBadKeyset;
                if (error != 0)
                    return status::kAccessDenied;
            }
            objects_.erase(handle); // destroys `key`; nothing touches it afterwards
            return status::kOk;
        });
    }

    Status freeObject(KeyStorageHandle handle) override
    {
        std::lock_guard lock(mutex_);
        return objects_.erase(handle) == 1 ? status::kOk : status::kInvalidParameter;
    }

private:
    // Reads a key file into `key`: properties from the header, the scalar from the sealed part,
    // the public point computed from it.
    static Status load(KeyObject& key, QByteArrayView file)
    {
        ByteReader reader(file);
        std::uint32_t sealedSize = 0;
        QByteArrayView sealed;
        if (!reader.expect(QByteArrayView(kKeyFileMagic, kKeyFileMagicSize)) || !reader.u32(key.exportPolicy) ||
            !reader.u32(key.keyUsage))
            return status::kBadData;
        QByteArrayView const header = file.first(reader.position());
        if (!reader.u32(sealedSize) || !reader.bytes(sealedSize, sealed) || !reader.atEnd())
            return status::kBadData;
        QByteArray scalar;
        WipeOnExit scalarWipe(scalar);
        if (DataProtection::open(sealed, keyEntropy(key, header), scalar) != status::kOk ||
            scalar.size() != qsizetype(kP256CoordinateSize))
            return status::kBadData;
        if (mbedtls_ecp_read_key(MBEDTLS_ECP_DP_SECP256R1, &key.pair,
                                 reinterpret_cast<unsigned char const*>(scalar.constData()),
                                 static_cast<std::size_t>(scalar.size())) != 0 ||
            mbedtls_ecp_keypair_calc_public(&key.pair, randomCallback, nullptr) != 0)
            return status::kBadData;
        return status::kOk;
    }

    // Runs `body` on a key object under the lock, after the flag and handle checks.
    template <typename Body>
    Status withKey(KeyStorageHandle handle, std::uint32_t flags, std::uint32_t allowedFlags, Body body)
    {
        if ((flags & ~allowedFlags) != 0)
            return status::kBadFlags;
        std::lock_guard lock(mutex_);
        KeyObject* key = findKey(handle);
        if (key == nullptr)
            return status::kInvalidParameter;
        return body(*key);
    }

    KeyStorageHandle add(StorageObject object)
    {
        KeyStorageHandle const handle = next_++;
        objects_.emplace(handle, std::move(object));
        return handle;
    }

    StorageObject* find(KeyStorageHandle handle)
    {
        auto const it = objects_.find(handle);
        return it == objects_.end() ? nullptr : &it->second;
    }

    KeyObject* findKey(KeyStorageHandle handle)
    {
        StorageObject* object = find(handle);
        return object == nullptr || object->isProvider ? nullptr : object->key.get();
    }

    QString const folder_;
    bool const emulateTpm_;
    std::mutex mutex_;
    std::map<KeyStorageHandle, StorageObject> objects_;
    KeyStorageHandle next_ = 1;
};

} // namespace

KeyStorage& KeyStorage::instance()
{
    if (KeyStorage* replaced = testInstance.load())
        return *replaced;
    static FileKeyStorage perUser(defaultFolder(), false);
    return perUser;
}

void KeyStorage::setInstanceForTesting(KeyStorage* storage)
{
    testInstance.store(storage);
}

std::unique_ptr<KeyStorage> KeyStorage::createForFolder(QString const& folder, bool emulateTpm)
{
    return std::make_unique<FileKeyStorage>(folder, emulateTpm);
}

QString KeyStorage::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/brennholt/keys");
}

} // namespace krv
