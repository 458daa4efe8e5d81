/*
 * Plays a desktop duplication stack from one scripted FakeDisplaySystem. Control runs from the
 * factory through adapters and outputs to a duplication, whose frames yield a desktop texture; the
 * device copies that into a staging texture and maps it for reading. The parts refer back to the
 * system, take results from its fields or queues and count calls there, so it must outlive them.
 * Their methods hold its lock while they touch it, which lets a test change the script while
 * another thread captures.
 */
#include "tests/fakes/fake_output_duplication.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace krv::test {

// The scripted objects; each call takes the system's lock.
class FakeParts {
public:
    // The output's monitor: the scripted handle, or one of its own made from its place.
    static MonitorHandle monitorOf(FakeDisplaySystem::Output const& output, int adapter, int index)
    {
        // For example adapter 1, output 2 gives 103. The + 1 keeps the very first output away from
        // 0, which stands for no scripted handle; handles stay distinct up to 100 outputs per
        // adapter. description() and monitorInfo() both use this, so a reported handle can be
        // looked up again.
        return output.description.monitor != 0 ? output.description.monitor : MonitorHandle(adapter * 100 + index + 1);
    }

    // The texture of one acquired frame. It keeps its own QImage, so it stays valid after the
    // duplication has moved on to another frame. Format and sample count come from the script and
    // need not fit the picture.
    class Desktop final : public Texture {
    public:
        Desktop(QImage picture, std::uint32_t format, std::uint32_t samples)
            : picture(std::move(picture)), format(format), samples(samples)
        {}
        TextureDescription description() const override
        {
            TextureDescription d;
            d.width = std::uint32_t(picture.width());
            d.height = std::uint32_t(picture.height());
            d.format = format;
            d.sampleCount = samples;
            return d;
        }
        QImage picture;
        std::uint32_t format;
        std::uint32_t samples;
    };

    // Memory the caller can read after map(). Rows are `pitch` bytes apart, which may be more than
    // width * 4: a 64 x 48 texture with 16 extra bytes has a pitch of 272 and 13056 bytes in all.
    // A reader that assumes packed rows gets a skewed picture.
    class Staging final : public Texture {
    public:
        Staging(TextureDescription d, std::uint32_t pitch, bool opaque)
            : d(d), pitch(pitch), opaque(opaque), bytes(qsizetype(pitch) * d.height, '\0')
        {}
        TextureDescription description() const override { return d; }
        // Copies pixels with a fourth byte that is not 0xFF, as a desktop texture may hold, unless
        // the copies are opaque.
        void copy(QImage const& from, QRect area, QPoint to)
        {
            // Source pixel 0xFF336699 becomes 0x12336699, or stays 0xFF336699 with opaque copies,
            // so code that takes the fourth byte for a valid alpha shows up in a test.
            quint32 const fourth = opaque ? 0xFF000000u : 0x12000000u;
            for (int y = 0; y < area.height(); ++y) {
                // Four bytes are read per pixel, so the picture must have a 32-bit format. Nothing
                // is clipped: the area must lie inside the picture and, once moved to `to`, inside
                // this texture.
                auto const* source = reinterpret_cast<quint32 const*>(from.constScanLine(area.top() + y)) + area.left();
                // The row offset is in bytes and the column offset in pixels: with a pitch of 272,
                // point (2, 3) starts at byte 3 * 272 + 2 * 4 = 824.
                auto* target = reinterpret_cast<quint32*>(bytes.data() + std::size_t(to.y() + y) * pitch) + to.x();
                for (int x = 0; x < area.width(); ++x)
                    target[x] = (source[x] & 0xFFFFFF) | fourth;
            }
        }
        TextureDescription d;
        std::uint32_t pitch;
        bool opaque;
        QByteArray bytes; // never shared, so its memory stays where it is
    };

    // Stands between a frame and its texture so that a test can let the acquire succeed and the
    // texture query fail. The texture is shared and may outlive this object.
    class Resource final : public DesktopResource {
    public:
        Resource(FakeDisplaySystem& system, std::shared_ptr<Desktop> desktop, Status result)
            : system(system), desktop(std::move(desktop)), result(result)
        {}
        Status queryTexture(std::shared_ptr<Texture>& texture) override
        {
            if (status::failed(result))
                return result;
            texture = desktop;
            return status::kOk;
        }
        FakeDisplaySystem& system;
        std::shared_ptr<Desktop> desktop;
        Status result;
    };

    // Copies and maps cast their textures to the concrete classes by reference, so a texture of
    // the wrong kind throws std::bad_cast instead of being misread.
    class Device final : public GraphicsDevice {
    public:
        explicit Device(FakeDisplaySystem& system) : system(system) {}
        Status createTexture(TextureDescription const& description, std::shared_ptr<Texture>& texture) override
        {
            auto lock = system.lock();
            if (status::failed(system.createTextureResult))
                return system.createTextureResult;
            // Only staging textures are made, as those are the ones that copies write to and map()
            // reads.
            if (!description.staging)
                return status::kInvalidArgument;
            texture =
                std::make_shared<Staging>(description, description.width * 4 + system.extraPitch, system.opaqueCopies);
            // Counts textures really made; failed and refused requests are left out.
            ++system.createdTextures;
            return status::kOk;
        }
        void copySubresourceRegion(Texture& destination, std::uint32_t x, std::uint32_t y, Texture& source,
                                   TextureBox const& box) override
        {
            auto lock = system.lock();
            ++system.regionCopies;
            auto& staging = dynamic_cast<Staging&>(destination);
            auto& desktop = dynamic_cast<Desktop&>(source);
            staging.copy(desktop.picture,
                         QRect(QPoint(int(box.left), int(box.top)), QPoint(int(box.right) - 1, int(box.bottom) - 1)),
                         QPoint(int(x), int(y)));
        }
        void copyResource(Texture& destination, Texture& source) override
        {
            auto lock = system.lock();
            ++system.wholeCopies;
            auto& staging = dynamic_cast<Staging&>(destination);
            auto& desktop = dynamic_cast<Desktop&>(source);
            // The whole picture is copied whatever the destination's size, so the staging texture
            // must be at least as large as the picture.
            staging.copy(desktop.picture, desktop.picture.rect(), QPoint(0, 0));
        }
        Status map(Texture& texture, MappedTexture& mapped) override
        {
            auto lock = system.lock();
            // Queued results are used up first, one per call; after that mapResult answers each
            // call. One queued failure therefore makes the first map fail and a retry get the
            // standing result.
            Status const result = system.mapResults.isEmpty() ? system.mapResult : system.mapResults.takeFirst();
            if (status::failed(result))
                return result;
            // Counts successful maps only, so a test can compare it with `unmaps` to see that each
            // one was undone.
            ++system.maps;
            auto& staging = dynamic_cast<Staging&>(texture);
            // With mapNull the call still succeeds but hands out no memory. Otherwise the pointer
            // leads into the texture's own bytes and is valid only while that texture lives.
            mapped.data = system.mapNull ? nullptr : staging.bytes.data();
            mapped.rowPitch = staging.pitch;
            mapped.opaque = staging.opaque;
            return status::kOk;
        }
        void unmap(Texture&) override
        {
            auto lock = system.lock();
            ++system.unmaps;
        }
        FakeDisplaySystem& system;
    };

    // Hands out the scripted frames in order. The frame taken last stays in `current`, from which
    // the pointer shape, move and dirty rectangle calls answer, so these describe the latest
    // acquire.
    class Duplication final : public OutputDuplication {
    public:
        explicit Duplication(FakeDisplaySystem& system) : system(system) {}
        Status acquireNextFrame(std::uint32_t timeoutMs, FrameInfo& info,
                                std::unique_ptr<DesktopResource>& resource) override
        {
            {
                auto lock = system.lock();
                if (!system.frames.isEmpty() || system.repeatLast) {
                    if (system.frames.isEmpty()) {
                        system.frames.append(*system.repeatLast);
                        std::int64_t& present = system.frames.back().info.lastPresentTime;
                        // The queued copy gets a fresh time, 1001 and then 1002, so that each
                        // repeat looks newly presented. A time of 0 stays 0, which keeps a frame
                        // without a new picture what it is. The stored repeatLast is not changed.
                        present = present == 0 ? 0 : ++presentClock;
                    }
                    // Taken even if the acquire is scripted to fail, so the next call moves on to
                    // the following frame.
                    current = system.frames.takeFirst();
                    if (status::failed(current.acquireResult))
                        return current.acquireResult;
                    ++system.acquired;
                    info = current.info;
                    // A size of 0 is filled in from the lists: two moves and three dirty
                    // rectangles give 2 * sizeof(MoveRect) + 3 * sizeof(ScreenRect). A scripted
                    // non-zero size is kept, even if it does not fit the lists.
                    if (info.totalMetadataBufferSize == 0)
                        info.totalMetadataBufferSize = std::uint32_t(current.moves.size() * sizeof(MoveRect) +
                                                                     current.dirty.size() * sizeof(ScreenRect));
                    // Without a picture the acquire still succeeds and `resource` is left as the
                    // caller passed it.
                    if (!current.picture.isNull())
                        resource = std::make_unique<Resource>(
                            system, std::make_shared<Desktop>(current.picture, current.format, current.sampleCount),
                            current.textureResult);
                    return status::kOk;
                }
            }
            // Sleeps after the lock is released, so a test can queue frames meanwhile. The wait is
            // cut to 10 ms: a time-out of 500 is reported after about 10, which keeps tests fast
            // and still stops a polling loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(timeoutMs, 10)));
            return status::kDxgiWaitTimeout;
        }
        Status releaseFrame() override
        {
            auto lock = system.lock();
            ++system.released;
            return status::kOk;
        }
        Status framePointerShape(void* buffer, std::uint32_t size, std::uint32_t& required,
                                 PointerShapeInfo& info) override
        {
            auto lock = system.lock();
            // Set before any scripted result, so a caller told that its buffer is too small also
            // learns the size to allocate.
            required = std::uint32_t(current.shape.size());
            if (!current.shapeResults.isEmpty()) {
                // One result is used up per call. kOk falls through to the normal answer, so a
                // queue can let one call work and have the next one fail.
                Status const result = current.shapeResults.takeFirst();
                if (result != status::kOk)
                    return result;
            }
            if (size < required)
                return status::kDxgiMoreData;
            std::memcpy(buffer, current.shape.constData(), required);
            info = current.shapeInfo;
            return status::kOk;
        }
        Status frameMoveRects(void* buffer, std::uint32_t size, std::uint32_t& required) override
        {
            auto lock = system.lock();
            return answer(current.moveResult, current.moves, buffer, size, required);
        }
        Status frameDirtyRects(void* buffer, std::uint32_t size, std::uint32_t& required) override
        {
            auto lock = system.lock();
            return answer(current.dirtyResult, current.dirty, buffer, size, required);
        }

    private:
        // Shared by both rectangle lists; the caller must hold the system's lock. Sizes are in
        // bytes, not elements. A scripted failure leaves `required` untouched, whereas a short
        // buffer sets it and asks for more.
        template <typename T>
        static Status answer(Status result, QList<T> const& list, void* buffer, std::uint32_t size,
                             std::uint32_t& required)
        {
            if (status::failed(result))
                return result;
            required = std::uint32_t(list.size() * sizeof(T));
            if (size < required)
                return status::kDxgiMoreData;
            // An empty list copies nothing, so the caller may pass a null buffer for it.
            if (required != 0)
                std::memcpy(buffer, list.constData(), required);
            return status::kOk;
        }

        FakeDisplaySystem& system;
        FakeDisplaySystem::Frame current;
        std::int64_t presentClock = 1000;
    };

    // Holds only its place in the script and looks the entry up on each call, so later changes by
    // a test take effect. That place must still exist then.
    class OutputPart final : public DisplayOutput {
    public:
        OutputPart(FakeDisplaySystem& system, int adapter, int index) : system(system), adapter(adapter), index(index)
        {}
        // Takes no lock itself; callers already hold it.
        FakeDisplaySystem::Output const& script() const { return system.adapters[adapter].outputs[index]; }
        Status description(OutputDescription& description) override
        {
            auto lock = system.lock();
            if (script().descriptionFails)
                return status::kFail;
            description = script().description;
            // Overwrites the scripted field so that an output without a handle reports the one
            // monitorOf() makes for it.
            description.monitor = monitorOf(script(), adapter, index);
            return status::kOk;
        }
        Status queryDuplicationInterface() override
        {
            auto lock = system.lock();
            return script().queryResult;
        }
        Status duplicateOutput(GraphicsDevice&, std::unique_ptr<OutputDuplication>& duplication) override
        {
            auto lock = system.lock();
            // Recorded before the result is looked at, so a test can see which output was chosen
            // even if duplicating it fails.
            system.duplicatedAdapter = adapter;
            system.duplicatedOutput = index;
            if (status::failed(system.duplicateResult))
                return system.duplicateResult;
            duplication = std::make_unique<Duplication>(system);
            return status::kOk;
        }
        FakeDisplaySystem& system;
        int adapter;
        int index;
    };

    class AdapterPart final : public DisplayAdapter {
    public:
        AdapterPart(FakeDisplaySystem& system, int index) : system(system), index(index) {}
        Status enumOutputs(std::uint32_t output, std::unique_ptr<DisplayOutput>& made) override
        {
            auto lock = system.lock();
            FakeDisplaySystem::Adapter const& script = system.adapters[index];
            if (output >= std::uint32_t(script.outputs.size()))
                return status::failed(script.outputFailure) ? script.outputFailure : status::kDxgiNotFound;
            made = std::make_unique<OutputPart>(system, index, int(output));
            return status::kOk;
        }
        Status createDevice(std::unique_ptr<GraphicsDevice>& device) override
        {
            auto lock = system.lock();
            if (status::failed(system.adapters[index].deviceResult))
                return system.adapters[index].deviceResult;
            device = std::make_unique<Device>(system);
            return status::kOk;
        }
        FakeDisplaySystem& system;
        int index;
    };

    class Factory final : public DisplayFactory {
    public:
        explicit Factory(FakeDisplaySystem& system) : system(system) {}
        Status enumAdapters(std::uint32_t index, std::unique_ptr<DisplayAdapter>& adapter) override
        {
            auto lock = system.lock();
            if (index >= std::uint32_t(system.adapters.size()))
                return status::kDxgiNotFound;
            adapter = std::make_unique<AdapterPart>(system, int(index));
            return status::kOk;
        }
        bool monitorInfo(MonitorHandle monitor, MonitorInfo& info) override
        {
            auto lock = system.lock();
            for (int a = 0; a < system.adapters.size(); ++a) {
                for (int o = 0; o < system.adapters[a].outputs.size(); ++o) {
                    FakeDisplaySystem::Output const& output = system.adapters[a].outputs[o];
                    // The handle is worked out again from the place, so made-up handles are found
                    // as well as scripted ones. If two outputs share a handle, the first one
                    // answers.
                    if (monitorOf(output, a, o) != monitor)
                        continue;
                    if (output.monitorInfoFails)
                        return false;
                    info.monitor = output.description.desktopCoordinates;
                    info.flags = output.primary ? kMonitorPrimary : 0;
                    return true;
                }
            }
            return false;
        }
        FakeDisplaySystem& system;
    };
};

// The starting script is one adapter with one attached, unrotated 64 x 48 output and no failures,
// so a test needs to change only what it is about.
FakeDisplaySystem::FakeDisplaySystem()
{
    Output output;
    output.description.desktopCoordinates = QRect(0, 0, 64, 48);
    output.description.attachedToDesktop = true;
    output.description.rotation = OutputRotation::identity;
    adapters.append(Adapter{{output}, status::kOk, status::kOk});
}

Status FakeDisplaySystem::createFactory(std::unique_ptr<DisplayFactory>& factory)
{
    auto guard = lock();
    // Counts failed attempts too, so a test can check how often the caller tried again.
    ++initCalls;
    // The queue goes first and factoryResult takes over once it is empty, the same scheme as for
    // map().
    Status const result = factoryResults.isEmpty() ? factoryResult : factoryResults.takeFirst();
    if (status::failed(result))
        return result;
    factory = std::make_unique<FakeParts::Factory>(*this);
    return status::kOk;
}

FakeDisplaySystem::Frame presentedFrame(QImage const& picture, QList<ScreenRect> dirty, QList<MoveRect> moves)
{
    FakeDisplaySystem::Frame frame;
    frame.picture = picture;
    // The time must not be 0: acquireNextFrame() renews only non-zero times when it repeats a
    // frame, so with 0 the repeats would not look newly presented.
    frame.info.lastPresentTime = 1;
    frame.info.accumulatedFrames = 1;
    frame.dirty = std::move(dirty);
    frame.moves = std::move(moves);
    return frame;
}

} // namespace krv::test
