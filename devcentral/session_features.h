// The feature flags of one session: what the server offers and both devices announced, in the
// order the client chains them, so that both ends derive the same inner-channel identity.
#pragma once

#include "devcentral/device_payload.h"

#include <QJsonObject>

namespace krv::devcentral {

struct SessionFeatures {
    bool desktopV1 = false;
    bool deltaV1 = false;
    bool deltaV2 = false;
    bool deltaHdV1 = false;
    bool videoV1 = false;
    bool inputV1 = false;
    bool directTcpV1 = false;
};

// video_v1 pairs the host's sending with the viewer's receiving; the others need both devices
// and the server. `server` uses videoSendV1 and videoRecvV1 for its own video_v1.
SessionFeatures combineFeatures(DeviceFeatures const& viewer, DeviceFeatures const& host, DeviceFeatures const& server);

// The six flag members of "session_offer" and "session_pending".
void writeFeatures(SessionFeatures const& features, QJsonObject& message);

} // namespace krv::devcentral
