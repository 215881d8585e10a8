// SPDX-License-Identifier: MIT
#include "bno055sim/faces/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <array>
#include <cerrno>

#include "bno055sim/faces/face_error.hpp"

namespace bno055sim {

// Builds the pair in a fixed order, master, unlock, name, slave, since each step needs the one
// before; any failure throws with that call's errno.
Pty::Pty() {
    // O_NONBLOCK makes an empty master read fail with EAGAIN, which UartFace::receive() accepts as
    // no data.
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!master_.valid()) {
        throwSystemError("cannot create a pseudo-terminal", errno);
    }
    // Until unlockpt() succeeds, opening the slave fails with EIO.
    if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
        throwSystemError("cannot unlock the pseudo-terminal", errno);
    }
    std::array<char, 128> name{};
    // Unlike ptsname(), this fills the caller's buffer, so concurrent constructions cannot
    // overwrite each other's name.
    if (::ptsname_r(master_.get(), name.data(), name.size()) != 0) {
        throwSystemError("cannot name the pseudo-terminal", errno);
    }
    slave_path_ = name.data();
    slave_.reset(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_.valid()) {
        throwSystemError("cannot open " + slave_path_, errno);
    }
}

}  // namespace bno055sim
