#include "core/low_delay.h"

#include <QAbstractSocket>
#include <QWebSocket>

namespace krv {

bool setLowDelay(QAbstractSocket& socket)
{
    if (socket.state() != QAbstractSocket::ConnectedState)
        return false;
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return socket.socketOption(QAbstractSocket::LowDelayOption).toInt() == 1;
}

bool setLowDelay(QWebSocket& socket)
{
    auto* transport = socket.findChild<QAbstractSocket*>();
    return transport != nullptr && setLowDelay(*transport);
}

} // namespace krv
