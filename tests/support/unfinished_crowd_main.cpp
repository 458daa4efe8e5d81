// A crowd of unfinished connections in a process of its own, so that its work does not slow the
// test that plays the honest client beside it:
//   korvane_unfinished_crowd PORT tcp|tls CA_FILE FIRST_ADDRESS COUNT PER_ADDRESS
// holds PER_ADDRESS connections from each of 127.0.0.FIRST_ADDRESS on (COUNT addresses) and
// writes "held N ended M" on standard output five times a second until it is ended.
#include "tests/support/unfinished_connections.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList const arguments = app.arguments();
    if (arguments.size() != 7) {
        std::fputs("usage: korvane_unfinished_crowd PORT tcp|tls CA_FILE FIRST_ADDRESS COUNT PER_ADDRESS\n", stderr);
        return 2;
    }
    using krv::test::UnfinishedConnections;
    UnfinishedConnections::Stage const stage =
        arguments.at(2) == QLatin1String("tls") ? UnfinishedConnections::Stage::Tls : UnfinishedConnections::Stage::Tcp;
    UnfinishedConnections crowd(quint16(arguments.at(1).toUInt()), stage, arguments.at(3),
                                krv::test::loopbackAddresses(arguments.at(4).toInt(), arguments.at(5).toInt()),
                                arguments.at(6).toInt());
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&crowd] {
        std::printf("held %d ended %d\n", crowd.held(), crowd.ended());
        std::fflush(stdout);
    });
    report.start(200);
    return app.exec();
}
