#include "media/dxgi_capture_duplication.h"

#include "media/delta_graphics.h"

#include <cstring>

namespace krv {
namespace {

// Releases the acquired frame on every way out of a turn.
class FrameRelease {
public:
    explicit FrameRelease(OutputDuplication& duplication) : duplication_(duplication) {}
    ~FrameRelease() { duplication_.releaseFrame(); }
    FrameRelease(FrameRelease const&) = delete;
    FrameRelease& operator=(FrameRelease const&) = delete;

private:
    OutputDuplication& duplication_;
};

// Unmaps a mapped texture on every way out.
class TextureUnmap {
public:
    TextureUnmap(GraphicsDevice& device, Texture& texture) : device_(device), texture_(texture) {}
    ~TextureUnmap() { device_.unmap(texture_); }
    TextureUnmap(TextureUnmap const&) = delete;
    TextureUnmap& operator=(TextureUnmap const&) = delete;

private:
    GraphicsDevice& device_;
    Texture& texture_;
};

bool imageSizeAllowed(std::uint64_t width, std::uint64_t height)
{
    return width >= 1 && width <= kMaxCaptureSide && height >= 1 && height <= kMaxCaptureSide &&
           width * height <= std::uint64_t(kMaxCapturePixels);
}

// Mapped memory holds rows of a width x height picture.
bool mappingUsable(MappedTexture const& mapped, std::uint32_t width, std::uint32_t height)
{
    return mapped.data != nullptr && imageSizeAllowed(width, height) &&
           std::uint64_t(mapped.rowPitch) >= std::uint64_t(width) * 4;
}

QRect inclusive(ScreenRect const& r)
{
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}

// Makes `area` of the mapped rows opaque, a 32-bit pixel at a time (the fourth byte is the high
// one on this little-endian layout); blocks of a fixed count let the compiler use vector
// instructions.
void makeOpaque(MappedTexture const& mapped, QRect const& area)
{
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    constexpr std::size_t kBlockPixels = 16;
    std::size_t const rowBytes = std::size_t(area.width()) * 4;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        auto* row =
            static_cast<std::uint8_t*>(mapped.data) + std::size_t(y) * mapped.rowPitch + std::size_t(area.left()) * 4;
        std::size_t i = 0;
        for (; i + kBlockPixels * 4 <= rowBytes; i += kBlockPixels * 4) {
            std::uint32_t block[kBlockPixels];
            std::memcpy(block, row + i, sizeof block);
            for (std::uint32_t& pixel : block)
                pixel |= 0xFF000000u;
            std::memcpy(row + i, block, sizeof block);
        }
        for (; i < rowBytes; i += 4) {
            std::uint32_t pixel;
            std::memcpy(&pixel, row + i, 4);
            pixel |= 0xFF000000u;
            std::memcpy(row + i, &pixel, 4);
        }
    }
}

// Copies `area` of `from` into `to`, both Format_RGB32 of one size.
void copyArea(QImage const& from, QImage& to, QRect const& area)
{
    std::size_t const rowBytes = std::size_t(area.width()) * 4;
    for (int y = area.top(); y <= area.bottom(); ++y)
        std::memcpy(to.scanLine(y) + std::size_t(area.left()) * 4, from.constScanLine(y) + std::size_t(area.left()) * 4,
                    rowBytes);
}

// Where a valid change list says the newer picture differs from the older: its dirty rectangles
// and the destinations of its moves.
QRegion changedRegion(FrameChanges const& changes)
{
    QRegion changed;
    for (QRect const& r : changes.dirty)
        changed += r;
    for (FrameMove const& move : changes.moves)
        changed += move.destination;
    return changed;
}

// Sum of the dirty areas, overlaps counted twice; 64 bits, as 512 rectangles of up to 2^25
// pixels each pass 32.
std::uint64_t dirtyArea(QList<QRect> const& dirty)
{
    std::uint64_t area = 0;
    for (QRect const& r : dirty)
        area += std::uint64_t(r.width()) * std::uint64_t(r.height());
    return area;
}

} // namespace

Capture::~Capture() = default;

Status Capture::init()
{
    Status result = DisplaySystem::instance().createFactory(factory);
    if (status::failed(result))
        return result;
    for (std::uint32_t adapterIndex = 0;; ++adapterIndex) {
        std::unique_ptr<DisplayAdapter> candidate;
        result = factory->enumAdapters(adapterIndex, candidate);
        if (status::failed(result))
            return result;
        for (std::uint32_t outputIndex = 0;; ++outputIndex) {
            std::unique_ptr<DisplayOutput> output;
            result = candidate->enumOutputs(outputIndex, output);
            if (result == status::kDxgiNotFound)
                break;
            if (status::failed(result))
                return result;
            OutputDescription description;
            MonitorInfo monitor;
            if (status::failed(output->description(description)) || !description.attachedToDesktop ||
                description.monitor == 0 || !factory->monitorInfo(description.monitor, monitor) ||
                (monitor.flags & kMonitorPrimary) == 0)
                continue;

            // The first primary output ends the search.
            if (description.rotation != OutputRotation::unspecified && description.rotation != OutputRotation::identity)
                return status::kDxgiUnsupported;
            result = output->queryDuplicationInterface();
            if (status::failed(result))
                return result;
            adapter = std::move(candidate);
            result = adapter->createDevice(device);
            if (status::failed(result))
                return result;
            return output->duplicateOutput(*device, duplication);
        }
    }
}

Status Capture::next(QImage& image, bool& visible, QPoint& position, PointerShape& shape, bool& imageUpdated,
                     FrameChanges& changes)
{
    imageUpdated = false;
    FrameInfo info;
    std::unique_ptr<DesktopResource> resource;
    Status result = duplication->acquireNextFrame(kAcquireTimeoutMs, info, resource);
    if (status::failed(result))
        return result;
    FrameRelease release(*duplication);

    if (info.lastMouseUpdateTime != 0) {
        visible = info.pointerVisible;
        position = info.pointerPosition;
    }

    result = status::kOk;
    if (info.pointerShapeBufferSize != 0) {
        shape = PointerShape{};
        if (info.pointerShapeBufferSize <= kMaxPointerShapeBytes)
            result = readPointerShape(info.pointerShapeBufferSize, shape);
    } else if (visible && shape.kind == PointerShape::none) {
        result = readPointerShape(kFirstPointerShapeBytes, shape);
    }
    if (result == status::kDxgiAccessLost)
        return result;

    if (!image.isNull() && info.lastPresentTime == 0)
        return status::kOk; // only the pointer changed

    imageUpdated = true;
    return updateImage(info, resource.get(), image, changes);
}

Status Capture::readPointerShape(std::uint32_t bufferSize, PointerShape& shape)
{
    QByteArray buffer(qsizetype(bufferSize), '\0');
    std::uint32_t required = 0;
    PointerShapeInfo info;
    Status result = duplication->framePointerShape(buffer.data(), bufferSize, required, info);
    if (result == status::kDxgiMoreData) {
        if (required <= bufferSize || required > kMaxPointerShapeBytes)
            return status::kOk; // give up; the shape stays none
        buffer = QByteArray(qsizetype(required), '\0');
        bufferSize = required;
        result = duplication->framePointerShape(buffer.data(), bufferSize, required, info);
    }
    if (result == status::kDxgiAccessLost)
        return result;
    if (status::failed(result))
        return status::kOk;
    buffer.truncate(qsizetype(std::min(required, bufferSize)));
    shape = normalizePointer(buffer, info);
    return status::kOk;
}

Status Capture::updateImage(FrameInfo const& info, DesktopResource* resource, QImage& image, FrameChanges& changes)
{
    if (resource == nullptr)
        return status::kFail;
    std::shared_ptr<Texture> frame;
    Status result = resource->queryTexture(frame);
    if (status::failed(result))
        return result;
    if (frame == nullptr)
        return status::kFail;
    TextureDescription const description = frame->description();
    if (description.format != kFormatB8G8R8A8 || description.sampleCount != 1 || description.arraySize != 1 ||
        description.mipLevels != 1 || !imageSizeAllowed(description.width, description.height))
        return status::kDxgiUnsupported;

    // The staging textures are new when the frame size changes; those of the old size go (the
    // images over them live on).
    QSize const frameSize(int(description.width), int(description.height));
    bool const newStaging = pool.empty() || pool.size() != frameSize;
    if (pool.size() != frameSize)
        pool.reset(frameSize);
    std::shared_ptr<Slot> target;
    result = stagingFor(description, target);
    if (status::failed(result))
        return result;

    changes = metadata(info, frameSize);
    if (newStaging || image.isNull() || previousProtected)
        changes.valid = false;
    previousProtected = info.protectedContentMaskedOut;

    // metadata() has already checked the list against the frame size.
    bool done = false;
    if (!newStaging && frameSize == image.size() && pool.isNewest(image) && changes.valid &&
        dirtyArea(changes.dirty) <= std::uint64_t(frameSize.width()) * std::uint64_t(frameSize.height()) / 2) {
        result = partialUpdate(*frame, *target, image, changes, done);
        if (status::failed(result))
            return result;
    }
    if (!done) {
        result = fullUpdate(*frame, *target);
        if (status::failed(result))
            return result;
    }
    QImage published = pool.publish(target, changes.valid ? changedRegion(changes) : QRegion(), !changes.valid);
    if (published.isNull())
        return status::kOutOfMemory;
    image = published;
    return status::kOk;
}

Status Capture::stagingFor(TextureDescription const& description, std::shared_ptr<Slot>& slot)
{
    slot = pool.take();
    if (slot != nullptr)
        return status::kOk;
    TextureDescription stagingDescription = description;
    stagingDescription.staging = true;
    std::shared_ptr<Texture> texture;
    Status result = device->createTexture(stagingDescription, texture);
    if (status::failed(result) || texture == nullptr)
        return status::failed(result) ? result : status::kFail;
    // Mapped once to learn where its memory lies, which stays there.
    MappedTexture memory;
    result = device->map(*texture, memory);
    if (status::failed(result))
        return result;
    device->unmap(*texture);
    if (!mappingUsable(memory, description.width, description.height))
        return status::kInvalidArgument;
    slot = pool.adopt(std::move(texture), memory);
    return status::kOk;
}

// `target` becomes `image` with this frame's moves, copied here from `image`, and its dirty
// rectangles, read from the frame. What `target` still lacks of `image` comes along with the dirty
// rectangles (the frame shows `image` there), from `image` itself when there are none, and all of
// `image` is copied when it lags behind everywhere. `done` stays false when the moves do not fit.
Status Capture::partialUpdate(Texture& frame, Slot& target, QImage const& image, FrameChanges const& changes,
                              bool& done)
{
    bool const lagsEverywhere = target.lagsEverywhere;
    QRegion const lag = target.lag;
    target.lagsEverywhere = true; // until published
    QImage working = target.writable(image.size());
    QRegion fromFrame;
    if (lagsEverywhere) {
        copyArea(image, working, image.rect());
    } else if (changes.dirty.isEmpty()) {
        for (QRect const& r : lag)
            copyArea(image, working, r);
    } else {
        QRegion dirty;
        for (QRect const& r : changes.dirty)
            dirty += r;
        fromFrame = lag - dirty;
    }
    if (!copyFrameMoves(image, working, changes.moves))
        return status::kOk;
    done = true;
    if (changes.dirty.isEmpty())
        return status::kOk; // nothing read from the frame: nothing to map

    QRegion copied;
    auto const copy = [&](QRect const& r) {
        TextureBox box;
        box.left = std::uint32_t(r.left());
        box.top = std::uint32_t(r.top());
        box.right = std::uint32_t(r.right() + 1);
        box.bottom = std::uint32_t(r.bottom() + 1);
        device->copySubresourceRegion(*target.texture, box.left, box.top, frame, box);
        copied += r;
    };
    for (QRect const& r : changes.dirty)
        copy(r);
    for (QRect const& r : fromFrame)
        copy(r);
    return landCopies(target, copied, true);
}

Status Capture::fullUpdate(Texture& frame, Slot& target)
{
    target.lagsEverywhere = true; // until published
    device->copyResource(*target.texture, frame);
    return landCopies(target, QRegion(QRect(QPoint(0, 0), pool.size())), false);
}

// Maps `target` so that the copies requested into it land, and makes what they brought opaque.
// Unusable memory fails a partial update with E_FAIL and a full one with E_INVALIDARG.
Status Capture::landCopies(Slot& target, QRegion const& copied, bool partial)
{
    MappedTexture mapped;
    Status const result = device->map(*target.texture, mapped);
    if (status::failed(result))
        return result;
    TextureUnmap unmap(*device, *target.texture);
    QSize const size = pool.size();
    // The images over the texture read its memory where it was when the texture was made.
    bool const moved = mapped.data != target.memory.data || mapped.rowPitch != target.memory.rowPitch;
    if (!partial) {
        if (mapped.data != nullptr && moved)
            return status::kFail;
        return makeMappedOpaque(mapped, std::uint32_t(size.width()), std::uint32_t(size.height()));
    }
    if (!mappingUsable(mapped, std::uint32_t(size.width()), std::uint32_t(size.height())) || moved ||
        !QRect(QPoint(0, 0), size).contains(copied.boundingRect()))
        return status::kFail;
    if (!mapped.opaque) {
        for (QRect const& r : copied)
            makeOpaque(mapped, r);
    }
    return status::kOk;
}

FrameChanges Capture::metadata(FrameInfo const& info, QSize size)
{
    FrameChanges changes;
    changes.size = size;
    if (info.accumulatedFrames != 1 || info.rectsCoalesced || info.protectedContentMaskedOut ||
        info.totalMetadataBufferSize < 1 || info.totalMetadataBufferSize > kMaxMetadataBytes)
        return changes;

    MoveRect moves[kMaxFrameMoves] = {};
    std::uint32_t moveBytes = 0;
    if (status::failed(duplication->frameMoveRects(moves, kMoveBufferBytes, moveBytes)) ||
        moveBytes > kMoveBufferBytes || moveBytes % sizeof(MoveRect) != 0)
        return changes;
    ScreenRect dirty[kMaxDirtyRects] = {};
    std::uint32_t dirtyBytes = 0;
    if (status::failed(duplication->frameDirtyRects(dirty, kDirtyBufferBytes, dirtyBytes)) ||
        dirtyBytes > kDirtyBufferBytes || dirtyBytes % sizeof(ScreenRect) != 0)
        return changes;

    for (std::uint32_t i = 0; i < moveBytes / sizeof(MoveRect); ++i)
        changes.moves.append(FrameMove{QPoint(moves[i].sourceX, moves[i].sourceY), inclusive(moves[i].destination)});
    for (std::uint32_t i = 0; i < dirtyBytes / sizeof(ScreenRect); ++i)
        changes.dirty.append(inclusive(dirty[i]));
    changes.valid = true;
    changes.valid = validChanges(changes, size);
    return changes;
}

PointerShape normalizePointer(QByteArray const& data, PointerShapeInfo const& info)
{
    PointerShape shape;
    std::uint32_t kind = PointerShape::none;
    std::uint32_t height = info.height;
    switch (info.type) {
    case kPointerMonochrome:
        if (info.height % 2 != 0)
            return {};
        kind = PointerShape::monochrome;
        height = info.height / 2;
        break;
    case kPointerColor:
        kind = PointerShape::color;
        break;
    case kPointerMaskedColor:
        kind = PointerShape::maskedColor;
        break;
    default:
        return {};
    }
    std::uint32_t const width = info.width;
    if (width < 1 || width > kMaxPointerSide || height < 1 || height > kMaxPointerSide)
        return {};
    std::uint64_t const minimumPitch = kind == PointerShape::monochrome ? (width + 7) / 8 : std::uint64_t(width) * 4;
    if (info.pitch < minimumPitch || std::uint64_t(data.size()) < std::uint64_t(info.height) * info.pitch)
        return {};

    auto const* bytes = reinterpret_cast<std::uint8_t const*>(data.constData());
    QByteArray pixels;
    if (kind == PointerShape::monochrome) {
        pixels.resize(qsizetype(width) * height);
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                int const bit = 7 - int(x % 8);
                int const andBit = (bytes[std::size_t(y) * info.pitch + x / 8] >> bit) & 1;
                int const xorBit = (bytes[std::size_t(y + height) * info.pitch + x / 8] >> bit) & 1;
                pixels[qsizetype(y) * width + x] = char(andBit * 2 + xorBit);
            }
        }
    } else {
        std::size_t const rowBytes = std::size_t(width) * 4;
        pixels.resize(qsizetype(rowBytes) * height);
        for (std::uint32_t y = 0; y < height; ++y)
            std::memcpy(pixels.data() + y * rowBytes, bytes + std::size_t(y) * info.pitch, rowBytes);
        if (kind == PointerShape::maskedColor) {
            for (qsizetype i = 3; i < pixels.size(); i += 4) {
                auto const mask = std::uint8_t(pixels[i]);
                if (mask != 0 && mask != 0xFF)
                    return {};
            }
        }
    }
    shape.kind = kind;
    shape.size = QSize(int(width), int(height));
    shape.pixels = pixels;
    return shape;
}

Status makeMappedOpaque(MappedTexture const& mapped, std::uint32_t width, std::uint32_t height)
{
    if (!mappingUsable(mapped, width, height))
        return status::kInvalidArgument;
    if (!mapped.opaque)
        makeOpaque(mapped, QRect(0, 0, int(width), int(height)));
    return status::kOk;
}

} // namespace krv
