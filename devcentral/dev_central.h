// The stand-in central server as one object: its store, listener, control connections,
// session broker and relay, built from the command-line options.
#pragma once

#include "devcentral/server_options.h"

#include <QObject>

#include <memory>

namespace krv::devcentral {

class DevCentral : public QObject {
    Q_OBJECT
public:
    explicit DevCentral(ServerOptions options, QObject* parent = nullptr);
    ~DevCentral() override;

    // Opens the database and starts listening.
    bool start(QString& error);
    quint16 port() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// --mint-recovery: prints a fresh recovery code for a device of the database on standard
// output, once. Returns the process exit code.
int mintRecoveryCode(ServerOptions const& options);

} // namespace krv::devcentral
