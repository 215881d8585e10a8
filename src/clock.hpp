// The driver's only way to wait and to read the monotonic clock. Tests swap in a
// virtual clock (through detail::ImplAccess) so that start-up's 726 ms of waits run
// in microseconds and every wait can be asserted exactly.
#pragma once

#include <chrono>

namespace tarvik::detail {

class Clock {
  public:
    virtual ~Clock() = default;
    // Sleeps the calling thread for `duration`; an interrupted sleep resumes for the rest.
    virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
    // Monotonic time since an arbitrary origin.
    virtual std::chrono::nanoseconds now() = 0;
};

// nanosleep and CLOCK_MONOTONIC.
class SystemClock final : public Clock {
  public:
    void sleepFor(std::chrono::nanoseconds duration) override;
    std::chrono::nanoseconds now() override;
};

}  // namespace tarvik::detail
