#include "app/windows_agent.h"

#include "app/activation_channel.h"
#include "app/agent_watchdog.h"
#include "app/central_window.h"
#include "core/private_files.h"
#include "core/settings_names.h"
#include "media/desktop_state.h"
#include "platform/lock_file.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

namespace krv {
namespace {

// Exit codes of the agent start.
constexpr int kExitOk = 0;
constexpr int kExitArguments = 2;
constexpr int kExitNoSession = 3;
constexpr int kExitHostStartFailed = 4;
constexpr int kExitNoDataFolder = 5;
constexpr int kExitCannotListen = 6;
constexpr int kExitNotConsoleAgent = 7;

QString const kHostBaseName = QStringLiteral("KorvaneHost");
// The host copy's file beside the ordinary program (Linux programs carry no extension).
QString const kHostProgramFile = QStringLiteral("KorvaneHost");
QString const kLockFileName = QStringLiteral("host-v1.lock");
// How long a start waits for the lock before it counts as held elsewhere.
constexpr int kLockWaitMs = 250;

QString const kShow = QStringLiteral("--show");
QString const kAgent = QStringLiteral("--agent");
QString const kConsoleAgent = QStringLiteral("--console-agent");

QString const kBoxTitle = QStringLiteral("Korvane");
QString const kHostStartFailedText = QStringLiteral("Не удалось запустить агент.");
QString const kHeldElsewhereText = QStringLiteral("Агент уже запущен в другом сеансе или ещё запускается.");

// What the file name and the arguments make of this start.
struct Role {
    bool host = false;
    bool hidden = false;
    int refusal = kExitOk; // non-zero: end with this code
};

Role roleOf(QString const& programPath, QStringList const& arguments)
{
    Role role;
    role.host = QFileInfo(programPath).baseName().compare(kHostBaseName, Qt::CaseInsensitive) == 0;
    if (arguments.isEmpty() || (role.host && arguments == QStringList{kShow})) {
        managedPhysicalConsole = ownerSupervisorRunning();
    } else if (role.host && arguments == QStringList{kAgent}) {
        managedPhysicalConsole = ownerSupervisorRunning();
        role.hidden = true;
    } else if (role.host && arguments == QStringList{kConsoleAgent}) {
        if (!ownerSupervisorRunning() || !activeWindowsSession()) {
            role.refusal = kExitNotConsoleAgent;
            return role;
        }
        managedPhysicalConsole = true;
        role.hidden = true;
    } else {
        role.refusal = kExitArguments;
    }
    return role;
}

void showBox(QMessageBox::Icon icon, QString const& text)
{
    QMessageBox box(icon, kBoxTitle, text, QMessageBox::Ok);
    box.exec();
}

// Says why the agent ends: on the error output always, and in a warning box unless the start
// is hidden (the machine service's, which nobody watches).
void reportFailure(QString const& text, bool hidden)
{
    std::fprintf(stderr, "Korvane: %s\n", text.toLocal8Bit().constData());
    if (!hidden)
        showBox(QMessageBox::Warning, text);
}

// The agent proper, once this process holds the lock: the window, the activation server and
// the hand-over watchdog, destroyed in reverse order when the event loop returns. When it
// cannot listen, `refusal` says why if the runtime folder is the reason.
int runHoldingLock(QApplication& app, QString const& serverName, bool hidden, QString& refusal)
{
    QLocalServer server;
    CentralWindow window;
    auto const activate = [&window] {
        if (!ordinaryViewerDesktop())
            return false;
        window.showNormal();
        window.raise();
        window.activateWindow();
        return true;
    };
    if (!listenActivation(server, serverName, &window, activate)) {
        refusal = runtimeFolderRefusal();
        return kExitCannotListen;
    }

    QTimer watchdogTimer(&window);
    watchdogTimer.setInterval(HandOverWatchdog::kPeriodMs);
    HandOverWatchdog watchdog;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&watchdogTimer, &QTimer::timeout, &window, [&watchdog, &clock, &app] {
        SessionCalls const calls{SeatSession::instance(), SessionDirectory::instance()};
        if (watchdog.tick(calls, managedPhysicalConsole, ownerSupervisorRunning, clock.elapsed()))
            app.exit(kHandOverExitCode);
    });

    QApplication::setQuitOnLastWindowClosed(false);
    watchdogTimer.start();
    if (!hidden || !QSystemTrayIcon::isSystemTrayAvailable())
        window.show();
    return QApplication::exec();
}

} // namespace

int runWindowsAgent(QApplication& app)
{
    return runAgent(app, QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
}

int runAgent(QApplication& app, QString const& programPath, QStringList const& arguments)
{
    QCoreApplication::setOrganizationName(QLatin1String(kSettingsOrganization));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane"));

    Role const role = roleOf(programPath, arguments);
    if (role.refusal != kExitOk)
        return role.refusal;

    SessionId own = 0;
    if (!SeatSession::instance().processIdToSessionId(SeatSession::currentProcessId(), own) || own == 0)
        return kExitNoSession;
    QString const serverName = activationServerName(QDir::homePath(), own);

    if (!role.host) {
        if (requestActivation(serverName))
            return kExitOk;
        QString const folder = QFileInfo(programPath).absolutePath();
        QString const hostProgram = QDir(folder).filePath(kHostProgramFile);
        if (QFileInfo(hostProgram).isFile()) {
            if (QProcess::startDetached(hostProgram, {kShow}, folder))
                return kExitOk;
            showBox(QMessageBox::Warning, kHostStartFailedText);
            return kExitHostStartFailed;
        }
    }

    // The folder holds the lock and the diagnostics logs: this user's alone.
    QString const dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (dataFolder.isEmpty() || !makeDataFolderPrivate(dataFolder))
        return kExitNoDataFolder;
    QString refusal;
    int code = kExitOk;
    {
        LockFile lock(QDir(dataFolder).filePath(kLockFileName));
        if (!lock.tryLock(kLockWaitMs)) {
            if (!role.hidden && !requestActivation(serverName))
                showBox(QMessageBox::Information, kHeldElsewhereText);
            return kExitOk;
        }
        code = runHoldingLock(app, serverName, role.hidden, refusal);
    }
    // Said once the lock is free, so that a start meanwhile does not take this one for an agent.
    if (!refusal.isEmpty())
        reportFailure(refusal, role.hidden);
    return code;
}

} // namespace krv
