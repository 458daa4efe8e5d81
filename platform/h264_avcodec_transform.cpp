#include "platform/h264_avcodec_transform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>

namespace krv {
namespace {

// A decoder may report its coded size, rounded up to whole macroblocks (1088 lines for 1080);
// such pictures are cropped to the size of the stream.
constexpr int kMacroblockSlack = 15;

struct ContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

bool planar420(int format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// Writes the top-left `size` of a planar 4:2:0 picture as NV12: the luma plane, then the
// chroma plane with U and V interleaved.
void writeNv12(AVFrame const& frame, QSize size, std::uint8_t* out)
{
    int const width = size.width();
    int const height = size.height();
    for (int y = 0; y < height; ++y)
        std::memcpy(out + qsizetype(y) * width, frame.data[0] + qsizetype(y) * frame.linesize[0], size_t(width));
    std::uint8_t* chroma = out + qsizetype(width) * height;
    for (int y = 0; y < height / 2; ++y) {
        std::uint8_t const* u = frame.data[1] + qsizetype(y) * frame.linesize[1];
        std::uint8_t const* v = frame.data[2] + qsizetype(y) * frame.linesize[2];
        std::uint8_t* row = chroma + qsizetype(y) * width;
        for (int x = 0; x < width / 2; ++x) {
            row[2 * x] = u[x];
            row[2 * x + 1] = v[x];
        }
    }
}

class AvcodecTransform final : public H264Transform {
public:
    AvcodecTransform(AVCodec const* codec, AVCodecContext* context)
        : codec_(codec), context_(context), frame_(av_frame_alloc()), packet_(av_packet_alloc())
    {}

    bool usable() const { return context_ && frame_ && packet_; }

    Status attributes(MediaAttributes*& attributes) override
    {
        attributes = &attributes_;
        return status::kOk;
    }
    Status streamIds(std::uint32_t&, std::uint32_t&) override { return status::kNotImplemented; }

    Status setInputType(std::uint32_t stream, MediaType const& type) override
    {
        QSize const size = type.frameSize();
        if (stream != 0)
            return kInvalidStream;
        if (type.majorType() != MediaGuid::video || type.subtype() != MediaGuid::h264 || size.isEmpty() || opened_)
            return status::kMfInvalidMediaType;
        input_ = size;
        stream_ = size;
        return status::kOk;
    }

    Status outputAvailableType(std::uint32_t stream, std::uint32_t index, std::unique_ptr<MediaType>& type) override
    {
        if (stream != 0)
            return kInvalidStream;
        if (input_.isEmpty())
            return status::kMfTransformTypeNotSet;
        if (index > 0)
            return status::kMfNoMoreTypes;
        type = std::make_unique<MediaType>();
        type->setMajorType(MediaGuid::video);
        type->setSubtype(MediaGuid::nv12);
        type->setFrameSize(std::uint32_t(stream_.width()), std::uint32_t(stream_.height()));
        return status::kOk;
    }

    Status setOutputType(std::uint32_t stream, MediaType const& type) override
    {
        if (stream != 0)
            return kInvalidStream;
        if (type.subtype() != MediaGuid::nv12 || type.frameSize() != stream_ || input_.isEmpty())
            return status::kMfInvalidMediaType;
        output_ = stream_;
        return status::kOk;
    }

    Status processMessage(MediaMessage message, std::uintptr_t) override
    {
        switch (message) {
        case MediaMessage::beginStreaming:
            return open();
        case MediaMessage::flush:
            if (opened_)
                avcodec_flush_buffers(context_.get());
            av_frame_unref(frame_.get());
            held_ = false;
            return status::kOk;
        case MediaMessage::setD3DManager:
            return status::kNotImplemented; // no Direct3D here
        case MediaMessage::startOfStream:
        case MediaMessage::endStreaming:
            return status::kOk;
        }
        return status::kInvalidArgument;
    }

    Status processInput(std::uint32_t stream, MediaSample& sample) override
    {
        if (stream != 0)
            return kInvalidStream;
        if (!opened_ || output_.isEmpty())
            return status::kMfTransformTypeNotSet;
        if (held_)
            return status::kMfNotAccepting;
        std::shared_ptr<MediaBuffer> buffer;
        std::int64_t time = 0;
        if (sample.bufferCount() != 1 || status::failed(sample.bufferByIndex(0, buffer)) ||
            status::failed(sample.sampleTime(time)))
            return status::kInvalidArgument;
        // The buffer keeps kMediaBufferPadding zero bytes after its end, as the decoder needs.
        packet_->data = buffer->data();
        packet_->size = int(buffer->currentLength());
        packet_->pts = time;
        packet_->dts = AV_NOPTS_VALUE;
        packet_->flags = sample.cleanPoint() ? AV_PKT_FLAG_KEY : 0;
        int const result = avcodec_send_packet(context_.get(), packet_.get());
        packet_->data = nullptr;
        packet_->size = 0;
        if (result == AVERROR(EAGAIN))
            return status::kMfNotAccepting;
        return result < 0 ? status::kFail : status::kOk;
    }

    Status outputStreamInfo(std::uint32_t stream, OutputStreamInfo& info) override
    {
        if (stream != 0)
            return kInvalidStream;
        info.flags = kOutputProvidesSamples;
        info.size = nv12Bytes(output_);
        return status::kOk;
    }

    Status processOutput(std::uint32_t stream, std::shared_ptr<MediaSample>& sample) override
    {
        if (stream != 0)
            return kInvalidStream;
        if (!opened_ || output_.isEmpty())
            return status::kMfTransformTypeNotSet;
        if (!held_) {
            int const result = avcodec_receive_frame(context_.get(), frame_.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return status::kMfTransformNeedMoreInput;
            if (result < 0)
                return status::kFail;
            held_ = true;
        }
        QSize const decoded(frame_->width, frame_->height);
        int const extraWidth = decoded.width() - output_.width();
        int const extraHeight = decoded.height() - output_.height();
        if (!planar420(frame_->format) || extraWidth < 0 || extraHeight < 0 || extraWidth > kMacroblockSlack ||
            extraHeight > kMacroblockSlack) {
            // Another picture format: the caller must choose among the new output types.
            stream_ = decoded;
            output_ = QSize();
            return status::kMfTransformStreamChange;
        }
        std::uint32_t const bytes = nv12Bytes(output_);
        // A buffer the caller has let go of is used again instead of a new one per picture.
        if (!pool_ || pool_.use_count() > 1 || pool_->maxLength() != bytes)
            pool_ = std::make_shared<MediaBuffer>(bytes);
        writeNv12(*frame_, output_, pool_->data());
        pool_->setCurrentLength(bytes);
        sample = std::make_shared<MediaSample>();
        sample->addBuffer(pool_);
        if (frame_->pts != AV_NOPTS_VALUE)
            sample->setSampleTime(frame_->pts);
        av_frame_unref(frame_.get());
        held_ = false;
        return status::kOk;
    }

private:
    static constexpr Status kInvalidStream = 0xC00D36B3; // MF_E_INVALIDSTREAMNUMBER

    Status open()
    {
        if (opened_)
            return status::kOk;
        if (output_.isEmpty())
            return status::kMfTransformTypeNotSet;
        std::uint32_t lowLatency = 0;
        if (!status::failed(attributes_.getUInt32(MediaAttribute::lowLatency, lowLatency)) && lowLatency != 0)
            context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // One thread: frame threading holds pictures back by one unit per thread.
        context_->thread_count = 1;
        context_->width = input_.width();
        context_->height = input_.height();
        if (avcodec_open2(context_.get(), codec_, nullptr) < 0)
            return status::kFail;
        opened_ = true;
        return status::kOk;
    }

    AVCodec const* codec_;
    std::unique_ptr<AVCodecContext, ContextDeleter> context_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    MediaAttributes attributes_;
    QSize input_;
    QSize stream_; // the size of the pictures the decoder now produces
    QSize output_; // the output type set, empty when none is
    bool opened_ = false;
    bool held_ = false; // frame_ holds a picture not yet handed out
    std::shared_ptr<MediaBuffer> pool_;
};

class AvcodecActivate final : public TransformActivate {
public:
    explicit AvcodecActivate(AVCodec const* codec) : codec_(codec) {}

    Status activateObject(std::shared_ptr<H264Transform>& transform) override
    {
        if (!object_) {
            auto created = std::make_shared<AvcodecTransform>(codec_, avcodec_alloc_context3(codec_));
            if (!created->usable())
                return status::kOutOfMemory;
            object_ = std::move(created);
        }
        transform = object_;
        return status::kOk;
    }
    Status shutdownObject() override
    {
        object_.reset();
        return status::kOk;
    }

private:
    AVCodec const* codec_;
    std::shared_ptr<H264Transform> object_;
};

} // namespace

std::shared_ptr<TransformActivate> createAvcodecH264Activate()
{
    AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr)
        return nullptr;
    return std::make_shared<AvcodecActivate>(codec);
}

} // namespace krv
