// Desktop packets from host to viewer through the whole session path (client, inner TLS, the
// stand-in server's relay, client) on loopback, against the same bytes sent as bare binary
// messages over the same two relay sockets through the same server. Prints frames per second
// and MB/s of both and the path's share of the bare rate.
#include "tests/e2e/session_pair.h"
#include "tests/support/test_environment.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace {

// Fragments and back-pressure as the client uses them.
constexpr qsizetype kMessageSize = 8192;
constexpr qint64 kQueueLimit = 32767;
constexpr qint64 kWaitLimitMs = 20000;

krv::test::SessionPair* pair = nullptr;
std::map<long, double> pathRates;
std::map<long, double> bareRates;

QByteArray packetOf(long size)
{
    QByteArray packet(int(size), Qt::Uninitialized);
    for (int i = 0; i < packet.size(); ++i)
        packet[i] = char(i * 13 + i / 1021);
    return packet;
}

// Runs the event loop until `done` holds; false after kWaitLimitMs.
template <typename Done>
bool spinUntil(Done done)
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

void SessionPath(benchmark::State& state)
{
    auto& host = pair->host();
    QByteArray const packet = packetOf(state.range(0));
    for (auto _ : state) {
        qsizetype const before = pair->viewerReports.frames.size();
        if (!spinUntil([&] { return host.desktopWritable(); }) || !host.sendDesktopFrame(packet) ||
            !spinUntil([&] { return pair->viewerReports.frames.size() > before; })) {
            state.SkipWithError("packet lost");
            return;
        }
        pair->viewerReports.frames.clear();
    }
    state.SetBytesProcessed(state.iterations() * packet.size());
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BareRelay(benchmark::State& state)
{
    // The clients let go of their relay sockets: the bytes are only counted.
    auto& sender = pair->host().relaySocket;
    auto& receiver = pair->viewer().relaySocket;
    sender.disconnect(&pair->host());
    receiver.disconnect(&pair->viewer());
    qint64 received = 0;
    QObject::connect(&receiver, &QWebSocket::binaryMessageReceived,
                     [&received](QByteArray const& bytes) { received += bytes.size(); });
    QByteArray const packet = packetOf(state.range(0));
    for (auto _ : state) {
        qint64 const target = received + packet.size();
        for (qsizetype offset = 0; offset < packet.size(); offset += kMessageSize) {
            if (!spinUntil([&] { return sender.bytesToWrite() <= kQueueLimit; })) {
                state.SkipWithError("relay stalled");
                return;
            }
            sender.sendBinaryMessage(packet.mid(offset, kMessageSize));
        }
        if (!spinUntil([&] { return received >= target; })) {
            state.SkipWithError("bytes lost");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * packet.size());
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Keeps each run's bytes per second for the ratio printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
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
            (name.rfind("SessionPath", 0) == 0 ? pathRates : bareRates)[size] = bytes->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

BENCHMARK(SessionPath)->Arg(65536)->Arg(524288)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareRelay)->Arg(65536)->Arg(524288)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (auto const& [size, path] : pathRates) {
        auto const bare = bareRates.find(size);
        if (bare == bareRates.end() || bare->second <= 0)
            continue;
        std::printf("packet %ld bytes: path %.1f MB/s, bare relay %.1f MB/s, path/bare %.3f\n", size, path / 1e6,
                    bare->second / 1e6, path / bare->second);
    }
    benchmark::Shutdown();
    pair = nullptr;
    return 0;
}
