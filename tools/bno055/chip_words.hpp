// SPDX-License-Identifier: MIT
// The chip's register values in words, as the datasheet names them: operating and power
// modes, SYS_STATUS, SYS_ERR, the self-test bits, UNIT_SEL and the axis placements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bno055.hpp"

namespace bno055tool {

std::string hex(unsigned value, int digits = 2);

// "NDOF", "IMU", "CONFIGMODE"; unknown values as "reserved (0x0D)".
std::string modeName(uint8_t value);
// Accepts the datasheet's names and the driver's (CONFIG, CONFIGMODE, IMU, IMUPLUS, ...),
// any letter case, or a number 0..12.
std::optional<tarvik::OpMode> parseMode(const std::string& text);
// The accepted names, for --help.
std::string modeNames();

std::string powerModeName(uint8_t value);
std::string systemStatusText(uint8_t value);
std::string systemErrorText(uint8_t value);

// The four self-test results of ST_RESULT, in bit order.
struct SelfTestPart {
    const char* sensor;  // "accelerometer", "magnetometer", "gyroscope", "microcontroller"
    bool passed;
};
std::vector<SelfTestPart> selfTestParts(uint8_t st_result);
bool selfTestPassed(uint8_t st_result);

// UNIT_SEL decoded: each quantity's unit.
struct Units {
    std::string acceleration;
    std::string angular_rate;
    std::string euler;
    std::string temperature;
    std::string orientation;  // "Windows" or "Android"
};
Units decodeUnits(uint8_t unit_sel);

// "P0".."P7" for a datasheet placement, or empty for any other pair of bytes.
std::string placementName(uint8_t axis_map_config, uint8_t axis_map_sign);
// Index 0..7 of "P0".."P7" (any letter case).
std::optional<int> parsePlacement(const std::string& text);
tarvik::AxisMapConfig placementConfig(int index);
tarvik::AxisMapSign placementSign(int index);

}  // namespace bno055tool
