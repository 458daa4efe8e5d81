/*
 * Checks, packs, unpacks and orders H.264 access units. The public operations all go through
 * valid(), which walks the units between start codes once, checks each sequence parameter set
 * against the frame's size and compares the unit types found with the keyframe flag. packH264()
 * and unpackH264() mirror each other field by field. H264ReceiveOrder alone keeps state between
 * calls: from sequence, timestamp and size it decides whether a frame may go on to the decoder or
 * a keyframe has to come first.
 */
#include "media/video_access_unit.h"

#include "core/byte_stream.h"

#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <cstring>

namespace krv {
namespace {

// Sized views: a literal's own length would stop at its first zero byte.
constexpr QByteArrayView kStartCode3("\x00\x00\x01", 3);
constexpr QByteArrayView kStartCode4("\x00\x00\x00\x01", 4);

// Bounds of the sequence parameter sets the decoder is set up for.
constexpr qsizetype kMinSpsBytes = 4;
constexpr qsizetype kMaxSpsBytes = 4096;
constexpr std::uint32_t kProfileBaseline = 66;
constexpr std::uint32_t kProfileMain = 77;
constexpr std::uint32_t kMaxLevel = 52;
constexpr std::uint32_t kMaxSpsId = 31;
constexpr std::uint32_t kMaxLog2FrameNumMinus4 = 12;
constexpr std::uint32_t kMaxLog2PocLsbMinus4 = 12;
constexpr std::uint32_t kMaxPocCycle = 255;
constexpr std::uint32_t kMaxRefFrames = 16;
// This limit and the next stand for 120 x 16 = 1920 pixels across and 68 x 16 = 1088 down, before
// cropping.
constexpr std::uint32_t kMaxWidthInMbsMinus1 = 119;
constexpr std::uint32_t kMaxHeightInMapUnitsMinus1 = 67;
constexpr std::uint32_t kMaxCropLeftRight = 960;
constexpr std::uint32_t kMaxCropTopBottom = 544;
constexpr int kMaxExpGolombZeros = 24;
constexpr int kMacroblock = 16;

// Bounded reading of bits, most significant first. A read past the end is a refusal.
class BitReader {
public:
    BitReader(std::uint8_t const* data, qsizetype size) : data_(data), bits_(size * 8) {}

    // On a refusal neither `out` nor the position changes. A count of 0 succeeds with the value 0,
    // which ue() needs for its one-bit code.
    bool bits(int count, std::uint32_t& out)
    {
        if (count < 0 || count > 32 || bits_ - pos_ < count)
            return false;
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++pos_)
            value = (value << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
        out = value;
        return true;
    }
    bool flag(bool& out)
    {
        std::uint32_t bit = 0;
        if (!bits(1, bit))
            return false;
        out = bit != 0;
        return true;
    }
    // Unsigned Exp-Golomb; more than kMaxExpGolombZeros leading zeros is a refusal.
    bool ue(std::uint32_t& out)
    {
        int zeros = 0;
        std::uint32_t bit = 0;
        for (;;) {
            if (!bits(1, bit))
                return false;
            if (bit != 0)
                break;
            if (++zeros > kMaxExpGolombZeros)
                return false;
        }
        std::uint32_t suffix = 0;
        if (!bits(zeros, suffix))
            return false;
        // The bits 00101 have two zeros before the 1 and the suffix 01, so the value is 3 + 1 = 4;
        // a lone 1 gives 0.
        out = ((1u << zeros) - 1u) + suffix;
        return true;
    }
    // A signed Exp-Golomb value that the checks skip.
    bool skipSe()
    {
        // A signed value has the same bit layout as an unsigned one and differs only in its
        // meaning, so ue() moves past it correctly.
        std::uint32_t ignored = 0;
        return ue(ignored);
    }

private:
    std::uint8_t const* data_;
    qsizetype bits_;
    qsizetype pos_ = 0;
};

bool ueAtMost(BitReader& reader, std::uint32_t limit, std::uint32_t& out)
{
    return reader.ue(out) && out <= limit;
}

// Reads a sequence parameter set unit (header byte first) and accepts only what the decoder is
// set up for, at exactly `size`.
bool sps(QByteArrayView nal, QSize size)
{
    if (nal.size() < kMinSpsBytes || nal.size() > kMaxSpsBytes)
        return false;
    // The payload without its header byte and without emulation-prevention bytes.
    std::array<std::uint8_t, kMaxSpsBytes> rbsp;
    qsizetype length = 0;
    int zeros = 0;
    for (qsizetype i = 1; i < nal.size(); ++i) {
        auto const byte = static_cast<std::uint8_t>(nal[i]);
        // A 03 after two zeros was inserted by the encoder to keep start codes out of the payload:
        // 00 00 03 01 becomes 00 00 01. Left in, it would shift every later field.
        if (byte == 0x03 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp[length++] = byte;
    }
    BitReader reader(rbsp.data(), length);
    std::uint32_t profile = 0, constraints = 0, level = 0, value = 0;
    // The profile also fixes the syntax that follows: high profiles add chroma and scaling fields
    // after the set's id, which this parser does not read.
    if (!reader.bits(8, profile) || (profile != kProfileBaseline && profile != kProfileMain))
        return false;
    if (!reader.bits(8, constraints) || !reader.bits(8, level) || level > kMaxLevel)
        return false;
    if (!ueAtMost(reader, kMaxSpsId, value) || !ueAtMost(reader, kMaxLog2FrameNumMinus4, value))
        return false;
    std::uint32_t pocType = 0;
    if (!reader.ue(pocType))
        return false;
    if (pocType == 0) {
        if (!ueAtMost(reader, kMaxLog2PocLsbMinus4, value))
            return false;
    } else if (pocType == 1) {
        bool alwaysZero = false;
        std::uint32_t cycle = 0;
        if (!reader.flag(alwaysZero) || !reader.skipSe() || !reader.skipSe() || !ueAtMost(reader, kMaxPocCycle, cycle))
            return false;
        for (std::uint32_t i = 0; i < cycle; ++i)
            if (!reader.skipSe())
                return false;
    } else if (pocType != 2) {
        return false;
    }
    bool gaps = false, frameMbsOnly = false, direct8x8 = false, cropping = false;
    std::uint32_t widthMbsMinus1 = 0, heightMapUnitsMinus1 = 0;
    // Only frame-coded pictures pass, so one map unit is one macroblock row and the height below
    // needs no doubling.
    if (!ueAtMost(reader, kMaxRefFrames, value) || !reader.flag(gaps) ||
        !ueAtMost(reader, kMaxWidthInMbsMinus1, widthMbsMinus1) ||
        !ueAtMost(reader, kMaxHeightInMapUnitsMinus1, heightMapUnitsMinus1) || !reader.flag(frameMbsOnly) ||
        !frameMbsOnly || !reader.flag(direct8x8) || !reader.flag(cropping))
        return false;
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (cropping &&
        (!ueAtMost(reader, kMaxCropLeftRight, left) || !ueAtMost(reader, kMaxCropLeftRight, right) ||
         !ueAtMost(reader, kMaxCropTopBottom, top) || !ueAtMost(reader, kMaxCropTopBottom, bottom) || left != 0 ||
         top != 0))
        return false;
    // 1920x1080 is coded as 120 x 68 macroblocks: 1088 rows less 2 x 4 for a bottom crop of 4.
    // Signed arithmetic keeps an oversized crop from wrapping around.
    qint64 const width = qint64(kMacroblock) * (widthMbsMinus1 + 1) - 2 * qint64(right);
    qint64 const height = qint64(kMacroblock) * (heightMapUnitsMinus1 + 1) - 2 * qint64(bottom);
    return width == size.width() && height == size.height();
}

// Position of the next start code 00 00 01 at or after `from`, or -1.
qsizetype nextStartCode(QByteArrayView data, qsizetype from)
{
    char const* const begin = data.data();
    // The search is for the 01 that ends a start code, so its earliest place is two bytes on, and
    // the two bytes tested before it never lie ahead of `from`.
    qsizetype pos = from + 2;
    while (pos < data.size()) {
        auto const* one = static_cast<char const*>(std::memchr(begin + pos, 0x01, size_t(data.size() - pos)));
        if (one == nullptr)
            return -1;
        pos = one - begin;
        // In 00 00 00 01 the 01 is at 3 and the result is 1, so the extra zero stays at the end of
        // the unit before.
        if (begin[pos - 1] == 0 && begin[pos - 2] == 0)
            return pos - 2;
        ++pos;
    }
    return -1;
}

// The NAL units of an Annex-B unit, each from its header byte to the next start code. A start
// code with no byte after it opens no unit.
template <typename Visit> bool forEachNal(QByteArrayView data, Visit visit)
{
    qsizetype start = nextStartCode(data, 0);
    while (start >= 0 && start + 3 < data.size()) {
        qsizetype const header = start + 3;
        qsizetype const next = nextStartCode(data, header);
        qsizetype const end = next < 0 ? data.size() : next;
        if (!visit(int(static_cast<std::uint8_t>(data[header]) & 0x1F), data.sliced(header, end - header)))
            return false;
        start = next;
    }
    // Data without any unit also gets here; valid() then refuses it because no type bit is set.
    return true;
}

bool hasNal(std::uint32_t types, int type)
{
    return (types & (1u << type)) != 0;
}

bool valid(H264Frame const& frame)
{
    if (frame.sequence == 0 || frame.timestamp < 0 || !h264::sizeWithinBounds(frame.size))
        return false;
    QByteArrayView const data(frame.data);
    if (data.size() < h264::kMinDataBytes || data.size() > h264::kMaxDataBytes ||
        !(data.startsWith(kStartCode3) || data.startsWith(kStartCode4)))
        return false;
    // One pass over the units: bit n of `types` is set when the data holds a unit of type n.
    std::uint32_t types = 0;
    bool const spsOk = forEachNal(data, [&](int type, QByteArrayView unit) {
        types |= 1u << type;
        return type != h264::kNalSps || sps(unit, frame.size);
    });
    // The flag must match the data in both directions: an IDR slice in a frame not marked as a
    // keyframe is refused, like a marked frame without one.
    if (!spsOk || hasNal(types, h264::kNalIdrSlice) != frame.keyframe)
        return false;
    return frame.keyframe ? hasNal(types, h264::kNalSps) && hasNal(types, h264::kNalPps)
                          : hasNal(types, h264::kNalSlice);
}

} // namespace

bool validH264Frame(H264Frame const& frame)
{
    return valid(frame);
}

// The record has no length field for the data; it comes last, and unpackH264() takes the rest of
// the record as data.
QByteArray packH264(H264Frame const& frame)
{
    if (!valid(frame))
        return {};
    QByteArray record;
    record.reserve(h264::kRecordHeaderBytes + frame.data.size());
    ByteWriter(record)
        .bytes(h264::kMagic)
        .u8(frame.keyframe ? 1 : 0)
        .u64(frame.sequence)
        .u64(static_cast<std::uint64_t>(frame.timestamp))
        .u16(static_cast<std::uint16_t>(frame.size.width()))
        .u16(static_cast<std::uint16_t>(frame.size.height()))
        .bytes(frame.data);
    return record;
}

bool unpackH264(QByteArray const& record, H264Frame& frame)
{
    if (record.size() < h264::kMinRecordBytes || record.size() > h264::kMaxRecordBytes)
        return false;
    ByteReader reader(record);
    std::uint8_t keyframe = 0;
    std::uint64_t sequence = 0, timestamp = 0;
    std::uint16_t width = 0, height = 0;
    if (!reader.expect(h264::kMagic) || !reader.u8(keyframe) || keyframe > 1 || !reader.u64(sequence) ||
        !reader.u64(timestamp) || !reader.u16(width) || !reader.u16(height))
        return false;
    // A timestamp with its top bit set turns negative here, and valid() refuses it.
    H264Frame parsed{record.sliced(reader.position()), sequence, static_cast<qint64>(timestamp), keyframe == 1,
                     QSize(width, height)};
    if (!valid(parsed))
        return false;
    // `frame` is replaced only now, so a refused record leaves it as it was.
    frame = std::move(parsed);
    return true;
}

ReceiveVerdict H264ReceiveOrder::accept(H264Frame const& frame, bool* resetDecoder)
{
    if (resetDecoder != nullptr)
        *resetDecoder = false;
    // Requiring both numbers to rise drops duplicates and late frames without changing the state.
    if (!valid(frame) || frame.sequence <= lastSequence || frame.timestamp <= lastTimestamp)
        return ReceiveVerdict::rejected;
    // A keyframe that follows in order at the same size is no restart and asks for no reset.
    bool const restart = needKeyframe || frame.sequence != lastSequence + 1 || frame.size != size;
    if (restart) {
        if (!frame.keyframe) {
            // The last accepted numbers stay as they are. After 7, a dependent frame 9 sets the
            // flag, so even a dependent 8 arriving later is turned away, until a keyframe above 7
            // is accepted and asks for a reset.
            needKeyframe = true;
            return ReceiveVerdict::keyframeNeeded;
        }
        if (resetDecoder != nullptr)
            *resetDecoder = true;
    }
    lastSequence = frame.sequence;
    lastTimestamp = frame.timestamp;
    size = frame.size;
    needKeyframe = false;
    return ReceiveVerdict::accepted;
}

} // namespace krv
