// SPDX-License-Identifier: MIT
#include "wake_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace tarvik::detail {

namespace {

// Holds the mutex for one scope; the pthread mutex itself cannot fail here (it is a plain,
// non-robust mutex used only by this class).
class Locked {
  public:
    explicit Locked(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~Locked() { pthread_mutex_unlock(&mutex_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    pthread_mutex_t& mutex_;
};

timespec toTimespec(std::chrono::nanoseconds time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds.count());
    ts.tv_nsec = static_cast<long>((time - seconds).count());
    return ts;
}

}  // namespace

WakeSignal::WakeSignal() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&condition_, &attributes);
    pthread_condattr_destroy(&attributes);
}

WakeSignal::~WakeSignal() {
    if (event_fd_ >= 0) {
        ::close(event_fd_);
    }
    pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
}

void WakeSignal::raise() noexcept {
    Locked lock(mutex_);
    raised_.store(true);
    pthread_cond_broadcast(&condition_);
    if (event_fd_ >= 0) {
        const uint64_t one = 1;
        const ssize_t written = ::write(event_fd_, &one, sizeof one);
        static_cast<void>(written);  // the counter cannot overflow from a handful of raises
    }
}

bool WakeSignal::waitUntil(std::chrono::nanoseconds deadline) noexcept {
    const timespec until = toTimespec(deadline);
    Locked lock(mutex_);
    while (!raised_.load()) {
        // Spurious wake-ups and signals just go round again; only the deadline ends the wait.
        if (pthread_cond_timedwait(&condition_, &mutex_, &until) == ETIMEDOUT) {
            return !raised_.load();
        }
    }
    return false;
}

int WakeSignal::pollDescriptor() noexcept {
    Locked lock(mutex_);
    if (event_fd_ < 0) {
        event_fd_ = ::eventfd(raised_.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return event_fd_;
}

}  // namespace tarvik::detail
