// A central client wired to a scripted server for one test: private settings file, recorded
// states, notices and device-status answers.
#pragma once

#include "central/central_client.h"
#include "tests/central/scripted_central.h"

#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace krv::test {

struct StateReport {
    QString title;
    QString text;
    bool online = false;
};

class CentralHarness {
public:
    // Points the client at `server` (KORVANE_CENTRAL_URL) before it is built.
    explicit CentralHarness(ScriptedCentral& server);
    explicit CentralHarness(QString const& controlUrl);
    ~CentralHarness();

    CentralClient& client() { return *client_; }
    QSettings& settings() { return *settings_; }
    // Rebuilds the client on the same settings (a program restart).
    void rebuild();

    // Waits until a state with this text was reported; false on time-out.
    bool waitForText(QString const& text, int timeoutMs = 20000);
    bool waitForPhase(QString const& phase, int timeoutMs = 20000);
    StateReport lastState() const { return states.isEmpty() ? StateReport{} : states.last(); }

    QList<StateReport> states;
    QStringList notices;
    QList<QPair<QString, QString>> deviceStatuses;

private:
    void wire();

    QString controlUrl_;
    QTemporaryDir dir_;
    std::unique_ptr<QSettings> settings_;
    std::unique_ptr<CentralClient> client_;
};

// A client registered on a scripted server. prepare() leaves time to set up the settings or
// the script before start(); start() may run again after a stop.
struct RegisteredClient {
    ScriptedCentral server;
    std::unique_ptr<CentralHarness> harness;

    RegisteredClient();
    bool prepare();
    // Starts the client and waits until it reports itself ready for sessions.
    bool start();
    bool begin() { return prepare() && start(); }
    CentralClient& client() { return harness->client(); }
};

// Makes the test CA once per process and trusts it through KORVANE_CA_FILE.
TestCertificates& sharedCertificates();

} // namespace krv::test
