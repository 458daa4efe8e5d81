// The stand-in central server's registration half, driven by scripted devices with real P-256
// keys: device-first enrollment and its proof, stable ids across restarts, recovery codes,
// presence, limits and the scripted faults.
#include "tests/devcentral/scripted_device.h"
#include "tests/support/devcentral_process.h"
#include "tests/support/test_environment.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QWebSocket>

using krv::test::DevCentralProcess;
using krv::test::ScriptedDevice;
using krv::test::code;
using krv::test::type;

namespace {

// A full payload with hardware that names one machine. The processor is the same for every caller,
// so machine("uuid-1") and machine("uuid-2") share the "cpu" entry and differ in "system_uuid"
// alone.
QJsonObject machine(QString const& uuid)
{
    QJsonObject payload = krv::test::fullPayload();
    payload.insert(QStringLiteral("hardware"),
                   QJsonObject{{QStringLiteral("system_uuid"), QJsonArray{uuid}},
                               {QStringLiteral("cpu"), QJsonArray{QStringLiteral("Test CPU")}}});
    return payload;
}

} // namespace

// Each test starts the server itself because the command-line options differ from test to test,
// and cleanup() stops it again. The devices are locals of the tests, so they are gone before
// cleanup() runs.
class TestDevCentralEnrollment : public QObject {
    Q_OBJECT

private:
    DevCentralProcess server_;

    // Returns the result instead of using QVERIFY, which returns from the enclosing function
    // without a value and so does not fit a function returning bool. The server's own message is
    // printed because the failed QVERIFY in the test would not show it.
    bool startServer(QStringList const& arguments = {})
    {
        QString error;
        bool const ok = server_.start(arguments, &error);
        if (!ok)
            qWarning("%s", qPrintable(error));
        return ok;
    }

    // Connects a device with a fresh key but sends no message, so a test can set the payload or
    // speak the protocol step by step. Null when the connection fails; callers check it before
    // use.
    std::unique_ptr<ScriptedDevice> device()
    {
        auto d = std::make_unique<ScriptedDevice>();
        if (!d->open(server_.controlUrl(), server_.caFile()))
            return nullptr;
        return d;
    }

private Q_SLOTS:
    void cleanup()
    {
        // Qt Test calls this after every test function and every data row, also after a failed
        // one. Stopping first lets the log include what a sanitizer writes at process exit.
        server_.stop();
        // A sanitizer build of the server reports on standard error; no report may appear.
        QByteArray const log = server_.log();
        QVERIFY2(!log.contains("Sanitizer") && !log.contains("runtime error"), log.constData());
    }

    // Sends each message of the registration by hand, where enroll() would hide the replies, to
    // pin down the fields a client depends on.
    void registersWithTheExactStatementAndKeepsItsIdAcrossRestarts()
    {
        QVERIFY(startServer());
        auto d = device();
        QVERIFY(d);
        QJsonObject const hello = d->waitForReply(d->send(QStringLiteral("hello")));
        QCOMPARE(type(hello), QStringLiteral("hello"));
        QCOMPARE(hello.value(QStringLiteral("version")), QJsonValue(1));
        QCOMPARE(hello.value(QStringLiteral("device_first")), QJsonValue(true));
        QCOMPARE(hello.value(QStringLiteral("schema")), QJsonValue(6));
        // A missing field reads as an undefined QJsonValue, which is not equal to false. This
        // therefore requires "media" to be present, and the same holds for the other comparisons
        // with QJsonValue(false).
        QCOMPARE(hello.value(QStringLiteral("media")), QJsonValue(false));

        QJsonObject const challenge = d->begin();
        QCOMPARE(type(challenge), QStringLiteral("device_challenge"));
        QCOMPARE(challenge.value(QStringLiteral("ttl")), QJsonValue(30));
        QCOMPARE(challenge.value(QStringLiteral("algorithm")), QJsonValue(QStringLiteral("ECDSA-P256-SHA256")));
        QString const nonce = challenge.value(QStringLiteral("nonce")).toString();
        QByteArray const statement = krv::test::statementOf(challenge);
        // The device re-serialises the statement and refuses any other byte sequence.
        QJsonObject const fields = QJsonDocument::fromJson(statement).object();
        // QJsonObject keeps its keys sorted and the compact form has no spaces, so the round trip
        // gives the same bytes only if the server wrote the statement that way.
        QCOMPARE(QJsonDocument(fields).toJson(QJsonDocument::Compact), statement);
        // The whole key list is compared, so an additional field fails as well as a missing one.
        QCOMPARE(fields.keys(), (QStringList{"fingerprint", "instance", "nonce", "payload_sha256", "protocol", "purpose"}));
        QCOMPARE(fields.value(QStringLiteral("fingerprint")).toString(), d->key().fingerprint());
        QCOMPARE(fields.value(QStringLiteral("nonce")).toString(), nonce);
        // The hash covers the payload bytes as sent. payloadBytes() can be called again here
        // because the payload has not changed since begin().
        QCOMPARE(fields.value(QStringLiteral("payload_sha256")).toString(),
                 QString::fromLatin1(QCryptographicHash::hash(d->payloadBytes(), QCryptographicHash::Sha256).toHex()));
        QCOMPARE(fields.value(QStringLiteral("protocol")).toString(), QStringLiteral("Korvane-physical-proof-v1"));
        QCOMPARE(fields.value(QStringLiteral("purpose")).toString(), QStringLiteral("device"));
        QCOMPARE(fields.value(QStringLiteral("instance")).toString().size(), 32);

        // The signature is made over the server's bytes as received, not over the parsed and
        // rewritten object.
        QJsonObject const registered = d->prove(nonce, d->key().sign(statement));
        QCOMPARE(type(registered), QStringLiteral("registered"));
        QString const id = registered.value(QStringLiteral("id")).toString();
        QCOMPARE(id.size(), 9);
        QVERIFY(id != QStringLiteral("000000000"));
        // The field name is also the failure message, which tells which of the flags was wrong.
        for (char const* key : {"session_requests", "session_decisions", "session_presence", "session_permissions",
                                "session_relay_live", "session_inner_tls", "session_desktop_v1", "closed_pilot",
                                "device_first", "session_device_status_v1"})
            QVERIFY2(registered.value(QLatin1String(key)) == QJsonValue(true), key);
        for (char const* key : {"media", "lab_only", "session_authorization"})
            QVERIFY2(registered.value(QLatin1String(key)) == QJsonValue(false), key);
        QCOMPARE(registered.value(QStringLiteral("session_pake")), QJsonValue(QStringLiteral("ecjpake-p256-v1")));

        QString const beat = d->send(QStringLiteral("heartbeat"));
        QCOMPARE(d->waitForReply(beat).value(QStringLiteral("presence")), QJsonValue(QStringLiteral("online")));

        // A second device gets another id; after a restart on the same database both keep theirs.
        auto other = device();
        QVERIFY(other);
        QString const otherId = other->enroll();
        QVERIFY(!otherId.isEmpty());
        QVERIFY(otherId != id);
        d->close();
        other->close();
        // Both devices disconnect before the restart and keep their key objects, so the
        // enrollments below present the same keys as before. Equal ids then have to come from what
        // the server stored.
        QVERIFY(server_.restart());
        QVERIFY(d->open(server_.controlUrl(), server_.caFile()));
        QCOMPARE(d->enroll(), id);
        QVERIFY(other->open(server_.controlUrl(), server_.caFile()));
        QCOMPARE(other->enroll(), otherId);
    }

    // The "fault" column is a keyword that refusesBadProofs() turns into one change to an
    // otherwise correct proof.
    void refusesBadProofs_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expectedCode");
        // Only the expiry case shortens the nonce lifetime, so that load cannot fail the others.
        QTest::newRow("signature over other bytes") << "other-bytes" << "PROOF_REJECTED";
        QTest::newRow("statement signed by another key") << "other-key" << "PROOF_REJECTED";
        QTest::newRow("garbage signature") << "garbage" << "PROOF_REJECTED";
        QTest::newRow("another nonce") << "other-nonce" << "NONCE_REJECTED";
        QTest::newRow("reused nonce") << "reuse" << "NONCE_REJECTED";
        QTest::newRow("expired nonce") << "expired" << "NONCE_REJECTED";
    }

    void refusesBadProofs()
    {
        QFETCH(QString, fault);
        QFETCH(QString, expectedCode);
        QStringList arguments;
        // With a lifetime of 300 ms, the wait of 800 ms further down ends at least 500 ms after
        // the nonce has expired.
        if (fault == QLatin1String("expired"))
            arguments << QStringLiteral("--proof-lifetime-ms") << QStringLiteral("300");
        QVERIFY(startServer(arguments));
        auto d = device();
        QVERIFY(d);
        QCOMPARE(type(d->waitForReply(d->send(QStringLiteral("hello")))), QStringLiteral("hello"));
        QJsonObject const challenge = d->begin();
        QByteArray const statement = krv::test::statementOf(challenge);
        QString nonce = challenge.value(QStringLiteral("nonce")).toString();
        // Start from a correct nonce and signature; the branches below replace one of the two or
        // let time pass, so a refusal has a single cause.
        QByteArray signature = d->key().sign(statement);
        krv::test::TestKey otherKey;
        // The added space gives a valid signature by the right key over a statement one byte
        // longer. The garbage case is 70 bytes that do not form a DER sequence. The other nonce is
        // 64 letters long and keeps the correct signature.
        if (fault == QLatin1String("other-bytes"))
            signature = d->key().sign(statement + ' ');
        else if (fault == QLatin1String("other-key"))
            signature = otherKey.sign(statement);
        else if (fault == QLatin1String("garbage"))
            signature = QByteArray(70, 'x');
        else if (fault == QLatin1String("other-nonce"))
            nonce = QString(64, QLatin1Char('a'));
        else if (fault == QLatin1String("expired"))
            QTest::qWait(800);
        // Here the first proof is correct and must succeed; the refusal is expected from the
        // second use. It is BAD_STATE because the connection has no open challenge any more. The
        // replaying connection has sent hello but no device_begin, so it has no challenge either.
        if (fault == QLatin1String("reuse")) {
            QCOMPARE(type(d->prove(nonce, signature)), QStringLiteral("registered"));
            QCOMPARE(code(d->prove(nonce, signature)), QStringLiteral("BAD_STATE"));
            // A fresh connection cannot replay the old proof either.
            auto replay = device();
            QVERIFY(replay);
            QCOMPARE(type(replay->waitForReply(replay->send(QStringLiteral("hello")))), QStringLiteral("hello"));
            QCOMPARE(code(replay->prove(nonce, signature)), QStringLiteral("BAD_STATE"));
            return;
        }
        QJsonObject const reply = d->prove(nonce, signature);
        QCOMPARE(type(reply), QStringLiteral("error"));
        QCOMPARE(code(reply), expectedCode);
        // The spent nonce cannot be proven again, even with the right signature.
        QJsonObject const retry = d->prove(challenge.value(QStringLiteral("nonce")).toString(), d->key().sign(statement));
        // BAD_STATE and not PROOF_REJECTED shows that one failed attempt ends the challenge, so a
        // client has to send device_begin again. In the "another nonce" row the real nonce was not
        // sent before this retry, yet it is refused too: the wrong guess used up the challenge.
        QCOMPARE(code(retry), QStringLiteral("BAD_STATE"));
    }

    void refusesBadKeysAndPayloads_data()
    {
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("expectedCode");
        // One key serves all rows, and each row breaks either the key or the payload while the
        // other stays good, so the expected code points at the broken part.
        krv::test::TestKey key;
        QByteArray const good = key.publicKey();
        // The 91 bytes are a 26-byte header and a 65-byte point: the marker 0x04, then X and Y of
        // 32 bytes each. Flipping the lowest bit of the last byte, index 90, changes Y by one and
        // leaves a well-formed key whose point is not on the curve.
        QByteArray offCurve = good;
        offCurve[offCurve.size() - 1] = char(offCurve[offCurve.size() - 1] ^ 1);
        QByteArray otherPrefix = good;
        // Index 26 is the first byte after the header. The length stays 91, so the marker is the
        // thing that is wrong.
        otherPrefix[26] = 0x02; // a compressed point marker
        QByteArray const payload = QJsonDocument(krv::test::fullPayload()).toJson(QJsonDocument::Compact);
        QJsonObject badHardware = krv::test::fullPayload();
        // Hardware entries are lists of strings, as in machine(); here the list holds a number.
        badHardware.insert(QStringLiteral("hardware"), QJsonObject{{QStringLiteral("disk"), QJsonArray{7}}});
        QJsonObject badFormat = krv::test::fullPayload();
        badFormat.insert(QStringLiteral("format"), 2);
        QTest::newRow("point off the curve") << offCurve << payload << "INVALID_KEY";
        QTest::newRow("compressed point") << otherPrefix << payload << "INVALID_KEY";
        // One byte less than the full 91, with the rest unchanged.
        QTest::newRow("short key") << good.left(90) << payload << "INVALID_KEY";
        QTest::newRow("payload not JSON") << good << QByteArray("{not json") << "INVALID_PAYLOAD";
        QTest::newRow("payload too large") << good << QByteArray(8193, ' ') << "INVALID_PAYLOAD";
        QTest::newRow("hardware number") << good << QJsonDocument(badHardware).toJson(QJsonDocument::Compact)
                                         << "INVALID_PAYLOAD";
        QTest::newRow("format 2") << good << QJsonDocument(badFormat).toJson(QJsonDocument::Compact) << "INVALID_PAYLOAD";
    }

    void refusesBadKeysAndPayloads()
    {
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, payload);
        QFETCH(QString, expectedCode);
        QVERIFY(startServer());
        auto d = device();
        QVERIFY(d);
        QCOMPARE(type(d->waitForReply(d->send(QStringLiteral("hello")))), QStringLiteral("hello"));
        // The refusal must come as the answer to device_begin, before any challenge is issued.
        QJsonObject const reply = d->begin(publicKey, payload);
        QCOMPARE(type(reply), QStringLiteral("error"));
        QCOMPARE(code(reply), expectedCode);
        // The connection stays usable: a correct registration follows.
        QVERIFY(!d->register_().isEmpty());
    }

    // Follows one machine through several keys. Each device() call creates a new key, so original,
    // newKey, third, recovered and again look like the same hardware with a different identity.
    // The id must stay with one key at a time and move only with a valid code.
    void recoveryCodeRebindsAnIdOnce()
    {
        QVERIFY(startServer());
        auto original = device();
        QVERIFY(original);
        original->payload = machine(QStringLiteral("uuid-1"));
        QString const id = original->enroll();
        QVERIFY(!id.isEmpty());
        original->close();

        // The same machine under a new key without a code: recovery is required, no new id.
        auto newKey = device();
        QVERIFY(newKey);
        newKey->payload = machine(QStringLiteral("uuid-1"));
        // register_() is used instead of enroll() because enroll() gives an empty id for any
        // failure and would not show which reply came.
        QCOMPARE(type(newKey->register_()), QStringLiteral("device_recovery_required"));
        // Another machine with the same processor model is a new device.
        auto neighbour = device();
        QVERIFY(neighbour);
        neighbour->payload = machine(QStringLiteral("uuid-2"));
        QString const neighbourId = neighbour->enroll();
        // The shared processor entry must not be enough to take two machines for one.
        QVERIFY(!neighbourId.isEmpty() && neighbourId != id);

        QString error;
        QString const recovery = server_.mintRecoveryCode(id, &error);
        QVERIFY2(recovery.size() == 43, qPrintable(error));
        // The recovery code is a secret, so it must not reach the server's log when it is made.
        // The last line of the test checks the same after the code has been used and the server
        // restarted.
        QVERIFY(!server_.log().contains(recovery.toLatin1()));

        // A wrong code is refused after the proof, where the client can take another.
        QJsonObject wrong = machine(QStringLiteral("uuid-1"));
        // The wrong code has the length of a real one, so its length cannot be the reason for the
        // refusal.
        wrong.insert(QStringLiteral("recovery_code"), QString(43, QLatin1Char('A')));
        auto third = device();
        QVERIFY(third);
        third->payload = wrong;
        QJsonObject const refused = third->register_();
        QCOMPARE(code(refused), QStringLiteral("IDENTITY_REJECTED"));

        QJsonObject withCode = machine(QStringLiteral("uuid-1"));
        withCode.insert(QStringLiteral("recovery_code"), recovery);
        auto recovered = device();
        QVERIFY(recovered);
        recovered->payload = withCode;
        // The full reply is needed here: besides the old id it must carry "device_recovery", which
        // enroll() would not return.
        QJsonObject const registered = recovered->register_();
        QCOMPARE(type(registered), QStringLiteral("registered"));
        QCOMPARE(registered.value(QStringLiteral("id")).toString(), id);
        QCOMPARE(registered.value(QStringLiteral("device_recovery")), QJsonValue(true));

        // The code is spent: another new key cannot use it.
        auto again = device();
        QVERIFY(again);
        // Same hardware and same code as the recovery that succeeded, but a new key, so the
        // refusal comes from the code having been used.
        again->payload = withCode;
        QCOMPARE(code(again->register_()), QStringLiteral("IDENTITY_REJECTED"));
        // The recovered key keeps the id across a restart; the old key no longer owns it.
        recovered->close();
        QVERIFY(server_.restart());
        QVERIFY(recovered->open(server_.controlUrl(), server_.caFile()));
        // The payload no longer has the code, which is spent. The server knows the recovered key
        // by now, so an ordinary registration must give the id.
        recovered->payload = machine(QStringLiteral("uuid-1"));
        QCOMPARE(recovered->enroll(), id);
        // The original device still holds its first key and the same hardware. After the recovery
        // that key counts as a new key on a known machine, so it gets the answer newKey got at the
        // start.
        QVERIFY(original->open(server_.controlUrl(), server_.caFile()));
        QCOMPARE(type(original->register_()), QStringLiteral("device_recovery_required"));
        QVERIFY(!server_.log().contains(recovery.toLatin1()));
    }

    // Walks through enrollment by invitation: submit a key with an invite, have an administrator
    // approve it, prove the key to activate the id, then log in with it. Each secret is tried
    // wrong first and then right in the same object, so the changed field alone decides the
    // result.
    void legacyEnrollmentWithSettingsFromTheTest()
    {
        QString const settings = server_.folder() + QStringLiteral("/legacy.ini");
        {
            // The inner scope closes the file, and so writes its buffer out, before the server is
            // started with it.
            QFile file(settings);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[legacy]\nadmin_login=owner\nadmin_password=test-admin-secret\ninvite=test-invite-1\n");
        }
        QVERIFY(startServer({QStringLiteral("--legacy"), settings}));
        auto d = device();
        QVERIFY(d);
        QJsonObject const hello = d->waitForReply(d->send(QStringLiteral("hello")));
        QCOMPARE(hello.value(QStringLiteral("device_first")), QJsonValue(false));
        // 6 is the schema of the device-first hello; a client must be able to tell the two modes
        // apart.
        QVERIFY(hello.value(QStringLiteral("schema")).toInt() != 6);
        QString const key = QString::fromLatin1(d->key().publicKey().toBase64());
        QJsonObject submit{{QStringLiteral("invite"), QStringLiteral("wrong")},
                           {QStringLiteral("platform"), QStringLiteral("windows")},
                           {QStringLiteral("label"), QStringLiteral("legacy")},
                           {QStringLiteral("candidate_key"), key}};
        QCOMPARE(code(d->waitForReply(d->send(QStringLiteral("enroll_submit"), submit))), QStringLiteral("INVITE_REJECTED"));
        // A refused invite does not end the connection: the same device submits again with the
        // other fields unchanged.
        submit.insert(QStringLiteral("invite"), QStringLiteral("test-invite-1"));
        QJsonObject const pending = d->waitForReply(d->send(QStringLiteral("enroll_submit"), submit));
        QCOMPARE(type(pending), QStringLiteral("enrollment_pending"));
        QCOMPARE(pending.value(QStringLiteral("active")), QJsonValue(false));
        // The approval has to name this enrollment, so the id is kept for the administrator's
        // messages below.
        QString const enrollmentId = pending.value(QStringLiteral("enrollment_id")).toString();
        QJsonObject admin{{QStringLiteral("login"), QStringLiteral("owner")},
                          {QStringLiteral("password"), QStringLiteral("not-it")},
                          {QStringLiteral("enrollment_id"), enrollmentId}};
        QCOMPARE(code(d->waitForReply(d->send(QStringLiteral("enroll_approve"), admin))), QStringLiteral("LOGIN_REJECTED"));
        admin.insert(QStringLiteral("password"), QStringLiteral("test-admin-secret"));
        QJsonObject const allocation = d->waitForReply(d->send(QStringLiteral("enroll_approve"), admin));
        // Approval gives out the device id but does not activate it. The device must still prove
        // its key for the purpose "activate".
        QCOMPARE(type(allocation), QStringLiteral("allocation_pending"));
        QString const id = allocation.value(QStringLiteral("id")).toString();
        QCOMPARE(id.size(), 9);
        // Looks the enrollment up by the key's fingerprint, which shows that the device id and the
        // enrollment id both belong to this key.
        QJsonObject const status = d->waitForReply(d->send(
            QStringLiteral("enroll_status"), QJsonObject{{QStringLiteral("login"), QStringLiteral("owner")},
                                                         {QStringLiteral("password"), QStringLiteral("test-admin-secret")},
                                                         {QStringLiteral("fingerprint"), d->key().fingerprint()}}));
        QCOMPARE(status.value(QStringLiteral("id")).toString(), id);
        QCOMPARE(status.value(QStringLiteral("enrollment_id")).toString(), enrollmentId);

        // Runs identity_begin and identity_prove for one purpose. A reply that is not a challenge
        // is returned as it is, so the caller can check its error code. A statement with
        // unexpected contents gives an empty object, which has no type and fails the caller's
        // comparison. d is captured by reference and must be connected and past its hello.
        auto prove = [&](QString const& purpose) {
            QJsonObject const challenge = d->waitForReply(d->send(
                QStringLiteral("identity_begin"), QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("purpose"), purpose}}));
            if (type(challenge) != QLatin1String("identity_challenge"))
                return challenge;
            QByteArray const statement = krv::test::statementOf(challenge);
            QJsonObject const fields = QJsonDocument::fromJson(statement).object();
            // The statement must be compact with sorted keys, have exactly ten fields, and name
            // this id, purpose and key. toInt() gives 0 for a missing field, so the test for a
            // revision below 1 also catches one that is absent.
            if (QJsonDocument(fields).toJson(QJsonDocument::Compact) != statement || fields.size() != 10
                || fields.value(QStringLiteral("id")).toString() != id
                || fields.value(QStringLiteral("purpose")).toString() != purpose
                || fields.value(QStringLiteral("protocol")).toString() != QLatin1String("Korvane-device-proof-v1")
                || fields.value(QStringLiteral("fingerprint")).toString() != d->key().fingerprint()
                || fields.value(QStringLiteral("revision")).toInt() < 1)
                return QJsonObject{};
            return d->prove(challenge.value(QStringLiteral("nonce")).toString(), d->key().sign(statement),
                            QStringLiteral("identity_prove"));
        };
        // A pending identity must activate first; login is refused with the state "pending".
        d->close();
        // The device comes back on a new connection, as after a restart of the program, and says
        // hello again before it proves anything.
        QVERIFY(d->open(server_.controlUrl(), server_.caFile()));
        QCOMPARE(type(d->waitForReply(d->send(QStringLiteral("hello")))), QStringLiteral("hello"));
        QJsonObject const early = prove(QStringLiteral("login"));
        QCOMPARE(code(early), QStringLiteral("IDENTITY_REJECTED"));
        QCOMPARE(early.value(QStringLiteral("state")), QJsonValue(QStringLiteral("pending")));
        // An unknown id gets the answers of a pending one: "login" is told to activate first, and
        // "activate" gets a challenge that no proof passes.
        auto begin = [&](QString const& purpose) {
            return d->waitForReply(d->send(QStringLiteral("identity_begin"),
                                           QJsonObject{{QStringLiteral("id"), QStringLiteral("987654321")},
                                                       {QStringLiteral("purpose"), purpose}}));
        };
        QJsonObject const unknownLogin = begin(QStringLiteral("login"));
        // Compared with the earlier reply instead of fixed texts: the two answers have to be the
        // same, so that a login attempt does not tell whether an id exists.
        QCOMPARE(code(unknownLogin), code(early));
        QCOMPARE(unknownLogin.value(QStringLiteral("state")), early.value(QStringLiteral("state")));
        QJsonObject const unknownActivate = begin(QStringLiteral("activate"));
        QCOMPARE(type(unknownActivate), QStringLiteral("identity_challenge"));
        // The signature is correct for the statement and the device's key, so the refusal can only
        // come from the id. It appears at the proof and not at identity_begin.
        QCOMPARE(code(d->prove(unknownActivate.value(QStringLiteral("nonce")).toString(),
                               d->key().sign(krv::test::statementOf(unknownActivate)), QStringLiteral("identity_prove"))),
                 QStringLiteral("PROOF_REJECTED"));
        // The same steps with the approved id succeed, and activation already counts as a
        // registration on this connection.
        QJsonObject const activated = prove(QStringLiteral("activate"));
        QCOMPARE(type(activated), QStringLiteral("registered"));
        QCOMPARE(activated.value(QStringLiteral("id")).toString(), id);
        QCOMPARE(activated.value(QStringLiteral("device_first")), QJsonValue(false));
        d->close();
        QVERIFY(d->open(server_.controlUrl(), server_.caFile()));
        QCOMPARE(type(d->waitForReply(d->send(QStringLiteral("hello")))), QStringLiteral("hello"));
        // The login refused as "pending" before must now pass on a fresh connection, without
        // another activation.
        QCOMPARE(type(prove(QStringLiteral("login"))), QStringLiteral("registered"));
        QByteArray const log = server_.log();
        // The right password and the right invite were both sent above, so a server that logged
        // message contents would be caught here.
        QVERIFY(!log.contains("test-admin-secret"));
        QVERIFY(!log.contains("test-invite-1"));
    }

    // The counterpart of the recovery test: there a new key on known hardware is told to recover,
    // here the option makes the server give it an id of its own.
    void ignoredHardwareMakesEveryNewKeyANewDevice()
    {
        QVERIFY(startServer({QStringLiteral("--ignore-hardware")}));
        auto first = device();
        auto second = device();
        QVERIFY(first && second);
        // Identical hardware on both devices; their keys are the one difference between them.
        first->payload = machine(QStringLiteral("same-machine"));
        second->payload = machine(QStringLiteral("same-machine"));
        QString const id = first->enroll();
        QVERIFY(!id.isEmpty());
        QString const other = second->enroll();
        QVERIFY(!other.isEmpty() && other != id);
    }

    // A fault names the request type, what to do with it and how many requests it applies to;
    // "hello:delay=700:1" holds back the answer to one hello by 700 ms. The "expected" column is
    // an error code in the first two rows and a keyword for the branch to take in the others.
    void scriptedFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected");
        QTest::newRow("busy") << "hello:busy:1" << "BUSY";
        QTest::newRow("rate limit") << "hello:rate-limit:1" << "RATE_LIMIT";
        QTest::newRow("wrong id") << "hello:wrong-id:1" << "wrong-id";
        QTest::newRow("drop") << "hello:drop:1" << "drop";
        QTest::newRow("delay") << "hello:delay=700:1" << "delay";
    }

    void scriptedFaults()
    {
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        QVERIFY(startServer({QStringLiteral("--fault"), fault}));
        auto d = device();
        QVERIFY(d);
        // The connection itself sends no request, so this hello is the one the rule applies to.
        QString const first = d->send(QStringLiteral("hello"));
        if (expected == QLatin1String("BUSY") || expected == QLatin1String("RATE_LIMIT")) {
            QJsonObject const reply = d->waitForReply(first);
            QCOMPARE(type(reply), QStringLiteral("error"));
            QCOMPARE(code(reply), expected);
        } else if (expected == QLatin1String("wrong-id")) {
            // The reply cannot be found by request id because that is what the fault changes, so
            // it is awaited by type. The id is still well formed, 36 characters being a UUID with
            // dashes and no braces.
            QJsonObject const reply = d->waitFor(QStringLiteral("hello"));
            QCOMPARE(reply.value(QStringLiteral("request_id")).toString().size(), 36);
            QVERIFY(reply.value(QStringLiteral("request_id")).toString() != first);
        } else if (expected == QLatin1String("drop")) {
            QVERIFY(d->waitForReply(first, 1000).isEmpty());
        } else {
            // With a delay of 700 ms nothing may arrive in the first 300 ms. The second wait is
            // for the same request id and gives the late answer ample time.
            QVERIFY(d->waitForReply(first, 300).isEmpty());
            QCOMPARE(type(d->waitForReply(first, 5000)), QStringLiteral("hello"));
        }
        // The rule was for one request: the next connection registers normally.
        auto next = device();
        QVERIFY(next);
        QVERIFY(!next->enroll().isEmpty());
    }

    void missedHeartbeatsTakeADeviceOffline()
    {
        QVERIFY(startServer({QStringLiteral("--presence-timeout-ms"), QStringLiteral("3000")}));
        auto quiet = device();
        auto asker = device();
        QVERIFY(quiet && asker);
        QString const quietId = quiet->enroll();
        QVERIFY(!asker->enroll().isEmpty());
        // The status before the silence, so that "offline" below is a change and not the state
        // from the start.
        QJsonObject status = asker->waitForReply(
            asker->send(QStringLiteral("session_device_status"), QJsonObject{{QStringLiteral("target_id"), quietId}}));
        QCOMPARE(status.value(QStringLiteral("status")), QJsonValue(QStringLiteral("ready")));
        QCOMPARE(status.value(QStringLiteral("media")), QJsonValue(false));
        // The asker keeps beating (thirty times within the time-out); the quiet one is dropped.
        for (int i = 0; i < 300 && quiet->connected(); ++i) {
            // The loop lasts at least 30 seconds if the quiet device is never dropped, ten times
            // the time-out of 3000 ms. qWait() runs the event loop, which lets the quiet device
            // notice that its socket was closed.
            QVERIFY(asker->waitForReply(asker->send(QStringLiteral("heartbeat"))).contains(QStringLiteral("presence")));
            QTest::qWait(100);
        }
        // The loop also ends when its count runs out, so the drop has to be checked here. The
        // asker's connection must have lasted through the same period.
        QVERIFY(!quiet->connected());
        QVERIFY(asker->connected());
        status = asker->waitForReply(
            asker->send(QStringLiteral("session_device_status"), QJsonObject{{QStringLiteral("target_id"), quietId}}));
        QCOMPARE(status.value(QStringLiteral("status")), QJsonValue(QStringLiteral("offline")));
        status = asker->waitForReply(asker->send(QStringLiteral("session_device_status"),
                                                 QJsonObject{{QStringLiteral("target_id"), QStringLiteral("123123123")}}));
        // An id that was not enrolled here is "unknown", which differs from the "offline" of a
        // device that exists but is not connected.
        QCOMPARE(status.value(QStringLiteral("status")), QJsonValue(QStringLiteral("unknown")));
    }

    void presenceIsAcknowledgedWithTheSameStatus()
    {
        QVERIFY(startServer());
        auto host = device();
        auto viewer = device();
        QVERIFY(host && viewer);
        QString const hostId = host->enroll();
        QVERIFY(!viewer->enroll().isEmpty());
        // "dnd" is acknowledged to the host as sent, but the checks below show that it looks
        // different to others.
        QString const request = host->send(QStringLiteral("session_presence"), QJsonObject{{QStringLiteral("status"), QStringLiteral("dnd")}});
        QJsonObject const ack = host->waitForReply(request);
        QCOMPARE(type(ack), QStringLiteral("session_presence_ack"));
        QCOMPARE(ack.value(QStringLiteral("status")), QJsonValue(QStringLiteral("dnd")));
        QCOMPARE(ack.value(QStringLiteral("media")), QJsonValue(false));
        QJsonObject const status = viewer->waitForReply(
            viewer->send(QStringLiteral("session_device_status"), QJsonObject{{QStringLiteral("target_id"), hostId}}));
        // The viewer sees "online" and not "dnd". A device that has announced no status reads as
        // "ready" in the heartbeat test, so the two can be told apart.
        QCOMPARE(status.value(QStringLiteral("status")), QJsonValue(QStringLiteral("online")));
        QJsonObject const refused = viewer->waitForReply(viewer->send(
            QStringLiteral("session_request"), QJsonObject{{QStringLiteral("target_id"), hostId},
                                                           {QStringLiteral("mode"), QStringLiteral("password")},
                                                           {QStringLiteral("rights"), 1}}));
        // The host is connected and reachable, so the refusal follows from the status it
        // announced.
        QCOMPARE(code(refused), QStringLiteral("TARGET_UNAVAILABLE"));
    }

    void connectionsPerAddressAreCapped()
    {
        QVERIFY(startServer({QStringLiteral("--max-connections-per-address"), QStringLiteral("2")}));
        auto first = device();
        auto second = device();
        QVERIFY(first && second);
        // Made directly and not by device(), which gives null when open() fails. The result of
        // open() below is ignored because the server may close the socket before or after open()
        // returns.
        ScriptedDevice third;
        // The third is accepted at the WebSocket level and closed at once.
        third.open(server_.controlUrl(), server_.caFile());
        QTRY_VERIFY_WITH_TIMEOUT(!third.connected(), 5000);
        // The refused connection must not have disturbed those within the limit.
        QVERIFY(!first->enroll().isEmpty());
        second->close();
        // The server may need a moment to notice that the second device has left. The expression
        // is evaluated again until it holds, so every try opens a new connection.
        QTRY_VERIFY_WITH_TIMEOUT(third.open(server_.controlUrl(), server_.caFile()) && third.connected(), 5000);
        // A completed registration shows that this connection stays open, unlike the earlier one
        // that was closed after it was accepted.
        QVERIFY(!third.enroll().isEmpty());
    }

    void malformedOrOversizedInputAffectsOnlyItsSender()
    {
        QVERIFY(startServer());
        auto good = device();
        auto bad = device();
        QVERIFY(good && bad);
        QVERIFY(!good->enroll().isEmpty());
        // In order: no JSON, JSON that is not an object, the version as a string, no request id,
        // and a request id in braces. The last differs from an acceptable UUID by its braces.
        for (QByteArray const& text : {QByteArray("not json"), QByteArray("[1]"), QByteArray("{\"type\":\"hello\",\"version\":\"1\"}"),
                                      QByteArray("{\"type\":\"hello\",\"version\":1}"),
                                      QByteArray("{\"type\":\"hello\",\"version\":1,\"request_id\":\"{00000000-0000-0000-0000-000000000001}\"}")}) {
            bad->sendRaw(text);
            // Awaited by type, because the server has no usable request id to answer with. The
            // error must not carry one, not even the id in braces from the last case.
            QJsonObject const error = bad->waitFor(QStringLiteral("error"));
            QCOMPARE(code(error), QStringLiteral("BAD_REQUEST"));
            QVERIFY(!error.contains(QStringLiteral("request_id")));
        }
        // Five malformed messages in a row are answered but do not cost the sender its connection.
        // The oversized message that follows does.
        QVERIFY(bad->connected());
        bad->sendRaw(QByteArray(20000, ' '));
        QTRY_VERIFY_WITH_TIMEOUT(!bad->connected(), 5000);
        // The other device was connected the whole time and must still be served as online.
        QCOMPARE(good->waitForReply(good->send(QStringLiteral("heartbeat"))).value(QStringLiteral("presence")),
                 QJsonValue(QStringLiteral("online")));
    }
};

// The moc output is included below because the class with Q_OBJECT is declared in this source file
// and not in a header.
KRV_TEST_MAIN(TestDevCentralEnrollment)
#include "test_devcentral_enrollment.moc"
