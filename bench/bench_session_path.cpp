// Desktop packets from host to viewer through the whole session path (client, inner TLS, the
// stand-in server's relay, client) on loopback, against two baselines: the same bytes as bare
// binary messages between the relay sockets of a second session through the same server, and
// the inner channel alone (no sockets). The host's and the viewer's client each run on a thread
// of their own with an event loop of their own, as in two desktop programs, and so do the two
// ends of the inner channel, so the path can overlap its encryption, its transport and its
// decryption as sessions do (tests/e2e/threaded_session_pair.h). For 8 KiB, 64 KiB and 512 KiB
// packets; each case reports its throughput and the per-packet latency (median, 95th
// percentile). The three are measured in turn within each of several rounds, in an order that
// changes from round to round, and the table at the end prints the median over the rounds and,
// per ratio, the median of the rounds' ratios.
#include "bench/session_bench.h"
#include "tests/e2e/threaded_session_pair.h"
#include "tests/support/test_environment.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using krv::test::Carrier;

constexpr int kRounds = 5;
constexpr std::array kPacketSizes{8192L, 65536L, 524288L};
constexpr std::array kCarriers{Carrier::sessionPath, Carrier::bareRelay, Carrier::innerChannel};

krv::test::ThreadedSessionPair* sessions = nullptr;

char const* carrierName(Carrier carrier)
{
    switch (carrier) {
    case Carrier::sessionPath:
        return "SessionPath";
    case Carrier::bareRelay:
        return "BareRelay";
    case Carrier::innerChannel:
        return "InnerChannel";
    }
    return "";
}

struct Figures {
    double bytesPerSecond = 0;
    double medianMs = 0;
    double p95Ms = 0;
};
// By packet size, carrier and round.
std::map<long, std::map<Carrier, std::map<int, Figures>>> figures;

// Per-packet latencies of one run, summarised into counters.
class Latencies {
public:
    void add(qint64 nanoseconds) { samples_.push_back(nanoseconds); }
    void report(benchmark::State& state)
    {
        if (samples_.empty())
            return;
        std::sort(samples_.begin(), samples_.end());
        auto const at = [this](double share) {
            return double(samples_[std::min(samples_.size() - 1, std::size_t(share * double(samples_.size())))]) / 1e6;
        };
        state.counters["p50_ms"] = at(0.5);
        state.counters["p95_ms"] = at(0.95);
    }

private:
    std::vector<qint64> samples_;
};

void carryPackets(benchmark::State& state, Carrier carrier, long size)
{
    QByteArray const packet = krv::bench::packetOf(size);
    Latencies latencies;
    QElapsedTimer clock;
    for (auto _ : state) {
        clock.start();
        if (!sessions->carry(carrier, packet)) {
            state.SkipWithError("packet lost");
            return;
        }
        latencies.add(clock.nsecsElapsed());
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    latencies.report(state);
}

// Benchmarks are named CARRIER/SIZE/round:N.
constexpr std::string_view kRoundTag = "/round:";

void registerRounds()
{
    for (int round = 1; round <= kRounds; ++round)
        for (long const size : kPacketSizes)
            for (std::size_t turn = 0; turn < kCarriers.size(); ++turn) {
                Carrier const carrier = kCarriers[(turn + std::size_t(round)) % kCarriers.size()];
                std::string const name = std::string(carrierName(carrier)) + "/" + std::to_string(size) +
                                         std::string(kRoundTag) + std::to_string(round);
                benchmark::RegisterBenchmark(name.c_str(), carryPackets, carrier, size)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
}

// Keeps each run's figures for the table printed at the end.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            std::string const name = run.benchmark_name();
            std::size_t const sizeAt = name.find('/') + 1;
            std::size_t const roundAt = name.find(kRoundTag) + kRoundTag.size();
            long const size = std::stol(name.substr(sizeAt));
            int const round = std::stoi(name.substr(roundAt));
            for (Carrier const carrier : kCarriers)
                if (name.rfind(std::string(carrierName(carrier)) + "/", 0) == 0)
                    figures[size][carrier][round] =
                        Figures{counter(run, "bytes_per_second"), counter(run, "p50_ms"), counter(run, "p95_ms")};
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    static double counter(Run const& run, char const* name)
    {
        auto const found = run.counters.find(name);
        return found == run.counters.end() ? 0 : double(found->second);
    }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A figure of one carrier over the rounds it completed.
template <typename Pick> std::vector<double> overRounds(std::map<int, Figures> const& rounds, Pick pick)
{
    std::vector<double> values;
    for (auto const& [round, entry] : rounds)
        values.push_back(pick(entry));
    return values;
}

// The path's throughput over `baseline` in each round that has both, then their median.
template <typename Baseline>
double medianRatio(std::map<Carrier, std::map<int, Figures>> const& byCarrier, Baseline baseline)
{
    auto const path = byCarrier.find(Carrier::sessionPath);
    if (path == byCarrier.end())
        return 0;
    std::vector<double> ratios;
    for (auto const& [round, entry] : path->second) {
        double const base = baseline(round);
        if (base > 0)
            ratios.push_back(entry.bytesPerSecond / base);
    }
    return median(ratios);
}

void printTable()
{
    std::printf("\nMedians of %d rounds. session path: host client, inner TLS, relay socket, server, relay socket, "
                "viewer client, each client on its own thread.\n"
                "bare relay: the same packet as 8192-byte binary messages between the relay sockets of a second "
                "session through the same server, no TLS. inner alone: the inner channel's two ends on the same two "
                "threads, no sockets.\n"
                "path / X: the path's MB/s over X's MB/s in the same round, median over the rounds; the slower "
                "baseline is taken per round.\n",
                kRounds);
    std::printf("\n%-8s | %-24s | %-24s | %-24s | %-10s | %-11s | %s\n", "packet", "path MB/s p50 p95 ms",
                "bare relay MB/s p50 p95", "inner alone MB/s p50 p95", "path/bare", "path/inner",
                "path/slower baseline");
    std::map<long, std::map<Carrier, std::vector<double>>> rates;
    for (auto const& [size, byCarrier] : figures) {
        std::printf("%-8ld", size);
        for (Carrier const carrier : kCarriers) {
            auto const found = byCarrier.find(carrier);
            std::map<int, Figures> const none;
            std::map<int, Figures> const& rounds = found == byCarrier.end() ? none : found->second;
            rates[size][carrier] = overRounds(rounds, [](Figures const& f) { return f.bytesPerSecond; });
            std::printf(" | %7.1f %7.2f %7.2f", median(rates[size][carrier]) / 1e6,
                        median(overRounds(rounds, [](Figures const& f) { return f.medianMs; })),
                        median(overRounds(rounds, [](Figures const& f) { return f.p95Ms; })));
        }
        auto const rateIn = [&byCarrier](Carrier carrier, int round) {
            auto const found = byCarrier.find(carrier);
            if (found == byCarrier.end())
                return 0.0;
            auto const entry = found->second.find(round);
            return entry == found->second.end() ? 0.0 : entry->second.bytesPerSecond;
        };
        std::printf(" | %10.3f | %11.3f | %.3f\n",
                    medianRatio(byCarrier, [&](int round) { return rateIn(Carrier::bareRelay, round); }),
                    medianRatio(byCarrier, [&](int round) { return rateIn(Carrier::innerChannel, round); }),
                    medianRatio(byCarrier, [&](int round) {
                        double const bare = rateIn(Carrier::bareRelay, round),
                                     inner = rateIn(Carrier::innerChannel, round);
                        return bare > 0 && inner > 0 ? std::min(bare, inner) : 0.0;
                    }));
    }
    std::printf("\nMB/s over the rounds, lowest - highest:\n");
    for (auto const& [size, byCarrier] : rates) {
        std::printf("%-8ld", size);
        for (Carrier const carrier : kCarriers) {
            auto const& values = byCarrier.at(carrier);
            auto const [low, high] = std::minmax_element(values.begin(), values.end());
            std::printf(" | %-12s %7.1f - %7.1f", carrierName(carrier), values.empty() ? 0.0 : *low / 1e6,
                        values.empty() ? 0.0 : *high / 1e6);
        }
        std::printf("\n");
    }
    auto const small = rates.find(65536);
    auto const large = rates.find(524288);
    if (small != rates.end() && large != rates.end()) {
        double const smallRate = median(small->second[Carrier::sessionPath]);
        if (smallRate > 0)
            std::printf("path MB/s, 512 KiB packets / 64 KiB packets (medians over the rounds): %.3f\n",
                        median(large->second[Carrier::sessionPath]) / smallRate);
    }
}

} // namespace

int main(int argc, char** argv)
{
    krv::test::TestEnvironment environment;
    QCoreApplication app(argc, argv);
    krv::test::ThreadedSessionPair pair;
    QString error;
    if (!pair.start(&error)) {
        std::fprintf(stderr, "sessions not opened: %s\n", qPrintable(error));
        return 1;
    }
    sessions = &pair;
    benchmark::Initialize(&argc, argv);
    registerRounds();
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable();
    benchmark::Shutdown();
    sessions = nullptr;
    return 0;
}
