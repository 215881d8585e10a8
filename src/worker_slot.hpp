// SPDX-License-Identifier: MIT
// The bookkeeping of a handle's background workers: one slot per kind, each with its own
// small lock, and one run object per start.
//
// A run belongs to one start: its stop signal, its callback and whether its thread has
// finished. Because every start makes a new run, a worker that is still finishing its last
// cycle never sees the flag or the callback of the worker started after it.
//
// Threads are joined by whoever stops, starts or destroys next, outside the slot's lock,
// and never on a worker thread of any handle: a worker that stops another worker (or
// itself, or one of another handle) from its callback only raises the stop signal, since
// that worker may itself be inside a callback waiting for this one. Such a thread stays in
// the slot until a caller that may wait joins it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "wake_signal.hpp"

namespace tarvik {

enum class WorkerKind { AllData, Raw, Interrupt };
constexpr std::size_t WORKER_KIND_COUNT = 3;

class WorkerRun {
  public:
    // `callback` keeps the run's callback alive for as long as the slot keeps the run.
    explicit WorkerRun(std::shared_ptr<const void> callback) : callback_(std::move(callback)) {}

    bool running() const noexcept { return !stop_.raised(); }
    // Asks the worker to end; ends its current wait at once.
    void requestStop() noexcept { stop_.raise(); }
    detail::WakeSignal& stopSignal() noexcept { return stop_; }

    // The worker thread's last act: from now on it touches neither the handle nor the callback.
    void markFinished();
    bool finished() const;
    void waitUntilFinished() const;

  private:
    detail::WakeSignal stop_;
    std::shared_ptr<const void> callback_;
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_changed_;
    bool finished_ = false;
};

struct WorkerThread {
    std::thread thread;
    std::shared_ptr<WorkerRun> run;
};

namespace detail {
// The stop signal of the worker running on the calling thread (of any handle); null on every
// other thread. A wait deep inside a worker's reading, for the next try of a device file that
// is gone, ends at the worker's stop through it.
WakeSignal* stopSignalOfThisThread() noexcept;
}  // namespace detail

struct WorkerSlot {
    // Guards the two members below. Held only to read or replace them, never while waiting
    // for a thread or calling a callback, and never while holding the bus lock.
    std::mutex mutex;
    // The running run, or the last one (whose callback stays alive until the next start).
    std::shared_ptr<WorkerRun> run;
    // Threads not joined yet: the current run's and any left by a stop on a worker thread.
    std::vector<WorkerThread> threads;
};

}  // namespace tarvik
