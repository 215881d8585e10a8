// SPDX-License-Identifier: MIT
// A serial port played by a pseudo-terminal: the driver opens the slave side by its path,
// the test speaks for the chip on the master side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik_test {

// A pseudo-terminal plays the serial port: the driver opens the slave side, the test keeps
// the master (the chip's end of the wire) and one slave descriptor of its own for reading
// the line settings, which the two sides share.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return;
        }
        slave_path_ = ptsname(master_);
        slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal() {
        if (slave_ >= 0) {
            ::close(slave_);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ready() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& slavePath() const { return slave_path_; }
    termios settings() const {
        termios attributes{};
        tcgetattr(slave_, &attributes);
        return attributes;
    }
    // Bytes from the chip to the driver.
    bool send(const std::vector<uint8_t>& bytes) const {
        return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Up to `count` bytes the driver sent, waiting at most `timeout_ms` for each chunk.
    std::vector<uint8_t> receive(std::size_t count, int timeout_ms) const {
        std::vector<uint8_t> bytes;
        while (bytes.size() < count) {
            pollfd waiting{master_, POLLIN, 0};
            if (poll(&waiting, 1, timeout_ms) <= 0 || !(waiting.revents & POLLIN)) {
                break;
            }
            uint8_t chunk[64];
            const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

}  // namespace tarvik_test
