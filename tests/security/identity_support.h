// Shared pieces of the device-key tests: key storage in a private folder behind the scripted
// fake, an independent check of a DER signature against a SubjectPublicKeyInfo, and the JSON
// edits that the statement and profile tables are made of.
#pragma once

#include "platform/key_storage.h"
#include "tests/fakes/fake_key_storage.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTemporaryDir>

#include <mbedtls/pk.h>

#include <memory>

namespace krv::test {

// The writer's compact form, as statements and stored profiles are written.
inline QByteArray compact(QJsonObject const& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// `object` with `name` set to `value`, or removed when `value` is undefined.
inline QJsonObject with(QJsonObject object, QString const& name, QJsonValue const& value)
{
    if (value.isUndefined())
        object.remove(name);
    else
        object.insert(name, value);
    return object;
}

// Verifies `der` over SHA-256 of `message` with mbedtls' own parser of the SPKI.
inline bool verifiesWithSpki(QByteArray const& spki, QByteArray const& message, QByteArray const& der)
{
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    QByteArray const digest = QCryptographicHash::hash(message, QCryptographicHash::Sha256);
    bool const ok =
        mbedtls_pk_parse_public_key(&pk, reinterpret_cast<unsigned char const*>(spki.constData()),
                                    static_cast<std::size_t>(spki.size())) == 0 &&
        mbedtls_pk_get_type(&pk) == MBEDTLS_PK_ECKEY &&
        mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, reinterpret_cast<unsigned char const*>(digest.constData()),
                          static_cast<std::size_t>(digest.size()),
                          reinterpret_cast<unsigned char const*>(der.constData()),
                          static_cast<std::size_t>(der.size())) == 0;
    mbedtls_pk_free(&pk);
    return ok;
}

// A private key storage for one test, installed as KeyStorage::instance() through the fake.
class IdentityStorage {
public:
    explicit IdentityStorage(bool emulateTpm = false)
        : real_(KeyStorage::createForFolder(dir_.filePath(QStringLiteral("keys")), emulateTpm)), fake_(*real_),
          scoped_(&fake_)
    {}

    FakeKeyStorage& fake() { return fake_; }
    KeyStorage& real() { return *real_; }
    QString folder() const { return dir_.filePath(QStringLiteral("keys")); }
    QString softwareFolder() const { return dir_.filePath(QStringLiteral("keys/software")); }
    // The key files the software provider holds.
    QStringList softwareKeys() const
    {
        return QDir(softwareFolder()).entryList({QStringLiteral("*.key")}, QDir::Files | QDir::Hidden);
    }

private:
    QTemporaryDir dir_;
    std::unique_ptr<KeyStorage> real_;
    FakeKeyStorage fake_;
    ScopedKeyStorage scoped_;
};

} // namespace krv::test
