// A connection's remote end as text, "address port": the same for a socket and for the WebSocket
// Qt makes of it, so that a server finds one again by the other.
#pragma once

#include <QHostAddress>
#include <QString>

namespace krv {

template <typename Socket>
QString socketEndpoint(Socket const* socket)
{
    return socket->peerAddress().toString() + QLatin1Char(' ') + QString::number(socket->peerPort());
}

} // namespace krv
