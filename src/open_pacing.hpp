// SPDX-License-Identifier: MIT
// Pacing of the tries to open a device file that is gone. An unplugged USB adapter takes its
// /dev node with it (ENOENT); an i2c-dev node whose adapter went away answers ENODEV or
// ENXIO. Left alone, every transfer attempt of every worker would try to open it again,
// hundreds of times a second. After such a failure the next try waits: 50 ms after the
// first, twice as long after each further one, at most 250 ms. A handle thus tries a missing
// file at most four times a second however many threads use it, and finds it again within
// a quarter of a second of its return.
//
// Written with the bus lock held (by the opens), read without it (by the threads that wait
// for the next try, which must not hold the lock meanwhile), hence atomic.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace tarvik::detail {

class OpenPacing {
  public:
    static constexpr std::chrono::nanoseconds FIRST_DELAY = std::chrono::milliseconds(50);
    static constexpr std::chrono::nanoseconds LONGEST_DELAY = std::chrono::milliseconds(250);

    // Whether `error`, from a failed open, says that the file or its device is gone.
    static constexpr bool isMissing(int error) {
        return error == ENOENT || error == ENODEV || error == ENXIO;
    }

    // The open at `now` found the file missing: the next try waits a little longer.
    void missed(std::chrono::nanoseconds now) {
        const std::chrono::nanoseconds previous(delay_ns_.load());
        const std::chrono::nanoseconds delay =
            previous.count() == 0 ? FIRST_DELAY : std::min(2 * previous, LONGEST_DELAY);
        delay_ns_.store(delay.count());
        next_try_ns_.store((now + delay).count());
    }

    // The file is there (opened, or refused for another reason): no more waiting.
    void found() {
        delay_ns_.store(0);
        next_try_ns_.store(0);
    }

    // No open is tried before this time; a time already past means at once.
    std::chrono::nanoseconds nextTry() const {
        return std::chrono::nanoseconds(next_try_ns_.load());
    }

  private:
    std::atomic<int64_t> delay_ns_{0};
    std::atomic<int64_t> next_try_ns_{0};
};

}  // namespace tarvik::detail
