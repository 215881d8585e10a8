// SPDX-License-Identifier: MIT
#include "uart_line.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "register_map.hpp"

namespace tarvik::uart {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int BITS_PER_BYTE = 10;  // start bit, eight data bits, stop bit
constexpr int32_t SLOW_BAUD = 9600;
constexpr int32_t FAST_BAUD = 115200;
// The poll limit never drops to 0 (no wait at all) and never exceeds what VTIME expresses.
constexpr double ANSWER_TIMEOUT_MIN_MS = 1.0;
constexpr double ANSWER_TIMEOUT_MAX_MS = 25500.0;
// Quiet the line must keep beyond the wire time of what may still be in flight: the chip
// pauses before it takes a request after refusing one, and a serial adapter may hold a
// few bytes back before passing them on.
constexpr milliseconds SETTLE_MARGIN{2};
// The longest answer the chip can send: BB, a length byte and 255 data bytes.
constexpr std::size_t LONGEST_ANSWER = RESPONSE_HEADER_LEN + UINT8_MAX;

// datasheet 4.7: 0x07 BUS_OVER_RUN_ERROR, the chip's processor is busy and it clears by
// itself. It also needs a pause after an error before it takes the next request (about
// 2 ms). The same request goes again after 2, 4, 8, 16, 32 and 64 ms: three busy answers
// cost about 14 ms of pauses, and a chip busy for more than about 125 ms fails the attempt.
constexpr milliseconds BUSY_FIRST_PAUSE{2};
constexpr int BUSY_REASKS = 6;

// How long a read whose answer went missing keeps its length owed: an answer later than
// this is not the chip's (a USB adapter that stalls for seconds comes back well before).
constexpr std::chrono::seconds OWED_ANSWER_LIFETIME{30};
// A read of an owed length is widened by the fewest registers whose count is not owed
// either (each failed widened read owes its own count), at most this many, and never past
// the chip's 128 registers per answer (datasheet 4.7).
constexpr uint8_t MAX_WIDENING = 16;
constexpr std::size_t MAX_READ_COUNT = 128;
// INT_STA clears its bits when it is read (datasheet 4.3): a widened read never covers it.
constexpr uint8_t READ_CLEARS_REGISTER = 0x37;

// How long the line must stay quiet when up to `bytes` of an answer may still arrive.
nanoseconds quietFor(const LineTiming& timing, std::size_t bytes) {
    return SETTLE_MARGIN + timing.byte_time * static_cast<long>(bytes);
}

// After a failed attempt the line must stay quiet for a whole answer timeout: the failure
// may have been met on the rest of an earlier answer, with the answer to this request
// still owed, and the chip (or an adapter that holds bytes back, or a busy host) may
// leave a gap of several milliseconds before it. An answer begins within the timeout of
// its request or counts as lost, so once the line has been quiet that long no answer to
// an earlier request can still come. On a slow line the rest in flight may take longer.
nanoseconds afterFailure(const LineTiming& timing, std::size_t bytes) {
    return std::max<nanoseconds>(timing.answer_timeout, quietFor(timing, bytes));
}

// Bytes that keep coming this long past the quiet a settling needed answer nothing: an
// answer ends, and the chip sends nothing unasked.
nanoseconds settleLimit(nanoseconds quiet) { return 2 * quiet; }

bool covers(unsigned first, unsigned last, unsigned reg) { return first <= reg && reg <= last; }

timespec toTimespec(nanoseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((duration - seconds).count())};
}

}  // namespace

LineTiming lineTiming(int32_t baud_rate, double timeout_s) {
    // The port runs at 9600 bit/s when asked for exactly that and at 115200 otherwise.
    const int32_t baud = baud_rate == SLOW_BAUD ? SLOW_BAUD : FAST_BAUD;
    double limit_ms = std::trunc(timeout_s * 1000.0);
    limit_ms = std::isnan(limit_ms)
                   ? ANSWER_TIMEOUT_MIN_MS
                   : std::clamp(limit_ms, ANSWER_TIMEOUT_MIN_MS, ANSWER_TIMEOUT_MAX_MS);
    return {nanoseconds(std::chrono::seconds(BITS_PER_BYTE)) / baud,
            milliseconds(static_cast<int64_t>(limit_ms))};
}

Line::Widening Line::widen(uint8_t reg, uint8_t len, Clock::time_point now) const {
    if (now >= owed_until_[len]) {
        return {};
    }
    for (uint8_t extra = 1; extra <= MAX_WIDENING; ++extra) {
        const std::size_t count = static_cast<std::size_t>(len) + extra;
        if (count > MAX_READ_COUNT) {
            break;
        }
        if (now < owed_until_[count]) {
            continue;
        }
        const unsigned after_first = reg + len;
        const unsigned after_last = reg + count - 1;
        if (after_last <= UINT8_MAX && !covers(after_first, after_last, READ_CLEARS_REGISTER)) {
            return {extra, false};
        }
        if (reg >= extra && !covers(reg - extra, reg - 1u, READ_CLEARS_REGISTER)) {
            return {extra, true};
        }
    }
    return {};
}

bool Line::read(int fd, uint8_t reg, uint8_t* out, uint8_t len, const LineTiming& timing) {
    const Widening wide = widen(reg, len, Clock::now());
    const auto asked = static_cast<uint8_t>(len + wide.extra);
    std::array<uint8_t, HEADER_LEN> request{};
    buildRequest(request.data(), true, wide.before ? static_cast<uint8_t>(reg - wide.extra) : reg,
                 nullptr, asked);
    if (wide.extra == 0) {
        return ask(fd, request.data(), request.size(), AnswerDecoder::forRead(out, len), timing);
    }
    // The answer lands here first: only the registers asked for reach the caller.
    std::array<uint8_t, UINT8_MAX> wider{};
    if (!ask(fd, request.data(), request.size(), AnswerDecoder::forRead(wider.data(), asked),
             timing)) {
        return false;
    }
    std::copy_n(wider.begin() + (wide.before ? wide.extra : 0), len, out);
    return true;
}

bool Line::write(int fd, uint8_t reg, const uint8_t* data, uint8_t len, const LineTiming& timing) {
    std::array<uint8_t, HEADER_LEN + UINT8_MAX> request{};
    const std::size_t size = buildRequest(request.data(), false, reg, data, len);
    if (writeResetsChip(reg, data, len)) {
        status_.reset();
        return exchange(fd, request.data(), size, nullptr, timing);
    }
    return ask(fd, request.data(), size, AnswerDecoder::forWrite(), timing);
}

bool Line::ask(int fd, const uint8_t* request, std::size_t size, const AnswerDecoder& fresh,
               const LineTiming& timing) {
    status_.reset();
    std::optional<uint8_t> refusal;
    milliseconds pause = BUSY_FIRST_PAUSE;
    for (int reask = 0;; ++reask) {
        AnswerDecoder answer = fresh;
        if (exchange(fd, request, size, &answer, timing)) {
            status_.reset();
            return true;
        }
        // A re-ask that failed without a refusal of its own still reports the one before.
        refusal = status_ ? status_ : refusal;
        status_ = refusal;
        const bool busy =
            answer.outcome() == Outcome::Status && answer.status() == STATUS_BUS_OVER_RUN_ERROR;
        if (sent_ && !busy && answer.decodesRead()) {
            owed_until_[answer.length()] = Clock::now() + OWED_ANSWER_LIFETIME;
        }
        if (!busy || reask == BUSY_REASKS) {
            return false;
        }
        // The refusal answered this request and nothing else: the same request goes again
        // once the chip has had its pause.
        unsettle(quiet_, Clock::now() + pause);
        pause *= 2;
    }
}

bool Line::waitReady(int fd, short events, Clock::time_point deadline) {
    // A signal for the process (a profiler's timer, a child's end, an interpreter's
    // handler) is no fault of the line: the wait goes on for the time that was left.
    while (true) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

bool Line::exchange(int fd, const uint8_t* request, std::size_t size, AnswerDecoder* answer,
                    const LineTiming& timing) {
    status_.reset();
    sent_ = false;
    if (!settle(fd, timing)) {
        return false;
    }
    const nanoseconds status_quiet = quietFor(timing, RESPONSE_HEADER_LEN);
    // A port whose output never drains (a flow-control line held, an adapter that hangs)
    // must not hold the caller either.
    const ssize_t written = send(fd, request, size, Clock::now() + timing.answer_timeout);
    if (written != static_cast<ssize_t>(size)) {
        // Part of a request may have gone out; the chip answers it with a status or not at all.
        sent_ = written > 0;
        unsettle(afterFailure(timing, RESPONSE_HEADER_LEN), Clock::now() + timing.answer_timeout);
        return false;
    }
    sent_ = true;
    if (answer == nullptr) {
        // A chip that does send a status after all sends it at once; it is dropped before
        // the next request, which comes only after the chip's boot anyway.
        const Clock::time_point now = Clock::now();
        unsettle(status_quiet, now + timing.byte_time * static_cast<long>(size) + status_quiet);
        return true;
    }
    std::array<uint8_t, LONGEST_ANSWER> received{};
    bool answered = false;
    // The header (or a status) comes within the answer timeout of the request, and the data
    // within the timeout of the header, plus their wire time: bytes that trickle in for
    // longer are no answer.
    Clock::time_point deadline = Clock::now() + timing.answer_timeout;
    bool data_phase = false;
    while (answer->outcome() == Outcome::Pending) {
        const ssize_t count = receive(fd, received.data(), answer->missing(), deadline);
        if (count <= 0) {
            // Timed out or failed: the rest of the answer, or all of it, may
            // still come, late. A chip that let a whole late window pass without a byte is
            // silent (booting, unplugged) rather than slow: its next timeouts open no
            // window, so a silent chip costs one timeout per attempt, not two; an answer
            // that comes later still is told apart by its length.
            const bool nothing_came = !answered;
            const Clock::time_point now = Clock::now();
            unsettle(nothing_came && silent_ ? quietFor(timing, answer->rest())
                                             : afterFailure(timing, answer->rest()),
                     nothing_came && silent_ ? now : now + timing.answer_timeout);
            awaiting_late_ = nothing_came;
            return false;
        }
        answered = true;
        silent_ = false;
        last_byte_ = Clock::now();
        answer->feed(received.data(), static_cast<std::size_t>(count));
        if (!data_phase && answer->awaitingData()) {
            data_phase = true;
            deadline = last_byte_ + timing.answer_timeout +
                       timing.byte_time * static_cast<long>(answer->missing());
        }
    }
    switch (answer->outcome()) {
        case Outcome::Accepted:
            return true;
        case Outcome::Status:
            status_ = answer->status();
            if (*status_ == STATUS_BUS_OVER_RUN_ERROR) {
                // The busy chip's answer to this very request: nothing else is owed.
                unsettle(quietFor(timing, 0), last_byte_);
                return false;
            }
            break;
        case Outcome::WrongLength:
        case Outcome::WrongHeader:
        case Outcome::Pending:
            break;
    }
    unsettle(afterFailure(timing, answer->trailingBytes()), last_byte_);
    return false;
}

ssize_t Line::send(int fd, const uint8_t* request, std::size_t size, Clock::time_point deadline) {
    // A signal that arrives before the first byte went out interrupts the write with nothing
    // written; one that arrives later leaves the rest to write. Neither is a fault of the line.
    std::size_t written = 0;
    while (written < size && waitReady(fd, POLLOUT, deadline)) {
        const ssize_t n = ::write(fd, request + written, size - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return written == 0 && size > 0 ? -1 : static_cast<ssize_t>(written);
}

ssize_t Line::receive(int fd, uint8_t* out, std::size_t count, Clock::time_point deadline) {
    while (waitReady(fd, POLLIN, deadline)) {
        const ssize_t n = ::read(fd, out, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
    return 0;
}

void Line::unsettle(nanoseconds quiet, Clock::time_point not_before) {
    in_step_ = false;
    awaiting_late_ = false;
    quiet_ = quiet;
    not_before_ = not_before;
}

bool Line::settle(int fd, const LineTiming& timing) {
    if (in_step_) {
        // Bytes waiting now belong to no request of ours: an answer later than the driver
        // waited for, or noise. More of them may follow.
        pollfd input{fd, POLLIN, 0};
        if (::poll(&input, 1, 0) <= 0 || (input.revents & POLLIN) == 0) {
            return true;
        }
        last_byte_ = Clock::now();
        unsettle(afterFailure(timing, LONGEST_ANSWER), last_byte_);
    }
    // On a port already known to carry other traffic nothing is waited for: what is there
    // is dropped, and the line is in step only if it has been quiet long enough by now.
    const Clock::time_point start = Clock::now();
    const Clock::time_point limit =
        chattering_ ? start : std::max(start, not_before_) + settleLimit(quiet_);
    std::array<uint8_t, LONGEST_ANSWER> dropped{};
    bool dropped_any = false;
    while (true) {
        // Whatever is waiting is dropped even when the quiet time has long passed.
        const Clock::time_point deadline = std::max(last_byte_ + quiet_, not_before_);
        const Clock::time_point now = Clock::now();
        const timespec wait = toTimespec(std::max(std::min(deadline, limit) - now, nanoseconds(0)));
        pollfd input{fd, POLLIN, 0};
        const int ready = ::ppoll(&input, 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                silent_ = silent_ || (awaiting_late_ && !dropped_any);
                awaiting_late_ = false;
                chattering_ = false;
                in_step_ = true;
                return true;
            }
            if (Clock::now() >= limit) {
                chattering_ = true;
                return false;
            }
            continue;
        }
        if (ready > 0 && (input.revents & POLLIN) != 0) {
            const ssize_t n = ::read(fd, dropped.data(), dropped.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n > 0) {
                dropped_any = true;
                silent_ = false;
                last_byte_ = Clock::now();
                continue;
            }
        }
        // Hang-up, end of file or an error: this descriptor will bring nothing more.
        return false;
    }
}

}  // namespace tarvik::uart
