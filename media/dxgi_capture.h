// The host's screen capture: a worker thread of its own duplicates the primary output and keeps
// the newest snapshot (picture, changes, pointer) for the GUI thread to take.
#pragma once

#include "media/capture_records.h"

#include <memory>

namespace krv {

class DxgiCapture {
public:
    using Snapshot = CaptureSnapshot;

    // The worker's pause after each new image: at most 25 images a second.
    static constexpr int kImagePaceMs = 40;

    DxgiCapture();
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
