#include "app/session_pipeline_parts.h"

#include "app/windows_agent.h"
#include "platform/input_injection.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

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

// The agent's own answers, read by the pipeline through the observer interface.
bool SeatDesktop::activeUserSession() const { return krv::activeUserSession(); }

bool SeatDesktop::ordinaryViewerDesktop() const { return krv::ordinaryViewerDesktop(); }

QString SeatDesktop::stateName() const { return localDesktopStateName(); }

} // namespace krv
