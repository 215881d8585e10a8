// SPDX-License-Identifier: MIT
// Waiting that Ctrl-C ends at once. SIGINT and SIGTERM are blocked while an instance
// lives and taken with sigtimedwait during the waits, so no handler and no global flag
// are needed; a signal that comes during a bus transfer is noticed at the next wait.
#pragma once

#include <signal.h>

#include <chrono>

namespace bno055tool {

class SignalWait {
  public:
    SignalWait();
    ~SignalWait();
    SignalWait(const SignalWait&) = delete;
    SignalWait& operator=(const SignalWait&) = delete;

    // Waits until `deadline`; true when a termination signal came first (or was pending).
    bool until(std::chrono::steady_clock::time_point deadline);
    bool interrupted() const { return signal_ != 0; }
    // The signal that ended the wait (SIGINT or SIGTERM), 0 while none came.
    int signal() const { return signal_; }

  private:
    sigset_t blocked_{};
    sigset_t previous_{};
    int signal_ = 0;
};

}  // namespace bno055tool
