// SPDX-License-Identifier: MIT
// Where the tool looks at the system: /dev, /proc, /sys and /etc. BNO055_TOOL_ROOT, when
// set, is put before each of them, so that the tests can lay out a board of their own.
#pragma once

#include <string>
#include <vector>

namespace bno055tool {

// `path` ("/dev/i2c-1") under the root.
std::string systemPath(const std::string& path);
// The files matching a glob pattern ("/dev/i2c-*") under the root, in natural order
// (i2c-2 before i2c-10); the names are given without the root.
std::vector<std::string> systemGlob(const std::string& pattern);
// A file's whole content, or empty when it cannot be read.
std::string readSystemFile(const std::string& path);

}  // namespace bno055tool
