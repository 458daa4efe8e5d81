// The two layouts read back from disk: a sealed blob of the data protection and a key file of
// the software key storage, both under a fixed master key in a private folder. Bit 0 of the
// first byte picks the layout; the rest is the blob or the file. An opened blob is exactly the
// header, the plaintext and the tag, and fails under other entropy or with its tag altered; an
// opened key file keeps its properties, exports a P-256 point and signs what that point verifies.
#include "platform/data_protection.h"
#include "platform/key_storage.h"
#include "platform/private_files.h"

#include "tests/support/fuzz_input.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <mbedtls/ecdsa.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using krv::KeyStorage;
using krv::KeyStorageHandle;
using krv::fuzz::require;
namespace status = krv::status;

constexpr char kEntropy[] = "fuzz entropy";
constexpr char kKeyName[] = "fuzz-key";
// The fixed part of a blob, 34 bytes. A description of 258 bytes and a plaintext of 10 give a blob
// of 34 + 258 + 10 = 302.
constexpr qsizetype kBlobOverhead = 4 + 2 + 12 + 16;

// Members are destroyed in reverse order, so the storage and the protection are gone before the
// folder that holds their files is removed. Keep dir first.
struct Stores {
    QTemporaryDir dir;
    std::unique_ptr<krv::DataProtection> protection;
    std::unique_ptr<KeyStorage> storage;
    KeyStorageHandle provider = 0;
    QString keyFile;
};

// Built on the first call, which LLVMFuzzerInitialize makes after its application object exists;
// the stores are therefore also destroyed before that object.
Stores& stores()
{
    static Stores s;
    return s;
}

// Makes a real key with the given properties, takes a copy of its file and deletes the key again,
// so that the next call can create one under the same name. It needs s.keyFile, which
// LLVMFuzzerInitialize finds beforehand.
QByteArray keyFileBytes(Stores& s, std::uint32_t exportPolicy, std::uint32_t usage)
{
    KeyStorageHandle key = 0;
    require(s.storage->createPersistedKey(s.provider, key, QLatin1String(KeyStorage::kAlgorithmEcdsaP256),
                                          QLatin1String(kKeyName), 0, 0) == status::kOk);
    require(s.storage->setProperty(key, QLatin1String(KeyStorage::kExportPolicyProperty),
                                   reinterpret_cast<unsigned char const*>(&exportPolicy), 4, 0) == status::kOk);
    require(s.storage->setProperty(key, QLatin1String(KeyStorage::kKeyUsageProperty),
                                   reinterpret_cast<unsigned char const*>(&usage), 4, 0) == status::kOk);
    require(s.storage->finalizeKey(key, 0) == status::kOk);
    QByteArray file;
    require(krv::privatefiles::read(s.keyFile, 4096, file) == 0);
    require(s.storage->deleteKey(key, 0) == status::kOk);
    return file;
}

void writeSeeds(Stores& s, QString const& folder)
{
    QByteArray sealed;
    require(krv::DataProtection::seal("a remembered password", kEntropy, sealed, QStringLiteral("note")) ==
            status::kOk);
    // The leading byte is the layout choice that LLVMFuzzerTestOneInput strips off: 0 for a blob,
    // 1 for a key file.
    krv::fuzz::writeSeed(folder, QStringLiteral("sealed-blob"), QByteArray(1, '\0') + sealed);
    require(krv::DataProtection::seal({}, kEntropy, sealed) == status::kOk);
    krv::fuzz::writeSeed(folder, QStringLiteral("sealed-empty"), QByteArray(1, '\0') + sealed);
    krv::fuzz::writeSeed(folder, QStringLiteral("key-signing"),
                         QByteArray(1, '\1') + keyFileBytes(s, 0, KeyStorage::kAllowSigning));
    krv::fuzz::writeSeed(folder, QStringLiteral("key-all-usages"),
                         QByteArray(1, '\1') + keyFileBytes(s, KeyStorage::kAllowExport, KeyStorage::kAllowAllUsages));
}

void checkSealedBlob(QByteArray const& blob)
{
    QByteArray plain;
    if (krv::DataProtection::open(blob, kEntropy, plain) != status::kOk)
        return;
    // The two bytes at offset 4 hold the description size, high byte first: 0x01 0x02 is 258. The
    // casts keep a byte such as 0xFF from being sign-extended. Indexing here relies on open having
    // refused anything shorter than the header.
    std::uint16_t const descriptionSize = std::uint16_t((std::uint8_t(blob[4]) << 8) | std::uint8_t(blob[5]));
    require(blob.size() == kBlobOverhead + descriptionSize + plain.size());
    QByteArray again;
    require(krv::DataProtection::open(blob, "other entropy", again) == status::kInvalidData);
    // The copy detaches on the first write, so blob itself stays unchanged.
    QByteArray altered = blob;
    // The tag ends the blob, and flipping its lowest bit gives a different byte whatever the value
    // was, such as 0x5A to 0x5B.
    altered[altered.size() - 1] = char(altered.back() ^ 1);
    require(krv::DataProtection::open(altered, kEntropy, again) == status::kInvalidData);
}

// Checks a signature with mbedtls directly and not through the key storage, so a mistake there
// cannot confirm itself. The signature is r and then s, 32 big-endian bytes each, and the hash is
// 32 bytes.
bool verifies(unsigned char const* blob, unsigned char const* hash, unsigned char const* signature)
{
    mbedtls_ecp_group group;
    mbedtls_ecp_point q;
    mbedtls_mpi r, s;
    // All four are initialised before the chain of calls below, because that chain can stop at any
    // step and the frees run regardless.
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    unsigned char point[65] = {0x04};
    // The blob has 8 bytes before the two 32-byte coordinates. With 0x04 in front, which marks an
    // uncompressed point, they make the 65 bytes that mbedtls reads.
    std::memcpy(point + 1, blob + 8, 64);
    bool const ok = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
                    mbedtls_ecp_point_read_binary(&group, &q, point, sizeof point) == 0 &&
                    mbedtls_mpi_read_binary(&r, signature, 32) == 0 &&
                    mbedtls_mpi_read_binary(&s, signature + 32, 32) == 0 &&
                    mbedtls_ecdsa_verify(&group, hash, 32, &q, &r, &s) == 0;
    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&r);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&group);
    return ok;
}

void checkKeyFile(Stores& s, QByteArray const& file)
{
    // An input that opens ends with freeObject and not with deleteKey, so its file can still be
    // here. The result goes unchecked because there may be nothing to remove.
    krv::privatefiles::remove(s.keyFile);
    require(krv::privatefiles::create(s.keyFile, file) == 0);
    KeyStorageHandle key = 0;
    krv::Status const opened = s.storage->openKey(s.provider, key, QLatin1String(kKeyName), 0, 0);
    if (opened != status::kOk) {
        // A file that is refused must leave the handle at 0, which is why this path has nothing to
        // free.
        require(opened == status::kBadData && key == 0);
        return;
    }
    std::uint32_t value = 0;
    std::uint32_t written = 0;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    require(s.storage->getProperty(key, QLatin1String(KeyStorage::kExportPolicyProperty), out, 4, written, 0) ==
                status::kOk &&
            written == 4);
    // Copied before the next call, since out still points at value and the usage overwrites it.
    std::uint32_t policy = value;
    require(s.storage->getProperty(key, QLatin1String(KeyStorage::kKeyUsageProperty), out, 4, written, 0) ==
            status::kOk);
    std::uint32_t const usage = value;
    // The header is big-endian on disk; the properties are host values.
    auto const bigEndian = [&](int at) {
        return (std::uint32_t(std::uint8_t(file[at])) << 24) | (std::uint32_t(std::uint8_t(file[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(file[at + 2])) << 8) | std::uint8_t(file[at + 3]);
    };
    // Offset 4 holds the export policy and offset 8 the usage. Bytes 00 00 00 02 at offset 8 must
    // come back as the property value 2.
    require(policy == bigEndian(4) && usage == bigEndian(8));
    unsigned char blob[KeyStorage::kEccPublicBlobSize];
    require(s.storage->exportKey(key, 0, QLatin1String(KeyStorage::kEccPublicBlob), blob, sizeof blob, written, 0) ==
                status::kOk &&
            written == sizeof blob);
    // Hashing the file gives a 32-byte digest that changes with the input yet is the same on
    // replay.
    QByteArray const hash = QCryptographicHash::hash(file, QCryptographicHash::Sha256);
    unsigned char signature[KeyStorage::kP256SignatureSize];
    krv::Status const signedStatus =
        s.storage->signHash(key, reinterpret_cast<unsigned char const*>(hash.constData()), 32, signature,
                            sizeof signature, written, KeyStorage::kSilentFlag);
    // The usage comes from the fuzzed file, so both outcomes occur: without the signing bit the
    // key must refuse, with it the signature must verify under the exported point.
    if ((usage & KeyStorage::kAllowSigning) == 0)
        require(signedStatus == status::kPermission);
    else
        require(signedStatus == status::kOk &&
                verifies(blob, reinterpret_cast<unsigned char const*>(hash.constData()), signature));
    // Frees the handle for each opened key, so that handles do not pile up over a long run in one
    // process.
    require(s.storage->freeObject(key) == status::kOk);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    Stores& s = stores();
    require(s.dir.isValid());
    QString const protect = s.dir.filePath(QStringLiteral("protect"));
    require(krv::privatefiles::ensureFolder(protect) == 0);
    // A fixed master key, so that the recorded seeds open in every run.
    require(krv::privatefiles::create(QDir(protect).filePath(QStringLiteral("master.key")), QByteArray(32, '\x5a')) ==
            0);
    s.protection = krv::DataProtection::createForFolder(protect);
    // Receives a plain pointer while s.protection keeps ownership, so that member must not be
    // reset as long as inputs are being run.
    krv::DataProtection::setInstanceForTesting(s.protection.get());
    s.storage = KeyStorage::createForFolder(s.dir.filePath(QStringLiteral("keys")));
    require(s.storage->openStorageProvider(s.provider, QLatin1String(KeyStorage::kSoftwareProvider), 0) == status::kOk);
    // Where the provider keeps the key of that name: found by making it once.
    KeyStorageHandle key = 0;
    require(s.storage->createPersistedKey(s.provider, key, QLatin1String(KeyStorage::kAlgorithmEcdsaP256),
                                          QLatin1String(kKeyName), 0, 0) == status::kOk &&
            s.storage->finalizeKey(key, 0) == status::kOk);
    // The folders under keys are named by the provider, so each is searched for fuzz-key.key
    // instead of assuming a name.
    for (QString const& sub : QDir(s.dir.filePath(QStringLiteral("keys"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (QString const path = s.dir.filePath(QStringLiteral("keys/%1/%2.key").arg(sub, QLatin1String(kKeyName)));
            QFile::exists(path))
            s.keyFile = path;
    // Only the path is kept. The key is deleted so that its name is free when writeSeeds creates
    // keys under it.
    require(!s.keyFile.isEmpty() && s.storage->deleteKey(key, 0) == status::kOk);
    // Comes last because writeSeeds needs the protection instance, the open provider and the key
    // file's path.
    krv::fuzz::recordSeedsIfAsked([&](QString const& folder) { writeSeeds(s, folder); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // An input of one byte gives an empty body, so an empty blob and an empty key file are tried
    // too.
    QByteArray const body(reinterpret_cast<char const*>(data + 1), qsizetype(size - 1));
    if ((data[0] & 1) == 0)
        checkSealedBlob(body);
    else
        checkKeyFile(stores(), body);
    return 0;
}
