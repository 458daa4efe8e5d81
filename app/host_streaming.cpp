#include "app/host_streaming.h"

#include "media/bgrx_jpeg.h"
#include "media/delta_decoder.h"
#include "media/delta_format.h"

#include <algorithm>

namespace krv {

namespace {

// Sampling grid of the black test: about 32 steps per side on pictures of 64 pixels and more.
constexpr int kBlackSampleSteps = 32;
constexpr int kBlackSampleMinSide = 64;

QSize capFor(SessionFeatures const& session)
{
    return session.highResolution() ? HostStreaming::kHighResolutionCap : HostStreaming::kCap;
}

bool fits(QSize size, QSize cap) { return size.width() <= cap.width() && size.height() <= cap.height(); }

QImage prepare(QImage const& picture, QSize cap)
{
    QImage out = fits(picture.size(), cap) ? picture
                                           : picture.scaled(cap, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (out.format() != QImage::Format_RGB32)
        out = out.convertToFormat(QImage::Format_RGB32);
    return out;
}

int scaled(int value, int to, int from) { return qRound(double(value) * to / from); }

// The pointer's box in a picture of `to` made from the snapshot's image: its position scaled, and
// its drawn size scaled to at least one pixel a side.
QRect pointerBox(CaptureSnapshot const& snapshot, QSize to)
{
    QSize const from = snapshot.image.size();
    QSize const shape = snapshot.pointerShape.size;
    return QRect(QPoint(scaled(snapshot.pointerPosition.x(), to.width(), from.width()),
                        scaled(snapshot.pointerPosition.y(), to.height(), from.height())),
                 QSize(std::max(1, scaled(shape.width(), to.width(), from.width())),
                       std::max(1, scaled(shape.height(), to.height(), from.height()))));
}

} // namespace

bool blackSample(QImage const& image)
{
    if (image.isNull())
        return false;
    int const rowStep = image.height() >= kBlackSampleMinSide ? image.height() / kBlackSampleSteps : 1;
    int const columnStep = image.width() >= kBlackSampleMinSide ? image.width() / kBlackSampleSteps : 1;
    for (int y = 0; y < image.height(); y += rowStep) {
        for (int x = 0; x < image.width(); x += columnStep) {
            if ((image.pixel(x, y) & 0x00ffffffu) != 0)
                return false;
        }
    }
    return true;
}

HostStreaming::HostStreaming(SessionLink& link, HostCapture& capture, HostInjector& injector, Hooks hooks)
    : link_(link), capture_(capture), injector_(injector), hooks_(std::move(hooks))
{
}

void HostStreaming::log(QString const& event) const
{
    if (hooks_.log)
        hooks_.log(event);
}

void HostStreaming::detail(QString const& text) const
{
    if (hooks_.detail)
        hooks_.detail(text);
}

void HostStreaming::reset()
{
    encoder_ = DeltaEncoder();
    lastCursorRecord_.clear();
    lastShapeRecord_.clear();
    lastSendAt_ = 0;
    lastChangeSequence_ = 0;
    keyframeForced_ = false;
    nextStillAt_ = 0;
    emptyGrabs_ = 0;
}

void HostStreaming::begin()
{
    reset();
    inputActive_ = false;
    blackRecovery_ = false;
    inputSuspended_ = false;
    nextInputArmAt_ = 0;
    log(QStringLiteral("host_secure_start"));
    if (link_.inputSession() && !injector_.arm())
        suspendInput(QStringLiteral("initial_input_arm_unavailable"));
    capture_.start();
}

void HostStreaming::halt()
{
    inputOff();
    capture_.stop();
}

void HostStreaming::inputOff()
{
    inputActive_ = false;
    injector_.release();
}

void HostStreaming::protectedDesktop(QString const& event, bool releaseInput)
{
    if (releaseInput)
        inputOff();
    log(event);
    link_.dismissSession();
}

void HostStreaming::suspendInput(QString const& reason)
{
    if (inputActive_ || injector_.armed() || !inputSuspended_)
        log(reason);
    inputActive_ = false;
    injector_.release();
    inputSuspended_ = true;
    nextInputArmAt_ = now() + kArmInterval;
}

void HostStreaming::releaseIfDisarmed()
{
    if (!injector_.armed())
        injector_.release();
}

void HostStreaming::releaseUnlessControlled()
{
    if (!link_.inputSession())
        inputOff();
}

void HostStreaming::tick()
{
    if (!capture_.ordinaryDesktop()) {
        protectedDesktop(QStringLiteral("host_protected_desktop"), true);
        return;
    }
    if (injector_.armed() && !link_.inputSession())
        inputOff();
    link_.drainDesktop();
    qint64 const at = now();
    SessionFeatures const session = link_.features();
    CaptureSnapshot const snapshot = capture_.latest();
    if (at >= nextStillAt_ && stillStep(session, snapshot, at) == Step::endTick)
        return;
    pointerStep(session, snapshot, at);
}

HostStreaming::Step HostStreaming::stillStep(SessionFeatures const& session, CaptureSnapshot const& snapshot,
                                             qint64 at)
{
    nextStillAt_ = at + kStillInterval;
    QImage picture;
    if (snapshot.state == CaptureState::frameReady) {
        picture = snapshot.image;
        if (blackRecoveryStep(picture) == Step::endTick)
            return Step::endTick;
    } else if (snapshot.state == CaptureState::unsupported) {
        picture = capture_.grabScreen();
        if (!capture_.ordinaryDesktop()) {
            protectedDesktop(QStringLiteral("capture_protected_desktop"), true);
            return Step::endTick;
        }
    }
    if (picture.isNull()) {
        if (link_.inputSession() && inputActive_)
            suspendInput(QStringLiteral("capture_temporarily_empty"));
        if (++emptyGrabs_ > kMaxEmptyGrabs) {
            detail(QStringLiteral("Не удалось захватить экран Windows."));
            log(QStringLiteral("capture_timeout state=%1 error=%2")
                    .arg(snapshot.state)
                    .arg(quint32(snapshot.error), 0, 16));
            link_.dismissSession();
        }
        return Step::endTick;
    }
    emptyGrabs_ = 0;
    if (link_.inputSession())
        superviseInput(picture.size(), at);

    bool const unchanged = !blackRecovery_ && session.deltaSession() && snapshot.state == CaptureState::frameReady &&
                           snapshot.changes.toFrame != 0 && snapshot.changes.toFrame == lastChangeSequence_ &&
                           !keyframeForced_;
    if (unchanged || !link_.desktopWritable())
        return Step::goOn;
    QImage const prepared = prepare(picture, capFor(session));
    if (session.deltaSession())
        sendDelta(session, snapshot, prepared, picture.size(), at);
    else
        sendBareJpeg(snapshot, prepared);
    return Step::goOn;
}

HostStreaming::Step HostStreaming::blackRecoveryStep(QImage& picture)
{
    if (!encoder_.reference().isNull() && !blackRecovery_)
        return Step::goOn;
    if (blackSample(picture) && capture_.ordinaryDesktop()) {
        QImage const grab = capture_.grabScreen();
        if (!capture_.ordinaryDesktop()) {
            protectedDesktop(QStringLiteral("capture_protected_desktop"), false);
            return Step::endTick;
        }
        if (!grab.isNull() && !blackSample(grab)) {
            picture = grab;
            if (!blackRecovery_)
                log(QStringLiteral("initial_black_dxgi_qt_recovery"));
            blackRecovery_ = true;
        }
    } else if (blackRecovery_) {
        blackRecovery_ = false;
        lastChangeSequence_ = 0;
    }
    return Step::goOn;
}

void HostStreaming::superviseInput(QSize pictureSize, qint64 at)
{
    if (injector_.armed() && !injector_.matchesCapture(pictureSize))
        suspendInput(QStringLiteral("capture_geometry_changed"));
    if (!injector_.armed() && at >= nextInputArmAt_) {
        nextInputArmAt_ = at + kArmInterval;
        if (injector_.arm() && injector_.matchesCapture(pictureSize)) {
            inputSuspended_ = true;
            log(QStringLiteral("input_geometry_rearmed"));
        } else {
            injector_.release();
            if (!inputSuspended_)
                log(QStringLiteral("input_arm_unavailable"));
            inputSuspended_ = true;
        }
    }
    if (inputSuspended_ && injector_.armed())
        keyframeForced_ = true;
}

void HostStreaming::sendDelta(SessionFeatures const& session, CaptureSnapshot const& snapshot,
                              QImage const& prepared, QSize captured, qint64 at)
{
    bool const frameReady = snapshot.state == CaptureState::frameReady;
    FrameChanges const& changes = snapshot.changes;
    bool const useChanges = !blackRecovery_ && frameReady && changes.valid && lastChangeSequence_ != 0 &&
                            lastChangeSequence_ == changes.fromFrame && lastChangeSequence_ < changes.toFrame;
    bool const highResolution = session.highResolution();
    DeltaEncoder copy = encoder_;
    QByteArray const record = copy.frame(prepared, keyframeForced_, useChanges ? &changes : nullptr,
                                         session.deltaV2, highResolution);
    quint64 remember = (blackRecovery_ || !frameReady) ? 0 : changes.toFrame;
    if (record.isEmpty()) {
        if (!keyframeForced_ && copy.reference() == prepared)
            lastChangeSequence_ = remember;
        return;
    }
    if (highResolution && remember != 0 && copy.reference() != prepared)
        remember = 0; // a partial update that the next still step continues
    if (!link_.sendDesktopFrame(record))
        return; // the encoder keeps what the viewer really has
    if (encoder_.reference().isNull()) {
        log(QStringLiteral("first_frame_sent size=%1x%2 bytes=%3 capture=%4 black=%5")
                .arg(prepared.width())
                .arg(prepared.height())
                .arg(record.size())
                .arg(snapshot.state)
                .arg(blackSample(prepared) ? 1 : 0));
    }
    encoder_ = std::move(copy);
    lastSendAt_ = at;
    if (link_.inputSession() && injector_.armed() && injector_.matchesCapture(captured)) {
        inputActive_ = true;
        if (inputSuspended_) {
            inputSuspended_ = false;
            log(QStringLiteral("input_resumed_after_fresh_frame"));
            detail(QStringLiteral("Управление восстановлено."));
        }
    }
    lastChangeSequence_ = remember;
    keyframeForced_ = false;
    if (record.size() > delta::kMagic.size() && record.at(delta::kMagic.size()) == delta::kKeyframe) {
        lastCursorRecord_.clear();
        lastShapeRecord_.clear();
    }
}

void HostStreaming::sendBareJpeg(CaptureSnapshot const& snapshot, QImage prepared)
{
    if (pointerShown(snapshot)) {
        QRect const box = pointerBox(snapshot, prepared.size());
        DeltaDecoder::drawPointer(prepared, box.topLeft(), snapshot.pointerShape, box.size());
    }
    for (int quality : kJpegQualities) {
        QByteArray const bytes = bgrxJpeg(prepared, quality);
        if (!bytes.isEmpty() && bytes.size() <= kMaxBareJpeg) {
            link_.sendDesktopFrame(bytes);
            return;
        }
    }
}

bool HostStreaming::pointerShown(CaptureSnapshot const& snapshot) const
{
    return snapshot.state == CaptureState::frameReady && snapshot.pointerVisible &&
           snapshot.pointerShape.kind != PointerShape::none && !snapshot.image.isNull() && capture_.pointerVisible();
}

QByteArray const& HostStreaming::shapeRecord(PointerShape const& shape, QSize displaySize)
{
    bool const same = displaySize == shapeDisplay_ && shape.kind == shapeSource_.kind &&
                      shape.size == shapeSource_.size &&
                      (shape.pixels.constData() == shapeSource_.pixels.constData() ||
                       shape.pixels == shapeSource_.pixels);
    if (!same) {
        shapeSource_ = shape;
        shapeDisplay_ = displaySize;
        shapeCache_ = DeltaEncoder::shape(shape, displaySize);
    }
    return shapeCache_;
}

void HostStreaming::pointerStep(SessionFeatures const& session, CaptureSnapshot const& snapshot, qint64 at)
{
    bool const frameReady = snapshot.state == CaptureState::frameReady;
    if (!session.deltaSession() || (!frameReady && snapshot.state != CaptureState::unsupported) ||
        keyframeForced_ || encoder_.reference().isNull() || !link_.desktopWritable())
        return;

    QByteArray position;
    if (pointerShown(snapshot)) {
        QSize const c = snapshot.image.size();
        QSize const cap = capFor(session);
        QSize const expected = fits(c, cap) ? c : c.scaled(cap, Qt::KeepAspectRatio);
        QSize const e = encoder_.reference().size();
        if (e == expected) {
            QRect const box = pointerBox(snapshot, e);
            bool const inside = box.intersects(QRect(QPoint(0, 0), e));
            QByteArray const& shape = inside ? shapeRecord(snapshot.pointerShape, box.size()) : QByteArray();
            if (!shape.isEmpty()) {
                if (shape != lastShapeRecord_) {
                    if (link_.sendDesktopFrame(shape)) {
                        lastShapeRecord_ = shape;
                        lastSendAt_ = at;
                    }
                    return; // the position follows in a later tick
                }
                position = DeltaEncoder::cursor(box.topLeft(), true);
            }
        }
    }
    if (position.isEmpty())
        position = DeltaEncoder::cursor(QPoint(0, 0), false);

    if (position != lastCursorRecord_ && link_.sendDesktopFrame(position)) {
        lastCursorRecord_ = position;
        lastSendAt_ = at;
    } else if (at - lastSendAt_ > kHeartbeatAfter && link_.sendDesktopFrame(DeltaEncoder::heartbeat())) {
        lastSendAt_ = at;
    }
}

void HostStreaming::remoteInput(RemoteInput const& event)
{
    SessionFeatures const session = link_.features();
    if (!session.hosting || !session.controlSession() || !inputActive_ || !injector_.armed())
        return;
    if (injector_.apply(event))
        return;
    if (capture_.ordinaryDesktop()) {
        suspendInput(QStringLiteral("input_rejected_by_os_or_geometry"));
        detail(QStringLiteral("Управление временно приостановлено. Изображение продолжает передаваться."));
    } else {
        log(QStringLiteral("input_protected_desktop"));
        link_.dismissSession();
    }
}

} // namespace krv
