// The hardware inventory command of device enrollment: a program that prints one compact JSON
// object of string arrays ("system_uuid", "baseboard", "disk", "ram", "cpu", "nic") read from
// the machine. Which command runs can be replaced so that tests script its output.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace krv {

struct InventoryCommand {
    QString program;
    QStringList arguments;
};

class HardwareInventory {
public:
    // The command enrollment runs: the one set for testing, else the default.
    static InventoryCommand command();
    // /bin/sh with a fixed script over /sys/class/dmi/id, /sys/block, /proc/cpuinfo and
    // /sys/class/net; an unreadable source gives an empty array.
    static InventoryCommand defaultCommand();
    // Replaces the command for every later run; std::nullopt restores the default.
    static void setCommandForTesting(std::optional<InventoryCommand> command);
};

} // namespace krv
