// The viewer half of the session pipeline: recognises each desktop packet (H.264 access unit,
// tile-delta record or bare JPEG), feeds the matching decoder, shows the newest picture, and
// watches the image resync and the frame time-out on the streaming tick. GUI thread only.
#pragma once

#include "app/session_link.h"
#include "media/delta_decoder.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

namespace krv {

// The viewer window as the packet handling drives it: the picture widget, its input state, the
// toolbar's control buttons and the two labels.
class ViewerSurface {
public:
    virtual ~ViewerSurface() = default;
    virtual QSize contentsSize() const = 0;
    // The size of the shown pixmap; invalid when none is shown.
    virtual QSize pixmapSize() const = 0;
    virtual void showPicture(QImage const& picture) = 0;
    // Removes the picture and shows `text` in its place (nothing for an empty text).
    virtual void clearPicture(QString const& text) = 0;
    virtual bool minimized() const = 0;
    virtual bool visible() const = 0;
    virtual void showAgain() = 0;
    virtual bool inputEnabled() const = 0;
    virtual void setInputEnabled(bool enabled) = 0;
    virtual void focusInput() = 0;
    // With control the keyboard and special-keys buttons are shown and usable; without it they
    // are hidden and the text bar is emptied and hidden.
    virtual void offerControl(bool control) = 0;
    // Hides the control buttons, the special-keys panel and the text bar.
    virtual void hideControls() = 0;
    virtual void setSpecialKeysEnabled(bool enabled) = 0;
    virtual void setStatus(QString const& text) = 0;
    virtual void setDetail(QString const& text) = 0;
    // The window of a new session with `peerId`: titled, full screen, toolbar shown; and hidden.
    virtual void presentSession(QString const& peerId) = 0;
    virtual void hideWindow() = 0;
};

// The H.264 receive path: record check and receive order in front of the decode thread.
class VideoPath {
public:
    enum class Receive { malformed, rejected, accepted, acceptedAfterReset, keyframeNeeded };
    enum State : int { stopped = 0, running = 1, newImage = 2, recoverable = 3, fatal = 4 };
    struct Picture {
        int state = stopped;
        QImage image;
    };

    virtual ~VideoPath() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void resync() = 0;
    // Unpacks one "KVV1" record and asks the receive order; an accepted unit waits for enqueue.
    virtual Receive receive(QByteArray const& record) = 0;
    virtual bool enqueueReceived() = 0;
    // The receive order takes only a keyframe next.
    virtual void requireKeyframe() = 0;
    // The receive order back to its start (no sequence, no timestamp, keyframe needed).
    virtual void resetOrder() = 0;
    virtual Picture take() = 0;
};

class ViewerPackets {
public:
    static constexpr QSize kMaxBareJpeg{1280, 720};
    static constexpr qint64 kResyncLimit = 12000;
    static constexpr qint64 kFrameTimeout = 15000;

    struct Hooks {
        std::function<qint64()> now;
        std::function<void(QString const& event)> log;
        // Stops the streaming tick after a time-out.
        std::function<void()> stopStream;
    };

    ViewerPackets(SessionLink& link, ViewerSurface& surface, VideoPath& video, Hooks hooks);

    // A secure session starts or ends: decoders, receive order and flags back to their start.
    void reset(bool startVideo);
    // The viewer's part of a secure start, after reset.
    void begin();
    // The session ended: input off, decoders emptied, picture gone.
    void end();

    void packet(QByteArray const& packet);
    void tick();
    void render();
    void beginResync();

    QImage const& lastImage() const { return lastImage_; }
    bool resyncRunning() const { return resyncRunning_; }
    bool keyframeRequested() const { return keyframeRequested_; }
    bool videoPictureSeen() const { return videoPictureSeen_; }
    bool deltaStreamSeen() const { return deltaStreamSeen_; }
    DeltaDecoder const& decoder() const { return decoder_; }

private:
    qint64 now() const { return hooks_.now(); }
    void log(QString const& event) const;
    void dismiss() { link_.dismissSession(); }
    void timeOut();
    bool videoPossible(SessionFeatures const& session) const { return session.videoCapable() && !deltaStreamSeen_; }
    void videoPacket(QByteArray const& packet);
    void deltaRecord(SessionFeatures const& session, QByteArray const& packet);
    void bareJpeg(QByteArray const& packet);
    void refresh();
    void pictureArrived(QImage const& image);
    void showStreamLabels();
    void endResync();

    SessionLink& link_;
    ViewerSurface& surface_;
    VideoPath& video_;
    Hooks hooks_;

    DeltaDecoder decoder_;
    QImage lastImage_;
    qint64 lastFrameAt_ = 0;
    bool resyncRunning_ = false;
    qint64 resyncStartedAt_ = 0;
    bool keyframeRequested_ = false;
    bool videoPictureSeen_ = false;
    bool deltaStreamSeen_ = false;
};

} // namespace krv
