// SPDX-License-Identifier: MIT
// bno055-sim's exit statuses besides the command's own (run passes that on).
#pragma once

namespace bno055sim::tool {

constexpr int kExitFailure = 1;      // bad option value, path exists, a face failed
constexpr int kExitUnavailable = 3;  // no /dev/fuse, or not allowed to mount
constexpr int kExitTimedOut = 124;   // --timeout expired (as timeout(1) reports it)
constexpr int kExitCannotRun = 126;  // the command exists but cannot be run
constexpr int kExitNotFound = 127;   // the command was not found
constexpr int kSignalBase = 128;     // the command died of signal N: 128 + N

}  // namespace bno055sim::tool
