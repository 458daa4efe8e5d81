#include "security/peer_trust.h"

#include "core/identifiers.h"
#include "security/settings_sync.h"

#include <QCryptographicHash>

namespace krv {
namespace {

constexpr qsizetype kPinHexLength = 2 * PeerTrust::kPinBytes;

// The pin of a text of exactly 64 lower-case hex digits; empty otherwise.
QByteArray pinOfHex(QString const& text)
{
    return isLowerHex(text, kPinHexLength) ? QByteArray::fromHex(text.toLatin1()) : QByteArray();
}

} // namespace

QString PeerTrust::path(QString const& peerId) const
{
    if (settings == nullptr || scope.isEmpty() || !isDeviceId(peerId))
        return {};
    QByteArray const scopeHash = QCryptographicHash::hash(scope, QCryptographicHash::Sha256).toHex();
    return QLatin1String(kGroup) + QLatin1Char('/') + QLatin1String(scopeHash) + QLatin1Char('/') + peerId;
}

QByteArray PeerTrust::pin(QString const& peerId) const
{
    QString const key = path(peerId);
    if (key.isEmpty() || !settings->contains(key))
        return {};
    return pinOfHex(settings->value(key).toString());
}

bool PeerTrust::matches(QString const& peerId, QByteArray const& candidate) const
{
    return candidate.size() == kPinBytes && pin(peerId) == candidate;
}

bool PeerTrust::addVerified(QString const& peerId, QString const& given)
{
    QString const normalised = given.trimmed().toLower();
    QString const key = path(peerId);
    QByteArray const wanted = pinOfHex(normalised);
    if (key.isEmpty() || wanted.isEmpty())
        return false;
    // An existing pin, even a malformed one, is never overwritten.
    if (!settings->contains(key)) {
        settings->setValue(key, normalised);
        if (!syncedWithoutError(*settings))
            return false;
    }
    return matches(peerId, wanted);
}

bool PeerTrust::removeVerified(QString const& peerId, QByteArray const& given)
{
    QString const key = path(peerId);
    if (key.isEmpty() || given.size() != kPinBytes || !matches(peerId, given))
        return false;
    settings->remove(key);
    return syncedWithoutError(*settings) && !settings->contains(key);
}

} // namespace krv
