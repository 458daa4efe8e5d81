// Moves the calling process into a network namespace of its own with two private addresses of
// one subnet, each on one end of a veth pair, so that connections made to either address have
// it as their source. Everything made afterwards by this thread (sockets, child processes)
// lives there; the namespace ends with the process. Needs root.
#pragma once

#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <unistd.h>

namespace krv::test {

inline QString const kDirectHostAddress = QStringLiteral("10.77.0.1");
inline QString const kDirectViewerAddress = QStringLiteral("10.77.0.2");

enum class NamespaceResult { Ready, Unavailable, Failed };

enum class IpRun { Done, Missing, Refused };

inline IpRun runIp(QStringList const& arguments, QString& error)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    if (!ip.waitForStarted(10000)) {
        error = QStringLiteral("the ip tool (iproute2) cannot be run: %1").arg(ip.errorString());
        return IpRun::Missing;
    }
    if (!ip.waitForFinished(10000) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0) {
        error = QStringLiteral("ip %1: %2 %3")
                    .arg(arguments.join(QLatin1Char(' ')), ip.errorString(),
                         QString::fromLocal8Bit(ip.readAllStandardError()).trimmed());
        return IpRun::Refused;
    }
    return IpRun::Done;
}

// Moves the process into a new network namespace of its own, which has nothing but a loopback
// link that is down. Unavailable when that is not allowed here: not root, or no right to make a
// network namespace (a container without CAP_SYS_ADMIN).
inline NamespaceResult leaveNetwork(QString& error)
{
    if (geteuid() != 0) {
        error = QStringLiteral("not root");
        return NamespaceResult::Unavailable;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        error = QStringLiteral("unshare of the network namespace refused: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return NamespaceResult::Unavailable;
    }
    return NamespaceResult::Ready;
}

// Unavailable when no namespace with a veth pair can be made here: see leaveNetwork, or no ip
// tool, or no veth links in this kernel. Failed when the pair was made but could not be set up.
inline NamespaceResult enterPrivateNetwork(QString& error)
{
    if (NamespaceResult const left = leaveNetwork(error); left != NamespaceResult::Ready)
        return left;
    QString const hostEnd = QStringLiteral("krvhost0");
    QString const viewerEnd = QStringLiteral("krvview0");
    auto setUp = [&error](QStringList const& arguments) { return runIp(arguments, error) == IpRun::Done; };
    IpRun const pair = runIp({QStringLiteral("link"), QStringLiteral("add"), hostEnd, QStringLiteral("type"),
                              QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), viewerEnd},
                             error);
    if (pair != IpRun::Done)
        return NamespaceResult::Unavailable;
    if (!setUp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}))
        return NamespaceResult::Failed;
    QList<QPair<QString, QString>> const ends{{hostEnd, kDirectHostAddress}, {viewerEnd, kDirectViewerAddress}};
    for (auto const& [device, address] : ends) {
        if (!setUp({QStringLiteral("addr"), QStringLiteral("add"), address + QStringLiteral("/24"),
                    QStringLiteral("dev"), device}) ||
            !setUp({QStringLiteral("link"), QStringLiteral("set"), device, QStringLiteral("up")}))
            return NamespaceResult::Failed;
    }
    return NamespaceResult::Ready;
}

// Silently drops every packet to or from this TCP port inside the namespace, as a cut link
// would: no reset, no error, nothing more arrives. Routing rules ahead of the local table send
// the port's packets into a black hole. False with the reason where the rules cannot be made.
inline bool dropTcpPort(quint16 port, QString& error)
{
    auto rule = [&error](QStringList const& arguments) {
        return runIp(QStringList{QStringLiteral("rule")} + arguments, error) == IpRun::Done;
    };
    QString const number = QString::number(port);
    return rule({QStringLiteral("add"), QStringLiteral("pref"), QStringLiteral("100"), QStringLiteral("lookup"),
                 QStringLiteral("local")}) &&
           rule({QStringLiteral("del"), QStringLiteral("pref"), QStringLiteral("0")}) &&
           rule({QStringLiteral("add"), QStringLiteral("pref"), QStringLiteral("10"), QStringLiteral("ipproto"),
                 QStringLiteral("tcp"), QStringLiteral("dport"), number, QStringLiteral("blackhole")}) &&
           rule({QStringLiteral("add"), QStringLiteral("pref"), QStringLiteral("11"), QStringLiteral("ipproto"),
                 QStringLiteral("tcp"), QStringLiteral("sport"), number, QStringLiteral("blackhole")});
}

// Takes the black-hole rules of dropTcpPort away again.
inline void restoreRoutes()
{
    QString ignored;
    for (QString const& pref : {QStringLiteral("10"), QStringLiteral("11")})
        runIp({QStringLiteral("rule"), QStringLiteral("del"), QStringLiteral("pref"), pref}, ignored);
}

} // namespace krv::test
