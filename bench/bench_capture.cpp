// One X11 capture turn of a 1920x1080 screen on a private Xvfb, wholly and 5% changed, against
// the least X work a turn needs, timed in the same loop: the DAMAGE subtract with its region
// fetch, a pointer query and a MIT-SHM get of the changed area, each waited for. Each iteration
// draws and times one turn, then draws and times one baseline; the counters are the two medians
// and their ratio. The baseline's get goes into one segment again and again (two_segments:0), or
// into the one of two segments not written the time before (two_segments:1), as a turn must: the
// picture before is held by its readers, and the server writes 8 MB where it did not just write
// more slowly than over what is still in its cache.
// And the share of one core an idle capture worker costs over 10 s of a static screen: this
// process and the X server together, from /proc.
#include "media/dxgi_capture.h"
#include "media/dxgi_capture_duplication.h"
#include "tests/media/capture_xvfb.h"

#include <QFile>
#include <QImage>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr QSize kScreen(1920, 1080);
constexpr QRect kFivePercent(100, 100, 432, 240); // 103,680 of 2,073,600 pixels
constexpr std::chrono::seconds kIdleTime{10};

double secondsSince(Clock::time_point began)
{
    return std::chrono::duration<double>(Clock::now() - began).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// User and system CPU seconds of a process, from /proc/<pid>/stat.
double cpuSeconds(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    QByteArray const line = file.readAll();
    // The fields after the command name, which may hold spaces, start at the last ')'.
    QList<QByteArray> const fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command name.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// The private server, a drawing client and the baseline it times.
class Bench {
public:
    static Bench& get()
    {
        static Bench bench;
        return bench;
    }

    bool ready() const { return ready_; }
    pid_t serverPid() const { return server_.pid(); }
    krv::test::XClient& client() { return *client_; }

    // The least X work of a turn that changed `area`, waited for: damage moved into a region and
    // fetched, the pointer asked for, the area got through shared memory, into the first segment
    // or into the one of the two not written the time before.
    double baseline(QRect area, bool alternating)
    {
        xcb_connection_t* c = client_->connection();
        xcb_shm_seg_t const segment = alternating ? segments_[written_ ^= 1] : segments_[0];
        auto const began = Clock::now();
        xcb_damage_subtract(c, damage_, XCB_NONE, region_);
        std::free(xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr));
        std::free(xcb_query_pointer_reply(c, xcb_query_pointer(c, client_->root()), nullptr));
        std::free(xcb_shm_get_image_reply(c,
                                          xcb_shm_get_image(c, client_->root(), std::int16_t(area.x()),
                                                            std::int16_t(area.y()), std::uint16_t(area.width()),
                                                            std::uint16_t(area.height()), ~0u,
                                                            XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                                          nullptr));
        double const took = secondsSince(began);
        while (xcb_generic_event_t* event = xcb_poll_for_event(c))
            std::free(event); // the damage notifications
        return took;
    }

private:
    Bench()
    {
        ready_ = server_.start(krv::test::XvfbServer::screen(kScreen));
        if (!ready_)
            return;
        client_ = std::make_unique<krv::test::XClient>();
        xcb_connection_t* c = client_->connection();
        std::size_t const bytes = std::size_t(kScreen.width()) * kScreen.height() * 4;
        for (xcb_shm_seg_t& segment : segments_) {
            int const fd = ::memfd_create("bench-capture", MFD_CLOEXEC);
            ready_ = ready_ && fd >= 0 && ::ftruncate(fd, off_t(bytes)) == 0 &&
                     ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED;
            segment = xcb_generate_id(c);
            xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment, fd, 0));
            ready_ = ready_ && error == nullptr;
            std::free(error);
        }
        xcb_generic_error_t* error = nullptr;
        std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        region_ = xcb_generate_id(c);
        xcb_xfixes_create_region(c, region_, 0, nullptr);
        damage_ = xcb_generate_id(c);
        error = xcb_request_check(
            c, xcb_damage_create_checked(c, damage_, client_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
        ready_ = ready_ && error == nullptr;
        std::free(error);
    }

    krv::test::CaptureServer server_;
    std::unique_ptr<krv::test::XClient> client_;
    xcb_shm_seg_t segments_[2] = {};
    int written_ = 0;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    bool ready_ = false;
};

void captureTurn(benchmark::State& state, QRect area)
{
    Bench& bench = Bench::get();
    if (!bench.ready()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    krv::Capture capture;
    if (capture.init() != krv::status::kOk) {
        state.SkipWithError("no duplication");
        return;
    }
    QImage image;
    bool visible = false;
    QPoint position;
    krv::PointerShape shape;
    krv::FrameChanges changes;
    bool updated = false;
    capture.next(image, visible, position, shape, updated, changes);
    quint32 colour = 0x202020;
    bool const alternating = state.range(0) != 0;
    std::vector<double> turns;
    std::vector<double> baselines;
    for (auto _ : state) {
        bench.client().fill(area, colour ^= 0x5A5A5A);
        auto const began = Clock::now();
        krv::Status result = krv::status::kOk;
        do {
            result = capture.next(image, visible, position, shape, updated, changes);
        } while (result == krv::status::kDxgiWaitTimeout || (result == krv::status::kOk && !updated));
        double const took = secondsSince(began);
        if (krv::status::failed(result)) {
            state.SkipWithError("capture turn failed");
            break;
        }
        turns.push_back(took);
        state.SetIterationTime(took);

        bench.client().fill(area, colour ^= 0x5A5A5A);
        baselines.push_back(bench.baseline(area, alternating));
    }
    double const turn = median(turns);
    double const baseline = median(baselines);
    state.counters["turn_ms"] = turn * 1e3;
    state.counters["base_ms"] = baseline * 1e3;
    if (baseline > 0)
        state.counters["ratio"] = turn / baseline;
    state.SetLabel(alternating ? "ratio = median turn / median base: damage + pointer round trips + shm get of the "
                                 "area into the one of two segments not written the time before"
                               : "ratio = median turn / median base: damage + pointer round trips + shm get of the "
                                 "area into one segment");
}

void BM_CaptureTurnWhole(benchmark::State& state)
{
    captureTurn(state, QRect(QPoint(0, 0), kScreen));
}

void BM_CaptureTurnFivePercent(benchmark::State& state)
{
    captureTurn(state, kFivePercent);
}

// Share of one core an idle worker takes while nothing changes on the screen, counting the X
// server's work for it.
void BM_IdleWorkerCpu(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ready()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    for (auto _ : state) {
        krv::DxgiCapture capture;
        capture.start();
        std::this_thread::sleep_for(std::chrono::seconds(1)); // past the first frame
        double const ownBefore = cpuSeconds(::getpid());
        double const serverBefore = cpuSeconds(bench.serverPid());
        auto const began = Clock::now();
        std::this_thread::sleep_for(kIdleTime);
        double const own = cpuSeconds(::getpid()) - ownBefore;
        double const server = cpuSeconds(bench.serverPid()) - serverBefore;
        double const wall = secondsSince(began);
        state.counters["worker_percent"] = 100.0 * own / wall;
        state.counters["xserver_percent"] = 100.0 * server / wall;
        state.counters["core_percent"] = 100.0 * (own + server) / wall;
        state.counters["sequence"] = double(capture.latest().sequence);
        capture.stop();
        state.SetIterationTime(wall);
    }
    state.SetLabel("core_percent = (this process + X server CPU) / wall time");
}

} // namespace

BENCHMARK(BM_CaptureTurnWhole)->ArgName("two_segments")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureTurnFivePercent)
    ->ArgName("two_segments")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWorkerCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
