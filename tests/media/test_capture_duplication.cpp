// One duplication on the scripted display system: finding the primary output, each frame's way
// to the picture (partial or full, moves, pitch, format, size changes, failures of every call)
// with exactly one release per acquire and one unmap per map, and the pointer shapes.
#include "media/delta_graphics.h"
#include "media/dxgi_capture_duplication.h"
#include "tests/fakes/fake_output_duplication.h"
#include "tests/support/test_environment.h"

#include <QtTest>

#include <functional>

using krv::Capture;
using krv::FrameChanges;
using krv::MoveRect;
using krv::PointerShape;
using krv::ScreenRect;
using krv::Status;
using krv::test::FakeDisplaySystem;
using krv::test::presentedFrame;
namespace st = krv::status;

using SystemScript = std::function<void(FakeDisplaySystem&)>;
Q_DECLARE_METATYPE(SystemScript)
Q_DECLARE_METATYPE(krv::Status)

namespace {

constexpr QSize kScreen(64, 48);

// A picture whose every pixel differs from its neighbours, opaque.
QImage picture(QSize size, quint32 seed)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] = 0xFF000000u | ((quint32(x) * 7919u + quint32(y) * 104729u + seed * 15485863u) & 0xFFFFFFu);
    }
    return image;
}

QImage const kFirst = picture(kScreen, 1);
QImage const kSecond = picture(kScreen, 2);

// `to` with `area` taken from `from`.
QImage patched(QImage to, QImage const& from, QRect area)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            to.setPixel(x, y, from.pixel(x, y));
    return to;
}

ScreenRect screenRect(QRect r)
{
    return ScreenRect{r.left(), r.top(), r.right() + 1, r.bottom() + 1};
}

SystemScript queued(QList<FakeDisplaySystem::Frame> list)
{
    return [list](FakeDisplaySystem& s) { s.frames = list; };
}

struct Turns {
    QImage image;
    bool visible = false;
    QPoint position;
    PointerShape shape;
    FrameChanges changes;
    bool updated = false;
};

} // namespace

class CaptureDuplicationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { krv::DisplaySystem::setInstanceForTesting(nullptr); }
    void findOutput_data();
    void findOutput();
    void frames_data();
    void frames();
    void dirtyAreaPastThirtyTwoBits();
    void picturesOverPooledTextures_data();
    void picturesOverPooledTextures();
    void firstFrameWithoutPresentTime();
    void pointerShapes_data();
    void pointerShapes();
    void normalize_data();
    void normalize();
    void mappedOpaque_data();
    void mappedOpaque();
};

void CaptureDuplicationTest::findOutput_data()
{
    QTest::addColumn<SystemScript>("script");
    QTest::addColumn<Status>("expected");
    QTest::addColumn<int>("adapter");
    QTest::addColumn<int>("output");
    using Output = FakeDisplaySystem::Output;
    auto secondary = [] {
        Output o;
        o.description.attachedToDesktop = true;
        o.primary = false;
        return o;
    };
    auto onlyOutput = [](std::function<void(Output&)> change) {
        return SystemScript([change](FakeDisplaySystem& s) { change(s.adapters[0].outputs[0]); });
    };
    QTest::newRow("one primary") << SystemScript([](FakeDisplaySystem&) {}) << st::kOk << 0 << 0;
    QTest::newRow("primary on the second adapter, after every output of the first")
        << SystemScript([secondary](FakeDisplaySystem& s) {
               FakeDisplaySystem::Adapter second = s.adapters[0];
               s.adapters[0].outputs = {secondary(), secondary()};
               second.outputs.prepend(secondary());
               s.adapters.append(second);
           })
        << st::kOk << 1 << 1;
    QTest::newRow("no primary anywhere") << onlyOutput([](Output& o) { o.primary = false; }) << st::kDxgiNotFound << -1
                                         << -1;
    QTest::newRow("rotated 90 degrees") << onlyOutput([](Output& o) {
        o.description.rotation = krv::OutputRotation::rotate90;
    }) << st::kDxgiUnsupported << -1 << -1;
    QTest::newRow("rotation unspecified")
        << onlyOutput([](Output& o) { o.description.rotation = krv::OutputRotation::unspecified; }) << st::kOk << 0
        << 0;
    QTest::newRow("rotated primary ends the search") << SystemScript([](FakeDisplaySystem& s) {
        s.adapters[0].outputs[0].description.rotation = krv::OutputRotation::rotate270;
        s.adapters.append(FakeDisplaySystem::Adapter{s.adapters[0].outputs, st::kOk, st::kOk});
        s.adapters[1].outputs[0].description.rotation = krv::OutputRotation::identity;
    }) << st::kDxgiUnsupported << -1 << -1;
    QTest::newRow("unreadable description skipped")
        << onlyOutput([](Output& o) { o.descriptionFails = true; }) << st::kDxgiNotFound << -1 << -1;
    QTest::newRow("detached output skipped")
        << onlyOutput([](Output& o) { o.description.attachedToDesktop = false; }) << st::kDxgiNotFound << -1 << -1;
    QTest::newRow("monitor info fails") << onlyOutput([](Output& o) { o.monitorInfoFails = true; }) << st::kDxgiNotFound
                                        << -1 << -1;
    QTest::newRow("factory fails") << SystemScript([](FakeDisplaySystem& s) { s.factoryResult = st::kFail; })
                                   << st::kFail << -1 << -1;
    QTest::newRow("output enumeration fails") << SystemScript([](FakeDisplaySystem& s) {
        s.adapters[0].outputs.clear();
        s.adapters[0].outputFailure = st::kAccessDenied;
    }) << st::kAccessDenied << -1 << -1;
    QTest::newRow("no duplication interface")
        << onlyOutput([](Output& o) { o.queryResult = st::kNoInterface; }) << st::kNoInterface << -1 << -1;
    QTest::newRow("device fails") << SystemScript(
                                         [](FakeDisplaySystem& s) { s.adapters[0].deviceResult = st::kNotImplemented; })
                                  << st::kNotImplemented << -1 << -1;
    QTest::newRow("duplication fails") << SystemScript([](FakeDisplaySystem& s) {
        s.duplicateResult = st::kDxgiNotCurrentlyAvailable;
    }) << st::kDxgiNotCurrentlyAvailable
                                       << 0 << 0;
}

void CaptureDuplicationTest::findOutput()
{
    QFETCH(SystemScript, script);
    QFETCH(Status, expected);
    QFETCH(int, adapter);
    QFETCH(int, output);
    FakeDisplaySystem system;
    script(system);
    krv::DisplaySystem::setInstanceForTesting(&system);
    Capture capture;
    QCOMPARE(capture.init(), expected);
    QCOMPARE(system.duplicatedAdapter, adapter);
    QCOMPARE(system.duplicatedOutput, output);
}

// Every case starts with the full frame kFirst; the script queues the frames after it.
void CaptureDuplicationTest::frames_data()
{
    QTest::addColumn<SystemScript>("script");
    QTest::addColumn<Status>("result");   // of the last turn
    QTest::addColumn<QImage>("expected"); // the picture after it
    QTest::addColumn<bool>("valid");      // its change list
    QTest::addColumn<int>("wholeCopies"); // after the first frame's
    QTest::addColumn<int>("regionCopies");

    QRect const small(5, 6, 7, 8);
    QImage const smallChanged = patched(kFirst, kSecond, small);
    QTest::newRow("one dirty rectangle") << queued({presentedFrame(smallChanged, {screenRect(small)})}) << st::kOk
                                         << smallChanged << true << 0 << 1;

    QRect const corner(63, 0, 1, 48);
    QRect const bottom(0, 47, 64, 1);
    QImage const edges = patched(patched(kFirst, kSecond, corner), kSecond, bottom);
    QTest::newRow("last column and last row")
        << queued({presentedFrame(edges, {screenRect(corner), screenRect(bottom)})}) << st::kOk << edges << true << 0
        << 2;

    // Half of 64 x 48 is 1,536 pixels.
    QRect const half(0, 0, 32, 48);
    QImage const halfChanged = patched(kFirst, kSecond, half);
    QTest::newRow("exactly half the screen: partial")
        << queued({presentedFrame(halfChanged, {screenRect(half)})}) << st::kOk << halfChanged << true << 0 << 1;
    QRect const pixel(40, 40, 1, 1);
    QImage const halfAndOne = patched(halfChanged, kSecond, pixel);
    QTest::newRow("one pixel more: full") << queued({presentedFrame(halfAndOne, {screenRect(half), screenRect(pixel)})})
                                          << st::kOk << halfAndOne << true << 1 << 0;
    QTest::newRow("overlaps count twice")
        << queued({presentedFrame(halfChanged, {screenRect(QRect(0, 0, 32, 24)), screenRect(QRect(0, 0, 32, 48))})})
        << st::kOk << halfChanged << true << 1 << 0;

    // Moves read from the older picture, dirty rectangles from the new frame, computed here by hand.
    QImage moved = kFirst.copy();
    QRect const from(0, 0, 20, 10);
    QPoint const to(10, 5); // overlaps its own source
    for (int y = 0; y < from.height(); ++y)
        for (int x = 0; x < from.width(); ++x)
            moved.setPixel(to.x() + x, to.y() + y, kFirst.pixel(from.x() + x, from.y() + y));
    MoveRect const move{0, 0, screenRect(QRect(to, from.size()))};
    QTest::newRow("moves only: no map") << queued({presentedFrame(moved, {}, {move})}) << st::kOk << moved << true << 0
                                        << 0;
    QRect const paint(50, 30, 6, 6);
    QImage const movedAndPainted = patched(moved, kSecond, paint);
    QTest::newRow("moves and dirty rectangles")
        << queued({presentedFrame(movedAndPainted, {screenRect(paint)}, {move})}) << st::kOk << movedAndPainted << true
        << 0 << 1;

    QTest::newRow("rows wider than the picture, partial") << SystemScript([=](FakeDisplaySystem& s) {
        s.extraPitch = 36;
        s.frames = {presentedFrame(smallChanged, {screenRect(small)})};
    }) << st::kOk << smallChanged << true << 0 << 1;
    QTest::newRow("copies opaque already, partial") << SystemScript([=](FakeDisplaySystem& s) {
        s.opaqueCopies = true;
        s.frames = {presentedFrame(smallChanged, {screenRect(small)})};
    }) << st::kOk << smallChanged << true << 0 << 1;
    QTest::newRow("copies opaque already, full") << SystemScript([=](FakeDisplaySystem& s) {
        s.opaqueCopies = true;
        s.frames = {presentedFrame(halfAndOne, {screenRect(half), screenRect(pixel)})};
    }) << st::kOk << halfAndOne << true << 1 << 0;
    QTest::newRow("rows wider than the picture, full") << SystemScript([=](FakeDisplaySystem& s) {
        s.extraPitch = 36;
        s.frames = {presentedFrame(halfAndOne, {screenRect(half), screenRect(pixel)})};
    }) << st::kOk << halfAndOne << true << 1 << 0;

    // A run of partial frames: each one is written into the texture of the picture before the last
    // (once nobody holds it), which also reads back where the frame before changed the picture:
    // 1 rectangle into the second texture (made a copy of the first picture), then 2, 2 and 3.
    QImage const third = picture(kScreen, 4);
    QRect const r1(1, 1, 9, 9), r2(20, 20, 9, 9), r3(40, 2, 9, 9), r4(3, 30, 9, 9);
    QImage const p1 = patched(kFirst, kSecond, r1);
    QImage const p2 = patched(p1, third, r2);
    QImage p3 = p2.copy();
    QRect const runFrom(18, 18, 12, 12);
    QPoint const runTo(30, 32);
    for (int y = 0; y < runFrom.height(); ++y)
        for (int x = 0; x < runFrom.width(); ++x)
            p3.setPixel(runTo.x() + x, runTo.y() + y, p2.pixel(runFrom.x() + x, runFrom.y() + y));
    p3 = patched(p3, kSecond, r3);
    QImage const p4 = patched(p3, third, r4);
    MoveRect const runMove{runFrom.x(), runFrom.y(), screenRect(QRect(runTo, runFrom.size()))};
    QTest::newRow("a run of partial frames")
        << queued({presentedFrame(p1, {screenRect(r1)}), presentedFrame(p2, {screenRect(r2)}),
                   presentedFrame(p3, {screenRect(r3)}, {runMove}), presentedFrame(p4, {screenRect(r4)})})
        << st::kOk << p4 << true << 0 << 8;

    QImage const smaller = picture(QSize(32, 24), 3);
    QTest::newRow("size change: new staging, full copy, changes unknown")
        << queued({presentedFrame(smaller, {screenRect(QRect(0, 0, 2, 2))})}) << st::kOk << smaller << false << 1 << 0;
    FakeDisplaySystem::Frame shielded = presentedFrame(smallChanged, {screenRect(small)});
    shielded.info.protectedContentMaskedOut = true;
    QTest::newRow("frame after protected content: full, changes unknown")
        << queued({shielded, presentedFrame(halfChanged, {screenRect(half)})}) << st::kOk << halfChanged << false << 2
        << 0;
    QList<ScreenRect> many;
    for (int i = 0; i < 513; ++i)
        many.append(screenRect(QRect(i % 64, i / 64, 1, 1)));
    QTest::newRow("more than 512 dirty rectangles: full, changes unknown")
        << queued({presentedFrame(kSecond, many)}) << st::kOk << kSecond << false << 1 << 0;
    FakeDisplaySystem::Frame coalesced = presentedFrame(smallChanged, {screenRect(small)});
    coalesced.info.rectsCoalesced = true;
    QTest::newRow("coalesced rectangles: full") << queued({coalesced}) << st::kOk << smallChanged << false << 1 << 0;
    FakeDisplaySystem::Frame outside = presentedFrame(smallChanged, {screenRect(QRect(60, 40, 5, 5))});
    QTest::newRow("rectangle past the edge: full") << queued({outside}) << st::kOk << smallChanged << false << 1 << 0;

    FakeDisplaySystem::Frame pointerOnly = presentedFrame(kSecond);
    pointerOnly.info.lastPresentTime = 0;
    pointerOnly.info.lastMouseUpdateTime = 9;
    QTest::newRow("pointer only: picture untouched") << queued({pointerOnly}) << st::kOk << kFirst << false << 0 << 0;

    FakeDisplaySystem::Frame tenBit = presentedFrame(kSecond, {screenRect(small)});
    tenBit.format = 24; // R10G10B10A2
    QTest::newRow("ten-bit desktop") << queued({tenBit}) << st::kDxgiUnsupported << kFirst << true << 0 << 0;
    FakeDisplaySystem::Frame sampled = presentedFrame(kSecond, {screenRect(small)});
    sampled.sampleCount = 4;
    QTest::newRow("multisampled desktop") << queued({sampled}) << st::kDxgiUnsupported << kFirst << true << 0 << 0;
    FakeDisplaySystem::Frame bare = presentedFrame(QImage(), {screenRect(small)});
    QTest::newRow("no desktop resource") << queued({bare}) << st::kFail << kFirst << true << 0 << 0;
    FakeDisplaySystem::Frame noTexture = presentedFrame(kSecond, {screenRect(small)});
    noTexture.textureResult = st::kNoInterface;
    QTest::newRow("no texture") << queued({noTexture}) << st::kNoInterface << kFirst << true << 0 << 0;
    FakeDisplaySystem::Frame lost;
    lost.acquireResult = st::kDxgiAccessLost;
    QTest::newRow("access lost") << queued({lost}) << st::kDxgiAccessLost << kFirst << true << 0 << 0;
    // Maps: the first texture's when it is made and its copy's, then the same for the second.
    QTest::newRow("map fails on a partial update") << SystemScript([=](FakeDisplaySystem& s) {
        s.mapResults = {st::kOk, st::kOk, st::kOk, st::kDxgiDeviceRemoved};
        s.frames = {presentedFrame(smallChanged, {screenRect(small)})};
    }) << st::kDxgiDeviceRemoved << kFirst << true << 0
                                                   << 1;
    QTest::newRow("a second texture cannot be mapped") << SystemScript([=](FakeDisplaySystem& s) {
        s.mapResults = {st::kOk, st::kOk, st::kDxgiDeviceRemoved};
        s.frames = {presentedFrame(smallChanged, {screenRect(small)})};
    }) << st::kDxgiDeviceRemoved << kFirst << true << 0 << 0;
    QTest::newRow("map fails on a full update") << SystemScript([=](FakeDisplaySystem& s) {
        s.mapResults = {st::kOk, st::kOk, st::kOk, st::kDxgiDeviceRemoved};
        s.frames = {presentedFrame(kSecond, {screenRect(QRect(QPoint(0, 0), kScreen))})};
    }) << st::kDxgiDeviceRemoved << kFirst << true
                                                << 1 << 0;
    QTest::newRow("mapped memory missing") << SystemScript([=](FakeDisplaySystem& s) {
        s.frames = {presentedFrame(smallChanged, {screenRect(small)})};
        s.mapNull = true;
    }) << st::kInvalidArgument << QImage() << false
                                           << -1 << -1;
    QTest::newRow("staging cannot be made")
        << SystemScript([](FakeDisplaySystem& s) { s.createTextureResult = st::kOutOfMemory; }) << st::kOutOfMemory
        << QImage() << false << -1 << -1;
}

void CaptureDuplicationTest::frames()
{
    QFETCH(SystemScript, script);
    QFETCH(Status, result);
    QFETCH(QImage, expected);
    QFETCH(bool, valid);
    QFETCH(int, wholeCopies);
    QFETCH(int, regionCopies);
    FakeDisplaySystem system;
    script(system);
    system.frames.prepend(presentedFrame(kFirst, {screenRect(QRect(QPoint(0, 0), kScreen))}));
    krv::DisplaySystem::setInstanceForTesting(&system);
    Capture capture;
    QCOMPARE(capture.init(), st::kOk);

    Turns t;
    Status last = st::kOk;
    int turns = 0;
    QImage before;
    while (!system.frames.isEmpty()) {
        before = t.image;
        last = capture.next(t.image, t.visible, t.position, t.shape, t.updated, t.changes);
        if (++turns == 1 && wholeCopies >= 0) {
            QCOMPARE(last, st::kOk);
            QCOMPARE(t.changes.valid, false); // no older picture
            system.wholeCopies = system.regionCopies = 0;
        }
    }
    QCOMPARE(last, result);
    if (st::failed(result))
        QCOMPARE(t.image.cacheKey(), before.cacheKey()); // a failed turn leaves the picture
    QCOMPARE(t.image, expected);
    if (!t.image.isNull()) {
        QCOMPARE(t.image.format(), QImage::Format_RGB32);
        // The stored fourth byte itself, which pixel() and == would not show.
        for (int y = 0; y < t.image.height(); ++y)
            for (int x = 0; x < t.image.width(); ++x)
                QCOMPARE(t.image.constScanLine(y)[x * 4 + 3], uchar(0xFF));
    }
    if (result == st::kOk && t.updated) {
        QCOMPARE(t.changes.valid, valid);
        QCOMPARE(t.changes.size, t.image.size());
        // A valid list turns the older picture into the newer one.
        if (valid) {
            QImage rebuilt = before.copy();
            QVERIFY(krv::copyFrameMoves(before, rebuilt, t.changes.moves));
            for (QRect const& d : t.changes.dirty)
                rebuilt = patched(rebuilt, t.image, d);
            QCOMPARE(rebuilt, t.image);
        }
    }
    if (wholeCopies >= 0) {
        QCOMPARE(system.wholeCopies, wholeCopies);
        QCOMPARE(system.regionCopies, regionCopies);
    }
    QCOMPARE(system.released, system.acquired);
    QCOMPARE(system.unmaps, system.maps);
    // A picture handed out is never written into afterwards.
    if (!before.isNull() && t.updated && result == st::kOk)
        QVERIFY(before.constBits() != t.image.constBits());
}

// 512 rectangles over the whole of a 4096 x 2048 picture cover 2^32 pixels: summed in 32 bits that
// is 0, which would send the frame down the partial path with 512 region copies.
void CaptureDuplicationTest::dirtyAreaPastThirtyTwoBits()
{
    QSize const size(4096, 2048);
    QImage first(size, QImage::Format_RGB32);
    first.fill(0xFF102030u);
    QImage second(size, QImage::Format_RGB32);
    second.fill(0xFF405060u);
    ScreenRect const whole = screenRect(QRect(QPoint(0, 0), size));
    FakeDisplaySystem system;
    system.frames = {presentedFrame(first, {whole}),
                     presentedFrame(second, QList<ScreenRect>(krv::kMaxDirtyRects, whole))};
    krv::DisplaySystem::setInstanceForTesting(&system);
    Capture capture;
    QCOMPARE(capture.init(), st::kOk);
    Turns t;
    QCOMPARE(capture.next(t.image, t.visible, t.position, t.shape, t.updated, t.changes), st::kOk);
    system.wholeCopies = system.regionCopies = 0;
    QCOMPARE(capture.next(t.image, t.visible, t.position, t.shape, t.updated, t.changes), st::kOk);
    QVERIFY(t.updated);
    QVERIFY(t.changes.valid);
    QCOMPARE(t.changes.dirty.size(), krv::kMaxDirtyRects);
    QCOMPARE(system.wholeCopies, 1);
    QCOMPARE(system.regionCopies, 0);
    QCOMPARE(t.image, second);
    QCOMPARE(system.released, system.acquired);
    QCOMPARE(system.unmaps, system.maps);
}

void CaptureDuplicationTest::picturesOverPooledTextures_data()
{
    QTest::addColumn<int>("holdEvery"); // the caller keeps every n-th picture; 0: none
    QTest::addColumn<int>("textures");  // staging textures made
    QTest::newRow("nothing held: two textures take turns") << 0 << 2;
    QTest::newRow("every third held: one for each held and one for the rest") << 3 << 12;
    QTest::newRow("every picture held: one texture each") << 1 << 31;
}

// Pictures are published over staging textures that are written again only once nobody holds
// them: a held picture keeps its pixels through later partial and full turns and after the
// duplication is gone, a reader that writes into its copy gets pixels of its own, and while
// nothing is held two textures serve every turn.
void CaptureDuplicationTest::picturesOverPooledTextures()
{
    QFETCH(int, holdEvery);
    QFETCH(int, textures);
    QImage const third = picture(kScreen, 4);
    QList<QImage> expected{kFirst};
    FakeDisplaySystem system;
    system.frames = {presentedFrame(kFirst, {screenRect(QRect(QPoint(0, 0), kScreen))})};
    for (int i = 0; i < 30; ++i) {
        // Every fifth frame changes the whole picture, the others a small rectangle each.
        QRect const area = i % 5 == 4 ? QRect(QPoint(0, 0), kScreen) : QRect((i * 7) % 50, (i * 5) % 36, 9, 7);
        expected.append(patched(expected.last(), i % 2 == 0 ? kSecond : third, area));
        system.frames.append(presentedFrame(expected.last(), {screenRect(area)}));
    }
    krv::DisplaySystem::setInstanceForTesting(&system);
    QList<QPair<int, QImage>> held;
    {
        Capture capture;
        QCOMPARE(capture.init(), st::kOk);
        Turns t;
        for (int i = 0; i < expected.size(); ++i) {
            QImage const before = t.image;
            QCOMPARE(capture.next(t.image, t.visible, t.position, t.shape, t.updated, t.changes), st::kOk);
            QVERIFY(t.updated);
            QCOMPARE(t.image, expected[i]);
            QCOMPARE(t.changes.valid, i > 0);
            if (holdEvery != 0 && i % holdEvery == 0)
                held.append({i, t.image});
            if (i == 10) {
                QImage mine = t.image;
                mine.setPixel(1, 1, 0xFF123456u);
                QVERIFY(mine.constBits() != t.image.constBits());
                QCOMPARE(t.image, expected[i]);
            }
        }
        QCOMPARE(system.released, system.acquired);
    }
    for (auto const& [index, image] : held)
        QCOMPARE(image, expected[index]);
    QCOMPARE(system.createdTextures, textures);
}

// The very first frame of a duplication is taken even when it reports no present time; after
// that, a frame without one changed only the pointer.
void CaptureDuplicationTest::firstFrameWithoutPresentTime()
{
    FakeDisplaySystem::Frame unpresented = presentedFrame(kFirst, {screenRect(QRect(QPoint(0, 0), kScreen))});
    unpresented.info.lastPresentTime = 0;
    FakeDisplaySystem::Frame pointerOnly = presentedFrame(kSecond, {screenRect(QRect(QPoint(0, 0), kScreen))});
    pointerOnly.info.lastPresentTime = 0;
    FakeDisplaySystem system;
    system.frames = {unpresented, pointerOnly};
    krv::DisplaySystem::setInstanceForTesting(&system);
    Capture capture;
    QCOMPARE(capture.init(), st::kOk);
    Turns t;
    QCOMPARE(capture.next(t.image, t.visible, t.position, t.shape, t.updated, t.changes), st::kOk);
    QVERIFY(t.updated);
    QCOMPARE(t.image, kFirst);
    QCOMPARE(t.changes.valid, false);
    QImage const first = t.image;
    QCOMPARE(capture.next(t.image, t.visible, t.position, t.shape, t.updated, t.changes), st::kOk);
    QVERIFY(!t.updated);
    QCOMPARE(t.image.cacheKey(), first.cacheKey());
    QCOMPARE(system.released, system.acquired);
}

void CaptureDuplicationTest::pointerShapes_data()
{
    QTest::addColumn<SystemScript>("script");
    QTest::addColumn<Status>("result");
    QTest::addColumn<quint32>("kind");

    QByteArray const colour(16 * 16 * 4, '\x40');
    krv::PointerShapeInfo colourInfo{krv::kPointerColor, 16, 16, 64, QPoint(1, 2)};
    auto shaped = [=](std::uint32_t reported, QByteArray bytes, QList<Status> results = {}) {
        FakeDisplaySystem::Frame f = presentedFrame(kFirst, {screenRect(QRect(0, 0, 64, 48))});
        f.info.pointerShapeBufferSize = reported;
        f.shape = bytes;
        f.shapeInfo = colourInfo;
        f.shapeResults = results;
        return queued({f});
    };
    QTest::newRow("reported size") << shaped(1024, colour) << st::kOk << quint32(PointerShape::color);
    QTest::newRow("reported too small: read again with the required size")
        << shaped(100, colour) << st::kOk << quint32(PointerShape::color);
    QTest::newRow("required 1 MiB + 1: none")
        << shaped(100, QByteArray(1048577, '\x40')) << st::kOk << quint32(PointerShape::none);
    QTest::newRow("reported 1 MiB + 1: not read") << shaped(1048577, colour) << st::kOk << quint32(PointerShape::none);
    QTest::newRow("access lost") << shaped(1024, colour, {st::kDxgiAccessLost}) << st::kDxgiAccessLost
                                 << quint32(PointerShape::none);
    QTest::newRow("access lost on the second read") << shaped(100, colour, {st::kDxgiMoreData, st::kDxgiAccessLost})
                                                    << st::kDxgiAccessLost << quint32(PointerShape::none);
    QTest::newRow("another failure: none, the frame goes on")
        << shaped(1024, colour, {st::kFail}) << st::kOk << quint32(PointerShape::none);
    QTest::newRow("none reported, pointer shown: read with 256 KiB") << SystemScript([=](FakeDisplaySystem& s) {
        FakeDisplaySystem::Frame f = presentedFrame(kFirst, {screenRect(QRect(0, 0, 64, 48))});
        f.info.lastMouseUpdateTime = 1;
        f.info.pointerVisible = true;
        f.shape = colour;
        f.shapeInfo = colourInfo;
        s.frames = {f};
    }) << st::kOk << quint32(PointerShape::color);
    QTest::newRow("none reported, pointer hidden: not read") << SystemScript([=](FakeDisplaySystem& s) {
        FakeDisplaySystem::Frame f = presentedFrame(kFirst, {screenRect(QRect(0, 0, 64, 48))});
        f.shape = colour;
        f.shapeInfo = colourInfo;
        s.frames = {f};
    }) << st::kOk << quint32(PointerShape::none);
}

void CaptureDuplicationTest::pointerShapes()
{
    QFETCH(SystemScript, script);
    QFETCH(Status, result);
    QFETCH(quint32, kind);
    FakeDisplaySystem system;
    script(system);
    krv::DisplaySystem::setInstanceForTesting(&system);
    Capture capture;
    QCOMPARE(capture.init(), st::kOk);
    Turns t;
    QCOMPARE(capture.next(t.image, t.visible, t.position, t.shape, t.updated, t.changes), result);
    QCOMPARE(t.shape.kind, kind);
    QCOMPARE(t.image.isNull(), st::failed(result));
    QCOMPARE(system.released, system.acquired);
}

void CaptureDuplicationTest::normalize_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<krv::PointerShapeInfo>("info");
    QTest::addColumn<quint32>("kind");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QByteArray>("pixels");

    // 10 x 2 monochrome, pitch 2: AND rows then XOR rows.
    QByteArray const mono = QByteArray::fromHex("A5C0"
                                                "0F40"
                                                "FF00"
                                                "1280");
    QByteArray monoPixels(20, 0);
    QByteArray const andRows = QByteArray::fromHex("A5C00F40");
    QByteArray const xorRows = QByteArray::fromHex("FF001280");
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x) {
            int const a = (quint8(andRows[y * 2 + x / 8]) >> (7 - x % 8)) & 1;
            int const o = (quint8(xorRows[y * 2 + x / 8]) >> (7 - x % 8)) & 1;
            monoPixels[y * 10 + x] = char(a * 2 + o);
        }
    QTest::newRow("monochrome") << mono << krv::PointerShapeInfo{krv::kPointerMonochrome, 10, 4, 2, {}}
                                << quint32(PointerShape::monochrome) << QSize(10, 2) << monoPixels;
    QTest::newRow("monochrome 32 x 32 is 1,024 bytes")
        << QByteArray(4 * 64, '\xFF') << krv::PointerShapeInfo{krv::kPointerMonochrome, 32, 64, 4, {}}
        << quint32(PointerShape::monochrome) << QSize(32, 32) << QByteArray(1024, '\x03');
    QTest::newRow("monochrome odd height") << mono << krv::PointerShapeInfo{krv::kPointerMonochrome, 10, 3, 2, {}}
                                           << quint32(0) << QSize() << QByteArray();
    QByteArray const colourRows =
        QByteArray(4 * 8, '\x11') + QByteArray(4, '\x77') + QByteArray(4 * 8, '\x22') + QByteArray(4, '\x77');
    QTest::newRow("colour rows pitch apart")
        << colourRows << krv::PointerShapeInfo{krv::kPointerColor, 8, 2, 36, {}} << quint32(PointerShape::color)
        << QSize(8, 2) << (QByteArray(32, '\x11') + QByteArray(32, '\x22'));
    QTest::newRow("colour 32 x 32 is 4,096 bytes")
        << QByteArray(4096, '\x05') << krv::PointerShapeInfo{krv::kPointerColor, 32, 32, 128, {}}
        << quint32(PointerShape::color) << QSize(32, 32) << QByteArray(4096, '\x05');
    QTest::newRow("257 wide") << QByteArray(257 * 4, 0) << krv::PointerShapeInfo{krv::kPointerColor, 257, 1, 1028, {}}
                              << quint32(0) << QSize() << QByteArray();
    QTest::newRow("masked 0 and 255") << QByteArray::fromHex("010203FF04050600")
                                      << krv::PointerShapeInfo{krv::kPointerMaskedColor, 2, 1, 8, {}}
                                      << quint32(PointerShape::maskedColor) << QSize(2, 1)
                                      << QByteArray::fromHex("010203FF04050600");
    QTest::newRow("masked 128") << QByteArray::fromHex("010203FF04050680")
                                << krv::PointerShapeInfo{krv::kPointerMaskedColor, 2, 1, 8, {}} << quint32(0) << QSize()
                                << QByteArray();
    QTest::newRow("pitch too small") << QByteArray(64, 0) << krv::PointerShapeInfo{krv::kPointerColor, 4, 4, 15, {}}
                                     << quint32(0) << QSize() << QByteArray();
    QTest::newRow("data short") << QByteArray(63, 0) << krv::PointerShapeInfo{krv::kPointerColor, 4, 4, 16, {}}
                                << quint32(0) << QSize() << QByteArray();
    QTest::newRow("unknown type") << QByteArray(64, 0) << krv::PointerShapeInfo{3, 4, 4, 16, {}} << quint32(0)
                                  << QSize() << QByteArray();
    QTest::newRow("zero wide") << QByteArray(64, 0) << krv::PointerShapeInfo{krv::kPointerColor, 0, 4, 16, {}}
                               << quint32(0) << QSize() << QByteArray();
}

void CaptureDuplicationTest::normalize()
{
    QFETCH(QByteArray, data);
    QFETCH(krv::PointerShapeInfo, info);
    QFETCH(quint32, kind);
    QFETCH(QSize, size);
    QFETCH(QByteArray, pixels);
    PointerShape const shape = krv::normalizePointer(data, info);
    QCOMPARE(shape.kind, kind);
    QCOMPARE(shape.size, size);
    QCOMPARE(shape.pixels, pixels);
}

void CaptureDuplicationTest::mappedOpaque_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("pitch");
    QTest::addColumn<bool>("mapped");
    QTest::addColumn<bool>("opaque"); // the copies made the fourth bytes 0xFF already
    QTest::addColumn<Status>("result");
    QTest::newRow("wide rows") << 3 << 2 << 20 << true << false << st::kOk;
    QTest::newRow("exact rows") << 3 << 2 << 12 << true << false << st::kOk;
    QTest::newRow("long rows of whole blocks and a tail") << 37 << 3 << 160 << true << false << st::kOk;
    QTest::newRow("opaque copies: left as they are") << 3 << 2 << 12 << true << true << st::kOk;
    QTest::newRow("rows too short") << 3 << 2 << 11 << true << false << st::kInvalidArgument;
    QTest::newRow("nothing mapped") << 3 << 2 << 12 << false << false << st::kInvalidArgument;
    QTest::newRow("zero wide") << 0 << 2 << 12 << true << false << st::kInvalidArgument;
    QTest::newRow("16385 high") << 1 << 16385 << 4 << true << false << st::kInvalidArgument;
    QTest::newRow("more than 2^25 pixels") << 8192 << 4097 << 32768 << true << false << st::kInvalidArgument;
}

// The mapped rows become the picture in place: each pixel keeps its colour bytes and gets 0xFF
// as its fourth; the bytes past each row stay.
void CaptureDuplicationTest::mappedOpaque()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, pitch);
    QFETCH(bool, mapped);
    QFETCH(bool, opaque);
    QFETCH(Status, result);
    QByteArray bytes(result == st::kOk ? pitch * height : 16, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 13);
    QByteArray const before = bytes;
    krv::MappedTexture texture{mapped ? bytes.data() : nullptr, std::uint32_t(pitch), opaque};
    QCOMPARE(krv::makeMappedOpaque(texture, std::uint32_t(width), std::uint32_t(height)), result);
    if (result != st::kOk || opaque) {
        QCOMPARE(bytes, before);
        return;
    }
    for (int i = 0; i < bytes.size(); ++i) {
        bool const fourth = i % pitch < width * 4 && i % 4 == 3;
        QCOMPARE(bytes[i], fourth ? '\xFF' : before[i]);
    }
}

KRV_TEST_GUI_MAIN(CaptureDuplicationTest)
#include "test_capture_duplication.moc"
