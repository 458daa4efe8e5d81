// One duplication of the primary output, private to the capture worker: turns one acquired frame
// at a time into an opaque RGB32 image, the pointer state and shape, and the change list. Each
// image is published over a staging texture of a small pool that no earlier image still holds;
// when little changed only the dirty rectangles (and what that texture lacks of the picture
// before) are read back into it, and moved regions are copied on the CPU.
#pragma once

#include "media/capture_image_pool.h"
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
    // `image` is replaced only by a complete new image, never written into. A partial update
    // needs `image` to be the last one this returned.
    Status next(QImage& image, bool& visible, QPoint& position, PointerShape& shape, bool& imageUpdated,
                FrameChanges& changes);
    // The frame's change list for an output of `size`; invalid unless every check passes.
    FrameChanges metadata(FrameInfo const& info, QSize size);

private:
    using Slot = CaptureImagePool::Slot;

    Status readPointerShape(std::uint32_t bufferSize, PointerShape& shape);
    Status updateImage(FrameInfo const& info, DesktopResource* resource, QImage& image, FrameChanges& changes);
    Status stagingFor(TextureDescription const& description, std::shared_ptr<Slot>& slot);
    Status partialUpdate(Texture& frame, Slot& target, QImage const& image, FrameChanges const& changes, bool& done);
    Status fullUpdate(Texture& frame, Slot& target);
    Status landCopies(Slot& target, QRegion const& copied, bool partial);

    std::unique_ptr<DisplayFactory> factory;
    std::unique_ptr<DisplayAdapter> adapter;
    std::unique_ptr<GraphicsDevice> device;
    std::unique_ptr<OutputDuplication> duplication;
    // The staging textures, all of stagingSize (pool.size()).
    CaptureImagePool pool;
    bool previousProtected = false;
};

// The pointer shape from the duplication's bytes as the records define it; `none` on any failed check.
PointerShape normalizePointer(QByteArray const& data, PointerShapeInfo const& info);
// Makes the mapped BGRA rows of a width x height texture an opaque picture in place: every pixel's
// fourth byte becomes 0xFF unless the copies made it so already. E_INVALIDARG, touching nothing,
// unless the memory is there, the size within the limits and the rows at least width x 4 bytes.
Status makeMappedOpaque(MappedTexture const& mapped, std::uint32_t width, std::uint32_t height);

} // namespace krv
