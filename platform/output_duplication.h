// Output duplication of the primary screen, in the shape of the display-adapter, output,
// duplication and staging-texture calls the capture makes: each call returns the same result
// codes, and buffers follow the same size rules (a byte count in, the required count out,
// DXGI_ERROR_MORE_DATA when the buffer is too small).
//
// On Linux the one adapter is the X display of $DISPLAY, its outputs the RandR outputs with a
// CRTC (the whole root window without RandR); see x11_output_duplication.cpp.
#pragma once

#include "platform/status.h"

#include <QPoint>
#include <QRect>

#include <cstdint>
#include <memory>

namespace krv {

using MonitorHandle = std::uintptr_t;
constexpr std::uint32_t kMonitorPrimary = 0x00000001; // MONITORINFOF_PRIMARY

// DXGI_MODE_ROTATION values.
enum class OutputRotation : std::uint32_t { unspecified = 0, identity = 1, rotate90 = 2, rotate180 = 3, rotate270 = 4 };

// DXGI_FORMAT values the capture tells apart.
constexpr std::uint32_t kFormatUnknown = 0;
constexpr std::uint32_t kFormatB8G8R8A8 = 87; // DXGI_FORMAT_B8G8R8A8_UNORM
constexpr std::uint32_t kFormatB5G6R5 = 85;   // DXGI_FORMAT_B5G6R5_UNORM

// DXGI_OUTDUPL_POINTER_SHAPE_TYPE values.
constexpr std::uint32_t kPointerMonochrome = 1;
constexpr std::uint32_t kPointerColor = 2;
constexpr std::uint32_t kPointerMaskedColor = 4;

// A rectangle with exclusive right and bottom edges (RECT).
struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};
static_assert(sizeof(ScreenRect) == 16);

// One moved region: its top-left in the previous image and where it lies now (DXGI_OUTDUPL_MOVE_RECT).
struct MoveRect {
    std::int32_t sourceX = 0;
    std::int32_t sourceY = 0;
    ScreenRect destination;
};
static_assert(sizeof(MoveRect) == 24);

struct OutputDescription {
    QRect desktopCoordinates;
    bool attachedToDesktop = false;
    OutputRotation rotation = OutputRotation::unspecified;
    MonitorHandle monitor = 0;
};

struct MonitorInfo {
    QRect monitor;
    std::uint32_t flags = 0;
};

// DXGI_OUTDUPL_FRAME_INFO.
struct FrameInfo {
    std::int64_t lastPresentTime = 0;     // 0: the image did not change
    std::int64_t lastMouseUpdateTime = 0; // 0: neither pointer position nor visibility changed
    std::uint32_t accumulatedFrames = 0;
    bool rectsCoalesced = false;
    bool protectedContentMaskedOut = false;
    bool pointerVisible = false;
    QPoint pointerPosition;                    // top-left of the pointer image
    std::uint32_t totalMetadataBufferSize = 0; // bytes of move and dirty records together
    std::uint32_t pointerShapeBufferSize = 0;  // 0: the shape did not change
};

// DXGI_OUTDUPL_POINTER_SHAPE_INFO.
struct PointerShapeInfo {
    std::uint32_t type = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0; // for monochrome shapes the AND mask over the XOR mask
    std::uint32_t pitch = 0;
    QPoint hotSpot;
};

// D3D11_TEXTURE2D_DESC, the fields the capture reads.
struct TextureDescription {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t mipLevels = 1;
    std::uint32_t arraySize = 1;
    std::uint32_t format = kFormatUnknown;
    std::uint32_t sampleCount = 1;
    bool staging = false; // D3D11_USAGE_STAGING with CPU read and write access and no bind flags
};

// D3D11_MAPPED_SUBRESOURCE, and what the copies bring into it.
struct MappedTexture {
    void* data = nullptr;
    std::uint32_t rowPitch = 0;
    bool opaque = false; // the copies from the desktop make every pixel's fourth byte 0xFF
};

// D3D11_BOX, exclusive right and bottom.
struct TextureBox {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t front = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
    std::uint32_t back = 1;
};

class Texture {
public:
    virtual ~Texture() = default;
    virtual TextureDescription description() const = 0;
};

// What AcquireNextFrame hands out with the frame.
class DesktopResource {
public:
    virtual ~DesktopResource() = default;
    // QueryInterface for the frame's texture.
    virtual Status queryTexture(std::shared_ptr<Texture>& texture) = 0;
};

// The device with its immediate context.
//
// A staging texture's memory stays at one address, readable and writable, for the texture's
// whole life, also between unmap and the next map: the capture publishes images over it. The
// copies into a texture are requested at once and have landed in its memory when the next map
// returns. A texture may be destroyed on any thread.
class GraphicsDevice {
public:
    virtual ~GraphicsDevice() = default;
    // CreateTexture2D of a staging texture.
    virtual Status createTexture(TextureDescription const& description, std::shared_ptr<Texture>& texture) = 0;
    // CopySubresourceRegion: `box` of `source` to (x, y) of `destination`.
    virtual void copySubresourceRegion(Texture& destination, std::uint32_t x, std::uint32_t y, Texture& source,
                                       TextureBox const& box) = 0;
    // CopyResource.
    virtual void copyResource(Texture& destination, Texture& source) = 0;
    // Map for reading and writing, once the copies requested into `texture` have landed.
    virtual Status map(Texture& texture, MappedTexture& mapped) = 0;
    virtual void unmap(Texture& texture) = 0;
};

class OutputDuplication {
public:
    virtual ~OutputDuplication() = default;
    // AcquireNextFrame: DXGI_ERROR_WAIT_TIMEOUT when nothing changed within `timeoutMs`.
    virtual Status acquireNextFrame(std::uint32_t timeoutMs, FrameInfo& info,
                                    std::unique_ptr<DesktopResource>& resource) = 0;
    virtual Status releaseFrame() = 0;
    // GetFramePointerShape, GetFrameMoveRects, GetFrameDirtyRects: `required` is the byte count
    // the answer takes, also when the buffer is too small.
    virtual Status framePointerShape(void* buffer, std::uint32_t size, std::uint32_t& required,
                                     PointerShapeInfo& info) = 0;
    virtual Status frameMoveRects(void* buffer, std::uint32_t size, std::uint32_t& required) = 0;
    virtual Status frameDirtyRects(void* buffer, std::uint32_t size, std::uint32_t& required) = 0;
};

class DisplayOutput {
public:
    virtual ~DisplayOutput() = default;
    // GetDesc.
    virtual Status description(OutputDescription& description) = 0;
    // QueryInterface for the interface that offers duplication.
    virtual Status queryDuplicationInterface() = 0;
    // DuplicateOutput.
    virtual Status duplicateOutput(GraphicsDevice& device, std::unique_ptr<OutputDuplication>& duplication) = 0;
};

class DisplayAdapter {
public:
    virtual ~DisplayAdapter() = default;
    // EnumOutputs: DXGI_ERROR_NOT_FOUND past the last output.
    virtual Status enumOutputs(std::uint32_t index, std::unique_ptr<DisplayOutput>& output) = 0;
    // D3D11CreateDevice on this adapter.
    virtual Status createDevice(std::unique_ptr<GraphicsDevice>& device) = 0;
};

class DisplayFactory {
public:
    virtual ~DisplayFactory() = default;
    // EnumAdapters1: DXGI_ERROR_NOT_FOUND past the last adapter.
    virtual Status enumAdapters(std::uint32_t index, std::unique_ptr<DisplayAdapter>& adapter) = 0;
    // GetMonitorInfoW: false for an unknown monitor.
    virtual bool monitorInfo(MonitorHandle monitor, MonitorInfo& info) = 0;
};

class DisplaySystem {
public:
    virtual ~DisplaySystem() = default;
    // CreateDXGIFactory1.
    virtual Status createFactory(std::unique_ptr<DisplayFactory>& factory) = 0;

    // The display system of this machine, or the one a test set.
    static DisplaySystem& instance();
    // Replaces instance() until called again; nullptr restores the system of this machine.
    static void setInstanceForTesting(DisplaySystem* system);
};

} // namespace krv
