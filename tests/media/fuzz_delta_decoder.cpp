// Any bytes given to the delta decoder are either applied or refused with the decoder's whole
// state unchanged, and the pointer drawn over whatever was accepted stays inside the picture.
// The first input byte selects the session modes: bit 0 extended, bit 1 high resolution.
#include "media/delta_decoder.h"
#include "media/delta_encoder.h"

#include "tests/media/delta_test_support.h"

#include <QGuiApplication>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr QSize kSeedSize(130, 70);

void silence(QtMsgType, QMessageLogContext const&, QString const&) {}

// A decoder holding a picture (id 2) and a shown colour pointer, so that every record type can apply.
krv::DeltaDecoder const& seeded()
{
    static krv::DeltaDecoder const decoder = [] {
        krv::DeltaDecoder out;
        krv::DeltaEncoder encoder;
        QImage const picture = krv::test::desktopPicture(kSeedSize, 1);
        out.apply(encoder.frame(picture, false, nullptr, true, true), true, true);
        out.apply(encoder.frame(picture, false, nullptr, true, true), true, true);
        krv::PointerShape const shape{krv::PointerShape::color, QSize(2, 2),
                                      QByteArray::fromHex("0000ff80"
                                                          "00ff00ff"
                                                          "ff000040"
                                                          "ffffff00")};
        out.apply(krv::DeltaEncoder::shape(shape, QSize(5, 3)), true, true);
        out.apply(krv::DeltaEncoder::cursor(QPoint(-2, 60), true), true, true);
        return out;
    }();
    return decoder;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(silence);
    static QGuiApplication app(*argc, *argv);
    if (seeded().lastFrameId() != 2 || !seeded().pointerVisible())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    bool const deltaV2 = (data[0] & 1) != 0;
    bool const highResolution = deltaV2 && (data[0] & 2) != 0;
    QByteArray const record(reinterpret_cast<char const*>(data + 1), qsizetype(size - 1));
    krv::DeltaDecoder decoder = seeded();
    krv::test::DecoderState const before = krv::test::DecoderState::of(decoder);
    krv::DeltaResult const result = decoder.apply(record, deltaV2, highResolution);
    if (result == krv::DeltaResult::rejected && !(krv::test::DecoderState::of(decoder) == before))
        std::abort();
    if (result == krv::DeltaResult::keyframeNeeded &&
        (!decoder.awaitingKeyframe() || decoder.lastFrameId() != before.lastFrameId ||
         decoder.picture().constBits() != seeded().picture().constBits()))
        std::abort();
    QImage const rendered = decoder.rendered();
    if (rendered.size() != decoder.picture().size() || decoder.picture().format() != QImage::Format_RGB32)
        std::abort();
    return 0;
}
