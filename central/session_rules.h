// Rules of session negotiation that need no connection: a rights ceiling, the features a
// session runs with, the rights of an unattended grant, the host's password-attempt window
// and the texts that the server's closing reasons and error codes are shown with.
#pragma once

#include <QList>
#include <QString>

namespace krv::session {

// A rights set (isSessionRights) with no bit outside `ceiling`.
bool rightsWithin(int rights, int ceiling);

// Everything the per-session features depend on.
struct FeatureInputs {
    bool innerTlsEnabled = false;
    bool relayLive = false;
    bool hosting = false;
    bool desktopV1 = false;
    // What the server's hello announced.
    bool serverDeltaV1 = false;
    bool serverDeltaV2 = false;
    bool serverDeltaHdV1 = false;
    bool serverVideoV1 = false;
    bool serverDirectTcpV1 = false;
    // What this device advertised.
    bool inputAdvertised = false;
    bool videoSendAdvertised = false;
    bool videoRecvAdvertised = false;
    // The keys of the offer or pending reply.
    bool deltaV1 = false;
    bool deltaV2 = false;
    bool deltaHdV1 = false;
    bool videoV1 = false;
    bool inputV1 = false;
    bool directTcpV1 = false;
};

struct SessionFeatures {
    bool deltaV1 = false;
    bool deltaV2 = false;
    bool deltaHdV1 = false;
    bool videoV1 = false;
    bool inputV1 = false;
    bool directTcpV1 = false;
    friend bool operator==(SessionFeatures const&, SessionFeatures const&) = default;
};

// Each feature holds only when the one it builds on holds; none without inner TLS.
SessionFeatures negotiateFeatures(FeatureInputs const& in);

// The rights an unattended host grants: the offer within the policy, view and control only;
// control falls back to view unless the session carries input. 0 when nothing is grantable.
int autoAcceptRights(int offered, int policy, bool sessionInputV1, bool inputAdvertised);

// The host admits at most this many password exchanges in any window of 60 seconds.
constexpr int kMaxAttempts = 8;
// A stamp older than this (now minus stamp above it) has left the window.
constexpr qint64 kAttemptWindowMs = 59999;

// Drops stamps that left the window; when fewer than kMaxAttempts remain, records `nowMs`
// and admits the attempt.
bool admitAttempt(QList<qint64>& stamps, qint64 nowMs);

// The notice for a "session_closed" reason; empty for a reason this client does not know.
QString closedNotice(QString const& reason);
// The user's text for a "session_error" code (the code itself when unknown).
QString errorText(QString const& code);

} // namespace krv::session
