// Value types the capture worker publishes and the delta encoder and streaming tick consume: how
// a captured image differs from the one before, the pointer image and the published capture state.
#pragma once

#include "platform/status.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace krv {

// Bounds of a change list and of a captured image.
constexpr int kMaxDirtyRects = 512;
constexpr int kMaxFrameMoves = 256;
constexpr int kMaxCaptureSide = 16384;
constexpr qint64 kMaxCapturePixels = 33554432;
constexpr int kMaxPointerSide = 256;

// One region that moved between two images. `destination` is inclusive (right = left + width - 1);
// the source region at `source` has the destination's width and height.
struct FrameMove {
    QPoint source;
    QRect destination;

    bool operator==(FrameMove const&) const = default;
};

// How image `toFrame` differs from image `fromFrame`. When `valid`, copying every move (all read
// from the older image) and then overwriting every dirty rectangle turns the older into the newer.
struct FrameChanges {
    bool valid = false;
    quint64 fromFrame = 0;
    quint64 toFrame = 0;
    QSize size; // (-1, -1) by default
    QList<QRect> dirty;
    QList<FrameMove> moves;

    bool operator==(FrameChanges const&) const = default;
};

// The pointer image. `color` and `maskedColor`: width x height pixels of B, G, R, A (for the masked
// kind the fourth byte is 0 to replace the screen pixel or 255 to XOR into it). `monochrome`: one
// byte per pixel, AND bit x 2 + XOR bit. `none`: size (-1, -1) and no pixels.
struct PointerShape {
    enum Kind : quint32 { none = 0, color = 1, maskedColor = 2, monochrome = 3 };

    quint32 kind = none;
    QSize size;
    QByteArray pixels;

    bool operator==(PointerShape const&) const = default;
};

// Codes of CaptureSnapshot::state.
struct CaptureState {
    enum Code : int { stopped = 0, starting = 1, frameReady = 2, unsupported = 3, unavailable = 4 };
};

// The published capture state (DxgiCapture::Snapshot is this type). Outside `frameReady` it holds
// the cleared content: null image, pointer hidden at (0, 0) with no shape, default changes.
struct CaptureSnapshot {
    int state = CaptureState::stopped;
    QImage image; // Format_RGB32, opaque; null unless frameReady
    quint64 sequence = 0;
    Status error = status::kOk; // the failure behind unsupported or unavailable
    bool pointerVisible = false;
    QPoint pointerPosition;
    PointerShape pointerShape;
    FrameChanges changes;
};

} // namespace krv
