// A scripted media platform and H.264 transform for tests. The platform fails any call with any
// status once `after` matching calls have passed; its decoder is a scripted transform that, by
// default, hands back one NV12 picture of plain colour per unit it accepted. The transform can
// refuse input, change the stream in the middle of a pull, return samples of any kind and time,
// and hold a unit until the test releases it.
#pragma once

#include "platform/h264_transform.h"

#include <QSize>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace krv::test {

class FakeH264Transform final : public H264Transform {
public:
    // One scripted answer of processOutput.
    struct Output {
        enum Kind { picture, needMoreInput, streamChange, failure, noSample };
        Kind kind = picture;
        std::int64_t time = 0;   // picture
        Status status = 0;       // failure
    };

    explicit FakeH264Transform(MediaCallGate& gate) : gate_(gate) {}

    // Caller-allocated samples instead of the transform's own; the size announced for them.
    void setCallerAllocates(bool callerAllocates, std::uint32_t announcedSize = 0);
    void setBufferKind(MediaBuffer::Kind kind);
    // The length of the pictures' data (default: exactly the NV12 size).
    void setPictureLength(std::uint32_t length);
    void setColour(std::uint8_t y, std::uint8_t u, std::uint8_t v);
    void setD3D11Aware(bool aware);
    // Output sizes offered after a stream change (default: the input size).
    void setStreamSizes(std::vector<QSize> sizes);
    // Whether each accepted unit queues a picture with its time (default yes).
    void setEcho(bool echo);
    void scriptInput(Status result);
    void scriptOutput(Output output);
    // processInput blocks from now on until release().
    void hold();
    void release();
    // Waits (up to `timeoutMs`) until a processInput call is blocked by hold().
    bool waitUntilHeld(int timeoutMs);

    int acceptedInputs() const;
    std::vector<MediaMessage> messages() const;
    std::int64_t lastDuration() const;
    bool lastCleanPoint() const;

    Status attributes(MediaAttributes*& attributes) override;
    Status streamIds(std::uint32_t& input, std::uint32_t& output) override;
    Status setInputType(std::uint32_t stream, MediaType const& type) override;
    Status outputAvailableType(std::uint32_t stream, std::uint32_t index, std::unique_ptr<MediaType>& type) override;
    Status setOutputType(std::uint32_t stream, MediaType const& type) override;
    Status processMessage(MediaMessage message, std::uintptr_t parameter) override;
    Status processInput(std::uint32_t stream, MediaSample& sample) override;
    Status outputStreamInfo(std::uint32_t stream, OutputStreamInfo& info) override;
    Status processOutput(std::uint32_t stream, std::shared_ptr<MediaSample>& sample) override;

private:
    std::uint32_t pictureBytes() const;
    Status writePicture(std::int64_t time, std::shared_ptr<MediaSample>& sample);

    MediaCallGate& gate_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    MediaAttributes attributes_;
    bool callerAllocates_ = false;
    std::uint32_t announcedSize_ = 0;
    MediaBuffer::Kind bufferKind_ = MediaBuffer::Kind::memory;
    std::uint32_t pictureLength_ = 0;
    std::uint8_t y_ = 16, u_ = 128, v_ = 128;
    std::vector<QSize> streamSizes_;
    bool echo_ = true;
    std::deque<Status> inputs_;
    std::deque<Output> outputs_;
    std::deque<std::int64_t> echoes_;
    bool holding_ = false;
    bool held_ = false;
    int accepted_ = 0;
    std::vector<MediaMessage> messages_;
    QSize size_;
    bool outputSet_ = false;
    std::int64_t lastDuration_ = 0;
    bool lastCleanPoint_ = false;
};

class FakeMediaPlatform final : public MediaPlatform, public MediaCallGate {
public:
    FakeMediaPlatform();

    // Calls of that kind return `status` without being done, once `after` of them passed.
    void fail(MediaCall call, Status status, int after = 0);
    // The enumeration succeeds but finds no decoder.
    void offerNoDecoder(bool none);
    FakeH264Transform& transform() { return transform_; }
    int calls(MediaCall call) const;
    int shutdowns() const;

    Status enter(MediaCall call) override;

    Status initializeCom(ComApartment apartment) override;
    void uninitializeCom() override;
    Status startup() override;
    void shutdown() override;
    Status enumerateH264Decoders(std::vector<std::shared_ptr<TransformActivate>>& found) override;
    Status createMediaType(std::unique_ptr<MediaType>& type) override;
    Status createSample(std::shared_ptr<MediaSample>& sample) override;
    Status createMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<MediaBuffer>& buffer) override;

private:
    struct Failure {
        MediaCall call;
        Status status;
        int after;
    };
    class Activate;

    mutable std::mutex mutex_;
    std::vector<Failure> failures_;
    std::map<MediaCall, int> calls_;
    bool noDecoder_ = false;
    int shutdowns_ = 0;
    FakeH264Transform transform_;
    std::shared_ptr<TransformActivate> activate_;
};

} // namespace krv::test
