#include "security/access_policy.h"

#include "platform/data_protection.h"
#include "tests/fakes/fake_data_protection.h"
#include "tests/support/test_environment.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using krv::AccessPolicy;
using krv::DataProtection;
using krv::RemotePasswordVault;
using krv::test::FakeDataProtection;
using krv::test::ScopedDataProtection;

namespace {

// The sealing label and per-peer scope are part of the stored format: blobs written by an
// earlier build must still open, so the tests spell them out rather than asking the code.
constexpr char kEntropyLabel[] = "Korvane-dpapi-entropy|";
constexpr char kPeer[] = "123456789";
constexpr char kOtherPeer[] = "987654321";

QByteArray const kScopeA = "wss://central.example/korvane/v1/control|123456780|" + QByteArray(64, 'a');
QByteArray const kScopeB = "wss://central.example/korvane/v1/control|123456780|" + QByteArray(64, 'b');

QByteArray entropyFor(QByteArray const& scopeText)
{
    return QCryptographicHash::hash(kEntropyLabel + scopeText, QCryptographicHash::Sha256);
}

QByteArray remoteScope(QByteArray const& scope, QByteArray const& peer)
{
    return "Korvane/remote-password/v1|" + scope + '|' + peer;
}

QString remoteKey(QByteArray const& scope, QByteArray const& peer)
{
    return QStringLiteral("remotePasswordsV1/") +
           QString::fromLatin1(QCryptographicHash::hash(remoteScope(scope, peer), QCryptographicHash::Sha256).toHex());
}

QByteArray sealed(QByteArray const& plain, QByteArray const& scopeText)
{
    QByteArray blob;
    if (DataProtection::seal(plain, entropyFor(scopeText), blob, QStringLiteral("Korvane unattended access")) !=
        krv::status::kOk)
        return {};
    return blob;
}

QByteArray opened(QByteArray const& blob, QByteArray const& scopeText)
{
    QByteArray plain;
    DataProtection::open(blob, entropyFor(scopeText), plain);
    return plain;
}

// A policy with no default left, so that a reset is visible.
void makeNonDefault(AccessPolicy& policy)
{
    policy.rights = 7;
    policy.unattended = true;
    policy.password = "stale";
}

void verifyDefaults(AccessPolicy const& policy)
{
    QCOMPARE(policy.rights, 1);
    QCOMPARE(policy.unattended, false);
    QVERIFY(policy.password.isEmpty());
}

} // namespace

class AccessPolicyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void savesAndLoads_data();
    void savesAndLoads();
    void firstByte_data();
    void firstByte();
    void plaintextLength_data();
    void plaintextLength();
    void saveRefusals_data();
    void saveRefusals();
    void boundToScope();
    void tamperedBlobFails();
    void anotherUsersKeyFails();
    void removeDeletesBothForms();
    void blockedSettingsFail();
    void buffersZeroedAndProtectionFailures();

    void vaultKeysHidePeerAndScope();
    void vaultRefusesPeerIds_data();
    void vaultRefusesPeerIds();
    void vaultPasswordSizes_data();
    void vaultPasswordSizes();
    void vaultRemove();
    void vaultRejectsLongPlaintext();

private:
    QSettings& settings() { return *settings_; }
    // Settings whose file sits below a regular file, so every write fails.
    std::unique_ptr<QSettings> blockedSettings();

    std::unique_ptr<QTemporaryDir> folder_;
    std::unique_ptr<QSettings> settings_;
};

void AccessPolicyTest::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
    settings_ = std::make_unique<QSettings>(folder_->filePath(QStringLiteral("Korvane.conf")), QSettings::IniFormat);
}

void AccessPolicyTest::cleanup()
{
    settings_.reset();
    folder_.reset();
}

std::unique_ptr<QSettings> AccessPolicyTest::blockedSettings()
{
    QFile blocker(folder_->filePath(QStringLiteral("blocker")));
    if (!blocker.open(QIODevice::WriteOnly))
        return {};
    blocker.close();
    return std::make_unique<QSettings>(folder_->filePath(QStringLiteral("blocker/Korvane.conf")), QSettings::IniFormat);
}

void AccessPolicyTest::savesAndLoads_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("rights");
    QTest::addColumn<bool>("unattended");
    QTest::addColumn<int>("storedFirstByte");

    QTest::newRow("unattended view and control") << QByteArray("secret") << 3 << true << 3;
    QTest::newRow("attended") << QByteArray("p") << 1 << false << 0;
    QTest::newRow("attended drops the rights") << QByteArray("p") << 3 << false << 0;
    QTest::newRow("256-byte password, rights 15") << QByteArray(256, '\xd0') << 15 << true << 15;
}

void AccessPolicyTest::savesAndLoads()
{
    QFETCH(QByteArray, password);
    QFETCH(int, rights);
    QFETCH(bool, unattended);
    QFETCH(int, storedFirstByte);

    QVERIFY(AccessPolicy::save(settings(), kScopeA, password, rights, unattended));
    QByteArray const plain = opened(settings().value(QLatin1String(AccessPolicy::kKey)).toByteArray(), kScopeA);
    QCOMPARE(plain, char(storedFirstByte) + password);

    AccessPolicy policy;
    makeNonDefault(policy);
    QVERIFY(AccessPolicy::load(settings(), kScopeA, policy));
    QCOMPARE(policy.password, password);
    QCOMPARE(policy.unattended, unattended);
    QCOMPARE(policy.rights, unattended ? rights : 1);
}

void AccessPolicyTest::firstByte_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("unattended");
    QTest::addColumn<int>("rights");

    QTest::newRow("0 attended") << 0 << true << false << 1;
    QTest::newRow("1 unattended view") << 1 << true << true << 1;
    QTest::newRow("2 even") << 2 << false << false << 1;
    QTest::newRow("3 unattended control") << 3 << true << true << 3;
    QTest::newRow("15 all rights") << 15 << true << true << 15;
    QTest::newRow("16 too high") << 16 << false << false << 1;
    QTest::newRow("17 too high") << 17 << false << false << 1;
}

void AccessPolicyTest::firstByte()
{
    QFETCH(int, first);
    QFETCH(bool, accepted);
    QFETCH(bool, unattended);
    QFETCH(int, rights);

    settings().setValue(QLatin1String(AccessPolicy::kKey), sealed(char(first) + QByteArray("pw"), kScopeA));
    AccessPolicy policy;
    makeNonDefault(policy);
    QCOMPARE(AccessPolicy::load(settings(), kScopeA, policy), accepted);
    QCOMPARE(policy.unattended, unattended);
    QCOMPARE(policy.rights, rights);
    QCOMPARE(policy.password, accepted ? QByteArray("pw") : QByteArray());
}

void AccessPolicyTest::plaintextLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("1: no password") << 1 << false;
    QTest::newRow("2: one-byte password") << 2 << true;
    QTest::newRow("257: 256-byte password") << 257 << true;
    QTest::newRow("258: password too long") << 258 << false;
}

void AccessPolicyTest::plaintextLength()
{
    QFETCH(int, length);
    QFETCH(bool, accepted);
    QByteArray const plain = char(3) + QByteArray(length - 1, 'x');
    settings().setValue(QLatin1String(AccessPolicy::kKey), sealed(plain, kScopeA));

    AccessPolicy policy;
    QCOMPARE(AccessPolicy::load(settings(), kScopeA, policy), accepted);
    QCOMPARE(policy.password.size(), accepted ? length - 1 : 0);
    QCOMPARE(policy.unattended, accepted);
}

void AccessPolicyTest::saveRefusals_data()
{
    QTest::addColumn<QByteArray>("scope");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("rights");

    QTest::newRow("rights 0") << kScopeA << QByteArray("pw") << 0;
    QTest::newRow("rights 2") << kScopeA << QByteArray("pw") << 2;
    QTest::newRow("rights 16") << kScopeA << QByteArray("pw") << 16;
    QTest::newRow("rights 17") << kScopeA << QByteArray("pw") << 17;
    QTest::newRow("empty password") << kScopeA << QByteArray() << 1;
    QTest::newRow("257-byte password") << kScopeA << QByteArray(257, 'x') << 1;
    QTest::newRow("empty scope") << QByteArray() << QByteArray("pw") << 1;
}

void AccessPolicyTest::saveRefusals()
{
    QFETCH(QByteArray, scope);
    QFETCH(QByteArray, password);
    QFETCH(int, rights);
    FakeDataProtection protection;
    ScopedDataProtection scoped(&protection);

    for (bool unattended : {false, true})
        QVERIFY(!AccessPolicy::save(settings(), scope, password, rights, unattended));
    QVERIFY(settings().allKeys().isEmpty());
    QCOMPARE(protection.calls(FakeDataProtection::Call::Protect), 0);
}

void AccessPolicyTest::boundToScope()
{
    QVERIFY(AccessPolicy::save(settings(), kScopeA, "secret", 3, true));

    AccessPolicy policy;
    makeNonDefault(policy);
    QVERIFY(!AccessPolicy::load(settings(), kScopeB, policy));
    verifyDefaults(policy);
    QVERIFY(!AccessPolicy::load(settings(), QByteArray(), policy));
    // The foreign blob stays until the next save under the new scope replaces it.
    QVERIFY(settings().contains(QLatin1String(AccessPolicy::kKey)));
    QVERIFY(AccessPolicy::load(settings(), kScopeA, policy));

    QVERIFY(AccessPolicy::save(settings(), kScopeB, "other", 1, false));
    QVERIFY(AccessPolicy::load(settings(), kScopeB, policy));
    QCOMPARE(policy.password, QByteArray("other"));
    QVERIFY(!AccessPolicy::load(settings(), kScopeA, policy));
}

void AccessPolicyTest::tamperedBlobFails()
{
    QVERIFY(AccessPolicy::save(settings(), kScopeA, "secret", 3, true));
    QByteArray const blob = settings().value(QLatin1String(AccessPolicy::kKey)).toByteArray();
    QVERIFY(!blob.isEmpty());

    AccessPolicy policy;
    for (qsizetype at = 0; at < blob.size(); ++at) {
        QByteArray altered = blob;
        altered[at] = char(altered[at] ^ 0x01);
        settings().setValue(QLatin1String(AccessPolicy::kKey), altered);
        makeNonDefault(policy);
        QVERIFY2(!AccessPolicy::load(settings(), kScopeA, policy), qPrintable(QString::number(at)));
        verifyDefaults(policy);
    }
    settings().setValue(QLatin1String(AccessPolicy::kKey), blob.chopped(1));
    QVERIFY(!AccessPolicy::load(settings(), kScopeA, policy));
    settings().setValue(QLatin1String(AccessPolicy::kKey), blob);
    QVERIFY(AccessPolicy::load(settings(), kScopeA, policy));
}

void AccessPolicyTest::anotherUsersKeyFails()
{
    QVERIFY(AccessPolicy::save(settings(), kScopeA, "secret", 3, true));
    QVERIFY(RemotePasswordVault::save(settings(), kScopeA, kPeer, "remote"));

    QTemporaryDir otherUser;
    QVERIFY(otherUser.isValid());
    std::unique_ptr<DataProtection> other = DataProtection::createForFolder(otherUser.path());
    ScopedDataProtection scoped(other.get());
    AccessPolicy policy;
    makeNonDefault(policy);
    QVERIFY(!AccessPolicy::load(settings(), kScopeA, policy));
    verifyDefaults(policy);
    QVERIFY(RemotePasswordVault::load(settings(), kScopeA, kPeer).isEmpty());
}

void AccessPolicyTest::removeDeletesBothForms()
{
    QVERIFY(AccessPolicy::remove(settings()));
    QVERIFY(AccessPolicy::save(settings(), kScopeA, "secret", 1, false));
    settings().setValue(QLatin1String(AccessPolicy::kLegacyKey), QByteArray("old form"));
    settings().setValue(QStringLiteral("unrelated"), 1);

    QVERIFY(AccessPolicy::remove(settings()));
    QCOMPARE(settings().allKeys(), QStringList{QStringLiteral("unrelated")});
    AccessPolicy policy;
    QVERIFY(!AccessPolicy::load(settings(), kScopeA, policy));
}

void AccessPolicyTest::blockedSettingsFail()
{
    std::unique_ptr<QSettings> blocked = blockedSettings();
    QVERIFY(blocked);
    QVERIFY(!AccessPolicy::save(*blocked, kScopeA, "secret", 3, true));
    QVERIFY(!AccessPolicy::remove(*blocked));
    QVERIFY(!RemotePasswordVault::save(*blocked, kScopeA, kPeer, "remote"));
    QVERIFY(!RemotePasswordVault::remove(*blocked, kScopeA, kPeer));
}

void AccessPolicyTest::buffersZeroedAndProtectionFailures()
{
    FakeDataProtection protection;
    ScopedDataProtection scoped(&protection);

    QVERIFY(AccessPolicy::save(settings(), kScopeA, "secret", 3, true));
    AccessPolicy policy;
    QVERIFY(AccessPolicy::load(settings(), kScopeA, policy));
    QCOMPARE(policy.password, QByteArray("secret"));
    QVERIFY(RemotePasswordVault::save(settings(), kScopeA, kPeer, "remote"));
    QCOMPARE(RemotePasswordVault::load(settings(), kScopeA, kPeer), QByteArray("remote"));
    QCOMPARE(protection.lastDescription(), QStringLiteral("Korvane unattended access"));
    QCOMPARE(protection.lastFlags(), DataProtection::kUiForbidden);
    QCOMPARE(protection.releases(), 4);
    QCOMPARE(protection.releasedUnzeroed(), 0);

    protection.setFailure(FakeDataProtection::Call::Unprotect, krv::status::kInvalidData);
    makeNonDefault(policy);
    QVERIFY(!AccessPolicy::load(settings(), kScopeA, policy));
    verifyDefaults(policy);
    QVERIFY(RemotePasswordVault::load(settings(), kScopeA, kPeer).isEmpty());

    protection.setFailure(FakeDataProtection::Call::Protect, krv::status::kFail);
    QVERIFY(!AccessPolicy::save(settings(), kScopeB, "new", 1, false));
    QVERIFY(!RemotePasswordVault::save(settings(), kScopeA, kOtherPeer, "new"));
    QVERIFY(!settings().contains(remoteKey(kScopeA, kOtherPeer)));
    QCOMPARE(protection.releasedUnzeroed(), 0);
}

void AccessPolicyTest::vaultKeysHidePeerAndScope()
{
    QVERIFY(RemotePasswordVault::save(settings(), kScopeA, kPeer, "pa1"));
    QVERIFY(RemotePasswordVault::save(settings(), kScopeA, kOtherPeer, "pa2"));
    QVERIFY(RemotePasswordVault::save(settings(), kScopeB, kPeer, "pb1"));

    QStringList keys = settings().allKeys();
    keys.sort();
    QStringList expected{remoteKey(kScopeA, kPeer), remoteKey(kScopeA, kOtherPeer), remoteKey(kScopeB, kPeer)};
    expected.sort();
    QCOMPARE(keys, expected);
    for (QString const& key : keys)
        QVERIFY(!key.contains(QLatin1String(kPeer)) && !key.contains(QLatin1String(kOtherPeer)));

    QCOMPARE(RemotePasswordVault::load(settings(), kScopeA, kPeer), QByteArray("pa1"));
    QCOMPARE(RemotePasswordVault::load(settings(), kScopeA, kOtherPeer), QByteArray("pa2"));
    QCOMPARE(RemotePasswordVault::load(settings(), kScopeB, kPeer), QByteArray("pb1"));
    QVERIFY(RemotePasswordVault::load(settings(), kScopeB, kOtherPeer).isEmpty());

    // A blob moved under another peer's key does not open there: it is bound to its peer.
    settings().setValue(remoteKey(kScopeB, kOtherPeer), settings().value(remoteKey(kScopeB, kPeer)));
    QVERIFY(RemotePasswordVault::load(settings(), kScopeB, kOtherPeer).isEmpty());
}

void AccessPolicyTest::vaultRefusesPeerIds_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("scope");
    QTest::newRow("all zeros") << QStringLiteral("000000000") << kScopeA;
    QTest::newRow("eight digits") << QStringLiteral("12345678") << kScopeA;
    QTest::newRow("letter") << QStringLiteral("1234a6789") << kScopeA;
    QTest::newRow("trailing newline") << QStringLiteral("123456789\n") << kScopeA;
    QTest::newRow("non-ASCII digit") << QStringLiteral("12345678\u0663") << kScopeA;
    QTest::newRow("empty scope") << QString::fromLatin1(kPeer) << QByteArray();
}

void AccessPolicyTest::vaultRefusesPeerIds()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, scope);
    QVERIFY(!RemotePasswordVault::save(settings(), scope, peer, "pw"));
    QVERIFY(RemotePasswordVault::load(settings(), scope, peer).isEmpty());
    QVERIFY(!RemotePasswordVault::remove(settings(), scope, peer));
    QVERIFY(settings().allKeys().isEmpty());
}

void AccessPolicyTest::vaultPasswordSizes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("empty") << 0 << false;
    QTest::newRow("1 byte") << 1 << true;
    QTest::newRow("256 bytes") << 256 << true;
    QTest::newRow("257 bytes") << 257 << false;
}

void AccessPolicyTest::vaultPasswordSizes()
{
    QFETCH(int, size);
    QFETCH(bool, accepted);
    QVERIFY(RemotePasswordVault::save(settings(), kScopeA, kPeer, "earlier"));
    QByteArray const password(size, 'p');

    QCOMPARE(RemotePasswordVault::save(settings(), kScopeA, kPeer, password), accepted);
    QCOMPARE(RemotePasswordVault::load(settings(), kScopeA, kPeer), accepted ? password : QByteArray("earlier"));
}

void AccessPolicyTest::vaultRemove()
{
    QVERIFY(RemotePasswordVault::remove(settings(), kScopeA, kPeer));
    QVERIFY(RemotePasswordVault::save(settings(), kScopeA, kPeer, "pw"));
    QVERIFY(RemotePasswordVault::save(settings(), kScopeB, kPeer, "pw"));
    QVERIFY(RemotePasswordVault::remove(settings(), kScopeA, kPeer));
    QVERIFY(RemotePasswordVault::load(settings(), kScopeA, kPeer).isEmpty());
    QCOMPARE(RemotePasswordVault::load(settings(), kScopeB, kPeer), QByteArray("pw"));
}

void AccessPolicyTest::vaultRejectsLongPlaintext()
{
    QByteArray const remote = remoteScope(kScopeA, kPeer);
    settings().setValue(remoteKey(kScopeA, kPeer), sealed(QByteArray(257, 'x'), remote));
    QVERIFY(RemotePasswordVault::load(settings(), kScopeA, kPeer).isEmpty());
    settings().setValue(remoteKey(kScopeA, kPeer), sealed(QByteArray(256, 'x'), remote));
    QCOMPARE(RemotePasswordVault::load(settings(), kScopeA, kPeer), QByteArray(256, 'x'));
}

KRV_TEST_MAIN(AccessPolicyTest)
#include "test_access_policy.moc"
