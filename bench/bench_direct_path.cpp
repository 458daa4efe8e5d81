// Desktop packets from host to viewer over the direct carrier against the same packets over the
// server's relay, both through the whole client (inner TLS, fragments, back-pressure), in one
// private network namespace (needs root). Prints MB/s of both and the direct path's multiple of
// the relay rate.
#include "tests/central/direct_namespace.h"
#include "tests/e2e/session_pair.h"
#include "tests/support/test_environment.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace {

constexpr qint64 kWaitLimitMs = 20000;

krv::test::SessionPair* directPair = nullptr;
krv::test::SessionPair* relayPair = nullptr;
std::map<long, double> directRates;
std::map<long, double> relayRates;

QByteArray packetOf(long size)
{
    QByteArray packet(int(size), Qt::Uninitialized);
    for (int i = 0; i < packet.size(); ++i)
        packet[i] = char(i * 13 + i / 1021);
    return packet;
}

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

void carry(benchmark::State& state, krv::test::SessionPair& pair)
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
}

void DirectPath(benchmark::State& state)
{
    carry(state, *directPair);
}
void RelayPath(benchmark::State& state)
{
    carry(state, *relayPair);
}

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
            (name.rfind("DirectPath", 0) == 0 ? directRates : relayRates)[size] = bytes->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

bool open(krv::test::SessionPair& pair, QStringList const& arguments, bool direct)
{
    QString error;
    if (!pair.start(arguments, &error, direct) || !pair.open(1) || pair.host().directActive != direct) {
        std::fprintf(stderr, "session not opened: %s\n%s\n", qPrintable(error), pair.report().constData());
        return false;
    }
    return true;
}

} // namespace

BENCHMARK(DirectPath)->Arg(65536)->Arg(524288)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RelayPath)->Arg(65536)->Arg(524288)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    krv::test::TestEnvironment environment;
    QCoreApplication app(argc, argv);
    QString error;
    if (krv::test::enterPrivateNetwork(error) != krv::test::NamespaceResult::Ready) {
        std::fprintf(stderr, "no private network namespace: %s\n", qPrintable(error));
        return 1;
    }
    // Both pairs use the same two private addresses; only the server's direct feature differs.
    krv::test::SessionPair direct;
    krv::test::SessionPair relay;
    for (auto* pair : {&direct, &relay}) {
        pair->hostAddress = krv::test::kDirectHostAddress;
        pair->viewerAddress = krv::test::kDirectViewerAddress;
        pair->server.setCertificateAddresses({krv::test::kDirectHostAddress, krv::test::kDirectViewerAddress});
    }
    QStringList const listen{QStringLiteral("--listen"), QStringLiteral("0.0.0.0:0")};
    if (!open(direct, listen, true) || !open(relay, listen, false))
        return 1;
    directPair = &direct;
    relayPair = &relay;
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (auto const& [size, directRate] : directRates) {
        auto const relayRate = relayRates.find(size);
        if (relayRate == relayRates.end() || relayRate->second <= 0)
            continue;
        std::printf("packet %ld bytes: direct %.1f MB/s, relay %.1f MB/s, direct/relay %.2f\n", size, directRate / 1e6,
                    relayRate->second / 1e6, directRate / relayRate->second);
    }
    benchmark::Shutdown();
    directPair = relayPair = nullptr;
    return 0;
}
