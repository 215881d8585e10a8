// SPDX-License-Identifier: MIT
// The driver's only way to wait and to read the monotonic clock. Tests swap in a
// virtual clock (through detail::ImplAccess) so that start-up's 726 ms of waits run
// in microseconds and every wait can be asserted exactly.
#pragma once

#include <chrono>

namespace tarvik::detail {

class WakeSignal;

class Clock {
  public:
    virtual ~Clock() = default;
    // Sleeps the calling thread for `duration`; an interrupted sleep resumes for the rest.
    virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
    // Monotonic time since an arbitrary origin.
    virtual std::chrono::nanoseconds now() = 0;
    // Sleeps until the monotonic time `deadline` unless `wake` is raised first; false when
    // it was (the workers' stop). This default sleeps the remaining time in one sleepFor,
    // which a test clock records as one relative wait, and cannot be cut short.
    virtual bool waitUntil(std::chrono::nanoseconds deadline, WakeSignal& wake);
    // The same for a wait of `duration` from now (recorded by a test clock as exactly that).
    virtual bool waitFor(std::chrono::nanoseconds duration, WakeSignal& wake);
};

// nanosleep and CLOCK_MONOTONIC; waitUntil and waitFor wait for the absolute deadline on the wake
// signal's monotonic condition variable, so a stop ends it at once.
class SystemClock final : public Clock {
  public:
    void sleepFor(std::chrono::nanoseconds duration) override;
    std::chrono::nanoseconds now() override;
    bool waitUntil(std::chrono::nanoseconds deadline, WakeSignal& wake) override;
    bool waitFor(std::chrono::nanoseconds duration, WakeSignal& wake) override;
};

}  // namespace tarvik::detail
