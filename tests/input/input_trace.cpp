/*
 * Turns inputs and events into one line of text each, and builds remote events from plain
 * arguments. The list forms call the single forms in order, so line n describes element n.
 */
#include "tests/input/input_trace.h"

namespace krv::test {

QString describe(PlatformInput const& input)
{
    if (input.kind == PlatformInput::Kind::Mouse) {
        // Flags 0x8001 with dx 5, dy -3 and no data give "mouse 8001 5,-3 0".
        return QStringLiteral("mouse %1 %2,%3 %4")
            .arg(input.flags, 4, 16, QLatin1Char('0'))
            .arg(input.dx)
            .arg(input.dy)
            .arg(input.mouseData);
    }
    QString const direction = input.flags & keyflag::kUp ? QStringLiteral("up") : QStringLiteral("down");
    // Checked before the key form, because for a unicode input the scan field holds a UTF-16 unit,
    // shown with four digits, and not a scan code.
    if (input.flags & keyflag::kUnicode)
        return QStringLiteral("unit %1 %2").arg(input.scan, 4, 16, QLatin1Char('0')).arg(direction);
    // An extended scan code 0x1d going up reads "key e01d up".
    return QStringLiteral("key %1%2 %3")
        .arg(input.flags & keyflag::kExtended ? QStringLiteral("e0") : QString())
        .arg(input.scan, 2, 16, QLatin1Char('0'))
        .arg(direction);
}

QStringList describe(QVector<PlatformInput> const& inputs)
{
    QStringList lines;
    for (PlatformInput const& input : inputs)
        lines << describe(input);
    return lines;
}

QString describe(RemoteInput const& event)
{
    // Type and flag are decimal, but a and b are hexadecimal: a move to 255,16 ends in "ff 10".
    return QStringLiteral("%1 %2 %3 %4").arg(event.type).arg(event.flag).arg(event.a, 0, 16).arg(event.b, 0, 16);
}

QStringList describe(QVector<RemoteInput> const& events)
{
    QStringList lines;
    for (RemoteInput const& event : events)
        lines << describe(event);
    return lines;
}

RemoteInput moveTo(int x, int y)
{
    return {RemoteInput::PointerMove, 0, x, y};
}
RemoteInput buttonEvent(int button, bool pressed)
{
    return {RemoteInput::Button, pressed ? 1 : 0, button, 0};
}
RemoteInput wheelEvent(int delta, bool horizontal)
{
    return {RemoteInput::Wheel, horizontal ? 1 : 0, delta, 0};
}
RemoteInput keyEvent(int virtualKey, bool pressed, bool extended)
{
    return {RemoteInput::Key, pressed ? 1 : 0, virtualKey, extended ? 1 : 0};
}
RemoteInput releaseAllEvent()
{
    return {RemoteInput::ReleaseAll, 0, 0, 0};
}
RemoteInput textEvent(char32_t codePoint)
{
    // The code point is split into two 16-bit halves: U+1F600 gives a = 0x1 and b = 0xF600.
    return {RemoteInput::Text, 0, static_cast<std::int32_t>(codePoint >> 16),
            static_cast<std::int32_t>(codePoint & 0xFFFF)};
}

} // namespace krv::test
