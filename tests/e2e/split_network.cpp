#include "tests/e2e/split_network.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace krv::test {

namespace {

QString const kNamePrefix = QStringLiteral("krv-second-");
QString const kFirstEnd = QStringLiteral("krvfirst0");
QString const kSecondEnd = QStringLiteral("krvsecond0");
QString const kPrefix = QStringLiteral("/24");

// Named namespaces of test processes that died without deleting theirs.
void removeStaleNamespaces()
{
    QString ignored;
    QDir const folder(QStringLiteral("/run/netns"));
    for (QString const& name : folder.entryList({kNamePrefix + QLatin1Char('*')}, QDir::Files | QDir::System)) {
        bool numeric = false;
        qint64 const pid = name.mid(kNamePrefix.size()).toLongLong(&numeric);
        if (numeric && (::kill(pid_t(pid), 0) != 0 && errno == ESRCH))
            runIp({QStringLiteral("netns"), QStringLiteral("delete"), name}, ignored);
    }
}

// Runs ss with these arguments; its output, or a null array when it cannot run or refuses.
QByteArray runSs(QStringList const& arguments, QString& error)
{
    QProcess ss;
    ss.start(QStringLiteral("ss"), arguments);
    if (!ss.waitForStarted(10000) || !ss.waitForFinished(10000) || ss.exitStatus() != QProcess::NormalExit ||
        ss.exitCode() != 0) {
        error = QStringLiteral("ss %1: %2 %3")
                    .arg(arguments.join(QLatin1Char(' ')), ss.errorString(),
                         QString::fromLocal8Bit(ss.readAllStandardError()).trimmed());
        return QByteArray();
    }
    QByteArray output = ss.readAllStandardOutput();
    return output.isNull() ? QByteArray("") : output;
}

} // namespace

SplitNetwork::~SplitNetwork()
{
    for (int descriptor : {original_, first_}) {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    if (name_.isEmpty())
        return;
    QString ignored;
    runIp({QStringLiteral("netns"), QStringLiteral("delete"), name_}, ignored);
}

void SplitNetwork::outside(std::function<void()> const& work) const
{
    bool const away = ready_ && ::setns(original_, CLONE_NEWNET) == 0;
    work();
    if (away && ::setns(first_, CLONE_NEWNET) != 0)
        qFatal("cannot return to the test's own network namespace: %s", std::strerror(errno));
}

NamespaceResult SplitNetwork::enter(QString& error)
{
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
        error = QStringLiteral("the network namespace cannot be opened: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return NamespaceResult::Unavailable;
    }
    if (NamespaceResult const left = leaveNetwork(error); left != NamespaceResult::Ready)
        return left;
    first_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (first_ < 0) {
        error = QStringLiteral("the new network namespace cannot be opened: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return NamespaceResult::Failed;
    }
    removeStaleNamespaces();
    QString const name = kNamePrefix + QString::number(QCoreApplication::applicationPid());
    if (runIp({QStringLiteral("netns"), QStringLiteral("add"), name}, error) != IpRun::Done)
        return NamespaceResult::Unavailable;
    name_ = name;
    if (runIp({QStringLiteral("link"), QStringLiteral("add"), kFirstEnd, QStringLiteral("type"), QStringLiteral("veth"),
               QStringLiteral("peer"), QStringLiteral("name"), kSecondEnd, QStringLiteral("netns"), name_},
              error) != IpRun::Done)
        return NamespaceResult::Unavailable;
    // Each host: its loopback and its end of the pair up, with its address on the pair.
    QList<QPair<QStringList, QPair<QString, QString>>> const hosts{
        {{}, {kFirstEnd, firstAddress().toString()}},
        {{QStringLiteral("-n"), name_}, {kSecondEnd, secondAddress().toString()}}};
    for (auto const& [in, end] : hosts) {
        QList<QStringList> const steps{
            in + QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")},
            in + QStringList{QStringLiteral("addr"), QStringLiteral("add"), end.second + kPrefix, QStringLiteral("dev"),
                             end.first},
            in + QStringList{QStringLiteral("link"), QStringLiteral("set"), end.first, QStringLiteral("up")}};
        for (QStringList const& step : steps) {
            if (runIp(step, error) != IpRun::Done)
                return NamespaceResult::Failed;
        }
    }
    ready_ = true;
    return NamespaceResult::Ready;
}

QStringList SplitNetwork::launcher() const
{
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), name_};
}

QList<quint16> SplitNetwork::establishedPorts()
{
    QString error;
    QByteArray const table =
        runSs({QStringLiteral("-Htn"), QStringLiteral("state"), QStringLiteral("established"), QStringLiteral("src"),
               firstAddress().toString(), QStringLiteral("dst"), secondAddress().toString()},
              error);
    // Each line: receive queue, send queue, local address:port, peer address:port.
    static QRegularExpression const line(QStringLiteral(R"(^\s*\d+\s+\d+\s+\S+:(\d+)\s+\S+:\d+)"),
                                         QRegularExpression::MultilineOption);
    QList<quint16> ports;
    for (auto it = line.globalMatch(QString::fromLatin1(table)); it.hasNext();)
        ports.append(quint16(it.next().captured(1).toUInt()));
    return ports;
}

bool SplitNetwork::resetPort(quint16 port, QString& error)
{
    return !runSs({QStringLiteral("-K"), QStringLiteral("-tn"), QStringLiteral("src"), firstAddress().toString(),
                   QStringLiteral("sport"), QStringLiteral("="), QStringLiteral(":%1").arg(port)},
                  error)
                .isNull();
}

} // namespace krv::test
