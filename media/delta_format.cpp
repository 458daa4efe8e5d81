#include "media/delta_format.h"

#include "core/byte_stream.h"

#include <QtEndian>

#include <algorithm>

namespace krv::delta {

namespace {

inline bool sameColour(quint32 a, quint32 b)
{
    return ((a ^ b) & kColourBits) == 0;
}

// Blue, green, red, 0xFF: the byte order of an opaque 0xAARRGGBB value in little-endian memory.
inline quint8* putPixel(quint8* out, quint32 pixel)
{
    qToLittleEndian(pixel | kOpaque, out);
    return out + kPixelBytes;
}

inline quint32 opaquePixel(quint8 const* bytes)
{
    return qFromLittleEndian<quint32>(bytes) | kOpaque;
}

// Fills a block row by row, left to right.
class BlockCursor {
public:
    BlockCursor(uchar* rows, qsizetype stride, int width) : rows_(rows), stride_(stride), width_(width) {}

    template <typename Next> void put(int count, Next next)
    {
        while (count > 0) {
            auto* row = reinterpret_cast<quint32*>(rows_);
            int const span = std::min(count, width_ - column_);
            for (int k = 0; k < span; ++k)
                row[column_ + k] = next();
            column_ += span;
            count -= span;
            if (column_ == width_) {
                column_ = 0;
                rows_ += stride_;
            }
        }
    }

private:
    uchar* rows_;
    qsizetype stride_;
    int width_;
    int column_ = 0;
};

} // namespace

bool validShapePixels(quint32 kind, QByteArrayView pixels)
{
    auto const* bytes = reinterpret_cast<quint8 const*>(pixels.data());
    if (kind == PointerShape::monochrome)
        return std::all_of(bytes, bytes + pixels.size(), [](quint8 value) { return value <= kMonochromeMax; });
    if (kind == PointerShape::maskedColor)
        for (qsizetype i = kPixelBytes - 1; i < pixels.size(); i += kPixelBytes)
            if (bytes[i] != kMaskReplace && bytes[i] != kMaskXor)
                return false;
    return true;
}

qsizetype runLengthEncode(quint32 const* pixels, int count, quint8* out)
{
    quint8* const begin = out;
    int i = 0;
    while (i < count) {
        int const limit = std::min(kMaxPacketPixels, count - i);
        int run = 1;
        while (run < limit && sameColour(pixels[i + run], pixels[i]))
            ++run;
        if (run >= 2) {
            *out++ = quint8(kRunFlag | (run - 1));
            out = putPixel(out, pixels[i]);
            i += run;
            continue;
        }
        // A literal stops before the first pair of equal neighbouring pixels, so that the pair
        // starts a run: "a b b b" is a one-pixel literal and a run of three, never a two-pixel
        // literal and a run of two. Each pixel taken therefore differs from the one before it.
        int length = 1;
        while (length < limit && !(i + length + 1 < count && sameColour(pixels[i + length + 1], pixels[i + length])))
            ++length;
        *out++ = quint8(length - 1);
        for (int k = 0; k < length; ++k)
            out = putPixel(out, pixels[i + k]);
        i += length;
    }
    return out - begin;
}

bool runLengthDecode(QByteArrayView data, uchar* rows, qsizetype stride, int width, int height)
{
    qint64 const total = qint64(width) * height;
    qint64 produced = 0;
    BlockCursor cursor(rows, stride, width);
    ByteReader reader(data);
    while (!reader.atEnd()) {
        quint8 control = 0;
        if (!reader.u8(control))
            return false;
        bool const run = (control & kRunFlag) != 0;
        int const count = (control & ~kRunFlag) + 1;
        if (count > total - produced)
            return false;
        QByteArrayView pixels;
        if (!reader.bytes(qsizetype(run ? 1 : count) * kPixelBytes, pixels))
            return false;
        auto const* bytes = reinterpret_cast<quint8 const*>(pixels.data());
        if (run) {
            quint32 const pixel = opaquePixel(bytes);
            cursor.put(count, [pixel] { return pixel; });
        } else {
            cursor.put(count, [&bytes] {
                quint32 const pixel = opaquePixel(bytes);
                bytes += kPixelBytes;
                return pixel;
            });
        }
        produced += count;
    }
    return produced == total;
}

} // namespace krv::delta
