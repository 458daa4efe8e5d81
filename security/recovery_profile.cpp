#include "security/recovery_profile.h"

#include "core/identifiers.h"
#include "security/settings_sync.h"
#include "security/windows_identity.h"

#include <QJsonDocument>
#include <QSettings>

namespace krv {
namespace {

constexpr char kReadyState[] = "ready";
constexpr char kActiveState[] = "active";
constexpr char kDeviceFirstMember[] = "device_first";

QString textOf(QJsonObject const& object, char const* name)
{
    return object.value(QLatin1String(name)).toString();
}
QJsonValue valueOf(QJsonObject const& object, char const* name)
{
    return object.value(QLatin1String(name));
}

// Nine digits, not all zero; the whole text (a trailing newline does not pass).
bool idOk(QString const& id)
{
    return isDeviceId(id);
}
bool uuidOk(QString const& text)
{
    return isCanonicalUuid(text);
}

QJsonObject read(QSettings& settings, QString const& key)
{
    QJsonParseError parse{};
    QJsonDocument const document = QJsonDocument::fromJson(settings.value(key).toByteArray(), &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

bool write(QSettings& settings, QString const& key, QJsonObject const& value)
{
    settings.setValue(key, QJsonDocument(value).toJson(QJsonDocument::Compact));
    return syncedWithoutError(settings);
}

// Whether the staged record still fits the stored identity profile: it replaces the key the
// profile holds, or the profile already holds the replacement (a promotion cut short).
bool matchesOriginal(QSettings& settings, QJsonObject const& staged)
{
    QString const identityKey = QLatin1String(RecoveryProfile::kIdentityKey);
    if (!settings.contains(identityKey))
        return true;
    QJsonObject const identity = read(settings, identityKey);
    if (textOf(identity, "state") != QLatin1String(kActiveState) ||
        valueOf(staged, "endpoint") != valueOf(identity, "endpoint") ||
        valueOf(staged, "id") != valueOf(identity, "id"))
        return false;
    QJsonValue const oldFingerprint = valueOf(staged, "old_fingerprint");
    if (oldFingerprint.isString() &&
        oldFingerprint == valueOf(identity, "key").toObject().value(QLatin1String("fingerprint")))
        return true;
    return textOf(staged, "state") == QLatin1String(kReadyState) && valueOf(staged, "key") == valueOf(identity, "key");
}

WindowsIdentity open(QJsonObject const& key, QString& error)
{
    KeyReference reference;
    if (!protectionFromText(textOf(key, "protection"), reference.protection)) {
        error = QStringLiteral("Invalid protection");
        return {};
    }
    reference.name = textOf(key, "name");
    reference.fingerprint = textOf(key, "fingerprint").toLatin1();
    return WindowsIdentity::reopen(reference, error);
}

// The candidate itself, or the candidate with "device_first": true that a device-first
// registration adds before it promotes.
bool yieldsVerified(QJsonObject const& fresh, QJsonObject verified)
{
    if (verified == fresh)
        return true;
    QJsonValue const deviceFirst = verified.take(QLatin1String(kDeviceFirstMember));
    return deviceFirst.isBool() && deviceFirst.toBool() && verified == fresh;
}

} // namespace

QJsonObject RecoveryProfile::pending(QSettings& settings)
{
    return read(settings, QLatin1String(kRecoveryKey));
}

bool RecoveryProfile::candidate(QSettings& settings, QString const& endpoint, QJsonObject& profile, QString& error)
{
    QJsonObject const staged = pending(settings);
    bool const ready = textOf(staged, "state") == QLatin1String(kReadyState) &&
                       textOf(staged, "endpoint") == endpoint && idOk(textOf(staged, "id")) &&
                       uuidOk(textOf(staged, "recovery")) && matchesOriginal(settings, staged);
    if (!ready) {
        error = QStringLiteral("Recovery not ready");
        return false;
    }
    // Only proves that the replacement key exists, is usable and matches; released at once.
    if (open(valueOf(staged, "key").toObject(), error).isEmpty())
        return false;
    profile = QJsonObject{
        {QStringLiteral("endpoint"), endpoint},
        {QStringLiteral("id"), valueOf(staged, "id")},
        {QStringLiteral("key"), valueOf(staged, "key")},
        {QStringLiteral("state"), QLatin1String(kActiveState)},
    };
    return true;
}

bool RecoveryProfile::promote(QSettings& settings, QJsonObject const& verified, QString& error)
{
    QJsonObject fresh;
    if (!candidate(settings, textOf(verified, "endpoint"), fresh, error) || !yieldsVerified(fresh, verified)) {
        error = QStringLiteral("Verified identity mismatch");
        return false;
    }
    if (!write(settings, QLatin1String(kIdentityKey), verified)) {
        error = QStringLiteral("Cannot save verified profile");
        return false;
    }
    settings.remove(QLatin1String(kRecoveryKey));
    return syncedWithoutError(settings);
}

} // namespace krv
