// SPDX-License-Identifier: MIT
// One ordered record of everything the driver does to its link and every wait between,
// written as short lines that read like a datasheet sequence:
//   "open", "close", "read 00", "read 08..0D", "write 3D=0C", "write 55..6A=01 02 ...",
//   "sleep 19ms", "sleep 0.5ms"; a transfer the link refused ends in " failed".
// Register sequences and waits are asserted against these lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bno055.hpp"

namespace tarvik_test {

class Trace {
  public:
    void add(std::string line);
    void addSleep(std::chrono::nanoseconds duration);
    std::vector<std::string> lines() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// "19ms", "0.5ms", "2.25ms".
std::string formatMillis(std::chrono::nanoseconds duration);
// "write 3D=0C" and friends, as the trace writes them.
std::string writeLine(uint8_t reg, uint8_t value);
std::string blockWriteLine(uint8_t reg, const uint8_t* data, std::size_t count);
std::string readLine(uint8_t reg);
std::string blockReadLine(uint8_t reg, std::size_t count);

// The lines of `lines` that satisfy `keep`, e.g. only the writes.
std::vector<std::string> filterLines(const std::vector<std::string>& lines,
                                     const std::function<bool(const std::string&)>& keep);
bool isWrite(const std::string& line);
bool isSleep(const std::string& line);
// All lines joined by newlines, so that a mismatch prints as a readable diff.
std::string joinLines(const std::vector<std::string>& lines);

// One call the driver makes on its transport.
struct TransportCall {
    enum class Kind { Open, Close, Read8, ReadLen, Write8, WriteLen };
    Kind kind;
    uint8_t reg = 0;
    std::vector<uint8_t> data;  // bytes to be written
    std::size_t count = 0;      // registers covered
};

// Decides, before a call reaches the chip, whether the link refuses it. Shared between a
// test and the transport that the handle owns.
class FaultScript {
  public:
    // `refuse` is asked for every open, read and write; true fails the call unforwarded.
    void set(std::function<bool(const TransportCall&)> refuse);
    void clear();
    bool refuses(const TransportCall& call) const;

  private:
    mutable std::mutex mutex_;
    std::function<bool(const TransportCall&)> refuse_;
};

// Wraps the transport that reaches the chip, writes every call to the trace and lets the
// fault script refuse single calls.
class TracingTransport final : public tarvik::Transport {
  public:
    TracingTransport(std::unique_ptr<tarvik::Transport> inner, std::shared_ptr<Trace> trace,
                     std::shared_ptr<FaultScript> faults);

    bool open() override;
    void close() override;
    bool write8(uint8_t reg, uint8_t value) override;
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t count) override;
    bool read8(uint8_t reg, uint8_t& value) override;
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t count) override;

  private:
    bool refused(const TransportCall& call) const;
    void record(std::string line, bool ok);

    std::unique_ptr<tarvik::Transport> inner_;
    std::shared_ptr<Trace> trace_;
    std::shared_ptr<FaultScript> faults_;
};

}  // namespace tarvik_test
