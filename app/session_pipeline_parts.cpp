#include "app/session_pipeline_parts.h"

#include "media/desktop_state.h"
#include "platform/input_injection.h"
#include "platform/seat_session.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <array>
#include <cstring>

namespace krv {

QImage DxgiHostCapture::grabScreen()
{
    QScreen* const screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return QImage();
    return screen->grabWindow(0).toImage();
}

WindowsHostInjector::WindowsHostInjector() : input_(openInputInjection(), [] { return DxgiCapture::ordinaryDesktop(); })
{
}

VideoPath::Receive DecodeThreadVideo::receive(QByteArray const& record)
{
    H264Frame frame;
    if (!unpackH264(record, frame))
        return Receive::malformed;
    bool resetDecoder = false;
    switch (order_.accept(frame, &resetDecoder)) {
    case ReceiveVerdict::rejected:
        return Receive::rejected;
    case ReceiveVerdict::keyframeNeeded:
        return Receive::keyframeNeeded;
    case ReceiveVerdict::accepted:
        break;
    }
    received_ = std::move(frame);
    return resetDecoder ? Receive::acceptedAfterReset : Receive::accepted;
}

bool DecodeThreadVideo::enqueueReceived() { return viewer_.enqueue(std::exchange(received_, H264Frame())); }

VideoPath::Picture DecodeThreadVideo::take()
{
    VideoViewer::Status status = viewer_.take();
    return Picture{status.state, std::move(status.image)};
}

namespace {

constexpr std::array<char const*, 8> kDesktopStateNames = {
    "no-console", "no-logon", "disconnected", "unknown", "locked", "unlocked-desktop-unverified",
    "protected-or-unavailable", "ordinary",
};

bool sessionActive(SessionId session)
{
    if (session == 0 || session == kNoSession)
        return false;
    SeatSession& seat = SeatSession::instance();
    void* buffer = nullptr;
    std::uint32_t bytes = 0;
    if (!seat.querySessionInformation(session, SessionInfoClass::connectState, buffer, bytes))
        return false;
    std::uint32_t state = kConnectDisconnected;
    if (buffer != nullptr && bytes >= sizeof state)
        std::memcpy(&state, buffer, sizeof state);
    seat.freeMemory(buffer);
    return state == kConnectActive;
}

} // namespace

bool SeatDesktop::activeUserSession() const
{
    SeatSession& seat = SeatSession::instance();
    SessionId own = 0;
    if (!seat.processIdToSessionId(SeatSession::currentProcessId(), own))
        return false;
    if (managedPhysicalConsole) {
        SessionId const console = seat.activeConsoleSessionId();
        return console == own && sessionActive(console);
    }
    return sessionActive(own);
}

bool SeatDesktop::ordinaryViewerDesktop() const
{
    return observeLocalDesktopImpl(false) == DesktopState::ordinary;
}

QString SeatDesktop::stateName() const
{
    int const code = observeLocalDesktopImpl(managedPhysicalConsole);
    if (code < 0 || code >= int(kDesktopStateNames.size()))
        return QStringLiteral("unknown");
    return QString::fromLatin1(kDesktopStateNames[std::size_t(code)]);
}

} // namespace krv
