/*
 * Follows a staged recovery record until its replacement key becomes the stored identity:
 * pending() reads the record, candidate() checks it and builds a profile from it, and promote()
 * stores that profile and drops the record. Tests plant JSON under the two settings keys with
 * put() and then look at the results, the error texts and the stored bytes. init() gives each run
 * its own settings path, its own key storage and a newly created software key, whose reference
 * goes into the record. Refusals are expected to leave the settings and the caller's profile as
 * they were.
 */
#include "security/recovery_profile.h"

#include "security/central_identity.h"
#include "tests/security/identity_support.h"
#include "tests/support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QtTest>

using krv::RecoveryProfile;
using krv::test::compact;
using krv::test::with;

namespace {

// Compared exactly: the refusal rows show that neither a trailing slash nor upper case is
// tolerated.
QString const kEndpoint = QStringLiteral("wss://central.example:8443/korvane/v1/control");
QString const kId = QStringLiteral("123456789");
QString const kRecovery = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");
// A made-up fingerprint of 64 equal digits, which in practice does not coincide with that of the
// key created in init().
QString const kOldFingerprint = QString(64, QLatin1Char('c'));
// Error texts are compared in full, so a change of wording in the implementation has to be
// repeated here.
QString const kNotReady = QStringLiteral("Recovery not ready");
QString const kMismatch = QStringLiteral("Verified identity mismatch");

// A file that cannot be opened reads as empty. Callers therefore store something with put() before
// they take the bytes to compare.
QByteArray fileBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class RecoveryProfileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void pendingReadsOnlyObjects_data();
    void pendingReadsOnlyObjects();
    void candidateWithoutIdentityProfile();
    void candidateRefusesRecord_data();
    void candidateRefusesRecord();
    void candidateNeedsTheReplacementKey_data();
    void candidateNeedsTheReplacementKey();
    void recordFitsTheKeyItReplaces();
    void interruptedPromotionCompletes();
    void promoteWritesAndRemoves();
    void promoteAcceptsDeviceFirstRegistration();
    void promoteRefusesOtherProfiles_data();
    void promoteRefusesOtherProfiles();
    void promoteKeepsRecordWhenWriteFails();

private:
    QJsonObject record() const;
    QJsonObject activeIdentity(QJsonValue const& key) const;
    QJsonObject candidateProfile() const;
    void put(QString const& key, QByteArray const& value);

    // One folder serves the whole test object; the runs are kept apart by the numbered subfolders
    // that init() chooses.
    QTemporaryDir dir_;
    int round_ = 0;
    QString path_;
    std::unique_ptr<QSettings> settings_;
    std::unique_ptr<krv::test::IdentityStorage> storage_;
    // Reference of the key made in init(), as JSON with its name, protection and fingerprint. It
    // differs from run to run, so expected profiles are built from it and not written out.
    QJsonObject replacementKey_;
};

void RecoveryProfileTest::initTestCase()
{
    QVERIFY(dir_.isValid());
}

void RecoveryProfileTest::init()
{
    // The counter rises first, so the runs use settings-1, settings-2 and so on. A new path keeps
    // values of an earlier run out, and the separate subfolder is what
    // promoteKeepsRecordWhenWriteFails() can move away without touching other runs.
    path_ = dir_.filePath(QStringLiteral("settings-%1/Korvane.conf").arg(++round_));
    settings_ = std::make_unique<QSettings>(path_, QSettings::IniFormat);
    // Set up before create() below, so that the key is made with this storage in place, and kept
    // until cleanup() so that candidate() can still find the key.
    storage_ = std::make_unique<krv::test::IdentityStorage>();
    QString error;
    auto key = krv::CentralIdentity::create(QStringLiteral("software"), error);
    QVERIFY2(key, qPrintable(error));
    // Only the reference outlives this function. What candidate() learns about the key it has to
    // get through that reference.
    replacementKey_ = key->reference();
}

void RecoveryProfileTest::cleanup()
{
    // May already be null, as promoteKeepsRecordWhenWriteFails() drops the settings itself;
    // resetting twice does no harm.
    settings_.reset();
    storage_.reset();
}

// A complete record that candidate() accepts; the refusal tests change one member of it at a time.
// Its key is the replacement, while old_fingerprint names the key being replaced.
QJsonObject RecoveryProfileTest::record() const
{
    return QJsonObject{{"state", "ready"},      {"endpoint", kEndpoint},  {"id", kId},
                       {"recovery", kRecovery}, {"key", replacementKey_}, {"old_fingerprint", kOldFingerprint}};
}

// Takes the key as a parameter because the stored profile looks the same before and after a
// recovery except for that member.
QJsonObject RecoveryProfileTest::activeIdentity(QJsonValue const& key) const
{
    return QJsonObject{{"endpoint", kEndpoint}, {"id", kId}, {"key", key}, {"state", "active"}};
}

// What candidate() must produce from record(), and what promote() must accept while that record is
// staged.
QJsonObject RecoveryProfileTest::candidateProfile() const
{
    return activeIdentity(replacementKey_);
}

// Syncs at once, because some tests read the file's bytes directly. A failed check marks the test
// as failed but returns from this helper alone, so the calling test runs on.
void RecoveryProfileTest::put(QString const& key, QByteArray const& value)
{
    settings_->setValue(key, value);
    settings_->sync();
    QCOMPARE(settings_->status(), QSettings::NoError);
}

// The "present" column separates a missing key from one that holds empty bytes; both must read as
// no record.
void RecoveryProfileTest::pendingReadsOnlyObjects_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("object");
    QTest::newRow("absent") << false << QByteArray() << false;
    QTest::newRow("empty bytes") << true << QByteArray() << false;
    QTest::newRow("not JSON") << true << QByteArray("{\"state\":") << false;
    QTest::newRow("array") << true << QByteArray("[{\"state\":\"ready\"}]") << false;
    QTest::newRow("object") << true << QByteArray("{\"state\":\"ready\"}") << true;
    // The JSON holds the escape u0000, not a raw zero byte, so the literal is not cut short. The
    // bytes c3 bf are the UTF-8 form of U+00FF. Both have to survive being stored in and read from
    // the settings.
    QTest::newRow("object with NUL and 0xff in a string") << true << QByteArray("{\"s\":\"\\u0000\xc3\xbf\"}") << true;
}

void RecoveryProfileTest::pendingReadsOnlyObjects()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, stored);
    QFETCH(bool, object);
    if (present)
        put(QLatin1String(RecoveryProfile::kRecoveryKey), stored);
    QJsonObject const staged = RecoveryProfile::pending(*settings_);
    // pending() reports a missing, broken or non-object value alike as an empty object, so a
    // caller cannot tell these cases apart.
    QCOMPARE(staged.isEmpty(), !object);
    if (object)
        QCOMPARE(staged, QJsonDocument::fromJson(stored).object());
}

void RecoveryProfileTest::candidateWithoutIdentityProfile()
{
    // Members a reader does not need are ignored.
    put(QLatin1String(RecoveryProfile::kRecoveryKey), compact(with(record(), "note", "staged by hand")));
    QJsonObject profile;
    QString error;
    QVERIFY2(RecoveryProfile::candidate(*settings_, kEndpoint, profile, error), qPrintable(error));
    QCOMPARE(profile, candidateProfile());
    // QJsonObject returns its keys sorted, hence the alphabetical list. The added note must not
    // travel from the record into the profile.
    QCOMPARE(profile.keys(), (QStringList{"endpoint", "id", "key", "state"}));
    // Nothing is written by asking.
    QVERIFY(!settings_->contains(QLatin1String(RecoveryProfile::kIdentityKey)));
}

// Each row replaces or removes one member of a good record, or pairs the record with an identity
// profile it does not fit.
void RecoveryProfileTest::candidateRefusesRecord_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("value");    // Undefined removes the member
    QTest::addColumn<QByteArray>("identity"); // stored identity profile; empty stores none
    QJsonValue const none(QJsonValue::Undefined);
    QTest::newRow("state Ready") << "state" << QJsonValue("Ready") << QByteArray();
    QTest::newRow("state pending") << "state" << QJsonValue("pending") << QByteArray();
    QTest::newRow("state missing") << "state" << none << QByteArray();
    QTest::newRow("endpoint with trailing slash") << "endpoint" << QJsonValue(kEndpoint + "/") << QByteArray();
    QTest::newRow("endpoint in upper case") << "endpoint" << QJsonValue(kEndpoint.toUpper()) << QByteArray();
    QTest::newRow("endpoint missing") << "endpoint" << none << QByteArray();
    QTest::newRow("id 000000000") << "id" << QJsonValue("000000000") << QByteArray();
    QTest::newRow("id of 8 digits") << "id" << QJsonValue("12345678") << QByteArray();
    // The digits are right but the JSON type is not; a number is not converted to text.
    QTest::newRow("id as number") << "id" << QJsonValue(123456789) << QByteArray();
    QTest::newRow("id with newline") << "id" << QJsonValue("123456789\n") << QByteArray();
    // QUuid would parse the braced and the upper-case form, so accepting whatever it can read
    // would not be enough. The record must carry the plain lower-case form.
    QTest::newRow("recovery braced") << "recovery" << QJsonValue("{" + kRecovery + "}") << QByteArray();
    QTest::newRow("recovery upper-case") << "recovery" << QJsonValue(kRecovery.toUpper()) << QByteArray();
    QTest::newRow("recovery nil") << "recovery" << QJsonValue("00000000-0000-0000-0000-000000000000") << QByteArray();
    QTest::newRow("recovery with blank") << "recovery" << QJsonValue(" " + kRecovery) << QByteArray();
    QTest::newRow("recovery missing") << "recovery" << none << QByteArray();

    // This reference belongs to no key in the storage. Its fingerprint equals the record's
    // old_fingerprint, which is what makes the profile below fit.
    QJsonObject const oldKey{{"name", "Korvane.identity.6fa459ea-ee8a-3ca4-894e-db77e160355e"},
                             {"protection", "software"},
                             {"fingerprint", kOldFingerprint}};
    // Stored unchanged beside record(), this profile is accepted, as recordFitsTheKeyItReplaces()
    // shows. A refusal in the rows below thus comes from the one thing they alter.
    QJsonObject const fitting{{"endpoint", kEndpoint}, {"id", kId}, {"key", oldKey}, {"state", "active"}};
    // Setting "state" to "ready" leaves the record as it was, so in this row and the others like
    // it just the identity profile is at fault.
    QTest::newRow("identity pending") << "state" << QJsonValue("ready") << compact(with(fitting, "state", "pending"));
    QTest::newRow("identity of another endpoint")
        << "state" << QJsonValue("ready") << compact(with(fitting, "endpoint", kEndpoint + "/"));
    QTest::newRow("identity of another id")
        << "state" << QJsonValue("ready") << compact(with(fitting, "id", "987654321"));
    QTest::newRow("identity id as number") << "state" << QJsonValue("ready") << compact(with(fitting, "id", 123456789));
    QTest::newRow("identity unreadable") << "state" << QJsonValue("ready") << QByteArray("{\"state\":\"active\"");
    // The record names 64 times d, the stored key has 64 times c, and the replacement key has a
    // fingerprint of its own, so the record belongs to neither.
    QTest::newRow("old fingerprint fits neither key")
        << "old_fingerprint" << QJsonValue(QString(64, QLatin1Char('d'))) << compact(fitting);
    // With both fingerprints missing, two absent values would compare as equal. That must not
    // count as a fit.
    QTest::newRow("old fingerprint missing, identity key without one")
        << "old_fingerprint" << none << compact(with(fitting, "key", QJsonObject{{"name", "x"}}));
}

void RecoveryProfileTest::candidateRefusesRecord()
{
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);
    QFETCH(QByteArray, identity);
    put(QLatin1String(RecoveryProfile::kRecoveryKey), compact(with(record(), member, value)));
    if (!identity.isEmpty())
        put(QLatin1String(RecoveryProfile::kIdentityKey), identity);
    // A marker that must still be there afterwards: on refusal the output profile is neither
    // cleared nor partly filled.
    QJsonObject profile{{"untouched", true}};
    QString error;
    QVERIFY(!RecoveryProfile::candidate(*settings_, kEndpoint, profile, error));
    QCOMPARE(error, kNotReady);
    QCOMPARE(profile, (QJsonObject{{"untouched", true}}));
    // An unfit record is turned down before any key is opened, so the key storage is not touched
    // for it.
    QCOMPARE(storage_->fake().calls(krv::test::FakeKeyStorage::Call::OpenKey), 0);
}

// Here the record itself is in order and its key reference is not. These failures pass on the
// specific error of the key check instead of the general text used for an unfit record.
void RecoveryProfileTest::candidateNeedsTheReplacementKey_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("error");
    QTest::newRow("protection unknown") << "protection" << QJsonValue("hardware") << "Invalid protection";
    QTest::newRow("protection missing") << "protection" << QJsonValue(QJsonValue::Undefined) << "Invalid protection";
    // Name and protection still point to the existing key, so just the comparison of fingerprints
    // can catch this.
    QTest::newRow("fingerprint of another key") << "fingerprint" << QJsonValue(QString(64, QLatin1Char('e')))
                                                << "Identity fingerprint mismatch; recovery required";
    // The name is well formed, unlike the one in the next row, so the failure comes from looking
    // for the key and not from parsing its name.
    QTest::newRow("key that does not exist")
        << "name" << QJsonValue("Korvane.identity.6fa459ea-ee8a-3ca4-894e-db77e160355e")
        << "Existing identity unavailable; recovery required (0x80090016)";
    QTest::newRow("name malformed") << "name" << QJsonValue("Korvane.identity.x") << "Invalid key reference";
}

void RecoveryProfileTest::candidateNeedsTheReplacementKey()
{
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);
    QFETCH(QString, error);
    put(QLatin1String(RecoveryProfile::kRecoveryKey),
        compact(with(record(), "key", with(replacementKey_, member, value))));
    QJsonObject profile;
    QString actual;
    QVERIFY(!RecoveryProfile::candidate(*settings_, kEndpoint, profile, actual));
    QCOMPARE(actual, error);
    QVERIFY(profile.isEmpty());
}

// The usual case: the identity profile still holds the old key, and its fingerprint equals the
// record's old_fingerprint. The candidate then carries the replacement key, not the stored one.
void RecoveryProfileTest::recordFitsTheKeyItReplaces()
{
    QJsonObject const oldKey{{"name", "Korvane.identity.6fa459ea-ee8a-3ca4-894e-db77e160355e"},
                             {"protection", "software"},
                             {"fingerprint", kOldFingerprint}};
    put(QLatin1String(RecoveryProfile::kIdentityKey), compact(activeIdentity(oldKey)));
    put(QLatin1String(RecoveryProfile::kRecoveryKey), compact(record()));
    QJsonObject profile;
    QString error;
    QVERIFY2(RecoveryProfile::candidate(*settings_, kEndpoint, profile, error), qPrintable(error));
    QCOMPARE(profile, candidateProfile());
}

// Two writes make up a promotion, the new profile and the removal of the record, and a stop
// between them leaves both in place. The stored key's fingerprint is then no longer
// old_fingerprint, so candidate() must also accept a profile that already holds the replacement
// key. Promoting again writes the same profile and finishes the removal.
void RecoveryProfileTest::interruptedPromotionCompletes()
{
    // The profile was rewritten but the record's removal did not happen.
    put(QLatin1String(RecoveryProfile::kIdentityKey), compact(candidateProfile()));
    put(QLatin1String(RecoveryProfile::kRecoveryKey), compact(record()));
    QJsonObject profile;
    QString error;
    QVERIFY2(RecoveryProfile::candidate(*settings_, kEndpoint, profile, error), qPrintable(error));
    QCOMPARE(profile, candidateProfile());
    QVERIFY2(RecoveryProfile::promote(*settings_, profile, error), qPrintable(error));
    QVERIFY(!settings_->contains(QLatin1String(RecoveryProfile::kRecoveryKey)));
    QCOMPARE(settings_->value(QLatin1String(RecoveryProfile::kIdentityKey)).toByteArray(), compact(candidateProfile()));
}

// Calls promote() without candidate() before it, so the staged record is all it has to check the
// profile against.
void RecoveryProfileTest::promoteWritesAndRemoves()
{
    put(QLatin1String(RecoveryProfile::kRecoveryKey), compact(record()));
    QString error = QStringLiteral("stale");
    QVERIFY(RecoveryProfile::promote(*settings_, candidateProfile(), error));
    // A fresh reader of the file sees the compact profile and no record.
    QSettings reread(path_, QSettings::IniFormat);
    // Compared byte for byte: the stored value must be compact JSON, not merely some text that
    // parses to an equal object.
    QCOMPARE(reread.value(QLatin1String(RecoveryProfile::kIdentityKey)).toByteArray(), compact(candidateProfile()));
    QVERIFY(!reread.contains(QLatin1String(RecoveryProfile::kRecoveryKey)));
    QVERIFY(RecoveryProfile::pending(reread).isEmpty());
}

void RecoveryProfileTest::promoteAcceptsDeviceFirstRegistration()
{
    put(QLatin1String(RecoveryProfile::kRecoveryKey), compact(record()));
    QJsonObject profile;
    QString error;
    QVERIFY(RecoveryProfile::candidate(*settings_, kEndpoint, profile, error));
    // A device-first registration marks the profile before it promotes it.
    profile.insert("device_first", true);
    QVERIFY2(RecoveryProfile::promote(*settings_, profile, error), qPrintable(error));
    // The mark is stored along with the rest; promote() does not reduce the profile to its four
    // usual members.
    QCOMPARE(settings_->value(QLatin1String(RecoveryProfile::kIdentityKey)).toByteArray(), compact(profile));
    QVERIFY(!settings_->contains(QLatin1String(RecoveryProfile::kRecoveryKey)));
}

// The profile must equal what the record yields, apart from device_first, which may be added as
// the boolean true. False, the text "true" and additional members such as "request" are refused.
void RecoveryProfileTest::promoteRefusesOtherProfiles_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("staged");
    QTest::newRow("extra request") << "request" << QJsonValue(kRecovery) << true;
    QTest::newRow("device_first false") << "device_first" << QJsonValue(false) << true;
    QTest::newRow("device_first as text") << "device_first" << QJsonValue("true") << true;
    QTest::newRow("other id") << "id" << QJsonValue("987654321") << true;
    QTest::newRow("other state") << "state" << QJsonValue("pending") << true;
    QTest::newRow("other key") << "key" << QJsonValue(with(QJsonObject(), "name", "x")) << true;
    QTest::newRow("member missing") << "id" << QJsonValue(QJsonValue::Undefined) << true;
    // The value "active" leaves the profile correct, so the refusal is due to the missing record
    // alone.
    QTest::newRow("no staged record") << "state" << QJsonValue("active") << false;
}

void RecoveryProfileTest::promoteRefusesOtherProfiles()
{
    QFETCH(QString, member);
    QFETCH(QJsonValue, value);
    QFETCH(bool, staged);
    // Without a record an unrelated value is stored instead, so that the file exists and has bytes
    // to compare.
    if (staged)
        put(QLatin1String(RecoveryProfile::kRecoveryKey), compact(record()));
    else
        put(QStringLiteral("other"), "kept");
    QByteArray const before = fileBytes(path_);
    QString error;
    QVERIFY(!RecoveryProfile::promote(*settings_, with(candidateProfile(), member, value), error));
    QCOMPARE(error, kMismatch);
    // Pushes out changes that a refused call might have left in memory; without this they would
    // not show in the file yet.
    settings_->sync();
    QCOMPARE(fileBytes(path_), before);
}

// If the new profile cannot be saved, the record must survive, because it is what a later attempt
// would start from.
void RecoveryProfileTest::promoteKeepsRecordWhenWriteFails()
{
    put(QLatin1String(RecoveryProfile::kRecoveryKey), compact(record()));
    QByteArray const before = fileBytes(path_);
    // Block the settings path: its folder becomes a plain file (permissions do not stop root).
    QString const folder = QFileInfo(path_).absolutePath();
    QVERIFY(QDir().rename(folder, folder + ".moved"));
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QString error;
    QVERIFY(!RecoveryProfile::promote(*settings_, candidateProfile(), error));
    QCOMPARE(error, QStringLiteral("Cannot save verified profile"));
    // Dropped while the path is still blocked. The destructor tries to write pending changes, and
    // after the folder is back it could put the failed promotion into the real file and spoil the
    // comparison.
    settings_.reset();
    QVERIFY(QFile::remove(folder));
    QVERIFY(QDir().rename(folder + ".moved", folder));
    QCOMPARE(fileBytes(path_), before);
    QSettings reread(path_, QSettings::IniFormat);
    // The record is not just present but complete, so the recovery can be tried again.
    QCOMPARE(RecoveryProfile::pending(reread), record());
}

KRV_TEST_MAIN(RecoveryProfileTest)
#include "test_recovery_profile.moc"
