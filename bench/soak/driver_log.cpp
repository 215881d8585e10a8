// SPDX-License-Identifier: MIT
#include "driver_log.hpp"

#include <cstdio>

namespace soak {

DriverLog::DriverLog(const std::string& path, std::chrono::steady_clock::time_point soak_start)
    : soak_start_(soak_start) {
    if (!path.empty()) {
        file_.open(path, std::ios::trunc);
    }
}

tarvik::Logger DriverLog::logger() {
    // The returned callable captures this, so the DriverLog has to outlive whatever holds the
    // logger. One lock covers both the count and the write, so lines logged from several threads
    // come out whole and the counts agree with them.
    return [this](tarvik::LogLevel level, std::string_view text) {
        const char* tag = "INFO";
        std::lock_guard<std::mutex> lock(mutex_);
        switch (level) {
            case tarvik::LogLevel::Info:
                ++counts_.info;
                break;
            case tarvik::LogLevel::Warning:
                ++counts_.warnings;
                tag = "WARNING";
                break;
            case tarvik::LogLevel::Error:
                ++counts_.errors;
                tag = "ERROR";
                break;
        }
        write(tag, text);
    };
}

void DriverLog::note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    write("SOAK", text);
}

LogCounts DriverLog::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// Callers must already hold mutex_. It is not recursive, so locking it again in here would
// deadlock.
void DriverLog::write(const char* tag, std::string_view text) {
    if (!file_.is_open()) {
        return;
    }
    char stamp[32];
    std::snprintf(
        stamp, sizeof stamp, "%10.3f",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - soak_start_).count());
    file_ << stamp << " [" << tag << "] " << text << '\n';
    // Flushing after each line hands it to the system at once, so the log keeps its last lines
    // even if the process ends abruptly.
    file_.flush();
}

}  // namespace soak
