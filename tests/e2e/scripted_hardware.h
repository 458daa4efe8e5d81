// Scripts the hardware inventory of this process to report a system UUID of its own, so that two
// clients in one process register as two devices. The script is one setting for the process:
// each client takes it when it starts its registration.
#pragma once

#include "platform/hardware_inventory.h"

#include <QString>

namespace krv::test {

inline void scriptHardware(QString const& systemUuid)
{
    HardwareInventory::setCommandForTesting(InventoryCommand{
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral(R"(printf '{"system_uuid":["%1"],"cpu":["CPU %1"]}')").arg(systemUuid)}});
}

} // namespace krv::test
