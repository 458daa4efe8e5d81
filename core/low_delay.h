// Low delay (no Nagle delay, TCP_NODELAY) on the TCP connection under a QWebSocket. Desktop
// packets and their acknowledgements are small tails that otherwise wait for delayed ACKs, tens of
// milliseconds per packet. QWebSocket does not expose its TCP socket, so these find it among the
// Qt objects and set Qt's QAbstractSocket::LowDelayOption on it (TCP_NODELAY on its descriptor).
#pragma once

class QWebSocket;
class QWebSocketServer;

namespace krv {

// For a connecting or connected client socket: the TCP socket is the QWebSocket's own child.
// Call once connected (the option needs an open descriptor). Returns whether it was set.
bool setLowDelay(QWebSocket& socket);

// For a socket accepted by `server`: its TCP socket stays among the server's children, the one
// with the accepted socket's peer address and port.
bool setLowDelay(QWebSocketServer& server, QWebSocket const& accepted);

} // namespace krv
