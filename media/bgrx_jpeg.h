// Baseline JPEG written by libjpeg-turbo straight from the 32-bit rows of a Format_RGB32 picture
// (B, G, R, X in memory on a little-endian machine), without converting every row to 24-bit RGB
// first as Qt's JPEG writer does. Same encoder, tables and sampling as Qt's writer.
#pragma once

#include <QByteArray>
#include <QImage>

namespace krv {

// `quality` 1..100; empty for a null picture or when the library reports an error.
QByteArray bgrxJpeg(QImage const& image, int quality);

} // namespace krv
