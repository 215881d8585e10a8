// SPDX-License-Identifier: MIT
// The chip's UART register protocol on the chip's side of the line:
//
//   read request   AA 01 <reg> <n>                 read response  BB <n> <n data bytes>
//   write request  AA 00 <reg> <n> <n data bytes>  status         EE <status>, 01 = written
//
// The parser collects requests from the bytes as they arrive; the renderers turn the
// chip's BusReply into the bytes that go back, broken ones included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "bno055sim/virtual_chip.hpp"

namespace bno055sim {

struct UartRequest {
    bool read = false;
    uint8_t reg = 0;
    uint8_t length = 0;
    std::vector<uint8_t> data;   // a write's bytes
    std::vector<uint8_t> frame;  // the request as received
    // When the request's first byte arrived.
    std::chrono::steady_clock::time_point arrival;
    // Runs of stray bytes (noise, a wrong start byte) that came before this request since
    // the previous one; a real chip answers each run with EE 06
    // (WRONG_START_BYTE).
    std::size_t garbage_runs_before = 0;
};

class UartRequestParser {
  public:
    void feed(const uint8_t* bytes, std::size_t count, std::chrono::steady_clock::time_point now);
    // The next complete request, if one has arrived.
    std::optional<UartRequest> next();
    // Part of a request has arrived and waits for the rest.
    bool partial() const { return !pending_.empty(); }
    std::chrono::steady_clock::time_point lastByte() const { return last_byte_; }
    // Gives up a request whose rest never came; returns how many bytes were dropped.
    std::size_t discardPartial();
    // Bytes that arrived outside any request and were dropped.
    uint64_t droppedBytes() const { return dropped_; }
    // Runs of stray bytes noted since the last request was taken, and not yet attached to
    // a request; taking them clears them.
    std::size_t takeGarbageRuns() { return std::exchange(garbage_runs_, 0); }

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Stray bytes closer together than this are one run (one answer from a real chip);
    // the echo of that answer from a port left in cooked mode joins the run instead of
    // starting a new one, so the two sides cannot feed on each other.
    static constexpr std::chrono::milliseconds kGarbageRunGap{10};
    void dropStray(TimePoint now);

    std::deque<uint8_t> pending_;
    TimePoint first_byte_;
    TimePoint last_byte_;
    uint64_t dropped_ = 0;
    std::size_t garbage_runs_ = 0;
    std::optional<TimePoint> last_stray_;
};

// The bytes of one response; the first `header` of them are the header (BB n / EE s).
struct UartResponse {
    std::vector<uint8_t> bytes;
    std::size_t header = 0;
};

// `data` holds the n registers the chip read (also for injected faults, so a truncated or
// short response carries real register bytes). Returns no bytes when the chip sends none.
UartResponse renderReadResponse(const BusReply& reply, const uint8_t* data, std::size_t n);
UartResponse renderWriteResponse(const BusReply& reply);

}  // namespace bno055sim
