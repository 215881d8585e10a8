// SPDX-License-Identifier: MIT
#include "virtual_clock.hpp"

#include <thread>

#include "trace.hpp"

namespace tarvik_test {

// Keeps virtual time that moves only through sleepFor() and advance(), and lists each sleep with
// its start time. One mutex guards the time, the list and the real-time share, while the trace,
// which may be null, is written after that lock is released.
VirtualClock::VirtualClock(std::shared_ptr<Trace> trace) : trace_(std::move(trace)) {}

void VirtualClock::sleepFor(std::chrono::nanoseconds duration) {
    double share = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before now_ moves, so the entry holds the start time. Zero and negative durations
        // are recorded too but do not move time.
        sleeps_.push_back({now_, duration});
        if (duration.count() > 0) {
            now_ += duration;
        }
        share = real_time_share_;
    }
    // Sleeps without the lock, so other threads can use the clock meanwhile. A share of 0.1 turns
    // a 20 ms sleep into 2 ms of real time.
    if (share > 0.0 && duration.count() > 0) {
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double, std::nano>(static_cast<double>(duration.count()) *
                                                     share)));
    }
    if (trace_) {
        trace_->addSleep(duration);
    }
}

std::chrono::nanoseconds VirtualClock::now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void VirtualClock::setRealTimeShare(double share) {
    std::lock_guard<std::mutex> lock(mutex_);
    real_time_share_ = share;
}

void VirtualClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += duration;
}

std::vector<VirtualClock::Sleep> VirtualClock::sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

std::chrono::nanoseconds VirtualClock::totalSleep() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::chrono::nanoseconds total{0};
    for (const Sleep& sleep : sleeps_) {
        total += sleep.duration;
    }
    return total;
}

void VirtualClock::clearSleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Virtual time is kept, so the chip sees no jump backwards.
    sleeps_.clear();
}

bno055sim::TimeSource VirtualClock::timeSourceOf(const std::shared_ptr<VirtualClock>& clock) {
    return [clock] { return clock->now(); };
}

}  // namespace tarvik_test
