// SPDX-License-Identifier: MIT
// The wait loop of the commands that poll the chip at a fixed rate (stream, calibrate):
// periods on a fixed grid from the start, an optional limit, and an end by SIGINT or
// SIGTERM noticed at once.
#pragma once

#include <chrono>
#include <optional>

#include "signal_wait.hpp"

namespace bno055tool {

class PeriodicWait {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Next { Due, LimitReached, Interrupted };

    // `limit` ends the loop once that long has passed since the start (no period begins
    // at or after it); without one the loop runs until a signal.
    PeriodicWait(SignalWait& signals, Clock::duration period, std::optional<Clock::duration> limit);

    // Waits for the start of the next period. A period that began while the work of the
    // one before was still running is skipped, not made up.
    Next next();

    // The number of the period now due (0 for the first).
    long period() const { return period_; }
    // Periods the loop has passed through, skipped ones included: once it ended, the
    // number of the first period it did not begin. Samples per period times the rate is
    // the achieved rate, right also for a run shorter than a few periods.
    long periodsOffered() const { return offered_; }
    // Seconds since the start.
    double elapsed() const;
    // Seconds the loop covered: the whole limit for a run that reached it, else the time
    // until now.
    double covered() const;

  private:
    SignalWait& signals_;
    Clock::duration period_length_;
    std::optional<Clock::duration> limit_;
    Clock::time_point start_;
    long period_ = -1;
    long offered_ = 0;
    bool limit_reached_ = false;
};

}  // namespace bno055tool
