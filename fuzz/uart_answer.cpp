// SPDX-License-Identifier: MIT
// The driver's UART answer handling, fed any bytes the serial side may send.
//
// Input: byte 0 bit 0 chooses a read (1) or a write (0), byte 1 is the register, byte 2
// the count of registers (a write carries that many data bytes next, from the input or
// zeros); the rest is what the chip's side of the line sends once the request has arrived,
// after which the line closes. The exchange runs through the handle's real UART attempt
// (the same code a serial port gets) on a socket pair, with a peer thread as the chip.
//
// Invariants: the request on the wire is the protocol frame; a read succeeds exactly when
// the answer is BB <n> and n data bytes, and then the buffer (exactly n bytes, so an
// over-read or over-write trips AddressSanitizer) holds those bytes; a read that fails on
// its header leaves the buffer untouched; a write succeeds exactly when the answer is
// EE 01, or without any answer when it resets the chip; a refusal's status is reported
// exactly when the answer was a status frame that refused; and a line that has gone away
// never gives a success.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "bno055.hpp"
#include "bno055_impl.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr uint8_t kStart = 0xAA;
constexpr uint8_t kOpWrite = 0x00;
constexpr uint8_t kOpRead = 0x01;
constexpr uint8_t kReadAnswer = 0xBB;
constexpr uint8_t kStatusAnswer = 0xEE;
constexpr uint8_t kWriteSuccess = 0x01;
constexpr uint8_t kSysTrigger = 0x3F;
constexpr uint8_t kRstSys = 0x20;
constexpr uint8_t kUntouched = 0x5C;

bool resetsChip(uint8_t reg, const std::vector<uint8_t>& data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (static_cast<uint8_t>(reg + i) == kSysTrigger && (data[i] & kRstSys) != 0) {
            return true;
        }
    }
    return false;
}

// The chip's side: takes the request, checks it is the protocol frame, sends `answer`,
// then closes its sending half, so the driver meets the end of the line, not a timeout.
void playChip(int fd, const std::vector<uint8_t>& expected_request,
              const std::vector<uint8_t>& answer) {
    std::vector<uint8_t> request(expected_request.size());
    std::size_t received = 0;
    while (received < request.size()) {
        const ssize_t n = ::read(fd, request.data() + received, request.size() - received);
        if (n < 0 && errno == EINTR) {
            continue;  // libFuzzer's timeout alarm
        }
        if (n <= 0) {
            break;
        }
        received += static_cast<std::size_t>(n);
    }
    FUZZ_REQUIRE(received == request.size());
    FUZZ_REQUIRE(request == expected_request);
    std::size_t sent = 0;
    while (sent < answer.size()) {
        const ssize_t n = ::write(fd, answer.data() + sent, answer.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // the driver hung up, which it may once it has decided
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const bool read = (input[0] & 1) != 0;
    const uint8_t reg = input[1];
    const uint8_t len = input[2];
    std::size_t cursor = 3;
    std::vector<uint8_t> data;
    if (!read) {
        data.assign(len, 0);
        const std::size_t given = std::min<std::size_t>(len, size - cursor);
        std::copy(input + cursor, input + cursor + given, data.begin());
        cursor += given;
    }
    const std::vector<uint8_t> answer(input + cursor, input + size);

    std::vector<uint8_t> request{kStart, read ? kOpRead : kOpWrite, reg, len};
    request.insert(request.end(), data.begin(), data.end());

    int line[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) {
        return 0;
    }
    tarvik::BNO055::UARTConfig config;
    config.device = "/nonexistent/uart-answer-fuzz";
    // The chip's side always ends the line, so the driver never waits out this limit; it
    // only has to outlast a peer thread scheduled late on a busy machine.
    config.timeout_s = 5.0;
    tarvik::BNO055 device(config);
    device.setLogger([](tarvik::LogLevel, std::string_view) {});
    tarvik::BNO055::Impl& impl = tarvik::detail::ImplAccess::impl(device);
    impl.fd = line[0];  // the handle closes it

    std::thread chip(playChip, line[1], request, answer);
    std::vector<uint8_t> buffer(len, kUntouched);
    const bool ok =
        read ? impl.attemptRead(reg, buffer.data(), len) : impl.attemptWrite(reg, data.data(), len);
    const std::optional<uint8_t> status = impl.takeUartStatus();
    chip.join();
    ::close(line[1]);

    const bool status_frame = answer.size() >= 2 && answer[0] == kStatusAnswer;
    if (read) {
        const bool exact =
            answer.size() >= 2u + len && answer[0] == kReadAnswer && answer[1] == len;
        FUZZ_REQUIRE(ok == exact);
        if (ok) {
            FUZZ_REQUIRE(std::equal(buffer.begin(), buffer.end(), answer.begin() + 2));
        }
        const bool header_exact =
            answer.size() >= 2 && answer[0] == kReadAnswer && answer[1] == len;
        if (!header_exact) {
            FUZZ_REQUIRE(std::all_of(buffer.begin(), buffer.end(),
                                     [](uint8_t byte) { return byte == kUntouched; }));
        }
        FUZZ_REQUIRE(status.has_value() == status_frame);
    } else if (resetsChip(reg, data)) {
        FUZZ_REQUIRE(ok);
        FUZZ_REQUIRE(!status.has_value());
    } else {
        const bool acknowledged = status_frame && answer[1] == kWriteSuccess;
        FUZZ_REQUIRE(ok == acknowledged);
        FUZZ_REQUIRE(status.has_value() == (status_frame && !acknowledged));
    }
    if (status) {
        FUZZ_REQUIRE(*status == answer[1]);
    }

    // The chip's side is gone now: nothing may pass for an answer any more.
    uint8_t id = kUntouched;
    FUZZ_REQUIRE(!impl.attemptRead(0x00, &id, 1));
    FUZZ_REQUIRE(id == kUntouched);
    return 0;
}
