// A number drawn into the top left corner of a host's screen so that the viewer can tell which
// picture it shows: a row of square cells, one fixed white and one fixed black cell, then the
// number's bits, most significant first, white for 1. The cells are large enough to survive
// scaling and JPEG.
#pragma once

#include <QImage>
#include <QPainter>
#include <QSize>

#include <ctime>

namespace krv::test {

inline constexpr int kMarkerCell = 32;
inline constexpr int kMarkerBits = 14;
inline constexpr int kMarkerModulo = 1 << kMarkerBits;

inline void drawMarker(QPainter& painter, int value)
{
    painter.fillRect(0, 0, kMarkerCell, kMarkerCell, Qt::white);
    painter.fillRect(kMarkerCell, 0, kMarkerCell, kMarkerCell, Qt::black);
    for (int bit = 0; bit < kMarkerBits; ++bit) {
        bool const one = (value >> (kMarkerBits - 1 - bit)) & 1;
        painter.fillRect((bit + 2) * kMarkerCell, 0, kMarkerCell, kMarkerCell, one ? Qt::white : Qt::black);
    }
}

// The value in `picture`, a picture of a whole host screen of `screen` size scaled with its
// aspect ratio into the middle of `picture`; -1 when the fixed cells are not there.
inline int markerValue(QImage const& picture, QSize screen)
{
    if (picture.isNull() || screen.isEmpty())
        return -1;
    QSize const shown = screen.scaled(picture.size(), Qt::KeepAspectRatio);
    double const scale = double(shown.width()) / screen.width();
    int const left = (picture.width() - shown.width()) / 2, top = (picture.height() - shown.height()) / 2;
    auto const cell = [&](int index) {
        QRgb const pixel =
            picture.pixel(left + int((index + 0.5) * kMarkerCell * scale), top + int(0.5 * kMarkerCell * scale));
        return qGray(pixel) >= 128;
    };
    if (!cell(0) || cell(1))
        return -1;
    int value = 0;
    for (int bit = 0; bit < kMarkerBits; ++bit)
        value = (value << 1) | (cell(bit + 2) ? 1 : 0);
    return value;
}

inline qint64 monotonicMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace krv::test
