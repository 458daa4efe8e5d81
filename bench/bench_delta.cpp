// The delta codec against JPEG of the same whole pictures, through Qt and through libjpeg-turbo
// directly (reading the 32-bit BGRX pixels as they are): encoding and decoding time and bytes for
// unchanged, typed-in (10% of cells), scrolled, wholly changed, random (the worst case) and
// keyframe pictures at 1280x720 and 2560x1440, in the high-resolution mode that sessions between
// current builds negotiate at both sizes. Every row compares the same delivered picture: a random
// picture too large for one record is counted over all the records that carry it, and a
// keyframe's baselines use its JPEG quality and read their JPEG back as its encoding does. Each
// iteration times the codec and both baselines on the same picture, so every row carries figures
// from the same loop and their ratios; what each row compares is printed before the table. For
// the typing scene the row also carries the size a record of exactly the changed cells has,
// worked out here apart from the encoder.
#include "media/bgrx_jpeg.h"
#include "media/delta_decoder.h"
#include "media/delta_encoder.h"

#include "tests/media/delta_test_support.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

constexpr int kReferenceQuality = 90;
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

QImage qtJpegDecode(QByteArray const& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer, "JPEG").read().convertToFormat(QImage::Format_RGB32);
}

QImage turboJpegDecode(QByteArray const& bytes)
{
    jpeg_decompress_struct decompressor{};
    jpeg_error_mgr errors{};
    decompressor.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decompressor);
    jpeg_mem_src(&decompressor, reinterpret_cast<unsigned char const*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&decompressor, TRUE);
    decompressor.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&decompressor);
    QImage image(int(decompressor.output_width), int(decompressor.output_height), QImage::Format_RGB32);
    while (decompressor.output_scanline < decompressor.output_height) {
        JSAMPLE* row = image.scanLine(int(decompressor.output_scanline));
        jpeg_read_scanlines(&decompressor, &row, 1);
    }
    jpeg_finish_decompress(&decompressor);
    jpeg_destroy_decompress(&decompressor);
    return image;
}

// Bytes of the run-length data for `pixels` by the format's rules, counted from the runs of equal
// colours rather than by encoding: a run of two or more is one packet per 128 pixels (a single
// pixel left over joins the literals), and the pixels between runs are literal packets of up to
// 128 pixels, each packet a control byte and four bytes per pixel it carries.
qsizetype runLengthSize(std::vector<quint32> const& pixels)
{
    constexpr qsizetype kPacketPixels = 128;
    constexpr qsizetype kBytesPerPixel = 4;
    auto const same = [](quint32 a, quint32 b) { return ((a ^ b) & 0x00FFFFFFu) == 0; };
    qsizetype bytes = 0;
    qsizetype literal = 0;
    auto const closeLiteral = [&] {
        bytes += (literal + kPacketPixels - 1) / kPacketPixels + literal * kBytesPerPixel;
        literal = 0;
    };
    for (std::size_t i = 0; i < pixels.size();) {
        std::size_t end = i + 1;
        while (end < pixels.size() && same(pixels[end], pixels[i]))
            ++end;
        qsizetype const run = qsizetype(end - i);
        if (run >= 2) {
            closeLiteral();
            bytes += (run / kPacketPixels + (run % kPacketPixels >= 2 ? 1 : 0)) * (1 + kBytesPerPixel);
        }
        literal += run == 1 ? 1 : (run % kPacketPixels == 1 ? 1 : 0);
        i = end;
    }
    closeLiteral();
    return bytes;
}

// The size of a delta record carrying exactly the cells of `next` that differ from `held`.
qsizetype changedCellsRecordSize(QImage const& held, QImage const& next)
{
    constexpr qsizetype kDeltaHeader = 4 + 1 + 4 + 2 + 2 + 2; // magic, kind, id, size, tile count
    constexpr qsizetype kTileHeader = 12;
    krv::delta::TileGrid const grid(next.size());
    qsizetype total = kDeltaHeader;
    for (int index = 0; index < grid.cells(); ++index) {
        QRect const cell = grid.cell(index);
        std::vector<quint32> pixels;
        bool changed = false;
        for (int y = cell.top(); y <= cell.bottom(); ++y) {
            auto const* row = reinterpret_cast<quint32 const*>(next.constScanLine(y)) + cell.left();
            auto const* before = reinterpret_cast<quint32 const*>(held.constScanLine(y)) + cell.left();
            changed = changed || std::memcmp(row, before, std::size_t(cell.width()) * 4) != 0;
            pixels.insert(pixels.end(), row, row + cell.width());
        }
        if (changed)
            total += kTileHeader + runLengthSize(pixels);
    }
    return total;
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

// The codec runs in the mode sessions use: two current builds and the server all offer the
// high-resolution mode, so it is negotiated at every picture size.
constexpr bool kExtendedMode = true;
constexpr bool kHighResolution = true;
// More than enough records for any picture of these sizes to reach the viewer whole.
constexpr int kMaxRecordsPerPicture = 100;

struct Fixture {
    QImage next;
    krv::FrameChanges changes;
    krv::DeltaEncoder encoder; // holds the picture before `next`
    krv::DeltaDecoder decoder; // holds the same
    // What `encoder` makes of `next` until the viewer holds it: one record, or for a picture
    // whose changed cells do not fit one record, the partial records of successive still steps.
    QList<QByteArray> records;
    qsizetype recordBytes = 0;
    bool keyframe = false;
    // The quality of the JPEG baselines: that of the codec's own JPEG in a keyframe, else the
    // first quality of the codec's ladder.
    int jpegQuality = kReferenceQuality;
    QByteArray jpeg;                 // Qt's JPEG of `next`
    QByteArray turbo;                // libjpeg-turbo's JPEG of `next`
    qsizetype changedCellsBytes = 0; // typing: a record of exactly the changed cells
};

// The quality at which `picture` gives exactly the JPEG inside `keyframe`; 0 when none does
// (the encoder's blurred fallback for pictures too busy for any quality).
int keyframeQuality(QByteArray const& keyframe, QImage const& picture)
{
    QByteArray const jpeg = keyframe.mid(krv::delta::kKeyframeHeaderBytes);
    for (int quality = 100; quality >= 1; --quality)
        if (krv::bgrxJpeg(picture, quality) == jpeg)
            return quality;
    return 0;
}

// Every record `encoder` writes for `picture` until the viewer holds it: a keyframe at once, a
// delta once it carried every differing cell. Only the first record uses the capture's changes.
QList<QByteArray> recordsFor(krv::DeltaEncoder& encoder, QImage const& picture, krv::FrameChanges const* changes)
{
    QList<QByteArray> records;
    for (int step = 0; step < kMaxRecordsPerPicture; ++step) {
        QByteArray record =
            encoder.frame(picture, false, step == 0 ? changes : nullptr, kExtendedMode, kHighResolution);
        if (record.isEmpty())
            break;
        bool const whole =
            record.at(krv::delta::kMagic.size()) == krv::delta::kKeyframe || encoder.reference() == picture;
        records.append(std::move(record));
        if (whole)
            break;
    }
    return records;
}

Fixture const& fixture(QSize size, Scenario scenario)
{
    static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> cache;
    auto& slot = cache[{size.width(), int(scenario)}];
    if (slot)
        return *slot;
    slot = std::make_unique<Fixture>();
    Fixture& f = *slot;
    QImage const base = krv::test::desktopPicture(size, 1);
    if (scenario != Scenario::keyframe) {
        // The keyframe and the deltas that correct its JPEG's losses, until both ends hold `base`.
        for (int round = 0; round < kMaxRecordsPerPicture; ++round) {
            QByteArray const record = f.encoder.frame(base, false, nullptr, kExtendedMode, kHighResolution);
            if (record.isEmpty())
                break;
            f.decoder.apply(record, kExtendedMode, kHighResolution);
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
    f.records = recordsFor(copy, f.next, f.changes.valid ? &f.changes : nullptr);
    for (QByteArray const& record : f.records)
        f.recordBytes += record.size();
    f.keyframe = !f.records.isEmpty() && f.records.first().at(krv::delta::kMagic.size()) == krv::delta::kKeyframe;
    if (f.keyframe)
        f.jpegQuality = std::max(1, keyframeQuality(f.records.first(), f.next));
    f.jpeg = krv::test::qtJpeg(f.next, f.jpegQuality);
    f.turbo = krv::bgrxJpeg(f.next, f.jpegQuality);
    if (scenario == Scenario::typing)
        f.changedCellsBytes = changedCellsRecordSize(f.encoder.reference(), f.next);
    return f;
}

// Milliseconds per iteration of each measured step, summed inside the benchmark loop.
struct StepTimes {
    double codec = 0;
    double qt = 0;
    double turbo = 0;

    template <typename Work> static void add(double& total, Work work)
    {
        auto const start = Clock::now();
        work();
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
};

std::string recordLabel(Fixture const& f)
{
    if (f.records.isEmpty())
        return "no record";
    std::string label(1, f.records.first().at(krv::delta::kMagic.size()));
    if (f.records.size() > 1)
        label += " x" + std::to_string(f.records.size());
    if (f.keyframe)
        label += " q" + std::to_string(f.jpegQuality);
    return label;
}

void setCounters(benchmark::State& state, StepTimes const& times, Fixture const& f)
{
    double const iterations = double(std::max<benchmark::IterationCount>(1, state.iterations()));
    double const ms = times.codec / iterations;
    double const qtMs = times.qt / iterations;
    double const turboMs = times.turbo / iterations;
    state.counters["ms"] = ms;
    state.counters["qt_jpeg_ms"] = qtMs;
    state.counters["turbo_jpeg_ms"] = turboMs;
    state.counters["time_ratio_qt"] = qtMs > 0 ? ms / qtMs : 0;
    state.counters["time_ratio_turbo"] = turboMs > 0 ? ms / turboMs : 0;
    state.counters["records"] = double(f.records.size());
    state.counters["bytes"] = double(f.recordBytes);
    state.counters["qt_jpeg_bytes"] = double(f.jpeg.size());
    state.counters["turbo_jpeg_bytes"] = double(f.turbo.size());
    state.counters["byte_ratio_qt"] = f.jpeg.isEmpty() ? 0 : double(f.recordBytes) / double(f.jpeg.size());
    if (f.changedCellsBytes > 0) {
        state.counters["changed_cells_bytes"] = double(f.changedCellsBytes);
        state.counters["extra_bytes"] = double(f.recordBytes - f.changedCellsBytes);
    }
    state.SetLabel(recordLabel(f));
}

void encode(benchmark::State& state, QSize size, Scenario scenario)
{
    Fixture const& f = fixture(size, scenario);
    krv::FrameChanges const* changes = f.changes.valid ? &f.changes : nullptr;
    StepTimes times;
    for (auto _ : state) {
        StepTimes::add(times.codec, [&] {
            krv::DeltaEncoder encoder = f.encoder; // the streaming tick encodes on a copy
            benchmark::DoNotOptimize(recordsFor(encoder, f.next, changes));
        });
        // A keyframe's encoding reads its own JPEG back as the reference, so the baselines do too.
        StepTimes::add(times.qt, [&] {
            QByteArray const bytes = krv::test::qtJpeg(f.next, f.jpegQuality);
            if (f.keyframe)
                benchmark::DoNotOptimize(qtJpegDecode(bytes));
            benchmark::DoNotOptimize(bytes.constData());
        });
        StepTimes::add(times.turbo, [&] {
            QByteArray const bytes = krv::bgrxJpeg(f.next, f.jpegQuality);
            if (f.keyframe)
                benchmark::DoNotOptimize(turboJpegDecode(bytes));
            benchmark::DoNotOptimize(bytes.constData());
        });
    }
    setCounters(state, times, f);
}

void decode(benchmark::State& state, QSize size, Scenario scenario)
{
    Fixture const& f = fixture(size, scenario);
    StepTimes times;
    for (auto _ : state) {
        StepTimes::add(times.codec, [&] {
            krv::DeltaDecoder decoder = f.decoder;
            for (QByteArray const& record : f.records)
                benchmark::DoNotOptimize(decoder.apply(record, kExtendedMode, kHighResolution));
        });
        StepTimes::add(times.qt, [&] { benchmark::DoNotOptimize(qtJpegDecode(f.jpeg)); });
        StepTimes::add(times.turbo, [&] { benchmark::DoNotOptimize(turboJpegDecode(f.turbo)); });
    }
    setCounters(state, times, f);
}

void printComparisons()
{
    std::printf(
        "Each row: the delta codec in the high-resolution mode (what sessions between two current builds use at "
        "every size) against JPEG of the same whole picture, through Qt and through libjpeg-turbo on the BGRX rows.\n"
        "  ms, bytes, records: the codec; qt_jpeg_*, turbo_jpeg_*: the baselines; time_ratio_*, byte_ratio_qt: codec "
        "/ baseline.\n"
        "  Baseline JPEGs are at quality %d (the first of the codec's ladder) unless the label says qN: then at the "
        "quality of the codec's own keyframe JPEG.\n"
        "  unchanged:     no record (nothing changed) against a JPEG of the picture.\n"
        "  typing10pct:   one delta record of the changed cells against a JPEG of the new picture; "
        "changed_cells_bytes: a record of exactly those cells, worked out apart from the encoder.\n"
        "  scrolled:      one move delta record (the move, then the new rows) against a JPEG of the new picture.\n"
        "  whollyChanged: one delta record of every cell against a JPEG of the new picture.\n"
        "  noise:         all the partial delta records (each at most 512 KiB, one per still step; label D xN) that "
        "together carry the whole random picture losslessly, against one lossy JPEG of it, larger than a record may "
        "be.\n"
        "  keyframe:      one keyframe record; its encoding includes reading its JPEG back as the reference (this mode "
        "corrects the JPEG's losses later), so the baselines' encoding rows read their JPEG back too.\n"
        "  decode rows:   the viewer applying the same records, against reading the baselines' JPEG.\n\n",
        kReferenceQuality);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    printComparisons();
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
