// SPDX-License-Identifier: MIT
#include "bno055sim/faces/uart_face.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "bno055sim/faces/face_error.hpp"

namespace bno055sim {

namespace {

// A start bit, eight data bits and a stop bit.
constexpr int kBitsPerByte = 10;
// Sleeps of a few dozen microseconds must not be stretched by the default 50 us slack.
constexpr unsigned long kTimerSlackNs = 1000;

timespec toTimespec(std::chrono::nanoseconds duration) {
    const auto clamped = std::max(duration, std::chrono::nanoseconds(0));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clamped);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((clamped - seconds).count())};
}

// Status answers of the chip's own (0xEE, then the status; datasheet 4.7).
constexpr uint8_t kStatusAnswer = 0xEE;
constexpr uint8_t kWrongStartByte = 0x06;
// The chip is busy: here, still sending the answer to the previous request.
constexpr uint8_t kBusOverRun = 0x07;
constexpr uint8_t kReceiveCharacterTimeout = 0x0A;

// A byte the line made up: neither a start of an answer (BB, EE) nor of a request (AA).
constexpr uint8_t kNoiseByte = 0xF0;

bool eventSignalled(const pollfd& watched) { return (watched.revents & POLLIN) != 0; }

}  // namespace

unsigned baudOf(speed_t speed) {
    struct SpeedEntry {
        speed_t constant;
        unsigned baud;
    };
    static constexpr SpeedEntry kSpeeds[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000}};
    for (const SpeedEntry& entry : kSpeeds) {
        if (entry.constant == speed) {
            return entry.baud;
        }
    }
    return 0;
}

bool PortSettings::raw() const {
    const bool input_untouched =
        (iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON)) == 0;
    const bool output_untouched = (oflag & OPOST) == 0;
    const bool no_line_editing = (lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN)) == 0;
    const bool eight_bits = (cflag & (CSIZE | PARENB)) == CS8;
    return input_untouched && output_untouched && no_line_editing && eight_bits;
}

UartFace::UartFace(std::shared_ptr<VirtualChip> chip, UartFaceOptions options)
    : chip_(std::move(chip)), options_(std::move(options)) {
    stop_event_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_event_.valid()) {
        throwSystemError("eventfd", errno);
    }
    if (!options_.link.empty() && ::symlink(slavePath().c_str(), options_.link.c_str()) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            throw FaceError(FaceError::Kind::Failed,
                            options_.link + " already exists; give a path that does not exist yet");
        }
        throwSystemError("cannot create the link " + options_.link, error);
    }
    thread_ = std::thread([this] { serve(); });
}

UartFace::~UartFace() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    const uint64_t one = 1;
    // An eventfd this far below its limit cannot refuse the write.
    [[maybe_unused]] const ssize_t written = ::write(stop_event_.get(), &one, sizeof(one));
    thread_.join();
    setLinkVisible(false);
}

PortSettings UartFace::portSettings() const {
    termios settings{};
    PortSettings port;
    if (::tcgetattr(pty_.master(), &settings) != 0) {
        return port;
    }
    port.baud = baudOf(::cfgetospeed(&settings));
    port.vmin = settings.c_cc[VMIN];
    port.vtime = settings.c_cc[VTIME];
    port.iflag = settings.c_iflag;
    port.oflag = settings.c_oflag;
    port.cflag = settings.c_cflag;
    port.lflag = settings.c_lflag;
    return port;
}

void UartFace::setResponseDelays(std::chrono::milliseconds before_header,
                                 std::chrono::milliseconds before_data) {
    std::lock_guard<std::mutex> lock(mutex_);
    header_delay_ = before_header;
    data_delay_ = before_data;
}

void UartFace::delayNextResponses(std::chrono::milliseconds delay, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    late_delay_ = delay;
    late_responses_ = std::max(count, 0);
}

void UartFace::noiseBeforeNextResponses(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    noisy_responses_ = std::max(count, 0);
}

void UartFace::setLinkVisible(bool visible) {
    if (options_.link.empty()) {
        return;
    }
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlink(options_.link.c_str(), target.data(), target.size() - 1);
    const bool ours = length > 0 && slavePath() == std::string(target.data(), length);
    if (visible && length < 0) {
        // Failure leaves the port absent, which is what a test would then observe.
        [[maybe_unused]] const int created = ::symlink(slavePath().c_str(), options_.link.c_str());
    } else if (!visible && ours) {
        ::unlink(options_.link.c_str());
    }
}

UartStats UartFace::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    UartStats copy = stats_;
    copy.dropped_bytes = parser_.droppedBytes();
    return copy;
}

void UartFace::resetStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_ = UartStats{};
}

std::chrono::nanoseconds UartFace::byteTime() const {
    termios settings{};
    unsigned baud = 0;
    if (::tcgetattr(pty_.master(), &settings) == 0) {
        baud = baudOf(::cfgetospeed(&settings));
    }
    if (!options_.paced || baud == 0) {
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::nanoseconds(std::chrono::seconds(kBitsPerByte)) / baud;
}

bool UartFace::waitUntil(Clock::time_point deadline) {
    // The line is full duplex: what the driver sends while an answer goes out is taken in
    // with its real time of arrival, so a request that starts while the chip is busy shows.
    std::array<pollfd, 2> watched{{{stop_event_.get(), POLLIN, 0}, {pty_.master(), POLLIN, 0}}};
    while (true) {
        const auto remaining = deadline - Clock::now();
        if (remaining <= std::chrono::nanoseconds(0)) {
            return true;
        }
        const timespec timeout = toTimespec(remaining);
        const int ready = ::ppoll(watched.data(), watched.size(), &timeout, nullptr);
        if (ready > 0 && eventSignalled(watched[0])) {
            return false;
        }
        if (ready > 0 && (watched[1].revents & POLLIN) != 0 && !receive()) {
            watched[1].fd = -1;  // the pty broke; the answer still runs out its time
        }
    }
}

bool UartFace::receive() {
    std::array<uint8_t, 512> buffer{};
    const ssize_t received = ::read(pty_.master(), buffer.data(), buffer.size());
    if (received < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
    }
    if (received > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        parser_.feed(buffer.data(), static_cast<std::size_t>(received), Clock::now());
    }
    return true;
}

bool UartFace::realistic() const { return chip_->options().realistic_uart; }

void UartFace::sendStatus(uint8_t status) {
    UartResponse response;
    response.bytes = {kStatusAnswer, status};
    response.header = response.bytes.size();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.error_answers;
    }
    if (!send(response, Clock::now())) {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
}

void UartFace::answerGarbage(std::size_t runs) {
    if (!realistic()) {
        return;  // dropped without an answer: an echoing port cannot feed on itself
    }
    for (std::size_t run = 0; run < runs; ++run) {
        sendStatus(kWrongStartByte);
    }
}

bool UartFace::waitWritable() {
    std::array<pollfd, 2> watched{{{pty_.master(), POLLOUT, 0}, {stop_event_.get(), POLLIN, 0}}};
    while (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return !eventSignalled(watched[1]);
}

bool UartFace::send(UartResponse response, Clock::time_point request_end) {
    if (response.bytes.empty()) {
        return true;
    }
    std::chrono::milliseconds header_delay;
    std::chrono::milliseconds data_delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        header_delay = header_delay_;
        data_delay = data_delay_;
        if (late_responses_ > 0) {
            --late_responses_;
            header_delay += late_delay_;
        }
        if (noisy_responses_ > 0) {
            --noisy_responses_;
            response.bytes.insert(response.bytes.begin(), kNoiseByte);
            ++response.header;
        }
    }
    const std::chrono::nanoseconds byte_time = byteTime();
    // The chip answers once the whole request is in and the previous answer has gone.
    const Clock::time_point start = std::max(request_end, line_free_) + header_delay;
    std::vector<Clock::time_point> deadlines(response.bytes.size());
    for (std::size_t k = 0; k < deadlines.size(); ++k) {
        deadlines[k] = start + byte_time * static_cast<long>(k + 1) +
                       (k >= response.header ? data_delay : std::chrono::milliseconds(0));
    }
    std::size_t sent = 0;
    while (sent < response.bytes.size()) {
        const Clock::time_point now = Clock::now();
        std::size_t due = sent;
        while (due < deadlines.size() && deadlines[due] <= now) {
            ++due;
        }
        if (due == sent) {
            if (!waitUntil(deadlines[sent])) {
                return false;
            }
            continue;
        }
        const ssize_t written = ::write(pty_.master(), response.bytes.data() + sent, due - sent);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EAGAIN) {
            // Nobody reads the port and its buffer is full: wait, but never past a stop.
            if (!waitWritable()) {
                return false;
            }
        } else if (written < 0 && errno != EINTR) {
            break;  // the line is gone; the rest of this answer is lost
        }
    }
    line_free_ = std::max(deadlines.back(), Clock::now());
    return true;
}

void UartFace::answer(const UartRequest& request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.requests;
        stats_.last_request = request.frame;
    }
    // Busy means an earlier answer was going out when the request began, not the answer
    // to the stray bytes just before it.
    const bool busy = request.arrival < line_free_;
    answerGarbage(request.garbage_runs_before);
    if (realistic() && busy) {
        // It began while the previous answer was still going out: a real chip is busy
        // and refuses it with BUS_OVER_RUN_ERROR.
        sendStatus(kBusOverRun);
        return;
    }
    std::vector<uint8_t> data(request.length);
    UartResponse response;
    if (request.read) {
        const BusReply reply = chip_->read(request.reg, data.data(), data.size());
        response = renderReadResponse(reply, data.data(), data.size());
    } else {
        const BusReply reply = chip_->write(request.reg, request.data.data(), request.data.size());
        response = renderWriteResponse(reply);
    }
    const Clock::time_point request_end =
        request.arrival + byteTime() * static_cast<long>(request.frame.size());
    if (!send(response, request_end)) {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
}

void UartFace::serve() {
    ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
    std::array<pollfd, 2> watched{{{pty_.master(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}}};
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        int timeout_ms = -1;
        if (parser_.partial()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                parser_.lastByte() + options_.request_timeout - Clock::now());
            timeout_ms = static_cast<int>(std::max<long>(left.count(), 0));
        }
        const int ready = ::poll(watched.data(), watched.size(), timeout_ms);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (eventSignalled(watched[1])) {
            return;
        }
        if (ready == 0 && parser_.partial()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                parser_.discardPartial();
            }
            if (realistic()) {
                sendStatus(kReceiveCharacterTimeout);  // the rest of the request never came
            }
            continue;
        }
        if ((watched[0].revents & POLLIN) == 0) {
            continue;
        }
        if (!receive()) {
            return;  // the pseudo-terminal broke; there is no line left to serve
        }
        while (true) {
            std::optional<UartRequest> request;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                request = parser_.next();
            }
            if (!request) {
                std::size_t runs = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    runs = parser_.takeGarbageRuns();
                }
                answerGarbage(runs);
                break;
            }
            answer(*request);
        }
    }
}

}  // namespace bno055sim
