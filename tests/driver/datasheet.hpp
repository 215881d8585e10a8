// SPDX-License-Identifier: MIT
// The BNO055 registers and values as the driver tests name them, taken from the chip's
// datasheet and kept apart from the driver's own register map, so that a wrong address in
// the driver shows up as a failing test rather than agreeing with itself.
#pragma once

#include <cstdint>
#include <string>

#include "trace.hpp"

namespace tarvik_test::datasheet {

// Page 0.
constexpr uint8_t CHIP_ID = 0x00;
constexpr uint8_t BNO055_CHIP_ID = 0xA0;
constexpr uint8_t PAGE_ID = 0x07;
constexpr uint8_t ACC_DATA_X_LSB = 0x08;
constexpr uint8_t MAG_DATA_X_LSB = 0x0E;
constexpr uint8_t GYR_DATA_X_LSB = 0x14;
constexpr uint8_t EUL_HEADING_LSB = 0x1A;
constexpr uint8_t QUA_DATA_W_LSB = 0x20;
constexpr uint8_t LIA_DATA_X_LSB = 0x28;
constexpr uint8_t GRV_DATA_X_LSB = 0x2E;
constexpr uint8_t TEMP = 0x34;
constexpr uint8_t CALIB_STAT = 0x35;
constexpr uint8_t UNIT_SEL = 0x3B;
constexpr uint8_t OPR_MODE = 0x3D;
constexpr uint8_t PWR_MODE = 0x3E;
constexpr uint8_t SYS_TRIGGER = 0x3F;
constexpr uint8_t AXIS_MAP_CONFIG = 0x41;
constexpr uint8_t AXIS_MAP_SIGN = 0x42;
constexpr uint8_t ACC_OFFSET_X_LSB = 0x55;
constexpr int OFFSET_BLOCK_LEN = 22;  // ACC_OFFSET_X_LSB .. MAG_RADIUS_MSB (0x6A)

// Page 1.
constexpr uint8_t ACC_CONFIG = 0x08;
constexpr uint8_t GYR_CONFIG_0 = 0x0A;
constexpr uint8_t GYR_CONFIG_1 = 0x0B;

// Values.
constexpr uint8_t PAGE_0 = 0x00;
constexpr uint8_t PAGE_1 = 0x01;
constexpr uint8_t CONFIGMODE = 0x00;
constexpr uint8_t MODE_AMG = 0x07;
constexpr uint8_t MODE_IMU = 0x08;
constexpr uint8_t MODE_NDOF = 0x0C;
constexpr uint8_t POWER_NORMAL = 0x00;
constexpr uint8_t POWER_SUSPEND = 0x02;
constexpr uint8_t RST_SYS = 0x20;
constexpr uint8_t CLK_SEL = 0x80;
constexpr uint8_t INTERNAL_OSCILLATOR = 0x00;
constexpr uint8_t UNITS_SI_DPS_DEGREES_CELSIUS = 0x00;
constexpr uint8_t ACC_4G_1000HZ_NORMAL = 0x1D;
constexpr uint8_t GYR_2000DPS_523HZ = 0x00;
constexpr uint8_t GYR_NORMAL_POWER = 0x00;
constexpr uint8_t AXIS_MAP_P1 = 0x24;  // power-on placement
constexpr uint8_t AXIS_SIGN_P1 = 0x00;

}  // namespace tarvik_test::datasheet

namespace tarvik_test {

// Trace lines of the expected sequences.
inline std::string wr(uint8_t reg, uint8_t value) { return writeLine(reg, value); }
inline std::string rd(uint8_t reg) { return readLine(reg); }
inline std::string rdBlock(uint8_t reg, std::size_t count) { return blockReadLine(reg, count); }
inline std::string failed(const std::string& line) { return line + " failed"; }
inline std::string sleepMs(double millis) {
    return "sleep " + formatMillis(std::chrono::nanoseconds(static_cast<int64_t>(millis * 1e6)));
}

}  // namespace tarvik_test
