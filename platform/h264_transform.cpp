#include "platform/h264_transform.h"

#include "platform/h264_avcodec_transform.h"

#include <atomic>
#include <cstring>

namespace krv {
namespace {

Status pass(MediaCallGate* gate, MediaCall call)
{
    return gate == nullptr ? status::kOk : gate->enter(call);
}

constexpr Status kNoInterface = 0x80004002; // E_NOINTERFACE

// The COM apartment of each thread and how often it was entered.
struct ComState {
    ComApartment apartment = ComApartment::multithreaded;
    int entries = 0;
};
thread_local ComState comState;

class SystemMediaPlatform final : public MediaPlatform {
public:
    Status initializeCom(ComApartment apartment) override
    {
        if (comState.entries > 0 && comState.apartment != apartment)
            return status::kRpcChangedMode;
        comState.apartment = apartment;
        return comState.entries++ == 0 ? status::kOk : status::kFalse;
    }
    void uninitializeCom() override
    {
        if (comState.entries > 0)
            --comState.entries;
    }
    // Nothing to start: the platform's one decoder needs no global set-up.
    Status startup() override { return status::kOk; }
    void shutdown() override {}
    Status enumerateH264Decoders(std::vector<std::shared_ptr<TransformActivate>>& found) override
    {
        found.clear();
        if (auto activate = createAvcodecH264Activate())
            found.push_back(std::move(activate));
        return status::kOk;
    }
    Status createMediaType(std::unique_ptr<MediaType>& type) override
    {
        type = std::make_unique<MediaType>();
        return status::kOk;
    }
    Status createSample(std::shared_ptr<MediaSample>& sample) override
    {
        sample = std::make_shared<MediaSample>();
        return status::kOk;
    }
    Status createMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<MediaBuffer>& buffer) override
    {
        buffer = std::make_shared<MediaBuffer>(maxLength);
        return status::kOk;
    }
};

std::atomic<MediaPlatform*> testInstance{nullptr};

} // namespace

Status MediaAttributes::setUInt32(MediaAttribute key, std::uint32_t value)
{
    values_[key] = value;
    return status::kOk;
}

Status MediaAttributes::getUInt32(MediaAttribute key, std::uint32_t& value) const
{
    auto const found = values_.find(key);
    if (found == values_.end())
        return status::kMfAttributeNotFound;
    value = found->second;
    return status::kOk;
}

Status MediaType::enter(MediaCall call) const
{
    return pass(gate_, call);
}

Status MediaType::setMajorType(MediaGuid type)
{
    Status const result = enter(MediaCall::setMajorType);
    if (!status::failed(result))
        major_ = type;
    return result;
}

Status MediaType::setSubtype(MediaGuid type)
{
    Status const result = enter(MediaCall::setSubtype);
    if (!status::failed(result))
        subtype_ = type;
    return result;
}

Status MediaType::setFrameSize(std::uint32_t width, std::uint32_t height)
{
    Status const result = enter(MediaCall::setFrameSize);
    if (!status::failed(result))
        size_ = QSize(int(width), int(height));
    return result;
}

Status MediaType::setFrameRate(std::uint32_t numerator, std::uint32_t denominator)
{
    Status const result = enter(MediaCall::setFrameRate);
    if (!status::failed(result)) {
        rateNumerator_ = numerator;
        rateDenominator_ = denominator;
    }
    return result;
}

Status MediaType::setInterlaceMode(std::uint32_t mode)
{
    Status const result = enter(MediaCall::setInterlaceMode);
    if (!status::failed(result))
        interlace_ = mode;
    return result;
}

MediaBuffer::MediaBuffer(std::uint32_t maxLength, MediaCallGate* gate, Kind kind)
    : gate_(gate), kind_(kind), max_(maxLength), data_(new std::uint8_t[maxLength + kMediaBufferPadding])
{
    std::memset(data_.get() + maxLength, 0, kMediaBufferPadding);
}

Status MediaBuffer::enter(MediaCall call) const
{
    return pass(gate_, call);
}

Status MediaBuffer::lock(std::uint8_t*& data, std::uint32_t& maxLength, std::uint32_t& currentLength)
{
    Status const result = enter(MediaCall::lock);
    if (status::failed(result))
        return result;
    data = data_.get();
    maxLength = max_;
    currentLength = current_;
    return status::kOk;
}

Status MediaBuffer::unlock()
{
    Status const result = enter(MediaCall::unlock);
    if (status::failed(result))
        return result;
    return status::kOk;
}

Status MediaBuffer::setCurrentLength(std::uint32_t length)
{
    Status const result = enter(MediaCall::setCurrentLength);
    if (status::failed(result))
        return result;
    if (length > max_)
        return status::kInvalidArgument;
    current_ = length;
    return status::kOk;
}

Status MediaBuffer::contiguousLength(std::uint32_t& length)
{
    if (kind_ != Kind::twoDimensional)
        return kNoInterface;
    Status const result = enter(MediaCall::contiguousLength);
    if (!status::failed(result))
        length = current_;
    return result;
}

Status MediaBuffer::contiguousCopyTo(std::uint8_t* destination, std::uint32_t length)
{
    if (kind_ != Kind::twoDimensional)
        return kNoInterface;
    Status const result = enter(MediaCall::contiguousCopyTo);
    if (status::failed(result))
        return result;
    if (length < current_)
        return status::kMfBufferTooSmall;
    std::memcpy(destination, data_.get(), current_);
    return status::kOk;
}

Status MediaSample::enter(MediaCall call) const
{
    return pass(gate_, call);
}

Status MediaSample::addBuffer(std::shared_ptr<MediaBuffer> buffer)
{
    Status const result = enter(MediaCall::addBuffer);
    if (status::failed(result))
        return result;
    if (!buffer)
        return status::kPointer;
    buffers_.push_back(std::move(buffer));
    return status::kOk;
}

Status MediaSample::setSampleTime(std::int64_t time)
{
    Status const result = enter(MediaCall::setSampleTime);
    if (!status::failed(result)) {
        time_ = time;
        hasTime_ = true;
    }
    return result;
}

Status MediaSample::setSampleDuration(std::int64_t duration)
{
    Status const result = enter(MediaCall::setSampleDuration);
    if (!status::failed(result))
        duration_ = duration;
    return result;
}

Status MediaSample::sampleTime(std::int64_t& time) const
{
    Status const result = enter(MediaCall::sampleTime);
    if (status::failed(result))
        return result;
    if (!hasTime_)
        return status::kMfNoSampleTimestamp;
    time = time_;
    return status::kOk;
}

Status MediaSample::bufferByIndex(std::uint32_t index, std::shared_ptr<MediaBuffer>& buffer) const
{
    Status const result = enter(MediaCall::bufferByIndex);
    if (status::failed(result))
        return result;
    if (index >= buffers_.size())
        return status::kInvalidArgument;
    buffer = buffers_[index];
    return status::kOk;
}

MediaPlatform& MediaPlatform::system()
{
    static SystemMediaPlatform platform;
    return platform;
}

MediaPlatform& MediaPlatform::instance()
{
    MediaPlatform* const test = testInstance.load(std::memory_order_acquire);
    return test != nullptr ? *test : system();
}

void MediaPlatform::setInstanceForTesting(MediaPlatform* platform)
{
    testInstance.store(platform, std::memory_order_release);
}

} // namespace krv
