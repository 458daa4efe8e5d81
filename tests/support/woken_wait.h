// Waiting on the event loop for a condition, woken by the signals that can make it true rather
// than by polling, so that a server in the same process runs meanwhile and a test waits no
// longer than the event takes.
#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

namespace krv::test {

// Runs the event loop until `done` holds or `ms` have passed, waking at each of `wakers` (signals
// of `sender`); false when the time ran out first.
template <typename Sender, typename Done, typename... Signals>
bool waitWoken(Sender* sender, int ms, Done done, Signals... wakers)
{
    QDeadlineTimer const deadline(ms);
    while (!done()) {
        qint64 const left = deadline.remainingTime();
        if (left <= 0)
            return false;
        QEventLoop loop;
        QTimer::singleShot(int(left), &loop, &QEventLoop::quit);
        (QObject::connect(sender, wakers, &loop, &QEventLoop::quit), ...);
        loop.exec();
    }
    return true;
}

} // namespace krv::test
