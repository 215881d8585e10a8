// SPDX-License-Identifier: MIT
#include "irq_pulser.hpp"

#include <chrono>
#include <stdexcept>

namespace bno055sim::tool {

// Runs a thread that sleeps until the next pulse is due, pulses the chip and moves the deadline on
// by one period. The rate and the stop flag share one mutex and condition variable, so setRate()
// and the destructor can cut a sleep short.
IrqPulser::IrqPulser(VirtualChip& chip, double rate_hz) : chip_(chip), rate_hz_(rate_hz) {
    // Negated so that NaN is refused too: each comparison with NaN is false.
    if (!(rate_hz >= 0.0)) {
        throw std::invalid_argument("the interrupt rate must be 0 or more");
    }
    thread_ = std::thread([this] { pulse(); });
}

IrqPulser::~IrqPulser() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void IrqPulser::setRate(double rate_hz) {
    if (!(rate_hz >= 0.0)) {
        throw std::invalid_argument("the interrupt rate must be 0 or more");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rate_hz_ = rate_hz;
    }
    changed_.notify_all();
}

void IrqPulser::pulse() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point next = Clock::now();
    while (!stopping_) {
        if (rate_hz_ <= 0.0) {
            changed_.wait(lock);
            next = Clock::now();
            continue;
        }
        const double rate = rate_hz_;
        // Counting from the last deadline, not from now, keeps delays from adding up: 100 Hz gives
        // steps of 10 ms.
        next +=
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        // A rate change wakes the wait early; the next pulse then follows the new rate.
        if (changed_.wait_until(lock, next, [&] { return stopping_ || rate_hz_ != rate; })) {
            next = Clock::now();
            continue;
        }
        lock.unlock();
        chip_.pulseInterrupt();
        lock.lock();
    }
}

}  // namespace bno055sim::tool
