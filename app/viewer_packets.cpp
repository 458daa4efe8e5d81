/*
 * Turns incoming desktop packets into the picture in the viewer window. The session's features
 * decide the route: bare JPEG and delta records are decoded as they arrive, while H.264 units are
 * queued in the video path and their pictures are collected on the tick. When the stream can't
 * continue without a keyframe, a resync blanks the picture and holds input off until a new picture
 * arrives. Packets of the wrong kind for the session end it through the link, and so do the tick's
 * time limits. A session start needs reset() first, then begin().
 */
#include "app/viewer_packets.h"

#include "media/delta_encoder.h"
#include "media/delta_format.h"
#include "media/video_access_unit.h"

#include <QBuffer>
#include <QImageReader>

#include <optional>

namespace krv {

namespace {

// The type letter of a "KVG1" record; none for other packets and for the bare magic.
std::optional<char> deltaType(QByteArray const& packet)
{
    // A packet no longer than the magic has no byte at the index read below.
    if (packet.size() <= delta::kMagic.size() || !packet.startsWith(delta::kMagic))
        return std::nullopt;
    return packet.at(delta::kMagic.size());
}

QImage fitted(QImage const& picture, QSize area)
{
    return picture.scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

// The link, surface and video path are held by reference and must outlive this object. The now
// hook is called unchecked and must be set; log and stopStream may be empty.
ViewerPackets::ViewerPackets(SessionLink& link, ViewerSurface& surface, VideoPath& video, Hooks hooks)
    : link_(link), surface_(surface), video_(video), hooks_(std::move(hooks))
{
}

void ViewerPackets::log(QString const& event) const
{
    if (hooks_.log)
        hooks_.log(event);
}

void ViewerPackets::timeOut()
{
    dismiss();
    if (hooks_.stopStream)
        hooks_.stopStream();
}

// The video path is stopped before its receive order is reset and restarted only after that. This
// is the only place that clears deltaStreamSeen_, so H.264 stays shut out until the next session
// once delta records have taken over.
void ViewerPackets::reset(bool startVideo)
{
    decoder_.reset();
    video_.stop();
    video_.resetOrder();
    videoPictureSeen_ = false;
    deltaStreamSeen_ = false;
    if (startVideo)
        video_.start();
    resyncRunning_ = false;
    keyframeRequested_ = false;
    // Gives the first picture the full frame time-out, counted from the start of the session.
    lastFrameAt_ = now();
}

void ViewerPackets::begin()
{
    log(QStringLiteral("viewer_secure_start"));
    // A null image means that nothing has been shown yet: heartbeats then do not extend the
    // time-out and render() does nothing.
    lastImage_ = QImage();
    surface_.setInputEnabled(false);
    surface_.hideControls();
    surface_.clearPicture(QStringLiteral("Ожидание изображения"));
    QString const peer = link_.peerId();
    surface_.setStatus(QStringLiteral("ID ") + peer);
    surface_.presentSession(peer);
    surface_.setDetail(QStringLiteral("Соединение установлено. Ожидание первого кадра."));
}

void ViewerPackets::end()
{
    surface_.setInputEnabled(false);
    surface_.hideControls();
    video_.stop();
    video_.resetOrder();
    decoder_.reset();
    resyncRunning_ = false;
    keyframeRequested_ = false;
    surface_.hideWindow();
    lastImage_ = QImage();
    surface_.clearPicture(QString());
}

void ViewerPackets::packet(QByteArray const& packet)
{
    SessionFeatures const session = link_.features();
    if (!session.secureReady || session.hosting)
        return;
    // Without delta support the session carries bare JPEG only, so an H.264 unit here ends it.
    if (!session.deltaSession()) {
        if (packet.startsWith(h264::kMagic))
            dismiss();
        else
            bareJpeg(packet);
        return;
    }
    if (videoPossible(session)) {
        if (packet.startsWith(h264::kMagic)) {
            videoPacket(packet);
            return;
        }
        static QByteArray const heartbeat = DeltaEncoder::heartbeat();
        // Tested ahead of the type check below, which ends the session for anything but a
        // keyframe.
        if (packet == heartbeat) {
            refresh();
            return;
        }
        if (deltaType(packet) != delta::kKeyframe) {
            dismiss();
            return;
        }
        // A delta keyframe switches the session to delta records for good.
        video_.stop();
        video_.resetOrder();
        // With this flag false, render() draws from the delta decoder. With deltaStreamSeen_ true,
        // videoPossible() turns false, and a later H.264 unit ends the session.
        videoPictureSeen_ = false;
        deltaStreamSeen_ = true;
        decoder_.reset();
    } else if (packet.startsWith(h264::kMagic)) {
        dismiss();
        return;
    }
    deltaRecord(session, packet);
}

void ViewerPackets::videoPacket(QByteArray const& packet)
{
    switch (video_.receive(packet)) {
    case VideoPath::Receive::malformed:
    case VideoPath::Receive::rejected:
        dismiss();
        return;
    case VideoPath::Receive::keyframeNeeded:
        if (!resyncRunning_) {
            video_.resync();
            beginResync();
        }
        return;
    case VideoPath::Receive::acceptedAfterReset:
        // Input stays off until the next picture is rendered. The old picture remains on screen,
        // since no full resync begins here.
        surface_.setInputEnabled(false);
        video_.resync();
        [[fallthrough]];
    case VideoPath::Receive::accepted:
        // A unit that could not be queued leaves a gap in the stream, so decoding can only resume
        // from a keyframe.
        if (!video_.enqueueReceived()) {
            video_.resync();
            video_.requireKeyframe();
            beginResync();
        }
        return;
    }
}

void ViewerPackets::deltaRecord(SessionFeatures const& session, QByteArray const& packet)
{
    std::optional<char> const type = deltaType(packet);
    // During a resync only a keyframe helps. Pointer records and heartbeats are dropped too, so
    // they can't draw over the blanked view.
    if (resyncRunning_ && type && *type != delta::kKeyframe)
        return;
    switch (decoder_.apply(packet, session.deltaV2, session.highResolution())) {
    case DeltaResult::rejected:
        log(QStringLiteral("delta_invalid"));
        dismiss();
        return;
    case DeltaResult::pointerMoved:
    case DeltaResult::pointerShape:
        // Pointer records count as a sign of life and are redrawn at once, although lastImage_
        // does not change.
        lastFrameAt_ = now();
        render();
        return;
    case DeltaResult::heartbeat:
        refresh();
        return;
    case DeltaResult::keyframeNeeded:
        beginResync();
        return;
    case DeltaResult::frameApplied:
        // A resync also empties lastImage_, so this is logged again for the first delta frame
        // after each one.
        if (lastImage_.isNull()) {
            log(QStringLiteral("first_frame_received size=%1x%2 bytes=%3")
                    .arg(decoder_.picture().width())
                    .arg(decoder_.picture().height())
                    .arg(packet.size()));
        }
        pictureArrived(decoder_.picture());
        return;
    }
}

void ViewerPackets::bareJpeg(QByteArray const& packet)
{
    QBuffer buffer;
    buffer.setData(packet);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPEG");
    reader.setAutoTransform(false);
    // The size comes from the JPEG header, so a picture of 1280x800 is refused before it is
    // decoded. An unreadable header gives a negative size and is refused as well.
    QSize const announced = reader.size();
    if (announced.width() > kMaxBareJpeg.width() || announced.height() > kMaxBareJpeg.height() ||
        announced.width() < 0 || announced.height() < 0) {
        dismiss();
        return;
    }
    QImage picture = reader.read();
    if (picture.isNull() || picture.width() > kMaxBareJpeg.width() || picture.height() > kMaxBareJpeg.height()) {
        dismiss();
        return;
    }
    if (picture.format() != QImage::Format_RGB32)
        picture = picture.convertToFormat(QImage::Format_RGB32);
    lastFrameAt_ = now();
    lastImage_ = picture;
    surface_.showPicture(fitted(picture, surface_.contentsSize()));
    showStreamLabels();
}

void ViewerPackets::refresh()
{
    // A heartbeat extends the time-out only once there is a picture, so a host that sends nothing
    // else still runs into it.
    if (!lastImage_.isNull())
        lastFrameAt_ = now();
}

void ViewerPackets::endResync()
{
    resyncRunning_ = false;
    keyframeRequested_ = false;
}

void ViewerPackets::pictureArrived(QImage const& image)
{
    // Has to come before render(), which enables input only when no resync is running.
    endResync();
    lastFrameAt_ = now();
    lastImage_ = image;
    render();
    showStreamLabels();
}

void ViewerPackets::showStreamLabels()
{
    surface_.setStatus(QStringLiteral("ID ") + link_.peerId());
    surface_.setDetail(QStringLiteral("Подключено. Изображение поступает."));
}

void ViewerPackets::render()
{
    if (lastImage_.isNull())
        return;
    if (surface_.minimized()) {
        // Dropping the pixmap also brings the picture back later: after the window is restored,
        // tick() sees that the size does not match and renders again.
        if (surface_.pixmapSize().isValid())
            surface_.clearPicture(QString());
        return;
    }
    SessionFeatures const session = link_.features();
    // Pointer records leave lastImage_ untouched, so in a delta stream the decoder is asked for
    // the current view each time.
    QImage const picture = videoPictureSeen_ || !session.deltaSession() ? lastImage_ : decoder_.rendered();
    surface_.showPicture(fitted(picture, surface_.contentsSize()));
    bool const control = session.controlSession() && !session.hosting && !resyncRunning_;
    if (control) {
        bool const wasEnabled = surface_.inputEnabled();
        surface_.setInputEnabled(true);
        // Focus is taken only when input turns on; otherwise each new frame would pull it away
        // from other controls.
        if (!wasEnabled)
            surface_.focusInput();
    } else {
        surface_.setInputEnabled(false);
    }
    surface_.offerControl(control);
}

void ViewerPackets::beginResync()
{
    // A repeated call must not restart the clock, or a stream that keeps failing would never reach
    // kResyncLimit.
    if (resyncRunning_)
        return;
    surface_.setInputEnabled(false);
    surface_.setSpecialKeysEnabled(false);
    resyncRunning_ = true;
    resyncStartedAt_ = now();
    // The request may fail; tick() repeats it until one succeeds.
    keyframeRequested_ = link_.requestDesktopKeyframe();
    lastImage_ = QImage();
    surface_.clearPicture(QStringLiteral("Восстановление изображения..."));
    surface_.setStatus(QStringLiteral("Синхронизация изображения"));
}

void ViewerPackets::tick()
{
    if (!surface_.visible() && !surface_.minimized()) {
        surface_.setInputEnabled(false);
        surface_.showAgain();
        log(QStringLiteral("viewer_restored_after_hide"));
    }
    if (!link_.inputSession()) {
        surface_.setInputEnabled(false);
        surface_.hideControls();
    }
    SessionFeatures const session = link_.features();
    if (videoPossible(session)) {
        VideoPath::Picture const taken = video_.take();
        if (taken.state == VideoPath::fatal) {
            dismiss();
            return;
        }
        if (taken.state == VideoPath::recoverable) {
            video_.resync();
            video_.requireKeyframe();
            beginResync();
        } else if (taken.state == VideoPath::newImage) {
            videoPictureSeen_ = true;
            pictureArrived(taken.image);
        }
    }
    qint64 const at = now();
    if (resyncRunning_) {
        // A resync begun at 1000 is still allowed at 13000 and times out at 13001. The frame
        // time-out below is not tested meanwhile.
        if (at - resyncStartedAt_ > kResyncLimit)
            timeOut();
        else if (!keyframeRequested_)
            keyframeRequested_ = link_.requestDesktopKeyframe();
        return;
    }
    if (at - lastFrameAt_ > kFrameTimeout) {
        surface_.setStatus(QStringLiteral("Изображение не поступает"));
        log(QStringLiteral("viewer_frame_timeout"));
        timeOut();
        return;
    }
    // Catches a resized window: a 1920x1080 image in a 1280x1024 area should show as 1280x720, and
    // any other pixmap size triggers a redraw.
    if (!lastImage_.isNull() &&
        surface_.pixmapSize() != lastImage_.size().scaled(surface_.contentsSize(), Qt::KeepAspectRatio))
        render();
}

} // namespace krv
