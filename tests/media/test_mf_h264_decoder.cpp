/*
 * Drives MfH264Decoder through open, submit and close, first against a scripted fake platform and
 * then against the system platform with streams from a real encoder. The fake is installed before
 * each test and removed after it; a test scripts its transform or makes a chosen call fail, then
 * checks the returned pictures, the error text and the call counts. Units carry timestamps derived
 * from their sequence numbers, and pictures are matched to units by those timestamps. The
 * real-stream tests take the fake away first, so they must not set expectations on it.
 */
#include "media/mf_h264_decoder.h"

#include "platform/h264_transform.h"
#include "tests/fakes/fake_h264_transform.h"
#include "tests/media/h264_test_encoder.h"
#include "tests/media/h264_test_support.h"
#include "tests/media/reordered_streams.h"
#include "tests/support/test_environment.h"

#include <QtTest>

#include <algorithm>
#include <functional>
#include <thread>

using krv::DecodedVideo;
using krv::H264Frame;
using krv::MediaBuffer;
using krv::MediaCall;
using krv::MfH264Decoder;
using krv::test::FakeH264Transform;
using krv::test::FakeMediaPlatform;
using krv::test::H264TestEncoder;
namespace status = krv::status;

namespace {

QSize const kSize(64, 48);
// A full luma plane of 3072 bytes plus 1536 bytes of interleaved chroma, 4608 in all. The layout
// tests go just below and just above this length.
constexpr std::uint32_t kPictureBytes = 64 * 48 * 3 / 2;

// The timestamp is the sequence number times 1000, so unit 2 is expected back as the picture with
// time 2000. Tests rely on this to name pictures by time alone.
H264Frame unit(quint64 sequence, bool keyframe = false)
{
    qint64 const timestamp = qint64(sequence) * 1000;
    return keyframe ? krv::test::keyframeUnit(kSize, sequence, timestamp)
                    : krv::test::deltaUnit(kSize, sequence, timestamp);
}

// The time has to equal that of a unit still pending in the decoder. Any other value makes submit
// fail with "unexpected pts".
FakeH264Transform::Output picture(qint64 time)
{
    return {FakeH264Transform::Output::picture, time, 0};
}

FakeH264Transform::Output streamChange()
{
    return {FakeH264Transform::Output::streamChange, 0, 0};
}

FakeH264Transform::Output needMoreInput()
{
    return {FakeH264Transform::Output::needMoreInput, 0, 0};
}

// Keeps the order in which the decoder returned the pictures, so a comparison checks order as well
// as content.
QList<qint64> timestamps(QList<DecodedVideo> const& out)
{
    QList<qint64> times;
    for (DecodedVideo const& video : out)
        times.append(video.timestamp);
    return times;
}

// The profile_idc of the first sequence parameter set in the unit.
int profileOf(QByteArray const& data)
{
    // The length 4 is given because the literal holds zero bytes, at which a plain C string would
    // end. 0x67 is the NAL header of a sequence parameter set, and the byte after it is
    // profile_idc: 66 for baseline, 77 for main.
    qsizetype const at = data.indexOf(QByteArray("\x00\x00\x01\x67", 4));
    // Gives -1 when there is no parameter set or when the data ends right after its header, so a
    // comparison with a real profile fails instead of reading past the end.
    return at < 0 || at + 4 >= data.size() ? -1 : std::uint8_t(data[at + 4]);
}

// Makes a non-IDR slice's payload garbage after its first two bytes, keeping its start code
// and NAL header.
H264Frame scrambled(H264Frame frame)
{
    // Searching for the three-byte start code also finds the four-byte form, whose last three
    // bytes are the same. The search goes on from at + 3, past the code just found.
    for (qsizetype at = frame.data.indexOf(QByteArray("\x00\x00\x01", 3)); at >= 0;
         at = frame.data.indexOf(QByteArray("\x00\x00\x01", 3), at + 3)) {
        // The low five bits of the NAL header are the unit type, and 1 is a slice of a non-IDR
        // picture. Parameter sets and IDR slices are passed over, so a unit without such a slice
        // comes back unchanged.
        if (at + 3 < frame.data.size() && (frame.data[at + 3] & 0x1F) == 1) {
            // at + 3 is the header and at + 4 and at + 5 are the two payload bytes kept, hence the
            // start at at + 6. For i = 10, 370 ^ 0x5A is 0x128, with 0x10 set 0x138, stored as
            // 0x38. The set bit keeps every written byte from being zero, so the garbage cannot
            // form a start code.
            for (qsizetype i = at + 6; i < frame.data.size(); ++i)
                frame.data[i] = char(((i * 37) ^ 0x5A) | 0x10);
            // The garbage runs to the end of the unit and has overwritten whatever followed this
            // slice, so there is nothing further to look for.
            break;
        }
    }
    return frame;
}

} // namespace

using Setup = std::function<void(FakeMediaPlatform&)>;

// Qt Test runs init and cleanup around each test function and each of its data rows, so rows do
// not share scripts, failures or call counts. Functions ending in `_data` supply the rows for the
// test of the same name.
class TestMfH264Decoder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void openFailures_data();
    void openFailures();
    void submitFailures_data();
    void submitFailures();
    void notAcceptingPullsThenRetries();
    void streamChangeInTheMiddleOfAPull();
    void pullPassLimit();
    void pendingTimestampBounds();
    void droppedPicturesLeaveNoLastingTimestamps();
    void samplesTheCallerAllocates();
    void conversion_data();
    void conversion();
    void closeTearsDownInOrder();
    void availableDependsOnTheApartment();

    void realStreams_data();
    void realStreams();
    void reorderedStreams_data();
    void reorderedStreams();
    void realStreamSurvivesGarbageSlices();

private:
    // Opens for kSize and feeds keyframe 1 (time 1000), whose picture the transform keeps back.
    bool openWithOneUnitPending(MfH264Decoder& decoder)
    {
        QList<DecodedVideo> out;
        // With echo off the fake takes the unit but gives no picture for it, so time 1000 stays
        // pending in the decoder. Echo is turned on again even if a step failed, because callers
        // expect later units to give their own pictures.
        fake_->transform().setEcho(false);
        bool const ok = decoder.open(kSize, false) && decoder.submit(unit(1, true), out) && out.isEmpty();
        fake_->transform().setEcho(true);
        return ok;
    }

    // Owned by the fixture, not by the platform it is installed in. It stays valid until cleanup
    // even in tests that uninstall it halfway.
    FakeMediaPlatform* fake_ = nullptr;
};

// The fake has to be in place before a test constructs or opens a decoder, since the tests never
// hand one to the decoder directly.
void TestMfH264Decoder::init()
{
    fake_ = new FakeMediaPlatform;
    krv::MediaPlatform::setInstanceForTesting(fake_);
}

void TestMfH264Decoder::cleanup()
{
    // Uninstalled before it is deleted, so the platform pointer does not refer to freed memory at
    // any moment. Tests that already passed null get here too, and passing it again changes
    // nothing.
    krv::MediaPlatform::setInstanceForTesting(nullptr);
    delete fake_;
    fake_ = nullptr;
}

// Each row breaks one step of open and names the text expected for it: the step, then the status
// as hexadecimal. The rows follow the order of the steps, so a row also shows that the earlier
// steps had passed.
void TestMfH264Decoder::openFailures_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("gpu");
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("error");

    // `after` is the number of calls of that kind that still succeed before one fails. The lambda
    // captures by copy because it is stored in the test table and runs long after this function
    // has returned.
    auto failing = [](MediaCall call, krv::Status result, int after = 0) {
        return Setup([=](FakeMediaPlatform& fake) { fake.fail(call, result, after); });
    };
    Setup const none = [](FakeMediaPlatform&) {};
    QTest::newRow("1921 wide") << QSize(1921, 1080) << false << none << "size 0x80070057";
    QTest::newRow("721 high") << QSize(1280, 721) << false << none << "size 0x80070057";
    // 1922 is even, unlike 1921 and 721 above, so this row tests the width limit apart from odd
    // sizes. 1920 by 1080 itself opens in realStreams.
    QTest::newRow("1922 wide") << QSize(1922, 1080) << false << none << "size 0x80070057";
    QTest::newRow("empty") << QSize(0, 0) << false << none << "size 0x80070057";
    // A thread already in the other kind of apartment gets a text of its own, while any other COM
    // failure is reported as plain "COM" in the next row.
    QTest::newRow("apartment") << kSize << false << failing(MediaCall::initializeCom, status::kRpcChangedMode)
                               << "COM apartment 0x80010106";
    QTest::newRow("COM") << kSize << false << failing(MediaCall::initializeCom, status::kOutOfMemory)
                         << "COM 0x8007000e";
    QTest::newRow("MFStartup") << kSize << false << failing(MediaCall::startup, status::kFail) << "MFStartup 0x80004005";
    QTest::newRow("enumerate") << kSize << false << failing(MediaCall::enumerate, status::kFail) << "enumerate 0x80004005";
    QTest::newRow("no decoder") << kSize << false << Setup([](FakeMediaPlatform& f) { f.offerNoDecoder(true); })
                                << "no decoder 0x80004001";
    QTest::newRow("activate") << kSize << false << failing(MediaCall::activateObject, status::kOutOfMemory)
                              << "activate 0x8007000e";
    QTest::newRow("attributes") << kSize << false << failing(MediaCall::attributes, status::kFail)
                                << "attributes 0x80004005";
    // The request for GPU output is refused at the awareness check. The next row makes the
    // transform claim awareness, which lets open get one step further, to the device.
    QTest::newRow("not D3D11 aware") << kSize << true << none << "not D3D11 aware 0x80004001";
    QTest::newRow("no D3D11 device") << kSize << true
                                     << Setup([](FakeMediaPlatform& f) { f.transform().setD3D11Aware(true); })
                                     << "D3D11 device 0x887a0004";
    QTest::newRow("stream ids") << kSize << false << failing(MediaCall::streamIds, status::kFail)
                                << "stream ids 0x80004005";
    QTest::newRow("input type") << kSize << false << failing(MediaCall::createMediaType, status::kOutOfMemory)
                                << "input type 0x8007000e";
    QTest::newRow("major") << kSize << false << failing(MediaCall::setMajorType, status::kFail) << "major 0x80004005";
    QTest::newRow("subtype") << kSize << false << failing(MediaCall::setSubtype, status::kFail) << "subtype 0x80004005";
    QTest::newRow("frame size") << kSize << false << failing(MediaCall::setFrameSize, status::kFail) << "size 0x80004005";
    QTest::newRow("fps") << kSize << false << failing(MediaCall::setFrameRate, status::kFail) << "fps 0x80004005";
    QTest::newRow("interlace") << kSize << false << failing(MediaCall::setInterlaceMode, status::kFail)
                               << "interlace 0x80004005";
    QTest::newRow("set input") << kSize << false << failing(MediaCall::setInputType, status::kMfInvalidMediaType)
                               << "set input 0xc00d36b4";
    QTest::newRow("available output") << kSize << false << failing(MediaCall::outputAvailableType, status::kFail)
                                      << "available output 0x80004005";
    // 64 by 64 has the right width but not the height of 64 by 48, so a match on one dimension is
    // not enough.
    QTest::newRow("no NV12 at the size")
        << kSize << false << Setup([](FakeMediaPlatform& f) { f.transform().setStreamSizes({QSize(64, 64)}); })
        << "no matching NV12 output 0x80004005";
    // The refusal of a single type is not reported with its own status 0xc00d36b4. The search just
    // ends without a usable type and gives the general 0x80004005.
    QTest::newRow("refused output types")
        << kSize << false << failing(MediaCall::setOutputType, status::kMfInvalidMediaType)
        << "no matching NV12 output 0x80004005";
    QTest::newRow("begin") << kSize << false << failing(MediaCall::processMessage, status::kFail) << "begin 0x80004005";
    // The first processMessage call is the one for "begin", so letting one call pass puts the
    // failure on the second, "start".
    QTest::newRow("start") << kSize << false << failing(MediaCall::processMessage, status::kFail, 1)
                           << "start 0x80004005";
}

void TestMfH264Decoder::openFailures()
{
    QFETCH(QSize, size);
    QFETCH(bool, gpu);
    QFETCH(Setup, setup);
    QFETCH(QString, error);
    // Applied before open, so that the injected failure is already waiting when open reaches its
    // step.
    setup(*fake_);
    MfH264Decoder decoder;
    QVERIFY(!decoder.open(size, gpu));
    QCOMPARE(decoder.error(), error);

    // The failed open left the decoder closed and the thread's COM state balanced.
    QList<DecodedVideo> out;
    // This unit is valid for kSize, so its refusal comes from the decoder being closed and not
    // from the unit.
    QVERIFY(!decoder.submit(krv::test::keyframeUnit(kSize), out));
    QCOMPARE(decoder.error(), QStringLiteral("input bounds 0x80070057"));
    krv::MediaPlatform& system = krv::MediaPlatform::system();
    // COM answers S_OK only when the thread is not initialized yet. A count left over from the
    // failed open would give S_FALSE or a changed-mode error, so comparing with kOk catches both.
    QCOMPARE(system.initializeCom(krv::ComApartment::singleThreaded), status::kOk);
    system.uninitializeCom();
}

// Rows follow one submit from the input checks through building the input sample, feeding it,
// pulling output and reading the picture. The decoder is already open for kSize when a row's setup
// runs.
void TestMfH264Decoder::submitFailures_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<H264Frame>("frame");
    QTest::addColumn<QString>("error");

    auto failing = [](MediaCall call, krv::Status result, int after = 0) {
        return Setup([=](FakeMediaPlatform& fake) { fake.fail(call, result, after); });
    };
    auto transform = [](std::function<void(FakeH264Transform&)> edit) {
        return Setup([=](FakeMediaPlatform& fake) { edit(fake.transform()); });
    };
    H264Frame const key = unit(1, true);
    // A well-formed keyframe in every respect except that its size is not the one the decoder was
    // opened for.
    H264Frame otherSize = krv::test::keyframeUnit(QSize(64, 64), 1, 1000);
    H264Frame invalid = key;
    // The data still holds a keyframe, so the flag now contradicts it and the unit breaks the
    // record rules.
    invalid.keyframe = false;

    QTest::newRow("other size") << Setup() << otherSize << "input bounds 0x80070057";
    QTest::newRow("invalid unit") << Setup() << invalid << "input bounds 0x80070057";
    QTest::newRow("sample") << failing(MediaCall::createSample, status::kOutOfMemory) << key << "sample 0x8007000e";
    QTest::newRow("buffer") << failing(MediaCall::createMemoryBuffer, status::kOutOfMemory) << key
                            << "buffer 0x8007000e";
    QTest::newRow("lock") << failing(MediaCall::lock, status::kFail) << key << "lock 0x80004005";
    QTest::newRow("unlock") << failing(MediaCall::unlock, status::kFail) << key << "unlock 0x80004005";
    QTest::newRow("length") << failing(MediaCall::setCurrentLength, status::kInvalidArgument) << key
                            << "length 0x80070057";
    QTest::newRow("add") << failing(MediaCall::addBuffer, status::kFail) << key << "add 0x80004005";
    QTest::newRow("time") << failing(MediaCall::setSampleTime, status::kFail) << key << "time 0x80004005";
    QTest::newRow("duration") << failing(MediaCall::setSampleDuration, status::kFail) << key << "duration 0x80004005";
    QTest::newRow("decode input") << failing(MediaCall::processInput, 0xC00D36B2) << key << "decode input 0xc00d36b2";
    QTest::newRow("still not accepting")
        << transform([](FakeH264Transform& t) {
               // One refusal is normal: submit pulls output and tries again, as
               // notAcceptingPullsThenRetries shows. Only the second refusal in a row is an error,
               // so the script needs two.
               t.scriptInput(status::kMfNotAccepting);
               t.scriptInput(status::kMfNotAccepting);
           })
        << key << "decode input 0xc00d36b5";
    QTest::newRow("output info") << failing(MediaCall::outputStreamInfo, status::kFail) << key
                                 << "output info 0x80004005";
    QTest::newRow("decode output") << failing(MediaCall::processOutput, 0xC00D36B2) << key
                                   << "decode output 0xc00d36b2";
    QTest::newRow("missing sample")
        << transform([](FakeH264Transform& t) { t.scriptOutput({FakeH264Transform::Output::noSample, 0, 0}); })
        << key << "missing sample 0x80004005";
    // The fake reads the input sample's time first.
    QTest::newRow("output pts") << failing(MediaCall::sampleTime, status::kMfNoSampleTimestamp, 1) << key
                                << "output pts 0xc00d36e4";
    // Unit 1 is the only one pending, with time 1000, so 999 belongs to no unit.
    QTest::newRow("unexpected pts") << transform([](FakeH264Transform& t) { t.scriptOutput(picture(999)); }) << key
                                    << "unexpected pts 0x80004005";
    QTest::newRow("output buffer") << failing(MediaCall::bufferByIndex, status::kFail) << key
                                   << "output buffer 0x80004005";
    // The first lock and unlock belong to filling the input buffer. Letting one call pass moves
    // the failure to the output buffer, which reports the same step text.
    QTest::newRow("output lock") << failing(MediaCall::lock, status::kFail, 1) << key << "lock 0x80004005";
    QTest::newRow("output unlock") << failing(MediaCall::unlock, status::kFail, 1) << key << "unlock 0x80004005";
    // 4606 bytes where 4608 are needed: accepting them would mean reading past the end of the
    // picture's data.
    QTest::newRow("short picture") << transform([](FakeH264Transform& t) { t.setPictureLength(kPictureBytes - 2); })
                                   << key << "NV12 output layout 0x80004005";
    // In a two-dimensional buffer the length is checked under a different text, and here a length
    // that is too large, 4610 instead of 4608, is refused as well.
    QTest::newRow("2-D layout") << transform([](FakeH264Transform& t) {
        t.setBufferKind(MediaBuffer::Kind::twoDimensional);
        t.setPictureLength(kPictureBytes + 2);
    }) << key << "unexpected NV12 layout 0x80004005";
    // Two-dimensional buffers are read through a contiguous copy instead of a plain lock, so these
    // two failures can be reached only with that buffer kind.
    QTest::newRow("contiguous length") << Setup([](FakeMediaPlatform& f) {
        f.transform().setBufferKind(MediaBuffer::Kind::twoDimensional);
        f.fail(MediaCall::contiguousLength, status::kFail);
    }) << key << "contiguous length 0x80004005";
    QTest::newRow("copy NV12") << Setup([](FakeMediaPlatform& f) {
        f.transform().setBufferKind(MediaBuffer::Kind::twoDimensional);
        f.fail(MediaCall::contiguousCopyTo, status::kFail);
    }) << key << "copy NV12 0x80004005";
    // The decoder was opened without GPU output, so a picture in a DXGI buffer is an error even
    // though the transform produced it.
    QTest::newRow("GPU sample") << transform([](FakeH264Transform& t) { t.setBufferKind(MediaBuffer::Kind::dxgi); })
                                << key << "unexpected GPU sample 0x80004005";
    // One byte above 16 MiB. samplesTheCallerAllocates shows that exactly 16 MiB is still
    // accepted, so the two tests together pin the limit.
    QTest::newRow("output allocation")
        << transform([](FakeH264Transform& t) { t.setCallerAllocates(true, 16u * 1024 * 1024 + 1); }) << key
        << "output allocation 0x80004005";
    // The input sample and buffer come first; the caller-allocated output ones second.
    QTest::newRow("output sample") << Setup([](FakeMediaPlatform& f) {
        f.transform().setCallerAllocates(true);
        f.fail(MediaCall::createSample, status::kOutOfMemory, 1);
    }) << key << "sample 0x8007000e";
    QTest::newRow("output memory") << Setup([](FakeMediaPlatform& f) {
        f.transform().setCallerAllocates(true);
        f.fail(MediaCall::createMemoryBuffer, status::kOutOfMemory, 1);
    }) << key << "buffer 0x8007000e";
    // Adding the buffer to the output sample is reported as "add buffer", and adding it to the
    // input sample as "add". The text therefore tells the two sides apart.
    QTest::newRow("add buffer") << Setup([](FakeMediaPlatform& f) {
        f.transform().setCallerAllocates(true);
        f.fail(MediaCall::addBuffer, status::kFail, 1);
    }) << key << "add buffer 0x80004005";
    // Open succeeded with the old types; the new ones are searched during the pull. Neither 32 by
    // 32 nor 128 by 48 is 64 by 48, so the change cannot be completed.
    QTest::newRow("stream change without NV12") << transform([](FakeH264Transform& t) {
        t.scriptOutput(streamChange());
        t.setStreamSizes({QSize(32, 32), QSize(128, 48)});
    }) << key << "no matching NV12 output 0x80004005";
}

void TestMfH264Decoder::submitFailures()
{
    QFETCH(Setup, setup);
    QFETCH(H264Frame, frame);
    QFETCH(QString, error);
    MfH264Decoder decoder;
    QVERIFY(decoder.open(kSize, false));
    // The setup runs after open so that its failure hits submit and not a step of open. Rows with
    // nothing to inject hold an empty function, and calling one would throw.
    if (setup)
        setup(*fake_);
    // The list starts with one stale entry, which shows that submit empties it even on the paths
    // that fail before any decoding.
    QList<DecodedVideo> out{DecodedVideo{}};
    QVERIFY(!decoder.submit(frame, out));
    QVERIFY(out.isEmpty());
    QCOMPARE(decoder.error(), error);
    // The decoder stays open for the caller to close.
    QCOMPARE(fake_->shutdowns(), 0);
}

void TestMfH264Decoder::notAcceptingPullsThenRetries()
{
    MfH264Decoder decoder;
    QList<DecodedVideo> out;
    QVERIFY(openWithOneUnitPending(decoder));
    FakeH264Transform& transform = fake_->transform();

    // The refused unit waits for the first unit's picture to be pulled, then goes in.
    transform.setEcho(true);
    // The script covers one full round: unit 2 is refused, the pull returns picture 1000 and then
    // ends on needMoreInput. The second try is accepted and the echo supplies picture 2000, so one
    // submit returns two pictures.
    transform.scriptInput(status::kMfNotAccepting);
    transform.scriptOutput(picture(1000));
    transform.scriptOutput(needMoreInput());
    QVERIFY2(decoder.submit(unit(2), out), qPrintable(decoder.error()));
    QCOMPARE(timestamps(out), (QList<qint64>{1000, 2000}));
    QCOMPARE(transform.acceptedInputs(), 2);
    // Three calls for two accepted units: unit 1, the refused try of unit 2 and its repeat.
    QCOMPARE(fake_->calls(MediaCall::processInput), 3);
    // Media Foundation counts time in units of 100 ns, so 333333 is one frame at 30 per second
    // (10000000 / 30, rounded down).
    QCOMPARE(transform.lastDuration(), 333333);
    // The clean point mark follows the unit's keyframe flag: absent for the delta unit 2, set for
    // keyframe 3 below.
    QVERIFY(!transform.lastCleanPoint());
    QVERIFY(decoder.submit(unit(3, true), out));
    QVERIFY(transform.lastCleanPoint());
}

void TestMfH264Decoder::streamChangeInTheMiddleOfAPull()
{
    MfH264Decoder decoder;
    QList<DecodedVideo> out;
    QVERIFY(openWithOneUnitPending(decoder));
    FakeH264Transform& transform = fake_->transform();
    // After the first picture the types change; the second type offered is the one that fits.
    transform.setStreamSizes({QSize(32, 32), kSize});
    // Once these two entries are used up the echo takes over and gives picture 2000. The pull has
    // to carry on after the change and keep picture 1000, which it had already collected.
    transform.scriptOutput(picture(1000));
    transform.scriptOutput(streamChange());
    int const setsBefore = fake_->calls(MediaCall::setOutputType);
    QVERIFY2(decoder.submit(unit(2), out), qPrintable(decoder.error()));
    QCOMPARE(timestamps(out), (QList<qint64>{1000, 2000}));
    // A single set means that the 32 by 32 type was passed over by its size, without being tried
    // on the transform.
    QCOMPARE(fake_->calls(MediaCall::setOutputType), setsBefore + 1);
    QCOMPARE(out.last().image.size(), kSize);
    // No streaming messages were sent again.
    QCOMPARE(transform.messages().size(), std::size_t(2));
}

// Each scripted output uses up one pass. 30 changes, the picture and the closing needMoreInput
// make exactly 32; with 31 changes the closing answer would be the 33rd, so the pull fails
// although the picture had already come out.
void TestMfH264Decoder::pullPassLimit()
{
    // A pull may take 32 passes; one that is not done after the 32nd fails.
    for (int changes : {30, 31}) {
        MfH264Decoder decoder;
        QVERIFY(decoder.open(kSize, false));
        FakeH264Transform& transform = fake_->transform();
        // With echo off the fake adds no outputs of its own, so the number of passes is exactly
        // the length of the script.
        transform.setEcho(false);
        for (int i = 0; i < changes; ++i)
            transform.scriptOutput(streamChange());
        transform.scriptOutput(picture(1000));
        transform.scriptOutput(needMoreInput());
        QList<DecodedVideo> out;
        bool const ok = decoder.submit(unit(1, true), out);
        QCOMPARE(ok, changes == 30);
        if (!ok)
            QCOMPARE(decoder.error(), QStringLiteral("output limit 0x80004005"));
        else
            QCOMPARE(timestamps(out), QList<qint64>{1000});
        // The fake outlives the decoder of this round, so its echo setting would otherwise carry
        // over.
        transform.setEcho(true);
    }
}

void TestMfH264Decoder::pendingTimestampBounds()
{
    MfH264Decoder decoder;
    QVERIFY(decoder.open(kSize, false));
    FakeH264Transform& transform = fake_->transform();
    QList<DecodedVideo> out;
    // Feeds units `first` to `last`, each giving back its own picture when `echo` says so;
    // returns the first unit refused, or 0.
    auto feed = [&](quint64 first, quint64 last, std::function<bool(quint64)> const& echo) {
        // Only unit 1 is a keyframe. `out` holds the pictures of the last submit alone, so checks
        // after this helper see nothing from the earlier units.
        for (quint64 n = first; n <= last; ++n) {
            transform.setEcho(echo(n));
            if (!decoder.submit(unit(n, n == 1), out))
                return n;
        }
        transform.setEcho(true);
        return quint64(0);
    };
    auto const never = [](quint64) { return false; };
    auto const always = [](quint64) { return true; };

    // 16 units go in, the 16th with 15 pending; the 17th, with 16 pending, is refused.
    QCOMPARE(feed(1, 17, never), quint64(17));
    QCOMPARE(decoder.error(), QStringLiteral("input bounds 0x80070057"));
    // The count stays at 16, so the 17th unit was turned away before it reached the transform.
    QCOMPARE(transform.acceptedInputs(), 16);

    // A picture held back while the pictures of 16 later units come out first is still
    // expected; one that 17 later pictures overtook is taken for dropped, and its timestamp
    // is no longer pending.
    for (quint64 overtaking : {15, 16, 17}) {
        // Closing drops the timestamps that are pending, which lets every round start again from
        // unit 1 with the same times.
        decoder.close();
        QVERIFY(decoder.open(kSize, false));
        QCOMPARE(feed(1, 1, never), quint64(0));
        // For 16 this feeds units 2 to 17, each returning its own picture while 1000 stays
        // pending. Unit 18 then brings the late picture 1000 followed by its own, 18000. For 17 it
        // is unit 19 that brings the late picture, whose time has been given up by then.
        QCOMPARE(feed(2, 1 + overtaking, always), quint64(0));
        transform.scriptOutput(picture(1000));
        bool const late = decoder.submit(unit(2 + overtaking), out);
        QCOMPARE(late, overtaking <= 16);
        if (late)
            QCOMPARE(timestamps(out), (QList<qint64>{1000, qint64(2 + overtaking) * 1000}));
        else
            QCOMPARE(decoder.error(), QStringLiteral("unexpected pts 0x80004005"));
    }

    // Pictures come back in any order while they are pending.
    decoder.close();
    QVERIFY(decoder.open(kSize, false));
    QCOMPARE(feed(1, 3, never), quint64(0));
    transform.scriptOutput(picture(3000));
    transform.scriptOutput(picture(1000));
    transform.scriptOutput(picture(2000));
    transform.scriptOutput(needMoreInput());
    // Unit 4 gives no picture of its own, so the three pictures below come from the script alone
    // and must match units 1 to 3.
    transform.setEcho(false);
    QVERIFY2(decoder.submit(unit(4), out), qPrintable(decoder.error()));
    QCOMPARE(timestamps(out), (QList<qint64>{3000, 1000, 2000}));
    // Each timestamp counts once.
    transform.scriptOutput(picture(1000));
    // Time 1000 was removed when its picture came out above, so a second picture with that time is
    // an error even though unit 1 really was fed.
    QVERIFY(!decoder.submit(unit(5), out));
    QCOMPARE(decoder.error(), QStringLiteral("unexpected pts 0x80004005"));
}

void TestMfH264Decoder::droppedPicturesLeaveNoLastingTimestamps()
{
    // A decoder that drops the picture of every third unit: each dropped timestamp stays
    // pending only until later pictures overtook it, so a long stream never reaches the bound.
    MfH264Decoder decoder;
    QVERIFY(decoder.open(kSize, false));
    FakeH264Transform& transform = fake_->transform();
    QList<DecodedVideo> out;
    // Two of every three units give pictures, so 17 overtaking pictures take 25 units. Unit 3 is
    // given up at unit 28, and by then units 6 to 27 have added 8 more, which makes about 9
    // dropped timestamps pending at once. If none were given up, 16 would be pending after unit 48
    // and unit 49 would be refused.
    for (quint64 n = 1; n <= 300; ++n) {
        bool const dropped = n % 3 == 0;
        transform.setEcho(!dropped);
        QVERIFY2(decoder.submit(unit(n, n == 1), out), qPrintable(QString::number(n) + ": " + decoder.error()));
        QCOMPARE(timestamps(out), dropped ? QList<qint64>{} : QList<qint64>{qint64(n) * 1000});
    }
}

void TestMfH264Decoder::samplesTheCallerAllocates()
{
    // Announced sizes below, at and far above the picture's: the buffer is at least the picture.
    for (std::uint32_t announced : {0u, kPictureBytes, 16u * 1024 * 1024}) {
        MfH264Decoder decoder;
        QVERIFY(decoder.open(kSize, false));
        // Set after open, so the decoder has to ask for the announced size while it pulls and
        // cannot rely on what it saw when opening. An announced 0 must still lead to a buffer of
        // 4608 bytes.
        fake_->transform().setCallerAllocates(true, announced);
        fake_->transform().setColour(235, 128, 128);
        QList<DecodedVideo> out;
        QVERIFY2(decoder.submit(unit(1, true), out), qPrintable(decoder.error()));
        QCOMPARE(out.size(), 1);
        // Luma 235 with neutral chroma converts to full white, which shows that the picture really
        // arrived in the buffer the caller supplied.
        QCOMPARE(out[0].image.pixel(5, 5), 0xFFFFFFFFu);
        QVERIFY(!decoder.gpuOutput());
    }
}

void TestMfH264Decoder::conversion_data()
{
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("u");
    QTest::addColumn<int>("v");
    QTest::addColumn<MediaBuffer::Kind>("kind");
    QTest::addColumn<quint32>("rgb");
    QTest::newRow("black") << 16 << 128 << 128 << MediaBuffer::Kind::memory << 0xFF000000u;
    QTest::newRow("white") << 235 << 128 << 128 << MediaBuffer::Kind::memory << 0xFFFFFFFFu;
    QTest::newRow("white, 2-D buffer") << 235 << 128 << 128 << MediaBuffer::Kind::twoDimensional << 0xFFFFFFFFu;
    // Red clamps high, blue clamps low.
    QTest::newRow("red") << 81 << 90 << 240 << MediaBuffer::Kind::memory << 0xFFFF1800u;
    // Luma below 16 counts as 16.
    QTest::newRow("below black") << 10 << 200 << 50 << MediaBuffer::Kind::memory << 0xFF001A98u;
    // (126 - 16) * 255 / 219 is 128.08, stored as 0x80. This row checks the scale between the two
    // ends, where clamping cannot hide a wrong factor.
    QTest::newRow("grey") << 126 << 128 << 128 << MediaBuffer::Kind::memory << 0xFF808080u;
}

void TestMfH264Decoder::conversion()
{
    QFETCH(int, y);
    QFETCH(int, u);
    QFETCH(int, v);
    QFETCH(MediaBuffer::Kind, kind);
    QFETCH(quint32, rgb);
    MfH264Decoder decoder;
    QVERIFY(decoder.open(kSize, false));
    // The colour and the buffer kind are set on the transform after open, so both act on the
    // picture of the one unit fed below.
    fake_->transform().setColour(std::uint8_t(y), std::uint8_t(u), std::uint8_t(v));
    fake_->transform().setBufferKind(kind);
    QList<DecodedVideo> out;
    QVERIFY2(decoder.submit(unit(1, true), out), qPrintable(decoder.error()));
    QCOMPARE(out.size(), 1);
    QImage const& image = out[0].image;
    QCOMPARE(image.size(), kSize);
    QCOMPARE(image.format(), QImage::Format_RGB32);
    // The first pixel, the last one and one with an odd column inside, so a wrong stride or a lost
    // last row or column would show.
    for (QPoint p : {QPoint(0, 0), QPoint(63, 47), QPoint(31, 20)})
        QCOMPARE(image.pixel(p), rgb);
}

void TestMfH264Decoder::closeTearsDownInOrder()
{
    MfH264Decoder decoder;
    QVERIFY(decoder.open(kSize, false));
    QList<DecodedVideo> out;
    // No unit has time 5, so submit fails and leaves an error behind. Close is thus tested on a
    // decoder in the failed state, not on one that ended normally.
    fake_->transform().scriptOutput(picture(5));
    QVERIFY(!decoder.submit(unit(1, true), out));
    QVERIFY(!decoder.error().isEmpty());
    decoder.close();
    QVERIFY(decoder.error().isEmpty());
    using M = krv::MediaMessage;
    // The first two messages come from open and the last two from close. Flush comes before
    // endStreaming, so held pictures are thrown away while the transform is still streaming.
    QCOMPARE(fake_->transform().messages(),
             (std::vector<M>{M::beginStreaming, M::startOfStream, M::flush, M::endStreaming}));
    QCOMPARE(fake_->shutdowns(), 1);
    // The same decoder opens again and decodes.
    QVERIFY(decoder.open(kSize, false));
    QVERIFY(decoder.submit(unit(1, true), out));
    QCOMPARE(timestamps(out), QList<qint64>{1000});
}

void TestMfH264Decoder::availableDependsOnTheApartment()
{
    // With the fake gone, available() asks the real platform, whose answer depends on the COM
    // state of the calling thread.
    krv::MediaPlatform::setInstanceForTesting(nullptr);
    // An apartment belongs to a thread, so every case gets a fresh one and cannot inherit the
    // state of the test thread or of another case. The join comes before `result` is read.
    auto onThread = [](std::function<bool()> body) {
        bool result = false;
        std::thread([&] { result = body(); }).join();
        return result;
    };
    krv::MediaPlatform& system = krv::MediaPlatform::system();
    QVERIFY(onThread([] { return MfH264Decoder::available(); }));
    // A thread in a single-threaded apartment cannot enter the multithreaded one, so the answer
    // there is no, even where a decoder exists.
    QVERIFY(!onThread([&] {
        system.initializeCom(krv::ComApartment::singleThreaded);
        bool const available = MfH264Decoder::available();
        system.uninitializeCom();
        return available;
    }));
    // Already in the multithreaded apartment: available, and the thread's count stays balanced.
    QVERIFY(onThread([&] {
        system.initializeCom(krv::ComApartment::multithreaded);
        bool const available = MfH264Decoder::available();
        system.uninitializeCom();
        // Asking for the other kind of apartment is the probe: it gives kOk only if the count went
        // back to zero. Had available() kept one initialization, the thread would still be
        // multithreaded and this call would fail.
        bool const free = system.initializeCom(krv::ComApartment::singleThreaded) == status::kOk;
        system.uninitializeCom();
        return available && free;
    }));
}

void TestMfH264Decoder::realStreams_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<H264TestEncoder::Profile>("profile");
    QTest::newRow("baseline 720p") << QSize(1280, 720) << H264TestEncoder::Profile::baseline;
    QTest::newRow("main 720p") << QSize(1280, 720) << H264TestEncoder::Profile::main;
    QTest::newRow("baseline 1080p") << QSize(1920, 1080) << H264TestEncoder::Profile::baseline;
    QTest::newRow("main 1080p") << QSize(1920, 1080) << H264TestEncoder::Profile::main;
}

void TestMfH264Decoder::realStreams()
{
    QFETCH(QSize, size);
    QFETCH(H264TestEncoder::Profile, profile);
    // From here on the decoder uses the system platform. The fixture still owns the fake, and
    // cleanup deletes it.
    krv::MediaPlatform::setInstanceForTesting(nullptr);
    H264TestEncoder encoder(size, profile);
    QVERIFY2(encoder.ok(), "libavcodec has no working libx264 encoder");
    MfH264Decoder decoder;
    QVERIFY2(decoder.open(size, false), qPrintable(decoder.error()));

    int const w = size.width();
    int const h = size.height();
    // The luma of the left and right halves next to the colours they must become: 16 is black and
    // 235 is white.
    struct Shot {
        std::uint8_t left, right;
        quint32 leftRgb, rightRgb;
    };
    // Only the first picture is a keyframe, so the later ones test delta decoding. The halves
    // change on their own and then swap, so a picture repeated from the step before would be
    // noticed.
    QList<Shot> const shots{{16, 16, 0xFF000000u, 0xFF000000u},
                            {235, 235, 0xFFFFFFFFu, 0xFFFFFFFFu},
                            {16, 235, 0xFF000000u, 0xFFFFFFFFu},
                            {235, 16, 0xFFFFFFFFu, 0xFF000000u},
                            {16, 235, 0xFF000000u, 0xFFFFFFFFu}};
    for (int i = 0; i < shots.size(); ++i) {
        H264Frame const frame = encoder.encode(shots[i].left, shots[i].right, w / 2, i);
        QVERIFY(!frame.data.isEmpty());
        QCOMPARE(frame.keyframe, i == 0);
        // Each unit passes the receive checks, the 1080p parameter sets with their bottom crop.
        H264Frame parsed;
        // The packed and parsed copy is what gets decoded below, so the test covers the record
        // format on the way as well.
        QVERIFY(krv::unpackH264(krv::packH264(frame), parsed));
        if (frame.keyframe)
            QCOMPARE(profileOf(frame.data), profile == H264TestEncoder::Profile::main ? 77 : 66);
        QList<DecodedVideo> out;
        QVERIFY2(decoder.submit(parsed, out), qPrintable(decoder.error()));
        // One picture for each unit, at once: these streams have no reordering, so a picture held
        // back would be a delay the viewer sees.
        QCOMPARE(out.size(), 1);
        QCOMPARE(out[0].timestamp, frame.timestamp);
        QImage const& image = out[0].image;
        QCOMPARE(image.size(), size);
        // The rows lie near the top, inside, and near the bottom; for 1080 lines they are 4, 270
        // and 1075. The columns keep well away from the split at w / 2, where lossy coding may
        // blur the edge and an exact comparison would fail.
        for (int y : {4, h / 4, h - 5}) {
            QCOMPARE(image.pixel(8, y), shots[i].leftRgb);
            QCOMPARE(image.pixel(w - 9, y), shots[i].rightRgb);
        }
    }
    QVERIFY(!decoder.gpuOutput());
}

// The rows give the number of B-frames and whether feeding starts at a later keyframe.
void TestMfH264Decoder::reorderedStreams_data()
{
    krv::test::addReorderedStreamRows();
}

// Streams whose B-frames make pictures come back in presentation order, not in the order
// their units were fed.
void TestMfH264Decoder::reorderedStreams()
{
    QFETCH(int, bFrames);
    QFETCH(bool, joinLater);
    krv::MediaPlatform::setInstanceForTesting(nullptr);
    std::vector<H264TestEncoder::Coded> units = krv::test::reorderedStream(bFrames);
    QVERIFY2(!units.empty(), "libavcodec has no working libx264 encoder");
    QCOMPARE(int(units.size()), krv::test::kReorderedStreamPictures);
    // Main profile is required here, since baseline has no B-frames and could not produce a
    // reordered stream.
    QCOMPARE(profileOf(units.front().unit.data), 77);
    // A viewer that joins (or resyncs) starts at a later keyframe.
    units.erase(units.begin(), units.begin() + qsizetype(krv::test::firstFedUnit(units, joinLater)));
    // Decoding has to start on a keyframe, because delta units refer to pictures that a late
    // joiner never received.
    QVERIFY(!units.empty() && units.front().unit.keyframe);

    MfH264Decoder decoder;
    QVERIFY2(decoder.open(krv::test::kReorderedStreamSize, false), qPrintable(decoder.error()));
    // Runs beside the decoder to show that the order of these units, with its later start for a
    // joining viewer, also passes the receive check.
    krv::H264ReceiveOrder order;
    // Maps a fed timestamp to the number of the picture its unit carries. Units are fed in coding
    // order, so the picture number cannot be worked out from the position in the loop.
    QMap<qint64, int> pictureOfFed;
    QList<int> shown;
    // Kept in the order of return. It serves the check for duplicates and, at the end, the test of
    // whether the timestamps came back sorted.
    QList<qint64> returned;
    for (H264TestEncoder::Coded const& coded : units) {
        QCOMPARE(order.accept(coded.unit, nullptr), krv::ReceiveVerdict::accepted);
        pictureOfFed.insert(coded.unit.timestamp, coded.picture);
        QList<DecodedVideo> out;
        QVERIFY2(decoder.submit(coded.unit, out),
                 qPrintable(QStringLiteral("unit %1: %2").arg(coded.unit.sequence).arg(decoder.error())));
        for (DecodedVideo const& video : out) {
            // A timestamp that was fed, once, with the picture of the unit that carried it.
            QVERIFY(pictureOfFed.contains(video.timestamp));
            QVERIFY(!returned.contains(video.timestamp));
            returned.append(video.timestamp);
            // The number is read from the decoded image itself, so a right picture under a wrong
            // timestamp fails here.
            QCOMPARE(krv::test::pictureNumberOf(video.image), pictureOfFed.value(video.timestamp));
            shown.append(pictureOfFed.value(video.timestamp));
        }
    }
    // Every picture in presentation order, from the first fed on; only the last few stay in
    // the decoder, held back for reordering.
    int const first = units.front().picture;
    // At most bFrames pictures may still be held back when the units run out. With no B-frames
    // every picture must have come out.
    QVERIFY2(shown.size() >= int(units.size()) - bFrames, qPrintable(QString::number(shown.size())));
    // The numbers must run on from the first one without a gap, so a lost picture, a swap or a
    // repeat all fail at the first place where they differ.
    for (int i = 0; i < shown.size(); ++i)
        QCOMPARE(shown[i], first + i);
    // With B-frames the timestamps really came back out of feed order.
    QCOMPARE(!std::is_sorted(returned.begin(), returned.end()), bFrames > 0);
}

void TestMfH264Decoder::realStreamSurvivesGarbageSlices()
{
    krv::MediaPlatform::setInstanceForTesting(nullptr);
    QSize const size(320, 240);
    // With 4 as the last argument, the first unit and the fifth are keyframes. The three units
    // between them are delta units, whose slices scrambled() can damage.
    H264TestEncoder encoder(size, H264TestEncoder::Profile::baseline, 4);
    QVERIFY(encoder.ok());
    MfH264Decoder decoder;
    QVERIFY(decoder.open(size, false));
    QList<DecodedVideo> out;
    QVERIFY(decoder.submit(encoder.encode(16, 16, 0), out));
    QCOMPARE(out.size(), 1);

    // Slices whose bytes are garbage either decode to something or fail with a step's text;
    // the decoder stays usable and the next keyframe shows the right picture.
    QRegularExpression const stepText(QStringLiteral("^[A-Za-z0-9 ]+ 0x[0-9a-f]{1,8}$"));
    for (int i = 1; i < 4; ++i) {
        H264Frame const broken = scrambled(encoder.encode(235, 235, 0, i));
        // Start codes and NAL headers are intact, so the unit still meets the record rules.
        // Without this check a refusal by the input test could pass for a decoding failure.
        QVERIFY(krv::validH264Frame(broken));
        // Both outcomes are allowed, as libraries differ in how much damage they conceal. What is
        // fixed is the form of the error and that a failed submit returns no pictures.
        if (!decoder.submit(broken, out)) {
            QVERIFY2(stepText.match(decoder.error()).hasMatch(), qPrintable(decoder.error()));
            QVERIFY(out.isEmpty());
        }
    }
    H264Frame const key = encoder.encode(235, 235, 0);
    // A copy that breaks the record rules (no leading start code) is refused before it reaches
    // the decoder, which then takes the real one.
    H264Frame noStartCode = key;
    // The third byte belongs to the start code in both of its forms: 00 00 01 becomes 00 00 02,
    // and 00 00 00 01 becomes 00 00 02 01.
    noStartCode.data[2] = '\x02';
    QVERIFY(!decoder.submit(noStartCode, out));
    QCOMPARE(decoder.error(), QStringLiteral("input bounds 0x80070057"));
    // Recovery depends on this being a keyframe. A delta unit would build on the damaged pictures,
    // and its colours could not be foretold.
    QVERIFY(key.keyframe);
    QVERIFY2(decoder.submit(key, out), qPrintable(decoder.error()));
    QCOMPARE(out.size(), 1);
    // The timestamp ties the picture to this keyframe and not to one left over from the damaged
    // units.
    QCOMPARE(out[0].timestamp, key.timestamp);
    QCOMPARE(out[0].image.pixel(100, 100), 0xFFFFFFFFu);
}

KRV_TEST_GUI_MAIN(TestMfH264Decoder)
#include "test_mf_h264_decoder.moc"
