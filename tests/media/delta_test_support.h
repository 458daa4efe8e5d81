// Pictures, hand-built "KVG1" records and a decoder state capture shared by the delta codec tests.
#pragma once

#include "core/byte_stream.h"
#include "media/delta_decoder.h"
#include "media/delta_format.h"
#include "media/delta_graphics.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QList>
#include <QPainter>
#include <QRandomGenerator>

namespace krv::test {

// Qt's own JPEG of `image`, the reference for the codec's JPEG writing.
inline QByteArray qtJpeg(QImage const& image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

inline QImage solidPicture(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour | 0xFF000000u);
    return image;
}

// Random opaque pixels in `area` of `image` (the whole image by default).
inline void fillNoise(QImage& image, QRandomGenerator& random, QRect area = QRect())
{
    if (area.isNull())
        area = image.rect();
    area = area.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = area.left(); x <= area.right(); ++x)
            row[x] = random.generate() | 0xFF000000u;
    }
}

inline QImage noisePicture(QSize size, quint32 seed)
{
    QImage image(size, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    fillNoise(image, random);
    return image;
}

// Flat rectangles with a few lines of short dashes, roughly like windows with text.
inline QImage desktopPicture(QSize size, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image = solidPicture(size, 0x336699);
    QPainter painter(&image);
    for (int i = 0; i < 6; ++i) {
        QRect const window(random.bounded(size.width()), random.bounded(size.height()),
                           1 + random.bounded(size.width() / 2 + 1), 1 + random.bounded(size.height() / 2 + 1));
        painter.fillRect(window, QColor::fromRgb(random.generate() | 0xFF000000u));
        for (int line = window.top() + 4; line + 2 < window.bottom(); line += 14)
            for (int x = window.left() + 4; x + 8 < window.right(); x += 6 + random.bounded(6))
                painter.fillRect(QRect(x, line, 1 + random.bounded(5), 8), Qt::black);
    }
    painter.end();
    return image;
}

inline QByteArray u16Bytes(quint16 value)
{
    QByteArray out;
    ByteWriter(out).u16(value);
    return out;
}

inline QByteArray u32Bytes(quint32 value)
{
    QByteArray out;
    ByteWriter(out).u32(value);
    return out;
}

// "KVG1", the type letter, and for picture records the id, width and height.
inline QByteArray recordHead(char type)
{
    return QByteArray("KVG1") + type;
}
inline QByteArray pictureHead(char type, quint32 id, QSize size)
{
    return recordHead(type) + u32Bytes(id) + u16Bytes(quint16(size.width())) + u16Bytes(quint16(size.height()));
}

// Run-length data of `count` pixels of one colour, as runs of up to 128.
inline QByteArray solidRun(int count, QRgb colour)
{
    QByteArray out;
    while (count > 0) {
        int const run = qMin(count, 128);
        ByteWriter(out)
            .u8(quint8(0x80 | (run - 1)))
            .u8(quint8(qBlue(colour)))
            .u8(quint8(qGreen(colour)))
            .u8(quint8(qRed(colour)))
            .u8(0xFF);
        count -= run;
    }
    return out;
}

inline QByteArray tileBytes(int x, int y, int width, int height, QByteArray const& data)
{
    return u16Bytes(quint16(x)) + u16Bytes(quint16(y)) + u16Bytes(quint16(width)) + u16Bytes(quint16(height)) +
           u32Bytes(quint32(data.size())) + data;
}

// A solid tile for the cell at (x, y) of a picture of `size`.
inline QByteArray solidTile(QSize size, int x, int y, QRgb colour)
{
    int const width = qMin(64, size.width() - x);
    int const height = qMin(64, size.height() - y);
    return tileBytes(x, y, width, height, solidRun(width * height, colour));
}

// A 'D' record of solid tiles at the given cell origins.
inline QByteArray solidDelta(quint32 id, QSize size, QList<QPoint> const& cells, QRgb colour)
{
    QByteArray out = pictureHead('D', id, size) + u16Bytes(quint16(cells.size()));
    for (QPoint const& cell : cells)
        out += solidTile(size, cell.x(), cell.y(), colour);
    return out;
}

inline QByteArray keyframeRecord(quint32 id, QImage const& image)
{
    QByteArray const jpeg = delta::jpeg(image);
    return pictureHead('K', id, image.size()) + u32Bytes(quint32(jpeg.size())) + jpeg;
}

// The grid cell origins a 'D' or 'M' record carries, in record order.
inline QList<QPoint> recordTiles(QByteArray const& record)
{
    QList<QPoint> tiles;
    ByteReader reader(record);
    quint8 type = 0;
    quint32 id = 0;
    quint16 width = 0, height = 0, count = 0;
    if (!reader.skip(4) || !reader.u8(type) || !reader.u32(id) || !reader.u16(width) || !reader.u16(height))
        return tiles;
    if (type == 'M' && (!reader.u16(count) || !reader.skip(qsizetype(count) * 12)))
        return tiles;
    if (!reader.u16(count))
        return tiles;
    for (int i = 0; i < count; ++i) {
        quint16 x = 0, y = 0;
        quint32 length = 0;
        if (!reader.u16(x) || !reader.u16(y) || !reader.skip(4) || !reader.u32(length) || !reader.skip(length))
            break;
        tiles.append(QPoint(x, y));
    }
    return tiles;
}

// Grid cell numbers of tile origins, row by row.
struct TileGridOrigins {
    explicit TileGridOrigins(QSize size) : across((size.width() + 63) / 64), cells(across * ((size.height() + 63) / 64))
    {}
    int index(QPoint origin) const { return (origin.y() / 64) * across + origin.x() / 64; }
    int across;
    int cells;
};

// Everything a decoder holds, with the picture's pixels copied, for "nothing changed" checks.
struct DecoderState {
    QImage picture;
    quint32 lastFrameId = 0;
    QPoint pointerPosition;
    bool pointerVisible = false;
    bool awaitingKeyframe = false;
    PointerShape shape;
    QSize displaySize;

    static DecoderState of(DeltaDecoder const& decoder)
    {
        return {decoder.picture().copy(),   decoder.lastFrameId(), decoder.pointerPosition(), decoder.pointerVisible(),
                decoder.awaitingKeyframe(), decoder.shape(),       decoder.displaySize()};
    }
    bool operator==(DecoderState const& other) const
    {
        return picture == other.picture && picture.isNull() == other.picture.isNull() &&
               lastFrameId == other.lastFrameId && pointerPosition == other.pointerPosition &&
               pointerVisible == other.pointerVisible && awaitingKeyframe == other.awaitingKeyframe &&
               shape == other.shape && displaySize == other.displaySize;
    }
};

} // namespace krv::test
