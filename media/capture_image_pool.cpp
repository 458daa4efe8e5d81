#include "media/capture_image_pool.h"

#include "media/capture_records.h"

#include <algorithm>

namespace krv {
namespace {

// A texture that lags behind in more rectangles than a change list may name, or in more than
// half of the picture, is brought up to date whole.
constexpr int kMaxLagRects = kMaxDirtyRects;

std::uint64_t areaOf(QRegion const& region)
{
    std::uint64_t area = 0;
    for (QRect const& r : region)
        area += std::uint64_t(r.width()) * std::uint64_t(r.height());
    return area;
}

// Runs when the last copy of a published image goes, on whichever thread drops it: the texture
// may be written again. The release pairs with the worker's acquire in take(), so every read of
// the image happens before the next write into the texture.
void unpublish(void* owner)
{
    auto* slot = static_cast<std::shared_ptr<CaptureImagePool::Slot>*>(owner);
    (*slot)->published.store(false, std::memory_order_release);
    delete slot;
}

} // namespace

QImage CaptureImagePool::Slot::writable(QSize size) const
{
    return QImage(static_cast<uchar*>(memory.data), size.width(), size.height(), qsizetype(memory.rowPitch),
                  QImage::Format_RGB32);
}

void CaptureImagePool::reset(QSize size)
{
    size_ = size;
    slots_.clear();
    newestKey_ = 0;
}

std::shared_ptr<CaptureImagePool::Slot> CaptureImagePool::take()
{
    // Least lag first; the spare ones past the first few go.
    std::vector<std::shared_ptr<Slot>> spare;
    for (std::shared_ptr<Slot> const& slot : slots_) {
        if (!slot->published.load(std::memory_order_acquire))
            spare.push_back(slot);
    }
    auto const lagOf = [](Slot const& slot) { return slot.lagsEverywhere ? UINT64_MAX : areaOf(slot.lag); };
    std::stable_sort(spare.begin(), spare.end(), [&](auto const& a, auto const& b) { return lagOf(*a) < lagOf(*b); });
    for (std::size_t i = kSpareTextures; i < spare.size(); ++i)
        slots_.erase(std::find(slots_.begin(), slots_.end(), spare[i]));
    return spare.empty() ? nullptr : spare.front();
}

std::shared_ptr<CaptureImagePool::Slot> CaptureImagePool::adopt(std::shared_ptr<Texture> texture,
                                                                MappedTexture const& memory)
{
    auto slot = std::make_shared<Slot>();
    slot->texture = std::move(texture);
    slot->memory = memory;
    slots_.push_back(slot);
    return slot;
}

QImage CaptureImagePool::publish(std::shared_ptr<Slot> const& slot, QRegion const& changed, bool everywhere)
{
    std::uint64_t const half = std::uint64_t(size_.width()) * std::uint64_t(size_.height()) / 2;
    for (std::shared_ptr<Slot> const& other : slots_) {
        if (other == slot || other->lagsEverywhere)
            continue;
        if (!everywhere)
            other->lag += changed;
        if (everywhere || other->lag.rectCount() > kMaxLagRects || areaOf(other->lag) > half) {
            other->lagsEverywhere = true;
            other->lag = QRegion();
        }
    }
    slot->lagsEverywhere = false;
    slot->lag = QRegion();

    // Over const memory the image is read-only: a reader that writes into its copy gets pixels of
    // its own, never the texture's.
    slot->published.store(true, std::memory_order_relaxed);
    auto* owner = new std::shared_ptr<Slot>(slot);
    QImage image(static_cast<uchar const*>(slot->memory.data), size_.width(), size_.height(),
                 qsizetype(slot->memory.rowPitch), QImage::Format_RGB32, unpublish, owner);
    if (image.isNull()) {
        unpublish(owner);
        slot->lagsEverywhere = true;
        return {};
    }
    newestKey_ = image.cacheKey();
    return image;
}

bool CaptureImagePool::isNewest(QImage const& image) const
{
    return !image.isNull() && image.cacheKey() == newestKey_;
}

} // namespace krv
