/*
 * Drives key creation, reopening and signing through CentralIdentity, which works with JSON
 * references, and WindowsIdentity, which takes a typed KeyReference, against the fake key storage
 * held by IdentityStorage. Each test or data row gets a fresh storage, breaks one step through
 * script() where it needs a fault, and compares the exact error text and often the number of
 * storage calls. In the reopen and sign tests the key is created first and the fault scripted
 * afterwards, so that creation itself succeeds. The last tests pin the DER bytes built from raw
 * signatures.
 */
#include "security/central_identity.h"
#include "security/windows_identity.h"

#include "core/identifiers.h"
#include "tests/security/identity_support.h"
#include "tests/support/test_environment.h"

#include <QJsonObject>
#include <QtTest>

using krv::CentralIdentity;
using krv::KeyProtection;
using krv::KeyReference;
using krv::KeyStorage;
using krv::WindowsIdentity;
using krv::test::FakeKeyStorage;
using Call = FakeKeyStorage::Call;
namespace status = krv::status;

namespace {

// These property names let script() aim a fault at one property while calls for the others go
// through.
QString const kExportPolicy = QLatin1String(KeyStorage::kExportPolicyProperty);
QString const kKeyUsage = QLatin1String(KeyStorage::kKeyUsageProperty);
QString const kImplType = QLatin1String(KeyStorage::kImplTypeProperty);
// The fixed 27 bytes at the start of an encoded public key. The tests expect 91 bytes in all,
// which leaves 64 that differ from key to key.
QByteArray const kSpkiPrefix = QByteArray::fromHex("3059301306072a8648ce3d020106082a8648ce3d03010703420004");

// Scripted faults of the key storage, one per row of the error table.
enum class Fault {
    OpenProvider,
    ImplTypeUnreadable,
    ImplTypeLacksSoftware,
    ImplTypeShort,
    CreateRefused,
    ExportPolicyRefused,
    KeyUsageRefused,
    FinalizeRefused,
    ExportPolicyReadsOne,
    KeyUsageReadsThree,
    ExportPolicyUnreadable,
    KeyUsageShort,
    // From here to WrongKeyLength the faults hit the export of the public key, which takes two
    // ExportKey calls: one asks for the size, the next fetches the blob.
    BlobSize71,
    SizeQueryFails,
    ExportFails,
    ExportShort,
    WrongMagic,
    WrongKeyLength,
    OpenKeyFails,
    SignFails,
    Signature63,
};

// Puts one fault into the fake. Call it before the step under test and, for reopening or signing,
// after the key exists; otherwise creation would fail first and the row would show the wrong
// error.
void script(FakeKeyStorage& fake, Fault fault)
{
    // A blob of the accepted length, 72 bytes: 8 header bytes, which two cases below overwrite,
    // and 64 bytes of filler. With the length right, the header is what gets the blob rejected.
    QByteArray blob72(72, '\x11');
    switch (fault) {
    case Fault::OpenProvider:
        fake.fail(Call::OpenProvider, status::kDeviceNotReady);
        break;
    case Fault::ImplTypeUnreadable:
        // The property name limits the failure to this one read, so the later reads of export
        // policy and key usage are not what the row tests.
        fake.fail(Call::GetProperty, status::kNotSupported, kImplType);
        break;
    case Fault::ImplTypeLacksSoftware:
        fake.setPropertyValue(kImplType, KeyStorage::kImplHardware);
        break;
    case Fault::ImplTypeShort:
        // The read succeeds but yields 2 bytes, too few for the value. Checking the status alone
        // would not notice it.
        fake.setPropertySize(kImplType, 2);
        break;
    case Fault::CreateRefused:
        fake.fail(Call::CreateKey, status::kKeyExists);
        break;
    case Fault::ExportPolicyRefused:
        fake.fail(Call::SetProperty, status::kPermission, kExportPolicy);
        break;
    case Fault::KeyUsageRefused:
        fake.fail(Call::SetProperty, status::kInvalidParameter, kKeyUsage);
        break;
    case Fault::FinalizeRefused:
        fake.fail(Call::FinalizeKey, status::kFail);
        break;
    case Fault::ExportPolicyReadsOne:
        // Setting the policy still succeeds here; the value read back is what differs. This covers
        // the read-back check, while ExportPolicyRefused covers the set call.
        fake.setPropertyValue(kExportPolicy, 1);
        break;
    case Fault::KeyUsageReadsThree:
        fake.setPropertyValue(kKeyUsage, 3);
        break;
    case Fault::ExportPolicyUnreadable:
        fake.fail(Call::GetProperty, status::kNotFound, kExportPolicy);
        break;
    case Fault::KeyUsageShort:
        fake.setPropertySize(kKeyUsage, 2);
        break;
    case Fault::BlobSize71:
        fake.setExportSize(71);
        break;
    case Fault::SizeQueryFails:
        fake.fail(Call::ExportKey, status::kBadData);
        break;
    case Fault::ExportFails:
        // The last argument lets one ExportKey call pass. The size query succeeds and the fetch of
        // the blob fails; without it the row would end in the size error of SizeQueryFails.
        fake.fail(Call::ExportKey, status::kBufferTooSmall, {}, 1);
        break;
    case Fault::ExportShort:
        // The size query is left alone, so it passes, and the blob then arrives one byte short of
        // 72.
        fake.setExportBlob(QByteArray(71, '\x11'));
        break;
    case Fault::WrongMagic:
        blob72.replace(0, 8, QByteArray::fromHex("4543533220000000")); // "ECS2": a P-256 private blob
        fake.setExportBlob(blob72);
        break;
    case Fault::WrongKeyLength:
        // Here the fourth byte is 31 and the fifth 30, where the case above has 32 and 20, so
        // magic and key length are each tested on their own.
        blob72.replace(0, 8, QByteArray::fromHex("4543533130000000"));
        fake.setExportBlob(blob72);
        break;
    case Fault::OpenKeyFails:
        fake.fail(Call::OpenKey, status::kBadKeyset);
        break;
    case Fault::SignFails:
        fake.fail(Call::SignHash, status::kPermission);
        break;
    case Fault::Signature63:
        fake.setSignature(QByteArray(63, '\x01'));
        break;
    }
}

// Builds the JSON form of a reference without checking anything, so rows can pass malformed text
// through unchanged.
QJsonObject referenceObject(QString const& name, QString const& protection, QString const& fingerprint)
{
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("protection"), protection},
                       {QStringLiteral("fingerprint"), fingerprint}};
}

// Well formed, but no test stores a key under this name. Tests that use it expect to be stopped by
// the checks on the reference, before any lookup.
QString const kValidName = QStringLiteral("Korvane.identity.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
QString const kValidFingerprint = QString(64, QLatin1Char('a'));

} // namespace

Q_DECLARE_METATYPE(Fault)

class WindowsIdentityTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init and cleanup around each data row as well as around each plain test, and
    // pairs a function ending in _data with the test of the same name.
    void init();
    void cleanup();
    void createReopenSignVerify();
    void tpmDoesNotOpenOnLinux();
    void emulatedTpmKey();
    void invalidProtection_data();
    void invalidProtection();
    void invalidReference_data();
    void invalidReference();
    void createFaults_data();
    void createFaults();
    void reopenFaults_data();
    void reopenFaults();
    void signFaults_data();
    void signFaults();
    void deletedKeyNeedsRecovery();
    void otherKeyUnderTheNameNeedsRecovery();
    void derInteger_data();
    void derInteger();
    void derSignatureLayout_data();
    void derSignatureLayout();

private:
    // Rebuilt by init for each run. A test that needs a different set-up replaces it itself, as
    // emulatedTpmKey does.
    std::unique_ptr<krv::test::IdentityStorage> storage_;
};

void WindowsIdentityTest::init()
{
    // A new storage starts with no scripted faults and with its call counts at zero, which the
    // exact counts in the tests rely on.
    storage_ = std::make_unique<krv::test::IdentityStorage>();
}

// Runs after a failed check too, so the old storage is gone before the next init builds another.
void WindowsIdentityTest::cleanup()
{
    storage_.reset();
}

void WindowsIdentityTest::createReopenSignVerify()
{
    // Starts with text in it to show that a successful create clears the error instead of leaving
    // it untouched.
    QString error = QStringLiteral("stale");
    std::unique_ptr<CentralIdentity> created = CentralIdentity::create(QStringLiteral("software"), error);
    QVERIFY2(created, qPrintable(error));
    QVERIFY(error.isEmpty());
    QJsonObject const reference = created->reference();
    // QJsonObject returns its keys sorted, so the expected list has to be in alphabetical order.
    // The comparison also fails if a further member is added to the reference.
    QCOMPARE(reference.keys(), (QStringList{"fingerprint", "name", "protection"}));
    QCOMPARE(reference.value("protection").toString(), QStringLiteral("software"));
    QString const name = reference.value("name").toString();
    // 53 is the 17-character prefix plus a UUID of 36 characters with dashes and no braces.
    QCOMPARE(name.size(), 53);
    QVERIFY(name.startsWith("Korvane.identity."));
    QVERIFY(krv::isCanonicalUuid(QStringView(name).sliced(17)));
    QByteArray const spki = created->publicKey();
    QCOMPARE(spki.size(), 91);
    QVERIFY(spki.startsWith(kSpkiPrefix));
    // The fingerprint is the SHA-256 of the whole 91-byte encoding, not just of its last 64 bytes,
    // written as 64 lower-case hex digits.
    QCOMPARE(reference.value("fingerprint").toString().toLatin1(),
             QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toHex());
    QCOMPARE(storage_->softwareKeys(), QStringList{name + ".key"});

    std::unique_ptr<CentralIdentity> reopened = CentralIdentity::reopen(reference, error);
    QVERIFY2(reopened, qPrintable(error));
    QCOMPARE(reopened->reference(), reference);
    QCOMPARE(reopened->publicKey(), spki);

    // Signatures of the reopened key verify against the created key's public key.
    WindowsIdentity identity = WindowsIdentity::reopen(
        KeyReference{name, KeyProtection::Software, reference.value("fingerprint").toString().toLatin1()}, error);
    QVERIFY(!identity.isEmpty());
    // One byte, 1000 bytes and nothing at all: the message is hashed before signing, so its length
    // must not matter and an empty one is still signed.
    for (QByteArray const& message : {QByteArray("m"), QByteArray(1000, 'x'), QByteArray()}) {
        QByteArray const signature = identity.signValidated(message, error);
        QVERIFY(!signature.isEmpty());
        QCOMPARE(static_cast<unsigned char>(signature[0]), 0x30u);
        // One length byte is enough because the content is at most 70 bytes, below the 128 at
        // which DER needs a longer form.
        QCOMPARE(signature.size(), 2 + int(static_cast<unsigned char>(signature[1])));
        QVERIFY(krv::test::verifiesWithSpki(spki, message, signature));
        // The changed message must fail, which also proves that the verifying helper does not
        // accept everything.
        QVERIFY(!krv::test::verifiesWithSpki(spki, message + "!", signature));
    }
    QCOMPARE(storage_->fake().calls(Call::DeleteKey), 0);
    created.reset();
    reopened.reset();
    // Dropping the objects keeps the persisted key.
    QCOMPARE(storage_->softwareKeys(), QStringList{name + ".key"});
}

// The storage that init builds has no TPM provider. Creation must stop when the provider is opened
// and must not fall back to a software key, hence the count of zero CreateKey calls.
void WindowsIdentityTest::tpmDoesNotOpenOnLinux()
{
    QString error;
    QVERIFY(!CentralIdentity::create(QStringLiteral("tpm"), error));
    QCOMPARE(error, QStringLiteral("Open KSP (0x80090030)"));
    QCOMPARE(storage_->fake().calls(Call::CreateKey), 0);
}

void WindowsIdentityTest::emulatedTpmKey()
{
    // The old storage is destroyed first. Assigning the new one directly would construct it while
    // the old one was still alive.
    storage_.reset();
    storage_ = std::make_unique<krv::test::IdentityStorage>(true);
    QString error;
    auto key = CentralIdentity::create(QStringLiteral("tpm"), error);
    QVERIFY2(key, qPrintable(error));
    QJsonObject reference = key->reference();
    QCOMPARE(reference.value("protection").toString(), QStringLiteral("tpm"));
    QVERIFY(CentralIdentity::reopen(reference, error));
    // The same name under the software provider is not that key.
    reference.insert("protection", QStringLiteral("software"));
    QVERIFY(!CentralIdentity::reopen(reference, error));
    QCOMPARE(error, QStringLiteral("Existing identity unavailable; recovery required (0x80090016)"));
    // A platform provider that does not report the hardware bit is not trusted with a key.
    storage_->fake().setPropertyValue(kImplType, KeyStorage::kImplSoftware);
    QVERIFY(!CentralIdentity::create(QStringLiteral("tpm"), error));
    QCOMPARE(error, QStringLiteral("KSP protection level cannot be verified"));
    // The one call comes from the successful create at the top. The refused create stopped at the
    // provider check, before it started a key.
    QCOMPARE(storage_->fake().calls(Call::CreateKey), 1);
}

void WindowsIdentityTest::invalidProtection_data()
{
    QTest::addColumn<bool>("create");
    QTest::addColumn<QJsonValue>("protection");
    QTest::newRow("create TPM") << true << QJsonValue(QStringLiteral("TPM"));
    QTest::newRow("create Software") << true << QJsonValue(QStringLiteral("Software"));
    QTest::newRow("create empty") << true << QJsonValue(QString());
    QTest::newRow("create software with blank") << true << QJsonValue(QStringLiteral("software "));
    QTest::newRow("reopen hardware") << false << QJsonValue(QStringLiteral("hardware"));
    QTest::newRow("reopen number") << false << QJsonValue(1);
    // An undefined value stands for a reference with no protection member at all, as opposed to
    // one of the wrong type in the row above.
    QTest::newRow("reopen missing") << false << QJsonValue(QJsonValue::Undefined);
}

void WindowsIdentityTest::invalidProtection()
{
    QFETCH(bool, create);
    QFETCH(QJsonValue, protection);
    QString error = QStringLiteral("stale");
    std::unique_ptr<CentralIdentity> key;
    if (create) {
        key = CentralIdentity::create(protection.toString(), error);
    } else {
        // Name and fingerprint are valid, so protection is the one thing that can be refused. The
        // member is taken out and put back unless the row asks for it to be missing.
        QJsonObject reference = referenceObject(kValidName, QString(), kValidFingerprint);
        reference.remove("protection");
        if (!protection.isUndefined())
            reference.insert("protection", protection);
        key = CentralIdentity::reopen(reference, error);
    }
    QVERIFY(!key);
    QCOMPARE(error, QStringLiteral("Invalid protection"));
    // The protection is checked before the storage is touched, so not even a provider is opened.
    QCOMPARE(storage_->fake().totalCalls(), 0);
}

void WindowsIdentityTest::invalidReference_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("fingerprint");
    QString const uuid = kValidName.mid(17);
    QTest::newRow("upper-case name") << "Korvane.identity." + uuid.toUpper() << kValidFingerprint;
    QTest::newRow("braces") << "Korvane.identity.{" + uuid + "}" << kValidFingerprint;
    QTest::newRow("other prefix") << "Korvane.device." + uuid << kValidFingerprint;
    QTest::newRow("prefix in other case") << "korvane.identity." + uuid << kValidFingerprint;
    // A pattern whose end anchor also matches before a final newline would let this row through,
    // and likewise the fingerprint row that ends in a newline.
    QTest::newRow("trailing newline") << kValidName + "\n" << kValidFingerprint;
    QTest::newRow("no dashes") << "Korvane.identity." + QString(uuid).remove('-') << kValidFingerprint;
    QTest::newRow("empty name") << QString() << kValidFingerprint;
    QTest::newRow("upper-case fingerprint") << kValidName << QString(64, QLatin1Char('A'));
    QTest::newRow("63-digit fingerprint") << kValidName << QString(63, QLatin1Char('a'));
    QTest::newRow("65-digit fingerprint") << kValidName << QString(65, QLatin1Char('a'));
    QTest::newRow("fingerprint with newline") << kValidName << QString(63, QLatin1Char('a')) + "\n";
    // 64 characters long, so a check of the length alone would accept it.
    QTest::newRow("non-Latin-1 fingerprint") << kValidName << QString(63, QLatin1Char('a')) + QChar(0x0430);
}

void WindowsIdentityTest::invalidReference()
{
    QFETCH(QString, name);
    QFETCH(QString, fingerprint);
    QString error;
    // The same bad reference goes in through both entry points, so neither may rely on the other
    // to check it. In the non-Latin-1 row the direct call gets bytes that are already converted,
    // so the JSON path is the one that sees the character itself.
    QVERIFY(!CentralIdentity::reopen(referenceObject(name, QStringLiteral("software"), fingerprint), error));
    QCOMPARE(error, QStringLiteral("Invalid key reference"));
    WindowsIdentity const direct =
        WindowsIdentity::reopen(KeyReference{name, KeyProtection::Tpm, fingerprint.toLatin1()}, error);
    QVERIFY(direct.isEmpty());
    QCOMPARE(error, QStringLiteral("Invalid key reference"));
    QCOMPARE(storage_->fake().totalCalls(), 0);
}

void WindowsIdentityTest::createFaults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("keyCreated"); // a key was started, so it must be deleted again
    QTest::newRow("provider") << Fault::OpenProvider << "Open KSP (0x80090030)" << false;
    QTest::newRow("impl type unreadable")
        << Fault::ImplTypeUnreadable << "KSP protection level cannot be verified" << false;
    QTest::newRow("impl type without software bit")
        << Fault::ImplTypeLacksSoftware << "KSP protection level cannot be verified" << false;
    QTest::newRow("impl type of 2 bytes") << Fault::ImplTypeShort << "KSP protection level cannot be verified" << false;
    // The refused call started no key, so there is nothing to delete. A delete here would be aimed
    // at the key that already has the name.
    QTest::newRow("name taken") << Fault::CreateRefused << "Create key (0x8009000f)" << false;
    QTest::newRow("export policy refused") << Fault::ExportPolicyRefused << "Finalize key policy (0x80090010)" << true;
    QTest::newRow("key usage refused") << Fault::KeyUsageRefused << "Finalize key policy (0x80090027)" << true;
    QTest::newRow("finalize refused") << Fault::FinalizeRefused << "Finalize key policy (0x80004005)" << true;
    QTest::newRow("export policy 1") << Fault::ExportPolicyReadsOne << "Key export/usage policy not verified" << true;
    QTest::newRow("key usage 3") << Fault::KeyUsageReadsThree << "Key export/usage policy not verified" << true;
    QTest::newRow("export policy unreadable")
        << Fault::ExportPolicyUnreadable << "Key export/usage policy not verified" << true;
    QTest::newRow("key usage of 2 bytes") << Fault::KeyUsageShort << "Key export/usage policy not verified" << true;
    // A status of 0x00000000 in the text means that the storage call succeeded and its result was
    // rejected, here a size of 71 instead of 72.
    QTest::newRow("blob size 71") << Fault::BlobSize71 << "Public key size (0x00000000)" << true;
    QTest::newRow("size query fails") << Fault::SizeQueryFails << "Public key size (0x80090005)" << true;
    QTest::newRow("export fails") << Fault::ExportFails << "Public key export (0x80090028)" << true;
    QTest::newRow("export short") << Fault::ExportShort << "Public key export (0x00000000)" << true;
    QTest::newRow("wrong magic") << Fault::WrongMagic << "Unexpected key type" << true;
    QTest::newRow("wrong key length") << Fault::WrongKeyLength << "Unexpected key type" << true;
}

// Checks each failure twice: for the message, and for what is left in the storage once create has
// returned.
void WindowsIdentityTest::createFaults()
{
    QFETCH(Fault, fault);
    QFETCH(QString, error);
    QFETCH(bool, keyCreated);
    FakeKeyStorage& fake = storage_->fake();
    script(fake, fault);
    QString actual;
    {
        // The inner block ends the identity before the calls are counted, so whatever its
        // destructor frees is included.
        WindowsIdentity const identity = WindowsIdentity::create(KeyProtection::Software, actual);
        QVERIFY(identity.isEmpty());
        QCOMPARE(actual, error);
    }
    QCOMPARE(fake.calls(Call::DeleteKey), keyCreated ? 1 : 0);
    // These four faults come before key creation, so CreateKey must not have been called.
    // CreateRefused is not in the list because its failed call is counted too.
    if (fault == Fault::OpenProvider || fault == Fault::ImplTypeUnreadable || fault == Fault::ImplTypeLacksSoftware ||
        fault == Fault::ImplTypeShort)
        QCOMPARE(fake.calls(Call::CreateKey), 0);
    // Nothing is left behind: no key file, and every handle that is still open was freed.
    QVERIFY(storage_->softwareKeys().isEmpty());
    // Failed calls are counted, so they are subtracted to get the handles really opened. With
    // FinalizeRefused that is 1 provider + 1 key = 2, matched by 1 FreeObject and 1 DeleteKey,
    // since deleting a key also releases its handle. With CreateRefused it is 1 + (1 - 1) = 1,
    // matched by a single FreeObject.
    int const opened = fake.calls(Call::OpenProvider) - (fault == Fault::OpenProvider ? 1 : 0) +
                       (fake.calls(Call::CreateKey) - (fault == Fault::CreateRefused ? 1 : 0));
    QCOMPARE(fake.calls(Call::FreeObject) + fake.calls(Call::DeleteKey), opened);
}

void WindowsIdentityTest::reopenFaults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("error");
    QTest::newRow("provider") << Fault::OpenProvider << "Open KSP (0x80090030)";
    QTest::newRow("impl type without software bit")
        << Fault::ImplTypeLacksSoftware << "KSP protection level cannot be verified";
    QTest::newRow("open refused") << Fault::OpenKeyFails
                                  << "Existing identity unavailable; recovery required (0x80090016)";
    QTest::newRow("export policy 1") << Fault::ExportPolicyReadsOne << "Key export/usage policy not verified";
    QTest::newRow("key usage 3") << Fault::KeyUsageReadsThree << "Key export/usage policy not verified";
    QTest::newRow("blob size 71") << Fault::BlobSize71 << "Public key size (0x00000000)";
    QTest::newRow("export short") << Fault::ExportShort << "Public key export (0x00000000)";
    QTest::newRow("wrong magic") << Fault::WrongMagic << "Unexpected key type";
}

void WindowsIdentityTest::reopenFaults()
{
    QFETCH(Fault, fault);
    QFETCH(QString, error);
    QString actual;
    KeyReference reference;
    {
        // The key is made while the fake is still healthy, and its object is gone before the fault
        // is set. What remains is the stored key and its reference, as after a restart.
        WindowsIdentity const created = WindowsIdentity::create(KeyProtection::Software, actual);
        QVERIFY2(!created.isEmpty(), qPrintable(actual));
        reference = created.reference();
    }
    FakeKeyStorage& fake = storage_->fake();
    script(fake, fault);
    QVERIFY(WindowsIdentity::reopen(reference, actual).isEmpty());
    QCOMPARE(actual, error);
    // Reopening never deletes a key.
    QCOMPARE(fake.calls(Call::DeleteKey), 0);
    // A key that fails a check must stay in the storage. It may be the identity already in use,
    // and deleting it could not be undone.
    QCOMPARE(storage_->softwareKeys().size(), 1);
}

void WindowsIdentityTest::signFaults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("error");
    QTest::newRow("sign refused") << Fault::SignFails << "Sign challenge (0x80090010)";
    // The signing call reports success, but a raw signature must be 64 bytes, two numbers of 32,
    // so this one is refused with status 0.
    QTest::newRow("63-byte signature") << Fault::Signature63 << "Sign challenge (0x00000000)";
}

void WindowsIdentityTest::signFaults()
{
    QFETCH(Fault, fault);
    QFETCH(QString, error);
    QString actual;
    WindowsIdentity const identity = WindowsIdentity::create(KeyProtection::Software, actual);
    QVERIFY(!identity.isEmpty());
    script(storage_->fake(), fault);
    QVERIFY(identity.signValidated("message", actual).isEmpty());
    QCOMPARE(actual, error);
}

void WindowsIdentityTest::deletedKeyNeedsRecovery()
{
    QString error;
    auto key = CentralIdentity::create(QStringLiteral("software"), error);
    QVERIFY(key);
    QJsonObject const reference = key->reference();
    key.reset();
    // Removes the key file directly, so the reference stays valid in form while its key is gone.
    // Reopening must report that and not create a new key in its place.
    QVERIFY(QFile::remove(storage_->softwareFolder() + "/" + reference.value("name").toString() + ".key"));
    QVERIFY(!CentralIdentity::reopen(reference, error));
    QCOMPARE(error, QStringLiteral("Existing identity unavailable; recovery required (0x80090016)"));
}

void WindowsIdentityTest::otherKeyUnderTheNameNeedsRecovery()
{
    QString error;
    auto first = CentralIdentity::create(QStringLiteral("software"), error);
    auto second = CentralIdentity::create(QStringLiteral("software"), error);
    QVERIFY(first && second);
    QJsonObject mixed = first->reference();
    // Both keys exist, so opening by the first key's name succeeds. The comparison of fingerprints
    // is what detects that the reference describes another key.
    mixed.insert("fingerprint", second->reference().value("fingerprint"));
    QVERIFY(!CentralIdentity::reopen(mixed, error));
    QCOMPARE(error, QStringLiteral("Identity fingerprint mismatch; recovery required"));
}

void WindowsIdentityTest::derInteger_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("der");
    QTest::newRow("all zeros") << QByteArray(32, '\0') << QByteArray::fromHex("020100");
    QTest::newRow("single zero") << QByteArray(1, '\0') << QByteArray::fromHex("020100");
    QTest::newRow("leading zeros stripped") << QByteArray::fromHex("0000007f01") << QByteArray::fromHex("02027f01");
    // A DER integer is signed, so a first byte of 80 or more needs a zero in front. 0080 and 80
    // are the same number and must give the same bytes.
    QTest::newRow("zero kept before high bit") << QByteArray::fromHex("0080") << QByteArray::fromHex("02020080");
    QTest::newRow("high bit gets a zero") << QByteArray::fromHex("80") << QByteArray::fromHex("02020080");
    QTest::newRow("one") << QByteArray::fromHex("0000000000000001") << QByteArray::fromHex("020101");
    QByteArray const high(32, '\xff');
    // The added zero makes 33 bytes, hence length 21 in hex; the next row starts with 7f, needs no
    // zero and stays at 32, hex 20.
    QTest::newRow("32 bytes with high bit") << high << QByteArray::fromHex("022100") + high;
    QByteArray const low = QByteArray(1, '\x7f') + QByteArray(31, '\xff');
    QTest::newRow("32 bytes without high bit") << low << QByteArray::fromHex("0220") + low;
}

void WindowsIdentityTest::derInteger()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, der);
    QCOMPARE(krv::derInteger(value), der);
}

void WindowsIdentityTest::derSignatureLayout_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("der");
    QByteArray const high(32, '\x80');
    QByteArray const shortR = QByteArray(31, '\0') + '\x05';
    // The largest case: each number takes 2 header bytes, 1 zero and 32 value bytes, so the
    // content is 2 * 35 = 70, hex 46.
    QTest::newRow("both high: 70-byte content")
        << high + high << QByteArray::fromHex("3046022100") + high + QByteArray::fromHex("022100") + high;
    // r shrinks to the single byte 05 and takes 3 bytes, s takes 35, and the content is 38, hex
    // 26.
    QTest::newRow("short r") << shortR + high << QByteArray::fromHex("3026020105022100") + high;
    QTest::newRow("zero r and s") << QByteArray(64, '\0') << QByteArray::fromHex("3006020100020100");
}

void WindowsIdentityTest::derSignatureLayout()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, der);
    QString error;
    WindowsIdentity const identity = WindowsIdentity::create(KeyProtection::Software, error);
    QVERIFY(!identity.isEmpty());
    // Replaces the real signature with chosen bytes after the key has been created, so the
    // expected DER is known exactly.
    storage_->fake().setSignature(raw);
    QByteArray const signature = identity.signValidated("message", error);
    QCOMPARE(signature, der);
    // The limit leaves out the two bytes of tag and length. The row with 70 bytes of content is
    // the one that tests it.
    QVERIFY(signature.size() - 2 <= WindowsIdentity::kMaxSignatureContent);
}

KRV_TEST_MAIN(WindowsIdentityTest)
#include "test_windows_identity.moc"
