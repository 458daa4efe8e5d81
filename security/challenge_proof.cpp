// The two statements the device key signs, the device proof and the physical proof, each
// checked member by member against what the client expects before anything is signed.
#include "security/windows_identity.h"

#include "core/identifiers.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <initializer_list>

namespace krv {
namespace {

constexpr qsizetype kMaxStatementSize = 1024;
constexpr qsizetype kNonceHexSize = 64;
constexpr qsizetype kInstanceHexSize = 32;
constexpr qsizetype kPayloadHashHexSize = 64;
constexpr char kDeviceProtocol[] = "Korvane-device-proof-v1";
constexpr char kPhysicalProtocol[] = "Korvane-physical-proof-v1";
constexpr char kPhysicalPurpose[] = "device";

QString stringOf(QJsonObject const& object, char const* name)
{
    return object.value(QLatin1String(name)).toString();
}

// The statement as a JSON object, only when it is exactly the writer's compact form of one
// (no white space, members sorted, no duplicates, numbers and strings as the writer puts them).
// Callers have bounded its size before it is parsed.
bool compactObject(QByteArray const& challenge, QJsonObject& object)
{
    QJsonParseError parse{};
    QJsonDocument const document = QJsonDocument::fromJson(challenge, &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject() ||
        document.toJson(QJsonDocument::Compact) != challenge)
        return false;
    object = document.object();
    return true;
}

bool hasExactly(QJsonObject const& object, std::initializer_list<char const*> names)
{
    if (object.size() != qsizetype(names.size()))
        return false;
    return std::all_of(names.begin(), names.end(),
                       [&](char const* name) { return object.contains(QLatin1String(name)); });
}

bool deviceProofValid(QByteArray const& challenge, QString const& expected, QString const& purpose,
                      QString const& nonce, QByteArray const& fingerprint)
{
    bool const argumentsValid =
        challenge.size() >= 1 && challenge.size() <= kMaxStatementSize && isDeviceId(expected) &&
        (purpose == QLatin1String("activate") || purpose == QLatin1String("login")) && isLowerHex(nonce, kNonceHexSize);
    QJsonObject statement;
    if (!argumentsValid || !compactObject(challenge, statement))
        return false;
    if (!hasExactly(statement, {"protocol", "instance", "nonce", "purpose", "id", "device", "owner", "revision",
                                "request", "fingerprint"}))
        return false;
    QJsonValue const revision = statement.value(QLatin1String("revision"));
    return stringOf(statement, "protocol") == QLatin1String(kDeviceProtocol) && stringOf(statement, "id") == expected &&
           stringOf(statement, "purpose") == purpose && stringOf(statement, "nonce") == nonce &&
           stringOf(statement, "fingerprint") == QLatin1String(fingerprint) &&
           isLowerHex(stringOf(statement, "instance"), kInstanceHexSize) &&
           isCanonicalUuid(stringOf(statement, "device")) && isCanonicalUuid(stringOf(statement, "owner")) &&
           isCanonicalUuid(stringOf(statement, "request")) && revision.isDouble() && revision.toInteger(-1) >= 1;
}

bool physicalProofValid(QByteArray const& challenge, QString const& expected, QString const& nonce,
                        QByteArray const& fingerprint)
{
    bool const argumentsValid = challenge.size() >= 1 && challenge.size() <= kMaxStatementSize &&
                                isLowerHex(expected, kPayloadHashHexSize) && isLowerHex(nonce, kNonceHexSize);
    QJsonObject statement;
    if (!argumentsValid || !compactObject(challenge, statement))
        return false;
    if (!hasExactly(statement, {"protocol", "instance", "nonce", "purpose", "fingerprint", "payload_sha256"}))
        return false;
    auto const isString = [&](char const* name, QString const& value) {
        QJsonValue const member = statement.value(QLatin1String(name));
        return member.isString() && member.toString() == value;
    };
    return isString("protocol", QLatin1String(kPhysicalProtocol)) &&
           isString("purpose", QLatin1String(kPhysicalPurpose)) && isString("nonce", nonce) &&
           isString("payload_sha256", expected) && isString("fingerprint", QLatin1String(fingerprint)) &&
           isLowerHex(stringOf(statement, "instance"), kInstanceHexSize);
}

} // namespace

QByteArray WindowsIdentity::signChallenge(QByteArray const& challenge, QString const& expected, QString const& purpose,
                                          QString const& nonce, QString& error) const
{
    error.clear();
    QByteArray const fingerprint = reference().fingerprint;
    bool const valid = purpose == QLatin1String(kPhysicalPurpose)
                           ? physicalProofValid(challenge, expected, nonce, fingerprint)
                           : deviceProofValid(challenge, expected, purpose, nonce, fingerprint);
    if (!valid || isEmpty()) {
        error = QStringLiteral("Unexpected identity challenge");
        return {};
    }
    return signValidated(challenge, error);
}

} // namespace krv
