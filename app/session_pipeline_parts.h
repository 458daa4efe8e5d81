// The real parts behind the session pipeline's seams: the screen capture with its screen grab,
// the input injector, the H.264 receive path with its decode thread, and the local desktop's
// state as the watcher reads it.
#pragma once

#include "app/host_streaming.h"
#include "app/session_transitions.h"
#include "app/viewer_packets.h"
#include "input/windows_input.h"
#include "media/dxgi_capture.h"
#include "media/video_access_unit.h"
#include "media/video_viewer.h"

namespace krv {

class DxgiHostCapture final : public HostCapture {
public:
    void start() override { capture_.start(); }
    void stop() override { capture_.stop(); }
    CaptureSnapshot latest() const override { return capture_.latest(); }
    bool ordinaryDesktop() const override { return DxgiCapture::ordinaryDesktop(); }
    bool pointerVisible() const override { return DxgiCapture::pointerVisible(); }
    QImage grabScreen() override;

private:
    DxgiCapture capture_;
};

class WindowsHostInjector final : public HostInjector {
public:
    // Injects into the X server named by DISPLAY while the desktop is the ordinary one.
    WindowsHostInjector();
    bool arm() override { return input_.arm(); }
    bool armed() const override { return input_.armed(); }
    bool matchesCapture(QSize size) const override { return input_.matchesCapture(size); }
    bool apply(RemoteInput const& event) override { return input_.apply(event); }
    bool release() override { return input_.release(); }

private:
    WindowsInput input_;
};

class DecodeThreadVideo final : public VideoPath {
public:
    void start() override { viewer_.start(); }
    void stop() override { viewer_.stop(); }
    void resync() override { viewer_.resync(); }
    Receive receive(QByteArray const& record) override;
    bool enqueueReceived() override;
    void requireKeyframe() override { order_.needKeyframe = true; }
    void resetOrder() override { order_ = H264ReceiveOrder(); }
    Picture take() override;

private:
    VideoViewer viewer_;
    H264ReceiveOrder order_;
    H264Frame received_;
};

// The desktop helpers of the agent's session: whether the process's session is the active one,
// whether its own desktop is ordinary, and the name of the observed desktop state.
class SeatDesktop final : public DesktopObserver {
public:
    bool activeUserSession() const override;
    bool ordinaryViewerDesktop() const override;
    QString stateName() const override;
};

} // namespace krv
