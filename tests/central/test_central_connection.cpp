// The central client's connection core and control state machine against a scripted server:
// envelope checks, the hello, server errors and back-off, time-outs, TLS and profile refusal.
#include "tests/central/central_harness.h"
#include "tests/support/test_environment.h"

#include <QJsonDocument>
#include <QtTest>

using krv::CentralClient;
using krv::test::CentralHarness;
using krv::test::ScriptedCentral;

namespace {

// Puts the client into one connection state at a time, feeds it a reply, a failure or a bad
// setting, and checks the reported title and text together with its flags and timers. Cases about
// the hello share AwaitingHello, which stops the exchange once the hello has arrived, so that the
// test itself decides the answer. Long delays are not waited out: a test reads the timer's
// interval and then restarts the timer with 0, which makes it fire on the next pass of the event
// loop. A halted client must have no reconnect running, while an offline one after a failure must
// have one.
QString const kHalted = QStringLiteral("Требуется действие");
QString const kOffline = QStringLiteral("Не в сети");

// Replaces "%REQ%" with the request_id of the message being answered.
QString fillRequest(QString text, QJsonObject const& request)
{
    // The text is a copy, so the row's own string stays as it was. A row without the placeholder
    // passes unchanged, which is how replies with a foreign or absent request_id are sent.
    return text.replace(QLatin1String("%REQ%"), request.value(QLatin1String("request_id")).toString());
}

// A client connected to a server that leaves its hello unanswered.
struct AwaitingHello {
    // Declared before the harness so that it is destroyed after it: the client goes away while its
    // server still exists.
    ScriptedCentral server{krv::test::sharedCertificates()};
    std::unique_ptr<CentralHarness> harness;
    QJsonObject hello;
    int connectTimeoutMs = 0;

    bool begin()
    {
        if (!server.listen())
            return false;
        // Has to precede start(), or the script would answer the hello before the test can.
        server.script.answerHello = false;
        harness = std::make_unique<CentralHarness>(server);
        harness->client().start();
        // Read before waitFor() lets events run. At this point the timer still holds the
        // connection's limit of 15000 ms; sending the hello sets it to 10000 ms, and the first
        // value would be lost.
        connectTimeoutMs = harness->client().replyTimer.interval();
        hello = server.waitFor(QStringLiteral("hello"));
        return !hello.isEmpty();
    }
    CentralClient& client() { return harness->client(); }
};

} // namespace

class CentralConnectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void helloReplies_data();
    void helloReplies();
    void outgoingEnvelope();
    void startTwiceConnectsOnce();
    void stopReportsOffline();
    void binaryMessageHalts();
    void untrustedCertificateHalts();
    void backoffDoublesToSixty();
    void serverBusyBackoff_data();
    void serverBusyBackoff();
    void replyTimeoutReconnects();
    void unusableProfileRefusesToStart_data();
    void unusableProfileRefusesToStart();
    void badCentralUrlHalts_data();
    void badCentralUrlHalts();
    void unreadableCaFileHalts();
};

void CentralConnectionTest::initTestCase() { QVERIFY(!krv::test::sharedCertificates().caFile().isEmpty()); }

// The expected texts also fix the order of the checks. A reply with a wrong version often lacks
// "media" too, yet must be reported as a version error, and an error message with a text version
// must not count as BUSY.
void CentralConnectionTest::helloReplies_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    // Left without its closing brace so that rows can append further fields; each row has to close
    // the object itself.
    QString const legacy = QStringLiteral(R"({"type":"hello","version":1,"request_id":"%REQ%","media":false,"enrollment":true)");
    QTest::newRow("version as text") << R"({"type":"hello","version":"1","request_id":"%REQ%"})" << kHalted
                                     << "Версия протокола не поддерживается.";
    QTest::newRow("version 2") << R"({"type":"hello","version":2,"request_id":"%REQ%"})" << kHalted
                               << "Версия протокола не поддерживается.";
    QTest::newRow("version missing") << R"({"type":"hello","request_id":"%REQ%"})" << kHalted
                                     << "Версия протокола не поддерживается.";
    QTest::newRow("not json") << "hello" << kHalted << "Некорректный ответ.";
    QTest::newRow("json array") << "[1]" << kHalted << "Некорректный ответ.";
    // Well formed and otherwise acceptable, so the foreign request_id is the only reason to refuse
    // it. The next row does the same with the id left out.
    QTest::newRow("other request_id")
        << R"({"type":"hello","version":1,"request_id":"00000000-0000-4000-8000-000000000000","media":false,"enrollment":true})"
        << kHalted << "Ответ не соответствует запросу.";
    QTest::newRow("no request_id") << R"({"type":"hello","version":1,"media":false,"enrollment":true})" << kHalted
                                   << "Ответ не соответствует запросу.";
    // The request_id matches and only the type does not fit the phase: a heartbeat answer is not
    // allowed while a hello is awaited.
    QTest::newRow("wrong type for phase") << R"({"type":"heartbeat_ack","version":1,"request_id":"%REQ%","presence":"online"})"
                                          << kHalted << "Недопустимое состояние протокола.";
    QTest::newRow("media true") << R"({"type":"hello","version":1,"request_id":"%REQ%","media":true,"enrollment":true})"
                                << kHalted << "Сервер не соответствует режиму клиента.";
    QTest::newRow("media missing") << R"({"type":"hello","version":1,"request_id":"%REQ%","enrollment":true})" << kHalted
                                   << "Сервер не соответствует режиму клиента.";
    QTest::newRow("lab only") << legacy + R"(,"lab_only":true})" << kHalted << "Сервер не соответствует режиму клиента.";
    QTest::newRow("enrollment off")
        << R"({"type":"hello","version":1,"request_id":"%REQ%","media":false,"enrollment":false})" << kHalted
        << "Сервер доступен, регистрация пока отключена.";
    // This title is neither kHalted nor kOffline, so helloReplies() expects the client not to be
    // halted and not to reconnect: it waits for the owner.
    QTest::newRow("legacy server, no identity") << legacy + "}" << "Требуется регистрация"
                                                << "Первоначальная регистрация владельцем.";
    // The device_first flag alone does not select the newer registration; with schema 5 the client
    // still takes the legacy path.
    QTest::newRow("schema 5 is legacy") << legacy + R"(,"device_first":true,"schema":5})" << "Требуется регистрация"
                                        << "Первоначальная регистрация владельцем.";
    // An error may come without a request_id, and BUSY then leads to a retry. With an id that is
    // not the client's, as in the next row, the same code halts it.
    QTest::newRow("busy without request_id") << R"({"type":"error","version":1,"code":"BUSY","state":"x"})" << kOffline
                                             << "Сервер временно занят. Повтор подключения.";
    QTest::newRow("busy with other request_id")
        << R"({"type":"error","version":1,"code":"BUSY","request_id":"00000000-0000-4000-8000-000000000000"})" << kHalted
        << "Регистрация или авторизация недоступна. Сохранённая идентичность не изменена.";
    QTest::newRow("other error") << R"({"type":"error","version":1,"code":"DENIED","request_id":"%REQ%"})" << kHalted
                                 << "Регистрация или авторизация недоступна. Сохранённая идентичность не изменена.";
    QTest::newRow("error with text version") << R"({"type":"error","version":"1","code":"BUSY"})" << kHalted
                                             << "Версия протокола не поддерживается.";
}

void CentralConnectionTest::helloReplies()
{
    QFETCH(QString, reply);
    QFETCH(QString, title);
    QFETCH(QString, text);
    AwaitingHello fixture;
    QVERIFY(fixture.begin());
    auto& harness = *fixture.harness;
    // Sent as raw text, so malformed JSON and missing fields reach the client exactly as the row
    // has them.
    fixture.server.sendText(fillRequest(reply, fixture.hello));
    QVERIFY(harness.waitForText(text));
    QCOMPARE(harness.lastState().title, title);
    QCOMPARE(harness.lastState().online, false);
    // Both flags are derived from the title: halted goes with kHalted and a running reconnect
    // timer with kOffline, while other titles expect neither.
    QCOMPARE(harness.client().halted, title == kHalted);
    QCOMPARE(harness.client().reconnectTimer.isActive(), title == kOffline);
}

void CentralConnectionTest::outgoingEnvelope()
{
    AwaitingHello fixture;
    QVERIFY(fixture.begin());
    auto& harness = *fixture.harness;
    QCOMPARE(harness.lastState().title, QStringLiteral("Подключение"));
    QCOMPARE(harness.lastState().text, QStringLiteral("Центральный сервер"));
    QCOMPARE(fixture.connectTimeoutMs, 15000);
    QJsonObject const hello = fixture.hello;
    // QJsonObject returns its keys sorted, so the expected list is alphabetical. The comparison is
    // exact: an extra field in the hello fails it as well.
    QCOMPARE(hello.keys(), (QStringList{"request_id", "type", "version"}));
    QVERIFY(hello.value(QLatin1String("version")).isDouble());
    QCOMPARE(hello.value(QLatin1String("version")).toInt(), 1);
    QString const id = hello.value(QLatin1String("request_id")).toString();
    // A UUID without braces: 32 hex digits and four hyphens make 36 characters.
    QCOMPARE(id.size(), 36);
    QCOMPARE(id, id.toLower());
    QCOMPARE(id, harness.client().lastRequestId);
    QCOMPARE(harness.client().phase, QStringLiteral("hello"));
    // The timer was armed with 15000 ms for connecting and now runs with the shorter limit for a
    // reply.
    QCOMPARE(harness.client().replyTimer.interval(), 10000);
    QVERIFY(harness.client().replyTimer.isActive());
}

void CentralConnectionTest::startTwiceConnectsOnce()
{
    AwaitingHello fixture;
    QVERIFY(fixture.begin());
    auto& server = fixture.server;
    fixture.client().start();
    // Runs the event loop for a moment, so that a second connection or hello, if start() had
    // caused one, would reach the server before the counts are read.
    QTest::qWait(100);
    QCOMPARE(server.connections, 1);
    QCOMPARE(server.count(QStringLiteral("hello")), 1);
}

void CentralConnectionTest::stopReportsOffline()
{
    AwaitingHello fixture;
    QVERIFY(fixture.begin());
    auto& harness = *fixture.harness;
    harness.client().stop();
    QCOMPARE(harness.lastState().title, kOffline);
    QCOMPARE(harness.lastState().text, QStringLiteral("Подключение остановлено."));
    QCOMPARE(harness.client().phase, QStringLiteral("idle"));
    QVERIFY(harness.client().stopped);
    QVERIFY(!harness.client().reconnectTimer.isActive());
    QVERIFY(!harness.client().replyTimer.isActive());
    // Looks through all recorded statuses, so it requires the report with an empty id but not its
    // place among the others.
    QVERIFY(harness.deviceStatuses.contains(qMakePair(QString(), QStringLiteral("unknown"))));
}

void CentralConnectionTest::binaryMessageHalts()
{
    AwaitingHello fixture;
    QVERIFY(fixture.begin());
    auto& server = fixture.server;
    auto& harness = *fixture.harness;
    // The payload is JSON, so the refusal is due to the binary frame. Sent as text it would fail
    // the version check instead, with a different message.
    server.sendBinary(QByteArray("{\"type\":\"hello\"}"));
    QVERIFY(harness.waitForText(QStringLiteral("Недопустимое сообщение сервера.")));
    QCOMPARE(harness.lastState().title, kHalted);
    QVERIFY(harness.client().halted);
    QVERIFY(!harness.client().reconnectTimer.isActive());
}

void CentralConnectionTest::untrustedCertificateHalts()
{
    // The second argument picks the self-signed certificate, which the test CA did not sign.
    ScriptedCentral server(krv::test::sharedCertificates(), false);
    QVERIFY(server.listen());
    CentralHarness harness(server);
    harness.client().start();
    QVERIFY(harness.waitForText(QStringLiteral("Сертификат сервера не прошёл проверку.")));
    QCOMPARE(harness.lastState().title, kHalted);
    QVERIFY(harness.client().halted);
    QVERIFY(!harness.client().reconnectTimer.isActive());
    // The client must give up during the TLS handshake, before it has sent any message to this
    // server.
    QCOMPARE(server.count(QStringLiteral("hello")), 0);
}

// backoffSeconds holds the delay for the next failure, not the current one. It is 6 once the first
// failure has been scheduled; the second failure then waits 6 seconds and raises it to 12.
void CentralConnectionTest::backoffDoublesToSixty()
{
    // A port nobody listens on: every attempt fails at once.
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    // The server listens briefly to obtain a real port and then closes it, so that connecting to
    // this address fails.
    QString const url = server.controlUrl();
    server.setListening(false);
    CentralHarness harness(url);
    harness.client().start();
    // A second failure while the reconnect timer runs neither restarts nor doubles it.
    QTRY_VERIFY_WITH_TIMEOUT(harness.client().reconnectTimer.isActive(), 20000);
    QCOMPARE(harness.client().backoffSeconds, 6);
    int const firstInterval = harness.client().reconnectTimer.interval();
    // The id is set by hand to stand for an operation in progress when the desktop becomes
    // blocked. That produces a second failure report while the reconnect is already scheduled.
    harness.client().pendingRequestId = QStringLiteral("pending");
    harness.client().setDesktopBlocked(true);
    QCOMPARE(harness.lastState().text, QStringLiteral("Рабочий стол недоступен. Сеанс завершён."));
    QCOMPARE(harness.client().backoffSeconds, 6);
    QCOMPARE(harness.client().reconnectTimer.interval(), firstInterval);
    harness.client().reconnectTimer.start(0);
    // Waits for the second failure to be scheduled. Its delay is the 6 seconds with which the list
    // below begins.
    QTRY_VERIFY_WITH_TIMEOUT(harness.client().backoffSeconds == 12, 20000);

    // Each delay is twice the one before, up to 60: 48 doubled would be 96 and is cut to 60, where
    // it stays.
    QList<int> const expected{6, 12, 24, 48, 60, 60};
    for (int i = 0; i < expected.size(); ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(harness.client().reconnectTimer.isActive(), 20000);
        QCOMPARE(harness.lastState().title, kOffline);
        QCOMPARE(harness.lastState().text, QStringLiteral("Сервер недоступен."));
        int const interval = harness.client().reconnectTimer.interval();
        // The interval may exceed the nominal delay by less than half a second: for 6 seconds,
        // values from 6000 to 6499 ms pass.
        QVERIFY2(interval >= expected[i] * 1000 && interval < expected[i] * 1000 + 500, qPrintable(QString::number(interval)));
        // Every failure reports the same text. Without clearing the record first, the wait below
        // would be satisfied by the previous failure.
        harness.states.clear();
        harness.client().reconnectTimer.start(0);
        QTRY_VERIFY_WITH_TIMEOUT(!harness.states.isEmpty() && harness.lastState().text == QStringLiteral("Сервер недоступен."), 20000);
    }
}

// The two lists run in parallel: the code at an index answers that hello, and the number at the
// same index is the delay it must cause.
void CentralConnectionTest::serverBusyBackoff_data()
{
    QTest::addColumn<QStringList>("codes");
    QTest::addColumn<QList<int>>("seconds");
    QTest::newRow("busy twice") << QStringList{"BUSY", "BUSY"} << QList<int>{5, 10};
    QTest::newRow("rate limit") << QStringList{"RATE_LIMIT"} << QList<int>{60};
    // RATE_LIMIT raises the delay to 60 at once, and a later BUSY must not bring it back to 5 or
    // 10.
    QTest::newRow("rate limit then busy") << QStringList{"RATE_LIMIT", "BUSY"} << QList<int>{60, 60};
}

void CentralConnectionTest::serverBusyBackoff()
{
    QFETCH(QStringList, codes);
    QFETCH(QList<int>, seconds);
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    server.script.answerHello = false;
    CentralHarness harness(server);
    harness.client().start();
    for (int i = 0; i < codes.size(); ++i) {
        // The server keeps the messages of all connections, so the hello of attempt i is number i
        // + 1 in total; waiting for the first again would return at once with an old message.
        QJsonObject const hello = server.waitFor(QStringLiteral("hello"), i + 1);
        QVERIFY(!hello.isEmpty());
        server.reply(hello, {{"type", "error"}, {"code", codes[i]}, {"state", "busy"}});
        QTRY_VERIFY_WITH_TIMEOUT(harness.client().reconnectTimer.isActive(), 20000);
        QCOMPARE(harness.lastState().title, kOffline);
        QCOMPARE(harness.lastState().text, QStringLiteral("Сервер временно занят. Повтор подключения."));
        int const interval = harness.client().reconnectTimer.interval();
        QVERIFY2(interval >= seconds[i] * 1000 && interval < seconds[i] * 1000 + 500, qPrintable(QString::number(interval)));
        // Skips the delay. The next pass waits for the hello that this reconnect sends.
        harness.client().reconnectTimer.start(0);
    }
}

void CentralConnectionTest::replyTimeoutReconnects()
{
    AwaitingHello fixture;
    QVERIFY(fixture.begin());
    auto& server = fixture.server;
    auto& harness = *fixture.harness;
    QVERIFY(harness.client().replyTimer.isActive());
    QCOMPARE(harness.client().replyTimer.interval(), 10000);
    // Lets the reply limit run out now instead of after 10 seconds, while the server remains
    // silent.
    harness.client().replyTimer.start(0);
    QVERIFY(harness.waitForText(QStringLiteral("Истекло время ожидания ответа.")));
    QCOMPARE(harness.lastState().title, kOffline);
    QVERIFY(harness.client().reconnectTimer.isActive());
    harness.client().reconnectTimer.start(0);
    QVERIFY(!server.waitFor(QStringLiteral("hello"), 2).isEmpty());
    // Two connections in total: the time-out leads to one new attempt, not to a second hello on
    // the old connection.
    QCOMPARE(server.connections, 2);
}

void CentralConnectionTest::unusableProfileRefusesToStart_data()
{
    QTest::addColumn<QByteArray>("profile");
    // A key entry shared by the rows. It has the fields of a stored key, but no key opens under
    // it.
    QByteArray const key = R"("key":{"name":"Korvane.identity.6a1b6f44-0d55-4a8e-9d7e-2f8a86c1e001","protection":"software","fingerprint":"00"})";
    QTest::newRow("not json") << QByteArray("{");
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("other endpoint") << R"({"endpoint":"wss://other.example/korvane/v1/control",)" + key + R"(,"state":"active","id":"123456789"})";
    // A candidate has no assigned id yet, so a profile that has both contradicts itself.
    QTest::newRow("candidate with id") << "{\"endpoint\":\"%URL%\"," + key + R"(,"state":"candidate","id":"123456789"})";
    QTest::newRow("active with zero id") << "{\"endpoint\":\"%URL%\"," + key + R"(,"state":"active","id":"000000000"})";
    QTest::newRow("active with eight digits") << "{\"endpoint\":\"%URL%\"," + key + R"(,"state":"active","id":"12345678"})";
    QTest::newRow("key not an object") << QByteArray(R"({"endpoint":"%URL%","key":"x","state":"active","id":"123456789"})");
    // Endpoint, state and id have the form of an active profile here, so the key is what is left
    // to fail.
    QTest::newRow("key that does not open") << "{\"endpoint\":\"%URL%\"," + key + R"(,"state":"active","id":"123456789"})";
}

void CentralConnectionTest::unusableProfileRefusesToStart()
{
    QFETCH(QByteArray, profile);
    ScriptedCentral server(krv::test::sharedCertificates());
    QVERIFY(server.listen());
    CentralHarness harness(server);
    // The port is known only once the server listens, so the address is filled in here; rows
    // without the placeholder are not changed.
    profile.replace("%URL%", server.controlUrl().toUtf8());
    // The profile has to be in the settings before start(), which reads it.
    harness.settings().setValue(QStringLiteral("centralIdentityV1"), profile);
    harness.client().start();
    // Checked without running the event loop: start() itself has to report the refusal, before a
    // connection is tried.
    QCOMPARE(harness.lastState().title, kHalted);
    QCOMPARE(harness.lastState().text, QStringLiteral("Сохранённая идентичность недоступна. Требуется восстановление."));
    // Gives a connection attempt time to show up; otherwise the zero below would hold simply
    // because no events had been processed.
    QTest::qWait(50);
    QCOMPARE(server.connections, 0);
    QVERIFY(!harness.client().reconnectTimer.isActive());
}

// The accepted form is wss with a host, the fixed control path, and no user info or query. Each
// row departs from it in one point; the last leaves the bracket of an IPv6 address open, so it
// does not parse as a URL.
void CentralConnectionTest::badCentralUrlHalts_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("plain ws") << "ws://127.0.0.1:1/korvane/v1/control";
    QTest::newRow("other path") << "wss://127.0.0.1:1/control";
    QTest::newRow("user info") << "wss://user:pw@127.0.0.1:1/korvane/v1/control";
    QTest::newRow("query") << "wss://127.0.0.1:1/korvane/v1/control?x=1";
    QTest::newRow("not a url") << "wss://[::1/korvane/v1/control";
}

void CentralConnectionTest::badCentralUrlHalts()
{
    QFETCH(QString, url);
    CentralHarness harness(url);
    harness.client().start();
    QCOMPARE(harness.lastState().title, kHalted);
    // The message has to name the environment variable, which tells the user which setting to
    // correct.
    QVERIFY(harness.lastState().text.contains(QLatin1String("KORVANE_CENTRAL_URL")));
    QVERIFY(harness.client().halted);
}

void CentralConnectionTest::unreadableCaFileHalts()
{
    // The environment belongs to the whole process, so the value is put back for other clients
    // created in it.
    QByteArray const saved = qgetenv(CentralClient::kCaFileVariable);
    qputenv(CentralClient::kCaFileVariable, "/nonexistent/ca.pem");
    CentralHarness harness(QStringLiteral("wss://127.0.0.1:1/korvane/v1/control"));
    // Restored before start(), and the client must still halt: the path that counts is the one in
    // force while the harness was built.
    qputenv(CentralClient::kCaFileVariable, saved);
    harness.client().start();
    QCOMPARE(harness.lastState().title, kHalted);
    QVERIFY(harness.lastState().text.contains(QLatin1String("KORVANE_CA_FILE")));
}

KRV_TEST_MAIN(CentralConnectionTest)
#include "test_central_connection.moc"
