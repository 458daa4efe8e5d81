#include "tests/fakes/fake_h264_transform.h"

#include <chrono>
#include <cstring>

namespace krv::test {

void FakeH264Transform::setCallerAllocates(bool callerAllocates, std::uint32_t announcedSize)
{
    std::lock_guard lock(mutex_);
    callerAllocates_ = callerAllocates;
    announcedSize_ = announcedSize;
}

void FakeH264Transform::setBufferKind(MediaBuffer::Kind kind)
{
    std::lock_guard lock(mutex_);
    bufferKind_ = kind;
}

void FakeH264Transform::setPictureLength(std::uint32_t length)
{
    std::lock_guard lock(mutex_);
    pictureLength_ = length;
}

void FakeH264Transform::setColour(std::uint8_t y, std::uint8_t u, std::uint8_t v)
{
    std::lock_guard lock(mutex_);
    y_ = y;
    u_ = u;
    v_ = v;
}

void FakeH264Transform::setD3D11Aware(bool aware)
{
    std::lock_guard lock(mutex_);
    attributes_.setUInt32(MediaAttribute::d3d11Aware, aware ? 1 : 0);
}

void FakeH264Transform::setStreamSizes(std::vector<QSize> sizes)
{
    std::lock_guard lock(mutex_);
    streamSizes_ = std::move(sizes);
}

void FakeH264Transform::setEcho(bool echo)
{
    std::lock_guard lock(mutex_);
    echo_ = echo;
}

void FakeH264Transform::scriptInput(Status result)
{
    std::lock_guard lock(mutex_);
    inputs_.push_back(result);
}

void FakeH264Transform::scriptOutput(Output output)
{
    std::lock_guard lock(mutex_);
    outputs_.push_back(output);
}

void FakeH264Transform::hold()
{
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void FakeH264Transform::release()
{
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    changed_.notify_all();
}

bool FakeH264Transform::waitUntilHeld(int timeoutMs)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return held_; });
}

int FakeH264Transform::acceptedInputs() const
{
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<MediaMessage> FakeH264Transform::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::int64_t FakeH264Transform::lastDuration() const
{
    std::lock_guard lock(mutex_);
    return lastDuration_;
}

bool FakeH264Transform::lastCleanPoint() const
{
    std::lock_guard lock(mutex_);
    return lastCleanPoint_;
}

Status FakeH264Transform::attributes(MediaAttributes*& attributes)
{
    if (Status const result = gate_.enter(MediaCall::attributes); status::failed(result))
        return result;
    attributes = &attributes_;
    return status::kOk;
}

Status FakeH264Transform::streamIds(std::uint32_t&, std::uint32_t&)
{
    if (Status const result = gate_.enter(MediaCall::streamIds); status::failed(result))
        return result;
    return status::kNotImplemented;
}

Status FakeH264Transform::setInputType(std::uint32_t, MediaType const& type)
{
    if (Status const result = gate_.enter(MediaCall::setInputType); status::failed(result))
        return result;
    std::lock_guard lock(mutex_);
    size_ = type.frameSize();
    outputSet_ = false;
    echoes_.clear();
    return status::kOk;
}

Status FakeH264Transform::outputAvailableType(std::uint32_t, std::uint32_t index, std::unique_ptr<MediaType>& type)
{
    if (Status const result = gate_.enter(MediaCall::outputAvailableType); status::failed(result))
        return result;
    std::lock_guard lock(mutex_);
    std::vector<QSize> const sizes = streamSizes_.empty() ? std::vector<QSize>{size_} : streamSizes_;
    if (index >= sizes.size())
        return status::kMfNoMoreTypes;
    type = std::make_unique<MediaType>();
    type->setMajorType(MediaGuid::video);
    type->setSubtype(MediaGuid::nv12);
    type->setFrameSize(std::uint32_t(sizes[index].width()), std::uint32_t(sizes[index].height()));
    return status::kOk;
}

Status FakeH264Transform::setOutputType(std::uint32_t, MediaType const& type)
{
    if (Status const result = gate_.enter(MediaCall::setOutputType); status::failed(result))
        return result;
    std::lock_guard lock(mutex_);
    if (type.subtype() != MediaGuid::nv12)
        return status::kMfInvalidMediaType;
    outputSet_ = true;
    return status::kOk;
}

Status FakeH264Transform::processMessage(MediaMessage message, std::uintptr_t)
{
    if (Status const result = gate_.enter(MediaCall::processMessage); status::failed(result))
        return result;
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    if (message == MediaMessage::flush)
        echoes_.clear();
    return status::kOk;
}

Status FakeH264Transform::processInput(std::uint32_t, MediaSample& sample)
{
    if (Status const result = gate_.enter(MediaCall::processInput); status::failed(result))
        return result;
    std::unique_lock lock(mutex_);
    if (holding_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !holding_; });
        held_ = false;
    }
    if (!inputs_.empty()) {
        Status const scripted = inputs_.front();
        inputs_.pop_front();
        if (status::failed(scripted))
            return scripted;
    }
    std::int64_t time = 0;
    if (status::failed(sample.sampleTime(time)) || !outputSet_)
        return status::kMfTransformTypeNotSet;
    ++accepted_;
    lastDuration_ = sample.duration();
    lastCleanPoint_ = sample.cleanPoint();
    if (echo_)
        echoes_.push_back(time);
    return status::kOk;
}

Status FakeH264Transform::outputStreamInfo(std::uint32_t, OutputStreamInfo& info)
{
    if (Status const result = gate_.enter(MediaCall::outputStreamInfo); status::failed(result))
        return result;
    std::lock_guard lock(mutex_);
    info.flags = callerAllocates_ ? 0 : kOutputProvidesSamples;
    info.size = callerAllocates_ ? announcedSize_ : pictureBytes();
    return status::kOk;
}

Status FakeH264Transform::processOutput(std::uint32_t, std::shared_ptr<MediaSample>& sample)
{
    if (Status const result = gate_.enter(MediaCall::processOutput); status::failed(result))
        return result;
    std::lock_guard lock(mutex_);
    if (!outputs_.empty()) {
        Output const next = outputs_.front();
        outputs_.pop_front();
        switch (next.kind) {
        case Output::picture:
            return writePicture(next.time, sample);
        case Output::needMoreInput:
            return status::kMfTransformNeedMoreInput;
        case Output::streamChange:
            return status::kMfTransformStreamChange;
        case Output::failure:
            return next.status;
        case Output::noSample:
            sample.reset();
            return status::kOk;
        }
    }
    if (echoes_.empty())
        return status::kMfTransformNeedMoreInput;
    std::int64_t const time = echoes_.front();
    echoes_.pop_front();
    return writePicture(time, sample);
}

std::uint32_t FakeH264Transform::pictureBytes() const
{
    return nv12Bytes(size_);
}

// Under the lock: a plain-colour NV12 picture, in the caller's sample or a new one. Its calls
// pass the gate, so a test can fail the decoder's reading of it.
Status FakeH264Transform::writePicture(std::int64_t time, std::shared_ptr<MediaSample>& sample)
{
    std::uint32_t const length = pictureLength_ != 0 ? pictureLength_ : pictureBytes();
    std::shared_ptr<MediaBuffer> buffer;
    if (callerAllocates_) {
        if (!sample || status::failed(sample->bufferByIndex(0, buffer)) || buffer->maxLength() < length)
            return status::kMfBufferTooSmall;
    } else {
        buffer = std::make_shared<MediaBuffer>(length, &gate_, bufferKind_);
        sample = std::make_shared<MediaSample>(&gate_);
        sample->addBuffer(buffer);
    }
    qsizetype const luma = qsizetype(size_.width()) * size_.height();
    std::uint8_t* data = buffer->data();
    std::memset(data, y_, size_t(std::min<qsizetype>(luma, length)));
    for (qsizetype i = luma; i + 1 < qsizetype(length); i += 2) {
        data[i] = u_;
        data[i + 1] = v_;
    }
    buffer->setCurrentLength(length);
    sample->setSampleTime(time);
    return status::kOk;
}

class FakeMediaPlatform::Activate final : public TransformActivate {
public:
    explicit Activate(FakeMediaPlatform& platform) : platform_(platform) {}

    Status activateObject(std::shared_ptr<H264Transform>& transform) override
    {
        if (Status const result = platform_.enter(MediaCall::activateObject); status::failed(result))
            return result;
        // The scripted transform lives as long as the platform; the pointer does not own it.
        transform = std::shared_ptr<H264Transform>(&platform_.transform_, [](H264Transform*) {});
        return status::kOk;
    }
    Status shutdownObject() override
    {
        std::lock_guard lock(platform_.mutex_);
        ++platform_.shutdowns_;
        return status::kOk;
    }

private:
    FakeMediaPlatform& platform_;
};

FakeMediaPlatform::FakeMediaPlatform() : transform_(*this), activate_(std::make_shared<Activate>(*this)) {}

void FakeMediaPlatform::fail(MediaCall call, Status status, int after)
{
    std::lock_guard lock(mutex_);
    failures_.push_back({call, status, after});
}

void FakeMediaPlatform::offerNoDecoder(bool none)
{
    std::lock_guard lock(mutex_);
    noDecoder_ = none;
}

int FakeMediaPlatform::calls(MediaCall call) const
{
    std::lock_guard lock(mutex_);
    auto const found = calls_.find(call);
    return found == calls_.end() ? 0 : found->second;
}

int FakeMediaPlatform::shutdowns() const
{
    std::lock_guard lock(mutex_);
    return shutdowns_;
}

Status FakeMediaPlatform::enter(MediaCall call)
{
    std::lock_guard lock(mutex_);
    int const passed = calls_[call]++;
    for (Failure const& failure : failures_)
        if (failure.call == call && passed >= failure.after)
            return failure.status;
    return status::kOk;
}

Status FakeMediaPlatform::initializeCom(ComApartment apartment)
{
    if (Status const result = enter(MediaCall::initializeCom); status::failed(result))
        return result;
    return system().initializeCom(apartment);
}

void FakeMediaPlatform::uninitializeCom()
{
    system().uninitializeCom();
}

Status FakeMediaPlatform::startup()
{
    if (Status const result = enter(MediaCall::startup); status::failed(result))
        return result;
    return system().startup();
}

void FakeMediaPlatform::shutdown()
{
    system().shutdown();
}

Status FakeMediaPlatform::enumerateH264Decoders(std::vector<std::shared_ptr<TransformActivate>>& found)
{
    if (Status const result = enter(MediaCall::enumerate); status::failed(result))
        return result;
    bool none = false;
    {
        std::lock_guard lock(mutex_);
        none = noDecoder_;
    }
    found.clear();
    if (!none)
        found.push_back(activate_);
    return status::kOk;
}

Status FakeMediaPlatform::createMediaType(std::unique_ptr<MediaType>& type)
{
    if (Status const result = enter(MediaCall::createMediaType); status::failed(result))
        return result;
    type = std::make_unique<MediaType>(this);
    return status::kOk;
}

Status FakeMediaPlatform::createSample(std::shared_ptr<MediaSample>& sample)
{
    if (Status const result = enter(MediaCall::createSample); status::failed(result))
        return result;
    sample = std::make_shared<MediaSample>(this);
    return status::kOk;
}

Status FakeMediaPlatform::createMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<MediaBuffer>& buffer)
{
    if (Status const result = enter(MediaCall::createMemoryBuffer); status::failed(result))
        return result;
    buffer = std::make_shared<MediaBuffer>(maxLength, this);
    return status::kOk;
}

} // namespace krv::test
