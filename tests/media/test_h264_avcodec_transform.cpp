// The stand-in decoder transform over libavcodec, driven through the transform interface the
// way the viewer's decoder drives it.
#include "platform/h264_avcodec_transform.h"

#include "tests/media/h264_test_encoder.h"
#include "tests/support/test_environment.h"

#include <QtTest>

#include <cstring>

using krv::H264Transform;
using krv::MediaBuffer;
using krv::MediaGuid;
using krv::MediaSample;
using krv::MediaType;
using krv::test::H264TestEncoder;
namespace status = krv::status;

namespace {

// Keeps the activation object alive beside the transform it produced. A value with both pointers
// null stands for a failed set-up, so callers test `transform` before they use it.
struct Opened {
    std::shared_ptr<krv::TransformActivate> activate;
    std::shared_ptr<H264Transform> transform;
};

// A transform set up for H.264 of `size` in and NV12 of `size` out, streaming.
Opened openFor(QSize size)
{
    Opened out;
    out.activate = krv::createAvcodecH264Activate();
    if (!out.activate || status::failed(out.activate->activateObject(out.transform)))
        return {};
    MediaType input;
    input.setMajorType(MediaGuid::video);
    input.setSubtype(MediaGuid::h264);
    input.setFrameSize(std::uint32_t(size.width()), std::uint32_t(size.height()));
    std::unique_ptr<MediaType> output;
    // The input type goes first because the output types on offer follow from it, and streaming
    // begins once both are set. The chain stops at the first failure, so `*output` is read only
    // after outputAvailableType has succeeded.
    if (status::failed(out.transform->setInputType(0, input)) ||
        status::failed(out.transform->outputAvailableType(0, 0, output)) ||
        status::failed(out.transform->setOutputType(0, *output)) ||
        status::failed(out.transform->processMessage(krv::MediaMessage::beginStreaming, 0)))
        return {};
    return out;
}

krv::Status feed(H264Transform& transform, krv::H264Frame const& unit)
{
    auto buffer = std::make_shared<MediaBuffer>(std::uint32_t(unit.data.size()));
    std::memcpy(buffer->data(), unit.data.constData(), size_t(unit.data.size()));
    // The number of valid bytes is set apart from the buffer's allocated size, so the copy alone
    // does not tell the transform how much to read.
    buffer->setCurrentLength(std::uint32_t(unit.data.size()));
    MediaSample sample;
    sample.addBuffer(buffer);
    sample.setSampleTime(unit.timestamp);
    return transform.processInput(0, sample);
}

} // namespace

class TestH264AvcodecTransform : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void offersOneNv12TypeAtTheInputSize();
    void macroblockRowsBeyondTheSizeAreCropped();
    void anotherPictureSizeIsAStreamChange();
};

void TestH264AvcodecTransform::offersOneNv12TypeAtTheInputSize()
{
    Opened const opened = openFor(QSize(320, 240));
    QVERIFY(opened.transform);
    std::unique_ptr<MediaType> type;
    QCOMPARE(opened.transform->outputAvailableType(0, 0, type), status::kOk);
    QCOMPARE(type->subtype(), MediaGuid::nv12);
    QCOMPARE(type->frameSize(), QSize(320, 240));
    // Index 1 is one past the single NV12 type, which is how a caller walking the list learns that
    // it has ended.
    QCOMPARE(opened.transform->outputAvailableType(0, 1, type), status::kMfNoMoreTypes);
    // No Direct3D here: the attribute is absent and the manager message is refused.
    krv::MediaAttributes* attributes = nullptr;
    QCOMPARE(opened.transform->attributes(attributes), status::kOk);
    std::uint32_t aware = 7;
    QCOMPARE(attributes->getUInt32(krv::MediaAttribute::d3d11Aware, aware), status::kMfAttributeNotFound);
    QVERIFY(status::failed(opened.transform->processMessage(krv::MediaMessage::setD3DManager, 0)));
}

void TestH264AvcodecTransform::macroblockRowsBeyondTheSizeAreCropped()
{
    // A stream coded at 1088 lines, as a decoder may report 1080p, into a transform set for 1080.
    H264TestEncoder encoder(QSize(1920, 1088), H264TestEncoder::Profile::baseline);
    QVERIFY(encoder.ok());
    Opened const opened = openFor(QSize(1920, 1080));
    QVERIFY(opened.transform);
    // Luma 235 left of column 960 and 16 right of it, so a single byte shows which half of which
    // row it came from.
    krv::H264Frame const unit = encoder.encode(235, 16, 960);
    QCOMPARE(feed(*opened.transform, unit), status::kOk);
    std::shared_ptr<MediaSample> sample;
    QCOMPARE(opened.transform->processOutput(0, sample), status::kOk);
    std::int64_t time = -1;
    QCOMPARE(sample->sampleTime(time), status::kOk);
    QCOMPARE(time, unit.timestamp);
    std::shared_ptr<MediaBuffer> buffer;
    QCOMPARE(sample->bufferByIndex(0, buffer), status::kOk);
    // 1920 * 1080 is 2073600 luma bytes, and the half-size chroma plane brings the NV12 total to
    // 3110400. The 8 extra coded rows (1088 - 1080) must add nothing to either plane.
    qsizetype const luma = 1920 * 1080;
    QCOMPARE(qsizetype(buffer->currentLength()), luma * 3 / 2);
    std::uint8_t const* data = buffer->data();
    // Offset 1079 * 1920 + 10 is column 10 of row 1079. If the 8 cropped rows were still in the
    // buffer, the byte at `luma` below would be column 0 of row 1080, a luma value of 235 instead
    // of the neutral chroma 128.
    QCOMPARE(int(data[1079 * 1920 + 10]), 235);   // the last kept row, left part
    QCOMPARE(int(data[luma - 1]), 16);            // the last luma byte, right part
    QCOMPARE(int(data[luma]), 128);               // chroma starts right after 1080 rows
    // One unit gives one picture, so a second pull has to ask for input instead of repeating the
    // first.
    QCOMPARE(opened.transform->processOutput(0, sample), status::kMfTransformNeedMoreInput);
}

void TestH264AvcodecTransform::anotherPictureSizeIsAStreamChange()
{
    H264TestEncoder encoder(QSize(1280, 720), H264TestEncoder::Profile::baseline);
    QVERIFY(encoder.ok());
    Opened const opened = openFor(QSize(1920, 1080));
    QVERIFY(opened.transform);
    // The unit is accepted although its size differs from the types that were set. The mismatch
    // shows up when output is pulled.
    QCOMPARE(feed(*opened.transform, encoder.encode(16, 16, 0)), status::kOk);
    std::shared_ptr<MediaSample> sample;
    QCOMPARE(opened.transform->processOutput(0, sample), status::kMfTransformStreamChange);
    std::unique_ptr<MediaType> type;
    // After the change, the type on offer follows the stream and no longer the 1920 by 1080 given
    // as input type.
    QCOMPARE(opened.transform->outputAvailableType(0, 0, type), status::kOk);
    QCOMPARE(type->frameSize(), QSize(1280, 720));
    // The held picture comes out once a fitting output type is set.
    QCOMPARE(opened.transform->setOutputType(0, *type), status::kOk);
    // No second unit is fed, so this sample can only be the picture that the stream change held
    // up.
    QCOMPARE(opened.transform->processOutput(0, sample), status::kOk);
    std::shared_ptr<MediaBuffer> buffer;
    QCOMPARE(sample->bufferByIndex(0, buffer), status::kOk);
    // 1280 * 720 * 3 / 2 is 1382400 bytes, so the buffer is sized for the new type and not for
    // 1080p.
    QCOMPARE(buffer->currentLength(), 1280u * 720u * 3u / 2u);
}

KRV_TEST_MAIN(TestH264AvcodecTransform)
#include "test_h264_avcodec_transform.moc"
