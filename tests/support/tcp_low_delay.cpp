#include "tests/support/tcp_low_delay.h"

#include <QByteArray>
#include <QDir>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace krv::test {
namespace {

bool isConnectedTcp(int descriptor)
{
    int type = 0;
    int protocol = 0;
    int listening = 0;
    socklen_t length = sizeof(int);
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    length = sizeof(int);
    if (getsockopt(descriptor, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP)
        return false;
    length = sizeof(int);
    if (getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0)
        return false;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    return getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

bool hasNoDelay(int descriptor)
{
    int value = 0;
    socklen_t length = sizeof(value);
    return getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

} // namespace

TcpLowDelay tcpLowDelayOf(pid_t pid)
{
    TcpLowDelay result;
    bool const own = pid == getpid();
    int const process = own ? -1 : int(syscall(SYS_pidfd_open, pid, 0));
    if (!own && process < 0) {
        result.error = QStringLiteral("pidfd_open: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }
    QString const folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (QString const& name : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        QByteArray const link = (folder + QLatin1Char('/') + name).toLocal8Bit();
        if (readlink(link.constData(), target, sizeof(target) - 1) <= 0 || std::strncmp(target, "socket:", 7) != 0)
            continue;
        int const number = name.toInt();
        int const descriptor = own ? number : int(syscall(SYS_pidfd_getfd, process, number, 0));
        if (descriptor < 0) {
            result.error = QStringLiteral("pidfd_getfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            continue;
        }
        if (isConnectedTcp(descriptor)) {
            ++result.connected;
            result.lowDelay += hasNoDelay(descriptor) ? 1 : 0;
        }
        if (!own)
            close(descriptor);
    }
    if (!own)
        close(process);
    return result;
}

} // namespace krv::test
