// The H.264 decoder transform and the media-platform calls around it, in the shape of the calls
// the viewer's decoder makes: start COM and the media platform, find a decoder and activate it,
// set its input and output types, feed samples and pull decoded NV12 samples. Results are the
// Windows status values of platform/status.h. Media types, samples and buffers are plain memory
// objects; a test can make any of their calls fail through a call gate.
#pragma once

#include "platform/status.h"

#include <QSize>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace krv {

// Every call a test may fail, named after the platform call.
enum class MediaCall {
    initializeCom,
    startup,
    enumerate,
    activateObject,
    attributes,
    streamIds,
    createMediaType,
    setMajorType,
    setSubtype,
    setFrameSize,
    setFrameRate,
    setInterlaceMode,
    setInputType,
    outputAvailableType,
    setOutputType,
    processMessage,
    createSample,
    createMemoryBuffer,
    lock,
    unlock,
    setCurrentLength,
    addBuffer,
    setSampleTime,
    setSampleDuration,
    processInput,
    outputStreamInfo,
    processOutput,
    sampleTime,
    bufferByIndex,
    contiguousLength,
    contiguousCopyTo,
};

// Asked before each gated call; a failure status is returned instead of doing the call.
class MediaCallGate {
public:
    virtual ~MediaCallGate() = default;
    virtual Status enter(MediaCall call) = 0;
};

enum class MediaGuid { none, video, h264, nv12, i420 };
enum class MediaAttribute { lowLatency, d3d11Aware };
enum class MediaMessage { beginStreaming, startOfStream, flush, endStreaming, setD3DManager };

constexpr std::uint32_t kInterlaceProgressive = 2;
// The transform allocates the output samples itself.
constexpr std::uint32_t kOutputProvidesSamples = 0x100;
// Bytes after a buffer's end that stay readable and zero, so a codec may read ahead.
constexpr std::uint32_t kMediaBufferPadding = 64;

// Bytes of an NV12 picture of `size`: the luma plane and the half-height interleaved chroma plane.
constexpr std::uint32_t nv12Bytes(QSize size)
{
    return std::uint32_t(size.width()) * std::uint32_t(size.height()) * 3 / 2;
}

class MediaAttributes {
public:
    Status setUInt32(MediaAttribute key, std::uint32_t value);
    // kMfAttributeNotFound for a key never set.
    Status getUInt32(MediaAttribute key, std::uint32_t& value) const;

private:
    std::map<MediaAttribute, std::uint32_t> values_;
};

class MediaType {
public:
    explicit MediaType(MediaCallGate* gate = nullptr) : gate_(gate) {}

    Status setMajorType(MediaGuid type);
    Status setSubtype(MediaGuid type);
    Status setFrameSize(std::uint32_t width, std::uint32_t height);
    Status setFrameRate(std::uint32_t numerator, std::uint32_t denominator);
    Status setInterlaceMode(std::uint32_t mode);

    MediaGuid majorType() const { return major_; }
    MediaGuid subtype() const { return subtype_; }
    QSize frameSize() const { return size_; }
    std::uint32_t frameRateNumerator() const { return rateNumerator_; }
    std::uint32_t frameRateDenominator() const { return rateDenominator_; }
    std::uint32_t interlaceMode() const { return interlace_; }

private:
    Status enter(MediaCall call) const;

    MediaCallGate* gate_;
    MediaGuid major_ = MediaGuid::none;
    MediaGuid subtype_ = MediaGuid::none;
    QSize size_;
    std::uint32_t rateNumerator_ = 0;
    std::uint32_t rateDenominator_ = 0;
    std::uint32_t interlace_ = 0;
};

// A block of memory with a current length. A two-dimensional buffer also offers the contiguous
// calls; a DXGI buffer stands for a GPU texture, which this platform never makes itself.
class MediaBuffer {
public:
    enum class Kind { memory, twoDimensional, dxgi };

    MediaBuffer(std::uint32_t maxLength, MediaCallGate* gate = nullptr, Kind kind = Kind::memory);

    Status lock(std::uint8_t*& data, std::uint32_t& maxLength, std::uint32_t& currentLength);
    Status unlock();
    Status setCurrentLength(std::uint32_t length);
    std::uint32_t currentLength() const { return current_; }
    std::uint32_t maxLength() const { return max_; }

    Kind kind() const { return kind_; }
    // Two-dimensional buffers only (E_NOINTERFACE otherwise).
    Status contiguousLength(std::uint32_t& length);
    Status contiguousCopyTo(std::uint8_t* destination, std::uint32_t length);

    // Direct access for the platform's own transform, without a gate.
    std::uint8_t* data() { return data_.get(); }

private:
    Status enter(MediaCall call) const;

    MediaCallGate* gate_;
    Kind kind_;
    std::uint32_t max_;
    std::uint32_t current_ = 0;
    std::unique_ptr<std::uint8_t[]> data_;
};

class MediaSample {
public:
    explicit MediaSample(MediaCallGate* gate = nullptr) : gate_(gate) {}

    Status addBuffer(std::shared_ptr<MediaBuffer> buffer);
    Status setSampleTime(std::int64_t time);
    Status setSampleDuration(std::int64_t duration);
    void setCleanPoint(bool cleanPoint) { cleanPoint_ = cleanPoint; }
    // kMfNoSampleTimestamp when no time was set.
    Status sampleTime(std::int64_t& time) const;
    Status bufferByIndex(std::uint32_t index, std::shared_ptr<MediaBuffer>& buffer) const;

    std::uint32_t bufferCount() const { return std::uint32_t(buffers_.size()); }
    bool cleanPoint() const { return cleanPoint_; }
    std::int64_t duration() const { return duration_; }

private:
    Status enter(MediaCall call) const;

    MediaCallGate* gate_;
    std::vector<std::shared_ptr<MediaBuffer>> buffers_;
    bool hasTime_ = false;
    std::int64_t time_ = 0;
    std::int64_t duration_ = 0;
    bool cleanPoint_ = false;
};

struct OutputStreamInfo {
    std::uint32_t flags = 0;
    std::uint32_t size = 0; // bytes a caller-allocated sample needs
};

// The decoder transform: H.264 in, NV12 out, one input and one output stream.
class H264Transform {
public:
    virtual ~H264Transform() = default;

    // The transform's own attribute store; it lives as long as the transform.
    virtual Status attributes(MediaAttributes*& attributes) = 0;
    // E_NOTIMPL when the streams have no ids (then both are 0).
    virtual Status streamIds(std::uint32_t& input, std::uint32_t& output) = 0;
    virtual Status setInputType(std::uint32_t stream, MediaType const& type) = 0;
    // The index-th output type the transform offers now; kMfNoMoreTypes past the last.
    virtual Status outputAvailableType(std::uint32_t stream, std::uint32_t index, std::unique_ptr<MediaType>& type) = 0;
    virtual Status setOutputType(std::uint32_t stream, MediaType const& type) = 0;
    virtual Status processMessage(MediaMessage message, std::uintptr_t parameter) = 0;
    // kMfNotAccepting while output must be pulled first.
    virtual Status processInput(std::uint32_t stream, MediaSample& sample) = 0;
    virtual Status outputStreamInfo(std::uint32_t stream, OutputStreamInfo& info) = 0;
    // `sample` holds the caller's sample (when the transform does not provide its own) and
    // receives the decoded one. kMfTransformNeedMoreInput when nothing is ready;
    // kMfTransformStreamChange when the output types changed and one must be set again.
    virtual Status processOutput(std::uint32_t stream, std::shared_ptr<MediaSample>& sample) = 0;
};

class TransformActivate {
public:
    virtual ~TransformActivate() = default;
    virtual Status activateObject(std::shared_ptr<H264Transform>& transform) = 0;
    virtual Status shutdownObject() = 0;
};

enum class ComApartment { singleThreaded, multithreaded };

class MediaPlatform {
public:
    virtual ~MediaPlatform() = default;

    // Per thread: kOk the first time, kFalse again in the same apartment (each needs its
    // uninitializeCom), kRpcChangedMode when the thread is in the other apartment.
    virtual Status initializeCom(ComApartment apartment) = 0;
    virtual void uninitializeCom() = 0;
    virtual Status startup() = 0;
    virtual void shutdown() = 0;
    // Synchronous, local decoders from H.264 to NV12, best first.
    virtual Status enumerateH264Decoders(std::vector<std::shared_ptr<TransformActivate>>& found) = 0;
    virtual Status createMediaType(std::unique_ptr<MediaType>& type) = 0;
    virtual Status createSample(std::shared_ptr<MediaSample>& sample) = 0;
    virtual Status createMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<MediaBuffer>& buffer) = 0;

    // This machine's platform, or the one a test set. Safe on any thread.
    static MediaPlatform& instance();
    // Replaces instance() until called again; nullptr restores this machine's platform.
    static void setInstanceForTesting(MediaPlatform* platform);
    // This machine's platform, whatever a test set.
    static MediaPlatform& system();
};

} // namespace krv
