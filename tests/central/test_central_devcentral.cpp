// The central client against KorvaneDevCentral on loopback with a test CA: device-first
// enrollment with the software key fall-back, heartbeat, reconnection after a server restart,
// and recovery of an earlier id under a new key with a code the server minted.
#include "central/central_client.h"
#include "platform/hardware_inventory.h"
#include "tests/central/central_harness.h"
#include "tests/support/devcentral_process.h"
#include "tests/support/test_environment.h"

#include <QJsonDocument>
#include <QtTest>

using krv::test::CentralHarness;
using krv::test::DevCentralProcess;

namespace {

QString const kReady = QStringLiteral("Готов к подключению.");

void scriptHardware(QString const& systemUuid)
{
    krv::HardwareInventory::setCommandForTesting(krv::InventoryCommand{
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral(R"(printf '{"system_uuid":["%1"],"cpu":["E2E CPU"]}')").arg(systemUuid)}});
}

QJsonObject storedProfile(QSettings& settings)
{
    return QJsonDocument::fromJson(settings.value(QStringLiteral("centralIdentityV1")).toByteArray()).object();
}

} // namespace

class CentralDevCentralTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void freshDeviceEnrollsAndSurvivesRestart();
    void recoveryCodeRestoresOldId();
};

void CentralDevCentralTest::freshDeviceEnrollsAndSurvivesRestart()
{
    scriptHardware(QStringLiteral("e2e-restart-uuid"));
    DevCentralProcess server;
    QString error;
    QVERIFY2(server.start({}, &error), qPrintable(error));
    server.exportEnvironment();
    quint16 const port = server.port();
    CentralHarness harness(server.controlUrl().toString());
    auto& client = harness.client();
    client.start();
    QVERIFY2(harness.waitForText(kReady), qPrintable(harness.lastState().text));
    QCOMPARE(harness.lastState().title, QStringLiteral("В сети"));
    QVERIFY(harness.lastState().online);
    QCOMPARE(harness.states.value(1).title, QStringLiteral("Регистрация устройства"));
    QString const id = client.storedId();
    QVERIFY(krv::idOk(id));
    QJsonObject const profile = storedProfile(harness.settings());
    QCOMPARE(profile.value("state").toString(), QStringLiteral("active"));
    QCOMPARE(profile.value("key").toObject().value("protection").toString(), QStringLiteral("software"));
    QVERIFY(client.sessionsAuthorized);
    QVERIFY(!client.ownFingerprint().isEmpty());

    client.heartbeatTimer.start(0);
    QTRY_VERIFY_WITH_TIMEOUT(client.phase == QLatin1String("heartbeat"), 20000);
    client.heartbeatTimer.start(client.heartbeatSeconds * 1000);
    QVERIFY(harness.waitForText(QStringLiteral("Соединение с сервером активно.")));

    // The server goes away and comes back on the same port with the same database.
    server.stop();
    QTRY_VERIFY_WITH_TIMEOUT(client.reconnectTimer.isActive(), 20000);
    QCOMPARE(harness.lastState().title, QStringLiteral("Не в сети"));
    QCOMPARE(client.backoffSeconds, 6);
    harness.states.clear();
    QVERIFY2(server.start({QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port)}, &error), qPrintable(error));
    QCOMPARE(server.port(), port);
    QVERIFY2(harness.waitForText(kReady, 30000), qPrintable(harness.lastState().text));
    QCOMPARE(client.storedId(), id);
    QCOMPARE(client.backoffSeconds, 3);
}

void CentralDevCentralTest::recoveryCodeRestoresOldId()
{
    scriptHardware(QStringLiteral("e2e-recovery-uuid"));
    DevCentralProcess server;
    QString error;
    QVERIFY2(server.start({}, &error), qPrintable(error));
    server.exportEnvironment();

    CentralHarness first(server.controlUrl().toString());
    first.client().start();
    QVERIFY2(first.waitForText(kReady), qPrintable(first.lastState().text));
    QString const id = first.client().storedId();
    QString const oldFingerprint = first.client().ownFingerprint();
    first.client().stop();

    // The same machine with its identity lost: a new key on known hardware.
    CentralHarness second(server.controlUrl().toString());
    auto& client = second.client();
    client.start();
    QVERIFY2(second.waitForText(QStringLiteral(
                 "Обнаружено возможное совпадение оборудования. Нужна безопасная привязка ключа; новый ID не выдан.")),
             qPrintable(second.lastState().text));
    QCOMPARE(second.lastState().title, QStringLiteral("Требуется действие"));
    QVERIFY(client.recoveryRequired);

    QString const code = server.mintRecoveryCode(id, &error);
    QVERIFY2(!code.isEmpty(), qPrintable(error));
    QVERIFY(client.recoverDevice(code));
    QVERIFY2(second.waitForText(kReady), qPrintable(second.lastState().text));
    QCOMPARE(client.storedId(), id);
    QVERIFY(client.deviceRecovery);
    QVERIFY(!client.ownFingerprint().isEmpty());
    QVERIFY(client.ownFingerprint() != oldFingerprint);
    QCOMPARE(storedProfile(second.settings()).value("id").toString(), id);

    // A used code is not accepted twice.
    CentralHarness third(server.controlUrl().toString());
    third.client().start();
    QTRY_VERIFY_WITH_TIMEOUT(third.client().recoveryRequired, 20000);
    QVERIFY(third.client().recoverDevice(code));
    QVERIFY(third.waitForText(QStringLiteral("Код восстановления недействителен. Получите новый код.")));
}

KRV_TEST_MAIN(CentralDevCentralTest)
#include "test_central_devcentral.moc"
