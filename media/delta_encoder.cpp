#include "media/delta_encoder.h"

#include "core/byte_stream.h"
#include "media/delta_format.h"
#include "media/delta_graphics.h"

#include <QList>

#include <algorithm>
#include <array>
#include <cstring>

namespace krv {

namespace {

using namespace delta;

constexpr std::array kFallbackDivisors{2, 4, 8};

// value x numerator / denominator, refused when the division leaves a remainder.
bool scaleExact(int value, int numerator, int denominator, int& out)
{
    qint64 const product = qint64(value) * numerator;
    if (product % denominator != 0)
        return false;
    out = int(product / denominator);
    return true;
}

// An image's rows for reading, with the row arithmetic done here rather than by a call per row.
class PixelRows {
public:
    explicit PixelRows(QImage const& image) : bits_(image.constBits()), stride_(image.bytesPerLine()) {}
    uchar const* at(int x, int y) const { return bits_ + qsizetype(y) * stride_ + qsizetype(x) * kPixelBytes; }

private:
    uchar const* bits_;
    qsizetype stride_;
};

// Whether the size-sized blocks at `atA` in `a` and at `atB` in `b` hold the same bytes.
bool blocksEqual(PixelRows const& a, QPoint atA, PixelRows const& b, QPoint atB, QSize size)
{
    size_t const rowBytes = size_t(size.width()) * kPixelBytes;
    for (int row = 0; row < size.height(); ++row)
        if (std::memcmp(a.at(atA.x(), atA.y() + row), b.at(atB.x(), atB.y() + row), rowBytes) != 0)
            return false;
    return true;
}

// The capture's moves scaled to the picture, each kept only when its destination in `picture`
// really equals its source in `reference`, within the total area of one record.
QList<FrameMove> verifiedMoves(QImage const& picture, QImage const& reference, FrameChanges const& changes)
{
    QList<FrameMove> taken;
    int const width = picture.width();
    int const height = picture.height();
    int const captureWidth = changes.size.width();
    int const captureHeight = changes.size.height();
    qint64 const areaLimit = 2 * qint64(width) * height;
    qint64 area = 0;
    PixelRows const pictureRows(picture);
    PixelRows const referenceRows(reference);
    for (FrameMove const& move : changes.moves) {
        int sourceX = 0, sourceY = 0, destinationX = 0, destinationY = 0, moveWidth = 0, moveHeight = 0;
        if (!scaleExact(move.source.x(), width, captureWidth, sourceX) ||
            !scaleExact(move.source.y(), height, captureHeight, sourceY) ||
            !scaleExact(move.destination.left(), width, captureWidth, destinationX) ||
            !scaleExact(move.destination.top(), height, captureHeight, destinationY) ||
            !scaleExact(move.destination.width(), width, captureWidth, moveWidth) ||
            !scaleExact(move.destination.height(), height, captureHeight, moveHeight) || moveWidth < 1 ||
            moveHeight < 1)
            continue;
        QPoint const source(sourceX, sourceY);
        QRect const destination(destinationX, destinationY, moveWidth, moveHeight);
        if (!blocksEqual(pictureRows, destination.topLeft(), referenceRows, source, destination.size()))
            continue;
        area += qint64(moveWidth) * moveHeight;
        if (area > areaLimit)
            break;
        taken.append(FrameMove{source, destination});
    }
    return taken;
}

// Whether `cell` lies wholly inside the destination of one of the taken `moves`. Such a cell of
// the working copy already holds the new picture's bytes: each taken move was checked against the
// new picture, and where destinations overlap the pixel comes from another checked move.
bool insideMovedRegion(QRect const& cell, QList<FrameMove> const& moves)
{
    return std::any_of(moves.cbegin(), moves.cend(),
                       [&cell](FrameMove const& move) { return move.destination.contains(cell); });
}

// The cell's pixels row by row; the run-length coder makes them opaque.
void gatherCell(PixelRows const& picture, QRect const& cell, quint32* out)
{
    size_t const rowBytes = size_t(cell.width()) * kPixelBytes;
    for (int row = 0; row < cell.height(); ++row, out += cell.width())
        std::memcpy(out, picture.at(cell.left(), cell.top() + row), rowBytes);
}

void copyBlock(PixelRows const& from, uchar* toBits, qsizetype toStride, QRect const& block)
{
    size_t const rowBytes = size_t(block.width()) * kPixelBytes;
    for (int row = 0; row < block.height(); ++row)
        std::memcpy(toBits + qsizetype(block.top() + row) * toStride + qsizetype(block.left()) * kPixelBytes,
                    from.at(block.left(), block.top() + row), rowBytes);
}

void putU16At(QByteArray& record, qsizetype offset, quint16 value)
{
    record[offset] = char(value >> 8);
    record[offset + 1] = char(value & 0xFF);
}

} // namespace

QByteArray DeltaEncoder::frame(QImage const& image, bool forceKeyframe, FrameChanges const* changes, bool deltaV2,
                               bool highResolution)
{
    if (image.isNull() || !withinPictureLimits(image.width(), image.height(), highResolution) ||
        lastFrameId_ == kLastFrameId)
        return {};
    // A picture already in Format_RGB32 is shared, not copied; it is only ever read.
    QImage const picture = image.convertToFormat(QImage::Format_RGB32);
    if (picture.isNull())
        return {};
    quint32 const id = lastFrameId_ + 1;
    if (forceKeyframe || reference_.isNull() || picture.size() != reference_.size())
        return keyframe(picture, id, highResolution);

    QList<FrameMove> moves;
    if (changes && deltaV2 && validChanges(*changes, changes->size))
        moves = verifiedMoves(picture, reference_, *changes);
    // The working copy shares the reference until a move is applied to it.
    QImage working = reference_;
    if (!moves.isEmpty() && !copyFrameMoves(reference_, working, moves)) {
        moves.clear();
        working = reference_;
    }

    int const width = picture.width();
    int const height = picture.height();
    QByteArray record;
    // A record never exceeds kMaxRecordBytes: reserved once, it never grows tile by tile.
    record.reserve(kMaxRecordBytes);
    ByteWriter writer(record);
    writer.bytes(kMagic)
        .u8(quint8(moves.isEmpty() ? kDelta : kMoveDelta))
        .u32(id)
        .u16(quint16(width))
        .u16(quint16(height));
    if (!moves.isEmpty()) {
        writer.u16(quint16(moves.size()));
        for (FrameMove const& move : moves)
            writer.u16(quint16(move.source.x()))
                .u16(quint16(move.source.y()))
                .u16(quint16(move.destination.left()))
                .u16(quint16(move.destination.top()))
                .u16(quint16(move.destination.right() - move.destination.left() + 1))
                .u16(quint16(move.destination.bottom() - move.destination.top() + 1));
    }
    qsizetype const tileCountAt = record.size();
    writer.u16(0);

    TileGrid const grid(picture.size());
    int const cells = grid.cells();
    int const start = highResolution ? tileCursor_ % cells : 0;
    std::array<quint32, kTilePixels> gathered;
    std::array<quint8, kMaxEncodedTileBytes> encoded;
    PixelRows const pictureRows(picture);
    PixelRows const workingRows(working);
    int tiles = 0;
    int visited = cells;
    for (int step = 0; step < cells; ++step) {
        QRect const cell = grid.cell((start + step) % cells);
        if (insideMovedRegion(cell, moves) ||
            blocksEqual(pictureRows, cell.topLeft(), workingRows, cell.topLeft(), cell.size()))
            continue;
        gatherCell(pictureRows, cell, gathered.data());
        qsizetype const length = runLengthEncode(gathered.data(), cell.width() * cell.height(), encoded.data());
        if (record.size() + kTileHeaderBytes + length > kMaxRecordBytes) {
            if (!highResolution)
                return keyframe(picture, id, highResolution);
            tileCursor_ = (start + step) % cells;
            visited = step;
            break;
        }
        writer.u16(quint16(cell.left()))
            .u16(quint16(cell.top()))
            .u16(quint16(cell.width()))
            .u16(quint16(cell.height()))
            .u32(quint32(length))
            .bytes(QByteArrayView(reinterpret_cast<char const*>(encoded.data()), length));
        ++tiles;
    }
    if (tiles == 0 && moves.isEmpty())
        return {};
    putU16At(record, tileCountAt, quint16(tiles));

    if (!highResolution || visited == cells) {
        // Every differing cell was sent, so the viewer now holds exactly the new picture.
        reference_ = picture;
    } else {
        // A partial update: the viewer holds the visited cells of the new picture and the rest of
        // the working copy, so the cells left out still differ next time.
        uchar* const bits = working.bits();
        qsizetype const stride = working.bytesPerLine();
        for (int step = 0; step < visited; ++step)
            copyBlock(pictureRows, bits, stride, grid.cell((start + step) % cells));
        reference_ = working;
    }
    lastFrameId_ = id;
    return record;
}

QByteArray DeltaEncoder::keyframe(QImage const& picture, quint32 id, bool highResolution)
{
    QByteArray bytes = jpeg(picture);
    if (bytes.isEmpty() && highResolution) {
        // Too busy for the quality ladder: blur by a growing factor and try again.
        for (int const divisor : kFallbackDivisors) {
            QImage const coarse =
                picture
                    .scaled(std::max(1, picture.width() / divisor), std::max(1, picture.height() / divisor),
                            Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .scaled(picture.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
            bytes = jpeg(coarse);
            if (!bytes.isEmpty())
                break;
        }
    }
    if (bytes.isEmpty())
        return {};
    tileCursor_ = 0;
    QByteArray record;
    record.reserve(kKeyframeHeaderBytes + bytes.size());
    ByteWriter(record)
        .bytes(kMagic)
        .u8(quint8(kKeyframe))
        .u32(id)
        .u16(quint16(picture.width()))
        .u16(quint16(picture.height()))
        .u32(quint32(bytes.size()))
        .bytes(bytes);
    if (record.size() > kMaxRecordBytes)
        return {};
    // With high resolution the reference is the picture exactly as the viewer decodes it, so the
    // deltas that follow correct the JPEG's losses tile by tile. Without it the reference is the
    // captured picture itself and the viewer keeps the JPEG's losses in unchanged tiles.
    QImage const reference = highResolution ? decodeJpeg(bytes, picture.width(), picture.height()) : picture;
    if (reference.isNull())
        return {};
    reference_ = reference;
    lastFrameId_ = id;
    return record;
}

QByteArray DeltaEncoder::shape(PointerShape const& shape, QSize displaySize)
{
    if (!shapeWithinBounds(shape.kind, shape.size, displaySize))
        return {};
    int const width = shape.size.width();
    int const height = shape.size.height();
    if (shape.pixels.size() != qsizetype(width) * height * shapeBytesPerPixel(shape.kind) ||
        !validShapePixels(shape.kind, shape.pixels))
        return {};
    QByteArray record;
    record.reserve(kShapeHeaderBytes + shape.pixels.size());
    ByteWriter(record)
        .bytes(kMagic)
        .u8(quint8(kShape))
        .u8(quint8(shape.kind))
        .u16(quint16(width))
        .u16(quint16(height))
        .u16(quint16(displaySize.width()))
        .u16(quint16(displaySize.height()))
        .bytes(shape.pixels);
    return record;
}

QByteArray DeltaEncoder::cursor(QPoint position, bool visible)
{
    auto const clamped = [](int value) {
        return quint16(qint16(std::clamp(value, kPointerMinCoordinate, kPointerMaxCoordinate)));
    };
    QByteArray record;
    ByteWriter(record)
        .bytes(kMagic)
        .u8(quint8(kCursor))
        .u8(visible ? 1 : 0)
        .u16(clamped(position.x()))
        .u16(clamped(position.y()));
    return record;
}

QByteArray DeltaEncoder::heartbeat()
{
    QByteArray record;
    ByteWriter(record).bytes(kMagic).u8(quint8(kHeartbeat));
    return record;
}

} // namespace krv
