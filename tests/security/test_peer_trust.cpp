/*
 * Pins a 32-byte value to a nine-digit peer id within a scope, and checks both what PeerTrust
 * answers and what it leaves in the QSettings behind it. Test functions and data rows run between
 * init() and cleanup(), so they start with a new INI file in a new temporary folder. Stores made
 * by trust() share that one QSettings object, which lets two scopes be compared in the same file.
 * expectedPath() works out the settings key apart from the store, so a test can plant or inspect a
 * raw value.
 */
#include "security/peer_trust.h"

#include "tests/support/test_environment.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using krv::PeerTrust;

namespace {

constexpr char kPeer[] = "123456789";
// The two scopes differ just in their last 64 characters. They get separate settings groups
// because the hash in the path covers the scope to its end.
QByteArray const kScopeA = "wss://central.example/korvane/v1/control|123456780|" + QByteArray(64, 'a');
QByteArray const kScopeB = "wss://central.example/korvane/v1/control|123456780|" + QByteArray(64, 'b');

// 64 hex digits stand for 32 bytes, and the two pins differ in every byte. Both contain letters,
// so toUpper() really yields a different text.
QString const kPinHexA = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
QString const kPinHexB = QStringLiteral("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");

// QByteArray::fromHex() skips characters that are not hex digits, so this is meant for well-formed
// pins and checks nothing itself.
QByteArray pinOf(QString const& hex) { return QByteArray::fromHex(hex.toLatin1()); }

// For a nine-digit peer the key has 90 characters: 16 for the prefix with its slash, 64 for the
// SHA-256 in hex, one slash and the id. The id goes in unhashed, so a slash inside it would open
// another settings group.
QString expectedPath(QByteArray const& scope, QString const& peer)
{
    return QStringLiteral("verifiedPeersV1/") +
           QString::fromLatin1(QCryptographicHash::hash(scope, QCryptographicHash::Sha256).toHex()) +
           QLatin1Char('/') + peer;
}

} // namespace

class PeerTrustTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void pathOfPeer();
    void refusedPeerIds_data();
    void refusedPeerIds();
    void addNormalisesAndChecksForm_data();
    void addNormalisesAndChecksForm();
    void existingPinNeverReplaced();
    void storedFormMustBeExact_data();
    void storedFormMustBeExact();
    void removeNeedsTheStoredPin();
    void scopesAreIndependent();
    void blockedSettingsFail();

private:
    // Call this after init(), since it dereferences settings_.
    PeerTrust trust(QByteArray const& scope = kScopeA) { return PeerTrust(*settings_, scope); }

    // Declared before settings_, so that on destruction the settings go first and the folder they
    // write to is still there.
    std::unique_ptr<QTemporaryDir> folder_;
    std::unique_ptr<QSettings> settings_;
};

// Qt Test calls this before each test function and again before each data row. If the folder check
// fails, settings_ stays null and the test function is not run.
void PeerTrustTest::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(folder_->isValid());
    settings_ = std::make_unique<QSettings>(folder_->filePath(QStringLiteral("Korvane.conf")), QSettings::IniFormat);
}

void PeerTrustTest::cleanup()
{
    // The QSettings destructor writes out pending changes, so it has to run before the folder is
    // deleted.
    settings_.reset();
    folder_.reset();
}

void PeerTrustTest::pathOfPeer()
{
    QCOMPARE(trust().path(kPeer), expectedPath(kScopeA, kPeer));
    // Without a scope there is no path, even for a well-formed peer id; a default-constructed
    // store behaves the same way.
    QVERIFY(trust(QByteArray()).path(kPeer).isEmpty());
    QVERIFY(PeerTrust().path(kPeer).isEmpty());
}

// Each row breaks one rule. "1234/6789" has nine characters, so a length check alone would accept
// it, and the trailing newline would slip past a regular expression that ends in a plain dollar
// sign.
void PeerTrustTest::refusedPeerIds_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("scope");
    QTest::newRow("all zeros") << QStringLiteral("000000000") << kScopeA;
    QTest::newRow("eight digits") << QStringLiteral("12345678") << kScopeA;
    QTest::newRow("ten digits") << QStringLiteral("1234567890") << kScopeA;
    QTest::newRow("letter") << QStringLiteral("12345678a") << kScopeA;
    QTest::newRow("trailing newline") << QStringLiteral("123456789\n") << kScopeA;
    QTest::newRow("path separator") << QStringLiteral("1234/6789") << kScopeA;
    QTest::newRow("empty scope") << QString::fromLatin1(kPeer) << QByteArray();
}

void PeerTrustTest::refusedPeerIds()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, scope);
    PeerTrust store = trust(scope);
    QVERIFY(store.path(peer).isEmpty());
    QVERIFY(!store.addVerified(peer, kPinHexA));
    QVERIFY(store.pin(peer).isEmpty());
    QVERIFY(!store.matches(peer, pinOf(kPinHexA)));
    QVERIFY(!store.removeVerified(peer, pinOf(kPinHexA)));
    // Refused calls must leave no key at all, neither under the expected path nor under a
    // malformed one.
    QVERIFY(settings_->allKeys().isEmpty());
}

// Outer blanks and upper case are forgiven, other deviations are not. The inner blank replaces one
// digit, 32 + 1 + 31 = 64 characters, so the length still fits and the character itself has to be
// refused.
void PeerTrustTest::addNormalisesAndChecksForm_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("lower case") << kPinHexA << true;
    QTest::newRow("upper case between blanks") << QStringLiteral("  ") + kPinHexA.toUpper() + QStringLiteral(" \t\n") << true;
    QTest::newRow("63 digits") << kPinHexA.left(63) << false;
    QTest::newRow("65 digits") << kPinHexA + QLatin1Char('0') << false;
    QTest::newRow("non-hex character") << kPinHexA.left(63) + QLatin1Char('g') << false;
    QTest::newRow("inner blank") << kPinHexA.left(32) + QLatin1Char(' ') + kPinHexA.mid(33) << false;
    QTest::newRow("empty") << QString() << false;
}

void PeerTrustTest::addNormalisesAndChecksForm()
{
    QFETCH(QString, given);
    QFETCH(bool, accepted);
    PeerTrust store = trust();
    QCOMPARE(store.addVerified(kPeer, given), accepted);
    if (accepted) {
        // The raw value is compared as text, which shows that trimming and lower-casing happen
        // before storing and not when the pin is read.
        QCOMPARE(settings_->value(expectedPath(kScopeA, kPeer)).toString(), kPinHexA);
        QCOMPARE(store.pin(kPeer), pinOf(kPinHexA));
        QVERIFY(store.matches(kPeer, pinOf(kPinHexA)));
    } else {
        QVERIFY(settings_->allKeys().isEmpty());
    }
}

// Adding the stored pin again succeeds in either case of letters, while a different pin is refused
// and the first one stays. Replacing a pin therefore takes an explicit removal first.
void PeerTrustTest::existingPinNeverReplaced()
{
    PeerTrust store = trust();
    QVERIFY(store.addVerified(kPeer, kPinHexA));
    QVERIFY(store.addVerified(kPeer, kPinHexA.toUpper()));
    QVERIFY(!store.addVerified(kPeer, kPinHexB));
    QCOMPARE(store.pin(kPeer), pinOf(kPinHexA));
    QVERIFY(!store.matches(kPeer, pinOf(kPinHexB)));
    // A 31-byte prefix of the right pin is no match; the full length counts.
    QVERIFY(!store.matches(kPeer, pinOf(kPinHexA).left(31)));
}

// The first three rows hold texts that addVerified() would accept and normalise. Planted directly
// in the settings they count as malformed, because reading does not normalise.
void PeerTrustTest::storedFormMustBeExact_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("upper case") << kPinHexA.toUpper();
    QTest::newRow("with blanks") << QLatin1Char(' ') + kPinHexA;
    QTest::newRow("trailing newline") << kPinHexA + QLatin1Char('\n');
    QTest::newRow("63 digits") << kPinHexA.left(63);
}

void PeerTrustTest::storedFormMustBeExact()
{
    QFETCH(QString, stored);
    QString const key = expectedPath(kScopeA, kPeer);
    // Written past the store, as addVerified() would have changed or refused the text.
    settings_->setValue(key, stored);
    PeerTrust store = trust();

    QVERIFY(store.pin(kPeer).isEmpty());
    // A malformed pin is neither replaced nor removed.
    QVERIFY(!store.addVerified(kPeer, kPinHexA));
    QVERIFY(!store.removeVerified(kPeer, pinOf(kPinHexA)));
    QCOMPARE(settings_->value(key).toString(), stored);
}

void PeerTrustTest::removeNeedsTheStoredPin()
{
    PeerTrust store = trust();
    QVERIFY(!store.removeVerified(kPeer, pinOf(kPinHexA)));
    QVERIFY(store.addVerified(kPeer, kPinHexA));

    QVERIFY(!store.removeVerified(kPeer, pinOf(kPinHexB)));
    QVERIFY(!store.removeVerified(kPeer, pinOf(kPinHexA).left(31)));
    // The pin is expected as 32 raw bytes; its hex text is 64 bytes long and does not count as the
    // same pin.
    QVERIFY(!store.removeVerified(kPeer, kPinHexA.toLatin1()));
    QCOMPARE(store.pin(kPeer), pinOf(kPinHexA));

    QVERIFY(store.removeVerified(kPeer, pinOf(kPinHexA)));
    QVERIFY(store.pin(kPeer).isEmpty());
    // The key itself must be gone, not merely set to an empty value.
    QVERIFY(!settings_->contains(expectedPath(kScopeA, kPeer)));
    // Once removed, a different pin can be stored.
    QVERIFY(store.addVerified(kPeer, kPinHexB));
}

void PeerTrustTest::scopesAreIndependent()
{
    PeerTrust storeA = trust(kScopeA);
    PeerTrust storeB = trust(kScopeB);
    QVERIFY(storeA.addVerified(kPeer, kPinHexA));
    QVERIFY(storeB.pin(kPeer).isEmpty());
    QVERIFY(storeB.addVerified(kPeer, kPinHexB));
    QCOMPARE(storeA.pin(kPeer), pinOf(kPinHexA));
    QCOMPARE(storeB.pin(kPeer), pinOf(kPinHexB));

    // Pin A is stored for this very peer, but under the other scope, so it does not entitle storeB
    // to remove anything.
    QVERIFY(!storeB.removeVerified(kPeer, pinOf(kPinHexA)));
    QVERIFY(storeA.removeVerified(kPeer, pinOf(kPinHexA)));
    QCOMPARE(storeB.pin(kPeer), pinOf(kPinHexB));
}

// The settings path runs through a plain file, so the INI file cannot be created.
// QSettings::setValue() reports no error by itself, so addVerified() has to find out whether the
// write succeeded before it returns true.
void PeerTrustTest::blockedSettingsFail()
{
    QFile blocker(folder_->filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QSettings blocked(folder_->filePath(QStringLiteral("blocker/Korvane.conf")), QSettings::IniFormat);
    PeerTrust store(blocked, kScopeA);
    QVERIFY(!store.addVerified(kPeer, kPinHexA));
}

KRV_TEST_MAIN(PeerTrustTest)
#include "test_peer_trust.moc"
