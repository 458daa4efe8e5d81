// Device proof and registration against a scripted server, with the real software device key:
// device-first enrollment with the TPM fall-back, the "registered" checks, the heartbeat,
// feature chains, challenge checks, the pending identity's switch to "activate" and recovery.
#include "central/central_client.h"
#include "media/mf_h264_decoder.h"
#include "platform/hardware_inventory.h"
#include "security/central_identity.h"
#include "tests/central/central_harness.h"
#include "tests/support/test_environment.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QtTest>

using krv::test::CentralHarness;
using krv::test::ScriptedCentral;

namespace {

QString const kHalted = QStringLiteral("Требуется действие");
QString const kOnline = QStringLiteral("В сети");
QString const kGoodCode = QStringLiteral("AbcdefghijklmnopqrstuvwxyZ0123456789_-abcde");

QJsonObject payloadOf(QJsonObject const& deviceBegin)
{
    return QJsonDocument::fromJson(QByteArray::fromBase64(deviceBegin.value("payload").toString().toLatin1())).object();
}

QString hex32() { return QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex()); }

QString uuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Writes a legacy identity profile with a fresh software key, as an earlier enrollment left it.
QString writeLegacyProfile(QSettings& settings, QString const& url, QString const& state, QString const& id)
{
    QString error;
    auto key = krv::CentralIdentity::create(QStringLiteral("software"), error);
    if (!key)
        return {};
    QJsonObject const profile{{"endpoint", url}, {"key", key->reference()}, {"state", state}, {"id", id}};
    settings.setValue(QStringLiteral("centralIdentityV1"), QJsonDocument(profile).toJson(QJsonDocument::Compact));
    settings.sync();
    return key->reference().value("fingerprint").toString();
}

QJsonObject identityStatement(QString const& fingerprint, QString const& id, QString const& purpose, QString const& nonce)
{
    return {{"device", uuidText()}, {"fingerprint", fingerprint}, {"id", id},         {"instance", hex32()},
            {"nonce", nonce},       {"owner", uuidText()},        {"protocol", "Korvane-device-proof-v1"},
            {"purpose", purpose},   {"request", uuidText()},      {"revision", 1}};
}

QJsonObject legacyHello() { return {{"media", false}, {"enrollment", true}}; }

} // namespace

class CentralRegistrationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void freshDeviceEnrollsAndHeartbeats();
    void registeredChecks_data();
    void registeredChecks();
    void missingHeartbeatAckReconnects();
    void reconnectKeepsId();
    void helloFeatureChain_data();
    void helloFeatureChain();
    void deviceChallengeChecks_data();
    void deviceChallengeChecks();
    void stopDuringInventoryIgnoresResult();
    void recoveryRequiredThenCode();
    void rejectedRecoveryCode();
    void identityChallengeChecks_data();
    void identityChallengeChecks();
    void pendingIdentitySwitchesToActivateOnce();
    void deviceFirstIdentityNeedsDeviceFirstServer();
};

void CentralRegistrationTest::initTestCase()
{
    QVERIFY(!krv::test::sharedCertificates().caFile().isEmpty());
    krv::HardwareInventory::setCommandForTesting(krv::InventoryCommand{
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral(R"(printf '{"cpu":["Test CPU"],"nic":["aa"]}')")}});
}

void CentralRegistrationTest::freshDeviceEnrollsAndHeartbeats()
{
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    server.script.registered.insert("heartbeat_seconds", 5);
    CentralHarness harness(server);
    auto& client = harness.client();
    client.start();
    QVERIFY(harness.waitForText(QStringLiteral("Готов к подключению.")));
    QCOMPARE(harness.lastState().title, kOnline);
    QVERIFY(harness.lastState().online);

    QStringList texts;
    for (auto const& report : harness.states)
        texts.append(report.title + "|" + report.text);
    QCOMPARE(texts, (QStringList{"Подключение|Центральный сервер", "Регистрация устройства|Определение аппаратной конфигурации.",
                                 "В сети|Готов к подключению."}));

    QJsonObject const begin = server.last("device_begin");
    QByteArray const spki = QByteArray::fromBase64(begin.value("public_key").toString().toLatin1());
    QCOMPARE(spki.size(), 91);
    QJsonObject const payload = payloadOf(begin);
    QCOMPARE(payload.value("hardware").toObject(),
             (QJsonObject{{"cpu", QJsonArray{"Test CPU"}}, {"nic", QJsonArray{"aa"}}}));
    QCOMPARE(payload.value("platform").toString(), QStringLiteral("windows"));
    QVERIFY(payload.value("video_send_v1").toBool());
    QVERIFY(client.inputAdvertised);
    QVERIFY(client.videoSendAdvertised);
    QCOMPARE(client.videoRecvAdvertised, payload.value("video_recv_v1").toBool());

    // The TPM provider does not open here: the key falls back to software.
    QJsonObject const stored = QJsonDocument::fromJson(harness.settings().value("centralIdentityV1").toByteArray()).object();
    QCOMPARE(stored.value("state").toString(), QStringLiteral("active"));
    QCOMPARE(stored.value("id").toString(), QStringLiteral("123456789"));
    QCOMPARE(stored.value("device_first"), QJsonValue(true));
    QCOMPARE(stored.value("key").toObject().value("protection").toString(), QStringLiteral("software"));
    QCOMPARE(client.storedId(), QStringLiteral("123456789"));
    QString const fingerprint =
        QString::fromLatin1(QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toHex());
    QCOMPARE(client.ownFingerprint(), fingerprint);
    QCOMPARE(QString::fromUtf8(client.profileScope()), server.controlUrl() + "|123456789|" + fingerprint);

    QVERIFY(client.sessionsAuthorized && client.sessionDecisions && client.pakeEnabled && client.presenceEnabled);
    QVERIFY(client.sessionPermissions && client.relayLive && client.desktopV1 && client.innerTlsEnabled);
    QVERIFY(client.deviceStatusV1);
    QCOMPARE(client.relayUrl.toString(), QString(server.controlUrl()).replace("/control", "/relay"));
    QCOMPARE(client.backoffSeconds, 3);
    QCOMPARE(client.heartbeatTimer.interval(), 5000);
    QVERIFY(client.heartbeatTimer.isActive());

    client.heartbeatTimer.start(0);
    QVERIFY(!server.waitFor("heartbeat").isEmpty());
    client.heartbeatTimer.start(60000);
    QVERIFY(harness.waitForText(QStringLiteral("Соединение с сервером активно.")));
    QCOMPARE(client.phase, QStringLiteral("online"));
    QCOMPARE(server.count("session_presence"), 0);
}

void CentralRegistrationTest::registeredChecks_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("heartbeatMs");
    QString const unconfirmed = QStringLiteral("Регистрация не подтверждена.");
    QTest::newRow("heartbeat 4") << QJsonObject{{"heartbeat_seconds", 4}} << QStringList{} << unconfirmed << 0;
    QTest::newRow("heartbeat 5") << QJsonObject{{"heartbeat_seconds", 5}} << QStringList{} << "Готов к подключению." << 5000;
    QTest::newRow("heartbeat 20") << QJsonObject{{"heartbeat_seconds", 20}} << QStringList{} << "Готов к подключению." << 20000;
    QTest::newRow("heartbeat 21") << QJsonObject{{"heartbeat_seconds", 21}} << QStringList{} << unconfirmed << 0;
    QTest::newRow("heartbeat as text") << QJsonObject{{"heartbeat_seconds", "10"}} << QStringList{} << unconfirmed << 0;
    QTest::newRow("heartbeat missing") << QJsonObject{} << QStringList{"heartbeat_seconds"} << unconfirmed << 0;
    QTest::newRow("zero id") << QJsonObject{{"id", "000000000"}} << QStringList{} << unconfirmed << 0;
    QTest::newRow("eight digits") << QJsonObject{{"id", "12345678"}} << QStringList{} << unconfirmed << 0;
    QTest::newRow("device_first false") << QJsonObject{{"device_first", false}} << QStringList{} << unconfirmed << 0;
    QTest::newRow("presence offline") << QJsonObject{{"presence", "offline"}} << QStringList{} << unconfirmed << 0;
    QTest::newRow("media missing") << QJsonObject{} << QStringList{"media"} << unconfirmed << 0;
    QTest::newRow("lab only") << QJsonObject{{"lab_only", true}} << QStringList{} << unconfirmed << 0;
    QTest::newRow("session authorization") << QJsonObject{{"session_authorization", true}} << QStringList{}
                                           << "Сеансы пока недоступны." << 10000;
    QTest::newRow("no closed pilot") << QJsonObject{} << QStringList{"closed_pilot"} << "Сеансы пока недоступны." << 10000;
}

void CentralRegistrationTest::registeredChecks()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QStringList, removed);
    QFETCH(QString, text);
    QFETCH(int, heartbeatMs);
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    for (auto it = changes.begin(); it != changes.end(); ++it)
        server.script.registered.insert(it.key(), it.value());
    for (QString const& name : removed)
        server.script.registered.remove(name);
    CentralHarness harness(server);
    harness.client().start();
    QVERIFY(harness.waitForText(text));
    bool const accepted = heartbeatMs != 0;
    QCOMPARE(harness.lastState().title, accepted ? kOnline : kHalted);
    QCOMPARE(harness.client().halted, !accepted);
    QCOMPARE(harness.client().heartbeatTimer.isActive(), accepted);
    if (accepted) {
        QCOMPARE(harness.client().heartbeatTimer.interval(), heartbeatMs);
        QCOMPARE(harness.client().sessionsAuthorized, text == QStringLiteral("Готов к подключению."));
    } else {
        // A refused registration leaves the profile a candidate without an id.
        QJsonObject const stored =
            QJsonDocument::fromJson(harness.settings().value("centralIdentityV1").toByteArray()).object();
        QCOMPARE(stored.value("state").toString(), QStringLiteral("candidate"));
        QVERIFY(!stored.contains("id"));
    }
}

void CentralRegistrationTest::missingHeartbeatAckReconnects()
{
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    server.script.answerHeartbeat = false;
    CentralHarness harness(server);
    auto& client = harness.client();
    client.start();
    QVERIFY(harness.waitForText(QStringLiteral("Готов к подключению.")));
    client.heartbeatTimer.start(0);
    QVERIFY(!server.waitFor("heartbeat").isEmpty());
    client.heartbeatTimer.start(60000);
    QCOMPARE(client.phase, QStringLiteral("heartbeat"));
    QCOMPARE(client.replyTimer.interval(), 10000);
    QVERIFY(client.replyTimer.isActive());
    client.replyTimer.start(0);
    QVERIFY(harness.waitForText(QStringLiteral("Истекло время ожидания ответа.")));
    QCOMPARE(harness.lastState().title, QStringLiteral("Не в сети"));
    QVERIFY(client.reconnectTimer.isActive());
    QVERIFY(!client.heartbeatTimer.isActive());
}

void CentralRegistrationTest::reconnectKeepsId()
{
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    CentralHarness harness(server);
    auto& client = harness.client();
    client.start();
    QVERIFY(harness.waitForText(QStringLiteral("Готов к подключению.")));
    QString const fingerprint = client.ownFingerprint();
    harness.states.clear();
    server.dropClient();
    QTRY_VERIFY_WITH_TIMEOUT(client.reconnectTimer.isActive(), 20000);
    QCOMPARE(harness.lastState().title, QStringLiteral("Не в сети"));
    client.reconnectTimer.start(0);
    QVERIFY(harness.waitForText(QStringLiteral("Готов к подключению.")));
    QCOMPARE(server.count("device_begin"), 2);
    QCOMPARE(client.storedId(), QStringLiteral("123456789"));
    QCOMPARE(client.ownFingerprint(), fingerprint);

    // A server that hands the known device another id is refused.
    server.script.assignedId = QStringLiteral("987654321");
    harness.states.clear();
    server.dropClient();
    QTRY_VERIFY_WITH_TIMEOUT(client.reconnectTimer.isActive(), 20000);
    client.reconnectTimer.start(0);
    QVERIFY(harness.waitForText(QStringLiteral("Регистрация не подтверждена.")));
    QCOMPARE(client.storedId(), QStringLiteral("123456789"));
}

void CentralRegistrationTest::helloFeatureChain_data()
{
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QStringList>("announced");
    QStringList const all{"desktop_v1", "delta_v1", "delta_v2", "delta_hd_v1", "video_v1", "input_v1", "direct_tcp_v1"};
    QTest::newRow("all") << all
                         << QStringList{"delta_hd_v1", "delta_v1", "delta_v2", "desktop_v1", "direct_tcp_v1", "input_v1",
                                        "video_recv_v1", "video_send_v1"};
    QTest::newRow("delta_v2 without delta_v1")
        << QStringList{"desktop_v1", "delta_v2", "delta_hd_v1", "video_v1", "input_v1", "direct_tcp_v1"}
        << QStringList{"desktop_v1"};
    QTest::newRow("without desktop_v1") << QStringList{"delta_v1", "delta_v2", "input_v1"} << QStringList{};
    QTest::newRow("up to delta_v2") << QStringList{"desktop_v1", "delta_v1", "delta_v2"}
                                    << QStringList{"delta_v1", "delta_v2", "desktop_v1"};
}

void CentralRegistrationTest::helloFeatureChain()
{
    QFETCH(QStringList, offered);
    QFETCH(QStringList, announced);
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    QJsonObject hello{{"media", false}, {"enrollment", true}, {"device_first", true}, {"schema", 6}};
    for (QString const& flag : offered)
        hello.insert(flag, true);
    server.script.hello = hello;
    CentralHarness harness(server);
    harness.client().start();
    QJsonObject payload = payloadOf(server.waitFor("device_begin"));
    QVERIFY(!payload.isEmpty());
    for (char const* fixed : {"format", "platform", "label", "hardware"})
        payload.remove(QLatin1String(fixed));
    if (!krv::MfH264Decoder::available())
        announced.removeOne("video_recv_v1");
    QCOMPARE(payload.keys(), announced);
    auto const& client = harness.client();
    bool const deltaV2 = offered.contains("delta_v2") && announced.contains("delta_v2");
    QCOMPARE(client.serverDeltaV2, deltaV2);
    QCOMPARE(client.serverInputV1, deltaV2 && offered.contains("input_v1"));
    QCOMPARE(client.serverDirectTcpV1, deltaV2 && offered.contains("direct_tcp_v1"));
    QCOMPARE(client.serverVideoV1, deltaV2 && offered.contains("video_v1"));
}

void CentralRegistrationTest::deviceChallengeChecks_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ttl 29") << QJsonObject{{"ttl", 29}} << "Некорректный запрос подтверждения устройства.";
    QTest::newRow("ttl as text") << QJsonObject{{"ttl", "30"}} << "Некорректный запрос подтверждения устройства.";
    QTest::newRow("other algorithm") << QJsonObject{{"algorithm", "ECDSA-P384-SHA384"}}
                                     << "Некорректный запрос подтверждения устройства.";
    QTest::newRow("statement for another payload")
        << QJsonObject{{"payload_sha256", QString(64, u'0')}} << "Ключ не подтвердил регистрацию.";
    QTest::newRow("other nonce") << QJsonObject{{"nonce", QString(64, u'1')}} << "Ключ не подтвердил регистрацию.";
}

void CentralRegistrationTest::deviceChallengeChecks()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QString, text);
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    server.interceptor = [&server, changes](QJsonObject const& message) {
        if (message.value("type").toString() != QLatin1String("device_begin"))
            return false;
        QByteArray const spki = QByteArray::fromBase64(message.value("public_key").toString().toLatin1());
        QByteArray const payload = QByteArray::fromBase64(message.value("payload").toString().toLatin1());
        QString const nonce = QString(64, u'a');
        QJsonObject statement{
            {"fingerprint", QString::fromLatin1(QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toHex())},
            {"instance", hex32()},
            {"nonce", nonce},
            {"payload_sha256", QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex())},
            {"protocol", "Korvane-physical-proof-v1"},
            {"purpose", "device"}};
        QJsonObject reply{{"type", "device_challenge"}, {"nonce", nonce}, {"algorithm", "ECDSA-P256-SHA256"}, {"ttl", 30}};
        for (auto it = changes.begin(); it != changes.end(); ++it)
            (statement.contains(it.key()) && it.key() != QLatin1String("nonce") ? statement : reply).insert(it.key(), it.value());
        reply.insert("message", QString::fromLatin1(QJsonDocument(statement).toJson(QJsonDocument::Compact).toBase64()));
        server.reply(message, reply);
        return true;
    };
    CentralHarness harness(server);
    harness.client().start();
    QVERIFY(harness.waitForText(text));
    QCOMPARE(harness.lastState().title, kHalted);
    QCOMPARE(server.count("device_prove"), 0);
}

void CentralRegistrationTest::stopDuringInventoryIgnoresResult()
{
    krv::HardwareInventory::setCommandForTesting(krv::InventoryCommand{
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral(R"(sleep 1; printf '{}')")}});
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    CentralHarness harness(server);
    harness.client().start();
    QVERIFY(harness.waitForPhase(QStringLiteral("hardware-collect")));
    QCOMPARE(harness.client().replyTimer.interval(), 14000);
    harness.client().stop();
    QTest::qWait(2000);
    QCOMPARE(server.count("device_begin"), 0);
    QCOMPARE(harness.client().phase, QStringLiteral("idle"));
    initTestCase();
}

void CentralRegistrationTest::recoveryRequiredThenCode()
{
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    server.interceptor = [&server](QJsonObject const& message) {
        if (message.value("type").toString() != QLatin1String("device_prove") || payloadOf(server.last("device_begin")).contains("recovery_code"))
            return false;
        server.reply(message, {{"type", "device_recovery_required"}});
        return true;
    };
    server.script.registered.insert("device_recovery", true);
    server.script.assignedId = QStringLiteral("555000111");
    CentralHarness harness(server);
    auto& client = harness.client();
    QVERIFY(!client.recoverDevice(kGoodCode));
    client.start();
    QVERIFY(harness.waitForText(QStringLiteral(
        "Обнаружено возможное совпадение оборудования. Нужна безопасная привязка ключа; новый ID не выдан.")));
    QCOMPARE(harness.lastState().title, kHalted);
    QVERIFY(client.recoveryRequired);
    QVERIFY(client.deviceFirstFlow);
    QString const candidateFingerprint =
        QJsonDocument::fromJson(harness.settings().value("centralIdentityV1").toByteArray())
            .object().value("key").toObject().value("fingerprint").toString();

    for (QString const& bad : {kGoodCode.left(42), kGoodCode + "x", kGoodCode.left(42) + "+", kGoodCode.left(42) + "/"})
        QVERIFY(!client.recoverDevice(bad));
    QVERIFY(client.halted);

    QString code = kGoodCode;
    QVERIFY(client.recoverDevice(code));
    QVERIFY(harness.waitForText(QStringLiteral("Готов к подключению.")));
    QCOMPARE(payloadOf(server.last("device_begin")).value("recovery_code").toString(), kGoodCode);
    QCOMPARE(client.storedId(), QStringLiteral("555000111"));
    QVERIFY(client.deviceRecovery);
    QVERIFY(!client.recoveryRequired);
    QVERIFY(client.recoveryCode.isEmpty());
    QJsonObject const stored = QJsonDocument::fromJson(harness.settings().value("centralIdentityV1").toByteArray()).object();
    QCOMPARE(stored.value("key").toObject().value("fingerprint").toString(), candidateFingerprint);
    QCOMPARE(stored.value("state").toString(), QStringLiteral("active"));
}

void CentralRegistrationTest::rejectedRecoveryCode()
{
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    server.interceptor = [&server](QJsonObject const& message) {
        if (message.value("type").toString() != QLatin1String("device_prove"))
            return false;
        if (payloadOf(server.last("device_begin")).contains("recovery_code"))
            server.reply(message, {{"type", "error"}, {"code", "IDENTITY_REJECTED"}, {"state", "rejected"}});
        else
            server.reply(message, {{"type", "device_recovery_required"}});
        return true;
    };
    CentralHarness harness(server);
    auto& client = harness.client();
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(client.recoveryRequired, 20000);
    QVERIFY(client.recoverDevice(kGoodCode));
    QVERIFY(harness.waitForText(QStringLiteral("Код восстановления недействителен. Получите новый код.")));
    QCOMPARE(harness.lastState().title, kHalted);
    QVERIFY(client.recoveryRequired);
    QVERIFY(client.recoveryCode.isEmpty());
    // Another code may be entered.
    QVERIFY(client.recoverDevice(kGoodCode));
}

void CentralRegistrationTest::identityChallengeChecks_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("valid") << QJsonObject{} << kOnline << "Готов к подключению.";
    QTest::newRow("ttl 29") << QJsonObject{{"ttl", 29}} << kHalted << "Некорректный challenge.";
    QTest::newRow("other algorithm") << QJsonObject{{"algorithm", "RSA"}} << kHalted << "Некорректный challenge.";
    QTest::newRow("statement for another id") << QJsonObject{{"id", "111111111"}} << kHalted << "Ключ не подтвердил challenge.";
}

void CentralRegistrationTest::identityChallengeChecks()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QString, title);
    QFETCH(QString, text);
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    server.script.hello = legacyHello();
    server.script.registered.remove("device_first");
    CentralHarness harness(server);
    QString const fingerprint = writeLegacyProfile(harness.settings(), server.controlUrl(), "active", "123456789");
    QVERIFY(!fingerprint.isEmpty());
    server.interceptor = [&server, changes, fingerprint](QJsonObject const& message) {
        if (message.value("type").toString() != QLatin1String("identity_begin"))
            return false;
        QString const nonce = QString(64, u'b');
        QJsonObject statement = identityStatement(fingerprint, message.value("id").toString(),
                                                  message.value("purpose").toString(), nonce);
        QJsonObject reply{{"type", "identity_challenge"}, {"nonce", nonce}, {"algorithm", "ECDSA-P256-SHA256"}, {"ttl", 30}};
        for (auto it = changes.begin(); it != changes.end(); ++it)
            (statement.contains(it.key()) ? statement : reply).insert(it.key(), it.value());
        reply.insert("message", QString::fromLatin1(QJsonDocument(statement).toJson(QJsonDocument::Compact).toBase64()));
        server.reply(message, reply);
        return true;
    };
    harness.client().start();
    QVERIFY(harness.waitForText(text));
    QCOMPARE(harness.lastState().title, title);
    QCOMPARE(server.last("identity_begin").value("id").toString(), QStringLiteral("123456789"));
    QCOMPARE(server.last("identity_begin").value("purpose").toString(), QStringLiteral("login"));
}

void CentralRegistrationTest::pendingIdentitySwitchesToActivateOnce()
{
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    server.script.hello = legacyHello();
    server.interceptor = [&server](QJsonObject const& message) {
        if (message.value("type").toString() != QLatin1String("identity_begin"))
            return false;
        server.reply(message, {{"type", "error"}, {"code", "IDENTITY_REJECTED"}, {"state", "pending"}});
        return true;
    };
    CentralHarness harness(server);
    QVERIFY(!writeLegacyProfile(harness.settings(), server.controlUrl(), "pending", "123456789").isEmpty());
    harness.client().start();
    QVERIFY(harness.waitForText(QStringLiteral("Обработка заявки или подтверждение ключа.")));
    QVERIFY(harness.waitForText(QStringLiteral("Регистрация или авторизация недоступна. Сохранённая идентичность не изменена.")));
    QCOMPARE(harness.lastState().title, kHalted);
    QCOMPARE(server.count("identity_begin"), 2);
    QCOMPARE(server.last("identity_begin").value("purpose").toString(), QStringLiteral("activate"));
    QCOMPARE(server.connections, 2);
    // The failed proof operation leaves the purpose at "login" for the next start.
    QCOMPARE(harness.client().purpose, QStringLiteral("login"));
}

void CentralRegistrationTest::deviceFirstIdentityNeedsDeviceFirstServer()
{
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    CentralHarness harness(server);
    harness.client().start();
    QVERIFY(harness.waitForText(QStringLiteral("Готов к подключению.")));
    harness.client().stop();
    server.script.hello = legacyHello();
    server.script.hello.insert("device_first", true);
    server.script.hello.insert("schema", 5);
    harness.client().start();
    QVERIFY(harness.waitForText(QStringLiteral("Сервер не поддерживает сохранённую идентичность устройства.")));
    QCOMPARE(harness.lastState().title, kHalted);
}

KRV_TEST_MAIN(CentralRegistrationTest)
#include "test_central_registration.moc"
