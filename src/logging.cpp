// SPDX-License-Identifier: MIT
// Every driver message goes through Impl::log: to the installed logger, or as one line on
// the standard error stream; repeated warnings and errors folded (log_folding.hpp), afresh
// for each logger installed.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bno055_impl.hpp"

namespace tarvik {

namespace {

constexpr std::string_view LINE_PREFIX = "[tarvik::BNO055] ";

std::string_view tagOf(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "[INFO]";
        case LogLevel::Warning:
            return "[WARNING]";
        case LogLevel::Error:
            return "[ERROR]";
    }
    return "[ERROR]";
}

// The line goes out in one write so that lines from several threads never interleave;
// the loop only finishes a write cut short by a signal or a full pipe.
void writeToStderr(const std::string& line) {
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

void detail::logDefaultLine(LogLevel level, std::string_view text) noexcept {
    try {
        const std::string_view tag = tagOf(level);
        std::string line;
        line.reserve(LINE_PREFIX.size() + tag.size() + 1 + text.size() + 1);
        line.append(LINE_PREFIX).append(tag).append(" ").append(text).append("\n");
        writeToStderr(line);
    } catch (...) {
    }
}

namespace {

// A null logger stands for the default line on standard error.
void writeLines(const Logger* logger, const std::vector<detail::LogFolding::Line>& lines) {
    for (const detail::LogFolding::Line& line : lines) {
        if (logger != nullptr) {
            (*logger)(line.level, line.text);
        } else {
            detail::logDefaultLine(line.level, line.text);
        }
    }
}

}  // namespace

// The folding decides, and the destination is taken, under the logger lock, so that a line
// is folded against what its own destination has seen; the lines are written after the lock
// is released, so a logger may log, or replace itself, without waiting for itself.
void BNO055::Impl::log(LogLevel level, std::string_view text) const {
    // Logging runs inside noexcept readings and with the bus lock held: a logger that
    // throws, or a line that cannot be allocated, must not take the driver down.
    try {
        std::vector<detail::LogFolding::Line> lines;
        std::shared_ptr<const Logger> destination;
        {
            std::lock_guard<std::mutex> lock(logger_mutex);
            lines = log_folding.admit(level, text, clock->now());
            destination = logger;
        }
        writeLines(destination.get(), lines);
    } catch (...) {
    }
}

void BNO055::Impl::flushLogRepeats() const {
    try {
        std::vector<detail::LogFolding::Line> lines;
        std::shared_ptr<const Logger> destination;
        {
            std::lock_guard<std::mutex> lock(logger_mutex);
            lines = log_folding.drain(clock->now());
            destination = logger;
        }
        writeLines(destination.get(), lines);
    } catch (...) {
    }
}

// The copies counted so far were kept from the logger being replaced, so their counts go to
// it; the new one starts with nothing folded and gets the next line of every kind at once.
void BNO055::Impl::replaceLogger(Logger replacement) {
    std::shared_ptr<const Logger> installed;
    if (replacement) {
        installed = std::make_shared<const Logger>(std::move(replacement));
    }
    std::vector<detail::LogFolding::Line> owed;
    std::shared_ptr<const Logger> previous;
    {
        std::lock_guard<std::mutex> lock(logger_mutex);
        owed = log_folding.restart(clock->now());
        previous = std::exchange(logger, std::move(installed));
    }
    try {
        writeLines(previous.get(), owed);
    } catch (...) {
    }
}

void BNO055::Impl::log(LogLevel level, std::string_view text, std::string_view suffix) const {
    try {
        std::string composed;
        composed.reserve(text.size() + suffix.size());
        composed.append(text).append(suffix);
        log(level, composed);
    } catch (...) {
    }
}

}  // namespace tarvik
