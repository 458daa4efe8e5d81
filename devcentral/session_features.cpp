#include "devcentral/session_features.h"

namespace krv::devcentral {

SessionFeatures combineFeatures(DeviceFeatures const& viewer, DeviceFeatures const& host, DeviceFeatures const& server)
{
    SessionFeatures f;
    f.desktopV1 = server.desktopV1 && viewer.desktopV1 && host.desktopV1;
    f.deltaV1 = f.desktopV1 && server.deltaV1 && viewer.deltaV1 && host.deltaV1;
    f.deltaV2 = f.deltaV1 && server.deltaV2 && viewer.deltaV2 && host.deltaV2;
    f.deltaHdV1 = f.deltaV2 && server.deltaHdV1 && viewer.deltaHdV1 && host.deltaHdV1;
    f.videoV1 = f.deltaV2 && server.videoSendV1 && host.videoSendV1 && viewer.videoRecvV1;
    f.inputV1 = f.deltaV2 && server.inputV1 && viewer.inputV1 && host.inputV1;
    f.directTcpV1 = f.deltaV2 && server.directTcpV1 && viewer.directTcpV1 && host.directTcpV1;
    return f;
}

void writeFeatures(SessionFeatures const& features, QJsonObject& message)
{
    message.insert(QStringLiteral("delta_v1"), features.deltaV1);
    message.insert(QStringLiteral("delta_v2"), features.deltaV2);
    message.insert(QStringLiteral("delta_hd_v1"), features.deltaHdV1);
    message.insert(QStringLiteral("video_v1"), features.videoV1);
    message.insert(QStringLiteral("input_v1"), features.inputV1);
    message.insert(QStringLiteral("direct_tcp_v1"), features.directTcpV1);
}

} // namespace krv::devcentral
