// SPDX-License-Identifier: MIT
#include "periodic_wait.hpp"

#include <algorithm>

namespace bno055tool {

PeriodicWait::PeriodicWait(SignalWait& signals, Clock::duration period,
                           std::optional<Clock::duration> limit)
    : signals_(signals), period_length_(period), limit_(limit), start_(Clock::now()) {}

PeriodicWait::Next PeriodicWait::next() {
    long candidate = period_ + 1;
    // The first call skips this, so period 0 is due at the start itself. Later, with 20 ms
    // periods, period_ at 3 and 95 ms elapsed, behind is 4 and the candidate 5, due at 100 ms:
    // period 4 is skipped.
    if (period_ >= 0) {
        const long behind = static_cast<long>((Clock::now() - start_) / period_length_);
        candidate = std::max(candidate, behind + 1);
    }
    offered_ = candidate;
    const Clock::time_point due = start_ + period_length_ * candidate;
    // Returns without waiting for the limit, so covered() reports the limit rather than the time
    // until now.
    if (limit_ && due >= start_ + *limit_) {
        limit_reached_ = true;
        return Next::LimitReached;
    }
    if (signals_.until(due)) {
        return Next::Interrupted;
    }
    period_ = candidate;
    offered_ = candidate + 1;
    return Next::Due;
}

double PeriodicWait::elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

double PeriodicWait::covered() const {
    return limit_reached_ ? std::chrono::duration<double>(*limit_).count() : elapsed();
}

}  // namespace bno055tool
