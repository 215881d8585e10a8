// SPDX-License-Identifier: MIT
// The mount namespace that `run --gpio` and `run --i2c-bus` give the command: a copy of the
// host's mounts with private propagation, so what bno055-sim mounts in it is seen by this
// process and the command it runs only, and vanishes with them.
#pragma once

namespace bno055sim::tool {

// Leaves the host's mount namespace for a private copy. Must be called before any thread
// starts (unshare(CLONE_NEWNS) refuses a process with threads). Throws
// FaceError(Unavailable) when a mount namespace is not allowed.
void enterPrivateMountNamespace();

}  // namespace bno055sim::tool
