// SPDX-License-Identifier: MIT
// The polling workers' schedule: the period a rate gives, and when the next cycle starts.
// Pure functions, so the rules can be checked without threads or clocks.
#pragma once

#include <chrono>

namespace tarvik::detail {

// The slowest rate a polling worker accepts: one reading in about 31.7 years. Its period,
// 10^18 ns, still leaves room to add it to any monotonic time stamp without overflow.
constexpr double SLOWEST_POLLING_RATE_HZ = 1e-9;

// The cycle period for `rate_hz`: 1 000 000 / rate truncated to whole microseconds. Rates
// above 1 MHz give zero, a worker that reads back to back. Throws std::invalid_argument
// for a rate that is not a number, infinite, zero, negative or below the slowest rate,
// which would give no period or one the clock cannot hold.
std::chrono::nanoseconds pollingPeriod(double rate_hz);

// When the next cycle starts. A cycle is due one period after the previous cycle was due,
// so that the few tens of microseconds a sleeping thread wakes late do not add up cycle by
// cycle. A cycle that ran past that time is followed at once by the next, and the schedule
// starts again from there: time lost to an overrun is never made up by extra cycles.
constexpr std::chrono::nanoseconds nextCycleStart(std::chrono::nanoseconds due,
                                                  std::chrono::nanoseconds period,
                                                  std::chrono::nanoseconds now) {
    const std::chrono::nanoseconds next = due + period;
    return next > now ? next : now;
}

}  // namespace tarvik::detail
