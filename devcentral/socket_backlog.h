// What waits to be written to a client, and the rule that disconnects a client that lets it
// grow past a limit by not reading.
#pragma once

#include <QtGlobal>

class QSslSocket;
class QWebSocket;

namespace krv::devcentral {

// Qt hands bytes on from the WebSocket's buffer as soon as it has encrypted them, so most of a
// backlog sits under TLS.
qint64 queuedBytes(QWebSocket const* socket, QSslSocket const* transport);

// Aborts `socket` once more than `limit` bytes wait for its peer. Checked whenever the peer
// sends, because Qt answers pings on its own: a peer that pings without reading grows its queue
// with no message of ours. Senders check `overBacklog` themselves before they queue more.
void watchBacklog(QWebSocket* socket, QSslSocket* transport, qint64 limit);
bool overBacklog(QWebSocket const* socket, QSslSocket const* transport, qint64 limit);

} // namespace krv::devcentral
