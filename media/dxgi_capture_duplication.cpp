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

QRect inclusive(ScreenRect const& r)
{
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}

// Copies `bytes` of BGRA pixels and makes each one opaque, a 32-bit pixel at a time (the fourth
// byte is the high one on this little-endian layout); blocks of a fixed count let the compiler
// use vector instructions.
void copyOpaque(std::uint8_t* to, std::uint8_t const* from, std::size_t bytes)
{
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    constexpr std::size_t kBlockPixels = 16;
    std::size_t i = 0;
    for (; i + kBlockPixels * 4 <= bytes; i += kBlockPixels * 4) {
        std::uint32_t block[kBlockPixels];
        std::memcpy(block, from + i, sizeof block);
        for (std::uint32_t& pixel : block)
            pixel |= 0xFF000000u;
        std::memcpy(to + i, block, sizeof block);
    }
    for (; i + 4 <= bytes; i += 4) {
        std::uint32_t pixel;
        std::memcpy(&pixel, from + i, 4);
        pixel |= 0xFF000000u;
        std::memcpy(to + i, &pixel, 4);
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

    QSize const frameSize(int(description.width), int(description.height));
    bool newStaging = false;
    if (staging == nullptr || stagingSize != frameSize) {
        staging.reset();
        TextureDescription stagingDescription = description;
        stagingDescription.staging = true;
        result = device->createTexture(stagingDescription, staging);
        if (status::failed(result) || staging == nullptr) {
            staging.reset();
            return status::failed(result) ? result : status::kFail;
        }
        stagingSize = frameSize;
        newStaging = true;
    }

    changes = metadata(info, stagingSize);
    if (newStaging || image.isNull() || previousProtected)
        changes.valid = false;
    previousProtected = info.protectedContentMaskedOut;

    // metadata() has already checked the list against stagingSize.
    if (!newStaging && stagingSize == image.size() && changes.valid &&
        dirtyArea(changes.dirty) <= std::uint64_t(stagingSize.width()) * std::uint64_t(stagingSize.height()) / 2) {
        QImage working = workingCopy(image);
        if (!working.isNull() && copyFrameMoves(image, working, changes.moves)) {
            if (!changes.dirty.isEmpty()) {
                result = copyDirtyRects(*frame, working, changes.dirty);
                if (status::failed(result))
                    return result;
            }
            // The image replaced now differs from the new one where this frame changed it.
            spare = image;
            spareStale = changes.dirty;
            for (FrameMove const& move : changes.moves)
                spareStale.append(move.destination);
            image = working;
            return status::kOk;
        }
    }
    spare = QImage();

    device->copyResource(*staging, *frame);
    MappedTexture mapped;
    result = device->map(*staging, mapped);
    if (status::failed(result))
        return result;
    TextureUnmap unmap(*device, *staging);
    return copyMappedBgra(mapped, std::uint32_t(stagingSize.width()), std::uint32_t(stagingSize.height()), image);
}

QImage Capture::workingCopy(QImage const& image)
{
    // The image before `image` may be written into once nobody else holds it (no snapshot, no
    // reader): it is first brought up to `image` where the last frame changed it. Otherwise a
    // copy of its own, so that a published image never shares the pixels written here.
    QImage working = std::move(spare);
    spare = QImage();
    if (working.isNull() || !working.isDetached() || working.size() != image.size() ||
        working.format() != QImage::Format_RGB32)
        return image.copy();
    for (QRect const& area : spareStale)
        copyArea(image, working, area);
    return working;
}

Status Capture::copyDirtyRects(Texture& frame, QImage& working, QList<QRect> const& dirty)
{
    for (QRect const& r : dirty) {
        TextureBox box;
        box.left = std::uint32_t(r.left());
        box.top = std::uint32_t(r.top());
        box.right = std::uint32_t(r.right() + 1);
        box.bottom = std::uint32_t(r.bottom() + 1);
        device->copySubresourceRegion(*staging, box.left, box.top, frame, box);
    }
    MappedTexture mapped;
    Status const result = device->map(*staging, mapped);
    if (status::failed(result))
        return result;
    TextureUnmap unmap(*device, *staging);

    QRect const bounds(QPoint(0, 0), working.size());
    if (working.isNull() || working.format() != QImage::Format_RGB32 || mapped.data == nullptr ||
        std::uint64_t(mapped.rowPitch) < std::uint64_t(working.width()) * 4)
        return status::kFail;
    for (QRect const& r : dirty) {
        if (r.right() < r.left() || r.bottom() < r.top() || !bounds.contains(r))
            return status::kFail;
    }
    auto const* source = static_cast<std::uint8_t const*>(mapped.data);
    for (QRect const& r : dirty) {
        std::size_t const rowBytes = std::size_t(r.width()) * 4;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            copyOpaque(working.scanLine(y) + std::size_t(r.left()) * 4,
                       source + std::size_t(y) * mapped.rowPitch + std::size_t(r.left()) * 4, rowBytes);
        }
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

Status copyMappedBgra(MappedTexture const& mapped, std::uint32_t width, std::uint32_t height, QImage& image)
{
    if (mapped.data == nullptr || !imageSizeAllowed(width, height) ||
        std::uint64_t(mapped.rowPitch) < std::uint64_t(width) * 4)
        return status::kInvalidArgument;
    QImage copy(int(width), int(height), QImage::Format_RGB32);
    if (copy.isNull())
        return status::kOutOfMemory;
    auto const* source = static_cast<std::uint8_t const*>(mapped.data);
    for (std::uint32_t y = 0; y < height; ++y)
        copyOpaque(copy.scanLine(int(y)), source + std::size_t(y) * mapped.rowPitch, std::size_t(width) * 4);
    image = copy;
    return status::kOk;
}

} // namespace krv
