#include "devcentral/dev_central.h"

#include "devcentral/control_connection.h"
#include "devcentral/device_proof.h"
#include "devcentral/device_registry.h"
#include "devcentral/event_log.h"
#include "devcentral/fault_plan.h"
#include "devcentral/legacy_enrollment.h"
#include "devcentral/limits.h"
#include "devcentral/listener.h"
#include "devcentral/presence_board.h"
#include "devcentral/relay_pairing.h"
#include "devcentral/session_broker.h"

#include <QWebSocket>

#include <cstdio>
#include <optional>

namespace krv::devcentral {
namespace {

DeviceFeatures serverFeatures(QStringList const& disabled)
{
    auto on = [&](char const* name) { return !disabled.contains(QLatin1String(name)); };
    DeviceFeatures f;
    f.desktopV1 = on("desktop_v1");
    f.deltaV1 = f.desktopV1 && on("delta_v1");
    f.deltaV2 = f.deltaV1 && on("delta_v2");
    f.deltaHdV1 = f.deltaV2 && on("delta_hd_v1");
    f.videoSendV1 = f.deltaV2 && on("video_v1");
    f.videoRecvV1 = f.videoSendV1;
    f.inputV1 = f.deltaV2 && on("input_v1");
    f.directTcpV1 = f.deltaV2 && on("direct_tcp_v1");
    return f;
}

} // namespace

// Members are destroyed in reverse order: the connections go first, while everything they
// report to still exists.
struct DevCentral::State {
    ServerOptions options;
    QString instance = randomHex(kInstanceBytes);
    DeviceRegistry registry;
    PresenceBoard board;
    FaultPlan faults;
    RelayPairing relay;
    std::unique_ptr<SessionBroker> broker;
    std::unique_ptr<LegacyEnrollment> legacy;
    std::optional<ControlContext> context;
    Listener listener;
    QObject connections;

    explicit State(ServerOptions o)
        : options(std::move(o)), faults(options.faults), listener(options.maxConnectionsPerAddress)
    {
    }
};

DevCentral::DevCentral(ServerOptions options, QObject* parent)
    : QObject(parent), state_(std::make_unique<State>(std::move(options)))
{
}

DevCentral::~DevCentral()
{
    // Connections unregister from the board and broker as they go; relay sockets stop reporting
    // to the relay before they are destroyed.
    for (QObject* child : state_->connections.children())
        child->disconnect(&state_->relay);
    qDeleteAll(state_->connections.children());
}

bool DevCentral::start(QString& error)
{
    State& s = *state_;
    if (!s.registry.open(s.options.databaseFile, error))
        return false;
    SessionBroker::Settings brokerSettings;
    brokerSettings.sessionTtlSeconds = s.options.sessionTtlSeconds;
    brokerSettings.serverFeatures = serverFeatures(s.options.disabledFeatures);
    s.broker = std::make_unique<SessionBroker>(brokerSettings, s.board, s.registry, s.relay);
    if (!s.options.legacySettingsFile.isEmpty()) {
        LegacyEnrollment::Settings legacy;
        if (!LegacyEnrollment::loadSettings(s.options.legacySettingsFile, legacy, error))
            return false;
        legacy.instance = s.instance;
        legacy.proofLifetimeMs = s.options.proofLifetimeMs;
        s.legacy = std::make_unique<LegacyEnrollment>(legacy, s.registry);
    }
    int const presenceTimeout = s.options.presenceTimeoutMs > 0
        ? s.options.presenceTimeoutMs
        : kMissedHeartbeats * s.options.heartbeatSeconds * 1000 + kPresenceSlackMs;
    s.context.emplace(ControlContext{s.registry, s.board, *s.broker, s.faults, s.instance, s.options.heartbeatSeconds,
                                     presenceTimeout, s.options.proofLifetimeMs, brokerSettings.serverFeatures,
                                     s.options.ignoreHardware, s.legacy.get()});
    connect(&s.listener, &Listener::controlSocket, this, [this](QWebSocket* socket, QSslSocket* transport) {
        new ControlConnection(socket, transport, *state_->context, &state_->connections);
    });
    connect(&s.listener, &Listener::relaySocket, this, [this](QWebSocket* socket, QSslSocket* transport) {
        socket->setParent(&state_->connections);
        state_->relay.adopt(socket, transport);
    });
    if (!s.listener.listen(s.options.address, s.options.port, s.options.certificateFile, s.options.keyFile, error))
        return false;
    logEvent(QStringLiteral("listening on %1 port %2%3")
                 .arg(s.options.address.toString())
                 .arg(s.listener.port())
                 .arg(s.legacy ? QStringLiteral(" with the legacy enrollment") : QString()));
    return true;
}

quint16 DevCentral::port() const
{
    return state_->listener.port();
}

int mintRecoveryCode(ServerOptions const& options)
{
    DeviceRegistry registry;
    QString error;
    if (!registry.open(options.databaseFile, error)) {
        logEvent(QStringLiteral("cannot open the database: %1").arg(error));
        return 1;
    }
    QString code = registry.mintRecoveryCode(options.mintRecoveryFor, error);
    if (code.isEmpty()) {
        logEvent(QStringLiteral("no recovery code: %1").arg(error));
        return 1;
    }
    logEvent(QStringLiteral("recovery code minted for %1").arg(options.mintRecoveryFor));
    QByteArray line = code.toLatin1() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
    line.fill('\0');
    code.fill(QChar(0));
    return 0;
}

} // namespace krv::devcentral
