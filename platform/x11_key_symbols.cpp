/*
 * Translates between X keys and Windows keys with constant tables and an arithmetic shortcut. An X
 * keycode loses the evdev offset and becomes a set-1 scan code, directly for the low codes and
 * through kKernelScans for the rest; that scan code then yields the virtual key, and the event's
 * symbol only decides how keypad keys are read. The way from scan code back to keycode searches
 * the same table in reverse, while the symbol of a scan code comes from a table of its own. Zero
 * stands for no key in these lookups.
 */
#include "platform/x11_key_symbols.h"

#include "platform/key_scan_codes.h"

#include <X11/keysym.h>

namespace krv {
namespace {

struct ScanSymbol {
    // Sixteen bits hold the prefixed codes too, as the prefix is the high byte: 0xE01C is the
    // keypad's Enter, 0x1C the main one.
    std::uint16_t scanCode;
    std::uint32_t keySymbol;
};

// clang-format off
constexpr ScanSymbol kSymbols[] = {
    {0x01, XK_Escape}, {0x02, XK_1}, {0x03, XK_2}, {0x04, XK_3}, {0x05, XK_4}, {0x06, XK_5},
    {0x07, XK_6}, {0x08, XK_7}, {0x09, XK_8}, {0x0A, XK_9}, {0x0B, XK_0}, {0x0C, XK_minus},
    {0x0D, XK_equal}, {0x0E, XK_BackSpace}, {0x0F, XK_Tab}, {0x10, XK_q}, {0x11, XK_w},
    {0x12, XK_e}, {0x13, XK_r}, {0x14, XK_t}, {0x15, XK_y}, {0x16, XK_u}, {0x17, XK_i},
    {0x18, XK_o}, {0x19, XK_p}, {0x1A, XK_bracketleft}, {0x1B, XK_bracketright},
    {0x1C, XK_Return}, {0x1D, XK_Control_L}, {0x1E, XK_a}, {0x1F, XK_s}, {0x20, XK_d},
    {0x21, XK_f}, {0x22, XK_g}, {0x23, XK_h}, {0x24, XK_j}, {0x25, XK_k}, {0x26, XK_l},
    {0x27, XK_semicolon}, {0x28, XK_apostrophe}, {0x29, XK_grave}, {0x2A, XK_Shift_L},
    {0x2B, XK_backslash}, {0x2C, XK_z}, {0x2D, XK_x}, {0x2E, XK_c}, {0x2F, XK_v}, {0x30, XK_b},
    {0x31, XK_n}, {0x32, XK_m}, {0x33, XK_comma}, {0x34, XK_period}, {0x35, XK_slash},
    {0x36, XK_Shift_R}, {0x37, XK_KP_Multiply}, {0x38, XK_Alt_L}, {0x39, XK_space},
    {0x3A, XK_Caps_Lock}, {0x3B, XK_F1}, {0x3C, XK_F2}, {0x3D, XK_F3}, {0x3E, XK_F4},
    {0x3F, XK_F5}, {0x40, XK_F6}, {0x41, XK_F7}, {0x42, XK_F8}, {0x43, XK_F9}, {0x44, XK_F10},
    {0x45, XK_Num_Lock}, {0x46, XK_Scroll_Lock}, {0x47, XK_KP_Home}, {0x48, XK_KP_Up},
    {0x49, XK_KP_Prior}, {0x4A, XK_KP_Subtract}, {0x4B, XK_KP_Left}, {0x4C, XK_KP_Begin},
    {0x4D, XK_KP_Right}, {0x4E, XK_KP_Add}, {0x4F, XK_KP_End}, {0x50, XK_KP_Down},
    {0x51, XK_KP_Next}, {0x52, XK_KP_Insert}, {0x53, XK_KP_Delete}, {0x56, XK_less},
    {0x57, XK_F11}, {0x58, XK_F12}, {0x64, XK_F13}, {0x65, XK_F14}, {0x66, XK_F15},
    {0x67, XK_F16}, {0x68, XK_F17}, {0x69, XK_F18}, {0x6A, XK_F19}, {0x6B, XK_F20},
    {0x6C, XK_F21}, {0x6D, XK_F22}, {0x6E, XK_F23}, {0x76, XK_F24},
    {0xE01C, XK_KP_Enter}, {0xE01D, XK_Control_R}, {0xE035, XK_KP_Divide}, {0xE037, XK_Print},
    {0xE038, XK_Alt_R}, {0xE047, XK_Home}, {0xE048, XK_Up}, {0xE049, XK_Prior},
    {0xE04B, XK_Left}, {0xE04D, XK_Right}, {0xE04F, XK_End}, {0xE050, XK_Down},
    {0xE051, XK_Next}, {0xE052, XK_Insert}, {0xE053, XK_Delete}, {0xE05B, XK_Super_L},
    {0xE05C, XK_Super_R}, {0xE05D, XK_Menu},
};
// clang-format on

// evdev keycodes are the kernel's key codes plus 8; below 0x59 the kernel's codes are the set-1
// scan codes themselves.
constexpr std::uint32_t kEvdevOffset = 8;
constexpr std::uint32_t kLastPlainScan = 0x58;

struct KernelScan {
    std::uint16_t kernelCode;
    std::uint16_t scanCode;
};

// Kernel key codes of the prefixed keys and of F13..F24.
// clang-format off
constexpr KernelScan kKernelScans[] = {
    {96, 0xE01C},  {97, 0xE01D},  {98, 0xE035},  {99, 0xE037},  {100, 0xE038}, {102, 0xE047},
    {103, 0xE048}, {104, 0xE049}, {105, 0xE04B}, {106, 0xE04D}, {107, 0xE04F}, {108, 0xE050},
    {109, 0xE051}, {110, 0xE052}, {111, 0xE053}, {125, 0xE05B}, {126, 0xE05C}, {127, 0xE05D},
    {183, 0x64},   {184, 0x65},   {185, 0x66},   {186, 0x67},   {187, 0x68},   {188, 0x69},
    {189, 0x6A},   {190, 0x6B},   {191, 0x6C},   {192, 0x6D},   {193, 0x6E},   {194, 0x76},
};
// clang-format on

std::uint32_t keycodeScanCode(std::uint32_t keycode)
{
    // A keycode under 8 would wrap around to a huge number in the unsigned subtraction below.
    if (keycode < kEvdevOffset)
        return 0;
    std::uint32_t const kernel = keycode - kEvdevOffset;
    // Keycode 9 is kernel code 1 and so scan code 0x01, Escape. Kernel code 0 goes on to the
    // table, has no entry there and gives 0.
    if (kernel >= 1 && kernel <= kLastPlainScan)
        return kernel;
    for (KernelScan const& entry : kKernelScans) {
        if (entry.kernelCode == kernel)
            return entry.scanCode;
    }
    return 0;
}

// The keypad's digits and its decimal point, as the layout reads them with NumLock on.
constexpr std::uint32_t kNumpad0 = 0x60;
constexpr std::uint32_t kNumpad9 = 0x69;
constexpr std::uint32_t kDecimal = 0x6E;
// Without NumLock the keypad's 5 is CLEAR (which the host does not take): no navigation key shares
// its scan code.
constexpr std::uint32_t kKeypad5Scan = 0x4C;
constexpr std::uint32_t kClear = 0x0C;

bool isKeypadNumber(std::uint32_t keySymbol)
{
    // The separator counts as well, because some layouts have a comma on the keypad's decimal key.
    return (keySymbol >= XK_KP_0 && keySymbol <= XK_KP_9) || keySymbol == XK_KP_Decimal || keySymbol == XK_KP_Separator;
}

} // namespace

std::uint32_t scanCodeEvdevKeycode(std::uint32_t scanCode)
{
    // 0x54 and 0x55 have no key in kSymbols either; they miss the table below too and end as 0.
    if (scanCode >= 1 && scanCode <= kLastPlainScan && scanCode != 0x54 && scanCode != 0x55)
        return scanCode + kEvdevOffset;
    for (KernelScan const& entry : kKernelScans) {
        // F13 has scan code 0x64 and kernel code 183, which gives keycode 191.
        if (entry.scanCode == scanCode)
            return entry.kernelCode + kEvdevOffset;
    }
    return 0;
}

bool x11KeyToWindows(std::uint32_t keycode, std::uint32_t keySymbol, std::uint32_t& virtualKey, std::uint32_t& scanCode)
{
    std::uint32_t const scan = keycodeScanCode(keycode);
    std::uint32_t vk = scanCodeToVirtualKey(scan);
    // The outputs are written only past this test, so a false result leaves them as the caller had
    // them.
    if (vk == 0)
        return false;
    // Without NumLock the keypad's digit keys are the navigation keys of their scan codes, in the
    // unprefixed form.
    if (!isKeypadNumber(keySymbol) && ((vk >= kNumpad0 && vk <= kNumpad9) || vk == kDecimal))
        vk = scan == kKeypad5Scan ? kClear : scanCodeToVirtualKey(kScanPrefixExtended << 8 | scan);
    // Scan code 0x47 with XK_KP_7 keeps the digit's virtual key; with XK_KP_Home it takes the
    // virtual key of 0xE047. The scan code handed out stays 0x47 in both cases.
    virtualKey = vk;
    scanCode = scan;
    return true;
}

std::uint32_t scanCodeKeySymbol(std::uint32_t scanCode)
{
    for (ScanSymbol const& entry : kSymbols) {
        if (entry.scanCode == scanCode)
            return entry.keySymbol;
    }
    return 0;
}

} // namespace krv
