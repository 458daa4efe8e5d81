#include "platform/h264_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <memory>

namespace krv {
namespace {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};

} // namespace

bool probeH264Decoder(int width, int height)
{
    if (width <= 0 || height <= 0)
        return false;
    AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr)
        return false;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(codec));
    if (!context)
        return false;
    context->width = width;
    context->height = height;
    context->thread_count = 1;
    return avcodec_open2(context.get(), codec, nullptr) == 0;
}

} // namespace krv
