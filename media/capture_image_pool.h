// The staging textures a duplication writes its pictures into, and the images that publish them
// without a copy. A texture is written only while no image over it lives, so a picture handed out
// never changes under its reader; each texture knows where it lags behind the newest picture, so
// bringing it up to date copies only that.
#pragma once

#include "platform/output_duplication.h"

#include <QImage>
#include <QRegion>
#include <QSize>

#include <atomic>
#include <memory>
#include <vector>

namespace krv {

// Textures no image holds that are kept for reuse: one to write the next picture into, with one
// to spare. Held ones stay in the pool too, however many readers hold, so that each is written
// again once its last image goes.
constexpr std::size_t kSpareTextures = 2;

class CaptureImagePool {
public:
    // One texture and its memory (mapped once; at one address for the texture's life).
    struct Slot {
        std::shared_ptr<Texture> texture;
        MappedTexture memory;
        std::atomic<bool> published{false}; // an image over it lives; cleared by its last copy
        // Where it differs from the newest picture; worker only.
        bool lagsEverywhere = true;
        QRegion lag;

        // An image over the memory for the worker's own writes; never handed out.
        QImage writable(QSize size) const;
    };

    // Textures of `size`; a new size drops the ones kept (images over them live on).
    void reset(QSize size);
    QSize size() const { return size_; }
    bool empty() const { return slots_.empty(); }

    // A texture no image is over, the one that lags behind least; null when all are held. Spare
    // ones past kSpareTextures are let go.
    std::shared_ptr<Slot> take();
    // The slot of a new texture of the pool's size.
    std::shared_ptr<Slot> adopt(std::shared_ptr<Texture> texture, MappedTexture const& memory);
    // `slot` now holds the newest picture, which differs from the one before it in `changed`, or
    // everywhere. Returns the read-only image over it (null when none can be made); every other
    // kept texture lags behind by that much more.
    QImage publish(std::shared_ptr<Slot> const& slot, QRegion const& changed, bool everywhere);
    // `image` is (a copy of) the newest picture published.
    bool isNewest(QImage const& image) const;

private:
    QSize size_;
    std::vector<std::shared_ptr<Slot>> slots_;
    qint64 newestKey_ = 0;
};

} // namespace krv
