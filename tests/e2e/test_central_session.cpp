// Two desktop programs in central mode, each with a HOME of its own, and KorvaneDevCentral on
// loopback. The host runs on this test's private Xvfb, where the test also shows a picture of
// four coloured quarters that records the clicks and keys it receives; the viewer runs on a
// second private Xvfb. The viewer asks for a session, the host's owner accepts (or unattended
// access does), the viewer's screen must show the host's picture, a click and typed text in the
// viewer must reach the test window, and the session ends from either side with both logs
// written.
#include "tests/e2e/peer_process.h"
#include "tests/support/devcentral_process.h"
#include "tests/support/xvfb_server.h"
#include "tests/support/test_environment.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <memory>

using namespace krv::test;

namespace {

constexpr char kPassword[] = "demo-session-pass-42";
constexpr int kColourTolerance = 40;

QColor const kQuarters[4] = {QColor(220, 30, 30), QColor(30, 200, 40), QColor(30, 60, 220), QColor(230, 210, 20)};

// The host's screen: four coloured quarters; it keeps what the viewer's input did to it.
class TargetWindow : public QWidget {
public:
    QList<QPoint> clicks;
    QString typed;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        int const w = width() / 2, h = height() / 2;
        painter.fillRect(0, 0, w, h, kQuarters[0]);
        painter.fillRect(w, 0, width() - w, h, kQuarters[1]);
        painter.fillRect(0, h, w, height() - h, kQuarters[2]);
        painter.fillRect(w, h, width() - w, height() - h, kQuarters[3]);
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        clicks.append(event->globalPosition().toPoint());
        activateWindow();
        setFocus();
    }
    void keyPressEvent(QKeyEvent* event) override { typed += event->text(); }
};

bool near(QColor a, QColor b)
{
    return qAbs(a.red() - b.red()) <= kColourTolerance && qAbs(a.green() - b.green()) <= kColourTolerance &&
           qAbs(a.blue() - b.blue()) <= kColourTolerance;
}

} // namespace

class CentralSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(viewerDisplay.start(XvfbServer::screen(QSize(1280, 720))));
        QString error;
        QVERIFY2(server.start({QStringLiteral("--disable-feature"), QStringLiteral("direct_tcp_v1")}, &error),
                 qPrintable(error));
        server.exportEnvironment();
        host = std::make_unique<PeerProcess>(TestEnvironment::root() + QStringLiteral("/host"), QStringLiteral("host"),
                                             TestEnvironment::display());
        viewer = std::make_unique<PeerProcess>(TestEnvironment::root() + QStringLiteral("/viewer"),
                                               QStringLiteral("viewer"), viewerDisplay.display());
        QString const hostAnswer = host->command(QStringLiteral("registered"));
        QVERIFY2(hostAnswer.startsWith(QLatin1String("id ")), qPrintable(hostAnswer + server.log()));
        hostId = hostAnswer.mid(3);
        QVERIFY(viewer->command(QStringLiteral("registered")).startsWith(QLatin1String("id ")));

        // The test's picture covers the host's whole screen, above the host's own window.
        target.setWindowFlag(Qt::FramelessWindowHint);
        target.setGeometry(QGuiApplication::primaryScreen()->geometry());
        target.show();
        QVERIFY(QTest::qWaitForWindowExposed(&target));
        target.raise();
    }

    void attendedSession()
    {
        QCOMPARE(host->command(QStringLiteral("access %1 3 attended").arg(kPassword)),
                 QStringLiteral("access attended"));
        QCOMPARE(viewer->command(QStringLiteral("connect %1 %2").arg(hostId, kPassword)),
                 QStringLiteral("requested ") + hostId);
        QCOMPARE(host->command(QStringLiteral("accept")), QStringLiteral("accepted"));
        QCOMPARE(viewer->command(QStringLiteral("wait-secure")), QStringLiteral("secure"));
        QCOMPARE(host->command(QStringLiteral("wait-secure")), QStringLiteral("secure"));
        checkPicture();
        checkInput();

        QCOMPARE(viewer->command(QStringLiteral("end")), QStringLiteral("ended"));
        QCOMPARE(viewer->command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
        QCOMPARE(host->command(QStringLiteral("wait-closed")), QStringLiteral("closed"));

        QByteArray const hostLog = host->log("session-state.log");
        QByteArray const viewerLog = viewer->log("session-state.log");
        QVERIFY2(hostLog.contains(" role=host route=Relay secure=1 input=1 reason=host_secure_start\n"),
                 hostLog.constData());
        // The host's 1920x1080 screen fits the cap of a high-resolution session.
        QVERIFY2(hostLog.contains(" reason=first_frame_sent size=1920x1080 bytes="), hostLog.constData());
        QVERIFY2(viewerLog.contains(" role=viewer route=Relay secure=1 input=1 reason=viewer_secure_start\n"),
                 viewerLog.constData());
        QVERIFY2(viewerLog.contains(" reason=first_frame_received size=1920x1080 bytes="), viewerLog.constData());
        for (PeerProcess* side : {host.get(), viewer.get()}) {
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

    void unattendedSessionEndedByHost()
    {
        QCOMPARE(host->command(QStringLiteral("access %1 3 unattended").arg(kPassword)),
                 QStringLiteral("access unattended"));
        target.clicks.clear();
        target.typed.clear();
        QCOMPARE(viewer->command(QStringLiteral("connect %1 %2").arg(hostId, kPassword)),
                 QStringLiteral("requested ") + hostId);
        // Nobody presses accept on the host.
        QCOMPARE(viewer->command(QStringLiteral("wait-secure")), QStringLiteral("secure"));
        QCOMPARE(host->command(QStringLiteral("wait-secure")), QStringLiteral("secure"));
        checkPicture();
        checkInput();

        QCOMPARE(host->command(QStringLiteral("end")), QStringLiteral("ended"));
        QCOMPARE(host->command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
        QCOMPARE(viewer->command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
        // Both logs hold the second session too: its start and its first picture on each side.
        QByteArray const hostLog = host->log("session-state.log");
        QByteArray const viewerLog = viewer->log("session-state.log");
        QCOMPARE(hostLog.count("reason=host_secure_start\n"), 2);
        QCOMPARE(hostLog.count(" reason=first_frame_sent size=1920x1080 bytes="), 2);
        QCOMPARE(viewerLog.count("reason=viewer_secure_start\n"), 2);
        QCOMPARE(viewerLog.count(" reason=first_frame_received size=1920x1080 bytes="), 2);
    }

private:
    // The viewer's display shows the four quarters where the host's screen has them.
    void checkPicture()
    {
        QCOMPARE(viewer->command(QStringLiteral("wait-picture")), QStringLiteral("picture 1280x720"));
        QString const shot = TestEnvironment::root() + QStringLiteral("/viewer-screen.png");
        // Away from the middle of each quarter, where the host's pointer rests after a click.
        QList<QPoint> const probes = {{200, 150}, {1080, 150}, {200, 560}, {1080, 560}};
        QString mismatch;
        bool const shown = QTest::qWaitFor(
            [&] {
                if (viewer->command(QStringLiteral("screenshot ") + shot) != QStringLiteral("screenshot ") + shot)
                    return false;
                QImage const screen(shot);
                mismatch.clear();
                for (int i = 0; i < probes.size(); ++i) {
                    QColor const seen = screen.pixelColor(probes[i]);
                    if (!near(seen, kQuarters[i]))
                        mismatch += QStringLiteral("quarter %1 is %2; ").arg(i).arg(seen.name());
                }
                return mismatch.isEmpty();
            },
            30000);
        QVERIFY2(shown, qPrintable(mismatch));
    }

    // A click in the viewer's top right quarter and typed text arrive at the test window.
    void checkInput()
    {
        QCOMPARE(viewer->command(QStringLiteral("click 0.75 0.25")), QStringLiteral("clicked"));
        QVERIFY(QTest::qWaitFor([&] { return !target.clicks.isEmpty(); }, 20000));
        QSize const screen = QGuiApplication::primaryScreen()->size();
        QPoint const expected(screen.width() * 3 / 4, screen.height() / 4);
        QVERIFY2(
            (target.clicks.first() - expected).manhattanLength() <= 8,
            qPrintable(QStringLiteral("click at %1,%2").arg(target.clicks.first().x()).arg(target.clicks.first().y())));
        QCOMPARE(viewer->command(QStringLiteral("type korvane 42")), QStringLiteral("typed"));
        QVERIFY2(QTest::qWaitFor([&] { return target.typed == QLatin1String("korvane 42"); }, 20000),
                 qPrintable(target.typed));
    }

    XvfbServer viewerDisplay;
    DevCentralProcess server;
    std::unique_ptr<PeerProcess> host;
    std::unique_ptr<PeerProcess> viewer;
    QString hostId;
    TargetWindow target;
};

KRV_TEST_XVFB_MAIN(CentralSessionTest)
#include "test_central_session.moc"
