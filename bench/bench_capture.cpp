// One X11 capture turn of a 1920x1080 screen on a private Xvfb, wholly and 5% changed, against a
// bare MIT-SHM get of the same area measured in the same run (the ratio counter), and the CPU
// time an idle capture worker takes over 10 s of a static screen (share of one core).
#include "media/dxgi_capture.h"
#include "media/dxgi_capture_duplication.h"
#include "tests/media/capture_xvfb.h"

#include <QImage>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/shm.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr QSize kScreen(1920, 1080);
constexpr QRect kFivePercent(100, 100, 432, 240); // 103,680 of 2,073,600 pixels
constexpr int kBareRepeats = 30;
constexpr std::chrono::seconds kIdleTime{10};

// The private server, a drawing client and the bare get it is compared with.
class Bench {
public:
    static Bench& get()
    {
        static Bench bench;
        return bench;
    }

    bool ready() const { return ready_; }
    krv::test::XClient& client() { return *client_; }

    // Median seconds of a bare shared-memory get of `area`, reply included.
    double bareGet(QRect area)
    {
        xcb_connection_t* c = client_->connection();
        std::vector<double> times;
        for (int i = 0; i < kBareRepeats; ++i) {
            auto const began = Clock::now();
            std::free(xcb_shm_get_image_reply(c,
                                              xcb_shm_get_image(c, client_->root(), std::int16_t(area.x()),
                                                                std::int16_t(area.y()), std::uint16_t(area.width()),
                                                                std::uint16_t(area.height()), ~0u,
                                                                XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                                              nullptr));
            times.push_back(std::chrono::duration<double>(Clock::now() - began).count());
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

private:
    Bench()
    {
        ready_ = server_.start({QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1920x1080x24")});
        if (!ready_)
            return;
        client_ = std::make_unique<krv::test::XClient>();
        xcb_connection_t* c = client_->connection();
        std::size_t const bytes = std::size_t(kScreen.width()) * kScreen.height() * 4;
        int const fd = ::memfd_create("bench-capture", MFD_CLOEXEC);
        ready_ = fd >= 0 && ::ftruncate(fd, off_t(bytes)) == 0 &&
                 ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED;
        segment_ = xcb_generate_id(c);
        xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment_, fd, 0));
        ready_ = ready_ && error == nullptr;
        std::free(error);
    }

    krv::test::CaptureServer server_;
    std::unique_ptr<krv::test::XClient> client_;
    xcb_shm_seg_t segment_ = 0;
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
    double total = 0;
    for (auto _ : state) {
        bench.client().fill(area, colour ^= 0x5A5A5A);
        auto const began = Clock::now();
        krv::Status result = krv::status::kOk;
        do {
            result = capture.next(image, visible, position, shape, updated, changes);
        } while (result == krv::status::kDxgiWaitTimeout || (result == krv::status::kOk && !updated));
        double const took = std::chrono::duration<double>(Clock::now() - began).count();
        if (krv::status::failed(result)) {
            state.SkipWithError("capture turn failed");
            break;
        }
        total += took;
        state.SetIterationTime(took);
    }
    double const bare = bench.bareGet(area);
    state.counters["bare_ms"] = bare * 1e3;
    if (state.iterations() > 0)
        state.counters["ratio"] = total / double(state.iterations()) / bare;
}

void BM_CaptureTurnWhole(benchmark::State& state)
{
    captureTurn(state, QRect(QPoint(0, 0), kScreen));
}

void BM_CaptureTurnFivePercent(benchmark::State& state)
{
    captureTurn(state, kFivePercent);
}

// Share of one core an idle worker takes while nothing changes on the screen.
void BM_IdleWorkerCpu(benchmark::State& state)
{
    if (!Bench::get().ready()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    for (auto _ : state) {
        krv::DxgiCapture capture;
        capture.start();
        std::this_thread::sleep_for(std::chrono::seconds(1)); // past the first frame
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        auto const began = Clock::now();
        std::this_thread::sleep_for(kIdleTime);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        double const wall = std::chrono::duration<double>(Clock::now() - began).count();
        auto const seconds = [](rusage const& r) {
            return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                   double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        };
        state.counters["core_percent"] = 100.0 * (seconds(after) - seconds(before)) / wall;
        state.counters["sequence"] = double(capture.latest().sequence);
        capture.stop();
        state.SetIterationTime(wall);
    }
}

} // namespace

BENCHMARK(BM_CaptureTurnWhole)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureTurnFivePercent)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWorkerCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
