#include "app/session_link.h"

#include "central/central_client.h"

namespace krv {

SessionFeatures CentralSessionLink::features() const
{
    SessionFeatures f;
    f.hosting = client_.hosting;
    f.desktopV1 = client_.desktopV1;
    f.relayLive = client_.relayLive;
    f.sessionAvailable = client_.sessionAvailable();
    f.secureReady = client_.secureReady();
    f.directActive = client_.directActive;
    f.deltaV1 = client_.sessionDeltaV1;
    f.deltaV2 = client_.sessionDeltaV2;
    f.deltaHdV1 = client_.sessionDeltaHdV1;
    f.videoV1 = client_.sessionVideoV1;
    f.inputV1 = client_.sessionInputV1;
    f.agreedRights = client_.agreedRights;
    return f;
}

QString CentralSessionLink::peerId() const { return client_.peerId; }

bool CentralSessionLink::sessionPending() const
{
    return !client_.sessionId.isEmpty() || !client_.pendingSessionOp.isEmpty();
}

bool CentralSessionLink::inputSession() const { return client_.inputSession(); }
bool CentralSessionLink::desktopWritable() const { return client_.desktopWritable(); }
bool CentralSessionLink::sendDesktopFrame(QByteArray const& record) { return client_.sendDesktopFrame(record); }
void CentralSessionLink::drainDesktop() { client_.drainDesktop(); }
bool CentralSessionLink::requestDesktopKeyframe() { return client_.requestDesktopKeyframe(); }
void CentralSessionLink::dismissSession() { client_.dismissSession(); }
void CentralSessionLink::setDesktopBlocked(bool blocked) { client_.setDesktopBlocked(blocked); }
void CentralSessionLink::setViewerOnlySession(bool viewerOnly) { client_.setViewerOnlySession(viewerOnly); }
void CentralSessionLink::start() { client_.start(); }

} // namespace krv
