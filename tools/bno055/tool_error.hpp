// SPDX-License-Identifier: MIT
// The error that ends bno055 with one line on stderr and a chosen exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace bno055tool {

// An error that ends the program with one line on stderr and `code` as its status.
struct ToolError : std::runtime_error {
    ToolError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

}  // namespace bno055tool
