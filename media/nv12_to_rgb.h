// The NV12 pictures the H.264 decoder gets back, as the opaque 32-bit RGB images the viewer
// shows: BT.709 limited range in integer arithmetic, each chroma pair serving a 2 x 2 block.
#pragma once

#include <QImage>
#include <QSize>

#include <cstdint>

namespace krv {

// For each pixel with luma Y and its chroma pair U, V (chroma row y / 2, column x rounded down
// to even): L = 298 (Y - 16), 0 below 16; red (L + 459 V - 58624) / 256, green
// (L - 55 U - 136 V + 24576) / 256, blue (L + 541 U - 69120) / 256, a negative sum giving 0 and
// a result above 255 giving 255; the pixel is 0xFF000000 | red << 16 | green << 8 | blue.
// Both planes have rows of `pitch` bytes. A null image when a plane is missing or a row is
// too short for the picture's luma or chroma (an odd width needs one chroma byte more).
QImage nv12ToRgb32(std::uint8_t const* luma, std::uint8_t const* chroma, qsizetype pitch, QSize size);

} // namespace krv
