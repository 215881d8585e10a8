// SPDX-License-Identifier: MIT
// A one-way signal that ends a worker's waits early: the sleep between two polling cycles
// and the poll for a GPIO edge. A stop raises it; it is never lowered again, so a stop that
// arrives before the wait begins still ends that wait at once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>

namespace tarvik::detail {

class WakeSignal {
  public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Ends every wait, now and later. Callable from any thread, any number of times.
    void raise() noexcept;
    bool raised() const noexcept { return raised_.load(); }

    // Waits until the CLOCK_MONOTONIC time `deadline` or until the signal is raised; true
    // when the deadline came first. The condition variable is bound to CLOCK_MONOTONIC, so
    // the kernel waits for the absolute deadline on the same timer as clock_nanosleep with
    // TIMER_ABSTIME would, and a stop can still end the wait.
    bool waitUntil(std::chrono::nanoseconds deadline) noexcept;

    // A descriptor that becomes readable (POLLIN) once the signal is raised, for a worker
    // that waits in poll() on another descriptor as well. Made on first use; -1 when the
    // system refuses one (the caller then relies on its poll time-out).
    int pollDescriptor() noexcept;

  private:
    std::atomic<bool> raised_{false};
    pthread_mutex_t mutex_;
    pthread_cond_t condition_;
    int event_fd_ = -1;
};

}  // namespace tarvik::detail
