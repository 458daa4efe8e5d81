// The secure-session transitions and the desktop-state watcher on a scripted session, and the two
// diagnostics logs with their line formats and size limits in the test's own data folder.
#include "app/diagnostics_log.h"
#include "app/session_transitions.h"
#include "core/settings_names.h"
#include "tests/app/pipeline_fakes.h"
#include "tests/support/test_environment.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QTimeZone>

using namespace krv;
using namespace krv::test;

namespace {

// Gives an empty array when the log cannot be opened, so a missing log and an empty one look the
// same to the caller. The folder and the name are joined as they stand; no separator is added
// here.
QByteArray readLog(char const* name)
{
    QFile file(DiagnosticsLog::folder() + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the log's whole content, creating the folder first because init() has removed it.
// QVERIFY and QCOMPARE return only from this helper: a failure here is recorded, but the calling
// test runs on.
void writeLog(char const* name, QByteArray const& content)
{
    QDir().mkpath(DiagnosticsLog::folder());
    QFile file(DiagnosticsLog::folder() + QLatin1String(name));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

// One window's pipeline on fakes; the transitions' hooks record what they did.
struct Window {
    // Declaration order matters from here to the end of the struct. Members are built top to
    // bottom, and host, viewer and transitions are handed the fakes above them, so those must
    // exist first. Tests change the fakes after construction and expect the pipeline to see it.
    // The hooks capture this, so a Window has to stay where it was built.
    FakeLink link;
    FakeCapture capture;
    FakeInjector injector;
    FakeSurface surface;
    FakeVideo video;
    FakeDesktop desktop;
    // Shared by the host and the viewer. No test in this class moves it, so time stands still in
    // them.
    qint64 clock = 5000000;
    // Host, viewer and transitions append to this one list, so comparing the whole list also
    // checks the order of lines across the three.
    QStringList logs;
    QStringList details;
    QStringList balloons;
    // Stands in for the running stream: startStream sets it, stopStream and the viewer's last hook
    // clear it, and streamRunning reports it back to the transitions. A test can also clear it by
    // hand to imitate a stream that has already stopped.
    bool streaming = false;
    // Counts calls to startStream, not changes of the flag, so a repeated start shows up even
    // while streaming is already true.
    int streamStarts = 0;
    int refreshes = 0;
    HostStreaming host{link, capture, injector,
                       HostStreaming::Hooks{[this] { return clock; }, [this](QString const& e) { logs.append(e); },
                                            [this](QString const& t) { details.append(t); }}};
    ViewerPackets viewer{link, surface, video,
                         ViewerPackets::Hooks{[this] { return clock; }, [this](QString const& e) { logs.append(e); },
                                              [this] { streaming = false; }}};
    // The balloon hook joins title and text with a colon and a blank, so one string comparison
    // covers both.
    SessionTransitions transitions{
        link, host, viewer, desktop,
        SessionTransitions::Hooks{
            .streamRunning = [this] { return streaming; },
            .startStream =
                [this] {
                    streaming = true;
                    ++streamStarts;
                },
            .stopStream = [this] { streaming = false; },
            .viewerVisible = [this] { return surface.isVisible; },
            .refreshHome = [this] { ++refreshes; },
            .detail = [this](QString const& t) { details.append(t); },
            .balloon = [this](QString const& title, QString const& text) { balloons.append(title + ": " + text); },
            .quitting = [] { return false; },
            .log = [this](QString const& e) { logs.append(e); },
        }};

    // The session is secure from the outset, so the first secureSessionChanged() starts the stream
    // without further setup. The surface begins hidden because a visible viewer window alone is
    // enough to make the transitions run their stop branch.
    Window(bool hosting, bool control)
    {
        link.session = deltaSession(hosting, control);
        surface.isVisible = false;
    }
};

} // namespace

// Each test builds its own Window, so what the tests share is the log folder on disk.
class PipelineTransitionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The logs lie in the organisation's folder, as the program's do.
    void initTestCase() { QCoreApplication::setOrganizationName(QLatin1String(krv::kSettingsOrganization)); }
    // Qt Test runs this before each test function and each data row, so line counts and file sizes
    // start from no log at all.
    void init()
    {
        QDir(DiagnosticsLog::folder()).removeRecursively();
    }

    void sessionLineFields_data()
    {
        QTest::addColumn<bool>("hosting");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<bool>("control");
        QTest::addColumn<QString>("expected");
        // The test passes 12:20:30.045 in a zone 7200 seconds ahead of UTC, which gives
        // 10:20:30.045Z here.
        QString const stamp = QStringLiteral("2026-12-31T10:20:30.045Z");
        QTest::newRow("host relay with input") << true << true << false << true
                                               << stamp + " role=host route=Relay secure=1 input=1 reason=ev\n";
        // The route value contains a blank, so a reader of the log cannot split the line into
        // fields on blanks alone.
        QTest::newRow("viewer direct, view only") << false << true << true << false
                                                  << stamp + " role=viewer route=P2P Direct secure=1 input=0 reason=ev\n";
        // Without a secure carrier there is no route, and input never counts.
        QTest::newRow("not secure") << false << false << true << true
                                    << stamp + " role=viewer route= secure=0 input=0 reason=ev\n";
    }
    void sessionLineFields()
    {
        QFETCH(bool, hosting);
        QFETCH(bool, secure);
        QFETCH(bool, direct);
        QFETCH(bool, control);
        QFETCH(QString, expected);
        // The session is built with its control right first, then the carrier flags are
        // overridden. In the last row both direct and control are true, yet the line must show an
        // empty route and input=0, because secureReady is false.
        SessionFeatures session = deltaSession(hosting, control);
        session.secureReady = secure;
        session.directActive = direct;
        // A time of another zone is written in UTC.
        QDateTime const at(QDate(2026, 12, 31), QTime(12, 20, 30, 45), QTimeZone(7200));
        QCOMPARE(QString::fromUtf8(DiagnosticsLog::sessionLine(at, session, QStringLiteral("ev"))), expected);
    }

    void consoleLineFields()
    {
        // The flags are positional and appear in the line in the same order: pending 1 to 0,
        // secure 1 to 0, input 0 to 1. Before and after differ in each pair, so exchanging them
        // would show.
        ConsoleStateChange change{QStringLiteral("locked"), true, false, true, false, false, true};
        QDateTime const at(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
        QCOMPARE(DiagnosticsLog::consoleLine(at, change),
                 QByteArray("2026-01-02T03:04:05.006Z desktop=locked pending_before=1 pending_after=0 "
                            "secure_before=1 secure_after=0 input_before=0 input_after=1\n"));
    }

    // The limit is compared with the size found before writing. A log of exactly the limit is kept
    // and grows past it by the new line; one byte more and the old content is dropped.
    void sizeLimits_data()
    {
        QTest::addColumn<bool>("session");
        QTest::addColumn<qint64>("existing");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("session log at its limit") << true << DiagnosticsLog::kSessionLimit << false;
        QTest::newRow("session log past its limit") << true << DiagnosticsLog::kSessionLimit + 1 << true;
        QTest::newRow("console log at its limit") << false << DiagnosticsLog::kConsoleLimit << false;
        QTest::newRow("console log past its limit") << false << DiagnosticsLog::kConsoleLimit + 1 << true;
    }
    void sizeLimits()
    {
        QFETCH(bool, session);
        QFETCH(qint64, existing);
        QFETCH(bool, truncated);
        char const* const name = session ? DiagnosticsLog::kSessionFile : DiagnosticsLog::kConsoleFile;
        // The filler has no newline, so the new line starts exactly at offset existing when the
        // log is kept, and at 0 when it was truncated. That also leaves the new line's own newline
        // as the only one to count.
        QByteArray const old(existing, 'x');
        writeLog(name, old);
        if (session)
            DiagnosticsLog::logSession(deltaSession(true, true), QStringLiteral("host_secure_start"));
        else
            DiagnosticsLog::logConsole(ConsoleStateChange{QStringLiteral("ordinary")});
        QByteArray const content = readLog(name);
        QByteArray const line = content.mid(truncated ? 0 : existing);
        QCOMPARE(content.startsWith(old), !truncated);
        QVERIFY2(line.endsWith(session ? "reason=host_secure_start\n" : "input_after=0\n"), line.constData());
        QCOMPARE(line.count('\n'), 1);
    }

    // Each log and its folder are the user's alone, whether a line creates them or finds them
    // readable by others.
    void logsArePrivate_data()
    {
        QTest::addColumn<bool>("session");
        QTest::addColumn<bool>("existing");
        QTest::newRow("session log created") << true << false;
        QTest::newRow("session log found readable") << true << true;
        QTest::newRow("console log created") << false << false;
        QTest::newRow("console log found readable") << false << true;
    }
    void logsArePrivate()
    {
        QFETCH(bool, session);
        QFETCH(bool, existing);
        char const* const name = session ? DiagnosticsLog::kSessionFile : DiagnosticsLog::kConsoleFile;
        QString const folder = DiagnosticsLog::folder();
        // init() removes only the log folder, so the folder above it can survive from an earlier
        // row. The rows with an existing log therefore set its permissions again.
        QString const organisation = QFileInfo(folder).path();
        QString const path = folder + QLatin1String(name);
        QFileDevice::Permissions const readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ReadGroup | QFileDevice::ReadOther;
        if (existing) {
            writeLog(name, "earlier line\n");
            QVERIFY(QFile::setPermissions(path, readable));
            // Folders also get the execute bits: without the owner's, the log inside could not be
            // reached. On Unix this makes the folders 0755 and the log 0644.
            for (QString const& dir : {folder, organisation})
                QVERIFY(QFile::setPermissions(dir, readable | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                       QFileDevice::ExeOther));
        }
        if (session)
            DiagnosticsLog::logSession(deltaSession(true, true), QStringLiteral("host_secure_start"));
        else
            DiagnosticsLog::logConsole(ConsoleStateChange{QStringLiteral("ordinary")});
        QVERIFY(readLog(name).endsWith('\n'));
        // Tightening the permissions must not cost the old content: the earlier line stays in
        // front and the new one is appended.
        QCOMPARE(readLog(name).startsWith("earlier line\n"), existing);
        for (QString const& owned : {path, folder, organisation})
            QVERIFY2(isOwnerOnly(owned), qPrintable(owned));
    }

    void unwritableFolderIsSilent()
    {
        // A file where the folder should be: nothing can be created, nothing fails loudly.
        QString const dir = DiagnosticsLog::folder();
        // Only the parent is created, which leaves the folder's own path free for the blocking
        // file.
        QDir().mkpath(QFileInfo(dir).path());
        QFile blocker(dir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(!DiagnosticsLog::append(QLatin1String(DiagnosticsLog::kSessionFile), "line\n",
                                        DiagnosticsLog::kSessionLimit));
        // Returns nothing to check; the test only needs the call to come back normally where
        // append() reports false.
        DiagnosticsLog::logSession(deltaSession(true, true), QStringLiteral("x"));
        // The blocker must go here, since init() removes a directory and would leave a plain file
        // at that path for the following tests.
        QVERIFY(QFile::remove(dir));
    }

    // Walks one host session through start, repeated notices, loss of the secure channel and a
    // notice after the stop. The streaming flag set by the first call is what keeps the later ones
    // from starting again.
    void hostStartAndStop()
    {
        Window w(true, true);
        w.transitions.secureSessionChanged();
        QCOMPARE(w.streamStarts, 1);
        QCOMPARE(w.logs, QStringList{QStringLiteral("host_secure_start")});
        QCOMPARE(w.capture.started, 1);
        QVERIFY(w.injector.isArmed);
        QCOMPARE(w.details.last(),
                 QStringLiteral("Устройству 123456789 разрешено управление. Нажмите «Завершить сеанс» для отключения."));
        QCOMPARE(w.balloons, QStringList{QStringLiteral("Korvane: Вашим ПК управляет 123456789")});
        QCOMPARE(w.refreshes, 1);

        // Further carrier changes while the session stays secure do not restart the stream.
        w.transitions.secureSessionChanged();
        w.transitions.secureSessionChanged();
        QCOMPARE(w.streamStarts, 1);
        QCOMPARE(w.capture.started, 1);
        // The home page is refreshed on each call, including the two that start nothing.
        QCOMPARE(w.refreshes, 3);

        w.link.session.secureReady = false;
        w.transitions.secureSessionChanged();
        QVERIFY(!w.streaming);
        QVERIFY(!w.injector.isArmed);
        QVERIFY(w.capture.stopped >= 1);
        QVERIFY(w.host.encoder().reference().isNull());
        QVERIFY(!w.host.inputActive());

        // Nothing left to stop: a second change does nothing but refresh the home page.
        int const stops = w.capture.stopped;
        // The stream flag is false and the surface was hidden from the start, so neither condition
        // for the stop branch holds.
        w.transitions.secureSessionChanged();
        QCOMPARE(w.capture.stopped, stops);
    }

    // Neither case leaves input armed, for different reasons: without the control right input is
    // not armed, while a failed arming leaves it suspended. In the second case the capture still
    // starts, so the picture does not depend on input.
    void hostViewOnlyAndArmFailure()
    {
        Window viewOnly(true, false);
        viewOnly.transitions.secureSessionChanged();
        QCOMPARE(viewOnly.details.last(), QStringLiteral("Идёт показ вашего экрана устройству 123456789. Нажмите "
                                                         "«Завершить сеанс», чтобы остановить."));
        QCOMPARE(viewOnly.balloons, QStringList{QStringLiteral("Korvane: Ваш экран просматривает 123456789")});
        QVERIFY(!viewOnly.injector.isArmed);

        Window failing(true, true);
        failing.injector.armAnswer = false;
        failing.transitions.secureSessionChanged();
        QCOMPARE(failing.logs, (QStringList{QStringLiteral("host_secure_start"),
                                            QStringLiteral("initial_input_arm_unavailable")}));
        QVERIFY(failing.host.inputSuspended());
        QCOMPARE(failing.capture.started, 1);
    }

    void viewerStartAndStop()
    {
        Window w(false, true);
        w.link.session.videoV1 = true;
        w.transitions.secureSessionChanged();
        QCOMPARE(w.logs, QStringList{QStringLiteral("viewer_secure_start")});
        QCOMPARE(w.video.starts, 1);
        QCOMPARE(w.surface.presentedPeer, QStringLiteral("123456789"));
        QCOMPARE(w.surface.placeholder, QStringLiteral("Ожидание изображения"));
        QCOMPARE(w.surface.status, QStringLiteral("ID 123456789"));
        QCOMPARE(w.surface.detail, QStringLiteral("Соединение установлено. Ожидание первого кадра."));
        QVERIFY(w.surface.controlsHidden);
        QVERIFY(!w.surface.input);
        QCOMPARE(w.capture.started, 0);

        // The stream is already stopped but the window is still shown: the stop branch hides it.
        w.streaming = false;
        // The session ends here by losing its relay, with secureReady left as it was; the
        // transitions must treat that as an end too.
        w.link.session.relayLive = false;
        w.transitions.secureSessionChanged();
        QVERIFY(!w.surface.isVisible);
        QVERIFY(w.surface.placeholder.isEmpty());
        QVERIFY(w.surface.shown.isNull());
        // A lower bound over both transitions, not an exact count of stops.
        QVERIFY(w.video.stops >= 2);
    }

    // Closing the viewer window dismisses the session on the link rather than just hiding the
    // picture.
    void viewerClosed()
    {
        Window w(false, true);
        w.transitions.viewerClosed();
        QCOMPARE(w.logs, QStringList{QStringLiteral("viewer_explicit_close")});
        QCOMPARE(w.link.dismissed, 1);
    }

    // Takes the desktop through three states. Ordinary and active: neither blocked nor
    // viewer-only. Locked, with the own desktop not ordinary: blocked only. Ordinary but inactive,
    // with the own desktop ordinary: blocked and viewer-only.
    void watcher()
    {
        Window w(true, true);
        w.link.pending = true;
        w.transitions.watchConsole();
        QCOMPARE(w.link.starts, 1);
        QVERIFY(w.transitions.clientStarted());
        QVERIFY(!w.link.blocked);
        QVERIFY(!w.link.viewerOnly);
        // A desktop that stays in one state is logged once.
        w.transitions.watchConsole();
        w.transitions.watchConsole();
        QCOMPARE(w.link.starts, 1);
        QList<QByteArray> lines = readLog(DiagnosticsLog::kConsoleFile).split('\n');
        // The file ends with a newline, so split() adds an empty last element: one logged line
        // gives 2 parts, and the three lines further down give 4.
        QCOMPARE(lines.size(), 2);
        // No host stream was started in this test, so input=1 reflects what the session allows,
        // not an armed injector.
        QVERIFY2(lines[0].endsWith(" desktop=ordinary pending_before=1 pending_after=1 secure_before=1 "
                                   "secure_after=1 input_before=1 input_after=1"),
                 lines[0].constData());

        // Locking blocks the desktop at once; the viewer-only mode needs an ordinary own desktop.
        w.desktop.name = QStringLiteral("locked");
        w.desktop.viewerOrdinary = false;
        w.transitions.watchConsole();
        QVERIFY(w.link.blocked);
        QVERIFY(!w.link.viewerOnly);
        // Another session shows the console: the own desktop is ordinary, so viewing stays possible.
        w.desktop.name = QStringLiteral("ordinary");
        // The name alone does not decide: it reads ordinary again, yet the desktop stays blocked
        // because it is not the active one.
        w.desktop.active = false;
        w.desktop.viewerOrdinary = true;
        w.transitions.watchConsole();
        QVERIFY(w.link.blocked);
        QVERIFY(w.link.viewerOnly);
        lines = readLog(DiagnosticsLog::kConsoleFile).split('\n');
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines[1].contains(" desktop=locked "));
        QVERIFY(lines[2].contains(" desktop=ordinary "));
        // Five calls in all, and the client was started only by the first.
        QCOMPARE(w.link.starts, 1);
    }
};

KRV_TEST_MAIN(PipelineTransitionsTest)
#include "test_pipeline_transitions.moc"
