// The agent of the central mode: its role from the program's file name and arguments, the
// hand-over to a running agent or the host copy, the lock of one agent per user profile, the
// main window and the hand-over watchdog; and the session and desktop answers other parts ask.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QApplication;

namespace krv {

// The whole agent start and run for the program's own file and arguments; returns the exit code.
int runWindowsAgent(QApplication& app);
// The same for the program file `programPath` started with `arguments` (without the program).
int runAgent(QApplication& app, QString const& programPath, QStringList const& arguments);

// The own session is valid, active and the active console session.
bool activeWindowsSession();
// With managedPhysicalConsole as activeWindowsSession; without, the own session is valid and active.
bool activeUserSession();
// The desktop of the own session is the ordinary one.
bool ordinaryViewerDesktop();
// The desktop of the observed session (managedPhysicalConsole) is the ordinary one.
bool ordinaryUserDesktop();
// The desktop of the active console session is the ordinary one.
bool ordinaryActiveSession();
// The name of the observed session's desktop state ("ordinary", "locked", ...).
QString localDesktopStateName();
// The name of desktop state `code`; "unknown" for any code outside 0..7.
QString desktopStateName(int code);
// "DOMAIN\user" of `session`; false (and `account` unchanged) when a query fails or is empty.
bool sessionAccount(unsigned long session, QString& account);

// The machine service runs for this user: running as LocalSystem with its binary and this
// user's SID as the only argument.
bool ownerSupervisorRunning();

// The rules on the service's configuration: start account "LocalSystem" (any case), the binary
// path quoted and equal (any case) to the Program Files folder (`programW6432` unless it is
// missing or too long, else `programFiles`) followed by one of the two service paths, then
// exactly one blank and `sid`.
bool supervisorConfigMatches(QString const& startAccount, QString const& binaryPath,
                             std::optional<QString> const& programW6432, std::optional<QString> const& programFiles,
                             QString const& sid);

} // namespace krv
