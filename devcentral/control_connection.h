// One device's control connection: hello, device-first registration with its proof and recovery,
// the older login/invitation flow when enabled, heartbeat and presence time-out, and hand-over
// of every "session_*" request to the broker once registered. Scripted faults apply to replies.
#pragma once

#include "devcentral/control_peer.h"
#include "devcentral/device_payload.h"
#include "devcentral/limits.h"
#include "devcentral/rate_window.h"

#include <QObject>

#include <memory>

class QSslSocket;
class QWebSocket;

namespace krv::devcentral {

class DeviceRegistry;
class FaultPlan;
class LegacyEnrollment;
class PresenceBoard;
class SessionBroker;

struct ControlContext {
    DeviceRegistry& registry;
    PresenceBoard& board;
    SessionBroker& broker;
    FaultPlan& faults;
    // 32 lower-case hex naming this server run in every statement.
    QString instance;
    int heartbeatSeconds = kDefaultHeartbeatSeconds;
    int presenceTimeoutMs = kDefaultPresenceTimeoutMs;
    int proofLifetimeMs = kDefaultProofLifetimeMs;
    DeviceFeatures serverFeatures;
    // A new key on known hardware is a new device instead of a recovery case.
    bool ignoreHardware = false;
    // Set when the older enrollment is switched on; the hello then offers no device-first flow.
    LegacyEnrollment* legacy = nullptr;
    // New devices enrolled per remote address: more devices would also multiply the per-device
    // request limit.
    RateWindow newDevicesPerAddress{kMaxEnrollmentsPerWindow, kEnrollmentWindowMs};
};

class ControlConnection : public QObject, public ControlPeer {
    Q_OBJECT
public:
    // Takes ownership of the socket; deletes itself when it closes. `transport` is the TLS socket
    // under it (null when unknown), where most of what waits for the client sits.
    ControlConnection(QWebSocket* socket, QSslSocket* transport, ControlContext& context, QObject* parent = nullptr);
    ~ControlConnection() override;

    QString deviceId() const override;
    void reply(QString const& requestId, QString const& type, QJsonObject body) override;
    void notify(QString const& type, QJsonObject body) override;
    QHostAddress peerAddress() const override;
    void disconnectPeer() override;

    // Used by the legacy flow: registers `id` on this connection as an active device.
    void completeRegistration(QString const& requestId, QString const& id, QByteArray const& publicKey,
                              DevicePayload const& payload, bool deviceFirst, bool recovered);
    // Replies "error" with code and state to the request.
    void replyError(QString const& requestId, QString const& code, QString const& state);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv::devcentral
