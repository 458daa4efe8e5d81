// Decrypted bytes from a viewer, read by the host's record receiver in fragments of fuzzed
// sizes. The first byte picks the session: bits 0-3 the fragment size - 1, bit 4 markers
// instead of desktop records, bit 5 keyframe requests, bit 6 input, bit 7 the control right.
// Every record delivered must be exactly the bytes consumed for it and keep the host's rules.
#include "input/remote_input.h"
#include "security/desktop_chunks.h"
#include "security/inner_tls_records.h"

#include "core/byte_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using krv::InnerTlsRecords;

// Aborts instead of using assert, so the checks also hold in builds that define NDEBUG, and a
// failed one stops the run as a crash.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    std::uint8_t const mode = data[0];
    krv::InnerRecordPolicy policy;
    policy.viewer = false;
    policy.desktop = (mode & 0x10) == 0;
    policy.keyframeRequests = (mode & 0x20) != 0;
    policy.input = (mode & 0x40) != 0;
    // 15 differs from 5 in bits 2 and 8. The marker check below relies on bit 8: 15 & 8 is 8 and
    // allows kind 8, while 5 & 8 is 0 and forbids it.
    policy.rights = (mode & 0x80) != 0 ? 15 : 5;
    InnerTlsRecords records(policy);

    QByteArrayView const stream(reinterpret_cast<char const*>(data) + 1, qsizetype(size) - 1);
    qsizetype const fragment = (mode & 0x0F) + 1;
    // How much of the stream has arrived so far; the source hands out bytes only up to here, so
    // consumed never passes it.
    qsizetype available = 0;
    qsizetype consumed = 0;
    InnerTlsRecords::Source const source = [&](char* buffer, qsizetype maximum) -> qsizetype {
        require(maximum >= 1 && maximum <= InnerTlsRecords::kReadBlock);
        qsizetype const count = std::min(maximum, available - consumed);
        if (count <= 0)
            return InnerTlsRecords::kPending;
        std::memcpy(buffer, stream.data() + consumed, std::size_t(count));
        consumed += count;
        return count;
    };

    // Where the current record began. It moves only after a complete record, so one that arrives
    // over several fragments is still compared whole.
    qsizetype recordStart = 0;
    while (true) {
        // With fragments of 4 and a stream of 10 bytes this goes 4, 8, 10.
        available = std::min(available + fragment, stream.size());
        InnerTlsRecords::Result result = InnerTlsRecords::Result::Complete;
        // One fragment can complete several records, so they are drained until the receiver stops
        // before more bytes are made available.
        while (result == InnerTlsRecords::Result::Complete) {
            std::uint32_t const before = records.receiveSequence();
            QString reason;
            if (policy.desktop) {
                QByteArray payload;
                int flags = -1;
                result = records.receiveDesktop(source, payload, flags, reason);
                if (result != InnerTlsRecords::Result::Complete)
                    break;
                krv::RemoteInput event;
                bool const keyframe = payload == krv::kKeyframeRequest;
                require(flags == krv::kWholeFragment);
                require((keyframe && policy.keyframeRequests) ||
                        (policy.input && krv::RemoteInput::unpack(payload, event)));
                QByteArray expected;
                krv::ByteWriter(expected)
                    .bytes(InnerTlsRecords::kDesktopMagic)
                    .u8(std::uint8_t(flags))
                    .u32(before + 1)
                    .u16(std::uint16_t(payload.size()))
                    .bytes(payload);
                // The comparison also catches reading ahead: a single byte taken beyond the record
                // would make this slice longer than the expected one.
                require(stream.sliced(recordStart, consumed - recordStart) == expected);
            } else {
                int kind = -1;
                unsigned int sequence = 0;
                result = records.receiveMarker(source, kind, sequence, reason);
                if (result != InnerTlsRecords::Result::Complete)
                    break;
                require(kind == 2 || kind == 4 || (kind == 8 && (policy.rights & 8) != 0));
                require(sequence == before + 1 && consumed - recordStart == InnerTlsRecords::kMarkerSize);
            }
            require(records.receiveSequence() == before + 1);
            recordStart = consumed;
        }
        // Tested after the drain, so that the last fragment, or an empty stream, still gets one
        // receive call.
        if (result == InnerTlsRecords::Result::Failed || available == stream.size())
            break;
    }
    return 0;
}
