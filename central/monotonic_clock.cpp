#include "central/monotonic_clock.h"

#include <QElapsedTimer>

#include <utility>

namespace krv {
namespace {

std::function<qint64()>& source()
{
    static std::function<qint64()> current;
    return current;
}

} // namespace

qint64 MonotonicClock::nowMs()
{
    if (source())
        return source()();
    static QElapsedTimer const steady = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return steady.elapsed();
}

void MonotonicClock::setSourceForTesting(std::function<qint64()> replacement)
{
    source() = std::move(replacement);
}

} // namespace krv
