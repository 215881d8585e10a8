// SPDX-License-Identifier: MIT
// The simulator's signal handling: SIGINT, SIGTERM, SIGHUP and SIGCHLD are blocked in every
// thread and taken synchronously by the main thread, so a signal never interrupts a face
// half-way and every exit path runs the same clean-up (unmount, remove files).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace bno055sim::tool {

class TerminationSignals {
  public:
    // Blocks the signals; call before any thread starts so that every thread inherits it.
    TerminationSignals();
    // Waits for SIGINT/SIGTERM/SIGHUP, at most `timeout_s` seconds when it is positive.
    // Returns the signal, or nullopt on time-out.
    std::optional<int> waitForTermination(double timeout_s) const;
    // Runs `command` until it ends and returns its exit status (see exit_codes.hpp).
    // Termination signals are passed on to it; after `timeout_s` (when positive) it is
    // ended. A command that ignores SIGTERM is killed after a grace period.
    int runCommand(const std::vector<std::string>& command, double timeout_s) const;

  private:
    sigset_t blocked_{};
    sigset_t original_{};
};

}  // namespace bno055sim::tool
