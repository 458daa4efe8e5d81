#include "security/central_identity.h"
#include "security/windows_identity.h"

#include "tests/security/identity_support.h"
#include "tests/support/test_environment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using krv::KeyProtection;
using krv::WindowsIdentity;
using Call = krv::test::FakeKeyStorage::Call;
using krv::test::compact;
using krv::test::with;

namespace {

QString const kId = QStringLiteral("123456789");
QString const kNonce = QStringLiteral("0123456789abcdef").repeated(4);
QString const kInstance = QStringLiteral("fedcba9876543210").repeated(2);
QString const kPayloadHash = QStringLiteral("00112233445566778899aabbccddeeff").repeated(2);
QString const kDevice = QStringLiteral("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
QString const kOwner = QStringLiteral("6fa459ea-ee8a-3ca4-894e-db77e160355e");
QString const kRequest = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");
QString const kRefused = QStringLiteral("Unexpected identity challenge");

QByteArray replaced(QByteArray text, QByteArray const& from, QByteArray const& to)
{
    return text.replace(from, to);
}

} // namespace

class ChallengeProofTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void signsValidStatements_data();
    void signsValidStatements();
    void refusesStatements_data();
    void refusesStatements();
    void forwardsThroughCentralIdentity();

private:
    QJsonObject deviceStatement(QString const& purpose = QStringLiteral("login")) const;
    QJsonObject physicalStatement() const;
    void addRefusal(char const* tag, QByteArray const& challenge, QString const& expected, QString const& purpose,
                    QString const& nonce = kNonce);

    std::unique_ptr<krv::test::IdentityStorage> storage_;
    WindowsIdentity identity_;
    QString fingerprint_;
};

void ChallengeProofTest::initTestCase()
{
    storage_ = std::make_unique<krv::test::IdentityStorage>();
    QString error;
    identity_ = WindowsIdentity::create(KeyProtection::Software, error);
    QVERIFY2(!identity_.isEmpty(), qPrintable(error));
    fingerprint_ = QString::fromLatin1(identity_.reference().fingerprint);
}

void ChallengeProofTest::cleanupTestCase()
{
    identity_ = WindowsIdentity();
    storage_.reset();
}

QJsonObject ChallengeProofTest::deviceStatement(QString const& purpose) const
{
    return QJsonObject{
        {"protocol", "Korvane-device-proof-v1"},
        {"instance", kInstance},
        {"nonce", kNonce},
        {"purpose", purpose},
        {"id", kId},
        {"device", kDevice},
        {"owner", kOwner},
        {"revision", 7},
        {"request", kRequest},
        {"fingerprint", fingerprint_},
    };
}

QJsonObject ChallengeProofTest::physicalStatement() const
{
    return QJsonObject{
        {"protocol", "Korvane-physical-proof-v1"},
        {"instance", kInstance},
        {"nonce", kNonce},
        {"purpose", "device"},
        {"fingerprint", fingerprint_},
        {"payload_sha256", kPayloadHash},
    };
}

void ChallengeProofTest::signsValidStatements_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("purpose");
    QTest::newRow("device proof, login") << compact(deviceStatement()) << kId << "login";
    QTest::newRow("device proof, activate") << compact(deviceStatement("activate")) << kId << "activate";
    QTest::newRow("device proof, revision 1") << compact(with(deviceStatement(), "revision", 1)) << kId << "login";
    QTest::newRow("device proof, large revision")
        << compact(with(deviceStatement(), "revision", 9007199254740992.0)) << kId << "login";
    QTest::newRow("physical proof") << compact(physicalStatement()) << kPayloadHash << "device";
}

void ChallengeProofTest::signsValidStatements()
{
    QFETCH(QByteArray, challenge);
    QFETCH(QString, expected);
    QFETCH(QString, purpose);
    QString error = QStringLiteral("stale");
    QByteArray const signature = identity_.signChallenge(challenge, expected, purpose, kNonce, error);
    QVERIFY2(!signature.isEmpty(), qPrintable(error));
    QVERIFY(error.isEmpty());
    QVERIFY(krv::test::verifiesWithSpki(identity_.publicKey(), challenge, signature));
}

void ChallengeProofTest::addRefusal(char const* tag, QByteArray const& challenge, QString const& expected,
                                    QString const& purpose, QString const& nonce)
{
    QTest::newRow(tag) << challenge << expected << purpose << nonce;
}

void ChallengeProofTest::refusesStatements_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("purpose");
    QTest::addColumn<QString>("nonce");
    QJsonObject const device = deviceStatement();
    QByteArray const valid = compact(device);
    QString const login = QStringLiteral("login");

    // What the caller passes.
    addRefusal("empty statement", QByteArray(), kId, login);
    addRefusal("1025 bytes", valid + QByteArray(1025 - valid.size(), ' '), kId, login);
    addRefusal("id 000000000", compact(with(device, "id", "000000000")), "000000000", login);
    addRefusal("id of 8 digits", compact(with(device, "id", "12345678")), "12345678", login);
    addRefusal("id of 10 digits", compact(with(device, "id", "1234567890")), "1234567890", login);
    addRefusal("id with newline", compact(with(device, "id", "12345678\n")), "12345678\n", login);
    addRefusal("purpose capitalised", compact(with(device, "purpose", "Login")), kId, "Login");
    addRefusal("purpose other", compact(with(device, "purpose", "register")), kId, "register");
    addRefusal("nonce upper-case", compact(with(device, "nonce", kNonce.toUpper())), kId, login, kNonce.toUpper());
    addRefusal("nonce of 63", compact(with(device, "nonce", kNonce.left(63))), kId, login, kNonce.left(63));

    // The form of the statement.
    addRefusal("space after a colon", replaced(valid, "\"id\":", "\"id\": "), kId, login);
    addRefusal("trailing newline", valid + "\n", kId, login);
    addRefusal("not JSON", valid.left(valid.size() - 1), kId, login);
    addRefusal("array", QJsonDocument(QJsonArray{device}).toJson(QJsonDocument::Compact), kId, login);
    QByteArray const deviceMember = "\"device\":\"" + kDevice.toLatin1() + "\"";
    QByteArray reordered = replaced(valid, deviceMember + ",", QByteArray());
    reordered.chop(1);
    addRefusal("reordered members", reordered + "," + deviceMember + "}", kId, login);
    addRefusal("duplicate member", replaced(valid, "\"id\":", "\"id\":\"" + kId.toLatin1() + "\",\"id\":"), kId, login);
    addRefusal("escaped letter", replaced(valid, "Korvane-device", "\\u004borvane-device"), kId, login);
    addRefusal("revision as 7.0", replaced(valid, "\"revision\":7", "\"revision\":7.0"), kId, login);
    addRefusal("revision as 7e0", replaced(valid, "\"revision\":7", "\"revision\":7e0"), kId, login);

    // The members.
    addRefusal("member extra", compact(with(device, "extra", 1)), kId, login);
    addRefusal("member missing", compact(with(device, "request", QJsonValue::Undefined)), kId, login);
    addRefusal("protocol other", compact(with(device, "protocol", "Korvane-device-proof-v2")), kId, login);
    addRefusal("protocol physical", compact(with(device, "protocol", "Korvane-physical-proof-v1")), kId, login);
    addRefusal("id other than expected", compact(device), "987654321", login);
    addRefusal("purpose other than asked", compact(device), kId, "activate");
    addRefusal("nonce other than sent", compact(device), kId, login, QString(64, QLatin1Char('0')));
    addRefusal("fingerprint of another key", compact(with(device, "fingerprint", QString(64, QLatin1Char('a')))), kId,
               login);
    addRefusal("fingerprint upper-case", compact(with(device, "fingerprint", fingerprint_.toUpper())), kId, login);
    addRefusal("instance upper-case", compact(with(device, "instance", kInstance.toUpper())), kId, login);
    addRefusal("instance of 31", compact(with(device, "instance", kInstance.left(31))), kId, login);
    addRefusal("device braced", compact(with(device, "device", "{" + kDevice + "}")), kId, login);
    addRefusal("owner upper-case", compact(with(device, "owner", kOwner.toUpper())), kId, login);
    addRefusal("request nil", compact(with(device, "request", "00000000-0000-0000-0000-000000000000")), kId, login);
    addRefusal("revision 0", compact(with(device, "revision", 0)), kId, login);
    addRefusal("revision -1", compact(with(device, "revision", -1)), kId, login);
    addRefusal("revision 1.5", compact(with(device, "revision", 1.5)), kId, login);
    addRefusal("revision as string", compact(with(device, "revision", "1")), kId, login);
    addRefusal("revision beyond 64 bits", compact(with(device, "revision", 1e19)), kId, login);
    addRefusal("device proof as physical", compact(with(device, "purpose", "device")), kId, "device");

    // The physical proof.
    QJsonObject const physical = physicalStatement();
    QString const devicePurpose = QStringLiteral("device");
    addRefusal("physical as login", compact(with(physical, "purpose", "login")), kId, login);
    addRefusal("physical, payload other", compact(physical), QString(64, QLatin1Char('0')), devicePurpose);
    addRefusal("physical, payload upper-case", compact(with(physical, "payload_sha256", kPayloadHash.toUpper())),
               kPayloadHash.toUpper(), devicePurpose);
    addRefusal("physical, nonce as number", compact(with(physical, "nonce", 5)), kPayloadHash, devicePurpose);
    addRefusal("physical, nonce other", compact(physical), kPayloadHash, devicePurpose, QString(64, QLatin1Char('1')));
    addRefusal("physical, member extra", compact(with(physical, "id", kId)), kPayloadHash, devicePurpose);
    addRefusal("physical, member missing", compact(with(physical, "instance", QJsonValue::Undefined)), kPayloadHash,
               devicePurpose);
    addRefusal("physical, protocol of device proof", compact(with(physical, "protocol", "Korvane-device-proof-v1")),
               kPayloadHash, devicePurpose);
    addRefusal("physical, fingerprint other", compact(with(physical, "fingerprint", QString(64, QLatin1Char('b')))),
               kPayloadHash, devicePurpose);
    addRefusal("physical, instance upper-case", compact(with(physical, "instance", kInstance.toUpper())), kPayloadHash,
               devicePurpose);
    addRefusal("physical, space after a colon", replaced(compact(physical), "\"nonce\":", "\"nonce\": "), kPayloadHash,
               devicePurpose);
}

void ChallengeProofTest::refusesStatements()
{
    QFETCH(QByteArray, challenge);
    QFETCH(QString, expected);
    QFETCH(QString, purpose);
    QFETCH(QString, nonce);
    int const signsBefore = storage_->fake().calls(Call::SignHash);
    QString error = QStringLiteral("stale");
    QVERIFY(identity_.signChallenge(challenge, expected, purpose, nonce, error).isEmpty());
    QCOMPARE(error, kRefused);
    QCOMPARE(storage_->fake().calls(Call::SignHash), signsBefore);
}

void ChallengeProofTest::forwardsThroughCentralIdentity()
{
    QString error;
    auto key = krv::CentralIdentity::reopen(
        QJsonObject{{"name", identity_.reference().name}, {"protection", "software"}, {"fingerprint", fingerprint_}},
        error);
    QVERIFY2(key, qPrintable(error));
    QByteArray const challenge = compact(deviceStatement());
    QByteArray const signature = key->sign(challenge, kId, QStringLiteral("login"), kNonce, error);
    QVERIFY(krv::test::verifiesWithSpki(key->publicKey(), challenge, signature));
    QVERIFY(key->sign(challenge, kId, QStringLiteral("activate"), kNonce, error).isEmpty());
    QCOMPARE(error, kRefused);
    // A signing failure in key storage keeps its own text.
    storage_->fake().fail(Call::SignHash, krv::status::kDeviceNotReady);
    QVERIFY(key->sign(challenge, kId, QStringLiteral("login"), kNonce, error).isEmpty());
    QCOMPARE(error, QStringLiteral("Sign challenge (0x80090030)"));
}

KRV_TEST_MAIN(ChallengeProofTest)
#include "test_challenge_proof.moc"
