// SPDX-License-Identifier: MIT
#include "signal_wait.hpp"

#include <cerrno>
#include <ctime>

namespace bno055tool {

SignalWait::SignalWait() {
    sigemptyset(&blocked_);
    sigaddset(&blocked_, SIGINT);
    sigaddset(&blocked_, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked_, &previous_);
}

SignalWait::~SignalWait() {
    // A signal taken here was handled; a pending one left unhandled would strike now.
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

bool SignalWait::until(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    if (signal_ != 0) {
        return true;
    }
    for (;;) {
        const auto left = deadline - steady_clock::now();
        const auto wait =
            left > nanoseconds::zero() ? duration_cast<nanoseconds>(left) : nanoseconds::zero();
        const auto whole = duration_cast<seconds>(wait);
        const timespec timeout{static_cast<time_t>(whole.count()),
                               static_cast<long>((wait - whole).count())};
        const int taken = sigtimedwait(&blocked_, nullptr, &timeout);
        if (taken == SIGINT || taken == SIGTERM) {
            signal_ = taken;
            return true;
        }
        if (taken < 0 && errno == EINTR) {
            continue;  // another signal's handler ran; the deadline still stands
        }
        return false;
    }
}

}  // namespace bno055tool
