// The viewer's side of the delta codec: checks each "KVG1" record against its bounds and the
// decoder's state, applies it to the remote picture, and composites the pointer.
#pragma once

#include "media/capture_records.h"

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QSize>

namespace krv {

class ByteReader;

enum class DeltaResult : int {
    rejected = 0,       // refused; nothing changed
    frameApplied = 1,   // a keyframe, delta or move delta replaced the picture
    pointerMoved = 2,   // a pointer position record was applied
    heartbeat = 3,      // a valid heartbeat
    pointerShape = 4,   // a pointer shape record was applied
    keyframeNeeded = 5, // a picture record waits for a keyframe
};

// A plain copyable value. A refused record leaves every field as it was.
class DeltaDecoder {
public:
    // `highResolution` is passed only together with `deltaV2`.
    DeltaResult apply(QByteArray const& record, bool deltaV2, bool highResolution);
    // The picture with the pointer drawn in; the plain picture when the pointer is hidden, has no
    // shape or there is no picture.
    QImage rendered() const;
    // Draws `shape` scaled to `displaySize` with its top left at `position` into `picture`
    // (Format_RGB32); nothing for a shape without pixels or a picture of another format.
    static void drawPointer(QImage& picture, QPoint position, PointerShape const& shape, QSize displaySize);
    void reset();

    QImage const& picture() const { return picture_; }
    quint32 lastFrameId() const { return lastFrameId_; }
    QPoint pointerPosition() const { return pointerPosition_; }
    bool pointerVisible() const { return pointerVisible_; }
    bool awaitingKeyframe() const { return awaitingKeyframe_; }
    PointerShape const& shape() const { return shape_; }
    QSize displaySize() const { return displaySize_; }

private:
    DeltaResult applyCursor(ByteReader& reader);
    DeltaResult applyShape(ByteReader& reader);
    DeltaResult applyPicture(ByteReader& reader, char type, bool deltaV2, bool highResolution);
    DeltaResult applyKeyframe(ByteReader& reader, quint32 id, QSize size);
    DeltaResult applyDelta(ByteReader& reader, char type, quint32 id, QSize size);

    QImage picture_;
    quint32 lastFrameId_ = 0;
    QPoint pointerPosition_;
    bool pointerVisible_ = false;
    bool awaitingKeyframe_ = false;
    PointerShape shape_;
    QSize displaySize_;
};

} // namespace krv
