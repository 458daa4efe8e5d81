// The capture worker on the scripted display system and seat: the published states and their
// errors, image numbering, a locked desktop, lost duplications, stop() from inside each wait,
// and snapshots that never change once taken.
#include "media/dxgi_capture.h"
#include "tests/fakes/fake_output_duplication.h"
#include "tests/fakes/fake_seat_session.h"
#include "tests/support/test_environment.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QThread>
#include <QtTest>

#include <chrono>

using krv::CaptureState;
using krv::DxgiCapture;
using krv::ScreenRect;
using krv::Status;
using krv::test::FakeDisplaySystem;
using krv::test::FakeSeatSession;
using krv::test::presentedFrame;
namespace st = krv::status;
using Snapshot = DxgiCapture::Snapshot;

Q_DECLARE_METATYPE(krv::Status)

namespace {

constexpr int kPatience = 10000; // ms a condition may take on a loaded machine
constexpr QSize kScreen(64, 48);

QImage picture(quint32 seed)
{
    QImage image(kScreen, QImage::Format_RGB32);
    image.fill(QColor::fromRgb(0xFF000000u | (seed * 2654435761u & 0xFFFFFFu)));
    return image;
}

FakeDisplaySystem::Frame fullFrame(quint32 seed)
{
    return presentedFrame(picture(seed), {ScreenRect{0, 0, kScreen.width(), kScreen.height()}});
}

template <typename Done> bool waitFor(DxgiCapture const& capture, Done done)
{
    QDeadlineTimer deadline(kPatience);
    while (!deadline.hasExpired()) {
        if (done(capture.latest()))
            return true;
        QThread::msleep(2);
    }
    return false;
}

bool inState(DxgiCapture const& capture, int state)
{
    return waitFor(capture, [state](Snapshot const& s) { return s.state == state; });
}

void verifyCleared(Snapshot const& s)
{
    QVERIFY(s.image.isNull());
    QCOMPARE(s.pointerVisible, false);
    QCOMPARE(s.pointerPosition, QPoint());
    QCOMPARE(s.pointerShape, krv::PointerShape{});
    QCOMPARE(s.changes, krv::FrameChanges{});
}

QByteArray hashOf(QImage const& image)
{
    return QCryptographicHash::hash(QByteArrayView(image.constBits(), image.sizeInBytes()), QCryptographicHash::Sha256);
}

} // namespace

class CaptureWorkerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void stopWithoutStart();
    void failures_data();
    void failures();
    void framesAreNumbered();
    void pointerOnlyTurns();
    void lockedDesktop();
    void lostDuplicationIsMadeAgain();
    void stopInsideEachWait_data();
    void stopInsideEachWait();
    void heldSnapshotNeverChanges();

private:
    FakeDisplaySystem* system_ = nullptr;
    FakeSeatSession* seat_ = nullptr;
};

void CaptureWorkerTest::init()
{
    system_ = new FakeDisplaySystem;
    seat_ = new FakeSeatSession;
    krv::DisplaySystem::setInstanceForTesting(system_);
    krv::SeatSession::setInstanceForTesting(seat_);
}

void CaptureWorkerTest::cleanup()
{
    krv::DisplaySystem::setInstanceForTesting(nullptr);
    krv::SeatSession::setInstanceForTesting(nullptr);
    delete system_;
    delete seat_;
}

void CaptureWorkerTest::stopWithoutStart()
{
    DxgiCapture capture;
    QCOMPARE(capture.latest().state, int(CaptureState::stopped));
    capture.stop();
    Snapshot const s = capture.latest();
    QCOMPARE(s.state, int(CaptureState::stopped));
    QCOMPARE(s.sequence, quint64(0));
    QCOMPARE(s.error, st::kOk);
    verifyCleared(s);
}

void CaptureWorkerTest::failures_data()
{
    QTest::addColumn<Status>("failure");
    QTest::addColumn<bool>("inTurn"); // else creating the duplication fails
    QTest::addColumn<int>("state");
    for (bool inTurn : {false, true}) {
        char const* where = inTurn ? "turn" : "creation";
        QTest::addRow("%s E_NOTIMPL", where) << st::kNotImplemented << inTurn << int(CaptureState::unsupported);
        QTest::addRow("%s E_NOINTERFACE", where) << st::kNoInterface << inTurn << int(CaptureState::unsupported);
        QTest::addRow("%s unsupported", where) << st::kDxgiUnsupported << inTurn << int(CaptureState::unsupported);
        QTest::addRow("%s access lost", where) << st::kDxgiAccessLost << inTurn << int(CaptureState::unavailable);
        QTest::addRow("%s E_FAIL", where) << st::kFail << inTurn << int(CaptureState::unavailable);
    }
}

void CaptureWorkerTest::failures()
{
    QFETCH(Status, failure);
    QFETCH(bool, inTurn);
    QFETCH(int, state);
    if (inTurn) {
        FakeDisplaySystem::Frame failing;
        failing.acquireResult = failure;
        system_->repeatLast = failing;
    } else {
        system_->duplicateResult = failure;
    }
    DxgiCapture capture;
    capture.start();
    QVERIFY(inState(capture, state));
    Snapshot const s = capture.latest();
    QCOMPARE(s.error, failure);
    verifyCleared(s);
    // Retried with a new duplication.
    QVERIFY(waitFor(capture, [this](Snapshot const&) {
        auto lock = system_->lock();
        return system_->initCalls >= 2;
    }));
    capture.stop();
    QCOMPARE(capture.latest().state, int(CaptureState::stopped));
    QCOMPARE(capture.latest().error, st::kOk);
    QCOMPARE(system_->released, system_->acquired);
}

// Every new image has the next number; numbers and the publication count go on across stop and start.
void CaptureWorkerTest::framesAreNumbered()
{
    {
        auto lock = system_->lock();
        system_->frames = {fullFrame(1)};
        system_->repeatLast = presentedFrame(picture(2), {ScreenRect{1, 1, 3, 3}});
    }
    DxgiCapture capture;
    capture.start();
    QVERIFY(waitFor(capture, [](Snapshot const& s) { return s.changes.toFrame >= 3; }));
    capture.start(); // running already: no second worker, no new "starting"
    Snapshot const running = capture.latest();
    QCOMPARE(running.state, int(CaptureState::frameReady));
    QCOMPARE(running.changes.fromFrame + 1, running.changes.toFrame);
    QVERIFY(running.sequence >= running.changes.toFrame);
    QVERIFY(!running.image.isNull());
    QCOMPARE(running.error, st::kOk);
    capture.stop();
    QCOMPARE(system_->initCalls, 1);
    Snapshot const stopped = capture.latest();
    QCOMPARE(stopped.state, int(CaptureState::stopped));
    verifyCleared(stopped);
    QVERIFY(stopped.sequence >= running.sequence);

    {
        auto lock = system_->lock();
        system_->frames = {fullFrame(3)};
        system_->repeatLast.reset();
    }
    capture.start();
    Snapshot const restarted = capture.latest();
    QCOMPARE(restarted.state, int(CaptureState::starting));
    QCOMPARE(restarted.sequence, stopped.sequence);
    verifyCleared(restarted);
    QVERIFY(waitFor(capture, [&](Snapshot const& s) { return s.state == CaptureState::frameReady; }));
    Snapshot const first = capture.latest();
    QCOMPARE(first.sequence, stopped.sequence + 1);
    QVERIFY(first.changes.fromFrame >= running.changes.toFrame);
    QCOMPARE(first.changes.toFrame, first.changes.fromFrame + 1);
    QCOMPARE(first.changes.valid, false); // a new duplication
    QCOMPARE(first.image.pixel(0, 0), picture(3).pixel(0, 0));
}

// Moving only the pointer publishes with every turn and keeps the image numbers.
void CaptureWorkerTest::pointerOnlyTurns()
{
    FakeDisplaySystem::Frame pointer = presentedFrame(picture(1));
    pointer.info.lastPresentTime = 0;
    pointer.info.lastMouseUpdateTime = 1;
    pointer.info.pointerVisible = true;
    pointer.info.pointerPosition = QPoint(7, 9);
    {
        auto lock = system_->lock();
        system_->frames = {fullFrame(1)};
        system_->repeatLast = pointer;
    }
    DxgiCapture capture;
    capture.start();
    QVERIFY(waitFor(capture, [](Snapshot const& s) { return s.pointerVisible; }));
    Snapshot const before = capture.latest();
    QVERIFY(waitFor(capture, [&](Snapshot const& s) { return s.sequence >= before.sequence + 5; }));
    Snapshot const after = capture.latest();
    QCOMPARE(after.changes.fromFrame, quint64(0));
    QCOMPARE(after.changes.toFrame, quint64(1));
    QCOMPARE(after.pointerPosition, QPoint(7, 9));
    QCOMPARE(after.image.cacheKey(), before.image.cacheKey());
}

// Locking the workstation: unavailable with E_ACCESSDENIED while locked, then a new duplication
// whose first image has unknown changes.
void CaptureWorkerTest::lockedDesktop()
{
    {
        auto lock = system_->lock();
        system_->frames = {fullFrame(1)};
        system_->repeatLast = presentedFrame(picture(2), {ScreenRect{0, 0, 2, 2}});
    }
    DxgiCapture capture;
    capture.start();
    QVERIFY(waitFor(capture, [](Snapshot const& s) { return s.changes.toFrame >= 2; }));
    seat_->setSessionFlags(krv::kSeatSession, krv::kSessionLocked);
    QVERIFY(inState(capture, CaptureState::unavailable));
    QCOMPARE(capture.latest().error, st::kAccessDenied);
    verifyCleared(capture.latest());
    {
        auto lock = system_->lock();
        system_->repeatLast.reset();
        system_->frames = {fullFrame(3)};
    }
    Snapshot const locked = capture.latest();
    seat_->setSessionFlags(krv::kSeatSession, krv::kSessionUnlocked);
    QVERIFY(inState(capture, CaptureState::frameReady));
    Snapshot const unlocked = capture.latest();
    QCOMPARE(unlocked.sequence, locked.sequence + 1);
    QCOMPARE(unlocked.changes.valid, false);
    QCOMPARE(unlocked.changes.toFrame, unlocked.changes.fromFrame + 1);
    QCOMPARE(unlocked.image.pixel(0, 0), picture(3).pixel(0, 0));
}

// A duplication that reports access lost gives unavailable with that code, then a new one.
void CaptureWorkerTest::lostDuplicationIsMadeAgain()
{
    FakeDisplaySystem::Frame lost;
    lost.acquireResult = st::kDxgiAccessLost;
    {
        auto lock = system_->lock();
        system_->frames = {fullFrame(1), lost, fullFrame(2)};
    }
    DxgiCapture capture;
    capture.start();
    QVERIFY(inState(capture, CaptureState::unavailable));
    QCOMPARE(capture.latest().error, st::kDxgiAccessLost);
    QVERIFY(waitFor(capture, [](Snapshot const& s) {
        return s.state == CaptureState::frameReady && s.image.pixel(0, 0) == picture(2).pixel(0, 0);
    }));
    auto lock = system_->lock();
    QCOMPARE(system_->initCalls, 2);
    QCOMPARE(system_->released, system_->acquired);
}

void CaptureWorkerTest::stopInsideEachWait_data()
{
    QTest::addColumn<int>("wait"); // ms the interrupted wait lasts
    QTest::newRow("desktop not ordinary") << 500;
    QTest::newRow("after a failure") << 1000;
    QTest::newRow("after a new image") << 40;
}

// stop() ends each wait rather than sleeping it out.
void CaptureWorkerTest::stopInsideEachWait()
{
    QFETCH(int, wait);
    DxgiCapture capture;
    if (wait == 500) {
        seat_->setSessionFlags(krv::kSeatSession, krv::kSessionLocked);
    } else if (wait == 1000) {
        system_->factoryResult = st::kFail;
    } else {
        auto lock = system_->lock();
        system_->repeatLast = fullFrame(1);
    }
    capture.start();
    QVERIFY(inState(capture, wait == 40 ? CaptureState::frameReady : CaptureState::unavailable));
    QThread::msleep(5); // well inside the wait
    auto const began = std::chrono::steady_clock::now();
    capture.stop();
    auto const took = std::chrono::steady_clock::now() - began;
    QCOMPARE(capture.latest().state, int(CaptureState::stopped));
    if (wait > 40)
        QVERIFY2(took < std::chrono::milliseconds(wait - 5), "stop() waited the pause out");
}

// The worker never writes into an image it published, on the partial nor on the full path.
void CaptureWorkerTest::heldSnapshotNeverChanges()
{
    QList<FakeDisplaySystem::Frame> frames{fullFrame(1)};
    for (quint32 i = 0; i < 40; ++i) {
        QImage next = picture(1);
        for (int x = 0; x <= int(i % 60); ++x)
            next.setPixel(x, int(i % 48), 0xFF000000u | i * 77777u);
        // Every third frame changes too much for a partial update and is copied whole.
        ScreenRect const dirty = i % 3 == 2 ? ScreenRect{0, 0, kScreen.width(), kScreen.height()}
                                            : ScreenRect{0, int(i % 48), int(i % 60) + 1, int(i % 48) + 1};
        frames.append(presentedFrame(next, {dirty}));
    }
    {
        auto lock = system_->lock();
        system_->frames = frames;
    }
    DxgiCapture capture;
    capture.start();
    QVERIFY(inState(capture, CaptureState::frameReady));
    // Every image seen is held with its hash: each is later the image before the current one,
    // which the worker reuses only while nobody holds it, on a partial or a full turn.
    QList<QPair<QImage, QByteArray>> held;
    quint64 const first = capture.latest().changes.toFrame;
    QVERIFY(waitFor(capture, [&](Snapshot const& s) {
        if (held.isEmpty() || held.last().first.cacheKey() != s.image.cacheKey())
            held.append({s.image, hashOf(s.image)});
        return s.changes.toFrame >= first + 12;
    }));
    QVERIFY(held.size() >= 6);
    QVERIFY(capture.latest().changes.valid); // partial updates ran
    capture.stop();
    for (auto const& [image, hash] : held)
        QCOMPARE(hashOf(image), hash);
}

KRV_TEST_GUI_MAIN(CaptureWorkerTest)
#include "test_capture_worker.moc"
