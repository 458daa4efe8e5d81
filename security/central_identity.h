// The device key as the central client holds it: its stored reference, its public key and
// signing of the server's challenges. WinKey is the one implementation.
#pragma once

#include "security/windows_identity.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>

namespace krv {

class CentralIdentity {
public:
    virtual ~CentralIdentity();
    // {"name", "protection" ("tpm" or "software"), "fingerprint"}: what the profile stores
    // under "key" and what reopen takes back.
    virtual QJsonObject reference() const = 0;
    // The 91-byte SubjectPublicKeyInfo.
    virtual QByteArray publicKey() const = 0;
    // Checks and signs a challenge statement (see WindowsIdentity::signChallenge).
    virtual QByteArray sign(QByteArray const& challenge, QString const& expected, QString const& purpose,
                            QString const& nonce, QString& error) const = 0;

    // `protection` is exactly "tpm" or "software"; else "Invalid protection", no key storage
    // touched. Null with `error` set on failure.
    static std::unique_ptr<CentralIdentity> create(QString const& protection, QString& error);
    // Reopens the key of a stored profile's "key" member.
    static std::unique_ptr<CentralIdentity> reopen(QJsonObject const& key, QString& error);
};

class WinKey final : public CentralIdentity {
public:
    explicit WinKey(WindowsIdentity identity);
    ~WinKey() override;

    QJsonObject reference() const override;
    QByteArray publicKey() const override;
    QByteArray sign(QByteArray const& challenge, QString const& expected, QString const& purpose, QString const& nonce,
                    QString& error) const override;

private:
    WindowsIdentity identity_;
};

} // namespace krv
