#include "media/dxgi_capture.h"

#include "media/desktop_state.h"
#include "media/dxgi_capture_duplication.h"
#include "platform/seat_session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace krv {
namespace {

// Pauses of the worker.
constexpr std::chrono::milliseconds kDesktopRetry{500};  // while the desktop is not ordinary
constexpr std::chrono::milliseconds kFailureRetry{1000}; // before a new duplication after a failure
constexpr std::chrono::milliseconds kImagePace{DxgiCapture::kImagePaceMs};

bool unsupportedStatus(Status result)
{
    return result == status::kNotImplemented || result == status::kNoInterface || result == status::kDxgiUnsupported;
}

// The worker's own picture of the screen, reset with every new duplication.
struct CurrentState {
    QImage image;
    bool pointerVisible = false;
    QPoint pointerPosition;
    PointerShape pointerShape;
    FrameChanges changes;
};

} // namespace

struct DxgiCapture::Impl {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    std::thread thread;
    Snapshot published;
    quint64 frameCounter = 0;    // worker thread only
    PauseDeadline pauseDeadline; // empty: the steady clock

    // Publishes `state` with the cleared content.
    void publishCleared(int state, Status error)
    {
        std::lock_guard lock(mutex);
        quint64 const sequence = published.sequence;
        published = Snapshot{};
        published.state = state;
        published.error = error;
        published.sequence = sequence;
    }

    void publishFrame(CurrentState const& current)
    {
        std::lock_guard lock(mutex);
        published.state = CaptureState::frameReady;
        published.error = status::kOk;
        published.image = current.image;
        published.pointerVisible = current.pointerVisible;
        published.pointerPosition = current.pointerPosition;
        published.pointerShape = current.pointerShape;
        published.changes = current.changes;
        ++published.sequence;
    }

    // Waits until `pause` has passed or stop() was called.
    void pauseFor(std::chrono::milliseconds pause)
    {
        std::unique_lock lock(mutex);
        auto const deadline =
            pauseDeadline ? pauseDeadline(pause, published) : std::chrono::steady_clock::now() + pause;
        wake.wait_until(lock, deadline, [this] { return stopping.load(); });
    }

    // Drives one duplication until it fails or stop() is called; the failure, or 0 when stopped.
    Status capture(Capture& duplication)
    {
        CurrentState current;
        publishCleared(CaptureState::starting, status::kOk);
        for (;;) {
            if (stopping)
                return status::kOk;
            if (!DxgiCapture::ordinaryDesktop())
                return status::kAccessDenied;
            bool imageUpdated = false;
            Status const result = duplication.next(current.image, current.pointerVisible, current.pointerPosition,
                                                   current.pointerShape, imageUpdated, current.changes);
            if (result == status::kDxgiWaitTimeout)
                continue;
            if (status::failed(result))
                return result;
            if (stopping)
                return status::kOk;
            if (!DxgiCapture::ordinaryDesktop())
                return status::kAccessDenied;
            if (imageUpdated) {
                current.changes.fromFrame = frameCounter;
                current.changes.toFrame = frameCounter + 1;
                ++frameCounter;
            }
            publishFrame(current);
            if (imageUpdated)
                pauseFor(kImagePace);
        }
    }

    void run()
    {
        for (;;) {
            if (stopping) {
                publishCleared(CaptureState::stopped, status::kOk);
                return;
            }
            if (!DxgiCapture::ordinaryDesktop()) {
                publishCleared(CaptureState::unavailable, status::kAccessDenied);
                pauseFor(kDesktopRetry);
                continue;
            }
            auto duplication = std::make_unique<Capture>();
            Status result = duplication->init();
            if (!status::failed(result))
                result = capture(*duplication);
            if (stopping)
                continue; // the duplication is released on the way to the top
            publishCleared(unsupportedStatus(result) ? CaptureState::unsupported : CaptureState::unavailable, result);
            pauseFor(kFailureRetry);
        }
    }
};

DxgiCapture::DxgiCapture() : impl_(std::make_unique<Impl>()) {}

DxgiCapture::DxgiCapture(PauseDeadline deadline) : DxgiCapture()
{
    impl_->pauseDeadline = std::move(deadline);
}

DxgiCapture::~DxgiCapture()
{
    stop();
}

void DxgiCapture::start()
{
    if (impl_->thread.joinable())
        return;
    impl_->stopping = false;
    impl_->publishCleared(CaptureState::starting, status::kOk);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

void DxgiCapture::stop()
{
    {
        // Set under the mutex: a worker between testing the flag and starting to wait would
        // otherwise miss the notification and sleep its whole pause.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable())
        impl_->thread.join();
    impl_->publishCleared(CaptureState::stopped, status::kOk);
}

DxgiCapture::Snapshot DxgiCapture::latest() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->published;
}

bool DxgiCapture::ordinaryDesktop()
{
    return observeLocalDesktopImpl(managedPhysicalConsole) == DesktopState::ordinary;
}

bool DxgiCapture::pointerVisible()
{
    CursorInfo info;
    info.size = sizeof info;
    return SeatSession::instance().cursorInfo(info) && (info.flags & kCursorShowing) != 0;
}

} // namespace krv
