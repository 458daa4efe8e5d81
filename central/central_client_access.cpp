// Access settings of the central client: the profile scope that binds every stored secret to
// the registered identity, the incoming-access policy, remembered passwords and trusted peers.
#include "central/central_client.h"

#include "central/client_support.h"
#include "core/identifiers.h"
#include "core/secure_bytes.h"
#include "core/session_rights.h"
#include "security/access_policy.h"
#include "security/central_identity.h"
#include "security/peer_trust.h"

namespace krv {
namespace {

constexpr char kPolicyKey[] = "unattendedAccessV2";
constexpr qsizetype kPasswordLimit = 256;

} // namespace

QByteArray CentralClient::profileScope() const
{
    QString const id = identity.value(QLatin1String("id")).toString();
    QString const fingerprint =
        identity.value(QLatin1String("key")).toObject().value(QLatin1String("fingerprint")).toString();
    if (identity.value(QLatin1String("state")).toString() != QLatin1String("active") || !idOk(id)
        || !isPinHex(fingerprint))
        return {};
    return controlUrl.toString().toUtf8() + '|' + id.toLatin1() + '|' + fingerprint.toLatin1();
}

void CentralClient::loadAccess()
{
    unattended = false;
    policyRights = 1;
    if (!settings->contains(QLatin1String(kPolicyKey)))
        return;
    wipeBytes(receivePassword);
    AccessPolicy policy;
    if (!AccessPolicy::load(*settings, profileScope(), policy))
        return;
    receivePassword = std::move(policy.password);
    policyRights = policy.rights;
    unattended = policy.unattended;
}

bool CentralClient::configureAccess(bool unattendedOn, QString password, int rights, bool removePassword)
{
    QByteArray const scope = profileScope();
    if (sessionBusy() || !AccessPolicy::supported() || scope.isEmpty() || !isSessionRights(rights))
        return false;
    QByteArray given = password.toUtf8();
    WipeOnExit wipeGiven(given);
    zeroCharacters(password);
    if (removePassword) {
        if (unattendedOn || !given.isEmpty() || !AccessPolicy::remove(*settings))
            return false;
        wipeBytes(receivePassword);
        unattended = false;
        policyRights = 1;
        return true;
    }
    QByteArray chosen = given.isEmpty() ? QByteArray(receivePassword.constData(), receivePassword.size()) : given;
    WipeOnExit wipeChosen(chosen);
    if (chosen.isEmpty() || chosen.size() > kPasswordLimit)
        return false;
    if (unattendedOn && rights != viewRight && rights != (viewRight | controlRight))
        return false;
    int const savedRights = unattendedOn ? rights : viewRight;
    if (!AccessPolicy::save(*settings, scope, chosen, savedRights, unattendedOn))
        return false;
    wipeBytes(receivePassword);
    receivePassword = QByteArray(chosen.constData(), chosen.size());
    unattended = unattendedOn;
    policyRights = savedRights;
    return true;
}

bool CentralClient::revokeUnattended()
{
    bool const stored = receivePassword.isEmpty()
                            ? AccessPolicy::remove(*settings)
                            : AccessPolicy::save(*settings, profileScope(), receivePassword, viewRight, false);
    unattended = false;
    policyRights = 1;
    if (!stored) {
        wipeBytes(receivePassword);
        setDnd(true);
        stop();
        return false;
    }
    if (hosting && !sessionId.isEmpty())
        fail(texts::kAccessRevoked, false);
    if (onNotice)
        onNotice(texts::kUnattendedOffNotice);
    return true;
}

QString CentralClient::rememberedPassword(QString const& peer)
{
    QByteArray bytes = RemotePasswordVault::load(*settings, profileScope(), peer);
    WipeOnExit wipe(bytes);
    return QString::fromUtf8(bytes);
}

bool CentralClient::forgetPassword(QString const& peer)
{
    return RemotePasswordVault::remove(*settings, profileScope(), peer);
}

QString CentralClient::verifiedPeerFingerprint(QString const& peer) const
{
    QByteArray const scope = profileScope();
    if (!key || scope.isEmpty())
        return {};
    return QString::fromLatin1(PeerTrust(*settings, scope).pin(peer).toHex());
}

bool CentralClient::trustChangeAllowed() const
{
    return (phase == QLatin1String("online") || phase == QLatin1String("heartbeat")) && key
           && !profileScope().isEmpty() && !sessionBusy();
}

bool CentralClient::forgetVerifiedPeer(QString const& peer, QString const& fingerprint)
{
    if (!trustChangeAllowed() || !isPinHex(fingerprint))
        return false;
    return PeerTrust(*settings, profileScope()).removeVerified(peer, QByteArray::fromHex(fingerprint.toLatin1()));
}

bool CentralClient::rememberVerifiedPeer(QString const& peer, QString const& fingerprint)
{
    if (!trustChangeAllowed() || peer == storedId())
        return false;
    return PeerTrust(*settings, profileScope()).addVerified(peer, fingerprint);
}

} // namespace krv
