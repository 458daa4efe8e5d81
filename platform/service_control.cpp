#include "platform/service_control.h"

#include <atomic>

#include <unistd.h>

namespace krv {
namespace {

constexpr ServiceHandle kManagerHandle = 1;

std::atomic<ServiceControl*> testInstance{nullptr};

// The manager opens, but no machine service is ever installed on Linux.
class LinuxServiceControl final : public ServiceControl {
public:
    // A Unix user's SID in the form Samba maps them to: S-1-22-1-<uid>.
    bool tokenUserSid(QString& sid) override
    {
        sid = QStringLiteral("S-1-22-1-%1").arg(::geteuid());
        return true;
    }
    ServiceHandle openManager(Status& error) override
    {
        error = status::kOk;
        return kManagerHandle;
    }
    ServiceHandle openService(ServiceHandle, QString const&, Status& error) override
    {
        error = serviceerror::kServiceDoesNotExist;
        return kNoServiceHandle;
    }
    bool queryState(ServiceHandle, unsigned long&) override { return false; }
    Status queryConfig(ServiceHandle, unsigned long, unsigned long& needed, ServiceConfig&) override
    {
        needed = 0;
        return serviceerror::kInvalidHandle;
    }
    void close(ServiceHandle) override {}
};

} // namespace

ServiceControl& ServiceControl::instance()
{
    static LinuxServiceControl linuxControl;
    ServiceControl* const chosen = testInstance.load();
    return chosen != nullptr ? *chosen : linuxControl;
}

void ServiceControl::setInstanceForTesting(ServiceControl* control) { testInstance.store(control); }

} // namespace krv
