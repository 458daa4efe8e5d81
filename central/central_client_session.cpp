// The session layer of the central client as far as the connection needs it: the dispatch of
// "session_" messages and the reset of session state when the connection ends.
#include "central/central_client.h"

#include "central/client_support.h"
#include "core/secure_bytes.h"

namespace krv {

bool CentralClient::receiveSession(QJsonObject const& message)
{
    if (message.value(QLatin1String("type")).toString() == QLatin1String("session_presence_ack"))
        return receivePresenceAck(message);
    // Session negotiation is not offered by this client yet: its messages are dropped, and a
    // dropped message counts as handled so that a late or stray one never halts the client.
    return true;
}

void CentralClient::resetSession()
{
    deviceStatusV1 = false;
    deviceStatusTimer.stop();
    deviceStatusRequestId.clear();
    deviceStatusTarget.clear();
    if (onDeviceStatus)
        onDeviceStatus(QString(), QStringLiteral("unknown"));
    sessionsAuthorized = false;
    sessionDecisions = false;
    pakeEnabled = false;
    presenceEnabled = false;
    sessionPermissions = false;
    serverDnd = false;
    presenceRequestId.clear();
    sessionReplyTimer.stop();
    sessionId.clear();
    peerId.clear();
    pendingRequestId.clear();
    pendingSessionOp.clear();
    requestedTarget.clear();
    hosting = false;
    clearExchange();
    if (onNotice)
        onNotice(texts::kSessionsUnavailableNotice);
}

void CentralClient::clearExchange()
{
    sourcePin.clear();
    targetPin.clear();
    wipeBytes(sessionPassword);
    wipeBytes(passwordToRemember);
    passwordVerified = false;
    reviewDone = false;
    offeredRights = 1;
    requestedRights = 1;
    agreedRights = 0;
    grantedRights = 0;
    sessionDeltaV1 = sessionDeltaV2 = sessionDeltaHdV1 = sessionVideoV1 = sessionInputV1 = false;
    sessionDirectTcpV1 = false;
    directActive = false;
    lastSignalStep.clear();
    sessionMode.clear();
    requestedMode.clear();
}

} // namespace krv
