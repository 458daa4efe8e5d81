#include "core/low_delay.h"

#include <QAbstractSocket>
#include <QWebSocket>
#include <QWebSocketServer>

namespace krv {
namespace {

bool lowDelay(QAbstractSocket* socket)
{
    if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return socket->socketOption(QAbstractSocket::LowDelayOption).toInt() == 1;
}

} // namespace

bool setLowDelay(QWebSocket& socket)
{
    return lowDelay(socket.findChild<QAbstractSocket*>());
}

bool setLowDelay(QWebSocketServer& server, QWebSocket const& accepted)
{
    QList<QAbstractSocket*> const sockets = server.findChildren<QAbstractSocket*>();
    for (QAbstractSocket* socket : sockets) {
        if (socket->peerPort() == accepted.peerPort() && socket->peerAddress() == accepted.peerAddress())
            return lowDelay(socket);
    }
    return false;
}

} // namespace krv
