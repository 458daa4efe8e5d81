#include "app/session_pipeline.h"

#include "app/central_window_private.h"
#include "app/diagnostics_log.h"
#include "input/viewer_input.h"

#include <QDateTime>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTimer>

namespace krv {

namespace {

qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }

} // namespace

SessionPipeline::SessionPipeline(CentralWindowPrivate& w)
    : window(w), link(w.client),
      viewerWindow(ViewerWindow::Hooks{
          .now = now,
          .detail = [&w](QString const& text) { w.detailLabel->setText(text); },
          .endSession = [&w] { w.client.dismissSession(); },
      }),
      host(link, capture, injector,
           HostStreaming::Hooks{
               .now = now,
               .log = [this](QString const& event) { logSessionState(event); },
               .detail = [&w](QString const& text) { w.detailLabel->setText(text); },
           }),
      viewer(link, viewerWindow, video,
             ViewerPackets::Hooks{
                 .now = now,
                 .log = [this](QString const& event) { logSessionState(event); },
                 .stopStream = [this] { streamTimer->stop(); },
             }),
      transitions(link, host, viewer, desktop,
                  SessionTransitions::Hooks{
                      .streamRunning = [this] { return streamTimer->isActive(); },
                      .startStream = [this] { streamTimer->start(); },
                      .stopStream = [this] { streamTimer->stop(); },
                      .viewerVisible = [this] { return viewerWindow.window()->isVisible(); },
                      .refreshHome = [&w] { w.refreshHomePage(); },
                      .detail = [&w](QString const& text) { w.detailLabel->setText(text); },
                      .balloon =
                          [&w](QString const& title, QString const& text) {
                              if (w.trayIcon != nullptr)
                                  w.trayIcon->showMessage(title, text, QSystemTrayIcon::Information,
                                                          centralwindow::kBalloonMs);
                          },
                      .quitting = [&w] { return w.quitting; },
                      .log = [this](QString const& event) { logSessionState(event); },
                  }),
      streamTimer(new QTimer(&timers)), inputReleaseTimer(new QTimer(&timers)), watcher(new QTimer(&timers))
{
    streamTimer->setTimerType(Qt::PreciseTimer);
    streamTimer->setInterval(kStreamTickMs);
    QObject::connect(streamTimer, &QTimer::timeout, &timers, [this] { streamTick(); });
    inputReleaseTimer->setInterval(kInputReleaseMs);
    QObject::connect(inputReleaseTimer, &QTimer::timeout, &timers, [this] { host.releaseIfDisarmed(); });
    inputReleaseTimer->start();
    watcher->setInterval(kWatcherMs);
    QObject::connect(watcher, &QTimer::timeout, &timers, [this] { transitions.watchConsole(); });

    ViewerInput* const input = viewerWindow.input();
    input->sender = [&w](RemoteInput const& event) { return w.client.sendInput(event); };
    input->canSend = [this] {
        SessionFeatures const session = link.features();
        return !session.hosting && session.controlSession();
    };
    input->onSendFailed = [&w] { w.client.dismissSession(); };
}

SessionPipeline::~SessionPipeline()
{
    CentralClient& client = window.client;
    client.onRemoteInput = nullptr;
    client.onKeyframeRequest = nullptr;
    client.onDesktopFrame = nullptr;
    client.onSecureSession = nullptr;
    streamTimer->stop();
    host.halt();
    video.stop();
}

void SessionPipeline::logSessionState(QString const& event) { DiagnosticsLog::logSession(link.features(), event); }

void SessionPipeline::streamTick()
{
    SessionFeatures const session = link.features();
    if (!session.secureSession()) {
        streamTimer->stop();
        host.halt();
        video.stop();
        return;
    }
    if (session.hosting)
        host.tick();
    else
        viewer.tick();
}

void installSessionPipeline(CentralWindowPrivate& window)
{
    window.pipeline = std::make_unique<SessionPipeline>(window);
    SessionPipeline* const p = window.pipeline.get();
    CentralClient& client = window.client;
    client.onRemoteInput = [p](RemoteInput const& event) { p->host.remoteInput(event); };
    client.onKeyframeRequest = [p] { p->host.keyframeRequested(); };
    p->viewerWindow.window()->onClose = [p] { p->transitions.viewerClosed(); };
    client.onDesktopFrame = [p](QByteArray const& packet) { p->viewer.packet(packet); };
    client.onSecureSession = [p] { p->transitions.secureSessionChanged(); };
}

void startDesktopWatcher(CentralWindowPrivate& window)
{
    SessionPipeline* const p = window.pipeline.get();
    p->watcher->start();
    QTimer::singleShot(0, p->watcher, [p] { p->transitions.watchConsole(); });
}

void releaseHostInput(CentralWindowPrivate& window)
{
    if (window.pipeline)
        window.pipeline->host.releaseUnlessControlled();
}

} // namespace krv
