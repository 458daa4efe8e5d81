// Ending a session keeps both devices online: two desktop programs (separate processes, each with
// a HOME and a private Xvfb of its own) and KorvaneDevCentral, over the relay and, in a private
// network namespace with two addresses, over the direct carrier. The host's screen keeps
// changing, so desktop packets are on their way when the session ends. Either side presses
// «Завершить сеанс» in an attended and an unattended session; afterwards each program must still
// hold the control connection it had before (same local port, no "offline" and no new
// "registered" in the server's log) and a second session between the same two must start at once.
#include "tests/central/direct_namespace.h"
#include "tests/e2e/peer_process.h"
#include "tests/support/devcentral_process.h"
#include "tests/support/test_environment.h"
#include "tests/support/xvfb_server.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <memory>

using namespace krv::test;

namespace {

constexpr char kPassword[] = "session-end-pass-42";
// The host's log line of a session that became secure on the direct carrier.
constexpr char kDirectStart[] = " role=host route=P2P Direct secure=1 input=1 reason=host_secure_start\n";

// A part of the host's screen that changes with every tick, as a video or a busy window does.
class ChangingPicture : public QWidget {
public:
    ChangingPicture()
    {
        setWindowFlag(Qt::FramelessWindowHint);
        // In the bottom right corner, clear of the host program's window at the top left.
        QRect const screen = QGuiApplication::primaryScreen()->geometry();
        setGeometry(screen.right() - 480, screen.bottom() - 360, 480, 360);
        QObject::connect(&tick, &QTimer::timeout, this, [this] {
            ++frame;
            update();
        });
        tick.start(16);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        for (int band = 0; band < 12; ++band)
            painter.fillRect(0, band * 30, width(), 30, QColor::fromHsv((frame * 7 + band * 29) % 360, 200, 220));
    }

private:
    QTimer tick;
    int frame = 0;
};

// One server and its two registered programs for one route.
struct Stage {
    QString route;
    DevCentralProcess server;
    std::unique_ptr<PeerProcess> host;
    std::unique_ptr<PeerProcess> viewer;
    QString hostId;
    // "control PORT" of each program when the row began.
    QString hostControl;
    QString viewerControl;
    // How much of the server's log was already read.
    qsizetype logChecked = 0;
};

// The server URL as seen from `address` (loopback unless the namespace gives each side its own).
QString controlUrlFrom(DevCentralProcess const& server, QString const& address)
{
    QUrl url = server.controlUrl();
    if (!address.isEmpty())
        url.setHost(address);
    return url.toString();
}

} // namespace

class SessionEndTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void endingKeepsBothOnline_data();
    void endingKeepsBothOnline();

private:
    // The stage of `route`, made (and registered) on first use; null after a failure.
    Stage* stageFor(QString const& route);
    std::unique_ptr<PeerProcess> startPeer(Stage& stage, QString const& name, QString const& display,
                                           QString const& address, QString& id);
    // Opens one session and waits until both carriers are secure and the viewer shows the host.
    bool openSession(Stage& stage, bool unattended, QString& failure);
    // Both programs still hold the control connections they had when the row began, and the
    // server saw neither drop nor register again.
    bool keptOnline(Stage& stage, QString& failure);

    XvfbServer viewerDisplay;
    ChangingPicture picture;
    bool namespaceReady = false;
    QString namespaceReason;
    std::unique_ptr<Stage> stage;
};

void SessionEndTest::initTestCase()
{
    // The displays before the namespace: an X server finds the displays in use through sockets
    // of the network namespace it starts in, so one started inside would not see those of the
    // machine. The programs reach them through the socket files. The host shows this test's
    // display, with the changing picture on it.
    QVERIFY(viewerDisplay.start(XvfbServer::screen(QSize(1280, 720))));
    picture.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picture));
    // The server and the programs all live in the namespace.
    switch (enterPrivateNetwork(namespaceReason)) {
    case NamespaceResult::Ready:
        namespaceReady = true;
        break;
    case NamespaceResult::Unavailable:
        break;
    case NamespaceResult::Failed:
        QFAIL(qPrintable(namespaceReason));
    }
}

void SessionEndTest::cleanupTestCase()
{
    stage.reset();
}

// A row that failed half-way leaves no session behind for the next one.
void SessionEndTest::cleanup()
{
    if (!stage)
        return;
    for (PeerProcess* side : {stage->viewer.get(), stage->host.get()})
        side->command(QStringLiteral("finish"));
    for (PeerProcess* side : {stage->viewer.get(), stage->host.get()})
        side->command(QStringLiteral("wait-closed"));
}

std::unique_ptr<PeerProcess> SessionEndTest::startPeer(Stage& on, QString const& name, QString const& display,
                                                       QString const& address, QString& id)
{
    qputenv("KORVANE_CENTRAL_URL", controlUrlFrom(on.server, address).toUtf8());
    QString const label = on.route + QLatin1Char('-') + name;
    auto peer = std::make_unique<PeerProcess>(TestEnvironment::root() + QLatin1Char('/') + label, label, display);
    QString const answer = peer->command(QStringLiteral("registered"));
    if (!answer.startsWith(QLatin1String("id ")))
        return nullptr;
    id = answer.mid(3);
    return peer;
}

Stage* SessionEndTest::stageFor(QString const& route)
{
    if (stage && stage->route == route)
        return stage.get();
    stage.reset();
    bool const direct = route == QLatin1String("direct");
    auto made = std::make_unique<Stage>();
    made->route = route;
    QStringList arguments;
    if (direct) {
        made->server.setCertificateAddresses({kDirectHostAddress, kDirectViewerAddress});
        arguments << QStringLiteral("--listen") << QStringLiteral("0.0.0.0:0");
    } else {
        arguments << QStringLiteral("--disable-feature") << QStringLiteral("direct_tcp_v1");
    }
    QString error;
    if (!made->server.start(arguments, &error)) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    made->server.exportEnvironment();
    QString viewerId;
    made->host = startPeer(*made, QStringLiteral("host"), TestEnvironment::display(),
                           direct ? kDirectHostAddress : QString(), made->hostId);
    made->viewer = startPeer(*made, QStringLiteral("viewer"), viewerDisplay.display(),
                             direct ? kDirectViewerAddress : QString(), viewerId);
    if (!made->host || !made->viewer) {
        qWarning("not registered:\n%s", made->server.log().constData());
        return nullptr;
    }
    stage = std::move(made);
    return stage.get();
}

bool SessionEndTest::openSession(Stage& on, bool unattended, QString& failure)
{
    QString const requested = on.viewer->command(QStringLiteral("connect %1 %2").arg(on.hostId, kPassword));
    if (requested != QStringLiteral("requested ") + on.hostId) {
        failure = QStringLiteral("connect: ") + requested;
        return false;
    }
    if (!unattended) {
        QString const accepted = on.host->command(QStringLiteral("accept"));
        if (accepted != QLatin1String("accepted")) {
            failure = QStringLiteral("accept: ") + accepted;
            return false;
        }
    }
    for (PeerProcess* side : {on.viewer.get(), on.host.get()}) {
        QString const secure = side->command(QStringLiteral("wait-secure"));
        if (secure != QLatin1String("secure")) {
            failure = QStringLiteral("wait-secure: ") + secure;
            return false;
        }
    }
    // The host streams: the first picture is shown and the changes follow it.
    QString const shown = on.viewer->command(QStringLiteral("wait-picture"));
    if (!shown.startsWith(QLatin1String("picture "))) {
        failure = QStringLiteral("wait-picture: ") + shown;
        return false;
    }
    return true;
}

bool SessionEndTest::keptOnline(Stage& on, QString& failure)
{
    QString const hostControl = on.host->command(QStringLiteral("control"));
    QString const viewerControl = on.viewer->command(QStringLiteral("control"));
    QByteArray const log = on.server.log();
    QByteArray const since = log.mid(on.logChecked);
    on.logChecked = log.size();
    if (hostControl != on.hostControl)
        failure +=
            QStringLiteral("the host's control connection changed: %1, then %2\n").arg(on.hostControl, hostControl);
    if (viewerControl != on.viewerControl)
        failure += QStringLiteral("the viewer's control connection changed: %1, then %2\n")
                       .arg(on.viewerControl, viewerControl);
    for (QByteArray const& line : since.split('\n')) {
        if (line.contains(" offline") || line.contains(" registered from "))
            failure += QStringLiteral("server: ") + QString::fromUtf8(line) + QLatin1Char('\n');
    }
    return failure.isEmpty();
}

void SessionEndTest::endingKeepsBothOnline_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("ender");
    QTest::addColumn<bool>("unattended");
    // Ordered by route: each route's server and programs serve all of its rows.
    for (char const* route : {"relay", "direct"}) {
        for (char const* ender : {"host", "viewer"}) {
            for (bool unattended : {false, true}) {
                QTest::addRow("%s, %s ends, %s", route, ender, unattended ? "unattended" : "attended")
                    << QString::fromLatin1(route) << QString::fromLatin1(ender) << unattended;
            }
        }
    }
}

void SessionEndTest::endingKeepsBothOnline()
{
    QFETCH(QString, route);
    QFETCH(QString, ender);
    QFETCH(bool, unattended);
    if (route == QLatin1String("direct") && !namespaceReady)
        QSKIP(qPrintable(
            QStringLiteral("no private network namespace (%1): the direct route is not tested").arg(namespaceReason)));
    Stage* on = stageFor(route);
    QVERIFY(on != nullptr);
    // Each row holds the programs to the control connections they have when it begins.
    on->hostControl = on->host->command(QStringLiteral("control"));
    on->viewerControl = on->viewer->command(QStringLiteral("control"));
    on->logChecked = on->server.log().size();
    QString const mode = unattended ? QStringLiteral("unattended") : QStringLiteral("attended");
    QCOMPARE(on->host->command(QStringLiteral("access %1 3 %2").arg(kPassword, mode)),
             QStringLiteral("access ") + mode);
    PeerProcess* ending = ender == QLatin1String("host") ? on->host.get() : on->viewer.get();

    // The second session follows the first one's end at once, and is ended the same way.
    for (int round = 1; round <= 2; ++round) {
        QString failure;
        qsizetype const directStarts = on->host->log("session-state.log").count(kDirectStart);
        QVERIFY2(openSession(*on, unattended, failure),
                 qPrintable(QStringLiteral("session %1: %2\n").arg(round).arg(failure) + on->server.log()));
        // The direct rows must really run on the direct carrier.
        if (route == QLatin1String("direct"))
            QVERIFY2(on->host->log("session-state.log").count(kDirectStart) == directStarts + 1,
                     on->host->log("session-state.log").constData());
        QCOMPARE(ending->command(QStringLiteral("end")), QStringLiteral("ended"));
        QCOMPARE(on->viewer->command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
        QCOMPARE(on->host->command(QStringLiteral("wait-closed")), QStringLiteral("closed"));
        QVERIFY2(keptOnline(*on, failure), qPrintable(QStringLiteral("after session %1:\n").arg(round) + failure));
    }
}

KRV_TEST_XVFB_MAIN(SessionEndTest)
#include "test_session_end.moc"
