#include "tests/e2e/desktop_deployment.h"

#include "tests/support/test_environment.h"

namespace krv::test {

namespace {

QString controlUrl(QHostAddress const& address, quint16 port)
{
    return QStringLiteral("wss://%1:%2/korvane/v1/control").arg(address.toString()).arg(port);
}

} // namespace

bool DesktopDeployment::start(Options const& options, QString const& hostDisplay, QString& error)
{
    // On loopback both programs reach the server at 127.0.0.1; split, the host on its own host's
    // address and the viewer across the link.
    bool const split = options.split && options.network && options.network->ready();
    if (options.split && !split) {
        error = QStringLiteral("no two hosts to split the programs over");
        return false;
    }
    QHostAddress const serverAddress = split ? SplitNetwork::firstAddress() : QHostAddress(QHostAddress::LocalHost);
    QStringList arguments{QStringLiteral("--listen"), serverAddress.toString() + QStringLiteral(":0")};
    if (!options.directRoute)
        arguments << QStringLiteral("--disable-feature") << QStringLiteral("direct_tcp_v1");
    if (split)
        server.setCertificateAddresses({serverAddress.toString()});
    if (!server.start(arguments, &error))
        return false;
    if (!viewerRoad.listen(serverAddress)) {
        error = QStringLiteral("the viewer's proxy does not listen");
        return false;
    }
    viewerRoad.setTarget(serverAddress, [this] { return server.port(); });
    bool displayStarted = false;
    auto const startDisplay = [&] { displayStarted = viewerDisplay.start(XvfbServer::screen(QSize(1280, 720))); };
    if (options.network)
        options.network->outside(startDisplay);
    else
        startDisplay();
    if (!displayStarted) {
        error = QStringLiteral("no X server for the viewer");
        return false;
    }

    auto launch = [&](quint16 port) {
        PeerLaunch result;
        result.environment = {{QStringLiteral("KORVANE_CENTRAL_URL"), controlUrl(serverAddress, port)},
                              {QStringLiteral("KORVANE_CA_FILE"), server.caFile()}};
        return result;
    };
    QString const root = TestEnvironment::root() + QLatin1Char('/') + options.name;
    host_ = std::make_unique<PeerProcess>(root + QStringLiteral("-host"), options.name + QStringLiteral("-host"),
                                          hostDisplay, launch(server.port()));
    PeerLaunch viewerLaunch = launch(viewerRoad.port());
    if (split)
        viewerLaunch.wrapper = options.network->launcher();
    viewer_ = std::make_unique<PeerProcess>(root + QStringLiteral("-viewer"), options.name + QStringLiteral("-viewer"),
                                            viewerDisplay.display(), viewerLaunch);

    QString const hostAnswer = host_->command(QStringLiteral("registered"));
    QString const viewerAnswer = viewer_->command(QStringLiteral("registered"));
    if (!hostAnswer.startsWith(QLatin1String("id ")) || !viewerAnswer.startsWith(QLatin1String("id "))) {
        error = QStringLiteral("not registered: host '%1', viewer '%2'\n").arg(hostAnswer, viewerAnswer) +
                QString::fromUtf8(server.log());
        return false;
    }
    hostId_ = hostAnswer.mid(3);
    return true;
}

} // namespace krv::test
