// The exchange of the machine identity check, run on a thread of its own so that the GUI thread
// stays responsive while the machine service's pipe is awaited.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <thread>

namespace krv {

class MachineIdentityCheck : public QObject {
public:
    MachineIdentityCheck() = default;
    // Waits for a running exchange; an answer not delivered yet is dropped.
    ~MachineIdentityCheck() override;
    MachineIdentityCheck(MachineIdentityCheck const&) = delete;
    MachineIdentityCheck& operator=(MachineIdentityCheck const&) = delete;

    // Whether an exchange has started and its answer has not been delivered yet.
    bool running() const { return worker_.joinable(); }

    // Sends "inspect|" and the device ID to the machine service of `deviceId` and hands the
    // reply (empty on any failure) to `done` on this object's thread. Refused (false) while
    // another exchange runs.
    bool start(std::string const& deviceId, std::function<void(std::string const& reply)> done);

private:
    std::thread worker_;
};

} // namespace krv
