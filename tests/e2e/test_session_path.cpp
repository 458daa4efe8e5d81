// A viewer and a host through KorvaneDevCentral: the owner's and the policy's decisions, the
// password exchange and its limits, desktop packets and viewer records over the relay with
// inner TLS, the rate limits, every way a session ends, and trusted peer keys.
#include "central/central_client.h"
#include "central/monotonic_clock.h"
#include "security/inner_tls.h"
#include "tests/e2e/session_pair.h"
#include "tests/e2e/session_payloads.h"
#include "tests/support/tcp_low_delay.h"
#include "tests/support/test_environment.h"

#include <QRandomGenerator>
#include <QtTest>

#include <unistd.h>

using krv::CentralClient;
using krv::MonotonicClock;
using krv::RemoteInput;
using krv::test::SessionPair;

namespace {

QString const kAllow = QStringLiteral("Пароль подтверждён. Разрешите просмотр вашего экрана.");
QString const kReviewWait = QStringLiteral("Пароль подтверждён. Ожидаем согласия удалённого пользователя.");
QString const kAgreed = QStringLiteral("Разрешения согласованы. Открываем защищённый канал.");
QString const kPasswordFailed = QStringLiteral("Пароль не подтверждён.");
QString const kStopped = QStringLiteral("Сеанс завершён.");
QString const kRejected = QStringLiteral("В подключении отказано.");
QString const kPeerGone = QStringLiteral("Соединение прервано.");

// A settable clock for the rate limits; both clients in this process read it.
qint64 fakeNow = 1'000'000;

using krv::test::move;
using krv::test::patterned;

} // namespace

class SessionPathTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void acceptedSessionCarriesDesktopAndInput();
    void everySessionSocketHasLowDelay();
    void refusedDesktopPacketIsNotReportedQueued();
    void unattendedDecision_data();
    void unattendedDecision();
    void wrongPasswordAndAttemptLimit();
    void rememberedPasswordOnlyAfterVerification();
    void endings_data();
    void endings();
    void trustedPeerKeys_data();
    void trustedPeerKeys();
    void directCapableServerSettlesOnRelay();

private:
    std::unique_ptr<SessionPair> pair;
    // Starts a fresh pair unless one runs with the same server arguments.
    bool ready(QStringList const& arguments = {}, bool directFeature = false);
    QStringList arguments_;
    bool directFeature_ = false;
};

void SessionPathTest::initTestCase()
{
    MonotonicClock::setSourceForTesting([] { return fakeNow; });
}

void SessionPathTest::cleanup()
{
    // Each test leaves both sides without a session, so the next one starts clean.
    if (!pair)
        return;
    if (!pair->viewer().sessionId.isEmpty() && pair->viewer().pendingRequestId.isEmpty())
        pair->viewer().dismissSession();
    if (!pair->waitClosed(15000) || pair->viewer().phase != QLatin1String("online") ||
        pair->host().phase != QLatin1String("online"))
        pair.reset();
}

bool SessionPathTest::ready(QStringList const& arguments, bool directFeature)
{
    if (pair && arguments == arguments_ && directFeature == directFeature_)
        return true;
    pair.reset();
    pair = std::make_unique<SessionPair>();
    arguments_ = arguments;
    directFeature_ = directFeature;
    QString error;
    if (!pair->start(arguments, &error, directFeature)) {
        qWarning("%s", qPrintable(error));
        pair.reset();
        return false;
    }
    return true;
}

void SessionPathTest::acceptedSessionCarriesDesktopAndInput()
{
    QVERIFY(ready());
    auto& viewer = pair->viewer();
    auto& host = pair->host();
    QVERIFY(viewer.inputAdvertised && host.inputAdvertised);
    QVERIFY2(pair->open(3), pair->report().constData());
    for (auto* side : {pair->viewerHarness.get(), pair->hostHarness.get()})
        QVERIFY2(side->notices.contains(kAgreed), qPrintable(side->notices.join(QLatin1Char('|'))));
    QVERIFY(pair->viewerHarness->notices.contains(kReviewWait));
    QCOMPARE(viewer.agreedRights, 3);
    QCOMPARE(host.agreedRights, 3);
    QVERIFY(viewer.inputSession());
    // Agreement needs both sides' EC-JPAKE confirmation; the server saw it and both binds.
    QByteArray const log = pair->server.log();
    QVERIFY2(log.contains("agreed with rights 3"), log.constData());
    QVERIFY2(log.contains("relay bound for the host") && log.contains("relay bound for the viewer"), log.constData());

    // Desktop packets arrive whole and in order; the host keeps one in flight.
    QList<int> const sizes{1, 8192, 8193, 40960, 524288};
    for (int i = 0; i < sizes.size(); ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(host.desktopWritable(), 20000);
        QVERIFY(host.sendDesktopFrame(patterned(sizes[i], i)));
        if (!host.pendingFrame.isEmpty())
            QVERIFY(!host.sendDesktopFrame(patterned(1, 99))); // one packet in flight
    }
    QTRY_COMPARE_WITH_TIMEOUT(pair->viewerReports.frames.size(), sizes.size(), 30000);
    for (int i = 0; i < sizes.size(); ++i)
        QVERIFY2(pair->viewerReports.frames[i] == patterned(sizes[i], i), qPrintable(QString::number(sizes[i])));
    QTRY_VERIFY_WITH_TIMEOUT(host.desktopWritable(), 20000);
    QVERIFY(!host.sendDesktopFrame(patterned(524289, 0)));
    QVERIFY(!host.sendDesktopFrame(QByteArray()));
    QVERIFY(!viewer.sendDesktopFrame(patterned(10, 0)));

    // Input records reach the host; invalid ones are refused at the viewer.
    QVERIFY(viewer.sendInput(move(100, 200)));
    RemoteInput wheel;
    wheel.type = RemoteInput::Wheel;
    wheel.a = 0;
    QVERIFY(!viewer.sendInput(wheel));
    QTRY_COMPARE_WITH_TIMEOUT(pair->hostReports.inputs.size(), 1, 20000);
    QCOMPARE(pair->hostReports.inputs.first(), move(100, 200));
    QVERIFY(!host.sendInput(move(1, 1)));

    // The 241st record within one second is dropped; the session stays up.
    pair->hostReports.inputs.clear();
    fakeNow += 5000;
    int sent = 0;
    while (sent < 241) {
        if (viewer.sendInput(move(sent, 1)))
            ++sent;
        else
            QTest::qWait(5);
        QVERIFY(viewer.secureReady());
    }
    QTRY_COMPARE_WITH_TIMEOUT(pair->hostReports.inputs.size(), 240, 20000);
    QTest::qWait(200);
    QCOMPARE(pair->hostReports.inputs.size(), 240);
    QCOMPARE(pair->hostReports.inputs.last(), move(239, 1));
    QVERIFY(host.secureReady() && viewer.secureReady());
    fakeNow += 1000; // a new window
    QVERIFY(viewer.sendInput(move(7, 7)));
    QTRY_COMPARE_WITH_TIMEOUT(pair->hostReports.inputs.size(), 241, 20000);
    QCOMPARE(pair->hostReports.inputs.last(), move(7, 7));

    // Keyframe requests: the viewer sends one per 2000 ms.
    QVERIFY(viewer.requestDesktopKeyframe());
    QTRY_COMPARE_WITH_TIMEOUT(pair->hostReports.keyframeRequests, 1, 20000);
    fakeNow += 1999;
    QVERIFY(!viewer.requestDesktopKeyframe());
    fakeNow += 1;
    QVERIFY(viewer.requestDesktopKeyframe());
    QTRY_COMPARE_WITH_TIMEOUT(pair->hostReports.keyframeRequests, 2, 20000);
    // The host admits one per 1500 ms: a viewer that ignores its own limit ends the session.
    fakeNow += 1500;
    viewer.keyframeRequestClock.invalidate();
    QVERIFY(viewer.requestDesktopKeyframe());
    QTRY_COMPARE_WITH_TIMEOUT(pair->hostReports.keyframeRequests, 3, 20000);
    fakeNow += 1499;
    viewer.keyframeRequestClock.invalidate();
    pair->clearNotices();
    QVERIFY(viewer.requestDesktopKeyframe());
    QVERIFY2(pair->waitClosed(), pair->report().constData());
    QCOMPARE(pair->hostReports.keyframeRequests, 3);
    // The host aborts its relay socket before it stops the session, so the server may close
    // the session for the broken relay first.
    for (auto* side : {pair->viewerHarness.get(), pair->hostHarness.get()})
        QVERIFY2(side->notices.contains(kStopped) || side->notices.contains(kPeerGone), pair->report().constData());
}

// Both clients' control and relay sockets live in this process, the server's accepted ones in
// its own: every connected TCP socket of either must have TCP_NODELAY set.
void SessionPathTest::everySessionSocketHasLowDelay()
{
    QVERIFY(ready());
    QVERIFY2(pair->open(1), pair->report().constData());
    krv::test::TcpLowDelay const clients = krv::test::tcpLowDelayOf(getpid());
    QVERIFY2(clients.error.isEmpty(), qPrintable(clients.error));
    QVERIFY2(clients.connected >= 4, QByteArray::number(clients.connected).constData());
    QCOMPARE(clients.lowDelay, clients.connected);
    krv::test::TcpLowDelay const server = krv::test::tcpLowDelayOf(pid_t(pair->server.pid()));
    if (server.connected == 0 && !server.error.isEmpty())
        QSKIP(qPrintable(QStringLiteral("the server's sockets cannot be read here: ") + server.error));
    QVERIFY2(server.error.isEmpty(), qPrintable(server.error));
    QVERIFY2(server.connected >= 4, QByteArray::number(server.connected).constData());
    QCOMPARE(server.lowDelay, server.connected);
}

void SessionPathTest::refusedDesktopPacketIsNotReportedQueued()
{
    QVERIFY(ready());
    auto& host = pair->host();
    fakeNow += 120000;
    pair->viewerReports.frames.clear();
    QVERIFY2(pair->open(1), pair->report().constData());
    QTRY_VERIFY_WITH_TIMEOUT(host.desktopWritable(), 20000);
    // TLS bytes written but not yet flushed fill the channel's send backlog just past its limit
    // (and below the buffer's size), so the channel refuses the packet's first fragment and
    // the carrier fails during the drain.
    QByteArray const filler(14000, 'x');
    for (qsizetype queued = 0; queued <= krv::InnerTls::kSendPendingLimit; queued += filler.size())
        QVERIFY(host.innerTls->writeRawForTesting(filler));
    QVERIFY(host.innerTls->ready());
    QVERIFY(!host.sendDesktopFrame(patterned(40960, 3)));
    QVERIFY(host.pendingFrame.isEmpty());
    QVERIFY(!host.secureReady());
    QVERIFY2(pair->waitClosed(), pair->report().constData());
    QVERIFY(pair->viewerReports.frames.isEmpty());
}

void SessionPathTest::unattendedDecision_data()
{
    QTest::addColumn<bool>("autoAccept");
    QTest::addColumn<int>("policy");
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("agreed");
    QTest::newRow("auto-accept view and control") << true << 3 << 3 << 3;
    QTest::newRow("auto-accept within a view policy") << true << 1 << 3 << 1;
    QTest::newRow("auto-accept refused by the window") << false << 3 << 3 << 0;
}

void SessionPathTest::unattendedDecision()
{
    QFETCH(bool, autoAccept);
    QFETCH(int, policy);
    QFETCH(int, requested);
    QFETCH(int, agreed);
    QVERIFY(ready());
    QVERIFY(pair->setUnattended(true, policy));
    pair->hostReports.autoAccept = autoAccept;
    pair->clearNotices();
    pair->viewer().requestSession(pair->hostId(), QString::fromLatin1(SessionPair::kPassword), requested, false);
    if (agreed) {
        QVERIFY2(pair->waitSecure(), pair->report().constData());
        QCOMPARE(pair->viewer().agreedRights, agreed);
        QCOMPARE(pair->host().agreedRights, agreed);
        QVERIFY(!pair->hostHarness->notices.contains(kAllow));
    } else {
        QVERIFY(SessionPair::waitNotice(*pair->viewerHarness, kRejected));
        QVERIFY2(pair->waitClosed(), pair->report().constData());
        QVERIFY(!pair->hostHarness->notices.contains(kAllow));
    }
    pair->hostReports.autoAccept = true;
    pair->viewer().dismissSession();
    QVERIFY2(pair->waitClosed(), pair->report().constData());
    QVERIFY(pair->setUnattended(false, 1));
}

void SessionPathTest::wrongPasswordAndAttemptLimit()
{
    QVERIFY(ready());
    auto& host = pair->host();
    host.attemptTimes.clear();
    for (int attempt = 1; attempt <= 9; ++attempt) {
        pair->clearNotices();
        pair->viewer().requestSession(pair->hostId(), QStringLiteral("wrong-password"), 1, false);
        QVERIFY(SessionPair::waitNotice(*pair->viewerHarness, kPasswordFailed));
        QVERIFY(SessionPair::waitNotice(*pair->hostHarness, kPasswordFailed));
        QVERIFY2(pair->waitClosed(), pair->report().constData());
        QCOMPARE(host.attemptTimes.size(), std::min(attempt, 8));
        fakeNow += 10;
    }
    // The ninth within 60 s was refused before any exchange step; after the window it works.
    fakeNow += 60000;
    QVERIFY2(pair->open(1), pair->report().constData());
    QCOMPARE(host.attemptTimes.size(), 1);
}

void SessionPathTest::rememberedPasswordOnlyAfterVerification()
{
    QVERIFY(ready());
    auto& viewer = pair->viewer();
    viewer.forgetPassword(pair->hostId());
    pair->viewerReports.passwordsSaved.clear();
    fakeNow += 120000;
    pair->clearNotices();
    viewer.requestSession(pair->hostId(), QStringLiteral("not-the-password"), 1, true);
    QVERIFY(SessionPair::waitNotice(*pair->viewerHarness, kPasswordFailed));
    QVERIFY2(pair->waitClosed(), pair->report().constData());
    QVERIFY(pair->viewerReports.passwordsSaved.isEmpty());
    QVERIFY(viewer.rememberedPassword(pair->hostId()).isEmpty());

    pair->clearNotices();
    viewer.requestSession(pair->hostId(), QString::fromLatin1(SessionPair::kPassword), 1, true);
    QVERIFY(SessionPair::waitNotice(*pair->hostHarness, kAllow));
    QCOMPARE(pair->viewerReports.passwordsSaved.size(), 1);
    QCOMPARE(pair->viewerReports.passwordsSaved.first(), qMakePair(pair->hostId(), true));
    QCOMPARE(viewer.rememberedPassword(pair->hostId()), QString::fromLatin1(SessionPair::kPassword));
    QVERIFY(viewer.passwordToRemember.isEmpty());
}

void SessionPathTest::endings_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("viewerNotice");
    QTest::addColumn<QString>("hostNotice");
    QTest::newRow("host stops") << "stop" << kStopped << kStopped;
    QTest::newRow("viewer stops") << "viewer stop" << kStopped << kStopped;
    QTest::newRow("owner rejects") << "reject" << kRejected << kRejected;
    QTest::newRow("viewer cancels") << "cancel" << "Запрос завершён: cancelled" << "Запрос завершён: cancelled";
    QTest::newRow("nobody decides in time") << "expire" << "Истекло время ожидания." << "Истекло время ожидания.";
    QTest::newRow("viewer drops away") << "drop" << "" << "Соединение прервано.";
}

void SessionPathTest::endings()
{
    QFETCH(QString, ending);
    QFETCH(QString, viewerNotice);
    QFETCH(QString, hostNotice);
    QVERIFY(ready({QStringLiteral("--session-ttl"), QStringLiteral("4")}));
    auto& viewer = pair->viewer();
    auto& host = pair->host();
    fakeNow += 120000;
    pair->clearNotices();
    // The control connections each side registered on; an ending keeps them (only the viewer
    // that drops away loses its own).
    quint16 const viewerControl = viewer.controlSocket.localPort();
    quint16 const hostControl = host.controlSocket.localPort();
    qsizetype const logBefore = pair->server.log().size();
    if (ending == QLatin1String("stop") || ending == QLatin1String("viewer stop")) {
        QVERIFY2(pair->open(1), pair->report().constData());
        (ending == QLatin1String("stop") ? host : viewer).dismissSession();
    } else {
        viewer.requestSession(pair->hostId(), QString::fromLatin1(SessionPair::kPassword), 1, false);
        QVERIFY(SessionPair::waitNotice(*pair->hostHarness, kAllow));
        QVERIFY(SessionPair::waitNotice(*pair->viewerHarness, kReviewWait));
        if (ending == QLatin1String("reject"))
            host.dismissSession();
        else if (ending == QLatin1String("cancel"))
            viewer.dismissSession();
        else if (ending == QLatin1String("drop"))
            viewer.stop();
    }
    QVERIFY(pair->waitClosed(20000));
    if (!viewerNotice.isEmpty())
        QVERIFY2(SessionPair::waitNotice(*pair->viewerHarness, viewerNotice),
                 qPrintable(pair->viewerHarness->notices.join(QLatin1Char('|'))));
    QVERIFY2(SessionPair::waitNotice(*pair->hostHarness, hostNotice),
             qPrintable(pair->hostHarness->notices.join(QLatin1Char('|'))));
    QVERIFY(!viewer.secureReady() && !host.secureReady());
    QVERIFY(!viewer.innerTls && !host.innerTls);
    QVERIFY2(host.sessionAvailable() && host.controlSocket.localPort() == hostControl, pair->report().constData());
    if (ending != QLatin1String("drop")) {
        QVERIFY2(viewer.sessionAvailable() && viewer.controlSocket.localPort() == viewerControl,
                 pair->report().constData());
        QByteArray const since = pair->server.log().mid(logBefore);
        QVERIFY2(!since.contains(" offline") && !since.contains(" registered from "), since.constData());
    }

    if (ending == QLatin1String("drop")) {
        viewer.start();
        QTRY_VERIFY_WITH_TIMEOUT(viewer.sessionAvailable(), 30000);
    }
    // The next session works.
    QVERIFY2(pair->open(1), pair->report().constData());
    viewer.dismissSession();
    QVERIFY2(pair->waitClosed(), pair->report().constData());
}

void SessionPathTest::trustedPeerKeys_data()
{
    QTest::addColumn<bool>("atHost");
    QTest::addColumn<bool>("matching");
    QTest::newRow("viewer holds another key for the host") << false << false;
    QTest::newRow("host holds another key for the viewer") << true << false;
    QTest::newRow("viewer holds the host's key") << false << true;
}

void SessionPathTest::trustedPeerKeys()
{
    QFETCH(bool, atHost);
    QFETCH(bool, matching);
    QVERIFY(ready());
    CentralClient& holder = atHost ? pair->host() : pair->viewer();
    CentralClient& other = atHost ? pair->viewer() : pair->host();
    QString const otherId = other.storedId();
    QString const otherPin = other.ownFingerprint();
    QString const wrongPin = QString(otherPin).replace(0, 4, otherPin.startsWith(QLatin1String("ffff"))
                                                                  ? QStringLiteral("0000")
                                                                  : QStringLiteral("ffff"));
    QString const stored = matching ? otherPin : wrongPin;
    QVERIFY(holder.rememberVerifiedPeer(otherId, stored));
    fakeNow += 120000;
    pair->clearNotices();
    if (matching) {
        QVERIFY2(pair->open(1), pair->report().constData());
    } else {
        pair->viewer().requestSession(pair->hostId(), QString::fromLatin1(SessionPair::kPassword), 1, false);
        auto& holderHarness = atHost ? *pair->hostHarness : *pair->viewerHarness;
        QString const refusal = QStringLiteral("Ключ устройства ") + otherId +
                                QStringLiteral(" не совпадает с ключом доверенного устройства, сеанс отклонён.");
        QVERIFY2(SessionPair::waitNotice(holderHarness, refusal), qPrintable(holderHarness.notices.join('|')));
        QVERIFY2(pair->waitClosed(), pair->report().constData());
        QVERIFY(!pair->hostHarness->notices.contains(kAllow));
    }
    QCOMPARE(holder.verifiedPeerFingerprint(otherId), stored);
    pair->viewer().dismissSession();
    QVERIFY2(pair->waitClosed(), pair->report().constData());
    QVERIFY(holder.forgetVerifiedPeer(otherId, stored));
}

void SessionPathTest::directCapableServerSettlesOnRelay()
{
    // Both devices offer the direct route, so the server waits for the route before the relay
    // may be bound; on loopback the host has no private address to offer a carrier on, reports
    // so, and the session takes the relay with its direct state cleared.
    QVERIFY(ready({}, true));
    QVERIFY(pair->viewer().serverDirectTcpV1);
    fakeNow += 120000;
    QVERIFY2(pair->open(1), pair->report().constData());
    QVERIFY(!pair->viewer().sessionDirectTcpV1 && !pair->host().sessionDirectTcpV1);
    QVERIFY(!pair->viewer().directActive && !pair->host().directActive);
    QVERIFY(!pair->viewer().directTransport && !pair->host().directTransport);
    QByteArray const log = pair->server.log();
    QVERIFY2(log.contains(" route relay"), log.constData());
    QTRY_VERIFY_WITH_TIMEOUT(pair->host().desktopWritable(), 20000);
    QVERIFY(pair->host().sendDesktopFrame(patterned(20000, 5)));
    QTRY_COMPARE_WITH_TIMEOUT(pair->viewerReports.frames.size(), 1, 20000);
    QCOMPARE(pair->viewerReports.frames.first(), patterned(20000, 5));
}

KRV_TEST_MAIN(SessionPathTest)
#include "test_session_path.moc"
