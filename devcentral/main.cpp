// KorvaneDevCentral: the stand-in central server for tests, benchmarks and the demo.
#include "devcentral/dev_central.h"
#include "devcentral/server_options.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    krv::devcentral::ServerOptions options;
    bool help = false;
    QString error;
    // parseServerOptions never fails with help set, so help alone tells the two cases apart: usage
    // on stdout with code 0, or the reason on stderr with code 2.
    if (!krv::devcentral::parseServerOptions(app.arguments().mid(1), options, help, error) || help) {
        if (!help)
            std::fprintf(stderr, "KorvaneDevCentral: %s\n", qPrintable(error));
        std::fputs(qPrintable(krv::devcentral::serverUsage()), help ? stdout : stderr);
        return help ? 0 : 2;
    }
    // Minting ends the program here, before any server exists or a port is opened.
    if (!options.mintRecoveryFor.isEmpty())
        return krv::devcentral::mintRecoveryCode(options);
    krv::devcentral::DevCentral server(options);
    if (!server.start(error)) {
        std::fprintf(stderr, "KorvaneDevCentral: %s\n", qPrintable(error));
        return 1;
    }
    // Tests read the chosen port from this line.
    std::printf("listening %s %u\n", qPrintable(options.address.toString()), unsigned(server.port()));
    // Output to a pipe is buffered and exec() does not return, so without the flush a waiting test
    // would not see the port.
    std::fflush(stdout);
    return app.exec();
}
