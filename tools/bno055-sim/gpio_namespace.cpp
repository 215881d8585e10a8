// SPDX-License-Identifier: MIT
#include "gpio_namespace.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bno055sim/faces/face_error.hpp"

namespace bno055sim::tool {

namespace {

// Mounts an empty tmpfs over /sys/class and creates the gpio directory in it, for as long as the
// object lives. The mount hides the real /sys/class, so the private mount namespace must be
// entered first.
constexpr const char* kClassDirectory = "/sys/class";

[[noreturn]] void unavailable(const std::string& what) {
    throw FaceError(
        FaceError::Kind::Unavailable,
        "cannot give the command a private /sys/class/gpio: " + what + ": " + std::strerror(errno));
}

}  // namespace

PrivateGpioNamespace::PrivateGpioNamespace() {
    if (::mount("tmpfs", kClassDirectory, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") !=
        0) {
        unavailable(std::string("mounting a tmpfs on ") + kClassDirectory);
    }
    if (::mkdir(kGpioDirectory, 0755) != 0) {
        // umount2 may overwrite errno, and unavailable() builds its message from it, so mkdir's
        // error is put back.
        const int error = errno;
        ::umount2(kClassDirectory, MNT_DETACH);
        errno = error;
        unavailable(std::string("creating ") + kGpioDirectory);
    }
}

PrivateGpioNamespace::~PrivateGpioNamespace() { ::umount2(kClassDirectory, MNT_DETACH); }

}  // namespace bno055sim::tool
