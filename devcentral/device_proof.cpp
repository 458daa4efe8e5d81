#include "devcentral/device_proof.h"

#include "devcentral/limits.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <mbedtls/ecp.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>

#include <memory>

namespace krv::devcentral {
namespace {

// DER header of a P-256 SubjectPublicKeyInfo with an uncompressed point (0x04).
constexpr char kSpkiPrefix[] = "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d"
                               "\x03\x01\x07\x03\x42\x00\x04";
constexpr qsizetype kSpkiPrefixSize = sizeof(kSpkiPrefix) - 1;

struct PkContext {
    PkContext() { mbedtls_pk_init(&pk); }
    ~PkContext() { mbedtls_pk_free(&pk); }
    PkContext(PkContext const&) = delete;
    PkContext& operator=(PkContext const&) = delete;
    mbedtls_pk_context pk;
};

bool parseKey(QByteArray const& spki, PkContext& key)
{
    if (spki.size() != kSpkiSize || !spki.startsWith(QByteArrayView(kSpkiPrefix, kSpkiPrefixSize)))
        return false;
    auto const* data = reinterpret_cast<unsigned char const*>(spki.constData());
    if (mbedtls_pk_parse_public_key(&key.pk, data, static_cast<size_t>(spki.size())) != 0)
        return false;
    if (mbedtls_pk_get_type(&key.pk) != MBEDTLS_PK_ECKEY)
        return false;
    mbedtls_ecp_keypair const* pair = mbedtls_pk_ec(key.pk);
    return pair != nullptr && mbedtls_ecp_keypair_get_group_id(pair) == MBEDTLS_ECP_DP_SECP256R1
        && mbedtls_ecp_check_pubkey(&pair->MBEDTLS_PRIVATE(grp), &pair->MBEDTLS_PRIVATE(Q)) == 0;
}

} // namespace

bool isP256PublicKey(QByteArray const& spki)
{
    PkContext key;
    return parseKey(spki, key);
}

QString sha256Hex(QByteArray const& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString randomHex(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toHex());
}

QByteArray physicalStatement(QString const& fingerprint, QString const& instance, QString const& nonce,
                             QString const& payloadSha256)
{
    QJsonObject statement{{QStringLiteral("fingerprint"), fingerprint},
                          {QStringLiteral("instance"), instance},
                          {QStringLiteral("nonce"), nonce},
                          {QStringLiteral("payload_sha256"), payloadSha256},
                          {QStringLiteral("protocol"), QStringLiteral("Korvane-physical-proof-v1")},
                          {QStringLiteral("purpose"), QStringLiteral("device")}};
    return QJsonDocument(statement).toJson(QJsonDocument::Compact);
}

QByteArray deviceStatement(DeviceStatementFields const& fields)
{
    QJsonObject statement{{QStringLiteral("device"), fields.device},
                          {QStringLiteral("fingerprint"), fields.fingerprint},
                          {QStringLiteral("id"), fields.id},
                          {QStringLiteral("instance"), fields.instance},
                          {QStringLiteral("nonce"), fields.nonce},
                          {QStringLiteral("owner"), fields.owner},
                          {QStringLiteral("protocol"), QStringLiteral("Korvane-device-proof-v1")},
                          {QStringLiteral("purpose"), fields.purpose},
                          {QStringLiteral("request"), fields.request},
                          {QStringLiteral("revision"), fields.revision}};
    return QJsonDocument(statement).toJson(QJsonDocument::Compact);
}

bool verifyStatement(QByteArray const& spki, QByteArray const& statement, QByteArray const& signature)
{
    if (statement.isEmpty() || signature.isEmpty() || signature.size() > kMaxSignatureSize)
        return false;
    PkContext key;
    if (!parseKey(spki, key))
        return false;
    QByteArray const digest = QCryptographicHash::hash(statement, QCryptographicHash::Sha256);
    return mbedtls_pk_verify(&key.pk, MBEDTLS_MD_SHA256, reinterpret_cast<unsigned char const*>(digest.constData()),
                             static_cast<size_t>(digest.size()),
                             reinterpret_cast<unsigned char const*>(signature.constData()),
                             static_cast<size_t>(signature.size()))
        == 0;
}

} // namespace krv::devcentral
