#include "central/direct_link_watch.h"

#include "core/low_delay.h"

#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace krv {

namespace {

bool setTcpOption(int descriptor, int option, int value)
{
    return ::setsockopt(descriptor, IPPROTO_TCP, option, &value, sizeof value) == 0;
}

} // namespace

bool watchLink(QTcpSocket& socket)
{
    bool ok = setLowDelay(socket);
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    int const descriptor = int(socket.socketDescriptor());
    if (descriptor < 0)
        return false;
    ok = setTcpOption(descriptor, TCP_KEEPIDLE, kLinkIdleSeconds) && ok;
    ok = setTcpOption(descriptor, TCP_KEEPINTVL, kLinkProbeSeconds) && ok;
    ok = setTcpOption(descriptor, TCP_KEEPCNT, kLinkProbeCount) && ok;
    ok = setTcpOption(descriptor, TCP_USER_TIMEOUT, kLinkUnackedMs) && ok;
    return ok;
}

} // namespace krv
