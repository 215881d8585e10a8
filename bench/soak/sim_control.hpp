// SPDX-License-Identifier: MIT
// One persistent connection to bno055-sim's control socket: the soak sends hundreds of
// commands a second (register peeks), so it keeps the connection open between them.
#pragma once

#include <cstdint>
#include <string>

namespace soak {

class SimControl {
  public:
    // Throws std::runtime_error when the socket cannot be reached.
    explicit SimControl(const std::string& socket_path);
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    // Sends one command line and returns the reply line. Throws std::runtime_error when the
    // simulator does not answer or answers "error: ...".
    std::string command(const std::string& line);
    // A page-0 or page-1 register as the chip holds it, read without a bus transfer.
    uint8_t peek(uint8_t page, uint8_t reg);

  private:
    std::string path_;
    int fd_ = -1;
    std::string pending_;
};

}  // namespace soak
