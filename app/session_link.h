// What the session pipeline needs of the central client: the negotiated session features, the
// desktop data path and the session's end. The pipeline's classes see only this interface so that
// tests can drive them with a scripted session; CentralSessionLink is the real one.
#pragma once

#include "core/session_rights.h"

#include <QByteArray>
#include <QString>

namespace krv {

class CentralClient;

// The session flags the pipeline reads, taken together once per step.
struct SessionFeatures {
    bool hosting = false;
    bool desktopV1 = false;
    bool relayLive = false;
    bool sessionAvailable = false;
    bool secureReady = false;
    bool directActive = false;
    bool deltaV1 = false;
    bool deltaV2 = false;
    bool deltaHdV1 = false;
    bool videoV1 = false;
    bool inputV1 = false;
    int agreedRights = 0;

    // A secure session carries desktop packets now.
    bool secureSession() const { return desktopV1 && relayLive && sessionAvailable && secureReady; }
    bool deltaSession() const { return deltaV1 && desktopV1; }
    bool highResolution() const { return deltaSession() && deltaV2 && deltaHdV1; }
    // The viewer may take control: a delta session with input and the control right.
    bool controlSession() const
    {
        return deltaSession() && deltaV2 && inputV1 && (agreedRights & kControlRight) && secureReady;
    }
    // H.264 may carry the picture (until a delta keyframe takes over).
    bool videoCapable() const { return deltaSession() && deltaV2 && videoV1; }
};

class SessionLink {
public:
    virtual ~SessionLink() = default;

    virtual SessionFeatures features() const = 0;
    virtual QString peerId() const = 0;
    // A session id is known or a session operation is pending.
    virtual bool sessionPending() const = 0;
    virtual bool inputSession() const = 0;
    virtual bool desktopWritable() const = 0;
    virtual bool sendDesktopFrame(QByteArray const& record) = 0;
    virtual void drainDesktop() = 0;
    virtual bool requestDesktopKeyframe() = 0;
    virtual void dismissSession() = 0;
    virtual void setDesktopBlocked(bool blocked) = 0;
    virtual void setViewerOnlySession(bool viewerOnly) = 0;
    virtual void start() = 0;
};

class CentralSessionLink final : public SessionLink {
public:
    explicit CentralSessionLink(CentralClient& client) : client_(client) {}

    SessionFeatures features() const override;
    QString peerId() const override;
    bool sessionPending() const override;
    bool inputSession() const override;
    bool desktopWritable() const override;
    bool sendDesktopFrame(QByteArray const& record) override;
    void drainDesktop() override;
    bool requestDesktopKeyframe() override;
    void dismissSession() override;
    void setDesktopBlocked(bool blocked) override;
    void setViewerOnlySession(bool viewerOnly) override;
    void start() override;

private:
    CentralClient& client_;
};

} // namespace krv
