// SPDX-License-Identifier: MIT
// Collects the driver's log lines (and the soak's own notes about the faults it injects)
// with time stamps in one file, and counts them by level.
#pragma once

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "bno055.hpp"
#include "soak_report.hpp"

namespace soak {

class DriverLog {
  public:
    // An empty path keeps only the counts.
    DriverLog(const std::string& path, std::chrono::steady_clock::time_point soak_start);

    tarvik::Logger logger();
    void note(const std::string& text);
    LogCounts counts() const;

  private:
    void write(const char* tag, std::string_view text);

    const std::chrono::steady_clock::time_point soak_start_;
    mutable std::mutex mutex_;
    std::ofstream file_;
    LogCounts counts_;
};

}  // namespace soak
