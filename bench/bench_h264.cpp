// The viewer's H.264 decoder against the libraries it stands for, at 1280x720 and 1920x1080, on
// a Main-profile stream with texture everywhere and motion (a panned picture and a moving shape).
// Three ways through the same units, each a whole pass over the stream, taken in turn round
// after round so that load and clock drift fall on all of them alike:
//   decoder     MfH264Decoder::submit: libavcodec behind the transform interface, its NV12
//               output, the NV12 to RGB conversion into a new 32-bit image per picture;
//   reference   libavcodec's decode, then libswscale converting its picture to 32-bit RGB
//               (BT.709 limited range in, as the decoder reads it) into a new image per picture;
//   decode      libavcodec's decode alone, for how much of either the decode is.
// Each figure is the median over the rounds of milliseconds per unit; the ratios divide the
// decoder's median by the other two.
#include "media/mf_h264_decoder.h"

#include "tests/media/h264_test_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kUnits = 60;    // two seconds of a 30 fps stream
constexpr int kRounds = 7;    // passes of each way through the stream
constexpr int kStreamQp = 28; // the quality of an ordinary live stream, not near lossless

using Clock = std::chrono::steady_clock;

struct Stream {
    std::vector<krv::H264Frame> units;
    qint64 bytes = 0;
};

Stream const& stream(QSize size)
{
    static std::map<int, Stream> streams;
    Stream& s = streams[size.width()];
    if (!s.units.empty())
        return s;
    krv::test::H264TestEncoder encoder({size, krv::test::H264TestEncoder::Profile::main, kUnits, 0, kStreamQp});
    for (krv::test::H264TestEncoder::Coded const& coded : encoder.stream(kUnits, krv::test::texturedPicture())) {
        s.units.push_back(coded.unit);
        s.bytes += coded.unit.data.size();
    }
    return s;
}

double msPerUnit(Clock::time_point start, std::size_t units)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / double(units);
}

// One pass through MfH264Decoder; opening and closing it are not timed. Negative on failure.
double decoderPass(Stream const& s, QSize size)
{
    krv::MfH264Decoder decoder;
    if (!decoder.open(size, false))
        return -1;
    QList<krv::DecodedVideo> out;
    std::size_t pictures = 0;
    auto const start = Clock::now();
    for (krv::H264Frame const& unit : s.units) {
        if (!decoder.submit(unit, out))
            return -1;
        pictures += std::size_t(out.size());
        benchmark::DoNotOptimize(out);
    }
    double const ms = msPerUnit(start, s.units.size());
    return pictures == s.units.size() ? ms : -1;
}

// One pass through libavcodec, set up as the platform's transform sets it up (one thread, low
// delay), with or without the conversion by libswscale. Negative on failure.
double libraryPass(Stream const& s, QSize size, bool convert)
{
    AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* scaler = sws_getContext(size.width(), size.height(), AV_PIX_FMT_YUV420P, size.width(), size.height(),
                                        AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
    double ms = -1;
    if (context != nullptr && packet != nullptr && frame != nullptr && scaler != nullptr) {
        context->thread_count = 1;
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // BT.709 limited range in, full range out: the decoder's formula.
        sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 0, 1 << 16, 1 << 16);
        std::vector<QByteArray> padded;
        for (krv::H264Frame const& unit : s.units)
            padded.push_back(unit.data + QByteArray(AV_INPUT_BUFFER_PADDING_SIZE, '\0'));
        if (avcodec_open2(context, codec, nullptr) == 0) {
            std::size_t pictures = 0;
            QImage image;
            auto const start = Clock::now();
            for (std::size_t i = 0; i < s.units.size(); ++i) {
                packet->data = reinterpret_cast<std::uint8_t*>(padded[i].data());
                packet->size = int(s.units[i].data.size());
                packet->pts = s.units[i].timestamp;
                avcodec_send_packet(context, packet);
                while (avcodec_receive_frame(context, frame) == 0) {
                    if (convert) {
                        // A new image per picture, as the decoder makes.
                        image = QImage(size, QImage::Format_RGB32);
                        std::uint8_t* const planes[1] = {image.bits()};
                        int const pitches[1] = {int(image.bytesPerLine())};
                        sws_scale(scaler, frame->data, frame->linesize, 0, size.height(), planes, pitches);
                        benchmark::DoNotOptimize(image);
                    }
                    ++pictures;
                    av_frame_unref(frame);
                }
            }
            double const passMs = msPerUnit(start, s.units.size());
            ms = pictures == s.units.size() ? passMs : -1;
        }
        packet->data = nullptr;
        packet->size = 0;
    }
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return ms;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figures {
    double decoder = 0, reference = 0, decode = 0;
    double kbPerUnit = 0;
};
std::map<int, Figures> figures;

void compare(benchmark::State& state, QSize size)
{
    Stream const& s = stream(size);
    if (int(s.units.size()) != kUnits) {
        state.SkipWithError("libx264 did not make the stream");
        return;
    }
    std::vector<double> decoder, reference, decode;
    int round = 0;
    for (auto _ : state) {
        // The order turns each round, so that no way always runs right after another.
        for (int step = 0; step < 3; ++step) {
            switch ((round + step) % 3) {
            case 0:
                decoder.push_back(decoderPass(s, size));
                break;
            case 1:
                reference.push_back(libraryPass(s, size, true));
                break;
            default:
                decode.push_back(libraryPass(s, size, false));
                break;
            }
        }
        ++round;
    }
    for (auto const* times : {&decoder, &reference, &decode})
        if (std::any_of(times->begin(), times->end(), [](double ms) { return ms < 0; })) {
            state.SkipWithError("a pass failed or lost pictures");
            return;
        }
    Figures& f = figures[size.width()];
    f.decoder = median(decoder);
    f.reference = median(reference);
    f.decode = median(decode);
    f.kbPerUnit = double(s.bytes) / 1024.0 / double(s.units.size());
    state.counters["decoder_ms"] = f.decoder;
    state.counters["reference_ms"] = f.reference;
    state.counters["decode_ms"] = f.decode;
    state.counters["vs_reference"] = f.reference > 0 ? f.decoder / f.reference : 0;
    state.counters["vs_decode"] = f.decode > 0 ? f.decoder / f.decode : 0;
}

void printSummary()
{
    std::printf("\nH.264 decoding, milliseconds per unit: the median of %d passes over the same %d units of a "
                "textured, moving Main-profile stream (qp %d, one keyframe), each way measured alike.\n",
                kRounds, kUnits, kStreamQp);
    std::printf("  decoder   MfH264Decoder::submit: libavcodec through the transform, NV12, conversion to RGB32\n");
    std::printf("  reference libavcodec decode + libswscale to RGB32 (BT.709 limited range in), a new image each\n");
    std::printf("  decode    libavcodec decode alone, no conversion\n");
    std::printf("  decoder/reference and decoder/decode divide those medians; Google Benchmark's time column\n"
                "  above is one round of all three ways.\n");
    std::printf("%-10s %8s %8s %10s %8s %18s %15s\n", "size", "KB/unit", "decoder", "reference", "decode",
                "decoder/reference", "decoder/decode");
    for (auto const& [width, f] : figures) {
        char const* name = width == 1280 ? "1280x720" : "1920x1080";
        std::printf("%-10s %8.1f %8.2f %10.2f %8.2f %18.2f %15.2f\n", name, f.kbPerUnit, f.decoder, f.reference,
                    f.decode, f.reference > 0 ? f.decoder / f.reference : 0, f.decode > 0 ? f.decoder / f.decode : 0);
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (QSize const size : {QSize(1280, 720), QSize(1920, 1080)}) {
        std::string const name = "H264/" + std::to_string(size.width()) + "x" + std::to_string(size.height());
        benchmark::RegisterBenchmark(name.c_str(), compare, size)->Iterations(kRounds)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    printSummary();
    benchmark::Shutdown();
    return 0;
}
