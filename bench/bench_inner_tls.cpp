// What the inner channel costs over the bare cipher under it, for 8192-byte desktop records with
// both ends in one process. Each iteration carries one record through the channel (the host's
// "KVF1" record sealed into a TLS 1.3 record, then opened and checked by the viewer) and seals
// and opens the very bytes TLS seals for it with bare AES-128-GCM, timing the two apart, so both
// figures come from the same moments of a shared machine. Both sides count the 8192 payload
// bytes of a record and report the median time per record over several rounds. The channel's
// time per record is steady within a process but depends on where the process's memory lies, so
// the comparison runs in several processes of its own and the medians over them are printed with
// each process's figures. Also the time of a whole handshake and of an EC-JPAKE exchange.
#include "security/desktop_chunks.h"
#include "security/inner_tls_records.h"
#include "tests/security/inner_tls_pair.h"
#include "tests/security/session_pake_exchange.h"

#include <QCoreApplication>
#include <QProcess>

#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr qsizetype kPayload = krv::kDesktopFragmentSize;
// A TLS 1.3 record: a 5-byte header, which is also the additional data of the seal, then the
// sealed inner plaintext (the "KVF1" record, one content-type byte and the padding mbedtls adds
// up to a multiple of 16), then a 16-byte tag.
constexpr qsizetype kTlsHeader = 5;
constexpr qsizetype kTlsTag = 16;
constexpr int kRounds = 5;
constexpr char kCompared[] = "InnerChannelAgainstAesGcm_8192";
// The comparison runs in processes of its own, each with a memory layout of its own.
constexpr int kProcesses = 7;
constexpr int kChildTimeoutMs = 300000;
constexpr char kOneProcess[] = "--compare-in-this-process";
constexpr char kComparisonTag[] = "comparison";

using Clock = std::chrono::steady_clock;

double nanosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    auto const middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Bare AES-128-GCM, keyed once: seals `sealedSize` bytes with a TLS record header as additional
// data and a fresh nonce per record, then opens them again.
class BareCipher {
public:
    explicit BareCipher(qsizetype sealedSize)
        : plain_(std::size_t(sealedSize), '\x3C'), sealed_(plain_.size(), '\0'), opened_(plain_.size(), '\0')
    {
        std::array<unsigned char, 16> key{};
        key.fill(0x5A);
        mbedtls_gcm_init(&seal_);
        mbedtls_gcm_init(&open_);
        qsizetype const onWire = sealedSize + kTlsTag;
        header_ = {0x17, 0x03, 0x03, static_cast<unsigned char>(onWire >> 8),
                   static_cast<unsigned char>(onWire & 0xFF)};
        ready_ = mbedtls_gcm_setkey(&seal_, MBEDTLS_CIPHER_ID_AES, key.data(), 128) == 0 &&
                 mbedtls_gcm_setkey(&open_, MBEDTLS_CIPHER_ID_AES, key.data(), 128) == 0;
    }
    ~BareCipher()
    {
        mbedtls_gcm_free(&open_);
        mbedtls_gcm_free(&seal_);
    }
    BareCipher(BareCipher const&) = delete;
    BareCipher& operator=(BareCipher const&) = delete;

    bool sealAndOpen()
    {
        ++sequence_;
        std::memcpy(nonce_.data() + 4, &sequence_, sizeof(sequence_));
        auto const* plain = reinterpret_cast<unsigned char const*>(plain_.data());
        auto* sealed = reinterpret_cast<unsigned char*>(sealed_.data());
        return ready_ &&
               mbedtls_gcm_crypt_and_tag(&seal_, MBEDTLS_GCM_ENCRYPT, plain_.size(), nonce_.data(), nonce_.size(),
                                         header_.data(), header_.size(), plain, sealed, tag_.size(),
                                         tag_.data()) == 0 &&
               mbedtls_gcm_auth_decrypt(&open_, sealed_.size(), nonce_.data(), nonce_.size(), header_.data(),
                                        header_.size(), tag_.data(), tag_.size(), sealed,
                                        reinterpret_cast<unsigned char*>(opened_.data())) == 0;
    }
    char const* opened() const { return opened_.data(); }

private:
    std::string plain_;
    std::string sealed_;
    std::string opened_;
    mbedtls_gcm_context seal_;
    mbedtls_gcm_context open_;
    std::array<unsigned char, kTlsHeader> header_{};
    std::array<unsigned char, 12> nonce_{};
    std::array<unsigned char, kTlsTag> tag_{};
    std::uint64_t sequence_ = 0;
    bool ready_ = false;
};

// One record through the channel; the bytes it put on the wire, or -1 when it was lost.
qsizetype carryRecord(krv::test::InnerTlsPair& pair, QByteArray const& payload, QByteArray& received)
{
    int flags = 0;
    if (!pair.host.sendDesktopChunk(payload, krv::kWholeFragment))
        return -1;
    QByteArray const wire = pair.host.takeWire();
    if (!pair.viewer.feed(wire) || !pair.viewer.receiveDesktopChunk(received, flags) || received.size() != kPayload)
        return -1;
    return wire.size();
}

void InnerChannelAgainstAesGcm_8192(benchmark::State& state)
{
    krv::test::InnerTlsPair pair;
    if (!pair.begin() || !pair.handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    QByteArray const payload(kPayload, '\x3C');
    QByteArray received;
    // The bytes one record puts on the wire tell how many TLS seals; the bare cipher seals as many.
    qsizetype const wire = carryRecord(pair, payload, received);
    qsizetype const sealed = wire - kTlsHeader - kTlsTag;
    if (sealed < krv::InnerTlsRecords::kHeaderSize + kPayload) {
        state.SkipWithError("record lost");
        return;
    }
    BareCipher cipher(sealed);
    std::vector<double> channelNs;
    std::vector<double> cipherNs;
    bool channelFirst = true;
    for (auto _ : state) {
        auto const throughChannel = [&] {
            auto const start = Clock::now();
            bool const carried = carryRecord(pair, payload, received) == wire;
            channelNs.push_back(nanosecondsSince(start));
            benchmark::DoNotOptimize(received.constData());
            return carried;
        };
        auto const throughCipher = [&] {
            auto const start = Clock::now();
            bool const carried = cipher.sealAndOpen();
            cipherNs.push_back(nanosecondsSince(start));
            benchmark::DoNotOptimize(cipher.opened());
            return carried;
        };
        // Which goes first alternates, so that neither always finds the caches as the other left them.
        bool const carried = channelFirst ? throughChannel() && throughCipher() : throughCipher() && throughChannel();
        channelFirst = !channelFirst;
        if (!carried) {
            state.SkipWithError("record lost");
            return;
        }
    }
    double const channel = median(channelNs);
    double const bare = median(cipherNs);
    state.counters["channel_us"] = channel / 1e3;
    state.counters["aes_gcm_us"] = bare / 1e3;
    state.counters["channel_MBps"] = channel > 0 ? double(kPayload) * 1e3 / channel : 0;
    state.counters["aes_gcm_MBps"] = bare > 0 ? double(kPayload) * 1e3 / bare : 0;
    state.counters["ratio"] = bare > 0 ? channel / bare : 0;
    state.counters["sealed_bytes"] = double(sealed);
}
BENCHMARK(InnerChannelAgainstAesGcm_8192)->Repetitions(kRounds)->MinTime(0.5);

void InnerChannel_Handshake(benchmark::State& state)
{
    for (auto _ : state) {
        krv::test::InnerTlsPair pair;
        if (!pair.begin() || !pair.handshake()) {
            state.SkipWithError("handshake failed");
            return;
        }
    }
}
BENCHMARK(InnerChannel_Handshake)->Unit(benchmark::kMillisecond);

void JpakeExchange(benchmark::State& state)
{
    QByteArray const pinA(32, '\xA1');
    QByteArray const pinB(32, '\xB2');
    for (auto _ : state) {
        krv::test::Exchange exchange;
        if (!exchange.run() || exchange.viewer.takeTransportKey(3, pinA, pinB).size() != 32 ||
            exchange.host.takeTransportKey(3, pinA, pinB).size() != 32) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
}
BENCHMARK(JpakeExchange)->Unit(benchmark::kMillisecond);

// Keeps the counters of the compared benchmark's median over its rounds.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs)
            if (run.run_name.function_name == kCompared && run.run_type == Run::RT_Aggregate &&
                run.aggregate_name == "median")
                medians_ = run.counters;
        ConsoleReporter::ReportRuns(runs);
    }
    double median(char const* counter) const
    {
        auto const found = medians_.find(counter);
        return found == medians_.end() ? 0.0 : double(found->second);
    }

private:
    benchmark::UserCounters medians_;
};

// One process's comparison: the medians over its rounds.
struct Comparison {
    double channelUs = 0;
    double cipherUs = 0;
    double ratio = 0;
    double sealedBytes = 0;
};

// Runs only the compared benchmark and prints its medians on one tagged line for the parent.
int compareInThisProcess(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter, std::string("^") + kCompared);
    std::printf("%s %f %f %f %f\n", kComparisonTag, reporter.median("channel_us"), reporter.median("aes_gcm_us"),
                reporter.median("ratio"), reporter.median("sealed_bytes"));
    return 0;
}

// The comparison run in a process of its own (a fresh memory layout); false when it failed.
bool compareInChildProcess(Comparison& comparison)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QLatin1String(kOneProcess), QStringLiteral("--benchmark_color=false")});
    if (!child.waitForFinished(kChildTimeoutMs) || child.exitCode() != 0)
        return false;
    for (QByteArray const& line : child.readAllStandardOutput().split('\n')) {
        QList<QByteArray> const words = line.mid(line.indexOf(kComparisonTag)).split(' ');
        if (words.size() == 5 && words[0] == kComparisonTag) {
            comparison = Comparison{words[1].toDouble(), words[2].toDouble(), words[3].toDouble(), words[4].toDouble()};
            return comparison.ratio > 0;
        }
    }
    return false;
}

double median(std::vector<Comparison> const& comparisons, double Comparison::*figure)
{
    std::vector<double> values;
    for (Comparison const& comparison : comparisons)
        values.push_back(comparison.*figure);
    return median(values);
}

void printComparisons(std::vector<Comparison> const& comparisons)
{
    if (comparisons.empty())
        return;
    auto const rate = [](double microseconds) { return microseconds > 0 ? double(kPayload) / microseconds : 0.0; };
    std::printf("\nPer record of %lld payload bytes, both sides seal and open the same %.0f bytes (the %lld-byte "
                "\"KVF1\" record, TLS's content-type byte and padding) with %lld bytes of additional data.\n"
                "inner channel: records, TLS 1.3 and the wire hand-over, both ends in one process; bare: AES-128-GCM "
                "keyed once. MB/s count the payload on both sides.\n"
                "Each process: medians of %d rounds of one loop that alternates the two. The channel's time per "
                "record depends on where a process's memory lies (steady within a process, not between processes), "
                "so the comparison runs in %d processes of its own.\n",
                static_cast<long long>(kPayload), comparisons.front().sealedBytes,
                static_cast<long long>(krv::InnerTlsRecords::kHeaderSize + kPayload),
                static_cast<long long>(kTlsHeader), kRounds, kProcesses);
    std::printf("%-8s  %-24s  %-24s  %s\n", "process", "inner channel us  MB/s", "bare AES-GCM us  MB/s",
                "inner channel / bare, time per record");
    for (std::size_t i = 0; i < comparisons.size(); ++i)
        std::printf("%-8zu  %8.2f  %8.1f        %8.2f  %8.1f        %.2f\n", i + 1, comparisons[i].channelUs,
                    rate(comparisons[i].channelUs), comparisons[i].cipherUs, rate(comparisons[i].cipherUs),
                    comparisons[i].ratio);
    double const channel = median(comparisons, &Comparison::channelUs);
    double const cipher = median(comparisons, &Comparison::cipherUs);
    std::printf("%-8s  %8.2f  %8.1f        %8.2f  %8.1f        %.2f (median of the processes' ratios)\n", "median",
                channel, rate(channel), cipher, rate(cipher), median(comparisons, &Comparison::ratio));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], kOneProcess) == 0)
        return compareInThisProcess(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::vector<Comparison> comparisons;
    for (int process = 0; process < kProcesses; ++process) {
        Comparison comparison;
        if (!compareInChildProcess(comparison)) {
            std::fprintf(stderr, "the comparison failed in process %d\n", process + 1);
            return 1;
        }
        comparisons.push_back(comparison);
    }
    benchmark::ConsoleReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter, "^(InnerChannel_Handshake|JpakeExchange)$");
    printComparisons(comparisons);
    benchmark::Shutdown();
    return 0;
}
