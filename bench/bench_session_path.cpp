// Desktop packets from host to viewer through the whole session path (client, inner TLS, the
// stand-in server's relay, client) on loopback, against the same bytes sent as bare binary
// messages over the same two relay sockets through the same server. Prints frames per second
// and MB/s of both and the path's share of the bare rate.
#include "bench/session_bench.h"
#include "tests/e2e/session_pair.h"
#include "tests/support/test_environment.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

namespace {

using krv::bench::packetOf;
using krv::bench::spinUntil;

// Fragments and back-pressure as the client uses them.
constexpr qsizetype kMessageSize = 8192;
constexpr qint64 kQueueLimit = 32767;

krv::test::SessionPair* pair = nullptr;
std::map<long, double> pathRates;
std::map<long, double> bareRates;

void SessionPath(benchmark::State& state)
{
    krv::bench::carryDesktopPackets(state, *pair);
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
    krv::bench::RateReporter reporter("SessionPath", pathRates, bareRates);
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
