// A viewer's delta decoder from the start of a session, fed a sequence of records as they
// arrive. After each record: a refused one changed nothing, one waiting for a keyframe kept the
// picture, an applied picture is an opaque RGB32 picture, and the pointer drawn over it keeps
// its size. The first byte selects the session modes: bit 0 extended, bit 1 high resolution.
#include "media/delta_decoder.h"
#include "media/delta_encoder.h"

#include "tests/media/delta_test_support.h"
#include "tests/support/fuzz_input.h"

#include <QGuiApplication>

#include <cstdint>
#include <cstdlib>

namespace {

using krv::fuzz::require;

void silence(QtMsgType, QMessageLogContext const&, QString const&) {}

// Records of a short session as the host's encoder writes them, in one mode.
QList<QByteArray> sessionRecords(bool deltaV2, bool highResolution, quint32 seed)
{
    krv::DeltaEncoder encoder;
    QSize const size(96, 64);
    QImage picture = krv::test::desktopPicture(size, seed);
    QList<QByteArray> records{krv::DeltaEncoder::heartbeat(),
                              encoder.frame(picture, false, nullptr, deltaV2, highResolution)};
    krv::PointerShape const shape{krv::PointerShape::color, QSize(2, 2),
                                  QByteArray::fromHex("0000ff8000ff00ffff000040ffffff00")};
    records << krv::DeltaEncoder::shape(shape, size) << krv::DeltaEncoder::cursor(QPoint(10, 20), true);
    QImage changed = picture.copy();
    changed.fill(0xFF204060u);
    records << encoder.frame(changed, false, nullptr, deltaV2, highResolution);
    QImage moved = krv::test::desktopPicture(size, seed + 1);
    records << encoder.frame(moved, false, nullptr, deltaV2, highResolution);
    records << encoder.frame(moved, true, nullptr, deltaV2, highResolution);
    records << krv::DeltaEncoder::cursor(QPoint(-1, 70), false);
    records.removeAll(QByteArray());
    return records;
}

void writeSeeds(QString const& folder)
{
    for (std::uint8_t mode : {0, 1, 3}) {
        bool const deltaV2 = (mode & 1) != 0;
        bool const high = (mode & 2) != 0;
        QList<QByteArray> const records = sessionRecords(deltaV2, high, mode + 1u);
        krv::fuzz::writeSeed(folder, QStringLiteral("session-mode%1").arg(mode),
                             krv::fuzz::encodeMessages(mode, records));
        // The same session without its first picture: everything waits for a keyframe.
        krv::fuzz::writeSeed(folder, QStringLiteral("no-keyframe-mode%1").arg(mode),
                             krv::fuzz::encodeMessages(mode, records.mid(2)));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(silence);
    static QGuiApplication app(*argc, *argv);
    krv::fuzz::recordSeedsIfAsked(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    krv::fuzz::Messages const input = krv::fuzz::Messages::of(data, size);
    bool const deltaV2 = (input.mode & 1) != 0;
    bool const highResolution = deltaV2 && (input.mode & 2) != 0;
    krv::DeltaDecoder decoder;
    for (QByteArray const& record : input.items) {
        krv::test::DecoderState const before = krv::test::DecoderState::of(decoder);
        krv::DeltaResult const result = decoder.apply(record, deltaV2, highResolution);
        switch (result) {
        case krv::DeltaResult::rejected:
            require(krv::test::DecoderState::of(decoder) == before);
            break;
        case krv::DeltaResult::keyframeNeeded:
            require(decoder.awaitingKeyframe() && decoder.lastFrameId() == before.lastFrameId &&
                    decoder.picture() == before.picture);
            break;
        case krv::DeltaResult::frameApplied:
            require(!decoder.picture().isNull() && decoder.picture().format() == QImage::Format_RGB32 &&
                    !decoder.awaitingKeyframe());
            break;
        case krv::DeltaResult::pointerMoved:
        case krv::DeltaResult::pointerShape:
        case krv::DeltaResult::heartbeat:
            require(decoder.picture() == before.picture && decoder.lastFrameId() == before.lastFrameId);
            break;
        }
        QImage const rendered = decoder.rendered();
        require(rendered.size() == decoder.picture().size());
    }
    return 0;
}
