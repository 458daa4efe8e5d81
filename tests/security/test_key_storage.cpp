#include "platform/key_storage.h"

#include "platform/data_protection.h"
#include "tests/security/identity_support.h"
#include "tests/support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <mbedtls/ecp.h>

#include <cstring>

#include <sys/random.h>
#include <sys/stat.h>

using krv::KeyStorage;
using krv::KeyStorageHandle;
using krv::Status;
namespace status = krv::status;

namespace {

QString const kSoftware = QLatin1String(KeyStorage::kSoftwareProvider);
QString const kPlatform = QLatin1String(KeyStorage::kPlatformProvider);
QString const kExportPolicy = QLatin1String(KeyStorage::kExportPolicyProperty);
QString const kKeyUsage = QLatin1String(KeyStorage::kKeyUsageProperty);
QString const kAlgorithm = QLatin1String(KeyStorage::kAlgorithmEcdsaP256);
QString const kPublicBlob = QLatin1String(KeyStorage::kEccPublicBlob);

mode_t modeOf(QString const& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

Status setWord(KeyStorage& storage, KeyStorageHandle key, QString const& property, std::uint32_t value)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    return storage.setProperty(key, property, bytes, sizeof bytes, 0);
}

std::uint32_t wordOf(KeyStorage& storage, KeyStorageHandle object, QString const& property, Status& result)
{
    std::uint32_t value = 0;
    std::uint32_t written = 0;
    result = storage.getProperty(object, property, reinterpret_cast<unsigned char*>(&value), sizeof value, written, 0);
    return written == 4 ? value : ~0u;
}

QByteArray exportBlob(KeyStorage& storage, KeyStorageHandle key)
{
    unsigned char blob[KeyStorage::kEccPublicBlobSize];
    std::uint32_t written = 0;
    if (storage.exportKey(key, 0, kPublicBlob, blob, sizeof blob, written, 0) != status::kOk)
        return {};
    return QByteArray(reinterpret_cast<char const*>(blob), written);
}

QByteArray spkiOf(QByteArray const& blob)
{
    return QByteArray::fromHex("3059301306072a8648ce3d020106082a8648ce3d03010703420004") + blob.mid(8);
}

// DER of a raw r || s signature, for the independent verifier.
QByteArray derOf(QByteArray const& raw)
{
    auto integer = [](QByteArray value) {
        while (value.size() > 1 && value[0] == '\0')
            value.remove(0, 1);
        if (static_cast<unsigned char>(value[0]) >= 0x80)
            value.prepend('\0');
        return QByteArray(1, '\x02') + char(value.size()) + value;
    };
    QByteArray const content = integer(raw.left(32)) + integer(raw.mid(32));
    return QByteArray(1, '\x30') + char(content.size()) + content;
}

// Whether any 32-byte window of `file`, read either way round, is the private scalar of the
// public point `blob`.
bool containsPrivateScalar(QByteArray const& file, QByteArray const& blob)
{
    QByteArray const point = QByteArray(1, '\x04') + blob.mid(8);
    for (int reversed = 0; reversed < 2; ++reversed) {
        QByteArray bytes = file;
        if (reversed)
            std::reverse(bytes.begin(), bytes.end());
        for (qsizetype at = 0; at + 32 <= bytes.size(); ++at) {
            mbedtls_ecp_keypair pair;
            mbedtls_ecp_keypair_init(&pair);
            unsigned char out[65];
            std::size_t size = 0;
            auto rng = [](void*, unsigned char* buffer, std::size_t length) {
                return ::getrandom(buffer, length, 0) == ssize_t(length) ? 0 : -1;
            };
            bool const match =
                mbedtls_ecp_read_key(MBEDTLS_ECP_DP_SECP256R1, &pair,
                                     reinterpret_cast<unsigned char const*>(bytes.constData() + at), 32) == 0 &&
                mbedtls_ecp_keypair_calc_public(&pair, rng, nullptr) == 0 &&
                mbedtls_ecp_write_public_key(&pair, MBEDTLS_ECP_PF_UNCOMPRESSED, &size, out, sizeof out) == 0 &&
                QByteArray(reinterpret_cast<char const*>(out), qsizetype(size)) == point;
            mbedtls_ecp_keypair_free(&pair);
            if (match)
                return true;
        }
    }
    return false;
}

} // namespace

class KeyStorageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void providers_data();
    void providers();
    void keyLifecycle();
    void keyFileIsPrivateAndSealed();
    void nameIsNeverOverwritten();
    void propertiesAreFixedOnceFinalized();
    void tamperedOrMovedKeyFileDoesNotOpen_data();
    void tamperedOrMovedKeyFileDoesNotOpen();
    void signingNeedsTheSigningUsage();
    void providersKeepTheirKeysApart();
    void buffersAndArguments();

private:
    // A finalized key with the given properties in `provider`.
    KeyStorageHandle makeKey(KeyStorageHandle provider, QString const& name,
                             std::uint32_t usage = KeyStorage::kAllowSigning);
    QString keyFile(QString const& name) const { return folder_ + QStringLiteral("/software/") + name + ".key"; }

    QTemporaryDir dir_;
    QString folder_;
    int round_ = 0;
    std::unique_ptr<KeyStorage> storage_;
    KeyStorageHandle software_ = 0;
};

void KeyStorageTest::init()
{
    folder_ = dir_.filePath(QStringLiteral("keys-%1").arg(++round_));
    storage_ = KeyStorage::createForFolder(folder_, true);
    QCOMPARE(storage_->openStorageProvider(software_, kSoftware, 0), status::kOk);
}

KeyStorageHandle KeyStorageTest::makeKey(KeyStorageHandle provider, QString const& name, std::uint32_t usage)
{
    KeyStorageHandle key = 0;
    if (storage_->createPersistedKey(provider, key, kAlgorithm, name, 0, 0) != status::kOk ||
        setWord(*storage_, key, kExportPolicy, 0) != status::kOk ||
        setWord(*storage_, key, kKeyUsage, usage) != status::kOk || storage_->finalizeKey(key, 0) != status::kOk)
        return 0;
    return key;
}

void KeyStorageTest::providers_data()
{
    QTest::addColumn<bool>("emulateTpm");
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint32>("openStatus");
    QTest::addColumn<quint32>("implType");
    QTest::newRow("software") << false << kSoftware << status::kOk << KeyStorage::kImplSoftware;
    QTest::newRow("no TPM on Linux") << false << kPlatform << status::kDeviceNotReady << 0u;
    QTest::newRow("emulated TPM") << true << kPlatform << status::kOk << KeyStorage::kImplHardware;
    QTest::newRow("unknown provider") << true << QStringLiteral("Other Provider") << status::kProviderDllFail << 0u;
}

void KeyStorageTest::providers()
{
    QFETCH(bool, emulateTpm);
    QFETCH(QString, name);
    QFETCH(quint32, openStatus);
    QFETCH(quint32, implType);
    auto storage = KeyStorage::createForFolder(folder_, emulateTpm);
    KeyStorageHandle provider = 0;
    QCOMPARE(storage->openStorageProvider(provider, name, 0), openStatus);
    QCOMPARE(provider == 0, openStatus != status::kOk);
    if (provider == 0)
        return;
    std::uint32_t written = 0;
    QCOMPARE(storage->getProperty(provider, QLatin1String(KeyStorage::kImplTypeProperty), nullptr, 0, written, 0),
             status::kOk);
    QCOMPARE(written, 4u);
    Status result = status::kFail;
    QCOMPARE(wordOf(*storage, provider, QLatin1String(KeyStorage::kImplTypeProperty), result), implType);
    QCOMPARE(result, status::kOk);
    QCOMPARE(storage->freeObject(provider), status::kOk);
    QCOMPARE(storage->freeObject(provider), status::kInvalidParameter);
}

void KeyStorageTest::keyLifecycle()
{
    KeyStorageHandle key = makeKey(software_, QStringLiteral("Korvane.identity.one"));
    QVERIFY(key != 0);
    std::uint32_t size = 0;
    QCOMPARE(storage_->exportKey(key, 0, kPublicBlob, nullptr, 0, size, 0), status::kOk);
    QCOMPARE(size, KeyStorage::kEccPublicBlobSize);
    QByteArray const blob = exportBlob(*storage_, key);
    QCOMPARE(blob.size(), 72);
    QCOMPARE(blob.left(8), QByteArray::fromHex("4543533120000000")); // "ECS1", 32, little-endian

    // The reopened key is the same key: same public blob, and its signature verifies.
    QCOMPARE(storage_->freeObject(key), status::kOk);
    QCOMPARE(storage_->openKey(software_, key, QStringLiteral("Korvane.identity.one"), 0, KeyStorage::kSilentFlag),
             status::kOk);
    QCOMPARE(exportBlob(*storage_, key), blob);
    Status result = status::kFail;
    QCOMPARE(wordOf(*storage_, key, kKeyUsage, result), KeyStorage::kAllowSigning);
    QCOMPARE(wordOf(*storage_, key, kExportPolicy, result), 0u);
    QByteArray const message("statement");
    QByteArray const digest = QCryptographicHash::hash(message, QCryptographicHash::Sha256);
    unsigned char raw[64];
    std::uint32_t written = 0;
    QCOMPARE(storage_->signHash(key, reinterpret_cast<unsigned char const*>(digest.constData()), 32, raw, sizeof raw,
                                written, KeyStorage::kSilentFlag),
             status::kOk);
    QCOMPARE(written, 64u);
    QVERIFY(
        krv::test::verifiesWithSpki(spkiOf(blob), message, derOf(QByteArray(reinterpret_cast<char const*>(raw), 64))));
    QVERIFY(
        !krv::test::verifiesWithSpki(spkiOf(blob), "other", derOf(QByteArray(reinterpret_cast<char const*>(raw), 64))));

    // Deleting removes the file and releases the handle.
    QCOMPARE(storage_->deleteKey(key, 0), status::kOk);
    QVERIFY(!QFile::exists(keyFile(QStringLiteral("Korvane.identity.one"))));
    QCOMPARE(storage_->freeObject(key), status::kInvalidParameter);
    QCOMPARE(storage_->openKey(software_, key, QStringLiteral("Korvane.identity.one"), 0, KeyStorage::kSilentFlag),
             status::kBadKeyset);
    QCOMPARE(key, KeyStorageHandle(0));
}

void KeyStorageTest::keyFileIsPrivateAndSealed()
{
    KeyStorageHandle const key = makeKey(software_, QStringLiteral("Korvane.identity.disk"));
    QVERIFY(key != 0);
    QCOMPARE(modeOf(folder_), mode_t(0700));
    QCOMPARE(modeOf(folder_ + QStringLiteral("/software")), mode_t(0700));
    QString const path = keyFile(QStringLiteral("Korvane.identity.disk"));
    QCOMPARE(modeOf(path), mode_t(0600));
    QCOMPARE(QDir(folder_ + QStringLiteral("/software")).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("Korvane.identity.disk.key")});
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!containsPrivateScalar(file.readAll(), exportBlob(*storage_, key)));
    // The sealing master key is private too.
    QString const master = krv::DataProtection::defaultFolder();
    QCOMPARE(modeOf(master), mode_t(0700));
    QCOMPARE(modeOf(master + QStringLiteral("/master.key")), mode_t(0600));
}

void KeyStorageTest::nameIsNeverOverwritten()
{
    QString const name = QStringLiteral("Korvane.identity.taken");
    KeyStorageHandle first = 0;
    KeyStorageHandle second = 0;
    // Both creations start before either is finalized; only the first one lands.
    QCOMPARE(storage_->createPersistedKey(software_, first, kAlgorithm, name, 0, 0), status::kOk);
    QCOMPARE(storage_->createPersistedKey(software_, second, kAlgorithm, name, 0, 0), status::kOk);
    QCOMPARE(storage_->finalizeKey(first, 0), status::kOk);
    QByteArray const blob = exportBlob(*storage_, first);
    QCOMPARE(storage_->finalizeKey(second, 0), status::kKeyExists);
    KeyStorageHandle third = 0;
    QCOMPARE(storage_->createPersistedKey(software_, third, kAlgorithm, name, 0, 0), status::kKeyExists);
    QCOMPARE(third, KeyStorageHandle(0));
    KeyStorageHandle reopened = 0;
    QCOMPARE(storage_->openKey(software_, reopened, name, 0, 0), status::kOk);
    QCOMPARE(exportBlob(*storage_, reopened), blob);
}

void KeyStorageTest::propertiesAreFixedOnceFinalized()
{
    KeyStorageHandle key = 0;
    QCOMPARE(storage_->createPersistedKey(software_, key, kAlgorithm, QStringLiteral("Korvane.identity.p"), 0, 0),
             status::kOk);
    Status result = status::kFail;
    QCOMPARE(wordOf(*storage_, key, kKeyUsage, result), KeyStorage::kAllowAllUsages); // until set
    QCOMPARE(setWord(*storage_, key, kKeyUsage, KeyStorage::kAllowSigning), status::kOk);
    unsigned char shortValue[2] = {};
    QCOMPARE(storage_->setProperty(key, kExportPolicy, shortValue, sizeof shortValue, 0), status::kInvalidParameter);
    QCOMPARE(setWord(*storage_, key, QStringLiteral("Length"), 1), status::kNotSupported);
    QCOMPARE(storage_->finalizeKey(key, 0), status::kOk);
    QCOMPARE(setWord(*storage_, key, kExportPolicy, KeyStorage::kAllowExport), status::kPermission);
    QCOMPARE(setWord(*storage_, key, kKeyUsage, KeyStorage::kAllowAllUsages), status::kPermission);
    QCOMPARE(storage_->finalizeKey(key, 0), status::kInvalidParameter);
    KeyStorageHandle reopened = 0;
    QCOMPARE(storage_->openKey(software_, reopened, QStringLiteral("Korvane.identity.p"), 0, 0), status::kOk);
    QCOMPARE(wordOf(*storage_, reopened, kKeyUsage, result), KeyStorage::kAllowSigning);
    QCOMPARE(wordOf(*storage_, reopened, kExportPolicy, result), 0u);
    // There is no private blob to export, whatever the name.
    std::uint32_t written = 0;
    QCOMPARE(storage_->exportKey(reopened, 0, QStringLiteral("ECCPRIVATEBLOB"), nullptr, 0, written, 0),
             status::kNotSupported);
}

void KeyStorageTest::tamperedOrMovedKeyFileDoesNotOpen_data()
{
    QTest::addColumn<int>("flipAt"); // -1: copy the file under another name instead
    QTest::newRow("magic") << 0;
    QTest::newRow("export policy") << 4;
    QTest::newRow("key usage") << 8;
    QTest::newRow("sealed length") << 12;
    QTest::newRow("sealed body") << 40;
    QTest::newRow("last byte") << 1000;
    QTest::newRow("moved to another name") << -1;
}

void KeyStorageTest::tamperedOrMovedKeyFileDoesNotOpen()
{
    QFETCH(int, flipAt);
    QVERIFY(makeKey(software_, QStringLiteral("Korvane.identity.t")) != 0);
    QString const path = keyFile(QStringLiteral("Korvane.identity.t"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    QString target = path;
    if (flipAt < 0) {
        target = keyFile(QStringLiteral("Korvane.identity.u"));
    } else {
        int const at = std::min<int>(flipAt, int(bytes.size()) - 1);
        bytes[at] = char(bytes[at] ^ 0x01);
        QVERIFY(QFile::remove(path));
    }
    QFile out(target);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    out.close();
    QVERIFY(out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    KeyStorageHandle key = 0;
    Status const opened = storage_->openKey(
        software_, key, flipAt < 0 ? QStringLiteral("Korvane.identity.u") : QStringLiteral("Korvane.identity.t"), 0, 0);
    QCOMPARE(opened, status::kBadData);
    QCOMPARE(key, KeyStorageHandle(0));
}

void KeyStorageTest::signingNeedsTheSigningUsage()
{
    KeyStorageHandle const key = makeKey(software_, QStringLiteral("Korvane.identity.d"), KeyStorage::kAllowDecrypt);
    QVERIFY(key != 0);
    unsigned char const digest[32] = {1};
    unsigned char raw[64];
    std::uint32_t written = 7;
    QCOMPARE(storage_->signHash(key, digest, sizeof digest, raw, sizeof raw, written, KeyStorage::kSilentFlag),
             status::kPermission);
    QCOMPARE(written, 0u);
}

void KeyStorageTest::providersKeepTheirKeysApart()
{
    QVERIFY(makeKey(software_, QStringLiteral("Korvane.identity.soft")) != 0);
    KeyStorageHandle platform = 0;
    QCOMPARE(storage_->openStorageProvider(platform, kPlatform, 0), status::kOk);
    KeyStorageHandle key = 0;
    QCOMPARE(storage_->openKey(platform, key, QStringLiteral("Korvane.identity.soft"), 0, 0), status::kBadKeyset);
    QVERIFY(makeKey(platform, QStringLiteral("Korvane.identity.hard")) != 0);
    QCOMPARE(storage_->openKey(software_, key, QStringLiteral("Korvane.identity.hard"), 0, 0), status::kBadKeyset);
    QCOMPARE(modeOf(folder_ + QStringLiteral("/tpm-emulated")), mode_t(0700));
}

void KeyStorageTest::buffersAndArguments()
{
    KeyStorageHandle const key = makeKey(software_, QStringLiteral("Korvane.identity.b"));
    QVERIFY(key != 0);
    unsigned char small[71];
    std::uint32_t written = 0;
    QCOMPARE(storage_->exportKey(key, 0, kPublicBlob, small, sizeof small, written, 0), status::kBufferTooSmall);
    unsigned char const digest[32] = {};
    unsigned char raw[63];
    QCOMPARE(storage_->signHash(key, digest, 32, raw, sizeof raw, written, 0), status::kBufferTooSmall);
    QCOMPARE(storage_->signHash(key, digest, 0, raw, sizeof raw, written, 0), status::kInvalidParameter);
    KeyStorageHandle other = 0;
    QCOMPARE(storage_->createPersistedKey(software_, other, QStringLiteral("RSA"), QStringLiteral("x"), 0, 0),
             status::kNotSupported);
    QCOMPARE(storage_->createPersistedKey(software_, other, kAlgorithm, QStringLiteral("../escape"), 0, 0),
             status::kInvalidParameter);
    QCOMPARE(storage_->createPersistedKey(software_, other, kAlgorithm, QStringLiteral("x"), 0, 0x80),
             status::kBadFlags);
    QCOMPARE(storage_->openKey(software_, other, QStringLiteral("../software/Korvane.identity.b"), 0, 0),
             status::kBadKeyset);
    QCOMPARE(storage_->openKey(software_, other, QStringLiteral("Korvane.identity.b"), 0, 0x1), status::kBadFlags);
    QCOMPARE(storage_->getProperty(123456, kKeyUsage, nullptr, 0, written, 0), status::kInvalidParameter);
}

KRV_TEST_MAIN(KeyStorageTest)
#include "test_key_storage.moc"
