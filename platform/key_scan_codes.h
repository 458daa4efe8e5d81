// The keyboard layout the host injects with: Windows virtual-key codes to set-1 scan codes in the
// form MapVirtualKeyW(..., MAPVK_VK_TO_VSC_EX) returns them (0xE0 or 0xE1 in the high byte for
// prefixed codes, 0 for a key without one), for a US keyboard.
#pragma once

#include <cstdint>

namespace krv {

// The scan code of `virtualKey`, or 0 when the layout has none.
std::uint32_t virtualKeyToScanCode(std::uint32_t virtualKey);

// The virtual key of the key at `scanCode` (0xE0 in the high byte for prefixed keys), or 0:
// the reverse of the table above, with the keypad read as digits and its Enter as RETURN.
std::uint32_t scanCodeToVirtualKey(std::uint32_t scanCode);

// The 11 keys that exist both in the navigation cluster (0xE0 prefix) and on the keypad or the
// main block: RETURN, PRIOR, NEXT, END, HOME, LEFT, UP, RIGHT, DOWN, INSERT, DELETE.
bool isTwoFormKey(std::uint32_t virtualKey);

constexpr std::uint32_t kScanPrefixExtended = 0xE0;
constexpr std::uint32_t kScanPrefixPause = 0xE1;

constexpr std::uint32_t scanPrefix(std::uint32_t scanCode)
{
    return (scanCode >> 8) & 0xFF;
}

} // namespace krv
