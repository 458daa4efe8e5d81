// Desktop packets from host to viewer through the whole session path (client, inner TLS, the
// stand-in server's relay, client) on loopback, against two baselines: the same bytes as bare
// binary messages over the same two relay sockets through the same server, and the inner
// channel alone with both ends in this process (no sockets; the path cannot beat its encryption
// while both ends share one thread). For 8 KiB, 64 KiB and 512 KiB packets; each case reports
// its throughput and the per-packet latency (median, 95th percentile), printed side by side at
// the end with the path's share of the slower baseline. Waiting runs the event loop until an
// event arrives, never a busy loop.
#include "bench/session_bench.h"
#include "central/desktop_fragments.h"
#include "security/inner_tls.h"
#include "tests/e2e/session_pair.h"
#include "tests/security/inner_tls_pair.h"
#include "tests/support/test_environment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using krv::bench::kWaitLimitMs;
using krv::bench::packetOf;

// Fragments and back-pressure as the client uses them.
constexpr qsizetype kMessageSize = 8192;
constexpr qint64 kQueueLimit = 32767;
// Wakes a waiting event loop now and then, so that a wait can see its deadline pass.
constexpr int kWakeMs = 100;

krv::test::SessionPair* pair = nullptr;

enum class Carrier { Path, Bare, Inner };

struct Figures {
    double bytesPerSecond = 0;
    double medianMs = 0;
    double p95Ms = 0;
};
std::map<long, std::map<Carrier, Figures>> figures;

// Runs the event loop, sleeping until events arrive, until `done` holds; false after
// kWaitLimitMs.
template <typename Done> bool waitUntil(Done done)
{
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.start(kWakeMs);
    while (!done()) {
        if (clock.elapsed() > kWaitLimitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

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

void finish(benchmark::State& state, qsizetype packetSize, Latencies& latencies)
{
    state.SetBytesProcessed(state.iterations() * packetSize);
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    latencies.report(state);
}

void SessionPath(benchmark::State& state)
{
    auto& host = pair->host();
    QByteArray const packet = packetOf(state.range(0));
    Latencies latencies;
    QElapsedTimer clock;
    for (auto _ : state) {
        qsizetype const before = pair->viewerReports.frames.size();
        if (!waitUntil([&] { return host.desktopWritable(); })) {
            state.SkipWithError("carrier stalled");
            return;
        }
        clock.start();
        if (!host.sendDesktopFrame(packet) || !waitUntil([&] { return pair->viewerReports.frames.size() > before; })) {
            state.SkipWithError("packet lost");
            return;
        }
        latencies.add(clock.nsecsElapsed());
        pair->viewerReports.frames.clear();
    }
    finish(state, packet.size(), latencies);
}

// Runs last on the session: the clients let go of their relay sockets, the bytes are only
// counted.
void BareRelay(benchmark::State& state)
{
    auto& sender = pair->host().relaySocket;
    auto& receiver = pair->viewer().relaySocket;
    sender.disconnect(&pair->host());
    receiver.disconnect(&pair->viewer());
    qint64 received = 0;
    QMetaObject::Connection const counting =
        QObject::connect(&receiver, &QWebSocket::binaryMessageReceived,
                         [&received](QByteArray const& bytes) { received += bytes.size(); });
    QByteArray const packet = packetOf(state.range(0));
    Latencies latencies;
    QElapsedTimer clock;
    for (auto _ : state) {
        qint64 const target = received + packet.size();
        clock.start();
        for (qsizetype offset = 0; offset < packet.size(); offset += kMessageSize) {
            if (!waitUntil([&] { return sender.bytesToWrite() <= kQueueLimit; })) {
                state.SkipWithError("relay stalled");
                QObject::disconnect(counting);
                return;
            }
            sender.sendBinaryMessage(packet.sliced(offset, std::min(kMessageSize, packet.size() - offset)));
        }
        if (!waitUntil([&] { return received >= target; })) {
            state.SkipWithError("bytes lost");
            QObject::disconnect(counting);
            return;
        }
        latencies.add(clock.nsecsElapsed());
    }
    QObject::disconnect(counting);
    finish(state, packet.size(), latencies);
}

// The inner channel's share of the path: fragments, records, encryption and reassembly as the
// clients do them, the carrier replaced by handing the bytes over.
void InnerChannel(benchmark::State& state)
{
    krv::test::InnerTlsPair channel;
    if (!channel.begin() || !channel.handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    QByteArray const packet = packetOf(state.range(0));
    QByteArray reassembly;
    bool assembling = false;
    QByteArray chunk;
    Latencies latencies;
    QElapsedTimer clock;
    for (auto _ : state) {
        clock.start();
        QByteArray whole;
        for (qsizetype offset = 0; offset < packet.size();) {
            int flags = 0;
            auto const fragment = krv::desktopFragment(packet, offset, flags);
            if (!channel.host.sendDesktopChunk(fragment, flags) || !channel.viewer.feed(channel.host.takeWire())) {
                state.SkipWithError("record refused");
                return;
            }
            offset += fragment.size();
            int received = 0;
            while (channel.viewer.receiveDesktopChunk(chunk, received)) {
                if (krv::reassembleFragment(reassembly, assembling, chunk, received, whole) ==
                    krv::Reassembly::Invalid) {
                    state.SkipWithError("reassembly failed");
                    return;
                }
            }
        }
        if (whole.size() != packet.size()) {
            state.SkipWithError("packet lost");
            return;
        }
        latencies.add(clock.nsecsElapsed());
        benchmark::DoNotOptimize(whole.constData());
    }
    finish(state, packet.size(), latencies);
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
            long const size = std::stol(name.substr(name.find('/') + 1));
            Carrier const carrier = name.rfind("SessionPath", 0) == 0 ? Carrier::Path
                                    : name.rfind("BareRelay", 0) == 0 ? Carrier::Bare
                                                                      : Carrier::Inner;
            Figures& entry = figures[size][carrier];
            entry.bytesPerSecond = counter(run, "bytes_per_second");
            entry.medianMs = counter(run, "p50_ms");
            entry.p95Ms = counter(run, "p95_ms");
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

void printTable()
{
    std::printf("\n%-8s | %-24s | %-24s | %-24s | %s\n", "packet", "path MB/s p50 p95 ms", "bare relay MB/s p50 p95",
                "inner alone MB/s p50 p95", "path / slower baseline");
    for (auto const& [size, entries] : figures) {
        auto const of = [&entries](Carrier carrier) {
            auto const found = entries.find(carrier);
            return found == entries.end() ? Figures{} : found->second;
        };
        Figures const path = of(Carrier::Path);
        Figures const bare = of(Carrier::Bare);
        Figures const inner = of(Carrier::Inner);
        double const slower = std::min(bare.bytesPerSecond, inner.bytesPerSecond);
        std::printf("%-8ld | %7.1f %7.2f %7.2f | %7.1f %7.2f %7.2f | %7.1f %7.2f %7.2f | %.3f\n", size,
                    path.bytesPerSecond / 1e6, path.medianMs, path.p95Ms, bare.bytesPerSecond / 1e6, bare.medianMs,
                    bare.p95Ms, inner.bytesPerSecond / 1e6, inner.medianMs, inner.p95Ms,
                    slower > 0 ? path.bytesPerSecond / slower : 0.0);
    }
    auto const small = figures.find(65536);
    auto const large = figures.find(524288);
    if (small != figures.end() && large != figures.end() && small->second[Carrier::Path].bytesPerSecond > 0)
        std::printf("path throughput, 512 KiB packets / 64 KiB packets: %.3f\n",
                    large->second[Carrier::Path].bytesPerSecond / small->second[Carrier::Path].bytesPerSecond);
}

} // namespace

BENCHMARK(InnerChannel)->Arg(8192)->Arg(65536)->Arg(524288)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SessionPath)->Arg(8192)->Arg(65536)->Arg(524288)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareRelay)->Arg(8192)->Arg(65536)->Arg(524288)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    krv::test::TestEnvironment environment;
    QCoreApplication app(argc, argv);
    krv::test::SessionPair session;
    QString error;
    if (!session.start({}, &error) || !session.open(1)) {
        std::fprintf(stderr, "session not opened: %s\n%s\n", qPrintable(error), session.report().constData());
        return 1;
    }
    pair = &session;
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable();
    benchmark::Shutdown();
    pair = nullptr;
    return 0;
}
