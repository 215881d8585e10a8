// SPDX-License-Identifier: MIT
// Encodes a physical sample into the 45 output registers ACC_DATA_X_LSB .. TEMP, the way
// the chip does for its operating mode, unit selection and axis placement.
#pragma once

#include <array>
#include <cstdint>

#include "chip_registers.hpp"
#include "motion_model.hpp"

namespace bno055sim {

using OutputBytes = std::array<uint8_t, chipmap::page0::OUTPUT_SIZE>;

struct OutputSettings {
    uint8_t operating_mode = 0;  // OPR_MODE bits 3-0 of the mode in effect
    uint8_t unit_sel = chipmap::UNIT_SEL_POWER_ON;
    uint8_t axis_map_config = chipmap::AXIS_MAP_CONFIG_POWER_ON;
    uint8_t axis_map_sign = chipmap::AXIS_MAP_SIGN_POWER_ON;
};

// Which outputs an operating mode fills; the others read zero.
struct ActiveOutputs {
    bool accel = false;
    bool mag = false;
    bool gyro = false;
    bool fusion = false;  // Euler, quaternion, linear acceleration, gravity
    bool temperature = false;
};
ActiveOutputs activeOutputs(uint8_t operating_mode);

// The samples behind each group of outputs: a group the chip has not refreshed since an
// earlier instant shows that instant's values (output_rates.hpp).
struct OutputSamples {
    PhysicalSample accel;
    PhysicalSample mag;
    PhysicalSample gyro;
    PhysicalSample fusion;  // Euler, quaternion, linear acceleration, gravity
    int8_t temperature = kDefaultTemperature;
};

OutputBytes encodeOutputs(const OutputSamples& samples, const OutputSettings& settings);

}  // namespace bno055sim
