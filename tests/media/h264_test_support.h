// Hand-built H.264 pieces for the access unit tests: a bit writer that codes sequence parameter
// sets field by field (with emulation-prevention bytes, as an encoder writes them) and access
// units assembled from NAL units.
#pragma once

#include "media/video_access_unit.h"

#include <QByteArray>
#include <QSize>

#include <cstdint>
#include <vector>

namespace krv::test {

// Writes bits most significant first; ue() is an unsigned Exp-Golomb code.
class BitWriter {
public:
    void bits(int count, std::uint64_t value)
    {
        for (int i = count - 1; i >= 0; --i)
            bit(int((value >> i) & 1));
    }
    void ue(std::uint64_t codeNum)
    {
        std::uint64_t const biased = codeNum + 1;
        int length = 0;
        while ((biased >> length) > 1)
            ++length;
        bits(length, 0);
        bits(length + 1, biased);
    }
    void se(std::int64_t value) { ue(value > 0 ? std::uint64_t(2 * value - 1) : std::uint64_t(-2 * value)); }
    // The stop bit and zero bits up to the byte boundary.
    void trailing()
    {
        bit(1);
        while (used_ != 0)
            bit(0);
    }
    // The payload with an 03 after every two zero bytes that precede a byte of 00..03.
    QByteArray escaped() const
    {
        QByteArray out;
        int zeros = 0;
        for (std::uint8_t byte : bytes_) {
            if (zeros >= 2 && byte <= 3) {
                out.append('\x03');
                zeros = 0;
            }
            out.append(char(byte));
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(int value)
    {
        if (used_ == 0)
            bytes_.push_back(0);
        if (value != 0)
            bytes_.back() |= std::uint8_t(0x80 >> used_);
        used_ = (used_ + 1) % 8;
    }

    std::vector<std::uint8_t> bytes_;
    int used_ = 0;
};

// The fields of a sequence parameter set that the receive check reads, in coding order. The
// defaults describe a valid Baseline set for `forSize`.
struct SpsFields {
    std::uint64_t profile = 66;
    std::uint64_t constraints = 0xC0;
    std::uint64_t level = 31;
    std::uint64_t id = 0;
    std::uint64_t log2MaxFrameNumMinus4 = 0;
    std::uint64_t pocType = 2;
    std::uint64_t log2MaxPocLsbMinus4 = 0;          // type 0
    std::uint64_t offsetForNonRefPicCode = 0;       // type 1, as a raw Exp-Golomb code number
    std::vector<std::int64_t> offsetsForRefFrames;  // type 1
    std::uint64_t maxRefFrames = 1;
    std::uint64_t widthMbsMinus1 = 0;
    std::uint64_t heightMapUnitsMinus1 = 0;
    std::uint64_t frameMbsOnly = 1;
    bool cropping = false;
    std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;

    // Macroblock counts and a bottom/right crop that give exactly `size`.
    static SpsFields forSize(QSize size)
    {
        SpsFields fields;
        int const mbWidth = (size.width() + 15) / 16;
        int const mbHeight = (size.height() + 15) / 16;
        fields.widthMbsMinus1 = std::uint64_t(mbWidth - 1);
        fields.heightMapUnitsMinus1 = std::uint64_t(mbHeight - 1);
        fields.cropRight = std::uint64_t((mbWidth * 16 - size.width()) / 2);
        fields.cropBottom = std::uint64_t((mbHeight * 16 - size.height()) / 2);
        fields.cropping = fields.cropRight != 0 || fields.cropBottom != 0;
        return fields;
    }

    // The NAL unit: header byte 67, then the escaped payload; without `trailingBits` the
    // payload ends right after the last field, so that cutting one byte cuts a field.
    QByteArray nal(bool trailingBits = true) const
    {
        BitWriter w;
        write(w);
        if (trailingBits)
            w.trailing();
        return QByteArray("\x67", 1) + w.escaped();
    }

private:
    void write(BitWriter& w) const
    {
        w.bits(8, profile);
        w.bits(8, constraints);
        w.bits(8, level);
        w.ue(id);
        w.ue(log2MaxFrameNumMinus4);
        w.ue(pocType);
        if (pocType == 0) {
            w.ue(log2MaxPocLsbMinus4);
        } else if (pocType == 1) {
            w.bits(1, 0);
            w.ue(offsetForNonRefPicCode);
            w.se(0);
            w.ue(offsetsForRefFrames.size());
            for (std::int64_t offset : offsetsForRefFrames)
                w.se(offset);
        }
        w.ue(maxRefFrames);
        w.bits(1, 0); // gaps_in_frame_num_value_allowed_flag
        w.ue(widthMbsMinus1);
        w.ue(heightMapUnitsMinus1);
        w.bits(1, frameMbsOnly);
        w.bits(1, 1); // direct_8x8_inference_flag
        w.bits(1, cropping ? 1 : 0);
        if (cropping) {
            w.ue(cropLeft);
            w.ue(cropRight);
            w.ue(cropTop);
            w.ue(cropBottom);
        }
    }
};

// Annex-B: a 4-byte start code before the parameter sets, a 3-byte one before slices.
inline QByteArray startCode4() { return QByteArray("\x00\x00\x00\x01", 4); }
inline QByteArray startCode3() { return QByteArray("\x00\x00\x01", 3); }
inline QByteArray ppsNal() { return QByteArray("\x68\xCE\x38\x80", 4); }
inline QByteArray idrSliceNal() { return QByteArray("\x65\x88\x84\x00\x33", 5); }
inline QByteArray sliceNal() { return QByteArray("\x41\x9A\x02\x04\x80", 5); }

inline QByteArray keyframeData(QByteArray const& sps)
{
    return startCode4() + sps + startCode4() + ppsNal() + startCode3() + idrSliceNal();
}

inline H264Frame keyframeUnit(QSize size, quint64 sequence = 1, qint64 timestamp = 0)
{
    return H264Frame{keyframeData(SpsFields::forSize(size).nal()), sequence, timestamp, true, size};
}

inline H264Frame deltaUnit(QSize size, quint64 sequence, qint64 timestamp)
{
    return H264Frame{startCode4() + sliceNal(), sequence, timestamp, false, size};
}

} // namespace krv::test
