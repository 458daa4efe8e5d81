// Per-user sealing of secrets in the shape of the Windows data-protection calls (protect,
// unprotect, and a buffer the caller zeroes and then releases), plus the private-file helpers
// that this store and the key storage share.
#pragma once

#include "platform/status.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace krv {

// An output buffer of the data-protection calls. The callee allocates it; the caller owns it
// and hands it back to DataProtection::release (after zeroing it, for secrets).
struct ProtectedBuffer {
    unsigned char* data = nullptr;
    std::uint32_t size = 0;
};

class DataProtection {
public:
    // The only flag accepted: never show a dialog (there is none on Linux).
    static constexpr std::uint32_t kUiForbidden = 0x1;
    // Largest plaintext accepted by protect.
    static constexpr std::uint32_t kMaxPlainSize = 16u * 1024u * 1024u;

    virtual ~DataProtection() = default;

    // Seals `plain` for the current user, bound to `entropy` (may be empty). `description` is
    // kept in the sealed blob, authenticated but readable, as the Windows call keeps it. On
    // success `sealed` holds a new buffer for the caller to release.
    virtual Status protect(QByteArrayView plain, QString const& description, QByteArrayView entropy,
                           std::uint32_t flags, ProtectedBuffer& sealed) = 0;
    // Opens a blob of protect. Fails (kInvalidData) for other entropy, another user's master
    // key, a truncated or altered blob. On success `plain` holds a new buffer.
    virtual Status unprotect(QByteArrayView sealed, QByteArrayView entropy, std::uint32_t flags,
                             ProtectedBuffer& plain) = 0;
    // Frees a buffer of protect or unprotect (it does not zero it) and empties `buffer`.
    virtual void release(ProtectedBuffer& buffer);

    // The buffer allocation every implementation uses, so release fits all of them.
    static ProtectedBuffer allocate(std::uint32_t size);

    // The per-user implementation, or the one a test set.
    static DataProtection& instance();
    // Replaces instance() until called again; nullptr restores the per-user implementation.
    static void setInstanceForTesting(DataProtection* protection);
    // An implementation keeping its master key in `folder` (a test stands in another user).
    static std::unique_ptr<DataProtection> createForFolder(QString const& folder);
    // The folder of the per-user master key: "<XDG data home>/brennholt/protect".
    static QString defaultFolder();

    // Conveniences over instance() for callers that keep the result in a QByteArray: the
    // output buffer is copied, zeroed and released. They return the call's status.
    static Status seal(QByteArrayView plain, QByteArrayView entropy, QByteArray& sealed,
                       QString const& description = {});
    static Status open(QByteArrayView sealed, QByteArrayView entropy, QByteArray& plain);
};

} // namespace krv
