// SPDX-License-Identifier: MIT
// A clock for driver tests: sleeping advances virtual time at once and is recorded, so a
// begin() with its 726 ms of chip waits runs in microseconds and every wait can be asserted
// exactly. The same time drives the virtual chip, so its boot period and switching times
// pass exactly as fast as the driver waits for them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "bno055sim/virtual_chip.hpp"
#include "clock.hpp"

namespace tarvik_test {

class Trace;

class VirtualClock final : public tarvik::detail::Clock {
  public:
    struct Sleep {
        std::chrono::nanoseconds at;        // virtual time when the sleep began
        std::chrono::nanoseconds duration;  // as requested by the driver
    };

    // Each sleep is also appended to `trace`, interleaved with the bus calls, when given.
    explicit VirtualClock(std::shared_ptr<Trace> trace = nullptr);

    void sleepFor(std::chrono::nanoseconds duration) override;
    std::chrono::nanoseconds now() override;

    // Moves time on without a driver sleep (time passing between two calls of a test).
    void advance(std::chrono::nanoseconds duration);
    // From now on every sleep also takes `share` of its duration in real time, so that
    // threads sharing a handle overlap in their waits as they would on the real chip
    // (0, the default: sleeps take no real time).
    void setRealTimeShare(double share);
    std::vector<Sleep> sleeps() const;
    std::chrono::nanoseconds totalSleep() const;
    void clearSleeps();

    // The chip's view of the same time. Holds the clock alive as long as the chip needs it.
    static bno055sim::TimeSource timeSourceOf(const std::shared_ptr<VirtualClock>& clock);

  private:
    mutable std::mutex mutex_;
    std::chrono::nanoseconds now_{0};
    double real_time_share_ = 0.0;
    std::vector<Sleep> sleeps_;
    std::shared_ptr<Trace> trace_;
};

}  // namespace tarvik_test
