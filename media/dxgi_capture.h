// The host's screen capture: a worker thread of its own duplicates the primary output and keeps
// the newest snapshot (picture, changes, pointer) for the GUI thread to take.
#pragma once

#include "media/capture_records.h"

#include <chrono>
#include <functional>
#include <memory>

namespace krv {

class DxgiCapture {
public:
    using Snapshot = CaptureSnapshot;
    // Where one of the worker's pauses ends, given its length and the snapshot published right
    // before it. Called on the worker thread at the start of every pause, under the snapshot's
    // lock, so it must not call back into the capture.
    using PauseDeadline = std::function<std::chrono::steady_clock::time_point(std::chrono::milliseconds pause,
                                                                              Snapshot const& published)>;

    // The worker's pause after each new image: at most 25 images a second.
    static constexpr int kImagePaceMs = 40;

    DxgiCapture();
    // A capture whose pauses end where `deadline` says instead of after their length on the
    // steady clock: lets a test see every pause and hold or shorten it.
    explicit DxgiCapture(PauseDeadline deadline);
    ~DxgiCapture();
    DxgiCapture(DxgiCapture const&) = delete;
    DxgiCapture& operator=(DxgiCapture const&) = delete;

    // Starts the worker unless one runs.
    void start();
    // Ends the worker, if any, and publishes `stopped`. Safe to call when nothing runs.
    void stop();
    // A copy of the published snapshot; the picture and lists are shared, not copied.
    Snapshot latest() const;

    // The local desktop is the ordinary, unlocked user desktop (desktop state 7).
    static bool ordinaryDesktop();
    // The pointer is shown.
    static bool pointerVisible();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace krv
