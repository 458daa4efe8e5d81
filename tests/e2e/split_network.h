// Two hosts on one machine for end-to-end tests: this process moves into a network namespace of
// its own, the first host, and makes a second, named namespace, the other host; one veth pair
// joins them on a private subnet, so whatever goes between the two crosses that link. Programs
// started through launcher() run on the second host; everything else this process starts runs on
// the first. The second namespace goes when this object does, the first with the process.
// Needs root.
#pragma once

#include "tests/central/direct_namespace.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace krv::test {

class SplitNetwork {
public:
    // The first host's (this process's) and the second host's addresses, of one /24.
    static QHostAddress firstAddress() { return QHostAddress(QStringLiteral("10.77.1.1")); }
    static QHostAddress secondAddress() { return QHostAddress(QStringLiteral("10.77.1.2")); }

    SplitNetwork() = default;
    ~SplitNetwork();
    SplitNetwork(SplitNetwork const&) = delete;
    SplitNetwork& operator=(SplitNetwork const&) = delete;

    // Unavailable, with the reason, where no namespaces and veth links can be made here.
    NamespaceResult enter(QString& error);
    bool ready() const { return ready_; }

    // Runs `work` on this thread back in the network namespace the process had before enter(),
    // then returns to the first host; only `work` when enter() did not succeed. For what must
    // share the machine's namespace with other processes: an X server picks a free display
    // number by the sockets it can bind, and one of another namespace would take a number in
    // use there.
    void outside(std::function<void()> const& work) const;

    // The command line prefix that runs a program on the second host.
    QStringList launcher() const;

    // The local ports of the TCP connections established from the first host to the second.
    static QList<quint16> establishedPorts();
    // Resets every connection of the first host on this local port: each end gets an error, as
    // when one side's system gives up on the connection.
    static bool resetPort(quint16 port, QString& error);

private:
    QString name_;
    bool ready_ = false;
    int original_ = -1;
    int first_ = -1;
};

} // namespace krv::test
