#include "input/remote_input.h"

#include "core/byte_stream.h"

namespace krv {
namespace {

constexpr std::int32_t kMaxCodeUpper = 16;
constexpr std::uint32_t kFirstPrintable = 0x20;
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;
constexpr std::uint32_t kDeleteAndC1First = 0x7F;
constexpr std::uint32_t kDeleteAndC1Last = 0x9F;
constexpr std::uint32_t kSurrogateFirst = 0xD800;
constexpr std::uint32_t kSurrogateLast = 0xDFFF;

bool inRange(std::int32_t value, std::int32_t low, std::int32_t high)
{
    return value >= low && value <= high;
}

bool allowedCodePoint(std::uint32_t code)
{
    return code >= kFirstPrintable && code <= kLastCodePoint
        && !(code >= kDeleteAndC1First && code <= kDeleteAndC1Last)
        && !(code >= kSurrogateFirst && code <= kSurrogateLast);
}

// The per-kind rules, on values as they stand in memory (`a` of a wheel event signed).
bool keepsRules(RemoteInput const& e)
{
    switch (e.type) {
    case RemoteInput::PointerMove:
        return e.flag == 0 && inRange(e.a, 0, 0xFFFF) && inRange(e.b, 0, 0xFFFF);
    case RemoteInput::Button:
        return inRange(e.flag, 0, 1) && inRange(e.a, 1, 3) && e.b == 0;
    case RemoteInput::Wheel:
        return inRange(e.flag, 0, 1) && inRange(e.a, -RemoteInput::kMaxWheelDelta, RemoteInput::kMaxWheelDelta)
            && e.a != 0 && e.b == 0;
    case RemoteInput::Key:
        return inRange(e.flag, 0, 1) && inRange(e.a, 1, 255) && inRange(e.b, 0, 1);
    case RemoteInput::ReleaseAll:
        return e.flag == 0 && e.a == 0 && e.b == 0;
    case RemoteInput::Text:
        return e.flag == 0 && inRange(e.a, 0, kMaxCodeUpper) && inRange(e.b, 0, 0xFFFF)
            && allowedCodePoint(static_cast<std::uint32_t>(e.a) << 16 | static_cast<std::uint32_t>(e.b));
    default:
        return false;
    }
}

} // namespace

bool RemoteInput::isValid() const { return keepsRules(*this); }

QByteArray RemoteInput::pack() const
{
    QByteArray record;
    if (!keepsRules(*this))
        return record;
    record.reserve(kRecordSize);
    ByteWriter(record)
        .bytes(kMagic)
        .u8(static_cast<std::uint8_t>(type))
        .u8(static_cast<std::uint8_t>(flag))
        .u16(static_cast<std::uint16_t>(a))
        .u16(static_cast<std::uint16_t>(b));
    return record;
}

bool RemoteInput::unpack(QByteArrayView record, RemoteInput& out)
{
    if (record.size() != kRecordSize)
        return false;
    ByteReader reader(record);
    std::uint8_t kind = 0;
    std::uint8_t flag = 0;
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    if (!reader.expect(kMagic) || !reader.u8(kind) || !reader.u8(flag) || !reader.u16(a) || !reader.u16(b))
        return false;
    RemoteInput event;
    event.type = kind;
    event.flag = flag;
    event.a = kind == Wheel ? static_cast<std::int16_t>(a) : a;
    event.b = b;
    if (!keepsRules(event))
        return false;
    out = event;
    return true;
}

} // namespace krv
