// What the client reads back from its settings: the incoming-access policy, a remembered
// password, a peer's key pin, and the identity profile with a staged recovery. The data
// protection is the keyless fake, so that the stored plaintext is what gets fuzzed; the device
// key is a real software key. Bits 0-1 of the first byte pick the store, the messages after it
// are the stored values; "@KEY@" in them stands for the real key's reference. A value that loads
// keeps the store's rules and saves back to what loads alike; one that does not leaves defaults.
#include "security/access_policy.h"
#include "security/central_identity.h"
#include "security/peer_trust.h"
#include "security/recovery_profile.h"

#include "core/identifiers.h"
#include "core/session_rights.h"
#include "tests/fakes/fake_data_protection.h"
#include "tests/security/identity_support.h"
#include "tests/support/fuzz_input.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSettings>

#include <cstdint>
#include <memory>

namespace {

using krv::fuzz::require;

QByteArray const kScope = "profile-scope";
QString const kPeer = QStringLiteral("123456789");
QString const kEndpoint = QStringLiteral("wss://central.example:8443/korvane/v1/control");
QString const kRecoveryId = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");

// The order of the members matters when they are destroyed: scoped goes before the protection it
// was given, and settings, which may still write its file, before the folder in dir.
struct World {
    std::unique_ptr<krv::test::IdentityStorage> keys;
    krv::test::FakeDataProtection protection;
    std::unique_ptr<krv::test::ScopedDataProtection> scoped;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QSettings> settings;
    QByteArray keyReference;
    QString vaultKey;
};

World& world()
{
    static World w;
    return w;
}

QByteArray compact(QJsonObject const& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Loads the policy, then saves what was loaded and loads it again, which must give the same three
// fields.
void loadAccessPolicy(QSettings& settings)
{
    krv::AccessPolicy policy;
    // Neither value is a default, so a refused load passes the check below only if it resets both
    // fields itself.
    policy.rights = 7;
    policy.password = "left over";
    if (!krv::AccessPolicy::load(settings, kScope, policy)) {
        require(policy.rights == 1 && !policy.unattended && policy.password.isEmpty());
        return;
    }
    require(!policy.password.isEmpty() && policy.password.size() <= krv::AccessPolicy::kMaxPasswordBytes);
    // Unattended access may carry any valid set of rights; attended access must have exactly 1.
    // The seeds cover both, with 5 and 1.
    require(policy.unattended ? krv::isSessionRights(policy.rights) : policy.rights == 1);
    // Kept apart because the second load writes into policy.
    krv::AccessPolicy const loaded = policy;
    require(krv::AccessPolicy::save(settings, kScope, loaded.password, loaded.rights, loaded.unattended));
    require(krv::AccessPolicy::load(settings, kScope, policy) && policy.password == loaded.password &&
            policy.rights == loaded.rights && policy.unattended == loaded.unattended);
}

void loadRemotePassword(QSettings& settings)
{
    QByteArray const password = krv::RemotePasswordVault::load(settings, kScope, kPeer);
    require(password.size() <= krv::AccessPolicy::kMaxPasswordBytes);
    // An empty password means that nothing was remembered, or that the stored value was refused;
    // there is then nothing to save back.
    if (password.isEmpty())
        return;
    require(krv::RemotePasswordVault::save(settings, kScope, kPeer, password) &&
            krv::RemotePasswordVault::load(settings, kScope, kPeer) == password);
}

void loadPin(QSettings& settings)
{
    krv::PeerTrust trust(settings, kScope);
    QByteArray const pin = trust.pin(kPeer);
    if (pin.isEmpty())
        return;
    require(pin.size() == krv::PeerTrust::kPinBytes && trust.matches(kPeer, pin));
    // A stored pin is never replaced, and it is what it accepts back.
    require(trust.addVerified(kPeer, QString::fromLatin1(pin.toHex())) && trust.pin(kPeer) == pin);
    // The other pin must differ from the stored one. If that starts with a zero byte, 64 ones are
    // offered, whose first byte is 0x11; otherwise 64 zeros, whose first byte is 0x00.
    require(!trust.addVerified(kPeer, QString(64, QLatin1Char(pin.startsWith('\0') ? '1' : '0'))));
    require(trust.removeVerified(kPeer, pin) && trust.pin(kPeer).isEmpty());
}

// Checks the two settings in turn: first the key named in the identity is reopened, then a staged
// recovery is turned into a profile and promoted.
void loadProfile(QSettings& settings)
{
    // A missing or malformed value parses to an empty object, so reopen is also tried without any
    // reference.
    QJsonObject const identity =
        QJsonDocument::fromJson(settings.value(QLatin1String(krv::RecoveryProfile::kIdentityKey)).toByteArray())
            .object();
    QString error;
    std::unique_ptr<krv::CentralIdentity> const key =
        krv::CentralIdentity::reopen(identity.value(QLatin1String("key")).toObject(), error);
    if (key) {
        QJsonObject const stored = identity.value(QLatin1String("key")).toObject();
        QJsonObject const reference = key->reference();
        // Only the name and the fingerprint are compared with the stored object, so further fields
        // in the fuzzed reference do not fail the check.
        require(error.isEmpty() && key->publicKey().size() == 91 &&
                reference.value(QLatin1String("name")) == stored.value(QLatin1String("name")) &&
                reference.value(QLatin1String("fingerprint")) == stored.value(QLatin1String("fingerprint")));
    } else {
        require(!error.isEmpty());
    }

    // Read before promote, which must leave nothing pending; the candidate's key is compared with
    // this copy.
    QJsonObject const staged = krv::RecoveryProfile::pending(settings);
    // A marker that a refused candidate must leave exactly as it is, so that a caller never sees a
    // half-filled profile.
    QJsonObject profile{{QStringLiteral("untouched"), true}};
    error.clear();
    if (!krv::RecoveryProfile::candidate(settings, kEndpoint, profile, error)) {
        require(!error.isEmpty() && profile == QJsonObject{{QStringLiteral("untouched"), true}});
        return;
    }
    // Four fields remain: endpoint, state, id and key. From the staged-recovery seed,
    // old_fingerprint and recovery are dropped and the state goes from ready to active.
    require(profile.size() == 4 && profile.value(QLatin1String("endpoint")).toString() == kEndpoint &&
            profile.value(QLatin1String("state")).toString() == QLatin1String("active") &&
            krv::isDeviceId(profile.value(QLatin1String("id")).toString()) &&
            profile.value(QLatin1String("key")) == staged.value(QLatin1String("key")));
    // The candidate is what promote makes permanent.
    require(krv::RecoveryProfile::promote(settings, profile, error));
    require(krv::RecoveryProfile::pending(settings).isEmpty() &&
            QJsonDocument::fromJson(settings.value(QLatin1String(krv::RecoveryProfile::kIdentityKey)).toByteArray())
                    .object() == profile);
}

// Each store saves into the shared settings and the raw value is read back as the seed. What stays
// behind does no harm, because LLVMFuzzerTestOneInput clears the settings first.
void writeSeeds(World& w, QString const& folder)
{
    QSettings& settings = *w.settings;
    // Each store's value as its own save writes it.
    require(krv::AccessPolicy::save(settings, kScope, "unattended secret", 5, true));
    krv::fuzz::writeSeed(
        folder, QStringLiteral("access-unattended"),
        krv::fuzz::encodeMessages(0, {settings.value(QLatin1String(krv::AccessPolicy::kKey)).toByteArray()}));
    require(krv::AccessPolicy::save(settings, kScope, "attended", 1, false));
    krv::fuzz::writeSeed(
        folder, QStringLiteral("access-attended"),
        krv::fuzz::encodeMessages(0, {settings.value(QLatin1String(krv::AccessPolicy::kKey)).toByteArray()}));
    require(krv::RemotePasswordVault::save(settings, kScope, kPeer, "remembered"));
    krv::fuzz::writeSeed(folder, QStringLiteral("remote-password"),
                         krv::fuzz::encodeMessages(1, {settings.value(w.vaultKey).toByteArray()}));
    krv::PeerTrust trust(settings, kScope);
    require(trust.addVerified(kPeer, QStringLiteral("00112233445566778899aabbccddeeff").repeated(2)));
    krv::fuzz::writeSeed(folder, QStringLiteral("peer-pin"),
                         krv::fuzz::encodeMessages(2, {settings.value(trust.path(kPeer)).toString().toUtf8()}));
    // The placeholder stands without quotes because a whole JSON object takes its place; the text
    // is valid JSON only after that.
    QByteArray const identity =
        R"({"endpoint":")" + kEndpoint.toUtf8() + R"(","id":"123456789","key":@KEY@,"state":"active"})";
    QByteArray const recovery = R"({"endpoint":")" + kEndpoint.toUtf8() +
                                R"(","id":"123456789","key":@KEY@,"old_fingerprint":"00","recovery":")" +
                                kRecoveryId.toUtf8() + R"(","state":"ready"})";
    krv::fuzz::writeSeed(folder, QStringLiteral("identity-profile"), krv::fuzz::encodeMessages(3, {identity}));
    // The empty first message means no identity is stored, so this seed has a recovery alone,
    // while the next one has both.
    krv::fuzz::writeSeed(folder, QStringLiteral("staged-recovery"), krv::fuzz::encodeMessages(3, {{}, recovery}));
    krv::fuzz::writeSeed(folder, QStringLiteral("recovery-cut-short"),
                         krv::fuzz::encodeMessages(3, {identity, recovery}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    World& w = world();
    // The key storage and the protection are in place before the first key is created and the
    // first password saved.
    w.keys = std::make_unique<krv::test::IdentityStorage>();
    w.scoped = std::make_unique<krv::test::ScopedDataProtection>(&w.protection);
    w.dir = std::make_unique<QTemporaryDir>();
    w.settings = std::make_unique<QSettings>(w.dir->filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    QString error;
    std::unique_ptr<krv::CentralIdentity> const key = krv::CentralIdentity::create(QStringLiteral("software"), error);
    require(key != nullptr);
    // The key object ends with this function and only its reference is kept. loadProfile gets the
    // key back through reopen, so w.keys has to stay alive.
    w.keyReference = compact(key->reference());
    // The vault's settings key hides the peer id; learnt from one save.
    require(krv::RemotePasswordVault::save(*w.settings, kScope, kPeer, "probe"));
    // childKeys lists the keys of the current group only. Without the matching endGroup, later
    // reads and writes would land under this group's prefix.
    w.settings->beginGroup(QLatin1String(krv::RemotePasswordVault::kGroup));
    QStringList const keys = w.settings->childKeys();
    w.settings->endGroup();
    // The settings file is new and has had one save, so exactly one key can be in the group.
    require(keys.size() == 1);
    w.vaultKey = QLatin1String(krv::RemotePasswordVault::kGroup) + QLatin1Char('/') + keys.front();
    // Comes after vaultKey is known, since writeSeeds reads the remembered password through it.
    krv::fuzz::recordSeedsIfAsked([&](QString const& folder) { writeSeeds(w, folder); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    World& w = world();
    krv::fuzz::Messages const input = krv::fuzz::Messages::of(data, size);
    // A copy, as input is const and the placeholder is replaced in place.
    QList<QByteArray> values = input.items;
    for (QByteArray& value : values)
        value.replace("@KEY@", w.keyReference);
    QSettings& settings = *w.settings;
    // Without this, values from an earlier input would still load, and a failure could not be
    // replayed from its own input.
    settings.clear();
    // Gives an empty array when there are no messages. The first three stores therefore test the
    // list itself, which keeps a setting that is missing apart from one that is stored empty.
    QByteArray const first = values.value(0);
    switch (input.mode & 3) {
    case 0:
        if (!values.isEmpty())
            settings.setValue(QLatin1String(krv::AccessPolicy::kKey), first);
        loadAccessPolicy(settings);
        break;
    case 1:
        if (!values.isEmpty())
            settings.setValue(w.vaultKey, first);
        loadRemotePassword(settings);
        break;
    case 2:
        // The pin is stored as a string and not as bytes, and its path comes from PeerTrust, so
        // the value lands where loadPin looks.
        if (!values.isEmpty())
            settings.setValue(krv::PeerTrust(settings, kScope).path(kPeer), QString::fromUtf8(first));
        loadPin(settings);
        break;
    case 3:
        // Here an empty message counts as absent, which lets an input supply the recovery in
        // second place without an identity in first.
        if (!first.isEmpty())
            settings.setValue(QLatin1String(krv::RecoveryProfile::kIdentityKey), first);
        if (values.size() > 1 && !values[1].isEmpty())
            settings.setValue(QLatin1String(krv::RecoveryProfile::kRecoveryKey), values[1]);
        loadProfile(settings);
        break;
    }
    return 0;
}
