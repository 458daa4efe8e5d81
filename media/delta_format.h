// Byte layout of the "KVG1" screen records that the delta encoder writes and the decoder reads:
// type letters, field sizes, bounds, the tile grid and the run-length coding of a tile.
#pragma once

#include "media/capture_records.h"

#include <QByteArrayView>
#include <QRect>
#include <QSize>
#include <QtGlobal>

namespace krv::delta {

constexpr QByteArrayView kMagic("KVG1");
constexpr qsizetype kMinRecordBytes = 5;
constexpr qsizetype kMaxRecordBytes = 524288;

constexpr char kHeartbeat = 'H';
constexpr char kCursor = 'C';
constexpr char kShape = 'S';
constexpr char kKeyframe = 'K';
constexpr char kDelta = 'D';
constexpr char kMoveDelta = 'M';

constexpr qsizetype kCursorBytes = 10;
constexpr qsizetype kShapeHeaderBytes = 14;
constexpr qsizetype kKeyframeHeaderBytes = 17;
constexpr qsizetype kPictureHeaderBytes = 13; // magic, type, frame id, width, height
constexpr qsizetype kMoveBytes = 12;
constexpr qsizetype kTileHeaderBytes = 12;

constexpr qsizetype kMaxJpegBytes = 524288;
// A keyframe's JPEG must leave room for the keyframe header inside one record.
constexpr qsizetype kMaxKeyframeJpegBytes = kMaxRecordBytes - kKeyframeHeaderBytes;
constexpr qsizetype kMinTileDataBytes = 5;
constexpr qsizetype kMaxTileDataBytes = 524288;
constexpr int kMaxMovesPerRecord = 256;

constexpr int kPointerMinCoordinate = -256;
constexpr int kPointerMaxCoordinate = 32767;

// Pointer shape pixels: a monochrome byte is AND bit x 2 + XOR bit; the fourth byte of a masked
// colour pixel replaces (0x00) or exclusive-ors (0xFF) the screen pixel.
constexpr quint8 kMonochromeMax = 3;
constexpr quint8 kMaskReplace = 0x00;
constexpr quint8 kMaskXor = 0xFF;

constexpr int kMaxWidth = 1280;
constexpr int kMaxHeight = 720;
constexpr int kMaxHighResolutionWidth = 2560;
constexpr int kMaxHighResolutionHeight = 1440;

constexpr int kTileSide = 64;
constexpr int kTilePixels = kTileSide * kTileSide;
constexpr int kMaxCells = 40 * 23; // the grid of 2560 x 1440

constexpr quint32 kLastFrameId = 0xFFFFFFFF;

// Run-length packets: a control byte with the top bit set repeats one pixel (control & 0x7F) + 1
// times; below 0x80 it introduces control + 1 literal pixels.
constexpr int kMaxPacketPixels = 128;
constexpr quint8 kRunFlag = 0x80;
constexpr int kPixelBytes = 4;
// Pixels travel as blue, green, red and a fourth byte that readers ignore: a received pixel is
// opaque, and pixels compare by their colour bits only.
constexpr quint32 kOpaque = 0xFF000000u;
constexpr quint32 kColourBits = 0x00FFFFFFu;
// Worst case of one tile's run-length data: a one-pixel literal (5 bytes) per pixel.
constexpr qsizetype kMaxEncodedTileBytes = qsizetype(kTilePixels) * (1 + kPixelBytes);

constexpr bool withinPictureLimits(int width, int height, bool highResolution)
{
    return width >= 1 && height >= 1 && width <= (highResolution ? kMaxHighResolutionWidth : kMaxWidth) &&
           height <= (highResolution ? kMaxHighResolutionHeight : kMaxHeight);
}

// The fixed grid of 64 x 64 cells from the top-left corner, numbered row by row; the right column
// and the bottom row are narrower where the size is not a multiple of 64.
struct TileGrid {
    explicit TileGrid(QSize size)
        : width(size.width()), height(size.height()), across((width + kTileSide - 1) / kTileSide),
          down((height + kTileSide - 1) / kTileSide)
    {}
    int cells() const { return across * down; }
    QRect cell(int index) const
    {
        int const x = (index % across) * kTileSide;
        int const y = (index / across) * kTileSide;
        return QRect(x, y, qMin(kTileSide, width - x), qMin(kTileSide, height - y));
    }
    int width;
    int height;
    int across;
    int down;
};

// A shape record's kind is 1..3 and its image and display sides are each 1..256.
constexpr bool shapeWithinBounds(quint32 kind, QSize size, QSize displaySize)
{
    auto const side = [](int value) { return value >= 1 && value <= kMaxPointerSide; };
    return kind >= PointerShape::color && kind <= PointerShape::monochrome && side(size.width()) &&
           side(size.height()) && side(displaySize.width()) && side(displaySize.height());
}

constexpr int shapeBytesPerPixel(quint32 kind)
{
    return kind == PointerShape::monochrome ? 1 : kPixelBytes;
}

// Whether every pixel byte of a pointer shape of `kind` holds a value a reader accepts; the writer
// checks the same so that it never sends a shape the viewer would refuse.
bool validShapePixels(quint32 kind, QByteArrayView pixels);

// Writes the run-length data of `count` pixels (0xAARRGGBB values; the fourth byte is ignored and
// written as 0xFF) to `out`, which must hold kMaxEncodedTileBytes, and returns the number of bytes written.
qsizetype runLengthEncode(quint32 const* pixels, int count, quint8* out);

// Decodes run-length data into a width x height block of opaque RGB32 pixels whose first row starts
// at `rows`, rows `stride` bytes apart. False when the data does not produce exactly width x height
// pixels and end with its last packet; the block may then be partly written.
bool runLengthDecode(QByteArrayView data, uchar* rows, qsizetype stride, int width, int height);

} // namespace krv::delta
