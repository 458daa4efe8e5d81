// The challenge statements a server asks the device key to sign. Bits 0-1 of the first byte
// pick what the client expects (a login or activation device proof, a physical proof, or an
// unknown purpose); the rest is the statement, "@FINGERPRINT@" standing for the key's own
// fingerprint. A signed statement is the writer's compact form of one with exactly the
// expected id or payload, nonce, purpose and fingerprint, and the signature verifies under the
// key's public key; a refused one gives no signature and the one refusal text.
#include "security/windows_identity.h"

#include "tests/security/identity_support.h"
#include "tests/support/fuzz_input.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <memory>

namespace {

using krv::fuzz::require;

QString const kId = QStringLiteral("123456789");
QString const kNonce = QStringLiteral("0123456789abcdef").repeated(4);
QString const kPayloadHash = QStringLiteral("00112233445566778899aabbccddeeff").repeated(2);
char const* const kPurposes[4] = {"login", "activate", "device", "recover"};

struct Key {
    std::unique_ptr<krv::test::IdentityStorage> storage;
    krv::WindowsIdentity identity;
    QByteArray fingerprint;
};

Key& key()
{
    static Key k;
    return k;
}

QByteArray statement(std::uint8_t purpose)
{
    QJsonObject object{{"instance", QStringLiteral("fedcba9876543210").repeated(2)},
                       {"nonce", kNonce},
                       {"purpose", QLatin1String(kPurposes[purpose])},
                       {"fingerprint", "@FINGERPRINT@"}};
    if (purpose == 2) {
        object.insert("protocol", "Korvane-physical-proof-v1");
        object.insert("payload_sha256", kPayloadHash);
    } else {
        object.insert("protocol", "Korvane-device-proof-v1");
        object.insert("id", kId);
        object.insert("device", "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
        object.insert("owner", "6fa459ea-ee8a-3ca4-894e-db77e160355e");
        object.insert("request", "16fd2706-8baf-433b-82eb-8c7fada847da");
        object.insert("revision", 7);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void writeSeeds(QString const& folder)
{
    for (std::uint8_t purpose : {0, 1, 2})
        krv::fuzz::writeSeed(folder, QStringLiteral("statement-%1").arg(QLatin1String(kPurposes[purpose])),
                             QByteArray(1, char(purpose)) + statement(purpose));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    krv::fuzz::recordSeedsIfAsked(writeSeeds);
    Key& k = key();
    k.storage = std::make_unique<krv::test::IdentityStorage>();
    QString error;
    k.identity = krv::WindowsIdentity::create(krv::KeyProtection::Software, error);
    require(!k.identity.isEmpty());
    k.fingerprint = k.identity.reference().fingerprint;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Key const& k = key();
    std::uint8_t const choice = data[0] & 3;
    QString const purpose = QLatin1String(kPurposes[choice]);
    bool const physical = choice == 2;
    QString const expected = physical ? kPayloadHash : kId;
    QByteArray challenge(reinterpret_cast<char const*>(data + 1), qsizetype(size - 1));
    challenge.replace("@FINGERPRINT@", k.fingerprint);
    QString error;
    QByteArray const signature = k.identity.signChallenge(challenge, expected, purpose, kNonce, error);
    if (signature.isEmpty()) {
        require(error == QLatin1String("Unexpected identity challenge"));
        return 0;
    }
    require(choice != 3);
    QJsonObject const object = QJsonDocument::fromJson(challenge).object();
    require(QJsonDocument(object).toJson(QJsonDocument::Compact) == challenge);
    require(object.value("nonce").toString() == kNonce && object.value("purpose").toString() == purpose &&
            object.value("fingerprint").toString() == QLatin1String(k.fingerprint));
    require(object.value(physical ? "payload_sha256" : "id").toString() == expected);
    require(object.size() == (physical ? 6 : 10));
    require(krv::test::verifiesWithSpki(k.identity.publicKey(), challenge, signature));
    return 0;
}
