// The viewer's packet handling and its tick on a scripted session, window and video path.
#include "app/viewer_packets.h"
#include "media/delta_encoder.h"
#include "tests/app/pipeline_fakes.h"
#include "tests/media/delta_test_support.h"
#include "tests/support/test_environment.h"

#include <QTest>

using namespace krv;
using namespace krv::test;

namespace {

// The host's records of one stream: a keyframe, then deltas.
struct Stream {
    // The encoder lives as long as the stream, so each record builds on the one before it. A
    // second Stream starts over with its own keyframe.
    DeltaEncoder encoder;
    // The first call gives a keyframe even with the default argument, because a fresh encoder has
    // no earlier picture. Pass true to force one later in the stream.
    QByteArray next(QRgb colour, bool keyframe = false)
    {
        // 64x36 has the 16:9 shape of the 640x360 that the tests expect on the surface, so a
        // picture is scaled by exactly 10 without changing its proportions.
        return encoder.frame(solidPicture(QSize(64, 36), colour), keyframe, nullptr, true, false);
    }
};

// A viewer session built on fakes. Tests script the fakes' answers, feed packets or ticks to the
// packets member, then read the counters and texts left in the fakes. The order of members
// matters: packets refers to the fakes and its hooks use clock, logs and streamStops, so it is
// declared last, built after them and destroyed before them.
struct Viewer {
    FakeLink link;
    FakeSurface surface;
    FakeVideo video;
    // Milliseconds, moved only by the tests, so time limits are checked to the millisecond without
    // waiting.
    qint64 clock = 2000000;
    QStringList logs;
    int streamStops = 0;
    // The hooks capture this, so a Viewer must stay where it was built; a copy's hooks would still
    // write to the first object. The name video here means the member, although the constructor
    // has a parameter of the same name.
    ViewerPackets packets{link, surface, video,
                          ViewerPackets::Hooks{[this] { return clock; },
                                               [this](QString const& e) { logs.append(e); },
                                               [this] { ++streamStops; }}};

    // Inside the body, video is the flag and hides the fake of that name. The session has to be
    // filled in first, since reset() is told from it whether video is possible; begin() comes
    // last.
    explicit Viewer(bool control = true, bool delta = true, bool video = false)
    {
        link.session = deltaSession(false, control);
        link.session.deltaV1 = delta;
        link.session.videoV1 = video;
        packets.reset(link.session.videoCapable());
        packets.begin();
    }
    // Moves the clock first and then ticks once, so a jump of many seconds is seen by a single
    // tick. Limits are therefore tested by elapsed time, not by the number of ticks.
    void tickAfter(qint64 ms)
    {
        clock += ms;
        packets.tick();
    }
};

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data fills the rows for the test of
// the same name. Every test builds its own Viewer, so no state passes between tests or rows.
class TestPipelineViewer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A secure start shows the waiting window; the first delta picture is logged, drawn to the
    // widget's size and offers control in a control session.
    void firstDeltaPicture_data()
    {
        QTest::addColumn<bool>("control");
        QTest::newRow("control") << true;
        QTest::newRow("view only") << false;
    }
    void firstDeltaPicture()
    {
        QFETCH(bool, control);
        Viewer viewer(control);
        QCOMPARE(viewer.logs, QStringList{QStringLiteral("viewer_secure_start")});
        QCOMPARE(viewer.surface.placeholder, QStringLiteral("Ожидание изображения"));
        QCOMPARE(viewer.surface.presentedPeer, QStringLiteral("123456789"));
        QCOMPARE(viewer.surface.detail, QStringLiteral("Соединение установлено. Ожидание первого кадра."));
        Stream stream;
        QByteArray const keyframe = stream.next(0x3060c0);
        viewer.packets.packet(keyframe);
        // The log carries the picture's own size, before scaling, and the byte count of the whole
        // record.
        QCOMPARE(viewer.logs.last(), QStringLiteral("first_frame_received size=64x36 bytes=%1").arg(keyframe.size()));
        QCOMPARE(viewer.surface.shown.size(), QSize(640, 360));
        QCOMPARE(viewer.surface.status, QStringLiteral("ID 123456789"));
        QCOMPARE(viewer.surface.detail, QStringLiteral("Подключено. Изображение поступает."));
        QCOMPARE(viewer.surface.input, control);
        QCOMPARE(viewer.surface.controlOffered, control);
        QCOMPARE(viewer.surface.focusCount, control ? 1 : 0);
        // The colour differs by one step of blue, and the record is a delta. It must neither log
        // again nor take the focus a second time from whatever the user has chosen since.
        viewer.packets.packet(stream.next(0x3060c1));
        QCOMPARE(viewer.logs.count(), 2); // logged once per session
        QCOMPARE(viewer.surface.focusCount, control ? 1 : 0);
    }

    // A picture record that skipped one waits for a keyframe: the resync drops pointer and
    // heartbeat records and ends with the next keyframe.
    void resyncUntilKeyframe()
    {
        Viewer viewer;
        Stream stream;
        viewer.packets.packet(stream.next(0x101010));
        // Encoding moves the encoder on even though the record is thrown away, so the next record
        // follows a picture the viewer never got.
        stream.next(0x202020); // lost on the way
        viewer.packets.packet(stream.next(0x303030));
        QVERIFY(viewer.packets.resyncRunning());
        QCOMPARE(viewer.link.keyframeRequests, 1);
        QVERIFY(!viewer.surface.input);
        QVERIFY(!viewer.surface.specialKeysEnabled);
        QCOMPARE(viewer.surface.placeholder, QStringLiteral("Восстановление изображения..."));
        QCOMPARE(viewer.surface.status, QStringLiteral("Синхронизация изображения"));
        QVERIFY(viewer.packets.lastImage().isNull());
        viewer.packets.packet(DeltaEncoder::cursor(QPoint(3, 3), true));
        viewer.packets.packet(DeltaEncoder::heartbeat());
        // Still a delta, so it cannot end the resync; it is dropped without ending the session.
        viewer.packets.packet(stream.next(0x404040));
        QVERIFY(viewer.packets.resyncRunning());
        QCOMPARE(viewer.link.dismissed, 0);
        viewer.packets.packet(stream.next(0x505050, true));
        QVERIFY(!viewer.packets.resyncRunning());
        // The mask drops the alpha and the low four bits of each channel, leaving room for lossy
        // coding: 0x50 to 0x5f passes as 0x50, while 0x4f would fail.
        QCOMPARE(viewer.packets.lastImage().pixel(1, 1) & 0xf0f0f0u, 0x505050u);
        QVERIFY(viewer.surface.input);
    }

    // A keyframe request the client refused is retried each tick; a resync longer than 12 s
    // ends the session and stops the stream.
    void resyncLimit()
    {
        Viewer viewer;
        viewer.link.keyframeAnswer = false;
        viewer.packets.beginResync();
        viewer.tickAfter(16);
        // Refused requests count too: one from beginResync() and one from the tick at 16 ms.
        QCOMPARE(viewer.link.keyframeRequests, 2);
        viewer.link.keyframeAnswer = true;
        viewer.tickAfter(16);
        viewer.tickAfter(16);
        // The tick at 32 ms makes the third request, which is accepted; the tick at 48 ms must not
        // ask again.
        QCOMPARE(viewer.link.keyframeRequests, 3);
        // The three ticks used 48 ms, so this one lands on exactly 12000 ms, which is still
        // allowed. The limit is passed only at 12001.
        viewer.tickAfter(12000 - 48);
        QCOMPARE(viewer.link.dismissed, 0);
        viewer.tickAfter(1);
        QCOMPARE(viewer.link.dismissed, 1);
        QCOMPARE(viewer.streamStops, 1);
    }

    // 15 s without a sign of life end the session; a heartbeat counts only after a first picture.
    void frameTimeout_data()
    {
        QTest::addColumn<bool>("pictureFirst");
        QTest::addColumn<qint64>("timeoutAfter");
        // The heartbeat at 10 s does not count here, so the 15 s run from the start of the session
        // and the first failing millisecond is 15001.
        QTest::newRow("heartbeat before a picture") << false << qint64(15001);
        // The heartbeat at 10 s restarts the wait: 10000 + 15000 is still allowed, 25001 is not.
        QTest::newRow("heartbeat after a picture") << true << qint64(25001);
    }
    void frameTimeout()
    {
        QFETCH(bool, pictureFirst);
        QFETCH(qint64, timeoutAfter);
        Viewer viewer;
        Stream stream;
        if (pictureFirst)
            viewer.packets.packet(stream.next(0x123456));
        // Moves the clock without a tick, so that the heartbeat is the next thing the viewer sees
        // at 10 s.
        viewer.clock += 10000;
        viewer.packets.packet(DeltaEncoder::heartbeat());
        // Stops one millisecond short of the timeout. For 15001 the step is 5000, which makes
        // 15000 in all; for 25001 it is 15000, which makes 25000.
        viewer.tickAfter(timeoutAfter - 10000 - 1);
        QCOMPARE(viewer.link.dismissed, 0);
        viewer.tickAfter(1);
        QCOMPARE(viewer.link.dismissed, 1);
        QCOMPARE(viewer.streamStops, 1);
        QCOMPARE(viewer.surface.status, QStringLiteral("Изображение не поступает"));
        QCOMPARE(viewer.logs.last(), QStringLiteral("viewer_frame_timeout"));
    }

    // Packets that do not belong to the session end it.
    void unexpectedPackets_data()
    {
        QTest::addColumn<bool>("delta");
        QTest::addColumn<bool>("video");
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<QString>("logged");
        QByteArray corrupt = Stream().next(0x101010);
        corrupt.chop(3);
        QTest::newRow("rejected delta record") << true << false << corrupt << QStringLiteral("delta_invalid");
        // The length is given because the data holds a zero byte, where a plain C string would
        // end.
        QTest::newRow("access unit without video") << true << false << QByteArray("KVV1\x00\x01", 6) << QString();
        QTest::newRow("access unit in a bare JPEG session")
            << false << false << QByteArray("KVV1\x00\x01", 6) << QString();
        // Begins with the JPEG start marker, so it looks like a picture but cannot be decoded. The
        // g after \xd8 is no hex digit, so it ends the escape.
        QTest::newRow("unreadable bare JPEG") << false << false << QByteArray("\xff\xd8garbage") << QString();
        // One pixel too wide; bareJpeg() shows that exactly 1280x720 is accepted.
        QTest::newRow("bare JPEG above 1280x720")
            << false << false << qtJpeg(solidPicture(QSize(1281, 720), 0x808080), 75) << QString();
        // A pointer record comes before any delta keyframe here. deltaTakesOverFromVideo() covers
        // what such a session does accept: a heartbeat, and a keyframe that switches it to delta.
        QTest::newRow("delta picture while video is possible")
            << true << true << DeltaEncoder::cursor(QPoint(1, 1), true) << QString();
    }
    void unexpectedPackets()
    {
        QFETCH(bool, delta);
        QFETCH(bool, video);
        QFETCH(QByteArray, packet);
        QFETCH(QString, logged);
        Viewer viewer(true, delta, video);
        viewer.packets.packet(packet);
        QCOMPARE(viewer.link.dismissed, 1);
        // An empty text means that the row makes no claim about the log.
        if (!logged.isEmpty())
            QCOMPARE(viewer.logs.last(), logged);
    }

    // Packets are ignored while the carrier is not secure or the device hosts.
    void ignoredPackets()
    {
        Viewer viewer;
        viewer.link.session.secureReady = false;
        viewer.packets.packet(QByteArray("junk"));
        // Secure again before hosting is set, so the second packet can be held back only by the
        // hosting flag.
        viewer.link.session.secureReady = true;
        viewer.link.session.hosting = true;
        viewer.packets.packet(QByteArray("junk"));
        QCOMPARE(viewer.link.dismissed, 0);
    }

    // A session without delta shows bare JPEG pictures scaled to the widget.
    void bareJpeg()
    {
        Viewer viewer(false, false);
        viewer.packets.packet(qtJpeg(solidPicture(QSize(1280, 720), 0x00a000), 75));
        QCOMPARE(viewer.link.dismissed, 0);
        QCOMPARE(viewer.surface.shown.size(), QSize(640, 360));
        // The source green is 0xa0, or 160; the lower bound leaves room for JPEG loss and scaling.
        QVERIFY(qGreen(viewer.surface.shown.pixel(10, 10)) > 140);
        QCOMPARE(viewer.surface.status, QStringLiteral("ID 123456789"));
        QCOMPARE(viewer.surface.detail, QStringLiteral("Подключено. Изображение поступает."));
        viewer.tickAfter(14000);
        QCOMPARE(viewer.link.dismissed, 0);
    }

    // Access units go through the receive order to the decode thread; its verdicts decide.
    void videoUnits_data()
    {
        QTest::addColumn<int>("receive");
        QTest::addColumn<bool>("enqueueAnswer");
        QTest::addColumn<int>("dismissed");
        QTest::addColumn<int>("resyncs");
        QTest::addColumn<int>("enqueued");
        QTest::addColumn<bool>("resyncRunning");
        QTest::newRow("accepted") << int(VideoPath::Receive::accepted) << true << 0 << 0 << 1 << false;
        // The video path is resynced once, yet the unit is still queued and the viewer does not
        // enter a resync of its own.
        QTest::newRow("accepted after a decoder reset")
            << int(VideoPath::Receive::acceptedAfterReset) << true << 0 << 1 << 1 << false;
        // The receive order took the unit but the decode queue did not, so the viewer starts a
        // resync and the unit is not counted as queued.
        QTest::newRow("queue refused") << int(VideoPath::Receive::accepted) << false << 0 << 1 << 0 << true;
        QTest::newRow("keyframe needed") << int(VideoPath::Receive::keyframeNeeded) << true << 0 << 1 << 0 << true;
        QTest::newRow("out of order") << int(VideoPath::Receive::rejected) << true << 1 << 0 << 0 << false;
        QTest::newRow("malformed") << int(VideoPath::Receive::malformed) << true << 1 << 0 << 0 << false;
    }
    void videoUnits()
    {
        QFETCH(int, receive);
        QFETCH(bool, enqueueAnswer);
        QFETCH(int, dismissed);
        QFETCH(int, resyncs);
        QFETCH(int, enqueued);
        QFETCH(bool, resyncRunning);
        Viewer viewer(true, true, true);
        QCOMPARE(viewer.video.starts, 1);
        // The verdict travels through the table as an int and is turned back into the enum here.
        viewer.video.answer = VideoPath::Receive(receive);
        viewer.video.enqueueAnswer = enqueueAnswer;
        viewer.packets.packet(QByteArray("KVV1 unit"));
        QCOMPARE(viewer.video.received.size(), 1);
        QCOMPARE(viewer.link.dismissed, dismissed);
        QCOMPARE(viewer.video.resyncs, resyncs);
        QCOMPARE(viewer.video.enqueued, enqueued);
        QCOMPARE(viewer.packets.resyncRunning(), resyncRunning);
        // Only the refused queue makes the viewer demand a keyframe from the video path. The
        // "keyframe needed" row also resyncs but expects no demand.
        QCOMPARE(viewer.video.keyframeDemands, enqueueAnswer ? 0 : 1);
    }

    // Decoded pictures are shown; a recoverable failure resyncs, a fatal one ends the session.
    void videoPictures()
    {
        Viewer viewer(true, true, true);
        // Decoder results are picked up by the tick, not by packet(), so each script is followed
        // by a tick.
        viewer.video.pictures = {{VideoPath::newImage, solidPicture(QSize(1280, 720), 0x0000ff)}};
        viewer.tickAfter(16);
        QVERIFY(viewer.packets.videoPictureSeen());
        QCOMPARE(viewer.surface.shown.size(), QSize(640, 360));
        QVERIFY(viewer.surface.input);
        viewer.video.pictures = {{VideoPath::recoverable, QImage()}};
        viewer.tickAfter(16);
        QVERIFY(viewer.packets.resyncRunning());
        QCOMPARE(viewer.video.keyframeDemands, 1);
        // The resync from the failure before is still running; a fatal result ends the session all
        // the same.
        viewer.video.pictures = {{VideoPath::fatal, QImage()}};
        viewer.tickAfter(16);
        QCOMPARE(viewer.link.dismissed, 1);
    }

    // The first delta keyframe of a video-capable session turns video off for the rest of it.
    void deltaTakesOverFromVideo()
    {
        Viewer viewer(true, true, true);
        viewer.packets.packet(DeltaEncoder::heartbeat());
        QCOMPARE(viewer.link.dismissed, 0);
        Stream stream;
        viewer.packets.packet(stream.next(0x777777));
        QVERIFY(viewer.packets.deltaStreamSeen());
        QCOMPARE(viewer.video.stops, 2); // at reset and at the takeover
        QVERIFY(!viewer.packets.lastImage().isNull());
        viewer.packets.packet(stream.next(0x787878)); // deltas are fine now
        QCOMPARE(viewer.link.dismissed, 0);
        viewer.packets.packet(QByteArray("KVV1 unit"));
        QCOMPARE(viewer.link.dismissed, 1);
        // The unit ended the session before it reached the video path, which had already been
        // stopped.
        QVERIFY(viewer.video.received.isEmpty());
    }

    // Minimizing drops the pixmap; the tick redraws once the window is restored. A hidden window
    // is shown again and logged.
    void minimizeAndHide()
    {
        Viewer viewer;
        Stream stream;
        viewer.packets.packet(stream.next(0x445566));
        viewer.surface.isMinimized = true;
        // Any record that leads to a redraw will do; a pointer record does it without a new
        // picture.
        viewer.packets.packet(DeltaEncoder::cursor(QPoint(2, 2), true));
        QVERIFY(viewer.surface.shown.isNull());
        viewer.surface.isMinimized = false;
        // No packet arrives here: the tick draws again from the picture kept while minimized.
        viewer.tickAfter(16);
        QCOMPARE(viewer.surface.shown.size(), QSize(640, 360));
        // A square area shows that proportions are kept: 64x36 grows by 5 to the full width,
        // 320x180, not to 320x320.
        viewer.surface.contents = QSize(320, 320);
        viewer.tickAfter(16);
        QCOMPARE(viewer.surface.shown.size(), QSize(320, 180));
        viewer.surface.isVisible = false;
        viewer.tickAfter(16);
        QCOMPARE(viewer.surface.shownAgain, 1);
        QCOMPARE(viewer.logs.last(), QStringLiteral("viewer_restored_after_hide"));
    }

    // The end of a session hides the window and forgets the picture.
    void end()
    {
        Viewer viewer;
        viewer.packets.packet(Stream().next(0x445566));
        viewer.packets.end();
        QVERIFY(!viewer.surface.isVisible);
        QVERIFY(viewer.surface.shown.isNull());
        QVERIFY(!viewer.surface.input);
        QVERIFY(viewer.packets.lastImage().isNull());
        // The decoder's picture has to go along with the last image, or the old session's picture
        // would outlive it there.
        QVERIFY(viewer.packets.decoder().picture().isNull());
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included after it
// for the test to link.
KRV_TEST_GUI_MAIN(TestPipelineViewer)
#include "test_pipeline_viewer.moc"
