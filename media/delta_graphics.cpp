#include "media/delta_graphics.h"

#include "media/bgrx_jpeg.h"
#include "media/delta_format.h"

#include <QBuffer>
#include <QImageReader>

#include <array>
#include <cstring>

namespace krv {

namespace {

constexpr std::array kJpegQualities{90, 82, 74, 65, 50, 35, 20, 10, 5};
constexpr char kJpegFormat[] = "JPEG";

// Inclusive rectangle inside (0, 0)-(width - 1, height - 1); comparisons only, so that extreme
// coordinates cannot overflow.
bool rectInside(QRect const& rect, QSize size)
{
    return rect.left() >= 0 && rect.top() >= 0 && rect.right() >= rect.left() && rect.bottom() >= rect.top() &&
           rect.right() < size.width() && rect.bottom() < size.height();
}

bool moveInside(FrameMove const& move, QSize size)
{
    if (!rectInside(move.destination, size))
        return false;
    int const width = move.destination.width();
    int const height = move.destination.height();
    return move.source.x() >= 0 && move.source.y() >= 0 && move.source.x() <= size.width() - width &&
           move.source.y() <= size.height() - height;
}

} // namespace

bool validChanges(FrameChanges const& changes, QSize size)
{
    if (size.width() < 1 || size.height() < 1 || !changes.valid || changes.size != size)
        return false;
    if (changes.dirty.size() > kMaxDirtyRects || changes.moves.size() > kMaxFrameMoves ||
        (changes.dirty.isEmpty() && changes.moves.isEmpty()))
        return false;
    for (QRect const& rect : changes.dirty)
        if (!rectInside(rect, size))
            return false;
    for (FrameMove const& move : changes.moves)
        if (!moveInside(move, size))
            return false;
    return true;
}

bool copyFrameMoves(QImage const& from, QImage& to, QList<FrameMove> const& moves)
{
    if (from.isNull() || to.size() != from.size() || from.format() != QImage::Format_RGB32 ||
        to.format() != QImage::Format_RGB32 || moves.size() > kMaxFrameMoves)
        return false;
    QSize const size = from.size();
    qint64 const areaLimit = 2 * qint64(size.width()) * size.height();
    qint64 area = 0;
    for (FrameMove const& move : moves) {
        if (!moveInside(move, size))
            return false;
        area += qint64(move.destination.width()) * move.destination.height();
        if (area > areaLimit)
            return false;
    }
    if (moves.isEmpty())
        return true;
    // The shared copy keeps the old pixels even when `to` is `from` or shares its data: writing
    // through bits() then detaches `to`.
    QImage const snapshot = from;
    uchar* const target = to.bits();
    qsizetype const targetStride = to.bytesPerLine();
    uchar const* const source = snapshot.constBits();
    qsizetype const sourceStride = snapshot.bytesPerLine();
    for (FrameMove const& move : moves) {
        QRect const& destination = move.destination;
        qsizetype const rowBytes = qsizetype(destination.width()) * 4;
        for (int row = 0; row < destination.height(); ++row)
            std::memcpy(target + (destination.top() + row) * targetStride + qsizetype(destination.left()) * 4,
                        source + (move.source.y() + row) * sourceStride + qsizetype(move.source.x()) * 4,
                        size_t(rowBytes));
    }
    return true;
}

namespace delta {

QByteArray jpeg(QImage const& image)
{
    for (int const quality : kJpegQualities) {
        QByteArray const bytes = bgrxJpeg(image, quality);
        if (!bytes.isEmpty() && bytes.size() <= kMaxKeyframeJpegBytes)
            return bytes;
    }
    return {};
}

QImage decodeJpeg(QByteArrayView bytes, int width, int height)
{
    QByteArray data = QByteArray::fromRawData(bytes.data(), bytes.size());
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer, kJpegFormat);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(false);
    QSize const expected(width, height);
    if (reader.size() != expected)
        return {};
    QImage image;
    if (!reader.read(&image) || image.size() != expected)
        return {};
    return image.convertToFormat(QImage::Format_RGB32);
}

} // namespace delta

} // namespace krv
