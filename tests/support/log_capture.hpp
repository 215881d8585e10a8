// SPDX-License-Identifier: MIT
// A logger that keeps every driver message, for asserting levels and exact texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bno055.hpp"

namespace tarvik_test {

class LogCapture {
  public:
    struct Entry {
        tarvik::LogLevel level;
        std::string text;
    };

    // A logger for BNO055::setLogger that appends to this capture.
    static tarvik::Logger loggerFor(const std::shared_ptr<LogCapture>& capture);

    void add(tarvik::LogLevel level, std::string_view text);
    std::vector<Entry> entries() const;
    // "WARNING I2C/UART read failed, retrying...", one per message, in order.
    std::vector<std::string> lines() const;
    int count(tarvik::LogLevel level, std::string_view text) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

const char* levelName(tarvik::LogLevel level);

}  // namespace tarvik_test
