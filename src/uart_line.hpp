// One UART exchange on an open serial descriptor, and the discipline that keeps the
// driver's requests in step with the chip's answers.
//
// The chip answers every request, in order, and keeps sending an answer once it has begun.
// So after an attempt that did not end exactly at the end of its own answer (a wrong
// header, a wrong length, a status, an answer cut short or not come at all), bytes of an
// answer may still be on their way: the rest of the one met, or, when what was met was
// the rest of an earlier answer, the whole answer to this request. Sending at once would
// let them be read as the next answer, and every later answer would be read one behind;
// two reads of the same length would even pass the header check. Before the next request
// the line therefore settles: input is read and dropped until the line has been quiet for
// a whole answer timeout (longer on a slow line, if the rest in flight takes longer on the
// wire). An answer begins within the timeout of its request or counts as lost, so no
// answer to an earlier request can come after that. After a timeout the line also waits
// one more timeout from the give-up for an answer that is merely late. Once such a window
// has passed without a byte the chip is taken as silent (booting, unplugged), and later
// timeouts open no window until it answers again, so a silent chip costs one timeout per
// attempt. An answer later than that cannot be told apart from the next one.
#pragma once

#include <sys/types.h>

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
    // answer is exactly BB <len> followed by `len` bytes. A write that resets the chip is
    // sent without waiting for a status, which the chip never sends, and succeeds.
    bool read(int fd, uint8_t reg, uint8_t* out, uint8_t len, const LineTiming& timing);
    bool write(int fd, uint8_t reg, const uint8_t* data, uint8_t len, const LineTiming& timing);

    // The status byte of the chip's refusal that failed the last exchange, once.
    std::optional<uint8_t> takeStatus() { return std::exchange(status_, std::nullopt); }

  private:
    using Clock = std::chrono::steady_clock;
    bool exchange(int fd, const uint8_t* request, std::size_t size, AnswerDecoder* answer,
                  const LineTiming& timing);
    // Waits up to the answer timeout for input and reads at most `count` bytes: the count,
    // or 0 on a timeout, the end of the line or an error.
    ssize_t receive(int fd, uint8_t* out, std::size_t count, const LineTiming& timing);
    // Drops input until the line is quiet; false when the descriptor failed.
    bool settle(int fd, const LineTiming& timing);
    // The line is out of step: wait until `quiet` has passed with no byte, and not before
    // `not_before`.
    void unsettle(std::chrono::nanoseconds quiet, Clock::time_point not_before);

    bool in_step_ = true;
    std::chrono::nanoseconds quiet_{};
    Clock::time_point last_byte_{};
    Clock::time_point not_before_{};
    std::optional<uint8_t> status_;
    // The line waits for a late answer to a request that got no byte at all.
    bool awaiting_late_ = false;
    // A late window passed without a byte: the chip is not answering at all.
    bool silent_ = false;
};

}  // namespace tarvik::uart
