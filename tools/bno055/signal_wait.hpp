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
    bool interrupted() const { return interrupted_; }

  private:
    sigset_t blocked_{};
    sigset_t previous_{};
    bool interrupted_ = false;
};

}  // namespace bno055tool
