// Feeds a client's byte stream to the frame scanner in the chunks the input gives: the scanner
// must reach the same decision on the same byte however the stream is split, a refusal must
// stop on a second header byte without the mask bit, nothing passes after a refusal, and the
// ends of the units Qt reads in one go fall on the same bytes however the stream is split.
#include "core/client_frame_scanner.h"

#include "tests/support/fuzz_input.h"

#include <cstdint>

namespace {

using krv::ClientFrameScanner;
using krv::fuzz::require;

QByteArray const kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";

QByteArray frame(quint8 first, QByteArray const& payload, bool masked)
{
    QByteArray out(1, char(first));
    char const maskBit = masked ? char(0x80) : char(0);
    if (payload.size() < 126) {
        out.append(char(maskBit | char(payload.size())));
    } else {
        out.append(char(maskBit | 126));
        out.append(char(payload.size() >> 8)).append(char(payload.size()));
    }
    if (masked)
        out.append("\x01\x02\x03\x04", 4);
    return out + payload;
}

void writeSeeds(QString const& folder)
{
    using krv::fuzz::encodeMessages;
    using krv::fuzz::writeSeed;
    QByteArray const text = frame(0x81, "hello", true);
    QByteArray const large = frame(0x82, QByteArray(300, 'z'), true);
    writeSeed(folder, QStringLiteral("masked"), encodeMessages(0, {kRequest, text, large, frame(0x89, {}, true)}));
    writeSeed(folder, QStringLiteral("split"),
              encodeMessages(0, {kRequest.left(10), kRequest.mid(10) + text.left(1), text.mid(1), large.left(3),
                                 large.mid(3)}));
    writeSeed(folder, QStringLiteral("unmasked"), encodeMessages(0, {kRequest, text, frame(0x81, "oops", false)}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    krv::fuzz::recordSeedsIfAsked(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    krv::fuzz::Messages const chunks = krv::fuzz::Messages::of(data, size);
    QByteArray const stream = chunks.items.join();

    ClientFrameScanner whole;
    qsizetype const passed = whole.scan(stream);
    require(passed >= 0 && passed <= stream.size());
    require(whole.unmaskedFrameSeen() == (passed < stream.size()));
    if (whole.unmaskedFrameSeen()) {
        require((quint8(stream[passed]) & 0x80) == 0);
        require(whole.scan(stream.right(1)) == 0);
    }

    ClientFrameScanner split;
    qsizetype splitPassed = 0;
    for (QByteArray const& chunk : chunks.items) {
        qsizetype const taken = split.scan(chunk);
        require(taken >= 0 && taken <= chunk.size());
        require(taken == chunk.size() || split.unmaskedFrameSeen());
        splitPassed += taken;
    }
    require(splitPassed == passed && split.unmaskedFrameSeen() == whole.unmaskedFrameSeen());

    // Stopping at every end of a unit Qt reads in one go, chunk by chunk, passes the same bytes,
    // and the ends fall on the same bytes as in one pass over the whole stream.
    auto unitEnds = [](QList<QByteArray> const& pieces, qsizetype& total) {
        ClientFrameScanner scanner;
        QList<qsizetype> ends;
        total = 0;
        for (QByteArray const& piece : pieces) {
            qsizetype at = 0;
            while (at < piece.size() && !scanner.unmaskedFrameSeen()) {
                bool ended = false;
                qsizetype const taken = scanner.scanToUnitEnd(QByteArrayView(piece).sliced(at), ended);
                require(taken >= 0 && taken <= piece.size() - at);
                require(taken > 0 || scanner.unmaskedFrameSeen());
                at += taken;
                if (ended)
                    ends.append(total + at);
            }
            total += at;
        }
        return ends;
    };
    qsizetype unitPassed = 0;
    QList<qsizetype> const ends = unitEnds(chunks.items, unitPassed);
    qsizetype wholePassed = 0;
    require(unitPassed == passed && unitEnds({stream}, wholePassed) == ends && wholePassed == passed);
    return 0;
}
