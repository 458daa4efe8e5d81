#include "media/video_viewer.h"

#include "platform/h264_transform.h"
#include "tests/fakes/fake_h264_transform.h"
#include "tests/media/h264_test_encoder.h"
#include "tests/media/h264_test_support.h"
#include "tests/media/observed_h264_platform.h"
#include "tests/media/reordered_streams.h"
#include "tests/support/test_environment.h"

#include <QtTest>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using krv::H264Frame;
using krv::MediaCall;
using krv::VideoViewer;
using krv::test::FakeMediaPlatform;
using State = krv::VideoViewer::Status::State;

namespace {

QSize const kSize(64, 48);
QSize const kOtherSize(64, 64);
constexpr auto kPatience = std::chrono::seconds(20);

H264Frame keyframe(quint64 sequence, QSize size = kSize)
{
    return krv::test::keyframeUnit(size, sequence, qint64(sequence) * 1000);
}

H264Frame delta(quint64 sequence, QSize size = kSize)
{
    return krv::test::deltaUnit(size, sequence, qint64(sequence) * 1000);
}

// Polls until `done` holds; generous, since a loaded machine (or a sanitizer) is slow.
bool waitFor(std::function<bool()> const& done)
{
    auto const deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The next status other than running.
VideoViewer::Status nextResult(VideoViewer& viewer)
{
    VideoViewer::Status status;
    waitFor([&] {
        status = viewer.take();
        return status.state != State::running;
    });
    return status;
}

bool sawMessage(FakeMediaPlatform& fake, krv::MediaMessage message)
{
    std::vector<krv::MediaMessage> const messages = fake.transform().messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// One unit of a scripted session: how many times the transform refuses it, and what the
// viewer publishes for it.
struct Step {
    Step() = default;
    Step(H264Frame unit, int refusals = 0, int state = State::newImage, QString message = {}, QSize imageSize = kSize)
        : unit(std::move(unit)), refusals(refusals), state(state), message(std::move(message)), imageSize(imageSize)
    {}

    H264Frame unit;
    int refusals = 0;
    int state = State::newImage;
    QString message;
    QSize imageSize = kSize;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Step>)

class TestVideoViewer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void refusesBeforeStartAndBeforeAKeyframe();
    void outcomes_data();
    void outcomes();
    void fatalHoldsUntilStart();
    void queueLimits_data();
    void queueLimits();
    void resyncDuringADecodePublishesNothing();
    void stopJoinsAndReportsStopped();
    void realStream();
    void reorderedStreams_data();
    void reorderedStreams();

private:
    FakeMediaPlatform* fake_ = nullptr;
};

void TestVideoViewer::init()
{
    fake_ = new FakeMediaPlatform;
    krv::MediaPlatform::setInstanceForTesting(fake_);
}

void TestVideoViewer::cleanup()
{
    krv::MediaPlatform::setInstanceForTesting(nullptr);
    delete fake_;
    fake_ = nullptr;
}

void TestVideoViewer::refusesBeforeStartAndBeforeAKeyframe()
{
    VideoViewer viewer;
    QCOMPARE(viewer.take().state, int(State::stopped));
    QVERIFY(!viewer.enqueue(keyframe(1)));
    viewer.start();
    QCOMPARE(viewer.take().state, int(State::running));
    QVERIFY(!viewer.enqueue(delta(1)));
    QVERIFY(viewer.enqueue(keyframe(1)));
    VideoViewer::Status const status = nextResult(viewer);
    QCOMPARE(status.state, int(State::newImage));
    QCOMPARE(status.image.size(), kSize);
    QCOMPARE(status.image.pixel(0, 0), 0xFF000000u);
    QVERIFY(!status.gpu);
    // A picture is handed out once.
    QCOMPARE(viewer.take().state, int(State::running));
    QVERIFY(viewer.take().image.isNull());
}

void TestVideoViewer::outcomes_data()
{
    QTest::addColumn<std::function<void(FakeMediaPlatform&)>>("setup");
    QTest::addColumn<std::vector<Step>>("steps");
    auto const none = [](FakeMediaPlatform&) {};
    QString const refused = QStringLiteral("decode input 0x80004005");

    QTest::newRow("pictures") << std::function<void(FakeMediaPlatform&)>(none)
                              << std::vector<Step>{{keyframe(1)}, {delta(2)}, {keyframe(3)}};
    QTest::newRow("a delta fails") << std::function<void(FakeMediaPlatform&)>(none)
                                   << std::vector<Step>{{keyframe(1)}, {delta(2), 1, State::recoverable, refused}};
    QTest::newRow("a first keyframe fails")
        << std::function<void(FakeMediaPlatform&)>(none)
        << std::vector<Step>{{keyframe(1), 1, State::fatal, refused}};
    // On an open decoder a failed keyframe gets one fresh decoder before it counts.
    QTest::newRow("a later keyframe fails once") << std::function<void(FakeMediaPlatform&)>(none)
                                                 << std::vector<Step>{{keyframe(1)}, {keyframe(2), 1}};
    QTest::newRow("a later keyframe fails twice")
        << std::function<void(FakeMediaPlatform&)>(none)
        << std::vector<Step>{{keyframe(1)}, {keyframe(2), 2, State::fatal, refused}};
    QTest::newRow("the decoder does not open")
        << std::function<void(FakeMediaPlatform&)>(
               [](FakeMediaPlatform& f) { f.fail(MediaCall::startup, krv::status::kFail); })
        << std::vector<Step>{{keyframe(1), 0, State::fatal, QStringLiteral("MFStartup 0x80004005")}};
    // A unit of another size needs a keyframe: a delta finds the decoder closed.
    QTest::newRow("new size, delta") << std::function<void(FakeMediaPlatform&)>(none)
                                     << std::vector<Step>{{keyframe(1)}, {delta(2, kOtherSize), 0, State::recoverable}};
    QTest::newRow("new size, keyframe")
        << std::function<void(FakeMediaPlatform&)>(none)
        << std::vector<Step>{{keyframe(1)}, {keyframe(2, kOtherSize), 0, State::newImage, {}, kOtherSize}};
    // GPU output is asked for first; without a device the decoder falls back to memory.
    QTest::newRow("GPU-aware transform")
        << std::function<void(FakeMediaPlatform&)>([](FakeMediaPlatform& f) { f.transform().setD3D11Aware(true); })
        << std::vector<Step>{{keyframe(1)}, {delta(2)}};
}

void TestVideoViewer::outcomes()
{
    QFETCH(std::function<void(FakeMediaPlatform&)>, setup);
    QFETCH(std::vector<Step>, steps);
    setup(*fake_);
    VideoViewer viewer;
    viewer.start();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Step const& step = steps[i];
        for (int n = 0; n < step.refusals; ++n)
            fake_->transform().scriptInput(krv::status::kFail);
        QVERIFY2(viewer.enqueue(step.unit), qPrintable(QString::number(i)));
        VideoViewer::Status const status = nextResult(viewer);
        QCOMPARE(status.state, step.state);
        QCOMPARE(status.message, step.message);
        QVERIFY(!status.gpu);
        QCOMPARE(status.image.isNull(), step.state != State::newImage);
        if (step.state == State::newImage)
            QCOMPARE(status.image.size(), step.imageSize);
    }
}

void TestVideoViewer::fatalHoldsUntilStart()
{
    VideoViewer viewer;
    viewer.start();
    fake_->transform().scriptInput(krv::status::kFail);
    QVERIFY(viewer.enqueue(keyframe(1)));
    QCOMPARE(nextResult(viewer).state, int(State::fatal));
    QCOMPARE(viewer.take().state, int(State::fatal));
    QVERIFY(!viewer.enqueue(keyframe(2)));
    viewer.resync();
    QCOMPARE(viewer.take().state, int(State::fatal));
    QVERIFY(!viewer.enqueue(keyframe(2)));

    viewer.start();
    QCOMPARE(viewer.take().state, int(State::running));
    QVERIFY(viewer.enqueue(keyframe(3)));
    QCOMPARE(nextResult(viewer).state, int(State::newImage));
}

void TestVideoViewer::queueLimits_data()
{
    // Units queued behind one the decode thread is busy with, and whether the last one fits.
    QTest::addColumn<QList<qsizetype>>("sizes");
    QTest::addColumn<bool>("lastFits");
    QList<qsizetype> eight(8, 100);
    QTest::newRow("8 units") << eight << true;
    QTest::newRow("9th unit") << eight + QList<qsizetype>{100} << false;
    QList<qsizetype> const exactly2MiB{524288, 524288, 524288, 524287, 1};
    QTest::newRow("2 MiB") << exactly2MiB << true;
    QTest::newRow("2 MiB and a byte") << exactly2MiB + QList<qsizetype>{1} << false;
}

void TestVideoViewer::queueLimits()
{
    QFETCH(QList<qsizetype>, sizes);
    QFETCH(bool, lastFits);
    VideoViewer viewer;
    viewer.start();
    fake_->transform().hold();
    QVERIFY(viewer.enqueue(keyframe(1)));
    QVERIFY(fake_->transform().waitUntilHeld(20000));
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        // The queue only counts bytes; the units never reach the decoder here.
        H264Frame unit = delta(quint64(i) + 2);
        unit.data = QByteArray(sizes[i], '\x01');
        bool const last = i + 1 == sizes.size();
        QCOMPARE(viewer.enqueue(unit), !last || lastFits);
    }
    if (!lastFits) {
        QCOMPARE(viewer.take().state, int(State::recoverable));
        QCOMPARE(viewer.take().state, int(State::running));
        // The emptied queue waits for a keyframe.
        QVERIFY(!viewer.enqueue(delta(20)));
        QVERIFY(viewer.enqueue(keyframe(21)));
    }
    fake_->transform().release();
    viewer.stop();
}

void TestVideoViewer::resyncDuringADecodePublishesNothing()
{
    VideoViewer viewer;
    viewer.start();
    fake_->transform().hold();
    QVERIFY(viewer.enqueue(keyframe(1)));
    QVERIFY(fake_->transform().waitUntilHeld(20000));
    viewer.resync();
    fake_->transform().release();
    // With the stale unit done and nothing queued, the thread closes the decoder.
    QVERIFY(waitFor([&] { return sawMessage(*fake_, krv::MediaMessage::endStreaming); }));
    QCOMPARE(fake_->transform().acceptedInputs(), 1);
    VideoViewer::Status const status = viewer.take();
    QCOMPARE(status.state, int(State::running));
    QVERIFY(status.image.isNull());
    // The resync asked for a keyframe, which decodes on a freshly opened decoder.
    QVERIFY(!viewer.enqueue(delta(2)));
    QVERIFY(viewer.enqueue(keyframe(3)));
    QCOMPARE(nextResult(viewer).state, int(State::newImage));
}

void TestVideoViewer::stopJoinsAndReportsStopped()
{
    VideoViewer viewer;
    viewer.start();
    QVERIFY(viewer.enqueue(keyframe(1)));
    QCOMPARE(nextResult(viewer).state, int(State::newImage));
    // The thread waits idle; stop wakes and joins it.
    viewer.stop();
    QCOMPARE(viewer.take().state, int(State::stopped));
    QCOMPARE(viewer.take().state, int(State::stopped));
    QVERIFY(!viewer.enqueue(keyframe(2)));

    // Stopped while a unit is in the decoder: its picture is dropped.
    viewer.start();
    fake_->transform().hold();
    QVERIFY(viewer.enqueue(keyframe(2)));
    QVERIFY(fake_->transform().waitUntilHeld(20000));
    std::thread stopper([&] { viewer.stop(); });
    fake_->transform().release();
    stopper.join();
    QCOMPARE(viewer.take().state, int(State::stopped));
    QVERIFY(viewer.take().image.isNull());
}

void TestVideoViewer::realStream()
{
    krv::MediaPlatform::setInstanceForTesting(nullptr);
    QSize const size(640, 360);
    krv::test::H264TestEncoder encoder(size, krv::test::H264TestEncoder::Profile::baseline);
    QVERIFY(encoder.ok());
    VideoViewer viewer;
    viewer.start();
    for (int i = 0; i < 4; ++i) {
        std::uint8_t const luma = i % 2 == 0 ? 235 : 16;
        QVERIFY(viewer.enqueue(encoder.encode(luma, luma, 0, i)));
        VideoViewer::Status const status = nextResult(viewer);
        QCOMPARE(status.state, int(State::newImage));
        QCOMPARE(status.image.size(), size);
        QCOMPARE(status.image.pixel(10, 10), i % 2 == 0 ? 0xFFFFFFFFu : 0xFF000000u);
        QVERIFY(!status.gpu);
    }
    viewer.stop();
}

void TestVideoViewer::reorderedStreams_data()
{
    krv::test::addReorderedStreamRows();
}

// Streams with B-frames through the decode thread and the real decoder, one unit at a time:
// each unit that gives pictures publishes the newest of them, nothing fails, and the pictures
// come out in presentation order, each once.
void TestVideoViewer::reorderedStreams()
{
    QFETCH(int, bFrames);
    QFETCH(bool, joinLater);
    krv::test::ObservedH264Platform observed;
    krv::MediaPlatform::setInstanceForTesting(&observed);
    std::vector<krv::test::H264TestEncoder::Coded> const units = krv::test::reorderedStream(bFrames);
    QCOMPARE(int(units.size()), krv::test::kReorderedStreamPictures);

    VideoViewer viewer;
    viewer.start();
    // Joining after the first keyframe: everything up to the next one is refused.
    std::size_t const start = krv::test::firstFedUnit(units, joinLater);
    for (std::size_t i = 1; i < start; ++i)
        QVERIFY(!viewer.enqueue(units[i].unit));
    QMap<qint64, int> pictureOfFed;
    QList<int> published;
    std::size_t timesSeen = 0;
    int fed = 0;
    for (std::size_t next = start; next < units.size(); ++next) {
        H264Frame const& unit = units[next].unit;
        pictureOfFed.insert(unit.timestamp, units[next].picture);
        QVERIFY2(viewer.enqueue(unit), qPrintable(QString::number(unit.sequence)));
        ++fed;
        // Wait until the decoder pulled everything this unit gave, then for its picture.
        VideoViewer::Status status;
        QVERIFY(waitFor([&] {
            status = viewer.take();
            return status.state != State::running || observed.pullsDone() >= fed;
        }));
        std::vector<std::int64_t> const times = observed.pictureTimes();
        bool const gavePictures = times.size() > timesSeen;
        if (gavePictures && status.state == State::running)
            status = nextResult(viewer);
        QVERIFY2(status.state == (gavePictures ? State::newImage : State::running),
                 qPrintable(
                     QStringLiteral("unit %1: state %2 %3").arg(unit.sequence).arg(status.state).arg(status.message)));
        for (; timesSeen < times.size(); ++timesSeen)
            QVERIFY(pictureOfFed.contains(times[timesSeen]));
        if (gavePictures) {
            QCOMPARE(krv::test::pictureNumberOf(status.image), pictureOfFed.value(times.back()));
            published.append(pictureOfFed.value(times.back()));
        }
    }
    // Every picture the decoder gave, in presentation order from the first fed picture on,
    // none twice; only the last few stay in the decoder, held back for reordering.
    std::vector<std::int64_t> const times = observed.pictureTimes();
    QVERIFY(int(times.size()) >= fed - bFrames);
    for (std::size_t i = 0; i < times.size(); ++i)
        QCOMPARE(pictureOfFed.value(times[i]), units[start].picture + int(i));
    QVERIFY(std::is_sorted(published.begin(), published.end()));
    QCOMPARE(viewer.take().state, int(State::running));
    viewer.stop();
}

KRV_TEST_GUI_MAIN(TestVideoViewer)
#include "test_video_viewer.moc"
