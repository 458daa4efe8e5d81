// Persisted-key storage in the shape of the Windows key-storage calls the device key makes: open
// a provider by name, read and set properties, create, finalize, open, export the public blob,
// sign a hash, delete, free. Results are the Windows status values of platform/status.h.
#pragma once

#include "platform/status.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace krv {

// A provider or key handle; 0 is no handle.
using KeyStorageHandle = std::uintptr_t;

class KeyStorage {
public:
    // Provider names.
    static constexpr char kPlatformProvider[] = "Microsoft Platform Crypto Provider";
    static constexpr char kSoftwareProvider[] = "Microsoft Software Key Storage Provider";
    // Property names and their 4-byte values.
    static constexpr char kImplTypeProperty[] = "Impl Type";
    static constexpr char kExportPolicyProperty[] = "Export Policy";
    static constexpr char kKeyUsageProperty[] = "Key Usage";
    static constexpr std::uint32_t kImplHardware = 0x1;
    static constexpr std::uint32_t kImplSoftware = 0x2;
    static constexpr std::uint32_t kAllowExport = 0x1;
    static constexpr std::uint32_t kAllowDecrypt = 0x1;
    static constexpr std::uint32_t kAllowSigning = 0x2;
    static constexpr std::uint32_t kAllowAllUsages = 0x00FFFFFF;
    static constexpr std::uint32_t kPropertySize = 4;
    // The one algorithm and blob type, and their sizes.
    static constexpr char kAlgorithmEcdsaP256[] = "ECDSA_P256";
    static constexpr char kEccPublicBlob[] = "ECCPUBLICBLOB";
    static constexpr std::uint32_t kEccPublicP256Magic = 0x31534345; // "ECS1"
    static constexpr std::uint32_t kP256CoordinateSize = 32;
    static constexpr std::uint32_t kEccPublicBlobSize = 8 + 2 * kP256CoordinateSize; // 72
    static constexpr std::uint32_t kP256SignatureSize = 2 * kP256CoordinateSize;     // raw r || s, 64
    // Open and sign without any dialog.
    static constexpr std::uint32_t kSilentFlag = 0x40;

    virtual ~KeyStorage() = default;

    virtual Status openStorageProvider(KeyStorageHandle& provider, QString const& name, std::uint32_t flags) = 0;
    // Reads a property of a provider or key into `output` (nullptr asks for the size only).
    virtual Status getProperty(KeyStorageHandle object, QString const& property, unsigned char* output,
                               std::uint32_t outputSize, std::uint32_t& written, std::uint32_t flags) = 0;
    // Sets a property of a key that is not yet finalized.
    virtual Status setProperty(KeyStorageHandle object, QString const& property, unsigned char const* input,
                               std::uint32_t inputSize, std::uint32_t flags) = 0;
    // Starts a new persisted key; it exists in storage only after finalizeKey. An existing name
    // is refused (kKeyExists) and never overwritten.
    virtual Status createPersistedKey(KeyStorageHandle provider, KeyStorageHandle& key, QString const& algorithm,
                                      QString const& name, std::uint32_t legacyKeySpec, std::uint32_t flags) = 0;
    virtual Status finalizeKey(KeyStorageHandle key, std::uint32_t flags) = 0;
    // Opens a persisted key (kBadKeyset when there is none of that name).
    virtual Status openKey(KeyStorageHandle provider, KeyStorageHandle& key, QString const& name,
                           std::uint32_t legacyKeySpec, std::uint32_t flags) = 0;
    // Exports the public key blob (nullptr output asks for the size). Private key blobs are
    // never exported.
    virtual Status exportKey(KeyStorageHandle key, KeyStorageHandle exportKey, QString const& blobType,
                             unsigned char* output, std::uint32_t outputSize, std::uint32_t& written,
                             std::uint32_t flags) = 0;
    // Signs a hash; P-256 signatures are raw r || s, each 32 bytes big-endian.
    virtual Status signHash(KeyStorageHandle key, unsigned char const* hash, std::uint32_t hashSize,
                            unsigned char* signature, std::uint32_t signatureSize, std::uint32_t& written,
                            std::uint32_t flags) = 0;
    // Deletes the persisted key; on success the key handle is released as well.
    virtual Status deleteKey(KeyStorageHandle key, std::uint32_t flags) = 0;
    virtual Status freeObject(KeyStorageHandle object) = 0;

    // The per-user storage, or the one a test set.
    static KeyStorage& instance();
    // Replaces instance() until called again; nullptr restores the per-user storage.
    static void setInstanceForTesting(KeyStorage* storage);
    // Storage below `folder`, one 0700 folder per provider. The platform provider does not open
    // (kDeviceNotReady) unless `emulateTpm` is set: then it reports the hardware bit and keeps
    // its keys apart from the software provider's. Only tests set it.
    static std::unique_ptr<KeyStorage> createForFolder(QString const& folder, bool emulateTpm = false);
    // "<XDG data home>/brennholt/keys".
    static QString defaultFolder();
};

} // namespace krv
