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

bool Line::read(int fd, uint8_t reg, uint8_t* out, uint8_t len, const LineTiming& timing) {
    std::array<uint8_t, HEADER_LEN> request{};
    buildRequest(request.data(), true, reg, nullptr, len);
    AnswerDecoder answer = AnswerDecoder::forRead(out, len);
    return exchange(fd, request.data(), request.size(), &answer, timing);
}

bool Line::write(int fd, uint8_t reg, const uint8_t* data, uint8_t len, const LineTiming& timing) {
    std::array<uint8_t, HEADER_LEN + UINT8_MAX> request{};
    const std::size_t size = buildRequest(request.data(), false, reg, data, len);
    if (writeResetsChip(reg, data, len)) {
        return exchange(fd, request.data(), size, nullptr, timing);
    }
    AnswerDecoder answer = AnswerDecoder::forWrite();
    return exchange(fd, request.data(), size, &answer, timing);
}

bool Line::exchange(int fd, const uint8_t* request, std::size_t size, AnswerDecoder* answer,
                    const LineTiming& timing) {
    status_.reset();
    if (!settle(fd, timing)) {
        return false;
    }
    const nanoseconds status_quiet = quietFor(timing, RESPONSE_HEADER_LEN);
    const ssize_t written = ::write(fd, request, size);
    if (written != static_cast<ssize_t>(size)) {
        // Part of a request may have gone out; the chip answers it with a status or not at all.
        unsettle(afterFailure(timing, RESPONSE_HEADER_LEN), Clock::now() + timing.answer_timeout);
        return false;
    }
    if (answer == nullptr) {
        // A chip that does send a status after all sends it at once; it is dropped before
        // the next request, which comes only after the chip's boot anyway.
        const Clock::time_point now = Clock::now();
        unsettle(status_quiet, now + timing.byte_time * static_cast<long>(size) + status_quiet);
        return true;
    }
    std::array<uint8_t, LONGEST_ANSWER> received{};
    bool answered = false;
    while (answer->outcome() == Outcome::Pending) {
        const ssize_t count = receive(fd, received.data(), answer->missing(), timing);
        if (count <= 0) {
            // Timed out or failed: the rest of the answer, or all of it, may
            // still come, late. A chip that let a whole late window pass without a byte is
            // silent (booting, unplugged) rather than slow: its next timeouts open no
            // window, so a silent chip costs one timeout per attempt, not two.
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
    }
    switch (answer->outcome()) {
        case Outcome::Accepted:
            return true;
        case Outcome::Status:
            status_ = answer->status();
            break;
        case Outcome::WrongLength:
        case Outcome::WrongHeader:
        case Outcome::Pending:
            break;
    }
    unsettle(afterFailure(timing, answer->trailingBytes()), last_byte_);
    return false;
}

ssize_t Line::receive(int fd, uint8_t* out, std::size_t count, const LineTiming& timing) {
    // A signal for the process (a profiler's timer, a child's end, an interpreter's
    // handler) is no fault of the line: the wait goes on for the time that was left.
    const Clock::time_point deadline = Clock::now() + timing.answer_timeout;
    while (true) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        pollfd input{fd, POLLIN, 0};
        const int ready = ::poll(&input, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return 0;
        }
        const ssize_t n = ::read(fd, out, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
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
    std::array<uint8_t, LONGEST_ANSWER> dropped{};
    bool dropped_any = false;
    while (true) {
        // Whatever is waiting is dropped even when the quiet time has long passed.
        const Clock::time_point deadline = std::max(last_byte_ + quiet_, not_before_);
        const timespec wait = toTimespec(std::max(deadline - Clock::now(), nanoseconds(0)));
        pollfd input{fd, POLLIN, 0};
        const int ready = ::ppoll(&input, 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                silent_ = silent_ || (awaiting_late_ && !dropped_any);
                awaiting_late_ = false;
                in_step_ = true;
                return true;
            }
            continue;
        }
        if (ready > 0 && (input.revents & POLLIN) != 0 &&
            ::read(fd, dropped.data(), dropped.size()) > 0) {
            dropped_any = true;
            silent_ = false;
            last_byte_ = Clock::now();
            continue;
        }
        // Hang-up, end of file or an error: this descriptor will bring nothing more.
        return false;
    }
}

}  // namespace tarvik::uart
