// Counts wrong access codes so that a viewer cannot guess one by reconnecting: after
// kMaxWrongCodes wrong codes within kWindowMs, invites are refused until the first of them is
// kWindowMs old.
#pragma once

#include <QtGlobal>

#include <deque>

namespace krv {

class WrongCodeLimit {
public:
    static constexpr int kMaxWrongCodes = 8;
    static constexpr qint64 kWindowMs = 60000;

    // Notes a wrong code now; returns whether invites are refused from now on.
    bool countWrong();
    // Whether invites are refused now.
    bool locked();

private:
    void forgetOld(qint64 now);

    std::deque<qint64> wrongAt_;  // monotonic milliseconds of the wrong codes in the window
};

} // namespace krv
