// The capture on real X servers: what another client draws, the pointer image another client
// sets, snapshots held while the worker goes on, a screen that changes its size, servers that
// cannot be duplicated and a server that dies.
#include "media/dxgi_capture.h"
#include "media/dxgi_capture_duplication.h"
#include "tests/media/capture_xvfb.h"
#include "tests/support/test_environment.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <xcb/randr.h>
#include <xcb/render.h>

using krv::Capture;
using krv::CaptureState;
using krv::DxgiCapture;
using krv::PointerShape;
using krv::Status;
using krv::test::CaptureServer;
using krv::test::XClient;

namespace {

QStringList const kScreen{QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x480x24")};
constexpr int kPatience = 10000; // ms a condition may take on a loaded machine

// The state a caller of Capture::next keeps between turns.
struct Turns {
    QImage image;
    bool visible = false;
    QPoint position;
    PointerShape shape;
    krv::FrameChanges changes;
    bool updated = false;

    Status next(Capture& capture) { return capture.next(image, visible, position, shape, updated, changes); }
};

// Turns until `done` holds (checked first, and after every frame); false on a failed turn or
// after the patience ran out.
template <typename Done> bool turnUntil(Capture& capture, Turns& turns, Done done)
{
    QDeadlineTimer deadline(kPatience);
    if (done())
        return true;
    while (!deadline.hasExpired()) {
        Status const result = turns.next(capture);
        if (result == krv::status::kDxgiWaitTimeout)
            continue;
        if (krv::status::failed(result))
            return false;
        if (done())
            return true;
    }
    return false;
}

template <typename Done> bool waitFor(DxgiCapture const& capture, Done done)
{
    QDeadlineTimer deadline(kPatience);
    while (!deadline.hasExpired()) {
        if (done(capture.latest()))
            return true;
        QThread::msleep(10);
    }
    return false;
}

QByteArray hashOf(QImage const& image)
{
    return QCryptographicHash::hash(QByteArrayView(image.constBits(), image.sizeInBytes()), QCryptographicHash::Sha256);
}

// Every stored fourth byte is 0xFF, which pixel() and == would not show.
bool opaque(QImage const& image)
{
    for (int y = 0; y < image.height(); ++y) {
        uchar const* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            if (row[x * 4 + 3] != 0xFF)
                return false;
        }
    }
    return true;
}

// The standard 32-bit ARGB picture format of the server.
xcb_render_pictformat_t argbFormat(xcb_connection_t* c)
{
    xcb_render_query_pict_formats_reply_t* reply =
        xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
    xcb_render_pictformat_t found = 0;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(reply); it.rem != 0;
         xcb_render_pictforminfo_next(&it)) {
        xcb_render_directformat_t const& d = it.data->direct;
        if (it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->depth == 32 && d.alpha_shift == 24 &&
            d.alpha_mask == 0xFF && d.red_shift == 16 && d.green_shift == 8 && d.blue_shift == 0)
            found = it.data->id;
    }
    std::free(reply);
    return found;
}

} // namespace

class CaptureX11Test : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void drawnRectangles_data();
    void drawnRectangles();
    void drawingInAWindow();
    void continuousDrawingConverges();
    void translucentPointer();
    void heldSnapshotsNeverChange();
    void sizeChange();
    void unduplicableServers_data();
    void unduplicableServers();
    void serverDiesAndReturns();
    void duplicationOutlivesItsServer();
};

void CaptureX11Test::drawnRectangles_data()
{
    QTest::addColumn<QList<QRect>>("rects");
    QTest::addColumn<bool>("partial");
    QTest::newRow("one small") << QList<QRect>{QRect(10, 20, 30, 40)} << true;
    QTest::newRow("last column and row") << QList<QRect>{QRect(639, 0, 1, 480), QRect(0, 479, 640, 1)} << true;
    QTest::newRow("several apart") << QList<QRect>{QRect(0, 0, 5, 5), QRect(300, 200, 17, 3), QRect(600, 400, 40, 80)}
                                   << true;
    QTest::newRow("most of the screen") << QList<QRect>{QRect(0, 0, 640, 400)} << false;
}

void CaptureX11Test::drawnRectangles()
{
    QFETCH(QList<QRect>, rects);
    QFETCH(bool, partial);
    CaptureServer server;
    QVERIFY(server.start(kScreen));
    XClient client;
    QVERIFY(client.connected());
    QRect const screen(0, 0, 640, 480);
    client.fill(screen, 0x336699);

    Capture capture;
    QCOMPARE(capture.init(), krv::status::kOk);
    Turns turns;
    // The first frame of a new duplication comes at once, whole.
    QCOMPARE(turns.next(capture), krv::status::kOk);
    QVERIFY(turns.updated);
    QCOMPARE(turns.changes.valid, false);
    QCOMPARE(turns.image, client.grab(screen));

    quint32 colour = 0x102030;
    for (QRect const& r : rects)
        client.fill(r, colour += 0x201008);
    QImage const expected = client.grab(screen);
    QVERIFY(turnUntil(capture, turns, [&] { return turns.image == expected; }));
    for (QRect const& r : rects)
        QCOMPARE(turns.image.copy(r), client.grab(r));
    QCOMPARE(turns.image.format(), QImage::Format_RGB32);
    // Small changes come as a valid list that names every drawn pixel.
    if (partial) {
        QVERIFY(turns.changes.valid);
        QRegion named;
        for (QRect const& d : turns.changes.dirty)
            named += d;
        for (QRect const& r : rects)
            QVERIFY(named.contains(r));
    }
}

// What a client draws into a window of its own (as every application does) is captured too: the
// damage of the root window includes its inferiors. Mapping the window and drawing into it each
// show up.
void CaptureX11Test::drawingInAWindow()
{
    CaptureServer server;
    QVERIFY(server.start(kScreen));
    XClient client;
    QRect const screen(0, 0, 640, 480);
    client.fill(screen, 0x224466);
    Capture capture;
    QCOMPARE(capture.init(), krv::status::kOk);
    Turns turns;
    QCOMPARE(turns.next(capture), krv::status::kOk);

    xcb_connection_t* c = client.connection();
    QRect const place(50, 60, 200, 100);
    xcb_window_t const window = xcb_generate_id(c);
    std::uint32_t const values[] = {0xAA5500u, 1u}; // background, override-redirect
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, client.root(), std::int16_t(place.x()), std::int16_t(place.y()),
                      std::uint16_t(place.width()), std::uint16_t(place.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    client.fill(QRect(0, 0, 0, 0), 0); // a round trip
    QImage const mapped = client.grab(screen);
    QCOMPARE(mapped.pixel(place.center()), 0xFFAA5500u);
    QVERIFY(turnUntil(capture, turns, [&] { return turns.image == mapped; }));

    xcb_gcontext_t const gc = xcb_generate_id(c);
    std::uint32_t const foreground = 0x11CC33u;
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, &foreground);
    xcb_rectangle_t const inside{10, 20, 30, 40};
    xcb_poly_fill_rectangle(c, window, gc, 1, &inside);
    client.fill(QRect(0, 0, 0, 0), 0);
    QImage const drawn = client.grab(screen);
    QCOMPARE(drawn.pixel(place.topLeft() + QPoint(15, 25)), 0xFF11CC33u);
    QVERIFY(turnUntil(capture, turns, [&] { return turns.image == drawn; }));
    QVERIFY(turns.changes.valid);
}

// Drawing goes on while frames are taken; once it ends the picture catches up with the screen,
// which it would not if damage were read after the pixels.
void CaptureX11Test::continuousDrawingConverges()
{
    CaptureServer server;
    QVERIFY(server.start(kScreen));
    Capture capture;
    QCOMPARE(capture.init(), krv::status::kOk);

    std::atomic<bool> drawing{true};
    std::thread painter([&] {
        XClient client;
        for (int i = 0; i < 400 && client.connected(); ++i) {
            client.fill(QRect((i * 37) % 600, (i * 53) % 440, 40, 40), quint32(i * 0x030507));
            QThread::usleep(500);
        }
        drawing = false;
    });
    Turns turns;
    while (drawing) {
        Status const result = turns.next(capture);
        QVERIFY(result == krv::status::kOk || result == krv::status::kDxgiWaitTimeout);
    }
    painter.join();
    XClient client;
    QImage const expected = client.grab(QRect(0, 0, 640, 480));
    QVERIFY(turnUntil(capture, turns, [&] { return turns.image == expected; }));
}

// A half-transparent cursor that another client sets arrives with straight alpha, and its
// position is the pointer minus the hotspot.
void CaptureX11Test::translucentPointer()
{
    CaptureServer server;
    QVERIFY(server.start(kScreen));
    XClient client;
    xcb_connection_t* c = client.connection();
    xcb_render_pictformat_t const format = argbFormat(c);
    QVERIFY(format != 0);

    constexpr int kSide = 16;
    constexpr QPoint kHotSpot(3, 5);
    // Straight colour (R 200, G 100, B 50) at alpha 128, and an opaque white first row.
    std::vector<quint32> premultiplied(kSide * kSide);
    for (int i = 0; i < kSide * kSide; ++i) {
        quint32 const a = i < kSide ? 255 : 128;
        auto const pm = [a](quint32 v) { return (v * a + 127) / 255; };
        premultiplied[i] = i < kSide ? 0xFFFFFFFFu : (a << 24) | (pm(200) << 16) | (pm(100) << 8) | pm(50);
    }
    xcb_pixmap_t const pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, 32, pixmap, client.root(), kSide, kSide);
    xcb_gcontext_t const gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, kSide, kSide, 0, 0, 0, 32,
                  std::uint32_t(premultiplied.size() * 4), reinterpret_cast<std::uint8_t const*>(premultiplied.data()));
    xcb_render_picture_t const picture = xcb_generate_id(c);
    xcb_render_create_picture(c, picture, pixmap, format, 0, nullptr);
    xcb_cursor_t const cursor = xcb_generate_id(c);
    xcb_render_create_cursor(c, cursor, picture, kHotSpot.x(), kHotSpot.y());
    xcb_change_window_attributes(c, client.root(), XCB_CW_CURSOR, &cursor);
    xcb_warp_pointer(c, XCB_NONE, client.root(), 0, 0, 0, 0, 100, 200);
    client.fill(QRect(0, 0, 1, 1), 0); // a round trip: all of the above is done

    Capture capture;
    QCOMPARE(capture.init(), krv::status::kOk);
    Turns turns;
    QVERIFY(turnUntil(capture, turns, [&] { return turns.shape.kind == PointerShape::color; }));
    QCOMPARE(turns.shape.size, QSize(kSide, kSide));
    QVERIFY(turns.visible);
    QCOMPARE(turns.position, QPoint(100, 200) - kHotSpot);
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(turns.shape.pixels.constData());
    for (int i = 0; i < kSide * kSide; ++i) {
        bool const opaque = i < kSide;
        int const expected[4] = {opaque ? 255 : 50, opaque ? 255 : 100, opaque ? 255 : 200, opaque ? 255 : 128};
        for (int k = 0; k < 4; ++k) {
            if (std::abs(int(bytes[i * 4 + k]) - expected[k]) > 1)
                QFAIL(qPrintable(QStringLiteral("pixel %1 byte %2: %3, expected %4")
                                     .arg(i)
                                     .arg(k)
                                     .arg(bytes[i * 4 + k])
                                     .arg(expected[k])));
        }
    }

    // Moving the pointer reports the new position without a new picture.
    xcb_warp_pointer(c, XCB_NONE, client.root(), 0, 0, 0, 0, 300, 50);
    client.fill(QRect(0, 0, 0, 0), 0);
    QVERIFY(turnUntil(capture, turns, [&] { return turns.position == QPoint(300, 50) - kHotSpot; }));
    QVERIFY(!turns.updated);
}

// The worker publishes each picture over shared memory that the server writes the next ones
// into once nobody holds it: a snapshot held meanwhile keeps its pixels through small and
// whole-screen changes, while the pictures let go are written again.
void CaptureX11Test::heldSnapshotsNeverChange()
{
    CaptureServer server;
    QVERIFY(server.start(kScreen));
    DxgiCapture capture;
    capture.start();
    QVERIFY(waitFor(capture, [](DxgiCapture::Snapshot const& s) { return s.state == CaptureState::frameReady; }));

    std::atomic<bool> drawing{true};
    std::thread painter([&] {
        XClient client;
        for (int i = 0; i < 300 && client.connected(); ++i) {
            QRect const area = i % 25 == 24 ? QRect(0, 0, 640, 480) : QRect((i * 37) % 600, (i * 53) % 440, 40, 40);
            client.fill(area, quint32(i * 0x030507));
            QThread::msleep(3);
        }
        drawing = false;
    });
    // Every other picture seen is held with its hash; the rest are let go at once.
    QList<QPair<QImage, QByteArray>> held;
    qint64 lastKey = 0;
    int seen = 0;
    while (drawing) {
        DxgiCapture::Snapshot const s = capture.latest();
        if (s.state == CaptureState::frameReady && s.image.cacheKey() != lastKey) {
            lastKey = s.image.cacheKey();
            if (++seen % 2 == 0)
                held.append({s.image, hashOf(s.image)});
        }
        QThread::msleep(2);
    }
    painter.join();
    QImage const last = capture.latest().image;
    capture.stop();
    QVERIFY2(held.size() >= 4, qPrintable(QString::number(held.size())));
    for (auto const& [image, hash] : held) {
        QCOMPARE(hashOf(image), hash);
        QCOMPARE(image.format(), QImage::Format_RGB32);
        QVERIFY(opaque(image));
    }
    QVERIFY(opaque(last));
}

// A screen that changes its size ends the duplication; a new one takes the new size.
void CaptureX11Test::sizeChange()
{
    CaptureServer server;
    QVERIFY(server.start({QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("800x600x24")}));
    Capture capture;
    QCOMPARE(capture.init(), krv::status::kOk);
    Turns turns;
    QCOMPARE(turns.next(capture), krv::status::kOk);
    QCOMPARE(turns.image.size(), QSize(800, 600));

    // The server's one CRTC is switched off so that the screen may shrink below it.
    XClient client;
    xcb_connection_t* c = client.connection();
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
    xcb_randr_get_screen_resources_current_reply_t* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, client.root()), nullptr);
    QVERIFY(resources != nullptr && resources->num_crtcs > 0);
    xcb_randr_crtc_t const crtc = xcb_randr_get_screen_resources_current_crtcs(resources)[0];
    std::free(xcb_randr_set_crtc_config_reply(c,
                                              xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME,
                                                                        resources->config_timestamp, 0, 0, XCB_NONE,
                                                                        XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
                                              nullptr));
    std::free(resources);
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_randr_set_screen_size_checked(c, client.root(), 640, 480, 169, 127));
    QVERIFY(error == nullptr);

    Status result = krv::status::kOk;
    QDeadlineTimer deadline(kPatience);
    while (!deadline.hasExpired() && (result == krv::status::kOk || result == krv::status::kDxgiWaitTimeout))
        result = turns.next(capture);
    QCOMPARE(result, krv::status::kDxgiAccessLost);
    QCOMPARE(turns.image.size(), QSize(800, 600));               // the failed turns left the picture
    QCOMPARE(turns.next(capture), krv::status::kDxgiAccessLost); // and every later one says so too

    Capture again;
    QCOMPARE(again.init(), krv::status::kOk);
    Turns fresh;
    QCOMPARE(fresh.next(again), krv::status::kOk);
    QCOMPARE(fresh.image.size(), QSize(640, 480));
    QCOMPARE(fresh.image, client.grab(QRect(0, 0, 640, 480)));
}

void CaptureX11Test::unduplicableServers_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("without damage") << (kScreen + QStringList{QStringLiteral("-extension"), QStringLiteral("DAMAGE")});
    QTest::newRow("without render") << (kScreen + QStringList{QStringLiteral("-extension"), QStringLiteral("RENDER")});
    QTest::newRow("without shared memory")
        << (kScreen + QStringList{QStringLiteral("-extension"), QStringLiteral("MIT-SHM")});
    QTest::newRow("depth 16") << QStringList{QStringLiteral("-screen"), QStringLiteral("0"),
                                             QStringLiteral("640x480x16")};
}

void CaptureX11Test::unduplicableServers()
{
    QFETCH(QStringList, options);
    CaptureServer server;
    QVERIFY(server.start(options));
    DxgiCapture capture;
    capture.start();
    QVERIFY(waitFor(capture, [](DxgiCapture::Snapshot const& s) { return s.state == CaptureState::unsupported; }));
    DxgiCapture::Snapshot const snapshot = capture.latest();
    QCOMPARE(snapshot.error, krv::status::kDxgiUnsupported);
    QVERIFY(snapshot.image.isNull());
}

// The server goes away under a running capture: the process lives on, the state turns
// unavailable, and a new server on the same display is captured again.
void CaptureX11Test::serverDiesAndReturns()
{
    CaptureServer server;
    QVERIFY(server.start(kScreen));
    QString const display = server.display();
    DxgiCapture capture;
    capture.start();
    QVERIFY(waitFor(capture, [](DxgiCapture::Snapshot const& s) { return s.state == CaptureState::frameReady; }));

    server.kill();
    QVERIFY(waitFor(capture, [](DxgiCapture::Snapshot const& s) { return s.state == CaptureState::unavailable; }));
    QVERIFY(capture.latest().error != krv::status::kOk);
    QVERIFY(!DxgiCapture::ordinaryDesktop());

    QVERIFY(server.start({QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("320x200x24")}, display));
    QVERIFY(waitFor(capture, [](DxgiCapture::Snapshot const& s) {
        return s.state == CaptureState::frameReady && s.image.size() == QSize(320, 200);
    }));
    QVERIFY(!capture.latest().changes.valid);
    capture.stop();
    QCOMPARE(capture.latest().state, int(CaptureState::stopped));
}

// A duplication whose server died before it noticed: its turn and its release only report the
// loss. The release writes to the dead connection first, which must not end the process.
void CaptureX11Test::duplicationOutlivesItsServer()
{
    CaptureServer server;
    QVERIFY(server.start(kScreen));
    for (bool turnFirst : {false, true}) {
        auto capture = std::make_unique<Capture>();
        QCOMPARE(capture->init(), krv::status::kOk);
        Turns turns;
        QCOMPARE(turns.next(*capture), krv::status::kOk);
        server.kill();
        if (turnFirst)
            QCOMPARE(turns.next(*capture), krv::status::kDxgiAccessLost);
        capture.reset();
        QVERIFY(server.start(kScreen, server.display()));
    }
}

KRV_TEST_MAIN(CaptureX11Test)
#include "test_capture_x11.moc"
