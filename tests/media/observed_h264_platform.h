// This machine's media platform with a window on its decoder: every call goes to the real
// transform, and the test can see the time of each picture it handed out and how many pulls
// it ended by asking for more input. Lets a test pace a decode thread unit by unit and check
// what the real decoder produced without scripting it.
#pragma once

#include "platform/h264_transform.h"

#include <mutex>
#include <vector>

namespace krv::test {

class ObservedH264Platform final : public MediaPlatform {
public:
    // The times of all pictures handed out so far.
    std::vector<std::int64_t> pictureTimes() const
    {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // Pulls that ended because the transform needed more input: one per unit fully decoded.
    int pullsDone() const
    {
        std::lock_guard lock(mutex_);
        return pullsDone_;
    }

    Status initializeCom(ComApartment apartment) override { return system().initializeCom(apartment); }
    void uninitializeCom() override { system().uninitializeCom(); }
    Status startup() override { return system().startup(); }
    void shutdown() override { system().shutdown(); }
    Status enumerateH264Decoders(std::vector<std::shared_ptr<TransformActivate>>& found) override
    {
        Status const result = system().enumerateH264Decoders(found);
        for (auto& activate : found)
            activate = std::make_shared<Activate>(*this, std::move(activate));
        return result;
    }
    Status createMediaType(std::unique_ptr<MediaType>& type) override { return system().createMediaType(type); }
    Status createSample(std::shared_ptr<MediaSample>& sample) override { return system().createSample(sample); }
    Status createMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<MediaBuffer>& buffer) override
    {
        return system().createMemoryBuffer(maxLength, buffer);
    }

private:
    class Transform final : public H264Transform {
    public:
        Transform(ObservedH264Platform& owner, std::shared_ptr<H264Transform> real)
            : owner_(owner), real_(std::move(real))
        {}

        Status attributes(MediaAttributes*& attributes) override { return real_->attributes(attributes); }
        Status streamIds(std::uint32_t& input, std::uint32_t& output) override
        {
            return real_->streamIds(input, output);
        }
        Status setInputType(std::uint32_t stream, MediaType const& type) override
        {
            return real_->setInputType(stream, type);
        }
        Status outputAvailableType(std::uint32_t stream, std::uint32_t index, std::unique_ptr<MediaType>& type) override
        {
            return real_->outputAvailableType(stream, index, type);
        }
        Status setOutputType(std::uint32_t stream, MediaType const& type) override
        {
            return real_->setOutputType(stream, type);
        }
        Status processMessage(MediaMessage message, std::uintptr_t parameter) override
        {
            return real_->processMessage(message, parameter);
        }
        Status processInput(std::uint32_t stream, MediaSample& sample) override
        {
            return real_->processInput(stream, sample);
        }
        Status outputStreamInfo(std::uint32_t stream, OutputStreamInfo& info) override
        {
            return real_->outputStreamInfo(stream, info);
        }
        Status processOutput(std::uint32_t stream, std::shared_ptr<MediaSample>& sample) override
        {
            Status const result = real_->processOutput(stream, sample);
            std::int64_t time = 0;
            std::lock_guard lock(owner_.mutex_);
            if (result == status::kMfTransformNeedMoreInput)
                ++owner_.pullsDone_;
            else if (!status::failed(result) && sample && !status::failed(sample->sampleTime(time)))
                owner_.times_.push_back(time);
            return result;
        }

    private:
        ObservedH264Platform& owner_;
        std::shared_ptr<H264Transform> real_;
    };

    class Activate final : public TransformActivate {
    public:
        Activate(ObservedH264Platform& owner, std::shared_ptr<TransformActivate> real)
            : owner_(owner), real_(std::move(real))
        {}

        Status activateObject(std::shared_ptr<H264Transform>& transform) override
        {
            std::shared_ptr<H264Transform> real;
            Status const result = real_->activateObject(real);
            if (!status::failed(result))
                transform = std::make_shared<Transform>(owner_, std::move(real));
            return result;
        }
        Status shutdownObject() override { return real_->shutdownObject(); }

    private:
        ObservedH264Platform& owner_;
        std::shared_ptr<TransformActivate> real_;
    };

    mutable std::mutex mutex_;
    std::vector<std::int64_t> times_;
    int pullsDone_ = 0;
};

} // namespace krv::test
