// The incoming-access policy and the passwords remembered for remote devices, each sealed with
// the per-user data protection and bound to the caller's profile scope.
#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>

namespace krv {

// The policy of sessions into this device. Its password is wiped when the policy goes away;
// move it out (std::move) to hand it on.
class AccessPolicy {
public:
    static constexpr char const* kKey = "unattendedAccessV2";
    static constexpr char const* kLegacyKey = "unattendedAccessV1";
    static constexpr qsizetype kMaxPasswordBytes = 256;

    AccessPolicy() = default;
    ~AccessPolicy();
    AccessPolicy(AccessPolicy const&) = default;
    AccessPolicy(AccessPolicy&&) = default;
    AccessPolicy& operator=(AccessPolicy const&) = default;
    AccessPolicy& operator=(AccessPolicy&&) = default;

    // Always true: the data protection is available.
    static bool supported();
    // Resets `policy` to the defaults, then fills it from the sealed value; false (defaults
    // kept) when nothing valid is stored under `scope`.
    static bool load(QSettings& settings, QByteArray const& scope, AccessPolicy& policy);
    // Seals and stores the policy; true only when it was written and read back unchanged.
    // Refuses (writing nothing) a password outside 1..256 bytes, rights that are not odd in
    // 1..15, or an empty scope. Attended access is stored without its rights.
    static bool save(QSettings& settings, QByteArray const& scope, QByteArray const& password, int rights,
                     bool unattended);
    // Removes the policy and its older form; true when neither remains.
    static bool remove(QSettings& settings);

    int rights = 1;          // rights ceiling of unattended sessions: odd, 1..15
    bool unattended = false; // sessions may start without the local user's confirmation
    QByteArray password;     // UTF-8, 1..256 bytes when loaded
};

// Passwords this device remembered for the remote devices it connects to, one sealed value per
// peer and profile scope under a key that hides the peer id.
class RemotePasswordVault {
public:
    static constexpr char const* kGroup = "remotePasswordsV1";

    // Always true: the data protection is available.
    static bool supported();
    // The remembered password (the caller wipes it); empty when absent or unusable.
    static QByteArray load(QSettings& settings, QByteArray const& scope, QString const& peerId);
    // Seals and stores the password (1..256 bytes), replacing an earlier one; true only when it
    // was written and read back unchanged.
    static bool save(QSettings& settings, QByteArray const& scope, QString const& peerId,
                     QByteArray const& password);
    // Removes the peer's password; true when it is gone.
    static bool remove(QSettings& settings, QByteArray const& scope, QString const& peerId);
};

} // namespace krv
