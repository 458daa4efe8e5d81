// Presence, availability and device-status queries of a registered client on a scripted server.
#include "central/central_client.h"
#include "central/monotonic_clock.h"
#include "platform/hardware_inventory.h"
#include "tests/central/central_harness.h"
#include "tests/support/test_environment.h"

#include <QtTest>

namespace {

QString const kOwnId = QStringLiteral("123456789");
QString const kPeer = QStringLiteral("222333444");
QString const kBadSession = QStringLiteral("Некорректное сообщение о запросе сеанса.");

qint64 fakeNow = 1000000;

using Registered = krv::test::RegisteredClient;

} // namespace

class CentralPresenceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase() { krv::MonotonicClock::setSourceForTesting({}); }
    void dndAnnouncedAfterRegistration_data();
    void dndAnnouncedAfterRegistration();
    void twoChangesBeforeAckLeaveOneOutstanding();
    void refusedAcksHalt_data();
    void refusedAcksHalt();
    void blockingTwiceNotifiesOnce();
    void dndWhileHostingEndsConnection();
    void blockingWithSessionEndsConnection();
    void statusQueryRefusals_data();
    void statusQueryRefusals();
    void statusQuerySpacing();
    void statusResults_data();
    void statusResults();
    void connectionLossReportsUnknown();
};

void CentralPresenceTest::initTestCase()
{
    QVERIFY(!krv::test::sharedCertificates().caFile().isEmpty());
    krv::HardwareInventory::setCommandForTesting(
        krv::InventoryCommand{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '{}'")}});
    krv::MonotonicClock::setSourceForTesting([] { return fakeNow; });
}

void CentralPresenceTest::dndAnnouncedAfterRegistration_data()
{
    QTest::addColumn<bool>("dnd");
    QTest::newRow("do not disturb") << true;
    QTest::newRow("available") << false;
}

void CentralPresenceTest::dndAnnouncedAfterRegistration()
{
    QFETCH(bool, dnd);
    Registered fixture;
    QVERIFY(fixture.prepare());
    fixture.harness->settings().setValue(QStringLiteral("doNotDisturb"), dnd);
    fixture.harness->rebuild();
    QCOMPARE(fixture.client().dnd, dnd);
    QVERIFY(fixture.start());
    if (dnd) {
        QJsonObject const presence = fixture.server.waitFor(QStringLiteral("session_presence"));
        QCOMPARE(presence.value("status").toString(), QStringLiteral("dnd"));
        QCOMPARE(presence.value("version").toInt(), 1);
        QCOMPARE(presence.value("request_id").toString().size(), 36);
        QTRY_VERIFY_WITH_TIMEOUT(fixture.harness->notices.contains(QStringLiteral("Не беспокоить: входящие запросы отклоняются.")), 20000);
        QVERIFY(fixture.client().serverDnd);
        QVERIFY(fixture.client().presenceRequestId.isEmpty());
    } else {
        QTest::qWait(200);
        QCOMPARE(fixture.server.count(QStringLiteral("session_presence")), 0);
    }
}

void CentralPresenceTest::twoChangesBeforeAckLeaveOneOutstanding()
{
    Registered fixture;
    QVERIFY(fixture.prepare());
    fixture.server.script.answerPresence = false;
    QVERIFY(fixture.start());
    auto& client = fixture.client();
    client.setDesktopBlocked(true);
    client.setDesktopBlocked(false);
    QJsonObject const first = fixture.server.waitFor(QStringLiteral("session_presence"));
    QCOMPARE(first.value("status").toString(), QStringLiteral("dnd"));
    QTest::qWait(200);
    QCOMPARE(fixture.server.count(QStringLiteral("session_presence")), 1);
    // The replies must not touch the control reply timer.
    QVERIFY(!client.replyTimer.isActive());

    fixture.server.reply(first, {{"type", "session_presence_ack"}, {"status", "dnd"}, {"media", false}});
    QJsonObject const second = fixture.server.waitFor(QStringLiteral("session_presence"), 2);
    QCOMPARE(second.value("status").toString(), QStringLiteral("online"));
    QCOMPARE(fixture.harness->notices.mid(fixture.harness->notices.size() - 3),
             (QStringList{"Рабочий стол заблокирован или недоступен. Входящие запросы отклоняются.",
                          "Обычный рабочий стол доступен.", "Готов к входящим запросам."}));
}

void CentralPresenceTest::refusedAcksHalt_data()
{
    QTest::addColumn<QJsonObject>("ack");
    QTest::addColumn<bool>("echoRequest");
    QTest::newRow("other request_id") << QJsonObject{{"request_id", "00000000-0000-4000-8000-000000000000"}, {"status", "dnd"}, {"media", false}} << false;
    QTest::newRow("other status") << QJsonObject{{"status", "busy"}, {"media", false}} << true;
    QTest::newRow("media missing") << QJsonObject{{"status", "dnd"}} << true;
    QTest::newRow("nothing outstanding") << QJsonObject{{"status", "dnd"}, {"media", false}} << false;
}

void CentralPresenceTest::refusedAcksHalt()
{
    QFETCH(QJsonObject, ack);
    QFETCH(bool, echoRequest);
    Registered fixture;
    QVERIFY(fixture.prepare());
    fixture.server.script.answerPresence = false;
    QVERIFY(fixture.start());
    QJsonObject request;
    if (QTest::currentDataTag() != QLatin1String("nothing outstanding")) {
        fixture.client().setDesktopBlocked(true);
        request = fixture.server.waitFor(QStringLiteral("session_presence"));
    }
    ack.insert("type", "session_presence_ack");
    if (echoRequest)
        fixture.server.reply(request, ack);
    else
        fixture.server.sendObject(ack);
    QVERIFY(fixture.harness->waitForText(kBadSession));
    QCOMPARE(fixture.harness->lastState().title, QStringLiteral("Требуется действие"));
}

void CentralPresenceTest::blockingTwiceNotifiesOnce()
{
    Registered fixture;
    QVERIFY(fixture.begin());
    fixture.harness->notices.clear();
    fixture.client().setDesktopBlocked(true);
    fixture.client().setDesktopBlocked(true);
    QCOMPARE(fixture.harness->notices,
             QStringList{"Рабочий стол заблокирован или недоступен. Входящие запросы отклоняются."});
    QVERIFY(!fixture.server.waitFor(QStringLiteral("session_presence")).isEmpty());
    QTest::qWait(100);
    QCOMPARE(fixture.server.count(QStringLiteral("session_presence")), 1);
}

void CentralPresenceTest::dndWhileHostingEndsConnection()
{
    Registered fixture;
    QVERIFY(fixture.begin());
    auto& client = fixture.client();
    client.hosting = true;
    client.sessionId = QString(32, u'a');
    fixture.harness->notices.clear();
    client.setDnd(true);
    QCOMPARE(fixture.harness->settings().value(QStringLiteral("doNotDisturb")).toBool(), true);
    QCOMPARE(fixture.harness->lastState().text, QStringLiteral("Входящий сеанс остановлен: не беспокоить."));
    QCOMPARE(fixture.harness->lastState().title, QStringLiteral("Не в сети"));
    QVERIFY(!fixture.harness->notices.contains(QStringLiteral("Не беспокоить: входящие запросы отклоняются.")));
    QVERIFY(client.sessionId.isEmpty());
    QVERIFY(client.reconnectTimer.isActive());
}

void CentralPresenceTest::blockingWithSessionEndsConnection()
{
    Registered fixture;
    QVERIFY(fixture.begin());
    auto& client = fixture.client();
    client.pendingRequestId = QStringLiteral("pending");
    client.setDesktopBlocked(true);
    QCOMPARE(fixture.harness->lastState().text, QStringLiteral("Рабочий стол недоступен. Сеанс завершён."));
    QCOMPARE(fixture.harness->notices.last(),
             QStringLiteral("Рабочий стол заблокирован или недоступен. Входящие запросы отклоняются."));
    QTest::qWait(100);
    QCOMPARE(fixture.server.count(QStringLiteral("session_presence")), 0);
}

void CentralPresenceTest::statusQueryRefusals_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<bool>("sent");
    QTest::newRow("other device") << kPeer << "" << true;
    QTest::newRow("own id") << kOwnId << "" << false;
    QTest::newRow("zero id") << "000000000" << "" << false;
    QTest::newRow("eight digits") << "22233344" << "" << false;
    QTest::newRow("trailing newline") << kPeer + "\n" << "" << false;
    QTest::newRow("during a session") << kPeer << "session" << false;
    QTest::newRow("request pending") << kPeer << "pending" << false;
    QTest::newRow("desktop blocked") << kPeer << "blocked" << false;
    QTest::newRow("blocked but viewer-only") << kPeer << "viewer-only" << true;
    QTest::newRow("no status support") << kPeer << "no-status" << false;
}

void CentralPresenceTest::statusQueryRefusals()
{
    QFETCH(QString, target);
    QFETCH(QString, condition);
    QFETCH(bool, sent);
    Registered fixture;
    QVERIFY(fixture.prepare());
    if (condition == QLatin1String("no-status"))
        fixture.server.script.registered.insert("session_device_status_v1", false);
    QVERIFY(fixture.start());
    auto& client = fixture.client();
    if (condition == QLatin1String("session"))
        client.sessionId = QString(32, u'b');
    if (condition == QLatin1String("pending"))
        client.pendingRequestId = QStringLiteral("pending");
    if (condition == QLatin1String("viewer-only"))
        client.setViewerOnlySession(true);
    if (condition == QLatin1String("blocked") || condition == QLatin1String("viewer-only"))
        client.setDesktopBlocked(true);
    fakeNow += 10000;
    fixture.harness->deviceStatuses.clear();
    client.queryDeviceStatus(target);
    QCOMPARE(client.deviceStatusTimer.isActive(), sent);
    if (sent) {
        QJsonObject const query = fixture.server.waitFor(QStringLiteral("session_device_status"));
        QCOMPARE(query.value("target_id").toString(), target);
        QCOMPARE(query.value("version").toInt(), 1);
        QCOMPARE(client.deviceStatusTimer.interval(), 5000);
    } else {
        QTest::qWait(100);
        QCOMPARE(fixture.server.count(QStringLiteral("session_device_status")), 0);
    }
    QVERIFY(fixture.harness->deviceStatuses.isEmpty());
}

void CentralPresenceTest::statusQuerySpacing()
{
    Registered fixture;
    QVERIFY(fixture.begin());
    auto& client = fixture.client();
    fixture.server.interceptor = [&fixture](QJsonObject const& message) {
        if (message.value("type").toString() != QLatin1String("session_device_status"))
            return false;
        fixture.server.reply(message, {{"type", "session_device_status_result"}, {"target_id", message.value("target_id")},
                                       {"status", "ready"}, {"media", false}});
        return true;
    };
    fakeNow += 10000;
    client.queryDeviceStatus(kPeer);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.harness->deviceStatuses.size(), 1, 20000);
    QCOMPARE(fixture.harness->deviceStatuses.last(), qMakePair(kPeer, QStringLiteral("ready")));
    fakeNow += 4999;
    client.queryDeviceStatus(kPeer);
    QVERIFY(!client.deviceStatusTimer.isActive());
    fakeNow += 1;
    client.queryDeviceStatus(kPeer);
    QVERIFY(client.deviceStatusTimer.isActive());
    QTRY_COMPARE_WITH_TIMEOUT(fixture.harness->deviceStatuses.size(), 2, 20000);
    QCOMPARE(fixture.server.count(QStringLiteral("session_device_status")), 2);
}

void CentralPresenceTest::statusResults_data()
{
    QTest::addColumn<QJsonObject>("result");
    QTest::addColumn<QString>("status");
    QTest::newRow("ready") << QJsonObject{{"status", "ready"}} << "ready";
    QTest::newRow("waiting_login") << QJsonObject{{"status", "waiting_login"}} << "waiting_login";
    QTest::newRow("offline") << QJsonObject{{"status", "offline"}} << "offline";
    QTest::newRow("unknown value") << QJsonObject{{"status", "sleeping"}} << "unknown";
    QTest::newRow("missing status") << QJsonObject{} << "unknown";
    QTest::newRow("other target ignored") << QJsonObject{{"status", "ready"}, {"target_id", "999888777"}} << "timeout";
    QTest::newRow("other request ignored") << QJsonObject{{"status", "ready"}, {"request_id", "x"}} << "timeout";
    QTest::newRow("media missing ignored") << QJsonObject{{"status", "ready"}, {"media", QJsonValue()}} << "timeout";
}

void CentralPresenceTest::statusResults()
{
    QFETCH(QJsonObject, result);
    QFETCH(QString, status);
    Registered fixture;
    QVERIFY(fixture.begin());
    auto& client = fixture.client();
    fakeNow += 10000;
    client.queryDeviceStatus(kPeer);
    QJsonObject const query = fixture.server.waitFor(QStringLiteral("session_device_status"));
    QJsonObject body{{"type", "session_device_status_result"}, {"target_id", kPeer}, {"media", false}};
    for (auto it = result.begin(); it != result.end(); ++it) {
        if (it.value().isNull())
            body.remove(it.key());
        else
            body.insert(it.key(), it.value());
    }
    fixture.server.reply(query, body);
    if (status == QLatin1String("timeout")) {
        QTest::qWait(200);
        QVERIFY(fixture.harness->deviceStatuses.isEmpty());
        QVERIFY(client.deviceStatusTimer.isActive());
        client.deviceStatusTimer.start(0);
        status = QStringLiteral("unknown");
    }
    QTRY_COMPARE_WITH_TIMEOUT(fixture.harness->deviceStatuses.size(), 1, 20000);
    QCOMPARE(fixture.harness->deviceStatuses.last(), qMakePair(kPeer, status));
    QVERIFY(client.deviceStatusRequestId.isEmpty());
    // A dropped result never halts the client.
    QCOMPARE(fixture.harness->lastState().title, QStringLiteral("В сети"));
}

void CentralPresenceTest::connectionLossReportsUnknown()
{
    Registered fixture;
    QVERIFY(fixture.begin());
    fixture.harness->deviceStatuses.clear();
    fixture.harness->notices.clear();
    fixture.server.dropClient();
    QTRY_VERIFY_WITH_TIMEOUT(fixture.client().reconnectTimer.isActive(), 20000);
    QCOMPARE(fixture.harness->deviceStatuses.value(0), qMakePair(QString(), QStringLiteral("unknown")));
    QVERIFY(fixture.harness->notices.contains(QStringLiteral("Запросы сеансов недоступны.")));
    QVERIFY(!fixture.client().sessionsAuthorized);
    QVERIFY(!fixture.client().deviceStatusV1);
}

KRV_TEST_MAIN(CentralPresenceTest)
#include "test_central_presence.moc"
