/*
 * Seals data under a master key kept in a folder and checks that it opens again with the same key
 * and entropy, while altered, cut or foreign blobs end in kInvalidData. Before each test and each
 * data row, init() points protection_ at an unused folder, so no row meets a key file left by
 * another. Most tests go through protectWith and unprotectWith, which copy the result out of a
 * ProtectedBuffer and release it, whatever the status. The last test swaps in a fake to see what
 * the static seal and open pass on and release.
 */
#include "platform/data_protection.h"

#include "tests/fakes/fake_data_protection.h"
#include "tests/support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <latch>
#include <thread>
#include <vector>

#include <sys/stat.h>

using krv::DataProtection;
using krv::ProtectedBuffer;
using krv::Status;
namespace status = krv::status;

namespace {

constexpr int kRacers = 8;
// A folder gets its key only once, so each round races in a folder of its own.
constexpr int kRaceRounds = 10;

// Makes a deep copy, so the result outlives the release of the buffer. A null data pointer gives
// an empty array, which is what the refusal tests look for.
QByteArray bytesOf(ProtectedBuffer const& buffer)
{
    return QByteArray(reinterpret_cast<char const*>(buffer.data), buffer.size);
}

// Overwrites sealed even when protect fails, so a caller can check that a refused call gave no
// bytes. The status is handed back unchecked, because some tests expect a failure.
Status protectWith(DataProtection& protection, QByteArrayView plain, QByteArrayView entropy, QByteArray& sealed)
{
    ProtectedBuffer out;
    Status const result =
        protection.protect(plain, QStringLiteral("Korvane test"), entropy, DataProtection::kUiForbidden, out);
    // The copy has to come before release, which ends the buffer's life.
    sealed = bytesOf(out);
    protection.release(out);
    return result;
}

Status unprotectWith(DataProtection& protection, QByteArrayView sealed, QByteArrayView entropy, QByteArray& plain)
{
    ProtectedBuffer out;
    Status const result = protection.unprotect(sealed, entropy, DataProtection::kUiForbidden, out);
    plain = bytesOf(out);
    protection.release(out);
    return result;
}

// Returns 0 when stat fails, so a missing path can't pass for 0700 or 0600.
mode_t modeOf(QString const& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // Drops the file type but keeps setuid, setgid and sticky along with the nine permission bits.
    // A regular file with st_mode 0100600 gives 0600, and a stray special bit makes the comparison
    // fail.
    return info.st_mode & 07777;
}

} // namespace

class DataProtectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void roundTrip_data();
    void roundTrip();
    void refusesWhatItDidNotSeal_data();
    void refusesWhatItDidNotSeal();
    void refusesEveryAlteredByte();
    void refusesAnotherMasterKey();
    void masterKeyIsPrivate();
    void refusesMasterKeyOthersCanRead_data();
    void refusesMasterKeyOthersCanRead();
    void racingCreatorsShareOneKey();
    void refusesUnknownFlags();
    void conveniencesZeroAndRelease();

private:
    QTemporaryDir root_;
    QString folder_;
    // Never reset, as root_ is shared by all tests in the object and a reused number would bring
    // back an old key.
    int users_ = 0;
    std::unique_ptr<DataProtection> protection_;
};

void DataProtectionTest::init()
{
    QVERIFY(root_.isValid());
    // A fresh user for every test and every row.
    folder_ = root_.filePath(QStringLiteral("user-%1/protect").arg(++users_));
    protection_ = DataProtection::createForFolder(folder_);
}

void DataProtectionTest::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("entropy");
    QTest::newRow("empty plain, no entropy") << QByteArray() << QByteArray();
    QTest::newRow("one byte") << QByteArray(1, '\x01') << QByteArray("scope");
    // The size is given because the text holds NULs: three binary bytes and the six of "secret"
    // make 9. Without it the array would end at the first NUL and be empty.
    QTest::newRow("binary with NUL and 0xff") << QByteArray("\x00\xff\x00secret", 9) << QByteArray(32, '\xaa');
    QTest::newRow("257 bytes") << QByteArray(257, 'p') << QByteArray("e");
    QTest::newRow("64 KiB") << QByteArray(65536, 'x') << QByteArray();
}

void DataProtectionTest::roundTrip()
{
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, entropy);
    QByteArray sealed;
    QCOMPARE(protectWith(*protection_, plain, entropy, sealed), status::kOk);
    // Shorter texts prove nothing here: every array contains the empty one, and a single byte can
    // turn up in a blob by chance.
    if (plain.size() >= 4)
        QVERIFY(!sealed.contains(plain));
    QByteArray again;
    QCOMPARE(protectWith(*protection_, plain, entropy, again), status::kOk);
    QVERIFY(again != sealed); // a fresh nonce every time
    QByteArray opened;
    // Opens the first blob after the second was made, so sealing again must not spoil earlier
    // blobs.
    QCOMPARE(unprotectWith(*protection_, sealed, entropy, opened), status::kOk);
    QCOMPARE(opened, plain);
}

void DataProtectionTest::refusesWhatItDidNotSeal_data()
{
    QTest::addColumn<QByteArray>("entropy");
    // A second special value, -2, cuts the last byte, since a row can't know the length of the
    // blob.
    QTest::addColumn<int>("keep"); // bytes of the blob kept; -1 keeps all
    QTest::addColumn<QByteArray>("appended");
    QTest::newRow("other entropy") << QByteArray("scope B") << -1 << QByteArray();
    QTest::newRow("entropy missing") << QByteArray() << -1 << QByteArray();
    QTest::newRow("entropy with extra byte") << QByteArray("scope A!") << -1 << QByteArray();
    QTest::newRow("tag cut by one") << QByteArray("scope A") << -2 << QByteArray();
    QTest::newRow("header only") << QByteArray("scope A") << 6 << QByteArray();
    QTest::newRow("empty") << QByteArray("scope A") << 0 << QByteArray();
    // The explicit size 1 keeps the NUL. As a plain literal it would append nothing and the
    // unchanged blob would open.
    QTest::newRow("byte appended") << QByteArray("scope A") << -1 << QByteArray("\x00", 1);
}

// Each row changes either the entropy or the blob and leaves the other as sealed, so a refusal has
// one cause.
void DataProtectionTest::refusesWhatItDidNotSeal()
{
    QFETCH(QByteArray, entropy);
    QFETCH(int, keep);
    QFETCH(QByteArray, appended);
    QByteArray sealed;
    QCOMPARE(protectWith(*protection_, "password", "scope A", sealed), status::kOk);
    if (keep == -2)
        sealed.chop(1);
    else if (keep >= 0)
        sealed.truncate(keep);
    sealed += appended;
    // Starts filled so that the last check can fail; an array that was empty from the start would
    // pass it even if nothing had been written.
    QByteArray opened = "untouched";
    QCOMPARE(unprotectWith(*protection_, sealed, entropy, opened), status::kInvalidData);
    QVERIFY(opened.isEmpty());
}

// Flips the lowest bit of one byte at a time, 0x41 becoming 0x40 for instance, over the full
// length. A byte that the check on opening did not cover would show up here by its index.
void DataProtectionTest::refusesEveryAlteredByte()
{
    QByteArray sealed;
    QCOMPARE(protectWith(*protection_, "secret", "entropy", sealed), status::kOk);
    for (qsizetype i = 0; i < sealed.size(); ++i) {
        QByteArray altered = sealed;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        QByteArray opened;
        QVERIFY2(unprotectWith(*protection_, altered, "entropy", opened) == status::kInvalidData,
                 qPrintable(QStringLiteral("byte %1").arg(i)));
    }
}

void DataProtectionTest::refusesAnotherMasterKey()
{
    QByteArray sealed;
    QCOMPARE(protectWith(*protection_, "secret", "entropy", sealed), status::kOk);
    auto other = DataProtection::createForFolder(root_.filePath(QStringLiteral("other-user/protect")));
    QByteArray opened;
    // The other user has no key yet, and opening does not make one.
    QCOMPARE(unprotectWith(*other, sealed, "entropy", opened), status::kInvalidData);
    QVERIFY(!QFile::exists(root_.filePath(QStringLiteral("other-user/protect/master.key"))));
    QByteArray own;
    // Sealing gives the other user a key, so the next refusal comes from a wrong key and not from
    // a missing one.
    QCOMPARE(protectWith(*other, "x", "y", own), status::kOk);
    QCOMPARE(unprotectWith(*other, sealed, "entropy", opened), status::kInvalidData);
    // The blob still opens for its owner, which rules out a damaged blob as the reason for the
    // refusals.
    QCOMPARE(unprotectWith(*protection_, sealed, "entropy", opened), status::kOk);
}

void DataProtectionTest::masterKeyIsPrivate()
{
    QByteArray sealed;
    // The first seal creates the folder and the key file, so it must run before their modes are
    // read.
    QCOMPARE(protectWith(*protection_, "secret", {}, sealed), status::kOk);
    QString const keyFile = QDir(folder_).filePath(QStringLiteral("master.key"));
    QCOMPARE(modeOf(folder_), mode_t(0700));
    QCOMPARE(modeOf(keyFile), mode_t(0600));
    QCOMPARE(QFileInfo(keyFile).size(), qint64(32));
    // Only the key is left in the folder: no temporary file survives.
    QCOMPARE(QDir(folder_).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("master.key")});
    QFile file(keyFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!sealed.contains(file.readAll()));
}

void DataProtectionTest::refusesMasterKeyOthersCanRead_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("size");
    // The mode rows keep 32 bytes and the size rows keep 0600, so each row breaks one rule only.
    QTest::newRow("group readable") << 0640 << 32;
    QTest::newRow("world readable") << 0604 << 32;
    QTest::newRow("short key") << 0600 << 31;
    QTest::newRow("long key") << 0600 << 33;
}

void DataProtectionTest::refusesMasterKeyOthersCanRead()
{
    QFETCH(int, mode);
    QFETCH(int, size);
    QByteArray sealed;
    QCOMPARE(protectWith(*protection_, "secret", {}, sealed), status::kOk);
    QString const keyFile = QDir(folder_).filePath(QStringLiteral("master.key"));
    QFile file(keyFile);
    // ReadWrite keeps the contents, where WriteOnly alone would empty the file. The resize then
    // cuts or adds one byte at the end.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.resize(size));
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(keyFile).constData(), static_cast<mode_t>(mode)), 0);
    QByteArray fresh;
    // protection_ has already used the good key, so this also shows that the file's present state
    // counts on later calls. Sealing may report any failure, while opening must report
    // kInvalidData.
    QVERIFY(protectWith(*protection_, "secret", {}, fresh) != status::kOk);
    QVERIFY(fresh.isEmpty());
    QByteArray opened;
    QCOMPARE(unprotectWith(*protection_, sealed, {}, opened), status::kInvalidData);
    QCOMPARE(QFileInfo(keyFile).size(), qint64(size)); // never replaced
}

void DataProtectionTest::racingCreatorsShareOneKey()
{
    for (int round = 0; round < kRaceRounds; ++round) {
        QString const folder = root_.filePath(QStringLiteral("race-%1/protect").arg(round));
        std::vector<QByteArray> sealed(kRacers);
        // Preset to a failure, so a thread that stored no result is noticed. Each thread writes
        // only its own element, which needs no lock.
        std::vector<Status> results(kRacers, status::kFail);
        std::latch start(kRacers);
        std::vector<std::thread> racers;
        for (int i = 0; i < kRacers; ++i)
            racers.emplace_back([&, i] {
                auto own = DataProtection::createForFolder(folder);
                // Holds all threads until the last has its object ready, so that their first
                // seals, which need the key, start together. The latch count must equal the number
                // of threads or they would wait forever.
                start.arrive_and_wait();
                results[i] = protectWith(*own, "shared", "entropy", sealed[i]);
            });
        // All threads are joined before the first QCOMPARE, because a failing one returns at once
        // and destroying a joinable std::thread ends the process.
        for (auto& racer : racers)
            racer.join();
        for (int i = 0; i < kRacers; ++i) {
            QCOMPARE(results[i], status::kOk);
            QByteArray opened;
            // A new object has to take the key from the folder. If two racers had sealed with
            // different keys, at least one blob would not open.
            QCOMPARE(unprotectWith(*DataProtection::createForFolder(folder), sealed[i], "entropy", opened),
                     status::kOk);
        }
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }
}

void DataProtectionTest::refusesUnknownFlags()
{
    ProtectedBuffer out;
    QCOMPARE(protection_->protect("x", {}, {}, 0x4, out), status::kNotSupported);
    QVERIFY(out.data == nullptr);
    // "x" is no valid blob either, so kNotSupported instead of kInvalidData shows that the flags
    // are judged first.
    QCOMPARE(protection_->unprotect("x", {}, 0x4, out), status::kNotSupported);
    QVERIFY(out.data == nullptr);
}

void DataProtectionTest::conveniencesZeroAndRelease()
{
    krv::test::FakeDataProtection fake;
    krv::test::ScopedDataProtection scoped(&fake);
    QByteArray sealed;
    QCOMPARE(DataProtection::seal("secret", "entropy", sealed, QStringLiteral("what")), status::kOk);
    QCOMPARE(fake.lastDescription(), QStringLiteral("what"));
    // The caller of seal gave no flags; the convenience adds kUiForbidden itself.
    QCOMPARE(fake.lastFlags(), DataProtection::kUiForbidden);
    QByteArray plain;
    QCOMPARE(DataProtection::open(sealed, "entropy", plain), status::kOk);
    QCOMPARE(plain, QByteArray("secret"));
    // One release belongs to seal and one to open.
    QCOMPARE(fake.releases(), 2);
    QCOMPARE(fake.releasedUnzeroed(), 1); // the sealed copy need not be zeroed, the plaintext is

    fake.setFailure(krv::test::FakeDataProtection::Call::Unprotect, status::kAccessDenied);
    // Unlike unprotectWith, open leaves the output alone on failure, so the old value must still
    // be there.
    plain = "kept";
    QCOMPARE(DataProtection::open(sealed, "entropy", plain), status::kAccessDenied);
    QCOMPARE(plain, QByteArray("kept"));
    QCOMPARE(fake.calls(krv::test::FakeDataProtection::Call::Unprotect), 2);
}

KRV_TEST_MAIN(DataProtectionTest)
#include "test_data_protection.moc"
