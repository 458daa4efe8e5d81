#include "security/windows_identity.h"

#include "core/identifiers.h"
#include "platform/key_storage.h"

#include <QCryptographicHash>
#include <QUuid>

#include <cstring>

namespace krv {
namespace {

constexpr char kKeyNamePrefix[] = "Korvane.identity.";
constexpr char kKeyNamePattern[] =
    "^Korvane\\.identity\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
// DER prefix of a P-256 SubjectPublicKeyInfo up to the uncompressed point's 0x04.
constexpr char kSpkiPrefixHex[] = "3059301306072a8648ce3d020106082a8648ce3d03010703420004";
constexpr qsizetype kBlobCoordinatesAt = 8;
constexpr std::uint32_t kExportPolicyNone = 0;
constexpr std::uint32_t kDigestSize = 32;
constexpr char kDerInteger = 0x02;
constexpr char kDerSequence = 0x30;
constexpr unsigned char kDerHighBit = 0x80;

QString providerName(KeyProtection protection)
{
    return QLatin1String(protection == KeyProtection::Tpm ? KeyStorage::kPlatformProvider
                                                          : KeyStorage::kSoftwareProvider);
}

std::uint32_t littleEndianWord(unsigned char const* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

ExactPattern const& keyNamePattern()
{
    static ExactPattern const pattern{QLatin1String(kKeyNamePattern)};
    return pattern;
}

} // namespace

struct WindowsIdentity::Impl {
    explicit Impl(KeyStorage& keyStorage) : storage(keyStorage) {}
    ~Impl()
    {
        if (key != 0)
            storage.freeObject(key);
        if (provider != 0)
            storage.freeObject(provider);
    }
    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    // The storage the handles belong to, kept so they are freed where they were opened.
    KeyStorage& storage;
    KeyStorageHandle provider = 0;
    KeyStorageHandle key = 0;
    QString name;
    KeyProtection protection = KeyProtection::Software;
    QByteArray fingerprint;
    QByteArray publicKey;

    bool openProvider(KeyProtection wanted, QString& error);
    // Reads a 4-byte property; false unless it succeeds and reports exactly 4 bytes.
    bool readWord(KeyStorageHandle object, char const* property, std::uint32_t& value);
    bool inspect(QString& error);
    void deleteKey();
};

bool WindowsIdentity::Impl::readWord(KeyStorageHandle object, char const* property, std::uint32_t& value)
{
    unsigned char bytes[KeyStorage::kPropertySize] = {};
    std::uint32_t written = 0;
    if (storage.getProperty(object, QLatin1String(property), bytes, sizeof bytes, written, 0) != status::kOk ||
        written != KeyStorage::kPropertySize)
        return false;
    std::memcpy(&value, bytes, sizeof value);
    return true;
}

bool WindowsIdentity::Impl::openProvider(KeyProtection wanted, QString& error)
{
    if (Status const opened = storage.openStorageProvider(provider, providerName(wanted), 0); opened != status::kOk) {
        provider = 0;
        error = statusError(QStringLiteral("Open KSP"), opened);
        return false;
    }
    std::uint32_t const level = wanted == KeyProtection::Tpm ? KeyStorage::kImplHardware : KeyStorage::kImplSoftware;
    std::uint32_t implType = 0;
    if (!readWord(provider, KeyStorage::kImplTypeProperty, implType) || (implType & level) == 0) {
        error = QStringLiteral("KSP protection level cannot be verified");
        return false;
    }
    return true;
}

bool WindowsIdentity::Impl::inspect(QString& error)
{
    std::uint32_t exportPolicy = ~0u;
    std::uint32_t keyUsage = 0;
    if (!readWord(key, KeyStorage::kExportPolicyProperty, exportPolicy) || exportPolicy != kExportPolicyNone ||
        !readWord(key, KeyStorage::kKeyUsageProperty, keyUsage) || keyUsage != KeyStorage::kAllowSigning) {
        error = QStringLiteral("Key export/usage policy not verified");
        return false;
    }
    QString const blobType = QLatin1String(KeyStorage::kEccPublicBlob);
    std::uint32_t size = 0;
    Status result = storage.exportKey(key, 0, blobType, nullptr, 0, size, 0);
    if (result != status::kOk || size != KeyStorage::kEccPublicBlobSize) {
        error = statusError(QStringLiteral("Public key size"), result);
        return false;
    }
    unsigned char blob[KeyStorage::kEccPublicBlobSize] = {};
    std::uint32_t written = 0;
    result = storage.exportKey(key, 0, blobType, blob, sizeof blob, written, 0);
    if (result != status::kOk || written != sizeof blob) {
        error = statusError(QStringLiteral("Public key export"), result);
        return false;
    }
    if (littleEndianWord(blob) != KeyStorage::kEccPublicP256Magic ||
        littleEndianWord(blob + 4) != KeyStorage::kP256CoordinateSize) {
        error = QStringLiteral("Unexpected key type");
        return false;
    }
    publicKey =
        QByteArray::fromHex(kSpkiPrefixHex) + QByteArray(reinterpret_cast<char const*>(blob + kBlobCoordinatesAt),
                                                         qsizetype(sizeof blob) - kBlobCoordinatesAt);
    fingerprint = QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).toHex();
    return true;
}

void WindowsIdentity::Impl::deleteKey()
{
    if (key != 0 && storage.deleteKey(key, 0) == status::kOk)
        key = 0;
}

WindowsIdentity::WindowsIdentity() = default;
WindowsIdentity::WindowsIdentity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowsIdentity::~WindowsIdentity() = default;
WindowsIdentity::WindowsIdentity(WindowsIdentity&& other) noexcept = default;
WindowsIdentity& WindowsIdentity::operator=(WindowsIdentity&& other) noexcept = default;

WindowsIdentity WindowsIdentity::create(KeyProtection protection, QString& error)
{
    error.clear();
    auto impl = std::make_unique<Impl>(KeyStorage::instance());
    if (!impl->openProvider(protection, error))
        return {};
    impl->protection = protection;
    impl->name = QLatin1String(kKeyNamePrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
    KeyStorage& storage = impl->storage;
    Status result = storage.createPersistedKey(impl->provider, impl->key,
                                               QLatin1String(KeyStorage::kAlgorithmEcdsaP256), impl->name, 0, 0);
    if (result != status::kOk) {
        impl->key = 0;
        error = statusError(QStringLiteral("Create key"), result);
        return {};
    }
    auto const setWord = [&](char const* property, std::uint32_t value) {
        unsigned char bytes[KeyStorage::kPropertySize];
        std::memcpy(bytes, &value, sizeof bytes);
        return storage.setProperty(impl->key, QLatin1String(property), bytes, sizeof bytes, 0);
    };
    result = setWord(KeyStorage::kExportPolicyProperty, kExportPolicyNone);
    if (result == status::kOk)
        result = setWord(KeyStorage::kKeyUsageProperty, KeyStorage::kAllowSigning);
    if (result == status::kOk)
        result = storage.finalizeKey(impl->key, 0);
    if (result != status::kOk) {
        error = statusError(QStringLiteral("Finalize key policy"), result);
        impl->deleteKey();
        return {};
    }
    if (!impl->inspect(error)) {
        impl->deleteKey();
        return {};
    }
    return WindowsIdentity(std::move(impl));
}

WindowsIdentity WindowsIdentity::reopen(KeyReference const& reference, QString& error)
{
    error.clear();
    if (!keyNamePattern().matches(reference.name) ||
        !isLowerHex(QByteArrayView(reference.fingerprint), kFingerprintSize)) {
        error = QStringLiteral("Invalid key reference");
        return {};
    }
    auto impl = std::make_unique<Impl>(KeyStorage::instance());
    if (!impl->openProvider(reference.protection, error))
        return {};
    impl->protection = reference.protection;
    impl->name = reference.name;
    if (Status const opened = impl->storage.openKey(impl->provider, impl->key, impl->name, 0, KeyStorage::kSilentFlag);
        opened != status::kOk) {
        impl->key = 0;
        error = statusError(QStringLiteral("Existing identity unavailable; recovery required"), opened);
        return {};
    }
    if (!impl->inspect(error))
        return {};
    if (impl->fingerprint != reference.fingerprint) {
        error = QStringLiteral("Identity fingerprint mismatch; recovery required");
        return {};
    }
    return WindowsIdentity(std::move(impl));
}

KeyReference WindowsIdentity::reference() const
{
    if (impl_ == nullptr)
        return {};
    return {impl_->name, impl_->protection, impl_->fingerprint};
}

QByteArray WindowsIdentity::publicKey() const
{
    return impl_ == nullptr ? QByteArray() : impl_->publicKey;
}

QByteArray WindowsIdentity::signValidated(QByteArray const& message, QString& error) const
{
    if (impl_ == nullptr) {
        error = statusError(QStringLiteral("Sign challenge"), status::kInvalidParameter);
        return {};
    }
    QByteArray const digest = QCryptographicHash::hash(message, QCryptographicHash::Sha256);
    unsigned char raw[KeyStorage::kP256SignatureSize] = {};
    std::uint32_t written = 0;
    Status const result =
        impl_->storage.signHash(impl_->key, reinterpret_cast<unsigned char const*>(digest.constData()), kDigestSize,
                                raw, sizeof raw, written, KeyStorage::kSilentFlag);
    if (result != status::kOk || written != sizeof raw) {
        error = statusError(QStringLiteral("Sign challenge"), result);
        return {};
    }
    QByteArrayView const rs(reinterpret_cast<char const*>(raw), sizeof raw);
    QByteArray const content = derInteger(rs.first(KeyStorage::kP256CoordinateSize).toByteArray()) +
                               derInteger(rs.sliced(KeyStorage::kP256CoordinateSize).toByteArray());
    QByteArray signature;
    signature.append(kDerSequence).append(static_cast<char>(content.size())).append(content);
    return signature;
}

QString protectionText(KeyProtection protection)
{
    return protection == KeyProtection::Tpm ? QStringLiteral("tpm") : QStringLiteral("software");
}

bool protectionFromText(QString const& text, KeyProtection& protection)
{
    if (text == QLatin1String("tpm"))
        protection = KeyProtection::Tpm;
    else if (text == QLatin1String("software"))
        protection = KeyProtection::Software;
    else
        return false;
    return true;
}

QByteArray derInteger(QByteArray value)
{
    qsizetype start = 0;
    while (value.size() - start > 1 && value[start] == '\0')
        ++start;
    QByteArray digits = value.sliced(start);
    if (digits.isEmpty())
        digits = QByteArray(1, '\0');
    if (static_cast<unsigned char>(digits[0]) >= kDerHighBit)
        digits.prepend('\0');
    QByteArray encoded;
    encoded.append(kDerInteger).append(static_cast<char>(digits.size())).append(digits);
    return encoded;
}

} // namespace krv
