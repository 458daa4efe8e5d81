// H.264 decoding through MfH264Decoder (the transform interface over libavcodec and the NV12 to
// RGB conversion) against the same stream decoded by libavcodec directly, at 1280x720 and
// 1920x1080. Each row carries the direct figure from the same run and the ratio between them:
// the cost of the wrapping and the conversion.
#include "media/mf_h264_decoder.h"

#include "tests/media/h264_test_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kUnits = 60; // two seconds of a 30 fps stream, one keyframe
constexpr int kReferenceRepeats = 3;

using Clock = std::chrono::steady_clock;

struct Stream {
    std::vector<krv::H264Frame> units;
    double directMsPerUnit = 0;
};

// Plain libavcodec: one thread, low delay, no conversion. Milliseconds per unit.
double decodeDirectly(std::vector<krv::H264Frame> const& units)
{
    AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(context, codec, nullptr) < 0)
        return 0;
    std::vector<QByteArray> padded;
    for (krv::H264Frame const& unit : units)
        padded.push_back(unit.data + QByteArray(AV_INPUT_BUFFER_PADDING_SIZE, '\0'));
    auto const start = Clock::now();
    for (std::size_t i = 0; i < units.size(); ++i) {
        packet->data = reinterpret_cast<std::uint8_t*>(padded[i].data());
        packet->size = int(units[i].data.size());
        packet->pts = units[i].timestamp;
        avcodec_send_packet(context, packet);
        while (avcodec_receive_frame(context, frame) == 0)
            av_frame_unref(frame);
    }
    double const ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    packet->data = nullptr;
    packet->size = 0;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return ms / double(units.size());
}

Stream const& stream(QSize size)
{
    static std::map<int, Stream> streams;
    Stream& s = streams[size.width()];
    if (!s.units.empty())
        return s;
    krv::test::H264TestEncoder encoder(size, krv::test::H264TestEncoder::Profile::baseline, kUnits);
    for (int i = 0; i < kUnits; ++i)
        s.units.push_back(encoder.encode(16, 235, size.width() / 2 + (i % 16) * 8, i));
    double best = 0;
    for (int r = 0; r < kReferenceRepeats; ++r) {
        double const ms = decodeDirectly(s.units);
        best = r == 0 ? ms : std::min(best, ms);
    }
    s.directMsPerUnit = best;
    return s;
}

void wrapped(benchmark::State& state, QSize size)
{
    Stream const& s = stream(size);
    QList<krv::DecodedVideo> out;
    double totalMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        krv::MfH264Decoder decoder;
        bool const opened = decoder.open(size, false);
        state.ResumeTiming();
        if (!opened) {
            state.SkipWithError("the decoder did not open");
            return;
        }
        auto const start = Clock::now();
        for (krv::H264Frame const& unit : s.units) {
            decoder.submit(unit, out);
            benchmark::DoNotOptimize(out);
        }
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    double const ms = totalMs / double(state.iterations()) / double(s.units.size());
    state.counters["ms_per_unit"] = ms;
    state.counters["direct_ms_per_unit"] = s.directMsPerUnit;
    state.counters["ratio"] = s.directMsPerUnit > 0 ? ms / s.directMsPerUnit : 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (QSize const size : {QSize(1280, 720), QSize(1920, 1080)}) {
        std::string const name = "MfH264Decoder/" + std::to_string(size.width()) + "x" + std::to_string(size.height());
        benchmark::RegisterBenchmark(name.c_str(), wrapped, size)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
