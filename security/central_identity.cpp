#include "security/central_identity.h"

#include <QJsonValue>

namespace krv {

CentralIdentity::~CentralIdentity() = default;

std::unique_ptr<CentralIdentity> CentralIdentity::create(QString const& protection, QString& error)
{
    error.clear();
    KeyProtection chosen = KeyProtection::Software;
    if (!protectionFromText(protection, chosen)) {
        error = QStringLiteral("Invalid protection");
        return nullptr;
    }
    WindowsIdentity identity = WindowsIdentity::create(chosen, error);
    if (identity.isEmpty())
        return nullptr;
    return std::make_unique<WinKey>(std::move(identity));
}

std::unique_ptr<CentralIdentity> CentralIdentity::reopen(QJsonObject const& key, QString& error)
{
    error.clear();
    KeyReference reference;
    if (!protectionFromText(key.value(QLatin1String("protection")).toString(), reference.protection)) {
        error = QStringLiteral("Invalid protection");
        return nullptr;
    }
    reference.name = key.value(QLatin1String("name")).toString();
    reference.fingerprint = key.value(QLatin1String("fingerprint")).toString().toLatin1();
    WindowsIdentity identity = WindowsIdentity::reopen(reference, error);
    if (identity.isEmpty())
        return nullptr;
    return std::make_unique<WinKey>(std::move(identity));
}

WinKey::WinKey(WindowsIdentity identity) : identity_(std::move(identity)) {}

WinKey::~WinKey() = default;

QJsonObject WinKey::reference() const
{
    KeyReference const reference = identity_.reference();
    return QJsonObject{
        {QStringLiteral("name"), reference.name},
        {QStringLiteral("protection"), protectionText(reference.protection)},
        {QStringLiteral("fingerprint"), QString::fromLatin1(reference.fingerprint)},
    };
}

QByteArray WinKey::publicKey() const
{
    return identity_.publicKey();
}

QByteArray WinKey::sign(QByteArray const& challenge, QString const& expected, QString const& purpose,
                        QString const& nonce, QString& error) const
{
    return identity_.signChallenge(challenge, expected, purpose, nonce, error);
}

} // namespace krv
