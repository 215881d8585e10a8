// SPDX-License-Identifier: MIT
// The virtual chip on a serial line: a pseudo-terminal whose slave the driver opens as its
// serial port, while this face speaks the chip's UART register protocol on the master.
// Responses are paced by the line speed the driver set (10 bits per byte: 51 bytes at
// 115200 bit/s take 4.4 ms), starting after the request's own wire time.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bno055sim/faces/pty.hpp"
#include "bno055sim/faces/uart_frames.hpp"
#include "bno055sim/virtual_chip.hpp"

namespace bno055sim {

struct UartFaceOptions {
    // A symlink to the pty's slave, created here and removed again (optional).
    std::string link;
    // False: responses go out at once, without the line's wire time.
    bool paced = true;
    // Bytes of a request whose rest does not follow within this time are dropped.
    std::chrono::milliseconds request_timeout{100};
};

// The port settings the driver applied, as the master sees them.
struct PortSettings {
    unsigned baud = 0;  // bit/s, 0 for a speed with no number (B0)
    cc_t vmin = 0;
    cc_t vtime = 0;
    tcflag_t iflag = 0;
    tcflag_t oflag = 0;
    tcflag_t cflag = 0;
    tcflag_t lflag = 0;
    // Raw as cfmakeraw() leaves a port: every byte passes unchanged, nothing is echoed.
    bool raw() const;
};

struct UartStats {
    uint64_t requests = 0;
    std::vector<uint8_t> last_request;
    uint64_t dropped_bytes = 0;  // bytes outside requests, and requests cut short
    // Status answers of the line's own (realistic UART): WRONG_START_BYTE (06) for stray
    // bytes, BUS_OVER_RUN_ERROR (07) for a request sent while an answer was going out,
    // RECEIVE_CHARACTER_TIMEOUT (0A) for a stalled request.
    uint64_t error_answers = 0;
};

class UartFace {
  public:
    // Throws FaceError (for instance when the link already exists).
    UartFace(std::shared_ptr<VirtualChip> chip, UartFaceOptions options);
    ~UartFace();
    UartFace(const UartFace&) = delete;
    UartFace& operator=(const UartFace&) = delete;

    const std::string& slavePath() const { return pty_.slavePath(); }
    const std::string& link() const { return options_.link; }
    PortSettings portSettings() const;
    // Extra silence before a response's header and between its header and its data.
    void setResponseDelays(std::chrono::milliseconds before_header,
                           std::chrono::milliseconds before_data);
    // The next `count` responses start `delay` late (after the driver may have given up).
    void delayNextResponses(std::chrono::milliseconds delay, int count);
    // The next `count` responses are preceded by a stray byte, as line noise would.
    void noiseBeforeNextResponses(int count);
    // Removes or restores the symlink, as a serial adapter that is unplugged and plugged.
    void setLinkVisible(bool visible);
    UartStats stats() const;
    void resetStats();

  private:
    using Clock = std::chrono::steady_clock;
    void serve();
    void answer(const UartRequest& request);
    bool send(UartResponse response, Clock::time_point request_end);
    // Sleeps until `deadline`, taking in what the driver sends meanwhile; false when the
    // face is stopping.
    bool waitUntil(Clock::time_point deadline);
    // Reads what the pty holds into the parser; false when the pty broke.
    bool receive();
    // With the chip's realistic UART: stray bytes, a request that begins while an answer
    // goes out, and a request whose rest stalls are answered with a status, as a chip does.
    bool realistic() const;
    void sendStatus(uint8_t status);
    void answerGarbage(std::size_t runs);
    bool waitWritable();
    std::chrono::nanoseconds byteTime() const;

    std::shared_ptr<VirtualChip> chip_;
    UartFaceOptions options_;
    Pty pty_;
    UniqueFd stop_event_;
    mutable std::mutex mutex_;
    std::chrono::milliseconds header_delay_{0};
    std::chrono::milliseconds data_delay_{0};
    std::chrono::milliseconds late_delay_{0};
    int late_responses_ = 0;
    int noisy_responses_ = 0;
    UartStats stats_;
    UartRequestParser parser_;
    // When the last byte of the previous response has left the line.
    Clock::time_point line_free_{};
    bool stopping_ = false;
    std::thread thread_;
};

// Bits per second of a termios speed constant; 0 for B0 or an unknown constant.
unsigned baudOf(speed_t speed);

}  // namespace bno055sim
