// SPDX-License-Identifier: MIT
// The control socket's client side and the pieces the server shares with it. Kept apart
// from the server so that test suites can talk to a running bno055-sim without linking
// any face.
#pragma once

#include <sys/un.h>

#include <string>

namespace bno055sim::tool {

// Throws std::runtime_error for a path that does not fit a Unix socket address.
sockaddr_un controlSocketAddress(const std::string& path);

// Sends all of `text`; false when the peer is gone or reads nothing for 10 s.
bool sendWhole(int fd, const std::string& text);

// Sends one command line and returns the reply line; throws std::runtime_error when the
// simulator cannot be reached or does not answer within 10 s.
std::string sendControlCommand(const std::string& path, const std::string& line);

}  // namespace bno055sim::tool
