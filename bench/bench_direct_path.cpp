// Desktop packets from host to viewer over the direct carrier against the same packets over the
// server's relay, both through the whole client (inner TLS, fragments, back-pressure), in one
// private network namespace (needs root). Prints MB/s of both and the direct path's multiple of
// the relay rate.
#include "bench/session_bench.h"
#include "tests/central/direct_namespace.h"
#include "tests/e2e/session_pair.h"
#include "tests/support/test_environment.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace {

krv::test::SessionPair* directPair = nullptr;
krv::test::SessionPair* relayPair = nullptr;
std::map<long, double> directRates;
std::map<long, double> relayRates;

void DirectPath(benchmark::State& state)
{
    krv::bench::carryDesktopPackets(state, *directPair);
}
void RelayPath(benchmark::State& state)
{
    krv::bench::carryDesktopPackets(state, *relayPair);
}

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
    krv::bench::RateReporter reporter("DirectPath", directRates, relayRates);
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
