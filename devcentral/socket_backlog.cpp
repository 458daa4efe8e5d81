#include "devcentral/socket_backlog.h"

#include "devcentral/event_log.h"

#include <QPointer>
#include <QSslSocket>
#include <QWebSocket>

namespace krv::devcentral {

qint64 queuedBytes(QWebSocket const* socket, QSslSocket const* transport)
{
    return socket->bytesToWrite() + (transport != nullptr ? transport->encryptedBytesToWrite() : 0);
}

bool overBacklog(QWebSocket const* socket, QSslSocket const* transport, qint64 limit)
{
    return queuedBytes(socket, transport) > limit;
}

void watchBacklog(QWebSocket* socket, QSslSocket* transport, qint64 limit)
{
    if (transport == nullptr)
        return;
    // Connected after the WebSocket's own reader, so what it queued for this input is counted.
    QObject::connect(transport, &QIODevice::readyRead, socket, [socket, transport = QPointer<QSslSocket>(transport), limit] {
        if (socket->state() != QAbstractSocket::ConnectedState || !overBacklog(socket, transport, limit))
            return;
        QString const address = socket->peerAddress().toString();
        logPeerEvent(address, QStringLiteral("client %1 does not read its backlog: disconnected").arg(address));
        socket->abort();
    });
}

} // namespace krv::devcentral
