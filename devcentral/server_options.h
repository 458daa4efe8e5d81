// The command line of KorvaneDevCentral: where it listens, its certificate and database, and
// the switches tests use to script its behaviour.
#pragma once

#include "devcentral/limits.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace krv::devcentral {

// A scripted misbehaviour for requests of one type.
struct FaultRule {
    enum class Action { Busy, RateLimit, Drop, Delay, WrongRequestId };
    QString requestType;
    Action action = Action::Busy;
    int delayMs = 0;
    // How many matching requests it applies to; -1 for all.
    int remaining = -1;
};

struct ServerOptions {
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 0;
    QString certificateFile;
    QString keyFile;
    QString databaseFile;
    // Mint a recovery code for this id in the database, print it and exit.
    QString mintRecoveryFor;
    // The older login/invitation enrollment; its admin login and invitation come from this file.
    QString legacySettingsFile;
    int heartbeatSeconds = kDefaultHeartbeatSeconds;
    int presenceTimeoutMs = 0; // 0: derived from the heartbeat
    int sessionTtlSeconds = kDefaultSessionTtlSeconds;
    int proofLifetimeMs = kDefaultProofLifetimeMs;
    int maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
    // Every new key is a new device, even on known hardware (two programs on one machine).
    bool ignoreHardware = false;
    QStringList disabledFeatures;
    QList<FaultRule> faults;
};

// Parses the arguments after the program name. False with a reason on anything unknown or out
// of range; `help` is set for --help.
bool parseServerOptions(QStringList const& arguments, ServerOptions& out, bool& help, QString& error);

QString serverUsage();

} // namespace krv::devcentral
