// SPDX-License-Identifier: MIT
#include "trace.hpp"

#include <cstdio>
#include <utility>

namespace tarvik_test {

// Turns transport calls and sleeps into text lines and can make chosen calls fail.
// TracingTransport asks the FaultScript first, forwards the call to the inner transport unless it
// is refused, and then adds one line with the outcome to the Trace. The free functions build and
// filter those lines, so tests can form expected text with the same code that records it. Trace
// and FaultScript each guard their state with their own mutex.
void Trace::add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
}

void Trace::addSleep(std::chrono::nanoseconds duration) { add("sleep " + formatMillis(duration)); }

std::vector<std::string> Trace::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void Trace::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

// Prints six decimals, which is exactly one nanosecond, then trims. 500000 ns becomes "0.500000"
// and ends as "0.5ms".
std::string formatMillis(std::chrono::nanoseconds duration) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(duration.count()) / 1e6);
    std::string millis = text;
    // The decimal point stops this loop, so zeros of the whole part survive: "10.000000" shrinks
    // to "10." and then to "10".
    while (millis.back() == '0') {
        millis.pop_back();
    }
    if (millis.back() == '.') {
        millis.pop_back();
    }
    return millis + "ms";
}

static std::string hexByte(uint8_t value) {
    // Two hex digits and the terminating null.
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string writeLine(uint8_t reg, uint8_t value) {
    return "write " + hexByte(reg) + "=" + hexByte(value);
}

// The range names the last register covered, not the one after it: 22 bytes from 0x55 give 0x55 +
// 22 - 1 = 0x6A, so "write 55..6A=".
std::string blockWriteLine(uint8_t reg, const uint8_t* data, std::size_t count) {
    std::string line =
        "write " + hexByte(reg) + ".." + hexByte(static_cast<uint8_t>(reg + count - 1)) + "=";
    for (std::size_t i = 0; i < count; ++i) {
        line += (i == 0 ? "" : " ") + hexByte(data[i]);
    }
    return line;
}

std::string readLine(uint8_t reg) { return "read " + hexByte(reg); }

std::string blockReadLine(uint8_t reg, std::size_t count) {
    return "read " + hexByte(reg) + ".." + hexByte(static_cast<uint8_t>(reg + count - 1));
}

std::vector<std::string> filterLines(const std::vector<std::string>& lines,
                                     const std::function<bool(const std::string&)>& keep) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        if (keep(line)) {
            kept.push_back(line);
        }
    }
    return kept;
}

// With a start position of 0, rfind can match only at the beginning of the line, so this is a
// prefix test.
bool isWrite(const std::string& line) { return line.rfind("write ", 0) == 0; }
bool isSleep(const std::string& line) { return line.rfind("sleep ", 0) == 0; }

std::string joinLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (const std::string& line : lines) {
        joined += line + "\n";
    }
    return joined;
}

void FaultScript::set(std::function<bool(const TransportCall&)> refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = std::move(refuse);
}

// A null function converts to an empty std::function, which refuses() treats as refusing nothing.
void FaultScript::clear() { set(nullptr); }

bool FaultScript::refuses(const TransportCall& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ held, so it must not call set() or clear() on this same
    // script, which would deadlock.
    return refuse_ && refuse_(call);
}

TracingTransport::TracingTransport(std::unique_ptr<tarvik::Transport> inner,
                                   std::shared_ptr<Trace> trace,
                                   std::shared_ptr<FaultScript> faults)
    : inner_(std::move(inner)), trace_(std::move(trace)), faults_(std::move(faults)) {}

bool TracingTransport::refused(const TransportCall& call) const {
    return faults_ && faults_->refuses(call);
}

void TracingTransport::record(std::string line, bool ok) {
    trace_->add(ok ? std::move(line) : std::move(line) + " failed");
}

bool TracingTransport::open() {
    // The && skips the inner transport when the script refuses, yet the line is still recorded,
    // marked as failed.
    const bool ok = !refused({TransportCall::Kind::Open, 0, {}, 0}) && inner_->open();
    record("open", ok);
    return ok;
}

// Closing cannot fail, so the fault script is not consulted.
void TracingTransport::close() {
    inner_->close();
    record("close", true);
}

bool TracingTransport::write8(uint8_t reg, uint8_t value) {
    const bool ok =
        !refused({TransportCall::Kind::Write8, reg, {value}, 1}) && inner_->write8(reg, value);
    record(writeLine(reg, value), ok);
    return ok;
}

bool TracingTransport::writeLen(uint8_t reg, const uint8_t* data, uint8_t count) {
    // The bytes are copied into the call so that a predicate can decide by content as well as by
    // register.
    const TransportCall call{TransportCall::Kind::WriteLen, reg,
                             std::vector<uint8_t>(data, data + count), count};
    const bool ok = !refused(call) && inner_->writeLen(reg, data, count);
    record(blockWriteLine(reg, data, count), ok);
    return ok;
}

bool TracingTransport::read8(uint8_t reg, uint8_t& value) {
    // A refused read leaves value untouched.
    const bool ok = !refused({TransportCall::Kind::Read8, reg, {}, 1}) && inner_->read8(reg, value);
    record(readLine(reg), ok);
    return ok;
}

bool TracingTransport::readLen(uint8_t reg, uint8_t* buffer, uint8_t count) {
    const bool ok = !refused({TransportCall::Kind::ReadLen, reg, {}, count}) &&
                    inner_->readLen(reg, buffer, count);
    record(blockReadLine(reg, count), ok);
    return ok;
}

}  // namespace tarvik_test
