// Two central clients, a viewer and a host, registered with one KorvaneDevCentral on loopback,
// and the steps that bring a session between them up to a secure carrier. Shared by the
// session tests and the session path benchmark.
#pragma once

#include "central/central_client.h"
#include "tests/central/central_harness.h"
#include "tests/support/devcentral_process.h"

#include <QList>
#include <QPair>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace krv::test {

// What one side's callbacks reported.
struct SessionReports {
    QList<QByteArray> frames;
    QList<RemoteInput> inputs;
    int keyframeRequests = 0;
    QList<QPair<QString, bool>> passwordsSaved;
    bool autoAccept = true;
};

class SessionPair {
public:
    static constexpr char kPassword[] = "korvane-session-pass";

    SessionPair();
    ~SessionPair();

    // Starts the server with `serverArguments` (and without its direct route unless
    // `directFeature`), registers both devices and gives the host an attended access password.
    // False with a reason on failure.
    bool start(QStringList const& serverArguments = {}, QString* error = nullptr, bool directFeature = false);

    CentralClient& viewer() { return viewerHarness->client(); }
    CentralClient& host() { return hostHarness->client(); }
    QString viewerId() const { return viewerId_; }
    QString hostId() const { return hostId_; }

    // Makes the host's policy unattended (or attended again) with this rights ceiling.
    bool setUnattended(bool on, int rights);

    // The viewer asks for a session with `rights`; the host's owner accepts with the same
    // rights once the password is verified. True when both carriers are secure.
    bool open(int rights, QString const& password = QString::fromLatin1(kPassword));
    // Waits until both sides are secure, or until neither has a session.
    bool waitSecure(int timeoutMs = 30000);
    bool waitClosed(int timeoutMs = 30000);
    // Waits until `text` was noticed on that side since the last clearNotices.
    static bool waitNotice(CentralHarness& side, QString const& text, int timeoutMs = 30000);
    void clearNotices();
    // Both sides' notices and the server's log, for a failure message.
    QByteArray report();

    // Addresses at which each side reaches the server in place of loopback (set before start),
    // so that the two sides can talk to it from different addresses.
    QString viewerAddress;
    QString hostAddress;
    // Ports at those addresses in place of the server's own (a proxy's in front of it); 0 for
    // the server's.
    quint16 viewerPort = 0;
    quint16 hostPort = 0;

    DevCentralProcess server;
    std::unique_ptr<CentralHarness> viewerHarness;
    std::unique_ptr<CentralHarness> hostHarness;
    SessionReports viewerReports;
    SessionReports hostReports;
    // The window's 16 ms streaming tick at the host: drains a pending desktop packet.
    QTimer hostTick;

private:
    bool enroll(CentralHarness& side, QString const& systemUuid, QString* error);
    void wire(CentralClient& client, SessionReports& reports);

    QString viewerId_;
    QString hostId_;
};

} // namespace krv::test
