// SPDX-License-Identifier: MIT
// One UART exchange on an open serial descriptor, and the discipline that keeps the
// driver's requests in step with the chip's answers.
//
// The chip answers every request, in order, and keeps sending an answer once it has begun.
// So after an attempt that did not end exactly at the end of its own answer (a wrong
// header, a wrong length, a status, an answer cut short or not come at all), bytes of an
// answer may still be on their way: the rest of the one met, or, when what was met was
// the rest of an earlier answer, the whole answer to this request. Sending at once would
// let them be read as the next answer, and every later answer would be read one behind.
// Two rules keep a late answer from ever being taken for another request's:
//
//  - Before the next request the line settles: input is read and dropped until the line
//    has been quiet for a whole answer timeout (longer on a slow line, if the rest in
//    flight takes longer on the wire), and after a timeout until one more timeout has
//    passed since the give-up, for an answer that is merely late. Once such a window has
//    passed without a byte the chip is taken as silent (booting, unplugged), and later
//    timeouts open no window until it answers again, so a silent chip costs one timeout
//    per attempt.
//  - An answer later than that window cannot be told from the next one by its time, so it
//    is told by its length: a read whose answer went missing leaves its length owed for
//    a while, and a later read of that length asks for one register more (or a few, none
//    of them INT_STA, which a read clears) so that its answer, BB <n+1>, differs from any
//    late BB <n>; only the registers asked for reach the caller.
//
// A chip that answers BUS_OVER_RUN_ERROR (EE 07) is busy (its fusion) and refused this
// request and nothing else: the same request is sent again after a short pause that grows
// each time, within the same attempt, and only a chip that stays busy fails it.
//
// Every wait is bounded: each part of an answer (the header, then the data) by the answer
// timeout, and settling by a total limit. A port on which bytes keep coming that answer
// nothing (another device on the port, a console, noise on a long wire) is "busy with
// other traffic": settling gives up, and until the line has been quiet once, attempts
// fail at once instead of waiting again, so no caller is held and no stop is delayed.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "uart_protocol.hpp"

namespace tarvik::uart {

struct LineTiming {
    // Wire time of one byte: a start bit, eight data bits and a stop bit.
    std::chrono::nanoseconds byte_time;
    // The limit of every wait for answer bytes.
    std::chrono::milliseconds answer_timeout;
};

LineTiming lineTiming(int32_t baud_rate, double timeout_s);

class Line {
  public:
    // One request and its answer. A read's data land in `out` (`len` bytes) only when the
    // answer is exactly BB <len> followed by `len` bytes (BB with the wider count, when the
    // read was widened past an owed length). A write that resets the chip is sent without
    // waiting for a status, which the chip never sends, and succeeds.
    bool read(int fd, uint8_t reg, uint8_t* out, uint8_t len, const LineTiming& timing);
    bool write(int fd, uint8_t reg, const uint8_t* data, uint8_t len, const LineTiming& timing);

    // The status byte of the chip's refusal that failed the last exchange, once.
    std::optional<uint8_t> takeStatus() { return std::exchange(status_, std::nullopt); }
    // Bytes kept coming that answered nothing: the port carries other traffic. Holds
    // until the line has been quiet for a whole answer timeout.
    bool busyWithOtherTraffic() const { return chattering_; }

  private:
    using Clock = std::chrono::steady_clock;
    // The request frame, answered busy up to a few times with growing pauses.
    bool ask(int fd, const uint8_t* request, std::size_t size, const AnswerDecoder& fresh,
             const LineTiming& timing);
    bool exchange(int fd, const uint8_t* request, std::size_t size, AnswerDecoder* answer,
                  const LineTiming& timing);
    // Writes the whole request, waiting up to `deadline` for the port to take it: the bytes
    // written, or -1 when none went out.
    ssize_t send(int fd, const uint8_t* request, std::size_t size, Clock::time_point deadline);
    // Waits up to `deadline` for input and reads at most `count` bytes: the count, or 0 on
    // a timeout, the end of the line or an error.
    ssize_t receive(int fd, uint8_t* out, std::size_t count, Clock::time_point deadline);
    // Waits until `events` are ready on `fd` or `deadline` has passed; true when ready.
    static bool waitReady(int fd, short events, Clock::time_point deadline);
    // Drops input until the line is quiet; false when the descriptor failed or bytes kept
    // coming past the limit.
    bool settle(int fd, const LineTiming& timing);
    // The line is out of step: wait until `quiet` has passed with no byte, and not before
    // `not_before`.
    void unsettle(std::chrono::nanoseconds quiet, Clock::time_point not_before);
    // How many registers to ask for so that the answer's length is not owed (0: `len`
    // itself will do or nothing fits), and whether the extra ones go before `reg`.
    struct Widening {
        uint8_t extra = 0;
        bool before = false;
    };
    Widening widen(uint8_t reg, uint8_t len, Clock::time_point now) const;

    bool in_step_ = true;
    std::chrono::nanoseconds quiet_{};
    Clock::time_point last_byte_{};
    Clock::time_point not_before_{};
    std::optional<uint8_t> status_;
    // The line waits for a late answer to a request that got no byte at all.
    bool awaiting_late_ = false;
    // A late window passed without a byte: the chip is not answering at all.
    bool silent_ = false;
    // The last request went out, wholly or in part, so an answer may be owed.
    bool sent_ = false;
    // The last settling gave up: bytes kept coming.
    bool chattering_ = false;
    // Until when an answer of each read length may still come late.
    std::array<Clock::time_point, UINT8_MAX + 1> owed_until_{};
};

}  // namespace tarvik::uart
