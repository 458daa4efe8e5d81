// Ties the client's session life to the pipeline: the secure-session handler starts the host's
// capture or the viewer's window when a secure carrier comes up and tears both down when it goes;
// the desktop-state watcher tells the client whether the ordinary desktop is available (its first
// run starts the client) and logs each change. GUI thread only.
#pragma once

#include "app/host_streaming.h"
#include "app/session_link.h"
#include "app/viewer_packets.h"

#include <QString>

#include <functional>

namespace krv {

// The local desktop as the watcher sees it.
class DesktopObserver {
public:
    virtual ~DesktopObserver() = default;
    virtual bool activeUserSession() const = 0;
    virtual bool ordinaryViewerDesktop() const = 0;
    virtual QString stateName() const = 0;
};

class SessionTransitions {
public:
    struct Hooks {
        std::function<bool()> streamRunning;
        std::function<void()> startStream;
        std::function<void()> stopStream;
        std::function<bool()> viewerVisible;
        std::function<void()> refreshHome;
        std::function<void(QString const& text)> detail;
        // A tray balloon; empty when the window has no tray icon.
        std::function<void(QString const& title, QString const& text)> balloon;
        std::function<bool()> quitting;
        std::function<void(QString const& event)> log;
    };

    SessionTransitions(SessionLink& link, HostStreaming& host, ViewerPackets& viewer, DesktopObserver& desktop,
                       Hooks hooks);

    // The client's onSecureSession.
    void secureSessionChanged();
    // The 500 ms desktop-state watcher.
    void watchConsole();
    // The user closed the viewer window.
    void viewerClosed();

    bool clientStarted() const { return clientStarted_; }
    QString const& lastDesktopState() const { return lastDesktopState_; }

private:
    void startSession(SessionFeatures const& session);
    void stopSession();

    SessionLink& link_;
    HostStreaming& host_;
    ViewerPackets& viewer_;
    DesktopObserver& desktop_;
    Hooks hooks_;
    QString lastDesktopState_;
    bool clientStarted_ = false;
};

} // namespace krv
