// Helpers the capture and both ends of the delta codec share: trusting a capture's change list,
// copying moved regions, and the codec's JPEG writing and reading.
#pragma once

#include "media/capture_records.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QList>
#include <QSize>

namespace krv {

// Whether `changes` may be trusted for a picture of `size`: valid, of that size, within the list
// bounds, not empty, and every rectangle (and every move's source) inside the picture.
bool validChanges(FrameChanges const& changes, QSize size);

// Copies each moved region of `from` into `to` (both Format_RGB32 of one size). Every source is read
// from `from` as it was before any move; where destinations overlap the later move wins. False, with
// `to` untouched, for a region outside the picture, more than 256 moves or a total area above
// twice the picture.
bool copyFrameMoves(QImage const& from, QImage& to, QList<FrameMove> const& moves);

namespace delta {

// The image as a baseline JPEG of at most kMaxKeyframeJpegBytes, at the first quality of the ladder
// that fits; empty when none does.
QByteArray jpeg(QImage const& image);

// A JPEG of exactly width x height pixels as Format_RGB32; null for anything else, including
// other image formats. Orientation tags are ignored so that the sides never swap.
QImage decodeJpeg(QByteArrayView bytes, int width, int height);

} // namespace delta

} // namespace krv
