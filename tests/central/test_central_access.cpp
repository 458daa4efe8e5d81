// Access settings of the central client: refusals before registration, configureAccess as a
// table, revocation, trusted peers, and the binding of every store to the registered identity.
#include "central/central_client.h"
#include "platform/hardware_inventory.h"
#include "security/access_policy.h"
#include "security/peer_trust.h"
#include "tests/central/central_harness.h"
#include "tests/support/test_environment.h"

#include <QtTest>

using krv::AccessPolicy;
using krv::test::CentralHarness;
using krv::test::ScriptedCentral;

namespace {

// Drives a client against the scripted server and compares its fields in memory with what its
// settings store holds. One case stops before registration ends; the others start from a
// registered fixture, change settings through the client's calls and read back the result, some
// after a stop and a new registration. The stores are addressed by profileScope(), which stays
// empty until the identity is active, so a case has to finish registration before it can save
// anything. Session and pending states are set straight on the client's fields instead of being
// played through the server.
QString const kPeer = QStringLiteral("222333444");
// Sixty-four hex digits in lower case, the form in which the client returns a stored fingerprint.
// trustedPeers() depends on the case of the letters.
QString const kPin = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

using Registered = krv::test::RegisteredClient;

} // namespace

class CentralAccessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void refusedBeforeRegistration();
    void configureAccess_data();
    void configureAccess();
    void configureRefusedDuringSession_data();
    void configureRefusedDuringSession();
    void policyReloadsForTheSameIdentity();
    void newIdentitySeesNoEarlierSecrets();
    void revokeWithoutPasswordRemovesPolicy();
    void revokeKeepsPassword();
    void trustedPeers();
};

void CentralAccessTest::initTestCase()
{
    QVERIFY(!krv::test::sharedCertificates().caFile().isEmpty());
    // Set before a client exists: registration then sees an empty JSON object as the inventory and
    // does not depend on the hardware or tools of the test machine.
    krv::HardwareInventory::setCommandForTesting(
        krv::InventoryCommand{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '{}'")}});
}

// Holds the client between its proof and the server's "registered" answer, where it has a key but
// no scope to store anything under.
void CentralAccessTest::refusedBeforeRegistration()
{
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    // Has to be off before start(). With the proof answered, the client would go on to an active
    // identity and the refusals below could not be observed.
    server.script.answerProve = false;
    CentralHarness harness(server);
    auto& client = harness.client();
    client.start();
    QVERIFY(!server.waitFor(QStringLiteral("device_prove")).isEmpty());
    // A key and a candidate profile exist, but the identity is not active.
    QVERIFY(client.key);
    QVERIFY(client.profileScope().isEmpty());
    QVERIFY(client.ownFingerprint().isEmpty());
    QVERIFY(!client.configureAccess(true, QStringLiteral("secret"), 3, false));
    QVERIFY(!client.configureAccess(false, QString(), 1, true));
    QVERIFY(!client.forgetPassword(kPeer));
    QVERIFY(client.rememberedPassword(kPeer).isEmpty());
    QVERIFY(!client.rememberVerifiedPeer(kPeer, kPin));
    QVERIFY(!client.forgetVerifiedPeer(kPeer, kPin));
    QVERIFY(client.verifiedPeerFingerprint(kPeer).isEmpty());
    // The refused calls must leave no policy in the settings either, not just return false.
    QVERIFY(!harness.settings().contains(QLatin1String(AccessPolicy::kKey)));
}

// A refused row expects the state from before the call: attended, rights 1 and the stored
// password, if there was one. An empty password argument means "keep the stored one", so it is
// accepted only where a password exists already.
void CentralAccessTest::configureAccess_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("unattended");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("rights");
    QTest::addColumn<bool>("remove");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("unattendedAfter");
    QTest::addColumn<int>("rightsAfter");
    QTest::addColumn<QString>("passwordAfter");
    QTest::newRow("unattended control, keeps stored password")
        << "stored-pw" << true << "" << 3 << false << true << true << 3 << "stored-pw";
    QTest::newRow("unattended view") << "" << true << "pw" << 1 << false << true << true << 1 << "pw";
    // Unattended access takes rights 1 or 3 in this table; 5 is odd as well but still refused, so
    // being odd is not enough.
    QTest::newRow("unattended rights 5 refused") << "stored-pw" << true << "" << 5 << false << false << false << 1 << "stored-pw";
    QTest::newRow("rights 7 refused") << "" << true << "pw" << 7 << false << false << false << 1 << "";
    QTest::newRow("even rights refused") << "" << false << "pw" << 2 << false << false << false << 1 << "";
    QTest::newRow("rights 17 refused") << "" << false << "pw" << 17 << false << false << false << 1 << "";
    // Attended access accepts a request for rights 3 but keeps 1, in memory and in the stored
    // policy.
    QTest::newRow("attended stores rights 1") << "" << false << "x" << 3 << false << true << false << 1 << "x";
    QTest::newRow("no password at all") << "" << true << "" << 3 << false << false << false << 1 << "";
    // The limit of 256 counts UTF-8 bytes, not characters. 256 times "p" is 256 bytes and passes,
    // 257 is one too many, and 129 Cyrillic letters of two bytes each make 258 bytes and are
    // refused.
    QTest::newRow("257 bytes refused") << "" << false << QString(257, u'p') << 1 << false << false << false << 1 << "";
    QTest::newRow("256 bytes") << "" << false << QString(256, u'p') << 1 << false << true << false << 1 << QString(256, u'p');
    QTest::newRow("multibyte over 256 bytes") << "" << false << QString(129, u'ж') << 1 << false << false << false << 1 << "";
    // Removal is accepted only as an attended call with an empty password. The two rows after it
    // each break one of these conditions and must leave "stored-pw" in place.
    QTest::newRow("remove") << "stored-pw" << false << "" << 1 << true << true << false << 1 << "";
    QTest::newRow("remove with password refused") << "stored-pw" << false << "x" << 1 << true << false << false << 1 << "stored-pw";
    QTest::newRow("remove while unattended refused") << "stored-pw" << true << "" << 1 << true << false << false << 1 << "stored-pw";
}

void CentralAccessTest::configureAccess()
{
    QFETCH(QString, stored);
    QFETCH(bool, unattended);
    QFETCH(QString, password);
    QFETCH(int, rights);
    QFETCH(bool, remove);
    QFETCH(bool, result);
    QFETCH(bool, unattendedAfter);
    QFETCH(int, rightsAfter);
    QFETCH(QString, passwordAfter);
    Registered fixture;
    QVERIFY(fixture.begin());
    auto& client = fixture.client();
    QVERIFY(!client.profileScope().isEmpty());
    // Seeds the password by an attended call with rights 1, so the state before the tested call
    // matches what the refused rows expect after it.
    if (!stored.isEmpty())
        QVERIFY(client.configureAccess(false, stored, 1, false));

    QString argument = password;
    QCOMPARE(client.configureAccess(unattended, argument, rights, remove), result);
    QCOMPARE(client.unattended, unattendedAfter);
    QCOMPARE(client.policyRights, rightsAfter);
    QCOMPARE(QString::fromUtf8(client.receivePassword), passwordAfter);

    // What is stored is what the next registration loads.
    AccessPolicy policy;
    bool const loaded = AccessPolicy::load(fixture.harness->settings(), client.profileScope(), policy);
    // An empty passwordAfter stands for "no policy stored": load() has to fail then, both after a
    // removal and after a refusal that had nothing stored before.
    QCOMPARE(loaded, !passwordAfter.isEmpty());
    if (loaded) {
        QCOMPARE(QString::fromUtf8(policy.password), passwordAfter);
        QCOMPARE(policy.unattended, unattendedAfter);
        QCOMPARE(policy.rights, rightsAfter);
    }
}

void CentralAccessTest::configureRefusedDuringSession_data()
{
    QTest::addColumn<bool>("session");
    QTest::newRow("session") << true;
    QTest::newRow("pending operation") << false;
}

// A session id or a pending request id alone is enough to block a change, so each row fills just
// one of the two fields.
void CentralAccessTest::configureRefusedDuringSession()
{
    QFETCH(bool, session);
    Registered fixture;
    QVERIFY(fixture.begin());
    auto& client = fixture.client();
    (session ? client.sessionId : client.pendingRequestId) = QString(32, u'c');
    QString password = QStringLiteral("pw");
    QVERIFY(!client.configureAccess(false, password, 1, false));
    // A refusal before the password is taken leaves the argument alone.
    QCOMPARE(password, QStringLiteral("pw"));
    // The fixture starts without a policy, so a key found here could only come from the refused
    // call.
    QVERIFY(!fixture.harness->settings().contains(QLatin1String(AccessPolicy::kKey)));
}

void CentralAccessTest::policyReloadsForTheSameIdentity()
{
    Registered fixture;
    QVERIFY(fixture.begin());
    QVERIFY(fixture.client().configureAccess(true, QStringLiteral("pw"), 3, false));
    fixture.client().stop();
    // stop() drops the password and the unattended flag from memory. The values seen after the
    // next start therefore come from the settings.
    QVERIFY(fixture.client().receivePassword.isEmpty());
    QVERIFY(!fixture.client().unattended);
    QVERIFY(fixture.start());
    QVERIFY(fixture.client().unattended);
    QCOMPARE(fixture.client().policyRights, 3);
    QCOMPARE(fixture.client().receivePassword, QByteArray("pw"));
}

void CentralAccessTest::newIdentitySeesNoEarlierSecrets()
{
    Registered fixture;
    QVERIFY(fixture.begin());
    auto& client = fixture.client();
    QVERIFY(client.configureAccess(true, QStringLiteral("pw"), 3, false));
    QVERIFY(client.rememberVerifiedPeer(kPeer, kPin));
    // Written to the vault directly, under the client's current scope, because no remote session
    // is run here that would save it.
    QVERIFY(krv::RemotePasswordVault::save(fixture.harness->settings(), client.profileScope(), kPeer, "remembered"));
    QCOMPARE(client.rememberedPassword(kPeer), QStringLiteral("remembered"));
    QCOMPARE(client.verifiedPeerFingerprint(kPeer), kPin);
    QByteArray const oldScope = client.profileScope();

    // The device loses its identity and registers again under a new key and id.
    client.stop();
    // Only the identity entry is removed, and while the client is stopped. The policy, password
    // and peer entries are not touched by the test, so their absence below is due to the new
    // scope.
    fixture.harness->settings().remove(QStringLiteral("centralIdentityV1"));
    fixture.server.script.assignedId = QStringLiteral("777666555");
    QVERIFY(fixture.start());
    QVERIFY(client.profileScope() != oldScope);
    QVERIFY(!client.unattended);
    QCOMPARE(client.policyRights, 1);
    QVERIFY(client.receivePassword.isEmpty());
    QVERIFY(client.rememberedPassword(kPeer).isEmpty());
    QVERIFY(client.verifiedPeerFingerprint(kPeer).isEmpty());
}

void CentralAccessTest::revokeWithoutPasswordRemovesPolicy()
{
    Registered fixture;
    QVERIFY(fixture.begin());
    auto& client = fixture.client();
    QVERIFY(client.configureAccess(true, QStringLiteral("pw"), 1, false));
    // Leaves the client unattended in memory without a password. Revoking has nothing to keep then
    // and must delete the stored policy instead of writing one with an empty password.
    client.receivePassword.clear();
    // Emptied so that the exact comparison below covers the notices of the revocation alone.
    fixture.harness->notices.clear();
    QVERIFY(client.revokeUnattended());
    QVERIFY(!fixture.harness->settings().contains(QLatin1String(AccessPolicy::kKey)));
    QCOMPARE(fixture.harness->notices, QStringList{"Постоянный доступ отключён. Пароль сохранён."});
    QVERIFY(!client.unattended);
}

void CentralAccessTest::revokeKeepsPassword()
{
    Registered fixture;
    QVERIFY(fixture.begin());
    auto& client = fixture.client();
    QVERIFY(client.configureAccess(true, QStringLiteral("pw"), 3, false));
    // Makes the client look like a host in a session, so the revocation also has to end that
    // session and reconnect.
    client.hosting = true;
    client.sessionId = QString(32, u'd');
    QVERIFY(client.revokeUnattended());
    QCOMPARE(fixture.harness->notices.last(), QStringLiteral("Постоянный доступ отключён. Пароль сохранён."));
    QVERIFY(fixture.harness->waitForText(QStringLiteral("Постоянный доступ отозван.")));
    QCOMPARE(client.receivePassword, QByteArray("pw"));
    QCOMPARE(client.policyRights, 1);
    QVERIFY(client.reconnectTimer.isActive());
    // Fires the reconnect at once instead of after its delay. The new registration reloads the
    // policy, which shows that the revocation was stored and not just applied in memory.
    client.reconnectTimer.start(0);
    QVERIFY(fixture.harness->waitForText(QStringLiteral("Готов к подключению.")));
    QVERIFY(!client.unattended);
    QCOMPARE(client.receivePassword, QByteArray("pw"));
}

void CentralAccessTest::trustedPeers()
{
    Registered fixture;
    QVERIFY(fixture.begin());
    auto& client = fixture.client();
    // The client's own id is refused as a peer.
    QVERIFY(!client.rememberVerifiedPeer(client.storedId(), kPin));
    // Saving trims spaces and lowers the case, so this input is stored as kPin. Forgetting below
    // does no such conversion: the same fingerprint in capitals does not match and removes
    // nothing.
    QVERIFY(client.rememberVerifiedPeer(kPeer, "  " + kPin.toUpper() + " "));
    QCOMPARE(client.verifiedPeerFingerprint(kPeer), kPin);
    QVERIFY(!client.forgetVerifiedPeer(kPeer, kPin.toUpper()));
    // A session blocks forgetting even with the right fingerprint; once the id is cleared, the
    // same call succeeds.
    client.sessionId = QString(32, u'e');
    QVERIFY(!client.forgetVerifiedPeer(kPeer, kPin));
    client.sessionId.clear();
    QVERIFY(client.forgetVerifiedPeer(kPeer, kPin));
    QVERIFY(client.verifiedPeerFingerprint(kPeer).isEmpty());
}

// The test class is declared in this .cpp file, so the moc output is included after it; without
// that the class's meta-object code would be missing at link time.
KRV_TEST_MAIN(CentralAccessTest)
#include "test_central_access.moc"
