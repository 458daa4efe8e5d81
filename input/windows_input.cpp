#include "input/windows_input.h"

#include "input/accepted_keys.h"
#include "platform/input_injection.h"

#include <QThread>
#include <QtGlobal>

#include <algorithm>
#include <cstdint>
#include <set>

namespace krv {
namespace {

constexpr int kNormalizedMax = 65535;
constexpr int kLargestSide = 32768;

int clampNormalized(int value)
{
    return std::clamp(value, 0, kNormalizedMax);
}

struct ButtonFlags {
    std::uint32_t down;
    std::uint32_t up;
    int virtualKey;
};

// Buttons 1 left, 2 right, 3 middle.
ButtonFlags buttonFlags(int button)
{
    switch (button) {
    case 1:
        return {mouseflag::kLeftDown, mouseflag::kLeftUp, buttonkey::kLeft};
    case 2:
        return {mouseflag::kRightDown, mouseflag::kRightUp, buttonkey::kRight};
    default:
        return {mouseflag::kMiddleDown, mouseflag::kMiddleUp, buttonkey::kMiddle};
    }
}

// A held key is (extended × 256) + scan code.
PlatformInput keyInput(unsigned key, bool up)
{
    std::uint32_t flags = keyflag::kScanCode | (key & 0x100 ? keyflag::kExtended : 0) | (up ? keyflag::kUp : 0);
    return PlatformInput::keyboard(static_cast<std::uint16_t>(key & 0xFF), flags);
}

PlatformInput unitInput(std::uint16_t unit, bool up)
{
    return PlatformInput::keyboard(unit, keyflag::kUnicode | (up ? keyflag::kUp : 0));
}

bool ordinaryDesktopUnknown()
{
    return false;
}

} // namespace

bool InputGeometry::usable() const
{
    return rect.left() == 0 && rect.top() == 0 && rect.right() >= 0 && rect.right() < kLargestSide &&
           rect.bottom() >= 0 && rect.bottom() < kLargestSide;
}

QPoint InputGeometry::pixel(int x, int y) const
{
    if (!usable())
        return {};
    auto map = [](int value, int last) {
        return (clampNormalized(value) * last + kNormalizedMax / 2) / kNormalizedMax;
    };
    return {map(x, rect.right()), map(y, rect.bottom())};
}

QPoint InputGeometry::absolute(int x, int y) const
{
    if (!usable())
        return {};
    QPoint const p = pixel(x, y);
    auto map = [](int value, int side) {
        return static_cast<int>(std::min<qint64>((qint64(value) * 65536 + 32768) / side, kNormalizedMax));
    };
    return {map(p.x(), rect.width()), map(p.y(), rect.height())};
}

struct WindowsInput::Impl {
    std::unique_ptr<InputInjection> injection;
    DesktopCheck ordinaryDesktop;
    QThread* owner = QThread::currentThread();
    InputGeometry geometry;
    QString device;
    bool armed = false;
    std::set<int> heldButtons;
    std::set<unsigned> heldKeys;
    std::set<std::uint16_t> heldUnits;
    QString error;

    bool onOwner() const { return QThread::currentThread() == owner; }
    bool desktopOrdinary() const { return ordinaryDesktop && ordinaryDesktop(); }
    bool nothingHeld() const { return heldButtons.empty() && heldKeys.empty() && heldUnits.empty(); }
    bool sendOne(PlatformInput const& input) { return injection && injection->sendInput({&input, 1}) == 1; }
    bool refuse(QString reason)
    {
        error = std::move(reason);
        return false;
    }
    // One input that the desktop must take.
    bool inject(PlatformInput const& input)
    {
        return sendOne(input) || refuse(QStringLiteral("the desktop did not take the input"));
    }

    PrimaryMonitor primary() const { return injection ? WindowsInput::primaryGeometry(*injection) : PrimaryMonitor{}; }

    // Each entry goes out in its own call and is forgotten only when that call succeeded.
    template <typename Set, typename MakeInput> void releaseSet(Set& set, MakeInput makeInput)
    {
        for (auto it = set.begin(); it != set.end();)
            it = sendOne(makeInput(*it)) ? set.erase(it) : std::next(it);
    }

    bool releaseHeld(bool anyThread)
    {
        armed = false;
        if (!anyThread && !onOwner())
            return false;
        if (nothingHeld())
            return true;
        if (!desktopOrdinary())
            return false;
        releaseSet(heldButtons, [](int button) { return PlatformInput::mouse(buttonFlags(button).up); });
        releaseSet(heldKeys, [](unsigned key) { return keyInput(key, true); });
        releaseSet(heldUnits, [](std::uint16_t unit) { return unitInput(unit, true); });
        return nothingHeld();
    }

    bool matches(QSize size) const
    {
        if (!armed || !onOwner() || !desktopOrdinary())
            return false;
        PrimaryMonitor const fresh = primary();
        return fresh.geometry.usable() && fresh.geometry == geometry && fresh.device == device &&
               size == geometry.rect.size();
    }

    bool button(RemoteInput const& event)
    {
        ButtonFlags const flags = buttonFlags(event.a);
        bool const held = heldButtons.contains(event.a);
        bool const press = event.flag == 1;
        if (press == held)
            return true;
        if (!press) {
            if (!inject(PlatformInput::mouse(flags.up)))
                return false;
            heldButtons.erase(event.a);
            return true;
        }
        if (injection->keyDown(flags.virtualKey))
            return refuse(QStringLiteral("button %1 is held on the host").arg(event.a));
        if (!inject(PlatformInput::mouse(flags.down)))
            return false;
        heldButtons.insert(event.a);
        return true;
    }

    bool key(RemoteInput const& event)
    {
        // The key's name goes into refusals only, so it is not formatted for every key that passes.
        auto refuseKey = [&](QString const& reason) {
            return refuse(QStringLiteral("virtual key 0x%1").arg(event.a, 2, 16, QLatin1Char('0')) + reason);
        };
        if (!isAcceptedKey(event.a))
            return refuseKey(QStringLiteral(" is not accepted"));
        std::uint32_t const scan = injection->mapVirtualKey(static_cast<std::uint32_t>(event.a));
        bool const extended = event.b == 1;
        if (!keyAccepted(event.a, extended, scan)) {
            return refuseKey(!usableScanCode(scan)
                                 ? QStringLiteral(" has no scan code")
                                 : QStringLiteral(" does not exist in its %1 form")
                                       .arg(extended ? QStringLiteral("extended") : QStringLiteral("plain")));
        }
        unsigned const id = (extended ? 0x100u : 0u) + (scan & 0xFF);
        bool const held = heldKeys.contains(id);
        if (event.flag == 1) {
            // A press of a held key is the viewer's auto-repeat.
            if (!held && injection->keyDown(event.a))
                return refuseKey(QStringLiteral(" is held on the host"));
            if (!inject(keyInput(id, false)))
                return false;
            heldKeys.insert(id);
            return true;
        }
        if (!held)
            return true;
        if (!inject(keyInput(id, true)))
            return false;
        heldKeys.erase(id);
        return true;
    }

    bool character(RemoteInput const& event)
    {
        if (!heldKeys.empty() || !heldButtons.empty())
            return refuse(QStringLiteral("a character while keys or buttons are held"));
        std::uint32_t const codePoint = std::uint32_t(event.a) << 16 | std::uint32_t(event.b);
        std::uint16_t units[2] = {static_cast<std::uint16_t>(codePoint), 0};
        int count = 1;
        if (codePoint > 0xFFFF) {
            units[0] = static_cast<std::uint16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
            units[1] = static_cast<std::uint16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
            count = 2;
        }
        for (int i = 0; i < count; ++i) {
            if (!inject(unitInput(units[i], false)))
                return false;
            heldUnits.insert(units[i]);
            if (!inject(unitInput(units[i], true)))
                return false;
            heldUnits.erase(units[i]);
        }
        return true;
    }

    // The release disarms; the snapshot of the monitor is untouched, so arming again keeps it.
    bool releaseAll()
    {
        if (!releaseHeld(false))
            return refuse(QStringLiteral("not everything held could be released"));
        armed = true;
        return true;
    }

    bool injectEvent(RemoteInput const& event)
    {
        if (!armed)
            return refuse(QStringLiteral("not armed"));
        if (!onOwner())
            return refuse(QStringLiteral("called off the owner thread"));
        if (!event.isValid())
            return refuse(QStringLiteral("the event breaks the rules of its kind"));
        if (!matches(geometry.rect.size()))
            return refuse(QStringLiteral("the desktop or the primary monitor changed"));
        switch (event.type) {
        case RemoteInput::PointerMove: {
            QPoint const target = geometry.absolute(event.a, event.b);
            return inject(PlatformInput::mouse(mouseflag::kMove | mouseflag::kAbsolute, target.x(), target.y()));
        }
        case RemoteInput::Button:
            return button(event);
        case RemoteInput::Wheel:
            return inject(
                PlatformInput::mouse(event.flag == 0 ? mouseflag::kWheel : mouseflag::kHorizontalWheel, 0, 0, event.a));
        case RemoteInput::Key:
            return key(event);
        case RemoteInput::ReleaseAll:
            return releaseAll();
        case RemoteInput::Text:
            return character(event);
        default:
            return refuse(QStringLiteral("the event breaks the rules of its kind"));
        }
    }
};

WindowsInput::WindowsInput() : WindowsInput(openInputInjection(), ordinaryDesktopUnknown) {}

WindowsInput::WindowsInput(std::unique_ptr<InputInjection> injection, DesktopCheck ordinaryDesktop) : d(new Impl)
{
    d->injection = std::move(injection);
    d->ordinaryDesktop = std::move(ordinaryDesktop);
}

WindowsInput::~WindowsInput()
{
    // Nothing else can reach the object any more, so the release may run on this thread with
    // the injector's own connection; what stays held is reported rather than passed over.
    if (!d->releaseHeld(true)) {
        qWarning("remote input: %d buttons, %d keys and %d characters stay pressed on the host",
                 int(d->heldButtons.size()), int(d->heldKeys.size()), int(d->heldUnits.size()));
    }
}

PrimaryMonitor WindowsInput::primaryGeometry()
{
    std::unique_ptr<InputInjection> injection = openInputInjection();
    return injection ? primaryGeometry(*injection) : PrimaryMonitor{};
}

PrimaryMonitor WindowsInput::primaryGeometry(InputInjection& injection)
{
    MonitorInfo info;
    if (!injection.monitorAtOrigin(info) || !info.primary)
        return {};
    return {InputGeometry{info.rect}, info.device};
}

bool WindowsInput::arm()
{
    if (!d->onOwner() || !d->releaseHeld(false) || !d->desktopOrdinary())
        return false;
    PrimaryMonitor const monitor = d->primary();
    d->geometry = monitor.geometry;
    d->device = monitor.device;
    d->armed = d->geometry.usable();
    return d->armed;
}

bool WindowsInput::armed() const
{
    return d->armed;
}

bool WindowsInput::matchesCapture(QSize size) const
{
    return d->matches(size);
}

bool WindowsInput::apply(RemoteInput const& event)
{
    if (d->injectEvent(event)) {
        d->error.clear();
        return true;
    }
    d->releaseHeld(false);
    return false;
}

bool WindowsInput::release()
{
    return d->releaseHeld(false);
}

QString WindowsInput::error() const
{
    return d->error;
}

} // namespace krv
