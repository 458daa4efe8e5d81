// Session messages of one client on a scripted server that plays the server and the peer:
// which offers a host takes, the password-attempt window, stopping after a refusal, and a
// dismissal while an operation is pending.
#include "central/central_client.h"
#include "central/monotonic_clock.h"
#include "platform/hardware_inventory.h"
#include "tests/central/session_scripted_host.h"
#include "tests/support/test_environment.h"

#include <QtTest>

using namespace krv::test;

namespace {

// Milliseconds reported by the replaced monotonic clock. The value stands still until a test adds
// to it and is not reset between tests, so tests should rely on differences rather than on
// absolute values.
qint64 fakeNow = 1000000;

} // namespace

class SessionMessagesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // An empty source removes the lambda installed by initTestCase.
    void cleanupTestCase() { krv::MonotonicClock::setSourceForTesting({}); }
    void offerChecks_data();
    void offerChecks();
    void oversizedSignalIgnored();
    void attemptWindow();
    void refusedOfferStartsNoExchange_data();
    void refusedOfferStartsNoExchange();
    void reviewWhileUnavailableOnlyRejects();
    void dismissWhilePendingFailsLocally();
    void refusedRequestWipesPasswords();
};

void SessionMessagesTest::initTestCase()
{
    // Prepares the shared certificates before any test needs them. If this fails, Qt Test runs
    // none of the test functions.
    QVERIFY(!krv::test::sharedCertificates().caFile().isEmpty());
    // The inventory command prints an empty JSON object, so results do not depend on the machine's
    // hardware. It needs /bin/sh.
    krv::HardwareInventory::setCommandForTesting(
        krv::InventoryCommand{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '{}'")}});
    krv::MonotonicClock::setSourceForTesting([] { return fakeNow; });
}

// Each row changes or adds one field of an otherwise valid offer, so a refusal can be traced to
// that field. An empty key leaves the offer as it is. The ttl rows mark the edges: 0 and 61 are
// refused, 60 is taken.
void SessionMessagesTest::offerChecks_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("taken");
    QTest::newRow("valid") << "" << QJsonValue() << true;
    // %OWN% is a placeholder: the client's fingerprint is not known until offerChecks has started
    // a host, which then puts it in.
    QTest::newRow("equal pins") << "source_pin" << QJsonValue("%OWN%") << false;
    QTest::newRow("own pin differs") << "target_pin" << QJsonValue(QString(64, QLatin1Char('b'))) << false;
    // The length is right at 64 characters, so the letter case alone is what fails.
    QTest::newRow("upper-case pin") << "source_pin" << QJsonValue(QString(64, QLatin1Char('A'))) << false;
    QTest::newRow("manual mode") << "mode" << QJsonValue("manual") << false;
    QTest::newRow("with a request id") << "request_id" << QJsonValue("x") << false;
    QTest::newRow("ttl 0") << "ttl_seconds" << QJsonValue(0) << false;
    QTest::newRow("ttl 61") << "ttl_seconds" << QJsonValue(61) << false;
    QTest::newRow("ttl 60") << "ttl_seconds" << QJsonValue(60) << true;
    QTest::newRow("even rights") << "rights" << QJsonValue(2) << false;
    QTest::newRow("not authorized") << "authorized" << QJsonValue(false) << false;
    QTest::newRow("upper-case session") << "session_id" << QJsonValue(QString(32, QLatin1Char('F'))) << false;
    QTest::newRow("from itself") << "source_id" << QJsonValue(kOwnId) << false;
    QTest::newRow("media") << "media" << QJsonValue(true) << false;
}

void SessionMessagesTest::offerChecks()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, taken);
    SessionHost host;
    QVERIFY(host.begin());
    QJsonObject offer = host.offer(sessionIdOf(1));
    // toString() gives an empty string for numbers and booleans, so those values go in unchanged
    // and just the placeholder is replaced.
    if (!key.isEmpty())
        offer.insert(key, value.toString() == QLatin1String("%OWN%") ? QJsonValue(host.client().ownFingerprint()) : value);
    host.server.sendObject(offer);
    // A second, valid offer shows whether the first one was taken: only one session at a time.
    host.server.sendObject(host.offer(sessionIdOf(2)));
    // An ignored offer leaves no trace of its own, so the test waits for whichever session id
    // appears first. With ttl 61 the first offer is dropped and session 2 shows up; with ttl 60
    // session 1 is held and the second offer changes nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!host.client().sessionId.isEmpty(), kWaitMs);
    QCOMPARE(host.client().sessionId, taken ? sessionIdOf(1) : sessionIdOf(2));
    QCOMPARE(host.client().phase, QStringLiteral("online"));
    QVERIFY(host.harness->notices.contains(QStringLiteral("Входящий запрос от 222333444 (доступ не предоставлен).")));
}

void SessionMessagesTest::oversizedSignalIgnored()
{
    SessionHost host;
    QVERIFY(host.begin());
    host.server.sendObject(host.offer(sessionIdOf(3)));
    QTRY_VERIFY_WITH_TIMEOUT(!host.client().sessionId.isEmpty(), kWaitMs);
    // The limit applies to the decoded bytes: 768 bytes travel as 1024 Base64 characters, 769 as
    // 1028.
    auto signal = [&](QByteArray const& data) {
        host.server.sendObject({{"type", "session_signal"}, {"media", false}, {"session_id", sessionIdOf(3)},
                                {"step", "a1"}, {"data", QString::fromLatin1(data.toBase64())}});
    };
    signal(QByteArray(769, 'x')); // ignored: too long
    signal(QByteArray(768, 'x')); // read: a malformed round fails the exchange
    QVERIFY(!host.server.waitFor(QStringLiteral("session_auth_failed")).isEmpty());
    QCOMPARE(host.server.count(QStringLiteral("session_auth_failed")), 1);
    // The host sent no round of its own in answer to either signal.
    QCOMPARE(host.server.count(QStringLiteral("session_signal")), 0);
}

// Offers arrive at 0, 7, ... 49 s of fake time and draw no failure; the ninth, at 56 s, does.
// After the loop the clock stands at 63 s, and 4001 ms more puts the last offer at 67.001 s, where
// it is taken without a new failure.
void SessionMessagesTest::attemptWindow()
{
    SessionHost host;
    QVERIFY(host.begin());
    for (int i = 1; i <= 9; ++i) {
        host.server.sendObject(host.offer(sessionIdOf(10 + i)));
        QTRY_VERIFY_WITH_TIMEOUT(!host.client().sessionId.isEmpty(), kWaitMs);
        if (i == 9) {
            // The ninth offer still sets a session id, but the client reports the failure itself,
            // with no password round from the peer. It keeps the session until the server answers
            // with session_closed, which also leads to the notice checked after the loop.
            QVERIFY(!host.server.waitFor(QStringLiteral("session_auth_failed")).isEmpty());
            host.server.reply(host.server.last(QStringLiteral("session_auth_failed")),
                              {{"type", "session_closed"}, {"media", false}, {"session_id", sessionIdOf(19)},
                               {"state", "closed"}, {"reason", "password_failed"}});
            QTRY_VERIFY_WITH_TIMEOUT(host.client().sessionId.isEmpty(), kWaitMs);
        } else {
            // Absence can't be waited for, so the event loop gets 20 ms in which a wrong failure
            // message could arrive before the count is checked.
            QTest::qWait(20);
            QCOMPARE(host.server.count(QStringLiteral("session_auth_failed")), 0);
            // The session has to be closed before the next round, because a client that holds one
            // does not take another offer.
            QVERIFY(host.close(sessionIdOf(10 + i)));
        }
        fakeNow += 7000; // the ninth offer comes 56 s after the first
    }
    QCOMPARE(host.server.count(QStringLiteral("session_auth_failed")), 1);
    QVERIFY(host.harness->notices.contains(QStringLiteral("Пароль не подтверждён.")));
    fakeNow += 4001; // the first stamp is now 60001 ms old
    host.server.sendObject(host.offer(sessionIdOf(30)));
    QTRY_VERIFY_WITH_TIMEOUT(!host.client().sessionId.isEmpty(), kWaitMs);
    QTest::qWait(20);
    // The count is cumulative: still 1 means that this offer added no failure to the one from the
    // ninth.
    QCOMPARE(host.server.count(QStringLiteral("session_auth_failed")), 1);
}

void SessionMessagesTest::refusedOfferStartsNoExchange_data()
{
    QTest::addColumn<bool>("dnd");
    QTest::newRow("do not disturb") << true;
    QTest::newRow("desktop blocked") << false;
}

void SessionMessagesTest::refusedOfferStartsNoExchange()
{
    QFETCH(bool, dnd);
    SessionHost host;
    QVERIFY(host.begin());
    // Either flag alone must lead to the same refusal.
    if (dnd)
        host.client().dnd = true;
    else
        host.client().desktopBlocked = true;
    host.server.sendObject(host.offer(sessionIdOf(40)));
    QVERIFY(!host.server.waitFor(QStringLiteral("session_reject")).isEmpty());
    // The reject has already arrived, so the offer has been handled by now. A refused offer must
    // not use up a place in the attempt window, nor create the state for a password exchange.
    QVERIFY(host.client().attemptTimes.isEmpty());
    QVERIFY(!host.client().sessionPake);
    QCOMPARE(host.server.last(QStringLiteral("session_reject")).value("session_id").toString(), sessionIdOf(40));
}

void SessionMessagesTest::reviewWhileUnavailableOnlyRejects()
{
    SessionHost host;
    QVERIFY(host.begin());
    host.server.sendObject(host.offer(sessionIdOf(50)));
    QTRY_VERIFY_WITH_TIMEOUT(!host.client().sessionId.isEmpty(), kWaitMs);
    QVERIFY(host.exchange(sessionIdOf(50), kPassword));
    QTRY_VERIFY_WITH_TIMEOUT(host.client().passwordVerified, kWaitMs);
    // The exchange has to be fully settled before dnd is switched on, so that the review is the
    // one thing left for the client to react to.
    QTRY_VERIFY_WITH_TIMEOUT(host.client().pendingRequestId.isEmpty(), kWaitMs);
    host.client().dnd = true;
    host.server.sendObject({{"type", "session_review"}, {"media", false}, {"session_id", sessionIdOf(50)}});
    QVERIFY(!host.server.waitFor(QStringLiteral("session_reject")).isEmpty());
    // A verified password is not enough: with dnd on, the review must neither show the allow
    // notice nor leave the session open to acceptance.
    QVERIFY(!host.harness->notices.contains(kAllow));
    QVERIFY(!host.client().canAcceptSession());
}

void SessionMessagesTest::dismissWhilePendingFailsLocally()
{
    SessionHost viewer;
    QVERIFY(viewer.begin());
    viewer.client().requestSession(kPeer, QStringLiteral("pass"), 1, false);
    QVERIFY(!viewer.server.waitFor(QStringLiteral("session_request")).isEmpty());
    QVERIFY(!viewer.client().pendingRequestId.isEmpty());
    // Nothing to dismiss without a session: the request is still pending.
    viewer.client().dismissSession();
    QVERIFY(!viewer.client().pendingRequestId.isEmpty());
    QJsonObject const request = viewer.server.last(QStringLiteral("session_request"));
    // offer() builds a message for a host, so it is turned round for the requesting side: the peer
    // becomes the target, and the pins are set to match, with the client's own as source.
    QJsonObject pending = viewer.offer(sessionIdOf(60));
    pending.insert("type", "session_pending");
    pending.remove("source_id");
    pending.insert("target_id", kPeer);
    pending.insert("source_pin", viewer.client().ownFingerprint());
    pending.insert("target_pin", kPeerPin);
    viewer.server.reply(request, pending);
    QVERIFY(!viewer.server.waitFor(QStringLiteral("session_signal")).isEmpty()); // a1, pending its ack
    // The reply gave the client a session, and its first signal has not been acknowledged, so an
    // operation is in progress. Dismissing now ends the session at once on this side, without
    // sending session_cancel.
    viewer.client().dismissSession();
    QVERIFY(viewer.harness->waitForText(QStringLiteral("Сеанс остановлен локально во время согласования.")));
    QCOMPARE(viewer.server.count(QStringLiteral("session_cancel")), 0);
    QVERIFY(viewer.client().sessionId.isEmpty());
}

void SessionMessagesTest::refusedRequestWipesPasswords()
{
    SessionHost viewer;
    QVERIFY(viewer.begin());
    // With the last argument true, the client holds the password twice while the request is
    // pending: for the session and for remembering.
    viewer.client().requestSession(kPeer, QStringLiteral("pass"), 1, true);
    QJsonObject const request = viewer.server.waitFor(QStringLiteral("session_request"));
    QVERIFY(!request.isEmpty());
    // Both must be seen filled first; otherwise finding them empty after the refusal would prove
    // nothing.
    QVERIFY(!viewer.client().sessionPassword.isEmpty());
    QVERIFY(!viewer.client().passwordToRemember.isEmpty());
    viewer.server.reply(request, {{"type", "session_error"}, {"media", false}, {"code", "TARGET_UNAVAILABLE"}});
    // Once the pending id is cleared the error has been handled, so the notice and both passwords
    // can be checked without further waiting.
    QTRY_VERIFY_WITH_TIMEOUT(viewer.client().pendingRequestId.isEmpty(), kWaitMs);
    QVERIFY(viewer.harness->notices.contains(
        QStringLiteral("Запрос не выполнен: Устройство недоступно или не принимает запросы.")));
    QVERIFY(viewer.client().sessionPassword.isEmpty());
    QVERIFY(viewer.client().passwordToRemember.isEmpty());
}

KRV_TEST_MAIN(SessionMessagesTest)
#include "test_session_messages.moc"
