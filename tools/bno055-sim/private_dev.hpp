// SPDX-License-Identifier: MIT
// For `run --i2c-bus N`: in the private mount namespace (private_mounts.hpp), /dev becomes
// an overlay of the host's /dev, so the i2c-dev file can be created as /dev/i2c-N, where
// i2c-tools and SMBus libraries look for bus N, without touching the host's /dev. Device
// nodes and the mounts below /dev (pts, shm...) stay as they are.
#pragma once

#include <string>

namespace bno055sim::tool {

class PrivateDevDirectory {
  public:
    // Call enterPrivateMountNamespace() first. Throws FaceError(Unavailable) when the
    // overlay is not allowed.
    PrivateDevDirectory();
    ~PrivateDevDirectory();
    PrivateDevDirectory(const PrivateDevDirectory&) = delete;
    PrivateDevDirectory& operator=(const PrivateDevDirectory&) = delete;

    // Where i2c-dev puts bus `number`.
    static std::string busPath(unsigned number);
};

}  // namespace bno055sim::tool
