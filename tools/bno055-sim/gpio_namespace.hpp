// SPDX-License-Identifier: MIT
// For `run --gpio`: a private mount namespace in which /sys/class is a fresh tmpfs holding
// an empty gpio directory, ready for the GPIO tree. Only this process and the command it
// runs see it, and it vanishes with them. Must be entered before any thread starts
// (unshare(CLONE_NEWNS) refuses a process with threads).
#pragma once

namespace bno055sim::tool {

class PrivateGpioNamespace {
  public:
    static constexpr const char* kGpioDirectory = "/sys/class/gpio";

    // Throws FaceError(Unavailable) when the namespace or the tmpfs is not allowed.
    PrivateGpioNamespace();
    ~PrivateGpioNamespace();
    PrivateGpioNamespace(const PrivateGpioNamespace&) = delete;
    PrivateGpioNamespace& operator=(const PrivateGpioNamespace&) = delete;
};

}  // namespace bno055sim::tool
