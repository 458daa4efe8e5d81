// The host's injection through XTest on a private X server: events per second when each event
// waits for its own check (as the injector applies them) and when a batch shares one check, and
// the latency from applying a move to the server reporting the new pointer position (median and
// 95th percentile).
#include "input/windows_input.h"
#include "platform/input_injection.h"

#include "tests/input/input_trace.h"
#include "tests/input/x11_observer.h"
#include "tests/support/test_environment.h"

#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr qint64 kWaitLimitNs = 2'000'000'000;

std::unique_ptr<krv::WindowsInput> armedHost()
{
    auto host = std::make_unique<krv::WindowsInput>(krv::openInputInjection(), [] { return true; });
    return host->arm() ? std::move(host) : nullptr;
}

// One event after the other, each with its own round trip to the server.
void ApplyMoves(benchmark::State& state)
{
    std::unique_ptr<krv::WindowsInput> host = armedHost();
    if (!host) {
        state.SkipWithError("the injector does not arm");
        return;
    }
    int step = 0;
    for (auto _ : state) {
        ++step;
        if (!host->apply(krv::test::moveTo(step * 97 % 65536, step * 89 % 65536))) {
            state.SkipWithError("a move was refused");
            return;
        }
    }
    state.counters["events/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Batches of moves in one SendInput call: one round trip per batch.
void SendInputBatches(benchmark::State& state)
{
    std::unique_ptr<krv::InputInjection> injection = krv::openInputInjection();
    if (!injection) {
        state.SkipWithError("no injector");
        return;
    }
    std::vector<krv::PlatformInput> batch;
    for (long i = 0; i < state.range(0); ++i) {
        batch.push_back(krv::PlatformInput::mouse(krv::mouseflag::kMove | krv::mouseflag::kAbsolute,
                                                  int(i * 641 % 65536), int(i * 379 % 65536)));
    }
    for (auto _ : state) {
        if (injection->sendInput(batch) != batch.size()) {
            state.SkipWithError("a batch was cut short");
            return;
        }
    }
    state.counters["events/s"] =
        benchmark::Counter(double(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}

// From `apply` to another client seeing the pointer at its new pixel.
void MoveLatency(benchmark::State& state)
{
    std::unique_ptr<krv::WindowsInput> host = armedHost();
    krv::test::X11Observer observer;
    if (!host || !observer.connected()) {
        state.SkipWithError("no injector or no observer");
        return;
    }
    krv::InputGeometry const geometry{QRect(0, 0, 1920, 1080)};
    std::vector<double> samples;
    int step = 0;
    for (auto _ : state) {
        ++step;
        int const x = step * 4099 % 65536;
        int const y = step * 2053 % 65536;
        QPoint const target = geometry.pixel(x, y);
        QElapsedTimer clock;
        clock.start();
        if (!host->apply(krv::test::moveTo(x, y))) {
            state.SkipWithError("a move was refused");
            return;
        }
        while (observer.pointer() != target) {
            if (clock.nsecsElapsed() > kWaitLimitNs) {
                state.SkipWithError("the pointer did not arrive");
                return;
            }
        }
        double const seconds = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
    }
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p95_us"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

BENCHMARK(ApplyMoves)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SendInputBatches)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MoveLatency)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    krv::test::TestEnvironment environment(krv::test::TestEnvironment::Display::Xvfb);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
