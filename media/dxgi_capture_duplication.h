// One duplication of the primary output, private to the capture worker: turns one acquired frame
// at a time into an opaque RGB32 image, the pointer state and shape, and the change list. When
// little changed only the dirty rectangles are read back; moved regions are copied on the CPU.
#pragma once

#include "media/capture_records.h"
#include "platform/output_duplication.h"

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QSize>

#include <memory>

namespace krv {

// Limits of one duplication.
constexpr std::uint32_t kAcquireTimeoutMs = 80;
constexpr std::uint32_t kMoveBufferBytes = kMaxFrameMoves * sizeof(MoveRect);    // 6,144
constexpr std::uint32_t kDirtyBufferBytes = kMaxDirtyRects * sizeof(ScreenRect); // 8,192
constexpr std::uint32_t kMaxMetadataBytes = 65536;
constexpr std::uint32_t kMaxPointerShapeBytes = 1048576;
constexpr std::uint32_t kFirstPointerShapeBytes = 262144;

class Capture {
public:
    Capture() = default;
    ~Capture();
    Capture(Capture const&) = delete;
    Capture& operator=(Capture const&) = delete;

    // Finds the primary output and duplicates it. A failure leaves the object to be destroyed.
    Status init();
    // One acquire turn. The arguments carry the caller's state in and the updated state out;
    // `image` is replaced only by a complete new image, never written into.
    Status next(QImage& image, bool& visible, QPoint& position, PointerShape& shape, bool& imageUpdated,
                FrameChanges& changes);
    // The frame's change list for an output of `size`; invalid unless every check passes.
    FrameChanges metadata(FrameInfo const& info, QSize size);

private:
    Status readPointerShape(std::uint32_t bufferSize, PointerShape& shape);
    Status updateImage(FrameInfo const& info, DesktopResource* resource, QImage& image, FrameChanges& changes);
    Status copyDirtyRects(Texture& frame, QImage& working, QList<QRect> const& dirty);
    QImage workingCopy(QImage const& image);

    std::unique_ptr<DisplayFactory> factory;
    std::unique_ptr<DisplayAdapter> adapter;
    std::unique_ptr<GraphicsDevice> device;
    std::unique_ptr<OutputDuplication> duplication;
    std::shared_ptr<Texture> staging;
    QSize stagingSize;
    bool previousProtected = false;
    // The image before the current one, reused as the next working copy when nobody holds it,
    // and where it differs from the current one.
    QImage spare;
    QList<QRect> spareStale;
};

// The pointer shape from the duplication's bytes as the records define it; `none` on any failed check.
PointerShape normalizePointer(QByteArray const& data, PointerShapeInfo const& info);
// A new opaque RGB32 image of width x height from mapped BGRA rows, replacing `image`.
Status copyMappedBgra(MappedTexture const& mapped, std::uint32_t width, std::uint32_t height, QImage& image);

} // namespace krv
