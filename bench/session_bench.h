// What the session benchmarks share: test packets, running the event loop until a condition
// holds, desktop packets carried through a session pair, and a reporter that keeps each run's
// bytes per second for the ratio printed at the end.
#pragma once

#include "tests/e2e/session_pair.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace krv::bench {

inline constexpr qint64 kWaitLimitMs = 20000;

inline QByteArray packetOf(long size)
{
    QByteArray packet(int(size), Qt::Uninitialized);
    for (int i = 0; i < packet.size(); ++i)
        packet[i] = char(i * 13 + i / 1021);
    return packet;
}

// Runs the event loop until `done` holds; false after kWaitLimitMs.
template <typename Done> bool spinUntil(Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > kWaitLimitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// Sends one desktop packet of state.range(0) bytes per iteration from the pair's host and waits
// for the viewer to get it whole.
inline void carryDesktopPackets(benchmark::State& state, test::SessionPair& pair)
{
    auto& host = pair.host();
    QByteArray const packet = packetOf(state.range(0));
    for (auto _ : state) {
        qsizetype const before = pair.viewerReports.frames.size();
        if (!spinUntil([&] { return host.desktopWritable(); }) || !host.sendDesktopFrame(packet) ||
            !spinUntil([&] { return pair.viewerReports.frames.size() > before; })) {
            state.SkipWithError("packet lost");
            return;
        }
        pair.viewerReports.frames.clear();
    }
    state.SetBytesProcessed(state.iterations() * packet.size());
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Keeps the bytes per second of each run by its size argument: runs whose name starts with
// `measured` into one map, all others into the other.
class RateReporter : public benchmark::ConsoleReporter {
public:
    RateReporter(std::string measured, std::map<long, double>& measuredRates, std::map<long, double>& otherRates)
        : measured_(std::move(measured)), measuredRates_(measuredRates), otherRates_(otherRates)
    {}

    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            auto const bytes = run.counters.find("bytes_per_second");
            if (bytes == run.counters.end())
                continue;
            std::string const name = run.benchmark_name();
            long const size = std::stol(name.substr(name.find('/') + 1));
            (name.rfind(measured_, 0) == 0 ? measuredRates_ : otherRates_)[size] = bytes->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::string measured_;
    std::map<long, double>& measuredRates_;
    std::map<long, double>& otherRates_;
};

} // namespace krv::bench
