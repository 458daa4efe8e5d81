// The client's monotonic millisecond clock. Tests replace its source so that time limits
// (one device-status query per 5000 ms, attempt windows) can be checked at their boundaries.
#pragma once

#include <QtGlobal>

#include <functional>

namespace krv {

class MonotonicClock {
public:
    static qint64 nowMs();
    // Replaces the time source; an empty function restores the steady clock.
    static void setSourceForTesting(std::function<qint64()> source);
};

// A start stamp on MonotonicClock, in the manner of QElapsedTimer: invalid until started.
class ElapsedStamp {
public:
    void start() { startedAt_ = MonotonicClock::nowMs(); valid_ = true; }
    void invalidate() { valid_ = false; }
    bool isValid() const { return valid_; }
    qint64 elapsed() const { return valid_ ? MonotonicClock::nowMs() - startedAt_ : 0; }

private:
    qint64 startedAt_ = 0;
    bool valid_ = false;
};

} // namespace krv
