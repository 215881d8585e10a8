// SPDX-License-Identifier: MIT
// Every named register of pages 0 and 1 with its datasheet name, for `dump`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bno055tool {

struct NamedRegister {
    uint8_t page;
    uint8_t address;
    std::string name;
};

// In page, then address order.
const std::vector<NamedRegister>& registerTable();

}  // namespace bno055tool
