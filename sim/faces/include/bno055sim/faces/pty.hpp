// SPDX-License-Identifier: MIT
// A fresh pseudo-terminal pair. The master is the chip's end of the line; one descriptor of
// the slave stays open for the pair's lifetime, because reads on a master whose slave has
// no open descriptor fail with EIO between the driver's opens. The master is left in the
// terminal's default mode: on Linux it shares the slave's settings, and setting it raw
// would hide a driver that forgets raw mode.
#pragma once

#include <string>

#include "bno055sim/faces/unique_fd.hpp"

namespace bno055sim {

class Pty {
  public:
    // Throws FaceError.
    Pty();

    // Non-blocking master descriptor.
    int master() const { return master_.get(); }
    // /dev/pts/N, what the driver opens.
    const std::string& slavePath() const { return slave_path_; }

  private:
    UniqueFd master_;
    UniqueFd slave_;
    std::string slave_path_;
};

}  // namespace bno055sim
