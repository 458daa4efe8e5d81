#include "tests/media/h264_test_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstring>

namespace krv::test {

struct H264TestEncoder::Impl {
    QSize size;
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    quint64 sequence = 0;
    bool opened = false;

    ~Impl()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

H264TestEncoder::H264TestEncoder(QSize size, Profile profile, int keyframeInterval) : d(std::make_unique<Impl>())
{
    d->size = size;
    AVCodec const* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr)
        return;
    d->context = avcodec_alloc_context3(codec);
    d->frame = av_frame_alloc();
    d->packet = av_packet_alloc();
    if (d->context == nullptr || d->frame == nullptr || d->packet == nullptr)
        return;
    d->context->width = size.width();
    d->context->height = size.height();
    d->context->pix_fmt = AV_PIX_FMT_YUV420P;
    d->context->time_base = AVRational{1, 30};
    d->context->gop_size = keyframeInterval;
    d->context->max_b_frames = 0;
    d->context->thread_count = 1;
    // Baseline comes from the fastest preset; Main needs CABAC, which "veryfast" keeps.
    bool const main = profile == Profile::main;
    av_opt_set(d->context->priv_data, "preset", main ? "veryfast" : "ultrafast", 0);
    av_opt_set(d->context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(d->context->priv_data, "profile", main ? "main" : "baseline", 0);
    av_opt_set(d->context->priv_data, "qp", "12", 0);
    // Keyframes only where the interval puts them, not at every change of scene.
    av_opt_set(d->context->priv_data, "x264-params", "scenecut=0", 0);
    av_log_set_level(AV_LOG_ERROR);
    if (avcodec_open2(d->context, codec, nullptr) < 0)
        return;
    d->frame->format = AV_PIX_FMT_YUV420P;
    d->frame->width = size.width();
    d->frame->height = size.height();
    d->opened = av_frame_get_buffer(d->frame, 0) >= 0;
}

H264TestEncoder::~H264TestEncoder() = default;

bool H264TestEncoder::ok() const
{
    return d->opened;
}

H264Frame H264TestEncoder::encode(std::uint8_t left, std::uint8_t right, int split, int detail)
{
    if (!d->opened || av_frame_make_writable(d->frame) < 0)
        return {};
    int const width = d->size.width();
    int const height = d->size.height();
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = d->frame->data[0] + qsizetype(y) * d->frame->linesize[0];
        std::memset(row, left, size_t(std::min(split, width)));
        if (split < width)
            std::memset(row + split, right, size_t(width - split));
    }
    if (detail >= 0) {
        // A small moving square in the middle of the picture.
        int const side = 32;
        int const x0 = (width / 2 + detail * 8) % (width - side);
        int const y0 = height / 2 - side / 2;
        for (int y = y0; y < y0 + side && y < height; ++y)
            std::memset(d->frame->data[0] + qsizetype(y) * d->frame->linesize[0] + x0, 128, side);
    }
    for (int plane = 1; plane < 3; ++plane)
        for (int y = 0; y < height / 2; ++y)
            std::memset(d->frame->data[plane] + qsizetype(y) * d->frame->linesize[plane], 128, size_t(width / 2));
    quint64 const sequence = ++d->sequence;
    d->frame->pts = qint64(sequence - 1);
    if (avcodec_send_frame(d->context, d->frame) < 0 || avcodec_receive_packet(d->context, d->packet) < 0)
        return {};
    H264Frame unit;
    unit.data = QByteArray(reinterpret_cast<char const*>(d->packet->data), d->packet->size);
    unit.sequence = sequence;
    unit.timestamp = qint64(sequence - 1) * kFrameTime;
    unit.keyframe = (d->packet->flags & AV_PKT_FLAG_KEY) != 0;
    unit.size = d->size;
    av_packet_unref(d->packet);
    return unit;
}

} // namespace krv::test
