// The host streaming tick on a scripted session, capture and injector with a test clock.
#include "app/host_streaming.h"
#include "media/delta_decoder.h"
#include "media/delta_encoder.h"
#include "tests/app/pipeline_fakes.h"
#include "tests/media/delta_test_support.h"
#include "tests/support/test_environment.h"

#include <QTest>

using namespace krv;
using namespace krv::test;

namespace {

PointerShape arrowShape(QSize size = QSize(8, 8))
{
    PointerShape shape;
    shape.kind = PointerShape::color;
    shape.size = size;
    shape.pixels = QByteArray(size.width() * size.height() * 4, char(0xff));
    return shape;
}

struct Host {
    FakeLink link;
    FakeCapture capture;
    FakeInjector injector;
    qint64 clock = 1000000;
    QStringList logs;
    QStringList details;
    HostStreaming streaming{link, capture, injector,
                            HostStreaming::Hooks{[this] { return clock; },
                                                 [this](QString const& e) { logs.append(e); },
                                                 [this](QString const& t) { details.append(t); }}};

    explicit Host(bool control = true, bool delta = true)
    {
        link.session = deltaSession(true, control);
        link.session.deltaV1 = delta;
        streaming.begin();
    }
    // One tick at the next still step.
    void still()
    {
        clock += HostStreaming::kStillInterval;
        streaming.tick();
    }
    void tickAfter(qint64 ms)
    {
        clock += ms;
        streaming.tick();
    }
    QStringList logsStarting(QString const& prefix) const
    {
        QStringList out;
        for (QString const& line : logs)
            if (line.startsWith(prefix))
                out.append(line);
        return out;
    }
};

} // namespace

class TestPipelineHost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void blackSampleTable_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<bool>("black");
        QImage sampledOff = solidPicture(QSize(640, 480), 0);
        sampledOff.setPixel(1, 1, 0xffffffff); // between the sampled columns and rows
        QImage sampledOn = solidPicture(QSize(640, 480), 0);
        sampledOn.setPixel(20, 15, 0xff000100); // row 15 = 480/32, column 20 = 640/32
        QImage small = solidPicture(QSize(10, 10), 0);
        small.setPixel(9, 9, 0xff010000); // small pictures sample every pixel
        QTest::newRow("null") << QImage() << false;
        QTest::newRow("all black") << solidPicture(QSize(640, 480), 0) << true;
        QTest::newRow("bright pixel off the grid") << sampledOff << true;
        QTest::newRow("dark green on the grid") << sampledOn << false;
        QTest::newRow("small picture, last pixel") << small << false;
    }
    void blackSampleTable()
    {
        QFETCH(QImage, image);
        QFETCH(bool, black);
        QCOMPARE(blackSample(image), black);
    }

    // The first picture of a session is a keyframe, logged once it is accepted; a refused send
    // keeps the encoder as it was, so the same picture goes again as a keyframe.
    void firstPictureKeyframeAfterRefusal()
    {
        Host host;
        QCOMPARE(host.capture.started, 1);
        QCOMPARE(host.logs, QStringList{QStringLiteral("host_secure_start")});
        host.capture.publish(solidPicture(QSize(64, 48), 0x336699));
        host.link.accept = false;
        host.still();
        QVERIFY(host.streaming.encoder().reference().isNull());
        QVERIFY(host.logsStarting(QStringLiteral("first_frame_sent")).isEmpty());
        QCOMPARE(host.streaming.lastChangeSequence(), quint64(0));

        host.link.accept = true;
        host.still();
        QCOMPARE(host.link.kinds().left(1), QByteArray("K"));
        QByteArray const keyframe = host.link.sent.first();
        QCOMPARE(host.logsStarting(QStringLiteral("first_frame_sent")),
                 QStringList{QStringLiteral("first_frame_sent size=64x48 bytes=%1 capture=2 black=0")
                                 .arg(keyframe.size())});
        QCOMPARE(host.streaming.encoder().reference().size(), QSize(64, 48));
        QCOMPARE(host.streaming.lastChangeSequence(), quint64(1));
        // The viewer decodes what went out.
        DeltaDecoder decoder;
        QCOMPARE(decoder.apply(keyframe, true, false), DeltaResult::frameApplied);
    }

    // An unchanged capture (same change sequence) is not encoded again; the pointer and
    // heartbeat records keep flowing between pictures.
    void pointerHeartbeatAndSkip()
    {
        Host host;
        host.capture.publish(solidPicture(QSize(64, 48), 0x336699));
        host.capture.snapshot.pointerVisible = true;
        host.capture.snapshot.pointerPosition = QPoint(10, 20);
        host.capture.snapshot.pointerShape = arrowShape();
        host.still();
        QCOMPARE(host.link.kinds(), QByteArray("K"));
        host.tickAfter(16);
        QCOMPARE(host.link.kinds(), QByteArray("KS"));
        QCOMPARE(host.link.sent.last(), DeltaEncoder::shape(arrowShape(), QSize(8, 8)));
        host.tickAfter(16);
        QCOMPARE(host.link.sent.last(), DeltaEncoder::cursor(QPoint(10, 20), true));
        host.still(); // the same capture: skipped, and the pointer did not move
        QCOMPARE(host.link.kinds(), QByteArray("KSC"));
        host.capture.snapshot.pointerPosition = QPoint(11, 20);
        host.tickAfter(16);
        QCOMPARE(host.link.sent.last(), DeltaEncoder::cursor(QPoint(11, 20), true));
        host.tickAfter(1999);
        QCOMPARE(host.link.kinds(), QByteArray("KSCC"));
        host.tickAfter(1);
        QCOMPARE(host.link.sent.last(), DeltaEncoder::heartbeat());
        // The pointer leaves the capture: a hidden position record.
        host.capture.snapshot.pointerVisible = false;
        host.tickAfter(16);
        QCOMPARE(host.link.sent.last(), DeltaEncoder::cursor(QPoint(0, 0), false));
    }

    // A capture above the cap is sent scaled; the pointer is scaled by the same factors and hidden
    // when its box lies outside the picture.
    void scaledPointer_data()
    {
        QTest::addColumn<bool>("highResolution");
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<QSize>("sent");
        QTest::addColumn<QByteArray>("cursor");
        QTest::newRow("scaled to 1280x720")
            << false << QPoint(1001, 500) << QSize(1280, 720) << DeltaEncoder::cursor(QPoint(501, 250), true);
        QTest::newRow("high resolution keeps the size")
            << true << QPoint(1001, 500) << QSize(2560, 1440) << DeltaEncoder::cursor(QPoint(1001, 500), true);
        QTest::newRow("box left of the picture")
            << false << QPoint(-40, 10) << QSize(1280, 720) << DeltaEncoder::cursor(QPoint(0, 0), false);
    }
    void scaledPointer()
    {
        QFETCH(bool, highResolution);
        QFETCH(QPoint, position);
        QFETCH(QSize, sent);
        QFETCH(QByteArray, cursor);
        Host host;
        host.link.session.deltaHdV1 = highResolution;
        host.capture.publish(solidPicture(QSize(2560, 1440), 0x808080));
        host.capture.snapshot.pointerVisible = true;
        host.capture.snapshot.pointerPosition = position;
        host.capture.snapshot.pointerShape = arrowShape(QSize(32, 32));
        host.still();
        QCOMPARE(host.streaming.encoder().reference().size(), sent);
        host.tickAfter(16);
        if (cursor == DeltaEncoder::cursor(QPoint(0, 0), false)) {
            QCOMPARE(host.link.sent.last(), cursor);
            return;
        }
        int const side = highResolution ? 32 : 16;
        QCOMPARE(host.link.sent.last(), DeltaEncoder::shape(arrowShape(QSize(32, 32)), QSize(side, side)));
        host.tickAfter(16);
        QCOMPARE(host.link.sent.last(), cursor);
    }

    // A refused pointer record is retried on the next tick.
    void refusedPointerRetried()
    {
        Host host;
        host.capture.publish(solidPicture(QSize(64, 48), 0x336699));
        host.still();
        host.link.accept = false;
        host.tickAfter(16);
        host.link.accept = true;
        host.tickAfter(16);
        QCOMPARE(host.link.kinds(), QByteArray("KC"));
    }

    // A keyframe request makes the next still a keyframe and holds back pointer records until then.
    void keyframeRequest()
    {
        Host host;
        host.capture.publish(solidPicture(QSize(64, 48), 0x336699));
        host.still();
        host.tickAfter(16);
        QCOMPARE(host.link.kinds(), QByteArray("KC"));
        host.streaming.keyframeRequested();
        host.capture.snapshot.pointerVisible = true;
        host.capture.snapshot.pointerShape = arrowShape();
        host.tickAfter(16);
        QCOMPARE(host.link.kinds(), QByteArray("KC"));
        host.still(); // the capture did not change, and still a keyframe goes out
        QCOMPARE(host.link.kinds(), QByteArray("KCK"));
        QVERIFY(!host.streaming.keyframeForced());
    }

    // A black DXGI picture at the start is replaced by a non-black screen grab, logged once; the
    // first non-black DXGI picture ends the recovery with a full comparison.
    void blackRecovery()
    {
        Host host;
        host.capture.grab = solidPicture(QSize(64, 48), 0x20c020);
        host.capture.publish(solidPicture(QSize(64, 48), 0));
        host.still();
        QVERIFY(host.streaming.blackRecovery());
        QCOMPARE(host.logsStarting(QStringLiteral("initial_black")),
                 QStringList{QStringLiteral("initial_black_dxgi_qt_recovery")});
        QCOMPARE(host.streaming.encoder().reference().pixel(5, 5), 0xff20c020u);
        QCOMPARE(host.logsStarting(QStringLiteral("first_frame_sent")).first().right(7), QStringLiteral("black=0"));
        QCOMPARE(host.streaming.lastChangeSequence(), quint64(0));

        host.capture.grab = solidPicture(QSize(64, 48), 0x2020c0);
        host.still(); // still black: the new grab is sent, no second log line
        QCOMPARE(host.logsStarting(QStringLiteral("initial_black")).size(), 1);
        QCOMPARE(host.streaming.encoder().reference().pixel(5, 5), 0xff2020c0u);

        host.capture.publish(solidPicture(QSize(64, 48), 0x404040));
        host.still();
        QVERIFY(!host.streaming.blackRecovery());
        QCOMPARE(host.streaming.encoder().reference().pixel(5, 5), 0xff404040u);
        QCOMPARE(host.streaming.lastChangeSequence(), host.capture.snapshot.changes.toFrame);
    }

    // A black grab leaves the black DXGI picture in place; the desktop turning non-ordinary
    // around the grab ends the session.
    void blackRecoveryFallbacks()
    {
        {
            Host host;
            host.capture.grab = solidPicture(QSize(64, 48), 0);
            host.capture.publish(solidPicture(QSize(64, 48), 0));
            host.still();
            QVERIFY(!host.streaming.blackRecovery());
            QCOMPARE(host.logsStarting(QStringLiteral("first_frame_sent")).first().right(7),
                     QStringLiteral("black=1"));
        }
        {
            Host host;
            host.capture.grab = solidPicture(QSize(64, 48), 0xffffff);
            host.capture.ordinaryAfterGrab = false;
            host.capture.publish(solidPicture(QSize(64, 48), 0));
            host.still();
            QCOMPARE(host.link.dismissed, 1);
            QVERIFY(host.link.sent.isEmpty());
            QCOMPARE(host.logs.last(), QStringLiteral("capture_protected_desktop"));
        }
    }

    // Forty still steps without a picture end the session with the time-out line.
    void captureTimeout()
    {
        Host host;
        host.capture.snapshot.state = CaptureState::unavailable;
        host.capture.snapshot.error = status::kAccessDenied;
        for (int i = 0; i < 39; ++i)
            host.still();
        QCOMPARE(host.link.dismissed, 0);
        QCOMPARE(host.streaming.emptyGrabs(), 39);
        host.tickAfter(16); // not a still step: no count
        QCOMPARE(host.streaming.emptyGrabs(), 39);
        host.still();
        QCOMPARE(host.link.dismissed, 1);
        QCOMPARE(host.logs.last(), QStringLiteral("capture_timeout state=4 error=80070005"));
        QCOMPARE(host.details.last(), QStringLiteral("Не удалось захватить экран Windows."));
    }

    // An unsupported capture falls back to screen grabs; an empty still step while input is
    // active suspends input once and resets the count when a picture comes back.
    void unsupportedAndEmpty()
    {
        Host host;
        host.capture.snapshot.state = CaptureState::unsupported;
        host.capture.grab = solidPicture(QSize(64, 48), 0x102030);
        host.still();
        QCOMPARE(host.link.kinds(), QByteArray("K"));
        QVERIFY(host.streaming.inputActive());
        host.tickAfter(16);
        QCOMPARE(host.link.sent.last(), DeltaEncoder::cursor(QPoint(0, 0), false));
        host.capture.grab = QImage();
        host.still();
        host.still();
        QCOMPARE(host.logsStarting(QStringLiteral("capture_temporarily_empty")).size(), 1);
        QVERIFY(!host.streaming.inputActive());
        QCOMPARE(host.streaming.emptyGrabs(), 2);
        host.capture.grab = solidPicture(QSize(64, 48), 0x102030);
        host.still();
        QCOMPARE(host.streaming.emptyGrabs(), 0);
    }

    // A geometry change suspends input, re-arms after 500 ms, forces a keyframe and resumes input
    // when that keyframe is sent.
    void geometryChangeSuspendsAndResumes()
    {
        Host host;
        host.capture.publish(solidPicture(QSize(64, 48), 0x336699));
        host.still();
        QVERIFY(host.streaming.inputActive());
        host.injector.geometry = QSize(80, 60); // the monitor changed
        host.capture.publish(solidPicture(QSize(64, 48), 0x336698));
        host.still();
        QCOMPARE(host.logsStarting(QStringLiteral("capture_geometry_changed")).size(), 1);
        QVERIFY(!host.streaming.inputActive());
        QVERIFY(host.streaming.inputSuspended());
        host.capture.publish(solidPicture(QSize(80, 60), 0x336699));
        host.still(); // within 500 ms: no attempt yet
        QCOMPARE(host.injector.arms, 1);
        host.tickAfter(400);
        QCOMPARE(host.injector.arms, 2);
        QCOMPARE(host.logsStarting(QStringLiteral("input_geometry_rearmed")).size(), 1);
        QCOMPARE(host.link.kinds().right(1), QByteArray("K"));
        QCOMPARE(host.logsStarting(QStringLiteral("input_resumed_after_fresh_frame")).size(), 1);
        QCOMPARE(host.details.last(), QStringLiteral("Управление восстановлено."));
        QVERIFY(host.streaming.inputActive());
        QVERIFY(!host.streaming.inputSuspended());
    }

    // Input that cannot be armed at the start is suspended with its line and retried every 500 ms,
    // logging the failure only once per suspension.
    void armUnavailable()
    {
        FakeLink link;
        FakeCapture capture;
        FakeInjector injector;
        injector.armAnswer = false;
        qint64 clock = 5000;
        QStringList logs;
        link.session = deltaSession(true, true);
        HostStreaming streaming(link, capture, injector,
                                {[&] { return clock; }, [&](QString const& e) { logs.append(e); }, {}});
        streaming.begin();
        QCOMPARE(logs, (QStringList{QStringLiteral("host_secure_start"),
                                    QStringLiteral("initial_input_arm_unavailable")}));
        capture.publish(solidPicture(QSize(64, 48), 0x336699));
        for (int i = 0; i < 12; ++i) {
            clock += 100;
            streaming.tick();
        }
        QCOMPARE(injector.arms, 3); // at start, then after 500 and 1000 ms
        QCOMPARE(logs.count(QStringLiteral("input_arm_unavailable")), 0);
        QVERIFY(!streaming.inputActive());
        QCOMPARE(link.kinds().left(1), QByteArray("K")); // the picture flows without input
    }

    // Received input is applied only in an active control session; a refusal suspends input on
    // the ordinary desktop and ends the session on a protected one.
    void remoteInput_data()
    {
        QTest::addColumn<bool>("control");
        QTest::addColumn<bool>("applyAnswer");
        QTest::addColumn<bool>("ordinary");
        QTest::addColumn<int>("applied");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<int>("dismissed");
        QTest::newRow("applied") << true << true << true << 1 << QString() << 0;
        QTest::newRow("no control right") << false << true << true << 0 << QString() << 0;
        QTest::newRow("rejected on the ordinary desktop")
            << true << false << true << 1 << QStringLiteral("input_rejected_by_os_or_geometry") << 0;
        QTest::newRow("rejected on a protected desktop")
            << true << false << false << 1 << QStringLiteral("input_protected_desktop") << 1;
    }
    void remoteInput()
    {
        QFETCH(bool, control);
        QFETCH(bool, applyAnswer);
        QFETCH(bool, ordinary);
        QFETCH(int, applied);
        QFETCH(QString, logged);
        QFETCH(int, dismissed);
        Host host(control);
        host.capture.publish(solidPicture(QSize(64, 48), 0x336699));
        host.still();
        QCOMPARE(host.streaming.inputActive(), control);
        host.injector.applyAnswer = applyAnswer;
        host.capture.ordinary = ordinary;
        RemoteInput const move{1, 0, 100, 200};
        host.streaming.remoteInput(move);
        QCOMPARE(host.injector.applied.size(), applied);
        QCOMPARE(host.link.dismissed, dismissed);
        if (!logged.isEmpty())
            QCOMPARE(host.logs.last(), logged);
        if (!applyAnswer && ordinary) {
            QVERIFY(host.streaming.inputSuspended());
            QCOMPARE(host.details.last(),
                     QStringLiteral("Управление временно приостановлено. Изображение продолжает передаваться."));
            host.streaming.remoteInput(move); // dropped while suspended
            QCOMPARE(host.injector.applied.size(), 1);
        }
    }

    // A tick on a protected desktop releases input and ends the session.
    void protectedDesktopTick()
    {
        Host host;
        host.capture.publish(solidPicture(QSize(64, 48), 0x336699));
        host.still();
        int const releases = host.injector.releases;
        host.capture.ordinary = false;
        host.tickAfter(16);
        QCOMPARE(host.logs.last(), QStringLiteral("host_protected_desktop"));
        QCOMPARE(host.link.dismissed, 1);
        QVERIFY(host.injector.releases > releases);
        QVERIFY(!host.streaming.inputActive());
    }

    void noticeReleasesInputUnlessControlled_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("released");
        QTest::newRow("control running") << QString() << false;
        QTest::newRow("session ended") << QStringLiteral("ended") << true;
        QTest::newRow("channel not secure") << QStringLiteral("insecure") << true;
        QTest::newRow("view right only") << QStringLiteral("view only") << true;
        QTest::newRow("peer without input") << QStringLiteral("no input") << true;
    }
    // A notice while no controlled, secure session runs switches host input off and lets go of
    // everything injected; during one it leaves input alone.
    void noticeReleasesInputUnlessControlled()
    {
        QFETCH(QString, change);
        QFETCH(bool, released);
        Host host;
        host.capture.publish(solidPicture(QSize(64, 48), 0x336699));
        host.still();
        QVERIFY(host.streaming.inputActive());
        if (change == QLatin1String("ended"))
            host.link.session = SessionFeatures();
        else if (change == QLatin1String("insecure"))
            host.link.session.secureReady = false;
        else if (change == QLatin1String("view only"))
            host.link.session.agreedRights = 1;
        else if (change == QLatin1String("no input"))
            host.link.session.inputV1 = false;
        int const releases = host.injector.releases;
        host.streaming.releaseUnlessControlled();
        QCOMPARE(host.injector.releases, releases + (released ? 1 : 0));
        QCOMPARE(host.injector.armed(), !released);
        QCOMPARE(host.streaming.inputActive(), !released);
    }

    // The release timer lets go of held input only while the injector is disarmed.
    void releaseTimer()
    {
        Host host;
        QVERIFY(host.injector.armed());
        int const releases = host.injector.releases;
        host.streaming.releaseIfDisarmed();
        QCOMPARE(host.injector.releases, releases);
        host.injector.isArmed = false;
        host.streaming.releaseIfDisarmed();
        QCOMPARE(host.injector.releases, releases + 1);
    }

    // A peer without delta gets bare JPEG pictures of at most 1280x720 with the pointer drawn
    // in, and no pointer or heartbeat records.
    void bareJpeg()
    {
        Host host(false, false);
        host.capture.publish(solidPicture(QSize(1920, 1080), 0x000080));
        host.capture.snapshot.pointerVisible = true;
        host.capture.snapshot.pointerPosition = QPoint(960, 540);
        host.capture.snapshot.pointerShape = arrowShape(QSize(30, 30));
        host.still();
        QCOMPARE(host.link.sent.size(), 1);
        QByteArray const jpeg = host.link.sent.first();
        QVERIFY(jpeg.startsWith("\xff\xd8"));
        QVERIFY(jpeg.size() <= HostStreaming::kMaxBareJpeg);
        QImage const decoded = QImage::fromData(jpeg, "JPEG");
        QCOMPARE(decoded.size(), QSize(1280, 720));
        QVERIFY(qGray(decoded.pixel(650, 370)) > 200); // the white pointer at (640, 360), 20 wide
        QVERIFY(qBlue(decoded.pixel(100, 100)) > 100 && qGray(decoded.pixel(100, 100)) < 60);
        host.tickAfter(16);
        host.tickAfter(2500);
        QCOMPARE(host.link.sent.size(), 2); // the next still only, no pointer or heartbeat
        QVERIFY(host.link.sent.last().startsWith("\xff\xd8"));
    }
};

KRV_TEST_GUI_MAIN(TestPipelineHost)
#include "test_pipeline_host.moc"
