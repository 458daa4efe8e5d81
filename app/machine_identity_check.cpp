#include "app/machine_identity_check.h"

#include "security/machine_ipc.h"

#include <QMetaObject>

#include <memory>

namespace krv {

MachineIdentityCheck::~MachineIdentityCheck()
{
    if (worker_.joinable())
        worker_.join();
}

bool MachineIdentityCheck::start(std::string const& deviceId, std::function<void(std::string const& reply)> done)
{
    if (running())
        return false;
    worker_ = std::thread([this, deviceId, done = std::move(done)]() mutable {
        auto reply = std::make_shared<std::string>(machineipc::exchange(deviceId, false, "inspect|" + deviceId));
        // Queued to this object: dropped with it when it goes before the call runs.
        QMetaObject::invokeMethod(
            this,
            [this, reply, done = std::move(done)] {
                // The worker's last act was posting this call: joining returns at once.
                if (worker_.joinable())
                    worker_.join();
                done(*reply);
            },
            Qt::QueuedConnection);
    });
    return true;
}

} // namespace krv
