// KorvaneRelay: the console relay of the local mode. Usage: KorvaneRelay [port], 18765 by default.
#include "relay/relay.h"

#include <QCoreApplication>
#include <QDebug>
#include <QStringList>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList const arguments = QCoreApplication::arguments();
    quint16 const port = krv::parseRelayPort(arguments.size() > 1 ? arguments.at(1)
                                                                   : QString::number(krv::kDefaultRelayPort));
    // The store of the port listened on, so that relays on different ports keep separate stores.
    krv::Relay relay(port);
    if (port == 0 || !relay.start(port)) {
        qCritical("Cannot start local relay");
        return 1;
    }
    qInfo() << "Local development relay listening on 127.0.0.1:" << port;
    return QCoreApplication::exec();
}
