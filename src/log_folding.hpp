// SPDX-License-Identifier: MIT
// Folding of repeated log messages. A link that is gone makes every transfer attempt of
// every worker fail the same way: left alone the driver would write the same few warnings
// hundreds of times a second and bury whatever came before them. Each message (level and
// text) is therefore written once; further copies within a second are only counted, and
// the count goes out with the message at most once a second as
// "<text> (repeated N times in the last S s)".
//
// Info messages (workers starting and stopping, a reconnection that succeeded) mark state
// changes and are never folded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bno055.hpp"

namespace tarvik::detail {

class LogFolding {
  public:
    static constexpr std::chrono::nanoseconds INTERVAL = std::chrono::seconds(1);

    struct Line {
        LogLevel level;
        std::string text;
    };

    // The lines to write now for a message logged at `now` (monotonic): the message itself,
    // the message with its count, or nothing; and before them the counts of other messages
    // whose second has passed.
    std::vector<Line> admit(LogLevel level, std::string_view text, std::chrono::nanoseconds now);
    // The counts not written yet, whatever their age (the handle goes away).
    std::vector<Line> drain(std::chrono::nanoseconds now);
    // The same, and every message forgotten: the lines go to a new destination from now on,
    // which has seen none of them, so the next copy of each is written at once.
    std::vector<Line> restart(std::chrono::nanoseconds now);
    // Off, every message is written as it comes (the driver's tests that assert the exact
    // messages of one operation).
    void setEnabled(bool enabled) { enabled_.store(enabled); }

  private:
    struct Repeats {
        std::chrono::nanoseconds last_written{};  // when a line of this message went out
        uint64_t unwritten = 0;                   // copies counted since then
    };
    using Key = std::pair<LogLevel, std::string>;

    // Writes the counts older than a second (all of them with `everything`) into `out` and
    // forgets the messages that have been quiet for a second.
    void sweep(std::chrono::nanoseconds now, bool everything, std::vector<Line>& out);

    std::atomic<bool> enabled_{true};
    std::mutex mutex_;
    std::map<Key, Repeats, std::less<>> messages_;
};

// "<text> (repeated N times in the last S s)".
std::string repeatedText(std::string_view text, uint64_t times, std::chrono::nanoseconds span);

}  // namespace tarvik::detail
