// SPDX-License-Identifier: MIT
#include "interrupt_clock.hpp"

#include <chrono>

namespace bno055sim::tool {

namespace {
// The engines' own sample period.
constexpr std::chrono::milliseconds kTick{10};
}  // namespace

// Calls the chip's updateInterrupts() from a thread of its own, about every 10 ms, until the
// destructor sets stopping_ and joins it.
InterruptClock::InterruptClock(VirtualChip& chip) : chip_(chip) {
    thread_ = std::thread([this] { run(); });
}

InterruptClock::~InterruptClock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopping_changed_.notify_all();
    thread_.join();
}

void InterruptClock::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_changed_.wait_for(lock, kTick, [this] { return stopping_; })) {
        // The mutex guards only stopping_; releasing it lets the destructor set the flag while the
        // chip is busy.
        lock.unlock();
        chip_.updateInterrupts();
        lock.lock();
    }
}

}  // namespace bno055sim::tool
