#include "media/nv12_to_rgb.h"

#include <algorithm>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KRV_NV12_SSE2 1
#endif

namespace krv {
namespace {

// The formula with 32-bit sums, one pixel at a time: the reference for the row's last pixels.
inline quint32 pixel(int y, int u, int v)
{
    auto channel = [](int sum) { return quint32(std::clamp(sum, 0, 255 * 256 + 255) >> 8); };
    int const l = std::max(298 * (y - 16), 0);
    return 0xFF000000u | channel(l + 459 * v - 58624) << 16 | channel(l - 55 * u - 136 * v + 24576) << 8 |
           channel(l + 541 * u - 69120);
}

void convertTail(std::uint8_t const* yRow, std::uint8_t const* uvRow, quint32* out, int from, int width)
{
    for (int x = from; x < width; ++x) {
        int const pair = x & ~1;
        out[x] = pixel(yRow[x], uvRow[pair], uvRow[pair + 1]);
    }
}

#ifdef KRV_NV12_SSE2
// Sixteen pixels at a time in 16-bit lanes. With y = max(Y - 16, 0) and 298 = 256 + 42, each
// channel splits into a whole part and a remainder below 65536, so that no lane overflows:
//   red   = y + V - 229   + (42 y + 203 V) >> 8             (459 = 256 + 203, 58624 = 229 * 256)
//   green = y - 95        + (42 y + 48896 - 55 U - 136 V) >> 8   (48896 = 191 * 256 keeps it >= 0)
//   blue  = y + 2 U - 270 + (42 y + 29 U) >> 8              (541 = 512 + 29, 69120 = 270 * 256)
// which is the formula's floor division exactly; saturating to 0..255 is its clamping.
int convertSse2(std::uint8_t const* yRow, std::uint8_t const* uvRow, quint32* out, int width)
{
    __m128i const zero = _mm_setzero_si128();
    __m128i const sixteen = _mm_set1_epi8(16);
    __m128i const lowBytes = _mm_set1_epi16(0x00FF);
    __m128i const k42 = _mm_set1_epi16(42);
    __m128i const k203 = _mm_set1_epi16(203);
    __m128i const k229 = _mm_set1_epi16(229);
    __m128i const k55 = _mm_set1_epi16(55);
    __m128i const k136 = _mm_set1_epi16(136);
    __m128i const k48896 = _mm_set1_epi16(short(48896));
    __m128i const k95 = _mm_set1_epi16(95);
    __m128i const k29 = _mm_set1_epi16(29);
    __m128i const k270 = _mm_set1_epi16(270);
    __m128i const opaque = _mm_set1_epi8(char(0xFF));
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i const luma = _mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(yRow + x)), sixteen);
        __m128i const pairs = _mm_loadu_si128(reinterpret_cast<__m128i const*>(uvRow + x));
        __m128i const u = _mm_and_si128(pairs, lowBytes);
        __m128i const v = _mm_srli_epi16(pairs, 8);
        // Per chroma pair: the whole part and the remainder's chroma share of each channel.
        __m128i const redWhole = _mm_sub_epi16(v, k229);
        __m128i const redRest = _mm_mullo_epi16(v, k203);
        __m128i const greenRest =
            _mm_sub_epi16(k48896, _mm_add_epi16(_mm_mullo_epi16(u, k55), _mm_mullo_epi16(v, k136)));
        __m128i const blueWhole = _mm_sub_epi16(_mm_add_epi16(u, u), k270);
        __m128i const blueRest = _mm_mullo_epi16(u, k29);
        __m128i channels[3][2];
        for (int half = 0; half < 2; ++half) {
            __m128i const y = half == 0 ? _mm_unpacklo_epi8(luma, zero) : _mm_unpackhi_epi8(luma, zero);
            __m128i const y42 = _mm_mullo_epi16(y, k42);
            // Each pair serves two neighbouring pixels.
            auto spread = [half](__m128i t) { return half == 0 ? _mm_unpacklo_epi16(t, t) : _mm_unpackhi_epi16(t, t); };
            auto channel = [&](__m128i whole, __m128i rest) {
                return _mm_add_epi16(_mm_add_epi16(y, whole), _mm_srli_epi16(_mm_add_epi16(y42, rest), 8));
            };
            channels[0][half] = channel(spread(redWhole), spread(redRest));
            channels[1][half] = _mm_sub_epi16(channel(zero, spread(greenRest)), k95);
            channels[2][half] = channel(spread(blueWhole), spread(blueRest));
        }
        __m128i const red = _mm_packus_epi16(channels[0][0], channels[0][1]);
        __m128i const green = _mm_packus_epi16(channels[1][0], channels[1][1]);
        __m128i const blue = _mm_packus_epi16(channels[2][0], channels[2][1]);
        // Memory order of 0xFFRRGGBB on a little-endian machine: B, G, R, FF.
        __m128i const blueGreen[2] = {_mm_unpacklo_epi8(blue, green), _mm_unpackhi_epi8(blue, green)};
        __m128i const redOpaque[2] = {_mm_unpacklo_epi8(red, opaque), _mm_unpackhi_epi8(red, opaque)};
        auto* target = reinterpret_cast<__m128i*>(out + x);
        for (int i = 0; i < 2; ++i) {
            _mm_storeu_si128(target + 2 * i, _mm_unpacklo_epi16(blueGreen[i], redOpaque[i]));
            _mm_storeu_si128(target + 2 * i + 1, _mm_unpackhi_epi16(blueGreen[i], redOpaque[i]));
        }
    }
    return x;
}
#endif

} // namespace

QImage nv12ToRgb32(std::uint8_t const* luma, std::uint8_t const* chroma, qsizetype pitch, QSize size)
{
    int const width = size.width();
    int const height = size.height();
    // A chroma row holds a whole pair for the last column, also when the width is odd.
    qsizetype const chromaRow = (qsizetype(width) + 1) & ~qsizetype(1);
    if (luma == nullptr || chroma == nullptr || width <= 0 || height <= 0 || pitch < chromaRow)
        return {};
    // A new image per picture: the previous one may still be read on another thread.
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    uchar* const pixels = image.bits();
    qsizetype const outPitch = image.bytesPerLine();
    for (int y = 0; y < height; ++y) {
        std::uint8_t const* yRow = luma + qsizetype(y) * pitch;
        std::uint8_t const* uvRow = chroma + qsizetype(y / 2) * pitch;
        auto* out = reinterpret_cast<quint32*>(pixels + qsizetype(y) * outPitch);
        int done = 0;
#ifdef KRV_NV12_SSE2
        done = convertSse2(yRow, uvRow, out, width);
#endif
        convertTail(yRow, uvRow, out, done, width);
    }
    return image;
}

} // namespace krv
