// Throughput of the inner channel for 8192-byte desktop records (both ends in one process)
// against bare AES-128-GCM over the same record bytes, and the time of a whole EC-JPAKE
// exchange. Prints the channel's cost as a ratio to the bare cipher at the end.
#include "security/inner_tls_records.h"
#include "tests/security/inner_tls_pair.h"
#include "tests/security/session_pake_exchange.h"

#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr qsizetype kPayload = krv::InnerTlsRecords::kMaxPayload;
constexpr qsizetype kRecord = krv::InnerTlsRecords::kHeaderSize + kPayload;
constexpr char kChannelName[] = "InnerChannel_8192";
constexpr char kCipherName[] = "AesGcm_8192";

void InnerChannel_8192(benchmark::State& state)
{
    krv::test::InnerTlsPair pair;
    if (!pair.begin() || !pair.handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    QByteArray const payload(kPayload, '\x3C');
    QByteArray received;
    int flags = 0;
    for (auto _ : state) {
        pair.host.sendDesktopChunk(payload, 3);
        pair.viewer.feed(pair.host.takeWire());
        if (!pair.viewer.receiveDesktopChunk(received, flags)) {
            state.SkipWithError("record lost");
            return;
        }
        benchmark::DoNotOptimize(received.constData());
    }
    state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(InnerChannel_8192);

// What TLS adds to the bare cipher: one seal and one open of the same record bytes.
void AesGcm_8192(benchmark::State& state)
{
    std::array<unsigned char, 16> key{};
    key.fill(0x5A);
    mbedtls_gcm_context seal;
    mbedtls_gcm_context open;
    mbedtls_gcm_init(&seal);
    mbedtls_gcm_init(&open);
    std::string const plain(kRecord, '\x3C');
    std::string sealed(kRecord, '\0');
    std::string opened(kRecord, '\0');
    std::array<unsigned char, 12> iv{};
    std::array<unsigned char, 16> tag{};
    std::uint64_t counter = 0;
    if (mbedtls_gcm_setkey(&seal, MBEDTLS_CIPHER_ID_AES, key.data(), 128) != 0 ||
        mbedtls_gcm_setkey(&open, MBEDTLS_CIPHER_ID_AES, key.data(), 128) != 0)
        state.SkipWithError("set-up failed");
    for (auto _ : state) {
        ++counter;
        std::memcpy(iv.data() + 4, &counter, sizeof(counter));
        if (mbedtls_gcm_crypt_and_tag(&seal, MBEDTLS_GCM_ENCRYPT, plain.size(), iv.data(), iv.size(), nullptr, 0,
                                      reinterpret_cast<unsigned char const*>(plain.data()),
                                      reinterpret_cast<unsigned char*>(sealed.data()), tag.size(), tag.data()) != 0 ||
            mbedtls_gcm_auth_decrypt(&open, sealed.size(), iv.data(), iv.size(), nullptr, 0, tag.data(), tag.size(),
                                     reinterpret_cast<unsigned char const*>(sealed.data()),
                                     reinterpret_cast<unsigned char*>(opened.data())) != 0) {
            state.SkipWithError("seal or open failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    mbedtls_gcm_free(&open);
    mbedtls_gcm_free(&seal);
    state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(AesGcm_8192);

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

// Keeps the time per iteration of each benchmark (the median when run with repetitions), for
// the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs) {
            std::string const& name = run.run_name.function_name;
            bool const median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_.count(name)))
                seconds_[name] = run.GetAdjustedRealTime();
            if (median)
                medians_[name] = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatio() const
    {
        auto const channel = seconds_.find(kChannelName);
        auto const cipher = seconds_.find(kCipherName);
        if (channel != seconds_.end() && cipher != seconds_.end() && cipher->second > 0)
            std::printf("inner channel / bare AES-128-GCM time per 8192-byte record: %.2f\n",
                        channel->second / cipher->second);
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, bool> medians_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio();
    benchmark::Shutdown();
    return 0;
}
