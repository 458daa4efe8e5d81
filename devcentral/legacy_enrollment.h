// The older enrollment flow, switched on for tests: an invitation submits a candidate key, an
// administrator login approves it and allocates an id, and the device then proves its key with
// the device proof ("identity_begin" / "identity_prove"), first to activate, later to log in.
#pragma once

#include "devcentral/control_message.h"
#include "devcentral/limits.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <memory>

namespace krv::devcentral {

class ControlConnection;
class DeviceRegistry;

// The device proof a connection was asked to sign.
struct LegacyChallenge {
    QString nonce;
    QByteArray statement;
    QString id;
    QString purpose;
    QElapsedTimer issued;
};

class LegacyEnrollment {
public:
    struct Settings {
        QString adminLogin;
        QString adminPassword;
        QString invite;
        QString instance;
        int proofLifetimeMs = kDefaultProofLifetimeMs;
    };

    // Reads "legacy/admin_login", "legacy/admin_password" and "legacy/invite" from an INI file;
    // none may be empty.
    static bool loadSettings(QString const& file, Settings& out, QString& error);

    LegacyEnrollment(Settings settings, DeviceRegistry& registry);
    ~LegacyEnrollment();

    // Handles one of the flow's requests; false when the type is not one of them.
    bool handle(ControlConnection& connection, LegacyChallenge& pending, ControlMessage const& message);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krv::devcentral
