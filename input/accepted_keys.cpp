#include "input/accepted_keys.h"

#include "platform/key_scan_codes.h"

#include <array>

namespace krv {
namespace {

constexpr std::array<bool, 256> buildAccepted()
{
    std::array<bool, 256> accepted{};
    for (int vk : {0x08, 0x09, 0x0D, 0x14, 0x1B, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                   0x2C, 0x2D, 0x2E, 0x5B, 0x5C, 0x5D, 0x90, 0x91, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                   0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE2})
        accepted[vk] = true;
    // Digits, letters, the keypad with its operators (0x60..0x6F) and F1..F24.
    for (int vk = 0x30; vk <= 0x39; ++vk)
        accepted[vk] = true;
    for (int vk = 0x41; vk <= 0x5A; ++vk)
        accepted[vk] = true;
    for (int vk = 0x60; vk <= 0x87; ++vk)
        accepted[vk] = true;
    return accepted;
}

constexpr std::array<bool, 256> kAccepted = buildAccepted();

} // namespace

bool isAcceptedKey(int virtualKey)
{
    return virtualKey >= 0 && virtualKey < 256 && kAccepted[virtualKey];
}

bool usableScanCode(std::uint32_t scanCode)
{
    return (scanCode & 0xFF) != 0 && scanPrefix(scanCode) != kScanPrefixPause;
}

bool keyAccepted(int virtualKey, bool extended, std::uint32_t scanCode)
{
    if (!isAcceptedKey(virtualKey) || !usableScanCode(scanCode))
        return false;
    return isTwoFormKey(static_cast<std::uint32_t>(virtualKey)) ||
           extended == (scanPrefix(scanCode) == kScanPrefixExtended);
}

bool hostAcceptsKey(int virtualKey, bool extended)
{
    return virtualKey >= 0 &&
           keyAccepted(virtualKey, extended, virtualKeyToScanCode(static_cast<std::uint32_t>(virtualKey)));
}

} // namespace krv
