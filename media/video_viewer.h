// Decodes the H.264 units of a video session on a thread of its own, so that the viewer's GUI
// thread never waits for the decoder, and hands the newest picture to whoever polls.
#pragma once

#include "media/video_access_unit.h"

#include <QImage>
#include <QString>

#include <memory>

namespace krv {

class VideoViewer {
public:
    struct Status {
        enum State : int { stopped = 0, running = 1, newImage = 2, recoverable = 3, fatal = 4 };
        int state = stopped;
        QImage image; // the newest picture with newImage, null otherwise
        bool gpu = false;
        QString message; // the decoder's error with recoverable or fatal after a decode failure
    };

    // At most this many units, and this many bytes of unit data, wait for the decode thread.
    static constexpr int kMaxQueuedUnits = 8;
    static constexpr qint64 kMaxQueuedBytes = 2097152;

    VideoViewer();
    ~VideoViewer();
    VideoViewer(VideoViewer const&) = delete;
    VideoViewer& operator=(VideoViewer const&) = delete;

    // Every operation may be called from any thread.
    void start();
    void stop();
    // Drops everything queued, closes the decoder before the next unit and waits for a keyframe.
    void resync();
    // True when the unit was queued. An overflow empties the queue and publishes recoverable.
    bool enqueue(H264Frame frame);
    // The published status, once; afterwards running (fatal after a fatal failure, stopped once
    // stopped) until something new is published.
    Status take();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace krv
