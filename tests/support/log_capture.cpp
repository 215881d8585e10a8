// SPDX-License-Identifier: MIT
#include "log_capture.hpp"

namespace tarvik_test {

// Collects driver messages in memory so tests can check them afterwards. The logger returned here
// captures the shared pointer by value, so the capture lives at least as long as any copy of that
// logger. Messages enter through add(), which copies the text, and the query methods work on what
// has been stored so far, under one mutex.
tarvik::Logger LogCapture::loggerFor(const std::shared_ptr<LogCapture>& capture) {
    return [capture](tarvik::LogLevel level, std::string_view text) { capture->add(level, text); };
}

void LogCapture::add(tarvik::LogLevel level, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({level, std::string(text)});
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> lines;
    // entries() locks and returns a copy, so this loop runs unlocked. Holding mutex_ here as well
    // would deadlock, because std::mutex is not recursive.
    for (const Entry& entry : entries()) {
        lines.push_back(std::string(levelName(entry.level)) + " " + entry.text);
    }
    return lines;
}

int LogCapture::count(tarvik::LogLevel level, std::string_view text) const {
    int matches = 0;
    for (const Entry& entry : entries()) {
        if (entry.level == level && entry.text == text) {
            ++matches;
        }
    }
    return matches;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

const char* levelName(tarvik::LogLevel level) {
    switch (level) {
        case tarvik::LogLevel::Info:
            return "INFO";
        case tarvik::LogLevel::Warning:
            return "WARNING";
        case tarvik::LogLevel::Error:
            return "ERROR";
    }
    return "UNKNOWN";
}

}  // namespace tarvik_test
