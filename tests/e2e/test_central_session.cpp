// Two desktop programs in central mode, each with a HOME of its own, and KorvaneDevCentral, on
// each route a session can take. The host runs on this test's private Xvfb, where the test also
// shows a picture of four coloured quarters that records the clicks and keys it receives; the
// viewer runs on a second private Xvfb. The viewer asks for a session, the host's owner accepts
// (or unattended access does), the viewer's screen must show the host's picture, a click and
// typed text in the viewer must reach the test window, and the session ends from either side
// with both logs written. On the relay route everything runs on loopback; on the direct route
// the server and the host run on one host and the viewer on another, two network namespaces
// joined by one link (skipped where they cannot be made).
#include "tests/e2e/desktop_deployment.h"
#include "tests/e2e/split_network.h"
#include "tests/e2e/target_screen.h"
#include "tests/support/test_environment.h"

#include <QFileInfo>
#include <QTest>

#include <map>
#include <memory>

using namespace krv::test;

namespace {

constexpr char kPassword[] = "demo-session-pass-42";
QString const kRelay = QStringLiteral("Relay");
QString const kDirect = QStringLiteral("P2P Direct");

} // namespace

class CentralSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        NamespaceResult const entered = network.enter(error);
        QVERIFY2(entered != NamespaceResult::Failed, qPrintable(error));
        if (entered == NamespaceResult::Unavailable)
            networkMissing = error;
        QVERIFY(target.cover());
    }

    void attendedSession_data() { routes(); }
    void attendedSession()
    {
        QFETCH(QString, route);
        DesktopDeployment* run = deployment(route);
        if (!run)
            return;
        PeerProcess& host = run->host();
        PeerProcess& viewer = run->viewer();
        showAndControl(*run, false);
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(viewer.command(QStringLiteral("end")), QStringLiteral("ended"));
        QCOMPARE(viewer.command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
        QCOMPARE(host.command(QStringLiteral("wait-closed")), QStringLiteral("closed"));

        QByteArray const hostLog = host.log("session-state.log");
        QByteArray const viewerLog = viewer.log("session-state.log");
        QByteArray const on = QStringLiteral(" route=%1 secure=1 input=1 ").arg(route).toUtf8();
        QVERIFY2(hostLog.contains(" role=host" + on + "reason=host_secure_start\n"), hostLog.constData());
        // The host's 1920x1080 screen fits the cap of a high-resolution session.
        QVERIFY2(hostLog.contains(" reason=first_frame_sent size=1920x1080 bytes="), hostLog.constData());
        QVERIFY2(viewerLog.contains(" role=viewer" + on + "reason=viewer_secure_start\n"), viewerLog.constData());
        QVERIFY2(viewerLog.contains(" reason=first_frame_received size=1920x1080 bytes="), viewerLog.constData());
        for (PeerProcess* side : {&host, &viewer}) {
            QByteArray const console = side->log("console-state.log");
            QVERIFY2(console.contains(" desktop=ordinary pending_before=0 pending_after=0 "), console.constData());
            // Session times, roles and routes are the user's alone: the logs and their folders.
            QString const folder = side->dataFolder();
            for (QString const& path : {folder + QStringLiteral("/session-state.log"),
                                        folder + QStringLiteral("/console-state.log"), folder,
                                        QFileInfo(folder).path()})
                QVERIFY2(isOwnerOnly(path), qPrintable(path));
        }
    }

    void unattendedSessionEndedByHost_data() { routes(); }
    void unattendedSessionEndedByHost()
    {
        QFETCH(QString, route);
        DesktopDeployment* run = deployment(route);
        if (!run)
            return;
        PeerProcess& host = run->host();
        PeerProcess& viewer = run->viewer();
        showAndControl(*run, true);
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(host.command(QStringLiteral("end")), QStringLiteral("ended"));
        QCOMPARE(host.command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
        QCOMPARE(viewer.command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
        // Both logs hold the second session too: its start on this route and its first picture.
        QByteArray const hostLog = host.log("session-state.log");
        QByteArray const viewerLog = viewer.log("session-state.log");
        QByteArray const on = QStringLiteral(" route=%1 ").arg(route).toUtf8();
        QCOMPARE(hostLog.count(on + "secure=1 input=1 reason=host_secure_start\n"), 2);
        QCOMPARE(hostLog.count(" reason=first_frame_sent size=1920x1080 bytes="), 2);
        QCOMPARE(viewerLog.count(on + "secure=1 input=1 reason=viewer_secure_start\n"), 2);
        QCOMPARE(viewerLog.count(" reason=first_frame_received size=1920x1080 bytes="), 2);
    }

private:
    // The host's owner sets the access password, the viewer asks for a session with control, and
    // the host's owner accepts it (or, `unattended`, nobody does); then the viewer's screen must
    // show the host's and its click and typed text must reach it. Records a failure otherwise.
    void showAndControl(DesktopDeployment& run, bool unattended)
    {
        PeerProcess& host = run.host();
        PeerProcess& viewer = run.viewer();
        QString const mode = unattended ? QStringLiteral("unattended") : QStringLiteral("attended");
        QCOMPARE(host.command(QStringLiteral("access %1 3 %2").arg(kPassword, mode)), QStringLiteral("access ") + mode);
        QCOMPARE(viewer.command(QStringLiteral("connect %1 %2").arg(run.hostId(), kPassword)),
                 QStringLiteral("requested ") + run.hostId());
        if (!unattended)
            QCOMPARE(host.command(QStringLiteral("accept")), QStringLiteral("accepted"));
        QCOMPARE(viewer.command(QStringLiteral("wait-secure")), QStringLiteral("secure"));
        QCOMPARE(host.command(QStringLiteral("wait-secure")), QStringLiteral("secure"));
        checkPicture(viewer);
        if (QTest::currentTestFailed())
            return;
        checkInput(viewer, target);
    }

    static void routes()
    {
        QTest::addColumn<QString>("route");
        QTest::newRow("relay") << kRelay;
        QTest::newRow("direct") << kDirect;
    }

    // The programs and server of `route`, started at its first use; null when that failed or the
    // route cannot run here (the test is then failed or skipped).
    DesktopDeployment* deployment(QString const& route)
    {
        bool const direct = route == kDirect;
        if (direct && !network.ready()) {
            QTest::qSkip(qPrintable(QStringLiteral("no private network namespace (%1): the direct route is not tested")
                                        .arg(networkMissing)),
                         __FILE__, __LINE__);
            return nullptr;
        }
        std::unique_ptr<DesktopDeployment>& run = deployments[route];
        if (run)
            return run.get();
        run = std::make_unique<DesktopDeployment>();
        DesktopDeployment::Options options;
        options.name = direct ? QStringLiteral("direct") : QStringLiteral("relay");
        options.directRoute = direct;
        options.network = &network;
        options.split = direct;
        QString error;
        if (!run->start(options, TestEnvironment::display(), error)) {
            run.reset();
            QTest::qFail(qPrintable(error), __FILE__, __LINE__);
            return nullptr;
        }
        // The test's picture covers the host's whole screen, above the new host's own window.
        if (!target.cover()) {
            QTest::qFail("the host's screen cannot be covered", __FILE__, __LINE__);
            return nullptr;
        }
        return run.get();
    }

    SplitNetwork network;
    QString networkMissing;
    TargetWindow target;
    std::map<QString, std::unique_ptr<DesktopDeployment>> deployments;
};

KRV_TEST_XVFB_MAIN(CentralSessionTest)
#include "test_central_session.moc"
