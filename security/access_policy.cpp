#include "security/access_policy.h"

#include "core/identifiers.h"
#include "core/secure_bytes.h"
#include "core/session_rights.h"
#include "platform/data_protection.h"
#include "security/settings_sync.h"

#include <QCryptographicHash>

namespace krv {
namespace {

// Largest input protect accepts.
constexpr qsizetype kMaxProtectedBytes = 8192;
// Prefix of the entropy hash; stored blobs open only while it stays the same.
constexpr char kEntropyLabel[] = "Korvane-dpapi-entropy|";
static_assert(sizeof(kEntropyLabel) - 1 == 22);
// Description kept in every sealed blob.
constexpr char kDescription[] = "Korvane unattended access";
constexpr char kRemoteScopePrefix[] = "Korvane/remote-password/v1|";
// The attended policy's first plaintext byte; unattended ones carry their rights there.
constexpr char kAttended = 0;

bool passwordSizeOk(QByteArray const& password)
{
    return !password.isEmpty() && password.size() <= AccessPolicy::kMaxPasswordBytes;
}

// Seals (seal true) or opens one blob bound to `scopeText`; empty on any failure. The
// platform's output buffer is zeroed before it is released.
QByteArray protect(QByteArrayView data, QByteArray const& scopeText, bool seal)
{
    if (data.isEmpty() || data.size() > kMaxProtectedBytes || scopeText.isEmpty())
        return {};
    QCryptographicHash entropyHash(QCryptographicHash::Sha256);
    entropyHash.addData(QByteArrayView(kEntropyLabel, sizeof(kEntropyLabel) - 1));
    entropyHash.addData(scopeText);
    QByteArray const entropy = entropyHash.result();

    DataProtection& protection = DataProtection::instance();
    ProtectedBuffer output;
    Status const outcome =
        seal ? protection.protect(data, QString::fromLatin1(kDescription), entropy, DataProtection::kUiForbidden, output)
             : protection.unprotect(data, entropy, DataProtection::kUiForbidden, output);
    QByteArray result;
    if (outcome == status::kOk && output.data != nullptr && output.size > 0)
        result = QByteArray(reinterpret_cast<char const*>(output.data), static_cast<qsizetype>(output.size));
    if (output.data != nullptr) {
        zeroize(output.data, output.size);
        protection.release(output);
    }
    return result;
}

// Stores `blob` under `key` and reads it back.
bool storeVerified(QSettings& settings, QString const& key, QByteArray const& blob)
{
    settings.setValue(key, blob);
    return syncedWithoutError(settings) && settings.value(key).toByteArray() == blob;
}

// "Korvane/remote-password/v1|" + scope + "|" + peer id; empty without a scope or a valid id.
QByteArray remoteScope(QByteArray const& scope, QString const& peerId)
{
    if (scope.isEmpty() || !isDeviceId(peerId))
        return {};
    return QByteArray(kRemoteScopePrefix) + scope + '|' + peerId.toLatin1();
}

QString remoteKey(QByteArray const& remote)
{
    return QLatin1String(RemotePasswordVault::kGroup) + QLatin1Char('/') +
           QLatin1String(QCryptographicHash::hash(remote, QCryptographicHash::Sha256).toHex());
}

} // namespace

AccessPolicy::~AccessPolicy() { wipeBytes(password); }

bool AccessPolicy::supported() { return true; }

bool AccessPolicy::load(QSettings& settings, QByteArray const& scope, AccessPolicy& policy)
{
    wipeBytes(policy.password);
    policy.unattended = false;
    policy.rights = 1;

    QByteArray plain = protect(settings.value(QLatin1String(kKey)).toByteArray(), scope, false);
    WipeOnExit wipePlain(plain);
    if (plain.size() < 2 || plain.size() > 1 + kMaxPasswordBytes)
        return false;
    int const first = static_cast<unsigned char>(plain.front());
    if (first != kAttended && !isSessionRights(first))
        return false;
    policy.unattended = first != kAttended;
    policy.rights = policy.unattended ? first : 1;
    policy.password = plain.mid(1);
    return true;
}

bool AccessPolicy::save(QSettings& settings, QByteArray const& scope, QByteArray const& password, int rights,
                        bool unattended)
{
    if (!passwordSizeOk(password) || !isSessionRights(rights) || scope.isEmpty())
        return false;
    QByteArray plain;
    // One allocation, so no unwiped copy is left behind by a reallocation.
    plain.reserve(1 + password.size());
    plain.append(unattended ? static_cast<char>(rights) : kAttended);
    plain.append(password);
    QByteArray const blob = protect(plain, scope, true);
    wipeBytes(plain);
    return !blob.isEmpty() && storeVerified(settings, QLatin1String(kKey), blob);
}

bool AccessPolicy::remove(QSettings& settings)
{
    settings.remove(QLatin1String(kKey));
    settings.remove(QLatin1String(kLegacyKey));
    return syncedWithoutError(settings) && !settings.contains(QLatin1String(kKey)) &&
           !settings.contains(QLatin1String(kLegacyKey));
}

bool RemotePasswordVault::supported() { return true; }

QByteArray RemotePasswordVault::load(QSettings& settings, QByteArray const& scope, QString const& peerId)
{
    QByteArray const remote = remoteScope(scope, peerId);
    if (remote.isEmpty())
        return {};
    QByteArray plain = protect(settings.value(remoteKey(remote)).toByteArray(), remote, false);
    if (plain.size() > AccessPolicy::kMaxPasswordBytes)
        wipeBytes(plain);
    return plain;
}

bool RemotePasswordVault::save(QSettings& settings, QByteArray const& scope, QString const& peerId,
                               QByteArray const& password)
{
    QByteArray const remote = remoteScope(scope, peerId);
    if (remote.isEmpty() || !passwordSizeOk(password))
        return false;
    QByteArray const blob = protect(password, remote, true);
    return !blob.isEmpty() && storeVerified(settings, remoteKey(remote), blob);
}

bool RemotePasswordVault::remove(QSettings& settings, QByteArray const& scope, QString const& peerId)
{
    QByteArray const remote = remoteScope(scope, peerId);
    if (remote.isEmpty())
        return false;
    QString const key = remoteKey(remote);
    settings.remove(key);
    return syncedWithoutError(settings) && !settings.contains(key);
}

} // namespace krv
