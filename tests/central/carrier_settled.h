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

// Waits until the sender's socket has handed every byte to the system and neither the
// receiver's socket nor the system holds any unread, so that the receiving carrier has taken in
// all that was sent.
inline bool carrierSettled(DirectTransport& sender, DirectTransport& receiver, int timeoutMs)
{
    QTcpSocket* out = carrierSocket(sender);
    QTcpSocket* in = carrierSocket(receiver);
    if (!out || !in)
        return false;
    auto unread = [in] {
        int queued = 0;
        return in->bytesAvailable() + (::ioctl(int(in->socketDescriptor()), FIONREAD, &queued) == 0 ? queued : 1);
    };
    return QTest::qWaitFor([&] { return out->bytesToWrite() == 0 && unread() == 0; }, timeoutMs);
}

} // namespace krv::test
