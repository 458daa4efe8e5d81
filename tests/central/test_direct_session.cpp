// Two central clients through KorvaneDevCentral on the direct route: the test process moves into
// a network namespace of its own with two private addresses of one subnet, the host and the
// server on one and the viewer on the other, so the host offers a carrier and the viewer takes
// it. Nothing leaves that namespace; it ends with the process.
#include "central/central_client.h"
#include "central/direct_transport.h"
#include "tests/central/direct_namespace.h"
#include "tests/e2e/session_pair.h"
#include "tests/e2e/session_payloads.h"

#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>

using krv::CentralClient;
using krv::DirectTransport;
using krv::test::SessionPair;

namespace {

using krv::test::kDirectHostAddress;
using krv::test::kDirectViewerAddress;
QString const& kHostAddress = kDirectHostAddress;
QString const& kViewerAddress = kDirectViewerAddress;
QString const kAgreed = QStringLiteral("Разрешения согласованы. Открываем защищённый канал.");
QString const kDirectLost = QStringLiteral("Прямое соединение прервано.");
constexpr int kWaitMs = 30000;

using krv::test::move;
using krv::test::patterned;

QTcpSocket* carrierSocket(CentralClient& client)
{
    return client.directTransport ? client.directTransport->findChild<QTcpSocket*>() : nullptr;
}

// Runs the event loop as a program does, without the pauses between the checks of
// QTest::qWaitFor, so that events are handled as they come; true once `done` holds.
bool runUntil(std::function<bool()> const& done)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

} // namespace

class DirectSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void sessionRunsDirect();
    void hostilePeerTakingTheSlotLeavesTheRelay_data();
    void hostilePeerTakingTheSlotLeavesTheRelay();
    void lostDirectLinkEndsTheSession_data();
    void lostDirectLinkEndsTheSession();
    void ownStopOutlivesTheCarrier_data();
    void ownStopOutlivesTheCarrier();

private:
    // A fresh pair on the two private addresses with a direct-capable server.
    bool start();
    // Sends desktop packets of these sizes and checks that the viewer got them whole.
    void carryDesktopPackets(QList<int> const& sizes);

    std::unique_ptr<SessionPair> pair;
};

void DirectSessionTest::initTestCase()
{
    QString error;
    switch (krv::test::enterPrivateNetwork(error)) {
    case krv::test::NamespaceResult::Ready:
        break;
    case krv::test::NamespaceResult::Unavailable:
        QSKIP(
            qPrintable(QStringLiteral("no private network namespace (%1): the direct route is not tested").arg(error)));
    case krv::test::NamespaceResult::Failed:
        QFAIL(qPrintable(error));
    }
}

void DirectSessionTest::cleanup()
{
    pair.reset();
}

bool DirectSessionTest::start()
{
    pair = std::make_unique<SessionPair>();
    pair->hostAddress = kHostAddress;
    pair->viewerAddress = kViewerAddress;
    pair->server.setCertificateAddresses({kHostAddress, kViewerAddress});
    QString error;
    if (!pair->start({QStringLiteral("--listen"), QStringLiteral("0.0.0.0:0")}, &error, true)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

void DirectSessionTest::carryDesktopPackets(QList<int> const& sizes)
{
    int const before = int(pair->viewerReports.frames.size());
    for (int i = 0; i < sizes.size(); ++i) {
        QVERIFY(QTest::qWaitFor([&] { return pair->host().desktopWritable(); }, kWaitMs));
        QVERIFY(pair->host().sendDesktopFrame(patterned(sizes[i], i)));
    }
    QVERIFY(QTest::qWaitFor([&] { return pair->viewerReports.frames.size() == before + sizes.size(); }, kWaitMs));
    for (int i = 0; i < sizes.size(); ++i)
        QVERIFY2(pair->viewerReports.frames[before + i] == patterned(sizes[i], i),
                 qPrintable(QString::number(sizes[i])));
}

void DirectSessionTest::sessionRunsDirect()
{
    QVERIFY(start());
    CentralClient& viewer = pair->viewer();
    CentralClient& host = pair->host();
    QVERIFY2(pair->open(3), pair->report().constData());
    QVERIFY2(viewer.directActive && host.directActive, pair->report().constData());
    QVERIFY(!viewer.innerTls && !host.innerTls); // the relay's channel is gone
    QCOMPARE(viewer.controlSocket.localAddress().toString(), kViewerAddress);
    QByteArray const log = pair->server.log();
    QVERIFY2(log.contains(" route direct"), log.constData());
    QVERIFY2(!log.contains("relay bound"), log.constData());
    for (CentralClient* side : {&viewer, &host}) {
        QTcpSocket* socket = carrierSocket(*side);
        QVERIFY(socket);
        QCOMPARE(socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    }
    QCOMPARE(carrierSocket(viewer)->peerAddress().toString(), kHostAddress);

    carryDesktopPackets({1, 8192, 8193, 300000, 524288});
    QVERIFY(viewer.sendInput(move(100, 200)));
    QVERIFY(viewer.requestDesktopKeyframe());
    QVERIFY(QTest::qWaitFor(
        [&] { return !pair->hostReports.inputs.isEmpty() && pair->hostReports.keyframeRequests == 1; }, kWaitMs));
    QCOMPARE(pair->hostReports.inputs.first(), move(100, 200));

    // Someone else on the network knocks at the carrier's port: the listener is long closed and
    // the session goes on.
    quint16 const port = carrierSocket(host)->localPort();
    QTcpSocket stranger;
    stranger.connectToHost(QHostAddress(kHostAddress), port);
    QVERIFY(QTest::qWaitFor([&] { return stranger.state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    carryDesktopPackets({4096, 70000});
    QVERIFY(host.directActive && viewer.secureReady() && host.secureReady());

    // The viewer stops the session: both carriers go with it.
    viewer.dismissSession();
    QVERIFY2(pair->waitClosed(), pair->report().constData());
    QVERIFY(!viewer.directTransport && !host.directTransport && !viewer.directActive && !host.directActive);
}

void DirectSessionTest::hostilePeerTakingTheSlotLeavesTheRelay_data()
{
    QTest::addColumn<QByteArray>("opening");
    QTest::newRow("garbage") << QByteArray(500, '\x17');
    QTest::newRow("wrong hello") << QByteArray("GET / HTTP/1.1\r\nHost: korvane\r\n\r\n");
    QTest::newRow("silent") << QByteArray();
}

void DirectSessionTest::hostilePeerTakingTheSlotLeavesTheRelay()
{
    QFETCH(QByteArray, opening);
    QVERIFY(start());
    CentralClient& host = pair->host();
    // Right after the host starts listening, before its candidate can reach the viewer, a raw
    // peer connects to the carrier's port.
    std::unique_ptr<QTcpSocket> intruder;
    auto const notice = host.onNotice;
    host.onNotice = [&, notice](QString text) {
        notice(text);
        if (text != kAgreed)
            return;
        QTimer::singleShot(0, [&] {
            if (!host.directTransport || host.directTransport->serverPort() == 0)
                return;
            intruder = std::make_unique<QTcpSocket>();
            intruder->connectToHost(QHostAddress(kHostAddress), host.directTransport->serverPort());
            if (!opening.isEmpty())
                intruder->write(opening);
        });
    };
    QVERIFY2(pair->open(1), pair->report().constData());
    host.onNotice = notice;
    QVERIFY(intruder);
    QByteArray const log = pair->server.log();
    QVERIFY2(log.contains(" route relay"), log.constData());
    QVERIFY(!pair->viewer().directActive && !host.directActive);
    QVERIFY(pair->viewer().innerTls && host.innerTls);
    QVERIFY(QTest::qWaitFor([&] { return intruder->state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    carryDesktopPackets({10, 40000});
}

void DirectSessionTest::lostDirectLinkEndsTheSession_data()
{
    QTest::addColumn<bool>("silent");
    // The viewer's end of the carrier goes away: the host's connection is reset.
    QTest::newRow("reset") << false;
    // The link goes dead without a word: no reset reaches either end, the control connections
    // stay up, and the host has a packet on its way. The carrier must notice within a bound
    // rather than wait for the system's retransmissions to give up many minutes later.
    QTest::newRow("silently dropped") << true;
}

void DirectSessionTest::lostDirectLinkEndsTheSession()
{
    QFETCH(bool, silent);
    QVERIFY(start());
    CentralClient& viewer = pair->viewer();
    CentralClient& host = pair->host();
    QVERIFY2(pair->open(1), pair->report().constData());
    QVERIFY2(viewer.directActive && host.directActive, pair->report().constData());
    carryDesktopPackets({1000});

    QTcpSocket* socket = carrierSocket(silent ? host : viewer);
    QVERIFY(socket);
    if (silent) {
        QString error;
        if (!krv::test::dropTcpPort(socket->localPort(), error))
            QSKIP(qPrintable(QStringLiteral("the carrier's packets cannot be dropped here (%1)").arg(error)));
        QVERIFY(host.sendDesktopFrame(patterned(300000, 5)));
    } else {
        socket->abort();
    }
    // A committed carrier has no fall-back to the relay.
    bool const lost = pair->hostHarness->waitForText(kDirectLost, kWaitMs);
    if (silent)
        krv::test::restoreRoutes();
    QVERIFY2(lost, pair->report().constData());
    QVERIFY2(pair->waitClosed(), pair->report().constData());
    QVERIFY(!host.directActive && !host.directTransport && !viewer.directActive);
    QVERIFY(!host.secureReady() && !viewer.secureReady());
    QVERIFY(!host.sendDesktopFrame(patterned(100, 1)));
}

void DirectSessionTest::ownStopOutlivesTheCarrier_data()
{
    QTest::addColumn<bool>("hostEnds");
    QTest::addColumn<bool>("streaming"); // the host has a desktop packet on its way
    QTest::newRow("host ends") << true << false;
    QTest::newRow("viewer ends") << false << false;
    QTest::newRow("viewer ends while the host streams") << false << true;
}

// One side stops the session; the other, told first, closes its end of the carrier before the
// stop's answer reaches the ending side, or still has desktop records on the way. Both are what
// the stop leaves behind: the ending side keeps its control connection.
void DirectSessionTest::ownStopOutlivesTheCarrier()
{
    QFETCH(bool, hostEnds);
    QFETCH(bool, streaming);
    QVERIFY(start());
    QVERIFY2(pair->open(1), pair->report().constData());
    CentralClient& ending = hostEnds ? pair->host() : pair->viewer();
    CentralClient& other = hostEnds ? pair->viewer() : pair->host();
    QVERIFY2(ending.directActive && other.directActive, pair->report().constData());
    quint16 const control = ending.controlSocket.localPort();
    qsizetype const logBefore = pair->server.log().size();

    if (streaming)
        QVERIFY(pair->host().sendDesktopFrame(patterned(524288, 7)));
    ending.dismissSession();
    QVERIFY(ending.pendingSessionOp == QLatin1String("session_stop"));
    if (!streaming)
        other.directTransport->close();
    QVERIFY2(runUntil([&] { return ending.sessionId.isEmpty() && other.sessionId.isEmpty(); }),
             pair->report().constData());
    QVERIFY2(ending.sessionAvailable() && ending.controlSocket.localPort() == control, pair->report().constData());
    QByteArray const since = pair->server.log().mid(logBefore);
    QVERIFY2(since.contains(" closed: stopped") && !since.contains(" offline"), since.constData());
}

QTEST_GUILESS_MAIN(DirectSessionTest)
#include "test_direct_session.moc"
