// The host's injector of remote input: applies the viewer's events to the primary monitor while
// armed for one snapshot of it, accepts only the host's keys, never presses what the local user
// holds, and remembers everything it holds down so that one call lets all of it go again.
#pragma once

#include "input/remote_input.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

namespace krv {

class InputInjection;

// The primary monitor's rectangle in desktop pixels (right and bottom inclusive) and the two
// mappings of a normalized point (0..65535 on each axis) onto it.
struct InputGeometry {
    QRect rect{QPoint(0, 0), QPoint(-1, -1)};

    // Starts at the origin with right and bottom within 0..32767.
    bool usable() const;
    // The pixel a normalized point addresses, rounded to the nearest; (0,0) when not usable.
    QPoint pixel(int x, int y) const;
    // SendInput's absolute coordinates of the centre of that pixel; (0,0) when not usable.
    QPoint absolute(int x, int y) const;

    friend bool operator==(InputGeometry const&, InputGeometry const&) = default;
};

struct PrimaryMonitor {
    InputGeometry geometry;
    QString device;
};

class WindowsInput {
public:
    // Whether the desktop is the ordinary user desktop now.
    using DesktopCheck = std::function<bool()>;

    // Injects into the X server named by DISPLAY. It has no desktop observation of its own, so it
    // never finds the desktop ordinary and does not arm: the host gives it one below.
    WindowsInput();
    // Injects through `injection`, asking `ordinaryDesktop` before every step that needs it.
    WindowsInput(std::unique_ptr<InputInjection> injection, DesktopCheck ordinaryDesktop);
    // Releases everything still held on the desktop (on the injector's own connection, from
    // whichever thread ends it) and warns when something could not be released.
    ~WindowsInput();
    WindowsInput(WindowsInput const&) = delete;
    WindowsInput& operator=(WindowsInput const&) = delete;

    // The primary monitor, or the empty rectangle and name when it cannot be read.
    static PrimaryMonitor primaryGeometry();
    static PrimaryMonitor primaryGeometry(InputInjection& injection);

    bool arm();
    bool armed() const;
    bool matchesCapture(QSize size) const;
    // False when the event was refused; everything held is then released and the object disarmed.
    bool apply(RemoteInput const& event);
    // Releases everything held and disarms; true when nothing is left held.
    bool release();
    // Why the last `apply` refused its event, for the diagnostics log; empty after a success.
    QString error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace krv
