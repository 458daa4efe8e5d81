#include "app/session_transitions.h"

#include "app/diagnostics_log.h"

namespace krv {

namespace {

constexpr char kOrdinaryDesktop[] = "ordinary";

} // namespace

SessionTransitions::SessionTransitions(SessionLink& link, HostStreaming& host, ViewerPackets& viewer,
                                       DesktopObserver& desktop, Hooks hooks)
    : link_(link), host_(host), viewer_(viewer), desktop_(desktop), hooks_(std::move(hooks))
{
}

void SessionTransitions::secureSessionChanged()
{
    SessionFeatures const session = link_.features();
    bool const running = hooks_.streamRunning();
    if (session.secureSession()) {
        if (!running)
            startSession(session);
    } else if (running || hooks_.viewerVisible()) {
        stopSession();
    }
    if (hooks_.refreshHome)
        hooks_.refreshHome();
}

void SessionTransitions::startSession(SessionFeatures const& session)
{
    host_.reset();
    viewer_.reset(!session.hosting && session.videoCapable());
    hooks_.startStream();
    if (!session.hosting) {
        viewer_.begin();
        return;
    }
    host_.begin();
    QString const peer = link_.peerId();
    bool const input = link_.inputSession();
    hooks_.detail(input ? QStringLiteral("Устройству ") + peer +
                              QStringLiteral(" разрешено управление. Нажмите «Завершить сеанс» для отключения.")
                        : QStringLiteral("Идёт показ вашего экрана устройству ") + peer +
                              QStringLiteral(". Нажмите «Завершить сеанс», чтобы остановить."));
    if (hooks_.balloon) {
        hooks_.balloon(QStringLiteral("Korvane"), input ? QStringLiteral("Вашим ПК управляет ") + peer
                                                        : QStringLiteral("Ваш экран просматривает ") + peer);
    }
}

void SessionTransitions::stopSession()
{
    hooks_.stopStream();
    host_.halt();
    host_.reset();
    viewer_.end();
}

void SessionTransitions::watchConsole()
{
    if (hooks_.quitting && hooks_.quitting())
        return;
    bool const active = desktop_.activeUserSession();
    QString const name = desktop_.stateName();
    bool const changed = name != lastDesktopState_;
    ConsoleStateChange change;
    if (changed) {
        change.pendingBefore = link_.sessionPending();
        change.secureBefore = link_.features().secureReady;
        change.inputBefore = link_.inputSession();
    }
    bool const ordinary = active && name == QLatin1String(kOrdinaryDesktop);
    link_.setViewerOnlySession(desktop_.ordinaryViewerDesktop() && !ordinary);
    link_.setDesktopBlocked(!ordinary);
    if (!clientStarted_) {
        clientStarted_ = true;
        link_.start();
    }
    if (!changed)
        return;
    lastDesktopState_ = name;
    change.desktop = name;
    change.pendingAfter = link_.sessionPending();
    change.secureAfter = link_.features().secureReady;
    change.inputAfter = link_.inputSession();
    DiagnosticsLog::logConsole(change);
}

void SessionTransitions::viewerClosed()
{
    hooks_.log(QStringLiteral("viewer_explicit_close"));
    link_.dismissSession();
}

} // namespace krv
