// The agent's roles as real processes: the program's file name and arguments against every exit
// code of the start, the lock held by a running agent, the second start that brings it forward,
// the host copy launched with "--show", and a killed agent's lock and socket taken over. The
// starts that end in a message box, and those under a scripted machine service (which only this
// process can script), run in this process: a box can be read and closed there, and the agent's
// window and tray driven.
#include "app/agent_watchdog.h"
#include "media/desktop_state.h"
#include "tests/app/agent_support.h"
#include "tests/app/central_window_support.h"
#include "tests/app/x_display.h"
#include "tests/fakes/fake_service_control.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <functional>
#include <future>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace krv::test;

// A freedesktop tray host on the private display, for as long as it lives.
class TrayHost {
public:
    TrayHost()
    {
        process_.start(QStringLiteral("trayer"),
                       {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--widthtype"),
                        QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("200")});
    }
    ~TrayHost()
    {
        process_.terminate();
        process_.waitForFinished(kStartWaitMs);
    }
    TrayHost(TrayHost const&) = delete;
    TrayHost& operator=(TrayHost const&) = delete;

    // False when trayer is not installed.
    bool started() { return process_.waitForStarted(kStartWaitMs); }

private:
    QProcess process_;
};

QAction* trayEntry(krv::CentralWindow& window, QString const& text)
{
    krv::CentralWindowPrivate& d = krv::CentralWindowProbe::of(window);
    if (d.trayMenu == nullptr)
        return nullptr;
    for (QAction* action : d.trayMenu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

class AgentRolesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The windows of agents run here: a server that never answers.
        qputenv(krv::CentralClient::kCentralUrlVariable, "wss://127.0.0.1:9/korvane/v1/control");
    }
    void init()
    {
        QFile::remove(agentSocket());
        QFile::remove(lockPath());
    }
    void cleanup()
    {
        krv::ServiceControl::setInstanceForTesting(nullptr);
        qunsetenv(krv::SeatStateFile::kVariable);
        qunsetenv("ProgramW6432");
        krv::managedPhysicalConsole = false;
    }

    void exitCodes_data();
    void exitCodes();
    void secondStartsWhileAnAgentRuns();
    void lockedDesktopAnswersNothing();
    void killedAgentIsTakenOver();
    void ordinaryStartLaunchesTheHostCopy();
    void hostCopyThatCannotStart();
    void closingWithoutTrayEndsTheProgram();
    void hiddenStartWithTrayLivesInTheTray();
    void supervisedStarts_data();
    void supervisedStarts();
    void handsOverToTheConsoleSession();
    void exitFromTheTrayEndsTheAgent();

private:
    // This process's machine service runs for this user; its seat is scripted by `lines`.
    void superviseThisProcess(krv::test::FakeServiceControl& services, QString const& lines)
    {
        qputenv("ProgramW6432", krv::test::FakeServiceControl::kProgramFiles);
        krv::ServiceControl::setInstanceForTesting(&services);
        QString const seat = root() + QStringLiteral("/seat-supervised");
        QVERIFY(krv::SeatStateFile::write(seat, lines));
        qputenv(krv::SeatStateFile::kVariable, QFile::encodeName(seat));
    }
};

void AgentRolesTest::exitCodes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<bool>("plantFile");
    QTest::addColumn<int>("code");

    QString const ordinary = QStringLiteral("Korvane");
    QString const host = QStringLiteral("KorvaneHost");
    QStringList const none;
    QString const seat = QStringLiteral("KORVANE_SEAT_STATE_FILE=") + root() + QStringLiteral("/seat-services");
    QString const noData = QStringLiteral("XDG_DATA_HOME=") + root() + QStringLiteral("/a-file/data");

    QTest::newRow("ordinary with --show") << ordinary << QStringList{QStringLiteral("--show")} << none << false << 2;
    QTest::newRow("ordinary with --agent") << ordinary << QStringList{QStringLiteral("--agent")} << none << false << 2;
    QTest::newRow("ordinary with --console-agent")
        << ordinary << QStringList{QStringLiteral("--console-agent")} << none << false << 2;
    QTest::newRow("host with --show and more")
        << host << QStringList{QStringLiteral("--show"), QStringLiteral("x")} << none << false << 2;
    QTest::newRow("host with --agent --show")
        << host << QStringList{QStringLiteral("--agent"), QStringLiteral("--show")} << none << false << 2;
    QTest::newRow("host with --console-agent, no service")
        << host << QStringList{QStringLiteral("--console-agent")} << none << false << 7;
    QTest::newRow("host name in capitals")
        << QStringLiteral("KORVANEHOST") << QStringList{QStringLiteral("--console-agent")} << none << false << 7;
    QTest::newRow("services session") << ordinary << none << QStringList{seat} << false << 3;
    QTest::newRow("host in the services session")
        << host << QStringList{QStringLiteral("--agent")} << QStringList{seat} << false << 3;
    QTest::newRow("no data folder") << ordinary << none << QStringList{noData} << false << 5;
    QTest::newRow("hidden start, no data folder")
        << host << QStringList{QStringLiteral("--agent")} << QStringList{noData} << false << 5;
    QTest::newRow("activation name taken by a file") << ordinary << none << none << true << 6;
}

void AgentRolesTest::exitCodes()
{
    QFETCH(QString, name);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(bool, plantFile);
    QFETCH(int, code);
    QVERIFY(krv::SeatStateFile::write(root() + QStringLiteral("/seat-services"), QStringLiteral("session=0\n")));
    QFile blocker(root() + QStringLiteral("/a-file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    if (plantFile) {
        QFile planted(agentSocket());
        QVERIFY(planted.open(QIODevice::WriteOnly));
    }
    QString const folder = programFolder(QStringLiteral("alone-") + name, name, false);
    QCOMPARE(exitCodeOf(folder + QLatin1Char('/') + name, arguments, environment), code);
    if (plantFile)
        QVERIFY(QFileInfo(agentSocket()).isFile());
}

void AgentRolesTest::secondStartsWhileAnAgentRuns()
{
    QString const folder = programFolder(QStringLiteral("alone"), QStringLiteral("Korvane"), false);
    RunningAgent agent(folder + QStringLiteral("/Korvane"), {});
    QVERIFY(agentAnswers());
    QCOMPARE(lockHolder(), agent.pid());

    // A hidden start finds the lock held and leaves quietly.
    QString const hostFolder = programFolder(QStringLiteral("alone-KorvaneHost"), QStringLiteral("KorvaneHost"), false);
    QCOMPARE(exitCodeOf(hostFolder + QStringLiteral("/KorvaneHost"), {QStringLiteral("--agent")}), 0);
    // An ordinary start in the same session brings the agent forward and ends.
    QCOMPARE(exitCodeOf(folder + QStringLiteral("/Korvane"), {}), 0);
    QCOMPARE(exitCodeOf(hostFolder + QStringLiteral("/KorvaneHost"), {QStringLiteral("--show")}), 0);
    QCOMPARE(lockHolder(), agent.pid());

    // A start in another session of the same user finds the lock held and cannot reach the agent,
    // whose name carries its own session: the information box.
    QString const otherSession = root() + QStringLiteral("/seat-other");
    QVERIFY(krv::SeatStateFile::write(otherSession, QStringLiteral("session=2\n")));
    qputenv(krv::SeatStateFile::kVariable, QFile::encodeName(otherSession));
    Box box;
    readBoxWhenShown(box);
    int const code = krv::runAgent(*qApp, hostFolder + QStringLiteral("/KorvaneHost"), {QStringLiteral("--show")});
    qunsetenv(krv::SeatStateFile::kVariable);
    QCOMPARE(code, 0);
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.title, QStringLiteral("Korvane"));
    QCOMPARE(box.text, QStringLiteral("Агент уже запущен в другом сеансе или ещё запускается."));
    QCOMPARE(box.buttons, 1);
    QVERIFY(box.parentless);
    QCOMPARE(lockHolder(), agent.pid());
}

void AgentRolesTest::lockedDesktopAnswersNothing()
{
    QString const seat = root() + QStringLiteral("/seat-agent");
    QVERIFY(krv::SeatStateFile::write(seat, QString()));
    QString const folder = programFolder(QStringLiteral("alone"), QStringLiteral("Korvane"), false);
    RunningAgent agent(folder + QStringLiteral("/Korvane"), {}, {QStringLiteral("KORVANE_SEAT_STATE_FILE=") + seat});
    QVERIFY(agentAnswers());
    QVERIFY(krv::SeatStateFile::write(seat, QStringLiteral("flags=0\n")));
    QCOMPARE(rawRequest(agentSocket()), QByteArray());
    QVERIFY(!krv::requestActivation(krv::activationServerName(QDir::homePath(), krv::kSeatSession)));
    QVERIFY(krv::SeatStateFile::write(seat, QStringLiteral("flags=1\n")));
    QVERIFY(agentAnswers());
}

void AgentRolesTest::killedAgentIsTakenOver()
{
    QString const folder = programFolder(QStringLiteral("alone"), QStringLiteral("Korvane"), false);
    {
        RunningAgent killed(folder + QStringLiteral("/Korvane"), {});
        QVERIFY(agentAnswers());
        killed.stop(SIGKILL);
    }
    // The lock and the socket are left behind.
    QVERIFY(QFileInfo::exists(lockPath()));
    QVERIFY(QFileInfo::exists(agentSocket()));
    RunningAgent next(folder + QStringLiteral("/Korvane"), {});
    QVERIFY(agentAnswers());
    QCOMPARE(lockHolder(), next.pid());
}

void AgentRolesTest::ordinaryStartLaunchesTheHostCopy()
{
    QString const folder = programFolder(QStringLiteral("with-host"), QStringLiteral("Korvane"), true);
    QCOMPARE(exitCodeOf(folder + QStringLiteral("/Korvane"), {}), 0);
    // The host copy, started detached with "--show", becomes the agent and answers.
    QVERIFY(agentAnswers());
    qint64 const host = lockHolder();
    QVERIFY(host > 0);
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(host)).symLinkTarget(),
             folder + QStringLiteral("/KorvaneHost"));
    QFile command(QStringLiteral("/proc/%1/cmdline").arg(host));
    QVERIFY(command.open(QIODevice::ReadOnly));
    QCOMPARE(command.readAll().split('\0').mid(1, 1), QList<QByteArray>{"--show"});

    // A second ordinary start reaches it instead of launching another.
    QCOMPARE(exitCodeOf(folder + QStringLiteral("/Korvane"), {}), 0);
    QCOMPARE(lockHolder(), host);

    ::kill(static_cast<pid_t>(host), SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(host), kStartWaitMs);
}

void AgentRolesTest::hostCopyThatCannotStart()
{
    QString const folder = programFolder(QStringLiteral("broken-host"), QStringLiteral("Korvane"), true);
    QVERIFY(QFile::setPermissions(folder + QStringLiteral("/KorvaneHost"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    Box box;
    readBoxWhenShown(box);
    QCOMPARE(krv::runAgent(*qApp, folder + QStringLiteral("/Korvane"), {}), 4);
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.title, QStringLiteral("Korvane"));
    QCOMPARE(box.text, QStringLiteral("Не удалось запустить агент."));
    QCOMPARE(box.buttons, 1);
    QVERIFY(box.parentless);
}

void AgentRolesTest::closingWithoutTrayEndsTheProgram()
{
    XDisplay display;
    QVERIFY(!display.trayRuns());
    QString const hostFolder = programFolder(QStringLiteral("alone-KorvaneHost"), QStringLiteral("KorvaneHost"), false);
    // Without a tray even a hidden start shows its window.
    RunningAgent agent(hostFolder + QStringLiteral("/KorvaneHost"), {QStringLiteral("--agent")});
    QTRY_VERIFY_WITH_TIMEOUT(display.mapped(display.mainWindow(agent.pid())), kStartWaitMs);
    QVERIFY(agentServed());
    QCOMPARE(lockHolder(), agent.pid());

    display.requestClose(display.mainWindow(agent.pid()));
    QCOMPARE(agent.finished(), 0);
    // The lock and the activation socket go with it: the next start becomes the agent.
    QVERIFY(!QFileInfo::exists(lockPath()));
    QVERIFY(!QFileInfo::exists(agentSocket()));
}

void AgentRolesTest::hiddenStartWithTrayLivesInTheTray()
{
    XDisplay display;
    TrayHost tray;
    if (!tray.started())
        QSKIP("the tray host trayer is not installed (scripts/setup installs it)");
    QTRY_VERIFY_WITH_TIMEOUT(display.trayRuns(), kStartWaitMs);

    QString const hostFolder = programFolder(QStringLiteral("alone-KorvaneHost"), QStringLiteral("KorvaneHost"), false);
    RunningAgent agent(hostFolder + QStringLiteral("/KorvaneHost"), {QStringLiteral("--agent")});
    QVERIFY(agentServed());
    QVERIFY(!display.mapped(display.mainWindow(agent.pid())));

    // A second start brings the window out of the tray; closing it hides it again while the
    // agent goes on and still answers.
    QCOMPARE(rawRequest(agentSocket()), QByteArray("OK"));
    QTRY_VERIFY_WITH_TIMEOUT(display.mapped(display.mainWindow(agent.pid())), kStartWaitMs);
    display.requestClose(display.mainWindow(agent.pid()));
    QTRY_VERIFY_WITH_TIMEOUT(!display.mapped(display.mainWindow(agent.pid())), kStartWaitMs);
    QVERIFY(agentServed());
    QCOMPARE(lockHolder(), agent.pid());
    QCOMPARE(rawRequest(agentSocket()), QByteArray("OK"));
    QTRY_VERIFY_WITH_TIMEOUT(display.mapped(display.mainWindow(agent.pid())), kStartWaitMs);
}

void AgentRolesTest::supervisedStarts_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("seat");
    QTest::addColumn<int>("code");

    QStringList const console{QStringLiteral("--console-agent")};
    QTest::newRow("console agent in a remote session") << console << QStringLiteral("session=2\nconsole=1\n") << 7;
    QTest::newRow("console agent, console session disconnected") << console << QStringLiteral("connect=4\n") << 7;
    QTest::newRow("console agent, no console session") << console << QStringLiteral("console=4294967295\n") << 7;
    QTest::newRow("console agent on the active console") << console << QString() << 0;
    QTest::newRow("hidden agent") << QStringList{QStringLiteral("--agent")} << QString() << 0;
    QTest::newRow("shown agent") << QStringList{QStringLiteral("--show")} << QString() << 0;
    QTest::newRow("shown agent without arguments") << QStringList() << QString() << 0;
}

void AgentRolesTest::supervisedStarts()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, seat);
    QFETCH(int, code);
    krv::test::FakeServiceControl services;
    superviseThisProcess(services, seat);
    QString const hostFolder = programFolder(QStringLiteral("alone-KorvaneHost"), QStringLiteral("KorvaneHost"), false);
    bool ran = false;
    bool managed = false;
    int const result =
        runAgentHere(hostFolder + QStringLiteral("/KorvaneHost"), arguments, [&ran, &managed](krv::CentralWindow&) {
            ran = true;
            managed = krv::managedPhysicalConsole;
            QCoreApplication::quit();
        });
    QCOMPARE(result, code);
    QCOMPARE(ran, code == 0);
    // Every agent the service supervises watches the physical console.
    QCOMPARE(managed, code == 0);
    QCOMPARE(services.closed, services.opened);
}

void AgentRolesTest::handsOverToTheConsoleSession()
{
    // The agent runs in a second session of this user while the console shows the first one,
    // unlocked, and the service supervises this user: after five seconds it hands over.
    krv::test::FakeServiceControl services;
    superviseThisProcess(services, QStringLiteral("session=2\nconsole=1\n"));
    QString const hostFolder = programFolder(QStringLiteral("alone-KorvaneHost"), QStringLiteral("KorvaneHost"), false);
    bool ran = false;
    QCOMPARE(runAgentHere(hostFolder + QStringLiteral("/KorvaneHost"), {QStringLiteral("--agent")},
                          [&ran](krv::CentralWindow&) { ran = true; }),
             krv::kHandOverExitCode);
    QVERIFY(ran);
    // The lock is free for the agent of the console session.
    QLockFile next(lockPath());
    QVERIFY(next.tryLock(0));
}

void AgentRolesTest::exitFromTheTrayEndsTheAgent()
{
    XDisplay display;
    TrayHost tray;
    if (!tray.started())
        QSKIP("the tray host trayer is not installed (scripts/setup installs it)");
    QTRY_VERIFY_WITH_TIMEOUT(display.trayRuns() && QSystemTrayIcon::isSystemTrayAvailable(), kStartWaitMs);

    QString const hostFolder = programFolder(QStringLiteral("alone-KorvaneHost"), QStringLiteral("KorvaneHost"), false);
    bool hidden = false;
    bool held = false;
    bool clientStopped = false;
    bool iconHidden = false;
    int const code = runAgentHere(hostFolder + QStringLiteral("/KorvaneHost"), {QStringLiteral("--agent")},
                                  [&](krv::CentralWindow& window) {
                                      krv::CentralWindowPrivate& d = krv::CentralWindowProbe::of(window);
                                      hidden = !window.isVisible() && d.trayIcon != nullptr && d.trayIcon->isVisible();
                                      held = lockHolder() == QCoreApplication::applicationPid();
                                      QAction* const exit = trayEntry(window, QStringLiteral("Выход"));
                                      if (exit == nullptr)
                                          return;
                                      exit->trigger();
                                      clientStopped = d.client.stopped;
                                      iconHidden = !d.trayIcon->isVisible();
                                  });
    QCOMPARE(code, 0);
    QVERIFY(hidden);
    QVERIFY(held);
    QVERIFY(clientStopped);
    QVERIFY(iconHidden);
    // The lock and the activation socket go with the agent: the next start becomes the agent.
    QVERIFY(!QFileInfo::exists(agentSocket()));
    QLockFile next(lockPath());
    QVERIFY(next.tryLock(0));
}

KRV_TEST_XVFB_MAIN(AgentRolesTest)
#include "test_agent_roles.moc"
