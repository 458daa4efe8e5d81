#include "media/delta_decoder.h"

#include "core/byte_stream.h"
#include "media/delta_format.h"
#include "media/delta_graphics.h"

#include <QList>

#include <algorithm>
#include <bitset>

namespace krv {

namespace {

using namespace delta;

constexpr quint8 kMonochromeAnd = 2;
constexpr quint8 kMonochromeXor = 1;

quint8 blend(quint32 target, quint32 shape, int shift, quint32 alpha)
{
    quint32 const t = (target >> shift) & 0xFF;
    quint32 const s = (shape >> shift) & 0xFF;
    return quint8((t * (255 - alpha) + s * alpha + 127) / 255);
}

// One pointer pixel combined with the picture pixel under it; the result is opaque.
quint32 combine(quint32 kind, quint8 const* source, quint32 target)
{
    if (kind == PointerShape::monochrome) {
        quint32 value = (*source & kMonochromeAnd) ? target : 0;
        if (*source & kMonochromeXor)
            value ^= kColourBits;
        return kOpaque | (value & kColourBits);
    }
    quint32 const colour = quint32(source[2]) << 16 | quint32(source[1]) << 8 | quint32(source[0]);
    if (kind == PointerShape::maskedColor)
        return kOpaque | (source[3] == kMaskReplace ? colour : (target ^ colour) & kColourBits);
    quint32 const alpha = source[3];
    return kOpaque | quint32(blend(target, colour, 16, alpha)) << 16 | quint32(blend(target, colour, 8, alpha)) << 8 |
           blend(target, colour, 0, alpha);
}

} // namespace

DeltaResult DeltaDecoder::apply(QByteArray const& record, bool deltaV2, bool highResolution)
{
    if (record.size() < kMinRecordBytes || record.size() > kMaxRecordBytes)
        return DeltaResult::rejected;
    ByteReader reader(record);
    quint8 type = 0;
    if (!reader.expect(kMagic) || !reader.u8(type))
        return DeltaResult::rejected;
    switch (char(type)) {
    case kHeartbeat:
        return reader.atEnd() ? DeltaResult::heartbeat : DeltaResult::rejected;
    case kCursor:
        return applyCursor(reader);
    case kShape:
        return applyShape(reader);
    case kKeyframe:
    case kDelta:
        return applyPicture(reader, char(type), deltaV2, highResolution);
    case kMoveDelta:
        return deltaV2 ? applyPicture(reader, char(type), deltaV2, highResolution) : DeltaResult::rejected;
    default:
        return DeltaResult::rejected;
    }
}

DeltaResult DeltaDecoder::applyCursor(ByteReader& reader)
{
    quint8 visible = 0;
    qint16 x = 0;
    qint16 y = 0;
    if (!reader.u8(visible) || !reader.i16(x) || !reader.i16(y) || !reader.atEnd())
        return DeltaResult::rejected;
    if (visible > 1 || picture_.isNull() || x < kPointerMinCoordinate || y < kPointerMinCoordinate ||
        x >= picture_.width() || y >= picture_.height())
        return DeltaResult::rejected;
    pointerPosition_ = QPoint(x, y);
    pointerVisible_ = visible == 1;
    return DeltaResult::pointerMoved;
}

DeltaResult DeltaDecoder::applyShape(ByteReader& reader)
{
    quint8 kind = 0;
    quint16 width = 0;
    quint16 height = 0;
    quint16 displayWidth = 0;
    quint16 displayHeight = 0;
    if (!reader.u8(kind) || !reader.u16(width) || !reader.u16(height) || !reader.u16(displayWidth) ||
        !reader.u16(displayHeight))
        return DeltaResult::rejected;
    if (!shapeWithinBounds(kind, QSize(width, height), QSize(displayWidth, displayHeight)) || picture_.isNull())
        return DeltaResult::rejected;
    qsizetype const count = qsizetype(width) * height * shapeBytesPerPixel(kind);
    QByteArrayView pixels;
    if (!reader.bytes(count, pixels) || !reader.atEnd() || !validShapePixels(kind, pixels))
        return DeltaResult::rejected;
    shape_ = PointerShape{kind, QSize(width, height), pixels.toByteArray()};
    displaySize_ = QSize(displayWidth, displayHeight);
    return DeltaResult::pointerShape;
}

DeltaResult DeltaDecoder::applyPicture(ByteReader& reader, char type, bool deltaV2, bool highResolution)
{
    quint32 id = 0;
    quint16 width = 0;
    quint16 height = 0;
    if (!reader.u32(id) || !reader.u16(width) || !reader.u16(height) ||
        !withinPictureLimits(width, height, highResolution))
        return DeltaResult::rejected;
    bool const keyframe = type == kKeyframe;
    // Frame ids compare as unsigned 32-bit numbers; only a keyframe leaves the wait for one.
    if (id <= lastFrameId_)
        return DeltaResult::rejected;
    if (quint64(id) == quint64(lastFrameId_) + 1) {
        if (awaitingKeyframe_ && !keyframe)
            return DeltaResult::keyframeNeeded;
    } else {
        if (!deltaV2)
            return DeltaResult::rejected;
        if (!(keyframe && awaitingKeyframe_)) {
            awaitingKeyframe_ = true;
            return DeltaResult::keyframeNeeded;
        }
    }
    QSize const size(width, height);
    return keyframe ? applyKeyframe(reader, id, size) : applyDelta(reader, type, id, size);
}

DeltaResult DeltaDecoder::applyKeyframe(ByteReader& reader, quint32 id, QSize size)
{
    quint32 length = 0;
    QByteArrayView bytes;
    if (!reader.u32(length) || length > kMaxJpegBytes || !reader.bytes(length, bytes) || !reader.atEnd())
        return DeltaResult::rejected;
    QImage decoded = decodeJpeg(bytes, size.width(), size.height());
    if (decoded.isNull())
        return DeltaResult::rejected;
    picture_ = decoded;
    lastFrameId_ = id;
    pointerVisible_ = false;
    awaitingKeyframe_ = false;
    shape_ = PointerShape{};
    displaySize_ = QSize();
    return DeltaResult::frameApplied;
}

DeltaResult DeltaDecoder::applyDelta(ByteReader& reader, char type, quint32 id, QSize size)
{
    if (picture_.size() != size)
        return DeltaResult::rejected;
    QList<FrameMove> moves;
    if (type == kMoveDelta) {
        quint16 count = 0;
        if (!reader.u16(count) || count < 1 || count > kMaxMovesPerRecord)
            return DeltaResult::rejected;
        moves.reserve(count);
        for (int i = 0; i < count; ++i) {
            quint16 sourceX = 0, sourceY = 0, destinationX = 0, destinationY = 0, moveWidth = 0, moveHeight = 0;
            if (!reader.u16(sourceX) || !reader.u16(sourceY) || !reader.u16(destinationX) ||
                !reader.u16(destinationY) || !reader.u16(moveWidth) || !reader.u16(moveHeight))
                return DeltaResult::rejected;
            // A width or height of 0 gives right < left or bottom < top, which the copy refuses.
            moves.append(FrameMove{QPoint(sourceX, sourceY), QRect(destinationX, destinationY, moveWidth, moveHeight)});
        }
    }
    TileGrid const grid(size);
    quint16 tileCount = 0;
    if (!reader.u16(tileCount) || tileCount < (type == kDelta ? 1 : 0) || tileCount > grid.cells())
        return DeltaResult::rejected;

    // All work happens on a deep copy, dropped on any refusal.
    QImage copy = picture_.copy();
    if (copy.isNull() || !copyFrameMoves(picture_, copy, moves))
        return DeltaResult::rejected;
    uchar* const bits = copy.bits();
    qsizetype const stride = copy.bytesPerLine();
    std::bitset<kMaxCells> filled;
    for (int i = 0; i < tileCount; ++i) {
        quint16 x = 0, y = 0, tileWidth = 0, tileHeight = 0;
        quint32 length = 0;
        if (!reader.u16(x) || !reader.u16(y) || !reader.u16(tileWidth) || !reader.u16(tileHeight) ||
            !reader.u32(length))
            return DeltaResult::rejected;
        if (x >= size.width() || y >= size.height() || x % kTileSide != 0 || y % kTileSide != 0 ||
            tileWidth != std::min(kTileSide, size.width() - x) ||
            tileHeight != std::min(kTileSide, size.height() - y) || length < kMinTileDataBytes ||
            length > kMaxTileDataBytes)
            return DeltaResult::rejected;
        int const cell = (y / kTileSide) * grid.across + x / kTileSide;
        if (filled.test(size_t(cell)))
            return DeltaResult::rejected;
        filled.set(size_t(cell));
        QByteArrayView data;
        if (!reader.bytes(length, data) ||
            !runLengthDecode(data, bits + qsizetype(y) * stride + qsizetype(x) * kPixelBytes, stride, tileWidth,
                             tileHeight))
            return DeltaResult::rejected;
    }
    if (!reader.atEnd())
        return DeltaResult::rejected;
    picture_ = copy;
    lastFrameId_ = id;
    return DeltaResult::frameApplied;
}

QImage DeltaDecoder::rendered() const
{
    if (!pointerVisible_ || shape_.kind == PointerShape::none || picture_.isNull())
        return picture_;
    QImage out = picture_.copy();
    drawPointer(out, pointerPosition_, shape_, displaySize_);
    return out;
}

void DeltaDecoder::drawPointer(QImage& picture, QPoint position, PointerShape const& shape, QSize displaySize)
{
    int const shapeWidth = shape.size.width();
    int const shapeHeight = shape.size.height();
    int const displayWidth = displaySize.width();
    int const displayHeight = displaySize.height();
    qsizetype const bytesPerPixel = shapeBytesPerPixel(shape.kind);
    if (picture.isNull() || picture.format() != QImage::Format_RGB32 || bytesPerPixel == 0 || shapeWidth <= 0 ||
        shapeHeight <= 0 || displayWidth <= 0 || displayHeight <= 0 ||
        shape.pixels.size() < qsizetype(shapeWidth) * shapeHeight * bytesPerPixel)
        return;
    int const width = picture.width();
    int const height = picture.height();
    int const left = position.x();
    int const top = position.y();
    auto const* pixels = reinterpret_cast<quint8 const*>(shape.pixels.constData());
    int const firstColumn = std::max(0, -left);
    int const endColumn = std::min(displayWidth, width - left);
    for (int i = std::max(0, -top); i < displayHeight && top + i < height; ++i) {
        auto* row = reinterpret_cast<quint32*>(picture.scanLine(top + i));
        qsizetype const sourceRow = qsizetype(i) * shapeHeight / displayHeight;
        for (int j = firstColumn; j < endColumn; ++j) {
            qsizetype const sourceColumn = qsizetype(j) * shapeWidth / displayWidth;
            quint8 const* source = pixels + (sourceColumn + sourceRow * shapeWidth) * bytesPerPixel;
            row[left + j] = combine(shape.kind, source, row[left + j]);
        }
    }
}

void DeltaDecoder::reset()
{
    *this = DeltaDecoder();
}

} // namespace krv
