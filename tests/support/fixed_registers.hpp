// SPDX-License-Identifier: MIT
// A Transport that answers every transfer at once from a register file in memory and never
// allocates: the driver's own cost, with no chip model or bus behind it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "bno055.hpp"

namespace tarvik_test {

class FixedRegisters final : public tarvik::Transport {
  public:
    FixedRegisters() {
        for (std::size_t i = 0; i < registers_.size(); ++i) {
            registers_[i] = static_cast<uint8_t>(i * 7);  // distinct, non-zero outputs
        }
    }
    bool open() override { return true; }
    void close() override {}
    bool write8(uint8_t reg, uint8_t value) override {
        registers_[reg] = value;
        return true;
    }
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t count) override {
        if (reg + count > kRegisters) {
            return false;
        }
        std::memcpy(&registers_[reg], data, count);
        return true;
    }
    bool read8(uint8_t reg, uint8_t& value) override {
        value = registers_[reg];
        return true;
    }
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t count) override {
        if (reg + count > kRegisters) {
            return false;
        }
        std::memcpy(buffer, &registers_[reg], count);
        return true;
    }

  private:
    static constexpr std::size_t kRegisters = 256;
    std::array<uint8_t, kRegisters> registers_{};
};

}  // namespace tarvik_test
