// SPDX-License-Identifier: MIT
#include "log_folding.hpp"

#include <cstdio>

namespace tarvik::detail {

// The note needs at most 66 bytes, even with a 20-digit count and the longest nanosecond span, so
// it is never cut short.
std::string repeatedText(std::string_view text, uint64_t times, std::chrono::nanoseconds span) {
    char note[80];
    std::snprintf(note, sizeof note, " (repeated %llu times in the last %.1f s)",
                  static_cast<unsigned long long>(times),
                  std::chrono::duration<double>(span).count());
    std::string line;
    line.reserve(text.size() + sizeof note);
    line.append(text).append(note);
    return line;
}

// Returns the lines to write now, possibly none. Info messages and disabled folding bypass the
// lock and the table.
std::vector<LogFolding::Line> LogFolding::admit(LogLevel level, std::string_view text,
                                                std::chrono::nanoseconds now) {
    std::vector<Line> out;
    if (level == LogLevel::Info || !enabled_.load()) {
        out.push_back(Line{level, std::string(text)});
        return out;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The level is part of the key, so equal texts at two levels are counted apart.
    Key key{level, std::string(text)};
    const auto found = messages_.find(key);
    if (found == messages_.end()) {
        sweep(now, false, out);
        messages_.emplace(std::move(key), Repeats{now, 0});
        out.push_back(Line{level, std::string(text)});
        return out;
    }
    Repeats& repeats = found->second;
    const std::chrono::nanoseconds since = now - repeats.last_written;
    if (since < INTERVAL) {
        ++repeats.unwritten;
        sweep(now, false, out);
        return out;
    }
    // Its second is over: this copy goes out, with the ones counted meanwhile.
    const uint64_t unwritten = repeats.unwritten;
    // Reset before the sweep, which would otherwise find this entry due and report its count a
    // second time or erase it under the reference.
    repeats = Repeats{now, 0};
    sweep(now, false, out);
    // The added one is this copy: after a line at 0 s and copies held back at 0.2 and 0.5 s, one
    // at 1.3 s reads "repeated 3 times in the last 1.3 s".
    out.push_back(
        Line{level, unwritten == 0 ? std::string(text) : repeatedText(text, unwritten + 1, since)});
    return out;
}

// Entries reported here stay, so a copy arriving within the next interval is still held back.
std::vector<LogFolding::Line> LogFolding::drain(std::chrono::nanoseconds now) {
    std::vector<Line> out;
    std::lock_guard<std::mutex> lock(mutex_);
    sweep(now, true, out);
    return out;
}

// Clearing also forgets the entries just reported, so the next copy of any message is written at
// once.
std::vector<LogFolding::Line> LogFolding::restart(std::chrono::nanoseconds now) {
    std::vector<Line> out;
    std::lock_guard<std::mutex> lock(mutex_);
    sweep(now, true, out);
    messages_.clear();
    return out;
}

// The caller must hold mutex_. A reported entry starts a new interval and is erased by a later
// sweep if no copy follows.
void LogFolding::sweep(std::chrono::nanoseconds now, bool everything, std::vector<Line>& out) {
    for (auto entry = messages_.begin(); entry != messages_.end();) {
        Repeats& repeats = entry->second;
        const std::chrono::nanoseconds since = now - repeats.last_written;
        if (since < INTERVAL && !everything) {
            ++entry;
            continue;
        }
        if (repeats.unwritten == 0) {
            entry = messages_.erase(entry);
            continue;
        }
        out.push_back(
            Line{entry->first.first, repeatedText(entry->first.second, repeats.unwritten, since)});
        repeats = Repeats{now, 0};
        ++entry;
    }
}

}  // namespace tarvik::detail
