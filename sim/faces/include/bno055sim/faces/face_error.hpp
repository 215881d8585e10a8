// SPDX-License-Identifier: MIT
// Why a face could not be set up. Unavailable means the machine does not allow it at all
// (no /dev/fuse, no right to mount, no private mount namespace): callers such as test
// suites skip instead of failing.
#pragma once

#include <stdexcept>
#include <string>

namespace bno055sim {

class FaceError : public std::runtime_error {
  public:
    enum class Kind { Unavailable, Failed };

    FaceError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// "what: <strerror(errno)>" as a FaceError of kind Failed.
[[noreturn]] void throwSystemError(const std::string& what, int error);

}  // namespace bno055sim
