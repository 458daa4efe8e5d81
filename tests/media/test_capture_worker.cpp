// The capture worker on the scripted display system and seat: the published states and their
// errors, image numbering, a locked desktop checked every 500 ms, failed attempts retried every
// second, lost duplications, stop() from inside each wait, and snapshots that never change once
// taken.
#include "media/dxgi_capture.h"
#include "tests/fakes/fake_output_duplication.h"
#include "tests/fakes/fake_seat_session.h"
#include "tests/support/test_environment.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

using krv::CaptureState;
using krv::DxgiCapture;
using krv::ScreenRect;
using krv::Status;
using krv::test::FakeDisplaySystem;
using krv::test::FakeSeatSession;
using krv::test::presentedFrame;
namespace st = krv::status;
using Snapshot = DxgiCapture::Snapshot;
using namespace std::chrono_literals;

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

// The worker's pauses as a test sees them: each is logged with the snapshot published right
// before it and what `probe` counts at that moment. The first `ending` pauses end at once, so the
// worker runs through them without waiting; every later one lasts until stop() (or 10 s).
class PauseLog {
public:
    struct Entry {
        std::chrono::milliseconds pause;
        Snapshot published;
        int probed = 0;
    };

    explicit PauseLog(int ending, std::function<int()> probe = {}) : ending_(ending), probe_(std::move(probe)) {}

    DxgiCapture::PauseDeadline deadline()
    {
        return [this](std::chrono::milliseconds pause, Snapshot const& published) {
            auto const now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex_);
            entries_.append(Entry{pause, published, probe_ ? probe_() : 0});
            changed_.notify_all();
            return entries_.size() <= ending_ ? now : now + 10s;
        };
    }

    // Waits until `count` pauses have begun.
    bool waitFor(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kPatience), [&] { return entries_.size() >= count; });
    }

    QList<Entry> entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    qsizetype const ending_;
    std::function<int()> const probe_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    QList<Entry> entries_;
};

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
    void lockedDesktopIsCheckedEveryHalfSecond();
    void failedAttemptsAreRetriedEverySecond();
    void lostDuplicationIsMadeAgain();
    void stopEndsEachWait_data();
    void stopEndsEachWait();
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
    PauseLog pauses(1, [this] {
        auto lock = system_->lock();
        return system_->initCalls;
    });
    DxgiCapture capture(pauses.deadline());
    capture.start();
    // The failure is published, a second passes, and a new duplication fails the same way.
    QVERIFY(pauses.waitFor(2));
    for (PauseLog::Entry const& e : pauses.entries()) {
        QCOMPARE(e.pause, 1000ms);
        QCOMPARE(e.published.state, state);
        QCOMPARE(e.published.error, failure);
        verifyCleared(e.published);
    }
    QCOMPARE(pauses.entries().at(1).probed, 2);
    Snapshot const s = capture.latest();
    QCOMPARE(s.state, state);
    QCOMPARE(s.error, failure);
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

// While locked the worker checks the desktop, publishes unavailable with E_ACCESSDENIED and the
// cleared content, and waits 500 ms, over and over, without making a duplication.
void CaptureWorkerTest::lockedDesktopIsCheckedEveryHalfSecond()
{
    seat_->setSessionFlags(krv::kSeatSession, krv::kSessionLocked);
    PauseLog pauses(3, [this] { return seat_->calls(FakeSeatSession::Call::processSession); });
    DxgiCapture capture(pauses.deadline());
    capture.start();
    QVERIFY(pauses.waitFor(4));
    int checks = 0;
    for (PauseLog::Entry const& e : pauses.entries()) {
        QCOMPARE(e.pause, 500ms);
        QCOMPARE(e.published.state, int(CaptureState::unavailable));
        QCOMPARE(e.published.error, st::kAccessDenied);
        verifyCleared(e.published);
        QVERIFY2(e.probed > checks, "published again without a new look at the desktop");
        checks = e.probed;
    }
    capture.stop();
    QCOMPARE(system_->initCalls, 0);
}

// Each failed attempt is published with its own result, then the worker waits a second before
// the next one.
void CaptureWorkerTest::failedAttemptsAreRetriedEverySecond()
{
    QList<Status> const attempts{st::kFail, st::kDxgiUnsupported, st::kDxgiNotCurrentlyAvailable, st::kNoInterface};
    system_->factoryResults = attempts;
    PauseLog pauses(int(attempts.size()) - 1, [this] {
        auto lock = system_->lock();
        return system_->initCalls;
    });
    DxgiCapture capture(pauses.deadline());
    capture.start();
    QVERIFY(pauses.waitFor(int(attempts.size())));
    QList<PauseLog::Entry> const log = pauses.entries();
    for (int i = 0; i < attempts.size(); ++i) {
        QCOMPARE(log[i].pause, 1000ms);
        QCOMPARE(log[i].probed, i + 1); // one attempt before each pause
        bool const unsupported = attempts[i] == st::kDxgiUnsupported || attempts[i] == st::kNoInterface;
        QCOMPARE(log[i].published.state, int(unsupported ? CaptureState::unsupported : CaptureState::unavailable));
        QCOMPARE(log[i].published.error, attempts[i]);
        verifyCleared(log[i].published);
    }
    capture.stop();
}

void CaptureWorkerTest::stopEndsEachWait_data()
{
    QTest::addColumn<int>("wait");  // ms the interrupted wait lasts
    QTest::addColumn<bool>("held"); // the wait lasts until stop() rather than its length
    for (bool held : {false, true}) {
        char const* clock = held ? "held until stop()" : "steady clock";
        QTest::addRow("desktop not ordinary, %s", clock) << 500 << held;
        QTest::addRow("after a failure, %s", clock) << 1000 << held;
        // Shorter than the bound: a missed wake-up shows only when the wait is held.
        QTest::addRow("after a new image, %s", clock) << 40 << held;
    }
}

// stop() wakes the worker from inside each of its waits and returns within 50 ms.
void CaptureWorkerTest::stopEndsEachWait()
{
    QFETCH(int, wait);
    QFETCH(bool, held);
    PauseLog pauses(0);
    std::optional<DxgiCapture> capture;
    if (held)
        capture.emplace(pauses.deadline());
    else
        capture.emplace();
    if (wait == 500) {
        seat_->setSessionFlags(krv::kSeatSession, krv::kSessionLocked);
    } else if (wait == 1000) {
        system_->factoryResult = st::kFail;
    } else {
        auto lock = system_->lock();
        system_->repeatLast = fullFrame(1);
    }
    capture->start();
    if (held) {
        // The log is written under the capture's lock right before the wait, so stop() below
        // gets the lock only once the worker waits.
        QVERIFY(pauses.waitFor(1));
        QCOMPARE(pauses.entries().first().pause, std::chrono::milliseconds(wait));
    } else {
        QVERIFY(inState(*capture, wait == 40 ? CaptureState::frameReady : CaptureState::unavailable));
        QThread::msleep(5); // well inside the wait
    }
    auto const began = std::chrono::steady_clock::now();
    capture->stop();
    auto const took = std::chrono::steady_clock::now() - began;
    QCOMPARE(capture->latest().state, int(CaptureState::stopped));
    QVERIFY2(took < 50ms, qPrintable(QStringLiteral("stop() took %1 ms")
                                         .arg(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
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
