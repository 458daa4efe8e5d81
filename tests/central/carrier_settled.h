// Waits for what one direct carrier sent to have reached the other carrier on this machine.
#pragma once

#include "central/direct_transport.h"

#include <QTcpSocket>
#include <QtTest>

#include <sys/ioctl.h>

namespace krv::test {

// The carrier's one peer connection, null when it has none.
inline QTcpSocket* carrierSocket(DirectTransport& carrier)
{
    return carrier.findChild<QTcpSocket*>();
}

// The bytes the system holds for `socket` that its owner has not read yet (1 when unknown).
inline qint64 systemUnread(QTcpSocket& socket)
{
    int queued = 0;
    return ::ioctl(int(socket.socketDescriptor()), FIONREAD, &queued) == 0 ? queued : 1;
}

// Waits until the sender's socket has handed every byte to the system and the system holds
// none unread for the receiver; with `takenIn`, the receiver's socket holds none either, so
// that the receiving carrier has taken in all that was sent.
// False as soon as either carrier lost its connection.
inline bool carrierSettled(DirectTransport& sender, DirectTransport& receiver, int timeoutMs, bool takenIn = true)
{
    bool lost = false;
    bool const settled = QTest::qWaitFor(
        [&] {
            QTcpSocket* out = carrierSocket(sender);
            QTcpSocket* in = carrierSocket(receiver);
            lost = !out || !in;
            return lost ||
                   (out->bytesToWrite() == 0 && systemUnread(*in) == 0 && (!takenIn || in->bytesAvailable() == 0));
        },
        timeoutMs);
    return settled && !lost;
}

} // namespace krv::test
