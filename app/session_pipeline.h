// The session pipeline of the central window: host capture and streaming, viewer rendering, the
// viewer window, the secure-session transitions and the desktop-state watcher.
#pragma once

namespace krv {

struct CentralWindowPrivate;

// Everything the pipeline keeps for the window's lifetime. The window destroys it after the
// client has stopped and before the client itself, so nothing of it outlives the client.
struct SessionPipeline {
};

// Builds the pipeline objects and assigns the client's pipeline callbacks (remote input,
// keyframe requests, desktop frames, secure sessions); called during the window's construction
// after the tray and before the window's own client callbacks.
void installSessionPipeline(CentralWindowPrivate& window);

// Starts the desktop-state watcher, whose first run starts the client; called last in the
// window's construction.
void startDesktopWatcher(CentralWindowPrivate& window);

// Lets go of every key and button injected for the peer (a notice found no remote control).
void releaseHostInput(CentralWindowPrivate& window);

} // namespace krv
