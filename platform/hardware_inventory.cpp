#include "platform/hardware_inventory.h"

#include <QMutex>
#include <QMutexLocker>

namespace krv {
namespace {

constexpr char kShell[] = "/bin/sh";

// Each source is read with head -c so that a strange file cannot flood the output; control
// characters are dropped and backslashes and quotes escaped before a value enters the JSON.
// Disks on USB and virtual disks are left out, like removable and virtual drives elsewhere.
constexpr char kScript[] = R"sh(
export LC_ALL=C
arr() {
  first=1
  printf '['
  while IFS= read -r line; do
    v=$(printf '%s' "$line" | tr -d '\000-\037\177' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')
    [ -n "$v" ] || continue
    if [ "$first" -eq 1 ]; then first=0; else printf ','; fi
    printf '"%s"' "$v"
  done
  printf ']'
}
rd() { for f in "$@"; do [ -r "$f" ] && head -c 512 "$f" 2>/dev/null && echo; done; }
disks() {
  for d in /sys/block/*; do
    [ -e "$d/device" ] || continue
    case "$(readlink -f "$d")" in *usb*|*/virtual/*) continue ;; esac
    model=$(head -c 256 "$d/device/model" 2>/dev/null)
    case "$model" in *"Virtual Disk"*|*VMware*|*QEMU*|*VBOX*) continue ;; esac
    rd "$d/device/serial"
  done
}
nics() {
  for n in /sys/class/net/*; do
    [ -e "$n/device" ] && rd "$n/address"
  done
}
cpus() { grep -m 64 '^model name' /proc/cpuinfo 2>/dev/null | sed 's/^[^:]*:[ ]*//' | sort -u; }
printf '{"system_uuid":%s,"baseboard":%s,"disk":%s,"ram":[],"cpu":%s,"nic":%s}\n' \
  "$(rd /sys/class/dmi/id/product_uuid | arr)" "$(rd /sys/class/dmi/id/board_serial | arr)" \
  "$(disks | arr)" "$(cpus | arr)" "$(nics | arr)"
)sh";

QMutex& commandLock()
{
    static QMutex lock;
    return lock;
}

std::optional<InventoryCommand>& testCommand()
{
    static std::optional<InventoryCommand> command;
    return command;
}

} // namespace

InventoryCommand HardwareInventory::defaultCommand()
{
    return {QString::fromLatin1(kShell), {QStringLiteral("-c"), QString::fromLatin1(kScript)}};
}

InventoryCommand HardwareInventory::command()
{
    QMutexLocker locker(&commandLock());
    return testCommand() ? *testCommand() : defaultCommand();
}

void HardwareInventory::setCommandForTesting(std::optional<InventoryCommand> command)
{
    QMutexLocker locker(&commandLock());
    testCommand() = std::move(command);
}

} // namespace krv
