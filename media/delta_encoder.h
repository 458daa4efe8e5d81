// The host's side of the delta codec: turns captured pictures into keyframe, delta and move delta
// records against a reference picture, and writes pointer and heartbeat records.
#pragma once

#include "media/capture_records.h"

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QSize>

namespace krv {

// A plain copyable value: the caller may encode on a copy and keep the copy only once the record
// was really sent. Copies share the reference picture's pixels; nothing writes into them.
class DeltaEncoder {
public:
    // One 'K', 'D' or 'M' record for `image`, or empty when nothing changed or the picture is
    // refused. `deltaV2` is the session's extended mode, `highResolution` its high-resolution mode.
    QByteArray frame(QImage const& image, bool forceKeyframe, FrameChanges const* changes, bool deltaV2,
                     bool highResolution);

    static QByteArray shape(PointerShape const& shape, QSize displaySize);
    static QByteArray cursor(QPoint position, bool visible);
    static QByteArray heartbeat();

    // What the viewer holds after the last picture record (Format_RGB32, opaque; null at first).
    QImage const& reference() const { return reference_; }
    quint32 lastFrameId() const { return lastFrameId_; }
    // The grid cell at which the next high-resolution scan starts.
    int tileCursor() const { return tileCursor_; }

    void setLastFrameIdForTesting(quint32 id) { lastFrameId_ = id; }

private:
    QByteArray keyframe(QImage const& picture, quint32 id, bool highResolution);

    QImage reference_;
    quint32 lastFrameId_ = 0;
    int tileCursor_ = 0;
};

} // namespace krv
