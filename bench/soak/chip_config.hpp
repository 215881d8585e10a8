// SPDX-License-Identifier: MIT
// The configuration the driver records and must keep on the chip: operating and power
// mode, unit selection, clock source, axis placement and the 22-byte offset block, as the
// chip holds them (read with the simulator's peek, which costs no bus transfer).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim_control.hpp"

namespace soak {

using OffsetBytes = std::array<uint8_t, 22>;

struct ChipConfig {
    uint8_t operating_mode = 0;
    uint8_t power_mode = 0;
    uint8_t units = 0;
    bool external_crystal = false;
    uint8_t axis_map_config = 0;
    uint8_t axis_map_sign = 0;
    OffsetBytes offsets{};

    bool operator==(const ChipConfig& other) const;
    bool operator!=(const ChipConfig& other) const { return !(*this == other); }
};

ChipConfig readChipConfig(SimControl& control);

// "" when equal, otherwise e.g. "mode 0x00 (want 0x0c), axis sign 0x00 (want 0x07)".
std::string configDifferences(const ChipConfig& expected, const ChipConfig& actual);

// One line: "mode 0x0c power 0x00 units 0x00 crystal ext axis 0x21/0x07 offsets 0c00...".
std::string describeConfig(const ChipConfig& config);

std::string hexBytes(const OffsetBytes& bytes);

}  // namespace soak
