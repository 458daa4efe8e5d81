// The agent's session and desktop answers and the check that the machine service supervises
// this user.
#include "app/agent_watchdog.h"
#include "app/windows_agent.h"
#include "media/desktop_state.h"
#include "platform/service_control.h"

#include <QStringList>

namespace krv {
namespace {

QString const kServiceName = QStringLiteral("KorvaneService");
QString const kServiceAccount = QStringLiteral("LocalSystem");
QStringList const kServiceBinaries = {QStringLiteral("\\KorvaneService\\KorvaneService.exe"),
                                      QStringLiteral("\\KorvaneSystem\\KorvaneService.exe")};
// The configuration block the service manager may ask for, and the longest folder text.
constexpr unsigned long kMaxConfigBytes = 32768;
constexpr qsizetype kMaxFolderLength = 32767;

QStringList const kDesktopStateNames = {
    QStringLiteral("no-console"),   QStringLiteral("no-logon"),
    QStringLiteral("disconnected"), QStringLiteral("unknown"),
    QStringLiteral("locked"),       QStringLiteral("unlocked-desktop-unverified"),
    QStringLiteral("protected-or-unavailable"), QStringLiteral("ordinary"),
};

SessionCalls machineSessions() { return {SeatSession::instance(), SessionDirectory::instance()}; }

std::optional<QString> environmentValue(char const* name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qEnvironmentVariable(name);
}

// Closes a service manager handle on every way out.
class ServiceHandleGuard {
public:
    ServiceHandleGuard(ServiceControl& control, ServiceHandle handle) : control_(control), handle_(handle) {}
    ~ServiceHandleGuard()
    {
        if (handle_ != kNoServiceHandle)
            control_.close(handle_);
    }
    ServiceHandleGuard(ServiceHandleGuard const&) = delete;
    ServiceHandleGuard& operator=(ServiceHandleGuard const&) = delete;
    ServiceHandle get() const { return handle_; }

private:
    ServiceControl& control_;
    ServiceHandle handle_;
};

} // namespace

bool activeWindowsSession() { return activeWindowsSession(SeatSession::instance()); }

bool activeUserSession() { return activeUserSession(SeatSession::instance(), managedPhysicalConsole); }

bool ordinaryViewerDesktop() { return observeLocalDesktopImpl(false) == DesktopState::ordinary; }

bool ordinaryUserDesktop() { return observeLocalDesktopImpl(managedPhysicalConsole) == DesktopState::ordinary; }

bool ordinaryActiveSession() { return observeLocalDesktopImpl(true) == DesktopState::ordinary; }

QString desktopStateName(int code)
{
    return code >= 0 && code < kDesktopStateNames.size() ? kDesktopStateNames.at(code) : kDesktopStateNames.at(3);
}

QString localDesktopStateName() { return desktopStateName(observeLocalDesktopImpl(managedPhysicalConsole)); }

bool sessionAccount(unsigned long session, QString& account)
{
    return sessionAccount(machineSessions(), static_cast<SessionId>(session), account);
}

bool supervisorConfigMatches(QString const& startAccount, QString const& binaryPath,
                             std::optional<QString> const& programW6432, std::optional<QString> const& programFiles,
                             QString const& sid)
{
    if (startAccount.compare(kServiceAccount, Qt::CaseInsensitive) != 0 || !binaryPath.startsWith(QLatin1Char('"')))
        return false;
    qsizetype const closing = binaryPath.indexOf(QLatin1Char('"'), 1);
    if (closing < 1)
        return false;
    std::optional<QString> const folder =
        programW6432 && programW6432->size() <= kMaxFolderLength ? programW6432 : programFiles;
    if (!folder || folder->isEmpty() || folder->size() > kMaxFolderLength)
        return false;
    QString const quoted = binaryPath.mid(1, closing - 1);
    bool const serviceBinary = std::any_of(kServiceBinaries.cbegin(), kServiceBinaries.cend(), [&](QString const& b) {
        return quoted.compare(*folder + b, Qt::CaseInsensitive) == 0;
    });
    return serviceBinary && binaryPath.mid(closing + 1) == QLatin1Char(' ') + sid;
}

bool ownerSupervisorRunning()
{
    ServiceControl& control = ServiceControl::instance();
    QString sid;
    if (!control.tokenUserSid(sid))
        return false;
    Status error = status::kOk;
    ServiceHandleGuard const manager(control, control.openManager(error));
    if (manager.get() == kNoServiceHandle)
        return false;
    ServiceHandleGuard const service(control, control.openService(manager.get(), kServiceName, error));
    if (service.get() == kNoServiceHandle)
        return false;
    unsigned long state = 0;
    if (!control.queryState(service.get(), state) || state != servicestate::kRunning)
        return false;
    unsigned long needed = 0;
    ServiceConfig config;
    if (control.queryConfig(service.get(), 0, needed, config) != serviceerror::kInsufficientBuffer || needed < 1 ||
        needed > kMaxConfigBytes)
        return false;
    if (control.queryConfig(service.get(), needed, needed, config) != status::kOk)
        return false;
    return supervisorConfigMatches(config.startAccount, config.binaryPath, environmentValue("ProgramW6432"),
                                   environmentValue("ProgramFiles"), sid);
}

} // namespace krv
