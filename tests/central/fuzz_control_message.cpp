// Feeds arbitrary text to the client's control state machine in every phase: any message is
// either handled or ends in a clear failure, never a crash or undefined behaviour. The first
// input byte picks the phase, the second a set of negotiated flags, the rest is the message.
#include "central/central_client.h"
#include "tests/central/fuzz_client_home.h"

#include <cstdint>
#include <memory>

namespace krv {

struct ControlMessageProbe {
    static void receive(CentralClient& client, QString const& text) { client.receive(text); }
};

} // namespace krv

namespace {

char const* const kPhases[] = {"idle",       "connecting",       "hello",     "challenge",        "submit",
                               "recover",    "approve",          "hardware-collect", "device-challenge",
                               "needs-enrollment", "registered", "online",    "heartbeat",        "reconnect"};

// The request ids the seeds answer.
char const kRequestId[] = "00000000-0000-4000-8000-000000000001";
char const kPresenceId[] = "00000000-0000-4000-8000-000000000002";
char const kStatusId[] = "00000000-0000-4000-8000-000000000003";

struct Fixture : krv::fuzz::ClientHome {
    std::unique_ptr<krv::CentralClient> client = std::make_unique<krv::CentralClient>(*settings);
};

Fixture& fixture()
{
    // Never destroyed: the key storage it uses is a static that may go first at exit.
    static Fixture* const instance = new Fixture;
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 2)
        return 0;
    krv::CentralClient& client = *fixture().client;
    client.stopped = false;
    client.halted = false;
    client.reconnectPending = false;
    client.phase = QString::fromLatin1(kPhases[data[0] % std::size(kPhases)]);
    uint8_t const flags = data[1];
    client.deviceFirstFlow = flags & 1;
    client.sessionsAuthorized = flags & 2;
    client.presenceEnabled = flags & 4;
    client.deviceStatusV1 = flags & 8;
    client.recoveryCode = (flags & 16) ? QStringLiteral("AbcdefghijklmnopqrstuvwxyZ0123456789_-abcde") : QString();
    client.lastRequestId = QString::fromLatin1(kRequestId);
    client.presenceRequestId = (flags & 32) ? QString::fromLatin1(kPresenceId) : QString();
    client.deviceStatusRequestId = QString::fromLatin1(kStatusId);
    client.deviceStatusTarget = QStringLiteral("222333444");
    krv::ControlMessageProbe::receive(
        client, QString::fromUtf8(reinterpret_cast<char const*>(data + 2), qsizetype(size - 2)));
    client.stop();
    return 0;
}
