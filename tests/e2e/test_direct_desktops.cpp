// Two desktop programs on two hosts, on the direct route: this test moves into a network
// namespace of its own, where KorvaneDevCentral and the host program run, and runs the viewer
// program in a second namespace joined to the first by one veth pair, each program with a HOME
// and an X server of its own. The server's messages reach the viewer later than the host, through
// a proxy that holds them back, so the host learns the route first and streams before the viewer
// commits. The session must still go direct, show the host's screen and carry the viewer's input;
// a link cut under a running session, by a reset or by silence, ends that session and nothing
// more: both programs stay registered and take the next session. Skipped where the namespaces
// cannot be made.
#include "tests/e2e/desktop_deployment.h"
#include "tests/e2e/split_network.h"
#include "tests/e2e/target_screen.h"
#include "tests/support/test_environment.h"

#include <QTest>

#include <memory>

using namespace krv::test;

namespace {

constexpr char kPassword[] = "two-hosts-session-pass";
// How long a cut link may take to end the session: a reset at once; silence once the link watch
// gives up on the unanswered bytes or probes (about 10 s), with room for a loaded machine.
constexpr int kCutEndsWithinMs = 60000;

} // namespace

class DirectDesktopsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        NamespaceResult const entered = network.enter(error);
        QVERIFY2(entered != NamespaceResult::Failed, qPrintable(error));
        if (entered == NamespaceResult::Unavailable)
            QSKIP(qPrintable(
                QStringLiteral("no private network namespace (%1): the two hosts are not tested").arg(error)));
        DesktopDeployment::Options options;
        options.name = QStringLiteral("two-hosts");
        options.directRoute = true;
        options.network = &network;
        options.split = true;
        QVERIFY2(run.start(options, TestEnvironment::display(), error), qPrintable(error));
        QCOMPARE(run.host().command(QStringLiteral("access %1 3 unattended").arg(kPassword)),
                 QStringLiteral("access unattended"));
        QVERIFY(target.cover());
    }

    void lateServerStillGoesDirect_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::newRow("server 300 ms farther from the viewer") << 300;
        QTest::newRow("server 800 ms farther from the viewer") << 800;
    }

    void lateServerStillGoesDirect()
    {
        QFETCH(int, delayMs);
        run.viewerRoad.setDelay(delayMs);
        int const before = sessionsOnTheDirectRoute();
        openSession();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(sessionsOnTheDirectRoute(), before + 1);
        checkPicture(run.viewer());
        if (QTest::currentTestFailed())
            return;
        checkInput(run.viewer(), target);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(run.viewer().command(QStringLiteral("end")), QStringLiteral("ended"));
        QCOMPARE(run.viewer().command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
        QCOMPARE(run.host().command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
    }

    void cutLinkEndsOnlyTheSession_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("reset") << false;
        QTest::newRow("silently dropped") << true;
    }

    void cutLinkEndsOnlyTheSession()
    {
        QFETCH(bool, silent);
        run.viewerRoad.setDelay(300);
        openSession();
        if (QTest::currentTestFailed())
            return;
        checkPicture(run.viewer());
        if (QTest::currentTestFailed())
            return;
        QList<quint16> const carrier = carrierPorts();
        QVERIFY2(carrier.size() == 1, qPrintable(QStringLiteral("%1 carrier connections").arg(carrier.size())));
        int const stops = int(run.server.log().count(" closed: stopped"));

        QString error;
        if (silent) {
            if (!dropTcpPort(carrier.first(), error))
                QSKIP(qPrintable(QStringLiteral("the carrier's packets cannot be dropped here (%1)").arg(error)));
        } else {
            QVERIFY2(SplitNetwork::resetPort(carrier.first(), error), qPrintable(error));
        }
        // The committed carrier has no relay to fall back to: the session ends, from both sides.
        QString const viewerClosed = run.viewer().command(QStringLiteral("wait-closed"), kCutEndsWithinMs);
        QString const hostClosed = run.host().command(QStringLiteral("wait-closed"), kCutEndsWithinMs);
        if (silent)
            restoreRoutes();
        QCOMPARE(viewerClosed, QStringLiteral("closed"));
        QCOMPARE(hostClosed, QStringLiteral("closed"));
        QByteArray const log = run.server.log();
        QVERIFY2(log.count(" closed: stopped") == stops + 1 && !log.contains("peer_disconnected") &&
                     !log.contains(" offline"),
                 log.constData());

        // Nothing but the session went: both programs are still registered on their first
        // connections and the next session goes direct again.
        QVERIFY(run.viewer().command(QStringLiteral("registered")).startsWith(QLatin1String("id ")));
        QVERIFY(run.host().command(QStringLiteral("registered")).startsWith(QLatin1String("id ")));
        int const before = sessionsOnTheDirectRoute();
        openSession();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(sessionsOnTheDirectRoute(), before + 1);
        QCOMPARE(run.host().command(QStringLiteral("end")), QStringLiteral("ended"));
        QCOMPARE(run.host().command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
        QCOMPARE(run.viewer().command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
    }

private:
    // The viewer asks; the host's unattended access takes the session; both carriers secure.
    void openSession()
    {
        QCOMPARE(run.viewer().command(QStringLiteral("connect %1 %2").arg(run.hostId(), kPassword)),
                 QStringLiteral("requested ") + run.hostId());
        QCOMPARE(run.viewer().command(QStringLiteral("wait-secure")), QStringLiteral("secure"));
        QCOMPARE(run.host().command(QStringLiteral("wait-secure")), QStringLiteral("secure"));
    }

    // Sessions both programs logged as started on the direct route.
    int sessionsOnTheDirectRoute()
    {
        int const host = int(run.host()
                                 .log("session-state.log")
                                 .count(" role=host route=P2P Direct secure=1 input=1 "
                                        "reason=host_secure_start\n"));
        int const viewer = int(run.viewer()
                                   .log("session-state.log")
                                   .count(" role=viewer route=P2P Direct secure=1 input=1 "
                                          "reason=viewer_secure_start\n"));
        return host == viewer ? host : -1;
    }

    // The host's end of each connection from the host to the viewer other than the viewer's road
    // to the server: the direct carrier's.
    QList<quint16> carrierPorts()
    {
        QList<quint16> ports = SplitNetwork::establishedPorts();
        ports.removeAll(run.viewerRoad.port());
        return ports;
    }

    SplitNetwork network;
    DesktopDeployment run;
    TargetWindow target;
};

KRV_TEST_XVFB_MAIN(DirectDesktopsTest)
#include "test_direct_desktops.moc"
