// Scripted stand-ins for what the session pipeline drives: the client's session link, the capture,
// the input injector, the viewer window and the H.264 receive path, plus a test clock.
#pragma once

#include "app/host_streaming.h"
#include "app/session_link.h"
#include "app/session_transitions.h"
#include "app/viewer_packets.h"

#include <QByteArrayList>
#include <QImage>
#include <QList>
#include <QStringList>

namespace krv::test {

// Stands in for the surroundings of the session pipeline with objects that hold plain state and do
// no real work. A test sets the answer fields, runs the pipeline, then reads the counters and
// stored arguments to see what it did. Pictures enter through the capture's published snapshot or
// the video queue and come out as records on the link or as the surface's shown image. The feature
// set built here is a ready session whose hosting side and control right the caller picks. Some
// fakes also link their fields, such as a failed input disarming the injector.
inline SessionFeatures deltaSession(bool hosting, bool control)
{
    SessionFeatures f;
    f.hosting = hosting;
    f.desktopV1 = f.relayLive = f.sessionAvailable = f.secureReady = true;
    f.deltaV1 = f.deltaV2 = true;
    f.inputV1 = control;
    f.agreedRights = control ? 3 : 1;
    return f;
}

// Records each accepted packet and holds the line until it is drained. Features, peer and pending
// state are whatever the test put in the fields, while inputSession() is worked out from the
// session features.
class FakeLink : public SessionLink {
public:
    SessionFeatures session;
    QString peer = QStringLiteral("123456789");
    bool pending = false;
    bool accept = true;
    // Like the client: one packet in flight, refused sends until the next drain.
    bool inFlight = false;
    // Independent of inFlight: desktopWritable() keeps answering true while a packet is in flight
    // unless the test changes this field.
    bool writable = true;
    bool keyframeAnswer = true;
    QByteArrayList sent;
    int dismissed = 0;
    int keyframeRequests = 0;
    int drains = 0;
    int starts = 0;
    bool blocked = false;
    bool viewerOnly = false;

    SessionFeatures features() const override { return session; }
    QString peerId() const override { return peer; }
    bool sessionPending() const override { return pending; }
    bool inputSession() const override { return session.controlSession(); }
    bool desktopWritable() const override { return writable; }
    bool sendDesktopFrame(QByteArray const& record) override
    {
        // A refused record is not stored. Sending A, then B, then draining and sending C leaves A
        // and C in the list.
        if (!accept || inFlight)
            return false;
        inFlight = true;
        sent.append(record);
        return true;
    }
    void drainDesktop() override
    {
        // Counts every call, including one with nothing in flight.
        ++drains;
        inFlight = false;
    }
    bool requestDesktopKeyframe() override
    {
        // Counted even when the answer is false, so a test can see repeated attempts.
        ++keyframeRequests;
        return keyframeAnswer;
    }
    void dismissSession() override { ++dismissed; }
    void setDesktopBlocked(bool on) override { blocked = on; }
    void setViewerOnlySession(bool on) override { viewerOnly = on; }
    void start() override { ++starts; }

    // The type byte of each record sent, for compact comparisons ("KDCH" and so on).
    QByteArray kinds() const
    {
        QByteArray out;
        // The type is the byte right after the four-byte "KVG1" mark: "KVG1K" gives 'K'. A record
        // without the mark, or with nothing after it, gives '?', so the result has one character
        // per record.
        for (QByteArray const& record : sent)
            out.append(record.size() > 4 && record.startsWith("KVG1") ? record.at(4) : '?');
        return out;
    }
};

// Hands out the same snapshot on every latest() call until publish() or the test changes it, so
// the pipeline has to tell new frames by the sequence number.
class FakeCapture : public HostCapture {
public:
    CaptureSnapshot snapshot;
    bool ordinary = true;
    bool pointerShown = true;
    QImage grab;
    int started = 0;
    int stopped = 0;
    // Consulted after a grab: the desktop turned non-ordinary around it.
    bool ordinaryAfterGrab = true;

    void start() override { ++started; }
    void stop() override { ++stopped; }
    CaptureSnapshot latest() const override { return snapshot; }
    bool ordinaryDesktop() const override { return ordinary; }
    bool pointerVisible() const override { return pointerShown; }
    QImage grabScreen() override
    {
        // Overwrites the current state on each grab. With the defaults a desktop set to
        // non-ordinary turns ordinary again after one grab, so a test that wants it to stay that
        // way sets both fields.
        ordinary = ordinaryAfterGrab;
        return grab;
    }

    // Publishes a new frameReady image (one capture step later than the last).
    void publish(QImage const& image)
    {
        snapshot.state = CaptureState::frameReady;
        snapshot.image = image;
        snapshot.error = 0;
        ++snapshot.sequence;
        // Each publish moves the frame range on by one, for example from 4..5 to 5..6, but marks
        // the change data invalid. A test that needs valid changes fills them in after publishing.
        snapshot.changes.valid = false;
        snapshot.changes.fromFrame = snapshot.changes.toFrame;
        snapshot.changes.toFrame = snapshot.changes.fromFrame + 1;
        snapshot.changes.size = image.size();
    }
};

// Keeps an armed state that a failed arm(), a failed apply() or a release() clears, so a test can
// follow how the pipeline recovers.
class FakeInjector : public HostInjector {
public:
    bool armAnswer = true;
    bool isArmed = false;
    QSize geometry{-1, -1}; // any size matches while invalid
    bool applyAnswer = true;
    int arms = 0;
    int releases = 0;
    QList<RemoteInput> applied;

    bool arm() override
    {
        ++arms;
        isArmed = armAnswer;
        return armAnswer;
    }
    bool armed() const override { return isArmed; }
    // Never matches while disarmed, whatever the size. Once armed, the default -1 x -1 is invalid
    // and accepts any capture; setting 640 x 360 accepts only that size.
    bool matchesCapture(QSize size) const override { return isArmed && (!geometry.isValid() || geometry == size); }
    bool apply(RemoteInput const& event) override
    {
        // Stored before the outcome is decided, and without looking at the armed state, so
        // rejected events show up in the list too.
        applied.append(event);
        if (!applyAnswer)
            isArmed = false;
        return applyAnswer;
    }
    bool release() override
    {
        ++releases;
        isArmed = false;
        return true;
    }
};

// Remembers the last thing the pipeline asked the viewer window to show. Picture and placeholder
// replace each other, so at most one of them is set by these calls.
class FakeSurface : public ViewerSurface {
public:
    QSize contents{640, 360};
    QImage shown;
    QString placeholder;
    bool isMinimized = false;
    bool isVisible = true;
    bool input = false;
    int focusCount = 0;
    bool controlOffered = false;
    bool controlsHidden = false;
    bool specialKeysEnabled = true;
    QString status;
    QString detail;
    QString presentedPeer;
    int shownAgain = 0;

    QSize contentsSize() const override { return contents; }
    // A null QImage reports 0 x 0, which is a valid QSize. The explicit QSize() makes "no picture"
    // invalid instead.
    QSize pixmapSize() const override { return shown.isNull() ? QSize() : shown.size(); }
    void showPicture(QImage const& picture) override
    {
        shown = picture;
        placeholder.clear();
    }
    void clearPicture(QString const& text) override
    {
        shown = QImage();
        placeholder = text;
    }
    bool minimized() const override { return isMinimized; }
    bool visible() const override { return isVisible; }
    void showAgain() override
    {
        ++shownAgain;
        // Leaves isMinimized alone; a test that expects the window to be restored resets it
        // itself.
        isVisible = true;
    }
    bool inputEnabled() const override { return input; }
    void setInputEnabled(bool on) override { input = on; }
    void focusInput() override { ++focusCount; }
    void offerControl(bool control) override
    {
        // Sets three fields together, while hideControls() leaves the special keys as they were.
        controlOffered = control;
        controlsHidden = !control;
        specialKeysEnabled = control;
    }
    void hideControls() override
    {
        controlOffered = false;
        controlsHidden = true;
    }
    void setSpecialKeysEnabled(bool on) override { specialKeysEnabled = on; }
    void setStatus(QString const& text) override { status = text; }
    void setDetail(QString const& text) override { detail = text; }
    void presentSession(QString const& peerId) override
    {
        presentedPeer = peerId;
        isVisible = true;
    }
    void hideWindow() override { isVisible = false; }
};

// Answers each received record with one fixed result. Stop, resync and resetOrder are only
// counted, so queued pictures survive them.
class FakeVideo : public VideoPath {
public:
    Receive answer = Receive::accepted;
    bool enqueueAnswer = true;
    QList<Picture> pictures; // returned by take() in order, then running
    QByteArrayList received;
    int starts = 0;
    int stops = 0;
    int resyncs = 0;
    int enqueued = 0;
    int keyframeDemands = 0;
    int orderResets = 0;

    void start() override { ++starts; }
    void stop() override { ++stops; }
    void resync() override { ++resyncs; }
    Receive receive(QByteArray const& record) override
    {
        // Kept whatever the answer is, so refused records can be inspected as well.
        received.append(record);
        return answer;
    }
    bool enqueueReceived() override
    {
        // Counts only successful calls, unlike the other counters here.
        if (enqueueAnswer)
            ++enqueued;
        return enqueueAnswer;
    }
    void requireKeyframe() override { ++keyframeDemands; }
    void resetOrder() override { ++orderResets; }
    Picture take() override { return pictures.isEmpty() ? Picture{running, QImage()} : pictures.takeFirst(); }
};

// Starts as an active session on an ordinary desktop. The three fields are independent, so a test
// that changes one also sets the name if it matters.
class FakeDesktop : public DesktopObserver {
public:
    bool active = true;
    bool viewerOrdinary = true;
    QString name = QStringLiteral("ordinary");
    bool activeUserSession() const override { return active; }
    bool ordinaryViewerDesktop() const override { return viewerOrdinary; }
    QString stateName() const override { return name; }
};

} // namespace krv::test
