// The host half of the streaming tick: every 100 ms it turns the newest capture into a delta
// record (or a bare JPEG for peers without delta), keeps pointer records and a heartbeat flowing
// between pictures, and arms, suspends and resumes remote input as the captured geometry and the
// desktop allow. GUI thread only.
#pragma once

#include "app/session_link.h"
#include "input/remote_input.h"
#include "media/capture_records.h"
#include "media/delta_encoder.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

namespace krv {

// The screen capture as the tick uses it: the worker's newest snapshot, the desktop checks, and
// a grab of the whole primary screen for the fallbacks.
class HostCapture {
public:
    virtual ~HostCapture() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual CaptureSnapshot latest() const = 0;
    virtual bool ordinaryDesktop() const = 0;
    virtual bool pointerVisible() const = 0;
    // The primary screen as a picture; null without one.
    virtual QImage grabScreen() = 0;
};

// The input injector as the tick uses it.
class HostInjector {
public:
    virtual ~HostInjector() = default;
    virtual bool arm() = 0;
    virtual bool armed() const = 0;
    virtual bool matchesCapture(QSize size) const = 0;
    virtual bool apply(RemoteInput const& event) = 0;
    virtual bool release() = 0;
};

// True when every sampled pixel (about 32 x 32 of them) is black; false for a null image.
bool blackSample(QImage const& image);

class HostStreaming {
public:
    static constexpr qint64 kStillInterval = 100;
    static constexpr QSize kCap{1280, 720};
    static constexpr QSize kHighResolutionCap{2560, 1440};
    static constexpr int kJpegQualities[] = {90, 82, 74, 65, 50, 35};
    static constexpr qsizetype kMaxBareJpeg = 524288;
    static constexpr qint64 kHeartbeatAfter = 1999;
    static constexpr int kMaxEmptyGrabs = 39;
    static constexpr qint64 kArmInterval = 500;

    // Seams: the time in ms, the session-state log and the home page's detail label.
    struct Hooks {
        std::function<qint64()> now;
        std::function<void(QString const& event)> log;
        std::function<void(QString const& text)> detail;
    };

    HostStreaming(SessionLink& link, HostCapture& capture, HostInjector& injector, Hooks hooks);

    // A host's secure session starts: reset the stream, arm input, start the capture.
    void begin();
    // The stream state of a new or ended session (no reference, nothing sent).
    void reset();
    // The session ended or its gate closed: input off and released, capture stopped.
    void halt();

    void tick();
    void keyframeRequested() { keyframeForced_ = true; }
    void remoteInput(RemoteInput const& event);
    void suspendInput(QString const& reason);
    // The 200 ms release timer: held input is let go while the injector is disarmed.
    void releaseIfDisarmed();
    // A notice of the client's: unless remote control runs now, input is switched off and
    // everything injected for the peer let go.
    void releaseUnlessControlled();

    // Observed state, for the window and the tests.
    DeltaEncoder const& encoder() const { return encoder_; }
    bool inputActive() const { return inputActive_; }
    bool inputSuspended() const { return inputSuspended_; }
    bool keyframeForced() const { return keyframeForced_; }
    bool blackRecovery() const { return blackRecovery_; }
    int emptyGrabs() const { return emptyGrabs_; }
    quint64 lastChangeSequence() const { return lastChangeSequence_; }

private:
    enum class Step { goOn, endTick };

    qint64 now() const { return hooks_.now(); }
    void log(QString const& event) const;
    void detail(QString const& text) const;
    void inputOff();
    void protectedDesktop(QString const& event, bool releaseInput);

    Step stillStep(SessionFeatures const& session, CaptureSnapshot const& snapshot, qint64 at);
    Step blackRecoveryStep(QImage& picture);
    void superviseInput(QSize pictureSize, qint64 at);
    void sendDelta(SessionFeatures const& session, CaptureSnapshot const& snapshot, QImage const& prepared,
                   QSize captured, qint64 at);
    void sendBareJpeg(CaptureSnapshot const& snapshot, QImage prepared);
    // A visible pointer with a shape lies over the snapshot's picture.
    bool pointerShown(CaptureSnapshot const& snapshot) const;
    void pointerStep(SessionFeatures const& session, CaptureSnapshot const& snapshot, qint64 at);
    QByteArray const& shapeRecord(PointerShape const& shape, QSize displaySize);

    SessionLink& link_;
    HostCapture& capture_;
    HostInjector& injector_;
    Hooks hooks_;

    DeltaEncoder encoder_;
    bool inputActive_ = false;
    bool inputSuspended_ = false;
    qint64 nextInputArmAt_ = 0;
    bool keyframeForced_ = false;
    bool blackRecovery_ = false;
    int emptyGrabs_ = 0;
    qint64 nextStillAt_ = 0;
    qint64 lastSendAt_ = 0;
    quint64 lastChangeSequence_ = 0;
    QByteArray lastCursorRecord_;
    QByteArray lastShapeRecord_;

    // The shape record last built, reused while the capture publishes the same shape.
    PointerShape shapeSource_;
    QSize shapeDisplay_;
    QByteArray shapeCache_;
};

} // namespace krv
