// The session pipeline of the central window: host capture and streaming, viewer rendering, the
// viewer window, the secure-session transitions and the desktop-state watcher.
#pragma once

#include "app/host_streaming.h"
#include "app/session_link.h"
#include "app/session_pipeline_parts.h"
#include "app/session_transitions.h"
#include "app/viewer_packets.h"
#include "app/viewer_window.h"

#include <QObject>

class QTimer;

namespace krv {

struct CentralWindowPrivate;

// Everything the pipeline keeps for the window's lifetime. The window destroys it after the
// client has stopped and before the client itself, so nothing of it outlives the client. Its
// timers are children of `timers`, so none of them runs once the pipeline is gone.
struct SessionPipeline {
    static constexpr int kStreamTickMs = 16;
    static constexpr int kInputReleaseMs = 200;
    static constexpr int kWatcherMs = 500;

    explicit SessionPipeline(CentralWindowPrivate& window);
    ~SessionPipeline();
    SessionPipeline(SessionPipeline const&) = delete;
    SessionPipeline& operator=(SessionPipeline const&) = delete;

    // The 16 ms tick: the session gate, then the host's or the viewer's step.
    void streamTick();
    void logSessionState(QString const& event);

    CentralWindowPrivate& window;
    CentralSessionLink link;
    DxgiHostCapture capture;
    WindowsHostInjector injector;
    DecodeThreadVideo video;
    SeatDesktop desktop;
    ViewerWindow viewerWindow;
    HostStreaming host;
    ViewerPackets viewer;
    SessionTransitions transitions;

    QObject timers;
    QTimer* streamTimer;
    QTimer* inputReleaseTimer;
    QTimer* watcher;
};

// Builds the pipeline objects and assigns the client's pipeline callbacks (remote input,
// keyframe requests, desktop frames, secure sessions); called during the window's construction
// after the tray and before the window's own client callbacks.
void installSessionPipeline(CentralWindowPrivate& window);

// Starts the desktop-state watcher, whose first run starts the client; called last in the
// window's construction.
void startDesktopWatcher(CentralWindowPrivate& window);

// A notice arrived: unless remote control runs, host input is switched off and every key and
// button injected for the peer let go.
void releaseHostInput(CentralWindowPrivate& window);

} // namespace krv
