// Input injection into the local desktop in the shape of the Windows calls the host's injector
// makes: SendInput with mouse and keyboard inputs, MapVirtualKeyW (virtual key to scan code),
// GetAsyncKeyState and the primary monitor's information. On Linux it is XTest on a connection
// of its own to the X server named by DISPLAY.
#pragma once

#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>
#include <span>

namespace krv {

// One INPUT of SendInput: a mouse input (position or wheel data and MOUSEEVENTF_* flags) or a
// keyboard input (scan code or UTF-16 unit, and KEYEVENTF_* flags; the host never sends by
// virtual key, so that field of the call is always 0).
struct PlatformInput {
    enum class Kind : std::uint8_t { Mouse, Keyboard };

    Kind kind = Kind::Mouse;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t mouseData = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;

    static PlatformInput mouse(std::uint32_t flags, std::int32_t dx = 0, std::int32_t dy = 0, std::int32_t data = 0)
    {
        return {Kind::Mouse, dx, dy, data, 0, flags};
    }
    static PlatformInput keyboard(std::uint16_t scan, std::uint32_t flags)
    {
        return {Kind::Keyboard, 0, 0, 0, scan, flags};
    }

    friend bool operator==(PlatformInput const&, PlatformInput const&) = default;
};

namespace mouseflag {
constexpr std::uint32_t kMove = 0x0001;
constexpr std::uint32_t kLeftDown = 0x0002;
constexpr std::uint32_t kLeftUp = 0x0004;
constexpr std::uint32_t kRightDown = 0x0008;
constexpr std::uint32_t kRightUp = 0x0010;
constexpr std::uint32_t kMiddleDown = 0x0020;
constexpr std::uint32_t kMiddleUp = 0x0040;
constexpr std::uint32_t kWheel = 0x0800;
constexpr std::uint32_t kHorizontalWheel = 0x1000;
constexpr std::uint32_t kAbsolute = 0x8000;
} // namespace mouseflag

namespace keyflag {
constexpr std::uint32_t kExtended = 0x0001;
constexpr std::uint32_t kUp = 0x0002;
constexpr std::uint32_t kUnicode = 0x0004;
constexpr std::uint32_t kScanCode = 0x0008;
} // namespace keyflag

// Virtual keys of the mouse buttons, for keyDown.
namespace buttonkey {
constexpr int kLeft = 0x01;
constexpr int kRight = 0x02;
constexpr int kMiddle = 0x04;
} // namespace buttonkey

// The monitor information of the monitor at the desktop's origin: its rectangle in desktop
// pixels, its device name and whether it is the primary one.
struct MonitorInfo {
    QRect rect;
    QString device;
    bool primary = false;
};

// The pixel on a monitor side of `side` pixels that SendInput's absolute coordinate addresses.
constexpr int absoluteToPixel(int absolute, int side)
{
    return static_cast<int>(static_cast<std::int64_t>(absolute < 0       ? 0
                                                      : absolute > 65535 ? 65535
                                                                         : absolute) *
                            side / 65536);
}

// Wheel data of one notch (WHEEL_DELTA).
constexpr std::int32_t kWheelNotch = 120;

class InputInjection {
public:
    virtual ~InputInjection() = default;

    // SendInput: injects the inputs in order and returns how many were injected; it stops at the
    // first one the desktop refuses.
    virtual unsigned sendInput(std::span<PlatformInput const> inputs) = 0;

    // MapVirtualKeyW(virtualKey, MAPVK_VK_TO_VSC_EX).
    virtual std::uint32_t mapVirtualKey(std::uint32_t virtualKey) = 0;

    // The high bit of GetAsyncKeyState: the key or mouse button is down on the desktop now.
    virtual bool keyDown(int virtualKey) = 0;

    // MonitorFromPoint((0,0), MONITOR_DEFAULTTOPRIMARY) and GetMonitorInfoW; false when the
    // query fails.
    virtual bool monitorAtOrigin(MonitorInfo& out) = 0;
};

// The desktop's injector, or null with the reason in `error` when it cannot be reached.
std::unique_ptr<InputInjection> openInputInjection(QString* error = nullptr);

} // namespace krv
