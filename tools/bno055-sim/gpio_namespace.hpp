// SPDX-License-Identifier: MIT
// For `run --gpio`: in the private mount namespace (private_mounts.hpp), /sys/class becomes
// a fresh tmpfs holding an empty gpio directory, ready for the GPIO tree. Only this process
// and the command it runs see it, and it vanishes with them.
#pragma once

namespace bno055sim::tool {

class PrivateGpioNamespace {
  public:
    static constexpr const char* kGpioDirectory = "/sys/class/gpio";

    // Call enterPrivateMountNamespace() first. Throws FaceError(Unavailable) when the tmpfs
    // is not allowed.
    PrivateGpioNamespace();
    ~PrivateGpioNamespace();
    PrivateGpioNamespace(const PrivateGpioNamespace&) = delete;
    PrivateGpioNamespace& operator=(const PrivateGpioNamespace&) = delete;
};

}  // namespace bno055sim::tool
