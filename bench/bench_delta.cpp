// The delta codec against Qt's JPEG encoding of the same full pictures: encoding and decoding
// time and record bytes for unchanged, typed-in (10% of cells), scrolled, wholly changed and
// random (the worst case) pictures at 1280x720 (extended mode) and 2560x1440 (high-resolution
// mode). Each row carries the JPEG figures of the same picture and the ratios, from the same run.
#include "media/delta_decoder.h"
#include "media/delta_encoder.h"

#include "tests/media/delta_test_support.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kReferenceQuality = 90;
constexpr int kReferenceRepeats = 5;
constexpr int kScrollRows = 48;
constexpr int kTypedPercent = 10;

using Clock = std::chrono::steady_clock;

enum class Scenario { unchanged, typing, scrolled, whollyChanged, noise, keyframe };

char const* scenarioName(Scenario scenario)
{
    switch (scenario) {
    case Scenario::unchanged:
        return "unchanged";
    case Scenario::typing:
        return "typing10pct";
    case Scenario::scrolled:
        return "scrolled";
    case Scenario::whollyChanged:
        return "whollyChanged";
    case Scenario::noise:
        return "noise";
    case Scenario::keyframe:
        return "keyframe";
    }
    return "";
}

QByteArray qtJpeg(QImage const& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPEG");
    writer.setQuality(kReferenceQuality);
    writer.write(image);
    return bytes;
}

QImage qtJpegDecode(QByteArray const& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer, "JPEG").read().convertToFormat(QImage::Format_RGB32);
}

template <typename Work> double averageMs(Work work)
{
    auto const start = Clock::now();
    for (int i = 0; i < kReferenceRepeats; ++i)
        work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kReferenceRepeats;
}

// Text typed into about one cell in ten: short dark dashes over what was there.
QImage typedInto(QImage const& picture, quint32 seed)
{
    QImage out = picture.copy();
    krv::delta::TileGrid const grid(out.size());
    QRandomGenerator random(seed);
    QPainter painter(&out);
    for (int cell = 0; cell < grid.cells(); ++cell) {
        if (random.bounded(100) >= kTypedPercent)
            continue;
        QRect const area = grid.cell(cell);
        for (int line = area.top() + 2; line + 9 < area.bottom(); line += 14)
            for (int x = area.left() + 2; x + 6 < area.right(); x += 7)
                painter.fillRect(QRect(x, line, 1 + random.bounded(5), 9), Qt::black);
    }
    return out;
}

struct Fixture {
    bool highResolution = false;
    QImage next;
    krv::FrameChanges changes;
    krv::DeltaEncoder encoder; // holds the picture before `next`
    krv::DeltaDecoder decoder; // holds the same
    QByteArray record;         // what `encoder` makes of `next`
    QByteArray jpeg;           // Qt's JPEG of `next`
    double jpegEncodeMs = 0;
    double jpegDecodeMs = 0;
};

Fixture const& fixture(QSize size, Scenario scenario)
{
    static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> cache;
    auto& slot = cache[{size.width(), int(scenario)}];
    if (slot)
        return *slot;
    slot = std::make_unique<Fixture>();
    Fixture& f = *slot;
    f.highResolution = size.width() > krv::delta::kMaxWidth;
    QImage const base = krv::test::desktopPicture(size, 1);
    if (scenario != Scenario::keyframe) {
        for (int round = 0; round < 100; ++round) {
            QByteArray const record = f.encoder.frame(base, false, nullptr, true, f.highResolution);
            if (record.isEmpty())
                break;
            f.decoder.apply(record, true, f.highResolution);
        }
    }
    switch (scenario) {
    case Scenario::unchanged:
        f.next = base.copy();
        break;
    case Scenario::typing:
        f.next = typedInto(base, 2);
        break;
    case Scenario::scrolled: {
        f.next = base.copy();
        QImage const fresh = krv::test::desktopPicture(size, 3);
        for (int y = 0; y < size.height(); ++y)
            std::memcpy(f.next.scanLine(y),
                        y + kScrollRows < size.height() ? base.constScanLine(y + kScrollRows) : fresh.constScanLine(y),
                        size_t(f.next.bytesPerLine()));
        f.changes.valid = true;
        f.changes.size = size;
        f.changes.moves = {
            krv::FrameMove{QPoint(0, kScrollRows), QRect(0, 0, size.width(), size.height() - kScrollRows)}};
        f.changes.dirty = {QRect(0, size.height() - kScrollRows, size.width(), kScrollRows)};
        break;
    }
    case Scenario::whollyChanged:
    case Scenario::keyframe:
        f.next = krv::test::desktopPicture(size, 4);
        break;
    case Scenario::noise:
        f.next = krv::test::noisePicture(size, 5);
        break;
    }
    krv::DeltaEncoder copy = f.encoder;
    f.record = copy.frame(f.next, false, f.changes.valid ? &f.changes : nullptr, true, f.highResolution);
    f.jpeg = qtJpeg(f.next);
    f.jpegEncodeMs = averageMs([&] { benchmark::DoNotOptimize(qtJpeg(f.next)); });
    f.jpegDecodeMs = averageMs([&] { benchmark::DoNotOptimize(qtJpegDecode(f.jpeg)); });
    return f;
}

void setCounters(benchmark::State& state, double ms, double jpegMs, Fixture const& f)
{
    state.counters["ms"] = ms;
    state.counters["jpeg_ms"] = jpegMs;
    state.counters["time_ratio"] = jpegMs > 0 ? ms / jpegMs : 0;
    state.counters["bytes"] = double(f.record.size());
    state.counters["jpeg_bytes"] = double(f.jpeg.size());
    state.counters["byte_ratio"] = f.jpeg.isEmpty() ? 0 : double(f.record.size()) / double(f.jpeg.size());
    state.SetLabel(f.record.isEmpty() ? "no record" : std::string(1, f.record.at(4)));
}

void encode(benchmark::State& state, QSize size, Scenario scenario)
{
    Fixture const& f = fixture(size, scenario);
    krv::FrameChanges const* changes = f.changes.valid ? &f.changes : nullptr;
    auto const start = Clock::now();
    for (auto _ : state) {
        krv::DeltaEncoder encoder = f.encoder; // the streaming tick encodes on a copy
        benchmark::DoNotOptimize(encoder.frame(f.next, false, changes, true, f.highResolution));
    }
    double const ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / double(state.iterations());
    setCounters(state, ms, f.jpegEncodeMs, f);
}

void decode(benchmark::State& state, QSize size, Scenario scenario)
{
    Fixture const& f = fixture(size, scenario);
    auto const start = Clock::now();
    for (auto _ : state) {
        krv::DeltaDecoder decoder = f.decoder;
        benchmark::DoNotOptimize(decoder.apply(f.record, true, f.highResolution));
    }
    double const ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / double(state.iterations());
    setCounters(state, ms, f.jpegDecodeMs, f);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (QSize const size : {QSize(1280, 720), QSize(2560, 1440)}) {
        for (Scenario const scenario : {Scenario::unchanged, Scenario::typing, Scenario::scrolled,
                                        Scenario::whollyChanged, Scenario::noise, Scenario::keyframe}) {
            std::string const suffix =
                std::to_string(size.width()) + "x" + std::to_string(size.height()) + "/" + scenarioName(scenario);
            benchmark::RegisterBenchmark(("encode/" + suffix).c_str(), encode, size, scenario)
                ->Unit(benchmark::kMillisecond);
            if (scenario != Scenario::unchanged)
                benchmark::RegisterBenchmark(("decode/" + suffix).c_str(), decode, size, scenario)
                    ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
