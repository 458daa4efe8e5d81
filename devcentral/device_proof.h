// Proof of key possession: the checks on a device's public key, the exact statements the server
// asks a device to sign, and ECDSA P-256 verification over those bytes with mbedtls.
#pragma once

#include <QByteArray>
#include <QString>

namespace krv::devcentral {

// The 91-byte SubjectPublicKeyInfo of a P-256 key with an uncompressed point that lies on the
// curve.
bool isP256PublicKey(QByteArray const& spki);

// Lower-case hex SHA-256.
QString sha256Hex(QByteArray const& data);

// Lower-case hex of `count` random bytes from the system generator.
QString randomHex(qsizetype count);

// The physical proof a device-first registration signs (keys ascending, compact).
QByteArray physicalStatement(QString const& fingerprint, QString const& instance, QString const& nonce,
                             QString const& payloadSha256);

struct DeviceStatementFields {
    QString device;
    QString fingerprint;
    QString id;
    QString instance;
    QString nonce;
    QString owner;
    QString purpose;
    QString request;
    qint64 revision = 1;
};
// The device proof of a registered device's login or activation.
QByteArray deviceStatement(DeviceStatementFields const& fields);

// True only when `signature` is a DER ECDSA signature by `spki` over SHA-256 of `statement`.
bool verifyStatement(QByteArray const& spki, QByteArray const& statement, QByteArray const& signature);

} // namespace krv::devcentral
