// SPDX-License-Identifier: MIT
#include "clock.hpp"

#include <cerrno>
#include <ctime>

#include "wake_signal.hpp"

namespace tarvik::detail {

// Waits and time readings on the monotonic clock. Clock's default waits check the wake signal only
// before and after one full sleepFor, while SystemClock passes the signal an absolute deadline
// measured on now()'s time base.
void SystemClock::sleepFor(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) {
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(seconds.count());
    // The seconds are subtracted because nanosleep rejects tv_nsec of 1000000000 or more: 1.5 s
    // becomes tv_sec 1 and tv_nsec 500000000.
    remaining.tv_nsec = static_cast<long>((duration - seconds).count());
    // A signal cuts nanosleep short; sleep again for what is left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

bool Clock::waitUntil(std::chrono::nanoseconds deadline, WakeSignal& wake) {
    if (wake.raised()) {
        return false;
    }
    // A deadline already past gives a negative duration, for which SystemClock::sleepFor returns
    // at once.
    sleepFor(deadline - now());
    return !wake.raised();
}

bool Clock::waitFor(std::chrono::nanoseconds duration, WakeSignal& wake) {
    if (wake.raised()) {
        return false;
    }
    sleepFor(duration);
    return !wake.raised();
}

bool SystemClock::waitFor(std::chrono::nanoseconds duration, WakeSignal& wake) {
    return wake.waitUntil(now() + duration);
}

bool SystemClock::waitUntil(std::chrono::nanoseconds deadline, WakeSignal& wake) {
    return wake.waitUntil(deadline);
}

std::chrono::nanoseconds SystemClock::now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tarvik::detail
