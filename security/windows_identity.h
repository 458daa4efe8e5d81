// The device key: one ECDSA P-256 key pair in key storage, created non-exportable and for
// signing only, reopened from its stored reference, exported as a SubjectPublicKeyInfo and
// used to sign checked challenge statements with DER output.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace krv {

// Where the key lives; the values are those of the stored profile.
enum class KeyProtection : int { Tpm = 0, Software = 1 };

// Names a persisted key: its storage name, protection and expected fingerprint (64 lower-case
// hex characters).
struct KeyReference {
    QString name;
    KeyProtection protection = KeyProtection::Software;
    QByteArray fingerprint;
};

class WindowsIdentity {
public:
    // Sizes of the public key forms.
    static constexpr qsizetype kSpkiSize = 91;
    static constexpr qsizetype kFingerprintSize = 64;
    static constexpr qsizetype kMaxSignatureContent = 70;

    WindowsIdentity();
    ~WindowsIdentity();
    WindowsIdentity(WindowsIdentity&& other) noexcept;
    WindowsIdentity& operator=(WindowsIdentity&& other) noexcept;
    WindowsIdentity(WindowsIdentity const&) = delete;
    WindowsIdentity& operator=(WindowsIdentity const&) = delete;

    // An identity that holds no key (a failed create or reopen).
    bool isEmpty() const { return impl_ == nullptr; }

    // Creates and persists a new key; empty with `error` set on failure.
    static WindowsIdentity create(KeyProtection protection, QString& error);
    // Opens the referenced key and proves it is that key; never deletes a key.
    static WindowsIdentity reopen(KeyReference const& reference, QString& error);

    KeyReference reference() const;
    // The 91-byte SubjectPublicKeyInfo.
    QByteArray publicKey() const;
    // Signs SHA-256 of `message` (already checked by the caller); DER ECDSA-Sig-Value.
    QByteArray signValidated(QByteArray const& message, QString& error) const;
    // Signs a device proof ("activate", "login") or physical proof ("device") statement after
    // checking it field by field; empty with "Unexpected identity challenge" when refused.
    QByteArray signChallenge(QByteArray const& challenge, QString const& expected, QString const& purpose,
                             QString const& nonce, QString& error) const;

    struct Impl;

private:
    explicit WindowsIdentity(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

// The profile text of a protection value: "tpm" or "software".
QString protectionText(KeyProtection protection);
// "tpm" or "software" to a protection; false for anything else (case-sensitive).
bool protectionFromText(QString const& text, KeyProtection& protection);

// DER INTEGER of an unsigned big-endian number: minimal, with a leading 0x00 when the first
// byte has its high bit set.
QByteArray derInteger(QByteArray value);

} // namespace krv
