// SPDX-License-Identifier: MIT
#include "private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bno055sim/faces/face_error.hpp"

namespace bno055sim::tool {

namespace {

[[noreturn]] void unavailable(const std::string& what) {
    throw FaceError(
        FaceError::Kind::Unavailable,
        "cannot give the command a private mount namespace: " + what + ": " + std::strerror(errno));
}

}  // namespace

void enterPrivateMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        unavailable("unshare(CLONE_NEWNS)");
    }
    // Private propagation: nothing mounted here may leak back to the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        unavailable("making / private");
    }
}

}  // namespace bno055sim::tool
