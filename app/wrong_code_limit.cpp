#include "app/wrong_code_limit.h"

#include "central/monotonic_clock.h"

namespace krv {

bool WrongCodeLimit::countWrong()
{
    qint64 const now = MonotonicClock::nowMs();
    forgetOld(now);
    wrongAt_.push_back(now);
    return wrongAt_.size() >= std::size_t(kMaxWrongCodes);
}

bool WrongCodeLimit::locked()
{
    forgetOld(MonotonicClock::nowMs());
    return wrongAt_.size() >= std::size_t(kMaxWrongCodes);
}

void WrongCodeLimit::forgetOld(qint64 now)
{
    while (!wrongAt_.empty() && now - wrongAt_.front() >= kWindowMs)
        wrongAt_.pop_front();
}

} // namespace krv
