// SPDX-License-Identifier: MIT
// Captures what the process writes to its standard error descriptor, for asserting the
// driver's default log lines exactly.
#pragma once

#include <string>

namespace tarvik_system {

class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores the standard error stream (once) and returns everything written meanwhile.
    std::string finish();

  private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace tarvik_system
