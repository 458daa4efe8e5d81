// Low delay (no Nagle delay) on the TCP connections that carry session and relay data. Desktop
// packets and their acknowledgements end in small tails that otherwise wait for delayed ACKs, tens
// of milliseconds per packet. Everywhere Qt's QAbstractSocket::LowDelayOption is used, which sets
// TCP_NODELAY on the socket's descriptor: the servers accept TCP themselves and hold the socket,
// and a client QWebSocket keeps its TCP socket as a child object, so no raw descriptor is needed.
#pragma once

class QAbstractSocket;
class QWebSocket;

namespace krv {

// Call on a connected socket (the option needs an open descriptor). Returns whether it was set.
bool setLowDelay(QAbstractSocket& socket);

// For a client socket, once connected: QWebSocket does not expose its TCP socket, which is its
// own child object. Qt 6.4's QWebSocket already sets the option when it opens that socket; this
// makes the rule ours instead of resting on that undocumented detail.
bool setLowDelay(QWebSocket& socket);

} // namespace krv
