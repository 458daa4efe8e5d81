// KorvaneDevCentral and two desktop programs for an end-to-end test, each program with a HOME
// of its own: the host program on a given display, the viewer program on a private Xvfb of its
// own. Either all on loopback, or split over two hosts (tests/e2e/split_network.h): the server
// and the host program on the first, the viewer program on the second, where the server's
// messages to the viewer may take a longer road through a proxy that holds them back.
#pragma once

#include "tests/e2e/peer_process.h"
#include "tests/e2e/split_network.h"
#include "tests/support/delay_proxy.h"
#include "tests/support/devcentral_process.h"
#include "tests/support/xvfb_server.h"

#include <QString>

#include <memory>

namespace krv::test {

class DesktopDeployment {
public:
    struct Options {
        // Names the programs' HOME folders and hardware identities.
        QString name;
        // The server offers sessions the direct carrier.
        bool directRoute = false;
        // The two hosts this process entered, if it did.
        SplitNetwork const* network = nullptr;
        // Split over those two hosts; otherwise everything on loopback.
        bool split = false;
    };

    // Starts the server and both programs and waits until both are registered. False with the
    // reason on failure.
    bool start(Options const& options, QString const& hostDisplay, QString& error);

    PeerProcess& host() { return *host_; }
    PeerProcess& viewer() { return *viewer_; }
    QString const& hostId() const { return hostId_; }

    DevCentralProcess server;
    // Between the viewer and the server; holds nothing back until told to.
    DelayProxy viewerRoad;
    XvfbServer viewerDisplay;

private:
    std::unique_ptr<PeerProcess> host_;
    std::unique_ptr<PeerProcess> viewer_;
    QString hostId_;
};

} // namespace krv::test
