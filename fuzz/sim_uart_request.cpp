// SPDX-License-Identifier: MIT
// The virtual chip's UART request parser, fed any bytes the driver side may send.
//
// Input: byte 0 picks the chunk size in which the rest arrives (as reads from the pty hand
// it over); the rest is the line. The same line is also fed byte by byte, and both ways
// must give the same requests: where a request ends cannot depend on how the bytes were
// split. Every request must be a well-formed frame taken in order from the line, and every
// byte must be accounted for as part of a request or as dropped.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bno055sim/faces/uart_frames.hpp"
#include "fuzz_check.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kStart = 0xAA;
constexpr uint8_t kOpWrite = 0x00;
constexpr uint8_t kOpRead = 0x01;
constexpr std::size_t kHeader = 4;

void checkRequest(const bno055sim::UartRequest& request) {
    const std::vector<uint8_t>& frame = request.frame;
    FUZZ_REQUIRE(frame.size() >= kHeader);
    FUZZ_REQUIRE(frame[0] == kStart);
    FUZZ_REQUIRE(frame[1] == kOpRead || frame[1] == kOpWrite);
    FUZZ_REQUIRE(request.read == (frame[1] == kOpRead));
    FUZZ_REQUIRE(request.reg == frame[2]);
    FUZZ_REQUIRE(request.length == frame[3]);
    FUZZ_REQUIRE(frame.size() == kHeader + (request.read ? 0 : request.length));
    FUZZ_REQUIRE(request.data.size() == (request.read ? 0 : request.length));
    FUZZ_REQUIRE(std::equal(request.data.begin(), request.data.end(), frame.begin() + kHeader));
}

struct Parsed {
    std::vector<bno055sim::UartRequest> requests;
    uint64_t dropped = 0;
};

// Feeds `line` in chunks of `chunk` bytes, taking every complete request after each chunk
// as the face does, and at the end gives up whatever partial request is left.
Parsed parse(const uint8_t* line, std::size_t size, std::size_t chunk) {
    bno055sim::UartRequestParser parser;
    Parsed parsed;
    const Clock::time_point start{};
    for (std::size_t offset = 0; offset < size; offset += chunk) {
        const std::size_t count = std::min(chunk, size - offset);
        const Clock::time_point now = start + std::chrono::microseconds(offset);
        parser.feed(line + offset, count, now);
        FUZZ_REQUIRE(parser.lastByte() == now);
        while (auto request = parser.next()) {
            checkRequest(*request);
            FUZZ_REQUIRE(request->arrival <= now);
            parsed.requests.push_back(std::move(*request));
        }
    }
    const std::size_t partial = parser.discardPartial();
    FUZZ_REQUIRE(!parser.partial());
    FUZZ_REQUIRE(!parser.next());
    // Conservation: nothing invented, nothing lost without a count.
    std::size_t framed = 0;
    for (const auto& request : parsed.requests) {
        framed += request.frame.size();
    }
    FUZZ_REQUIRE(framed + parser.droppedBytes() == size);
    FUZZ_REQUIRE(partial <= parser.droppedBytes());
    parsed.dropped = parser.droppedBytes();
    return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = 1 + data[0] % 64;
    const uint8_t* line = data + 1;
    const std::size_t line_size = size - 1;

    const Parsed chunked = parse(line, line_size, chunk);
    const Parsed bytewise = parse(line, line_size, 1);

    FUZZ_REQUIRE(chunked.requests.size() == bytewise.requests.size());
    FUZZ_REQUIRE(chunked.dropped == bytewise.dropped);
    // Requests are taken from the line in order, without overlapping.
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < chunked.requests.size(); ++i) {
        const std::vector<uint8_t>& frame = chunked.requests[i].frame;
        FUZZ_REQUIRE(frame == bytewise.requests[i].frame);
        const uint8_t* found =
            std::search(line + cursor, line + line_size, frame.begin(), frame.end());
        FUZZ_REQUIRE(found != line + line_size);
        cursor = static_cast<std::size_t>(found - line) + frame.size();
    }
    return 0;
}
