// The session broker: every "session_*" request of a registered device. It offers a request to
// the host before it answers the viewer, relays the six EC-JPAKE signals in order with the
// sender's role checked, runs review, grant and agreement, binds the relay, negotiates the
// direct route, and closes sessions (stop, reject, cancel, failed password, expiry, a lost
// connection) on both sides.
#pragma once

#include "devcentral/control_message.h"
#include "devcentral/device_payload.h"
#include "devcentral/limits.h"

#include <QObject>

#include <memory>

namespace krv::devcentral {

class ControlPeer;
class DeviceRegistry;
class PresenceBoard;
class RelayPairing;

class SessionBroker : public QObject {
    Q_OBJECT
public:
    struct Settings {
        int sessionTtlSeconds = kDefaultSessionTtlSeconds;
        // The server's own features (video_v1 as videoSendV1 and videoRecvV1).
        DeviceFeatures serverFeatures;
    };

    SessionBroker(Settings settings, PresenceBoard& board, DeviceRegistry& registry, RelayPairing& relay,
                  QObject* parent = nullptr);
    ~SessionBroker() override;

    // A "session_*" request from the registered device behind `from`.
    void handle(ControlPeer& from, ControlMessage const& message);
    // The device's control connection is gone: its session closes with "peer_disconnected".
    void deviceGone(QString const& deviceId);

    int sessionCount() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv::devcentral
