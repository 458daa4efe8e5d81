// The older login/password/invitation enrollment against a scripted server without
// device-first registration: submit, approve and the activation proof; a prepared request
// continued later; the input checks and the replies that are refused.
#include "central/central_client.h"
#include "tests/central/central_harness.h"
#include "tests/support/test_environment.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QUuid>
#include <QtTest>

using krv::test::CentralHarness;
using krv::test::ScriptedCentral;

namespace {

QString const kHalted = QStringLiteral("Требуется действие");
QString const kRequest = QStringLiteral("6a1b6f44-0d55-4a8e-9d7e-2f8a86c1e001");
QString const kAllocated = QStringLiteral("345345345");

QString uuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// A server of the older kind: it takes enrollment requests, allocates an id on approval and
// proves identities; `allocation` and `pending` can be replaced to test refusals.
struct LegacyCentral {
    ScriptedCentral server{krv::test::sharedCertificates()};
    QString fingerprint;
    QJsonObject pending{{"type", "enrollment_pending"}, {"enrollment_id", kRequest}, {"active", false}, {"state", "pending"}};
    QJsonObject allocation{{"type", "allocation_pending"}, {"active", false}, {"state", "pending"}, {"id", kAllocated}};
    QString statusId;

    bool listen()
    {
        server.script.hello = {{"media", false}, {"enrollment", true}};
        server.script.registered.remove("device_first");
        server.script.assignedId = kAllocated;
        server.interceptor = [this](QJsonObject const& message) { return handle(message); };
        return server.listen();
    }

    // Listens, starts a client and waits until it asks for enrollment.
    std::unique_ptr<CentralHarness> awaitEnrollment()
    {
        if (!listen())
            return nullptr;
        auto harness = std::make_unique<CentralHarness>(server);
        harness->client().start();
        if (!harness->waitForPhase(QStringLiteral("needs-enrollment")))
            return nullptr;
        return harness;
    }

    bool handle(QJsonObject const& message)
    {
        QString const type = message.value("type").toString();
        if (type == QLatin1String("enroll_submit")) {
            QByteArray const spki = QByteArray::fromBase64(message.value("candidate_key").toString().toLatin1());
            fingerprint = QString::fromLatin1(QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toHex());
            server.reply(message, pending);
        } else if (type == QLatin1String("enroll_status")) {
            fingerprint = message.value("fingerprint").toString();
            QJsonObject status{{"type", "enrollment_status"}, {"enrollment_id", kRequest}, {"active", false}, {"state", "pending"}};
            if (!statusId.isEmpty())
                status.insert("id", statusId);
            server.reply(message, status);
        } else if (type == QLatin1String("enroll_approve")) {
            server.reply(message, allocation);
        } else if (type == QLatin1String("identity_begin")) {
            QString const nonce = QString(64, u'c');
            QJsonObject const statement{
                {"device", uuidText()},   {"fingerprint", fingerprint}, {"id", message.value("id")},
                {"instance", QString(32, u'd')}, {"nonce", nonce},   {"owner", uuidText()},
                {"protocol", "Korvane-device-proof-v1"}, {"purpose", message.value("purpose")},
                {"request", uuidText()},  {"revision", 1}};
            server.reply(message, {{"type", "identity_challenge"},
                                   {"nonce", nonce},
                                   {"algorithm", "ECDSA-P256-SHA256"},
                                   {"ttl", 30},
                                   {"message", QString::fromLatin1(QJsonDocument(statement).toJson(QJsonDocument::Compact).toBase64())}});
        } else {
            return false;
        }
        return true;
    }
};

QJsonObject storedProfile(QSettings& settings)
{
    return QJsonDocument::fromJson(settings.value(QStringLiteral("centralIdentityV1")).toByteArray()).object();
}

} // namespace

class CentralLegacyEnrollmentTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(!krv::test::sharedCertificates().caFile().isEmpty()); }
    void enrollInputChecks();
    void submitApproveAndActivate();
    void preparedRequestContinuesLater();
    void refusedReplies_data();
    void refusedReplies();
    void deviceFirstServerRefusesOldFlow();
};

void CentralLegacyEnrollmentTest::enrollInputChecks()
{
    LegacyCentral central;
    QVERIFY(central.listen());
    CentralHarness harness(central.server);
    auto& client = harness.client();
    client.enroll("software", "admin", "pw", "invite", "windows", "desk", false);
    QVERIFY(harness.states.isEmpty());
    client.start();
    QVERIFY(harness.waitForText(QStringLiteral("Первоначальная регистрация владельцем.")));
    QCOMPARE(harness.lastState().title, QStringLiteral("Требуется регистрация"));
    QCOMPARE(client.phase, QStringLiteral("needs-enrollment"));
    QTRY_COMPARE_WITH_TIMEOUT(client.controlSocket.state(), QAbstractSocket::UnconnectedState, 20000);
    // Received messages are ignored in this phase.
    QVERIFY(!client.halted);

    client.enroll("software", "", "pw", "invite", "windows", "desk", false);
    client.enroll("software", "admin", "", "invite", "windows", "desk", false);
    QCOMPARE(harness.lastState().text, QStringLiteral("Первоначальная регистрация владельцем."));
    client.enroll("software", "admin", "pw", "", "windows", "desk", false);
    QCOMPARE(harness.lastState().text, QStringLiteral("Введите одноразовое приглашение."));
    client.enroll("tpm", "admin", "pw", "invite", "windows", "desk", false);
    QCOMPARE(harness.lastState().title, QStringLiteral("Ключ не создан"));
    QCOMPARE(harness.lastState().text, QStringLiteral("Выбранный уровень защиты недоступен. Выберите другой явно."));
    QVERIFY(!client.key);
    QVERIFY(!harness.settings().contains("centralIdentityV1"));
    QCOMPARE(central.server.connections, 1);
}

void CentralLegacyEnrollmentTest::submitApproveAndActivate()
{
    LegacyCentral central;
    auto fixture = central.awaitEnrollment();
    QVERIFY(fixture);
    CentralHarness& harness = *fixture;
    auto& client = harness.client();
    client.enroll("software", "admin", "pw", "invite-1", "windows", "desk", false);
    QCOMPARE(harness.lastState().title, QStringLiteral("Регистрация"));
    QCOMPARE(harness.lastState().text, QStringLiteral("Обработка заявки или подтверждение ключа."));
    QCOMPARE(storedProfile(harness.settings()).value("state").toString(), QStringLiteral("candidate"));
    QVERIFY(harness.waitForText(QStringLiteral("Готов к подключению.")));

    QJsonObject const submit = central.server.last("enroll_submit");
    QCOMPARE(submit.value("invite").toString(), QStringLiteral("invite-1"));
    QCOMPARE(submit.value("platform").toString(), QStringLiteral("windows"));
    QCOMPARE(submit.value("label").toString(), QStringLiteral("desk"));
    QCOMPARE(QByteArray::fromBase64(submit.value("candidate_key").toString().toLatin1()).size(), 91);
    QJsonObject const approve = central.server.last("enroll_approve");
    QCOMPARE(approve.value("login").toString(), QStringLiteral("admin"));
    QCOMPARE(approve.value("password").toString(), QStringLiteral("pw"));
    QCOMPARE(approve.value("enrollment_id").toString(), kRequest);
    // The approval is proven as an activation, and only once.
    QCOMPARE(central.server.count("identity_begin"), 1);
    QCOMPARE(central.server.last("identity_begin").value("purpose").toString(), QStringLiteral("activate"));
    QCOMPARE(central.server.last("identity_begin").value("id").toString(), kAllocated);
    QCOMPARE(central.server.connections, 4);

    QJsonObject const stored = storedProfile(harness.settings());
    QCOMPARE(stored.value("state").toString(), QStringLiteral("active"));
    QCOMPARE(stored.value("id").toString(), kAllocated);
    QCOMPARE(stored.value("request").toString(), kRequest);
    QVERIFY(!stored.contains("device_first"));
    QVERIFY(client.enrollPassword.isEmpty() && client.enrollInvite.isEmpty() && client.enrollLogin.isEmpty());
    QVERIFY(client.pendingOperation.isEmpty());
    QCOMPARE(client.purpose, QStringLiteral("login"));
    for (auto const& report : harness.states)
        QVERIFY2(report.title != QLatin1String("Не в сети") && report.title != kHalted, qPrintable(report.text));
}

void CentralLegacyEnrollmentTest::preparedRequestContinuesLater()
{
    LegacyCentral central;
    auto fixture = central.awaitEnrollment();
    QVERIFY(fixture);
    CentralHarness& harness = *fixture;
    auto& client = harness.client();
    client.enroll("software", "admin", "pw", "invite-1", "windows", "desk", true);
    QTRY_COMPARE_WITH_TIMEOUT(harness.lastState().title, QStringLiteral("Заявка подготовлена"), 20000);
    QCOMPARE(harness.lastState().text, QStringLiteral("Подтвердите её у администратора, затем продолжите регистрацию.\nЗаявка: ")
                                           + kRequest + "\nОтпечаток: " + central.fingerprint);
    QCOMPARE(central.fingerprint.size(), 64);
    QCOMPARE(client.phase, QStringLiteral("needs-enrollment"));
    QCOMPARE(central.server.count("enroll_approve"), 0);

    // Next run: the request and key are known, so the owner's login continues it.
    client.stop();
    client.start();
    QVERIFY(harness.waitForText(QStringLiteral("Продолжите существующую заявку владельца.\nЗаявка: ") + kRequest
                                + "\nОтпечаток: " + central.fingerprint));
    central.statusId = kAllocated;
    client.enroll("software", "admin", "pw", "", "windows", "desk", false);
    QVERIFY(harness.waitForText(QStringLiteral("Готов к подключению.")));
    QJsonObject const status = central.server.last("enroll_status");
    QCOMPARE(status.value("fingerprint").toString(), central.fingerprint);
    QCOMPARE(status.value("login").toString(), QStringLiteral("admin"));
    QCOMPARE(central.server.last("identity_begin").value("purpose").toString(), QStringLiteral("login"));
    QCOMPARE(client.storedId(), kAllocated);
}

void CentralLegacyEnrollmentTest::refusedReplies_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("request active") << "pending.active" << QJsonValue(true) << "Заявка не подтверждена.";
    QTest::newRow("request nil uuid") << "pending.enrollment_id" << QJsonValue("00000000-0000-0000-0000-000000000000")
                                      << "Заявка не подтверждена.";
    QTest::newRow("request state") << "pending.state" << QJsonValue("approved") << "Заявка не подтверждена.";
    QTest::newRow("allocation zero id") << "allocation.id" << QJsonValue("000000000") << "ID не подтверждён.";
    QTest::newRow("allocation active missing") << "allocation.active" << QJsonValue() << "ID не подтверждён.";
}

void CentralLegacyEnrollmentTest::refusedReplies()
{
    QFETCH(QString, field);
    QFETCH(QJsonValue, value);
    QFETCH(QString, text);
    LegacyCentral central;
    QJsonObject& reply = field.startsWith("pending") ? central.pending : central.allocation;
    QString const name = field.section('.', 1);
    if (value.isNull())
        reply.remove(name);
    else
        reply.insert(name, value);
    auto harness = central.awaitEnrollment();
    QVERIFY(harness);
    harness->client().enroll("software", "admin", "pw", "invite-1", "windows", "desk", false);
    QVERIFY(harness->waitForText(text));
    QCOMPARE(harness->lastState().title, kHalted);
    QVERIFY(harness->client().pendingOperation.isEmpty());
    QVERIFY(harness->client().enrollPassword.isEmpty());
}

void CentralLegacyEnrollmentTest::deviceFirstServerRefusesOldFlow()
{
    LegacyCentral central;
    auto harness = central.awaitEnrollment();
    QVERIFY(harness);
    central.server.script.hello = ScriptedCentral::deviceFirstHello();
    harness->client().enroll("software", "admin", "pw", "invite-1", "windows", "desk", false);
    QVERIFY(harness->waitForText(QStringLiteral("Старый сценарий регистрации больше не поддерживается.")));
    QCOMPARE(harness->lastState().title, kHalted);
    QCOMPARE(central.server.count("device_begin"), 0);
}

KRV_TEST_MAIN(CentralLegacyEnrollmentTest)
#include "test_central_legacy_enrollment.moc"
