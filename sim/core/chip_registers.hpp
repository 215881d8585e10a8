// SPDX-License-Identifier: MIT
// The virtual chip's own register map, written from the BNO055 datasheet. It is private
// to the simulator: the driver keeps a separate map, so a wrong address in either one
// shows up as a failing test instead of agreeing with itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bno055sim::chipmap {

// The register address is one byte; the chip decodes 0x00..0x7F on each page and every
// other address reads as zero.
constexpr std::size_t kAddressSpace = 256;
constexpr uint8_t kPageCount = 2;

// Present on both pages and selecting between them.
constexpr uint8_t PAGE_ID = 0x07;

namespace page0 {
constexpr uint8_t CHIP_ID = 0x00;
constexpr uint8_t ACC_ID = 0x01;
constexpr uint8_t MAG_ID = 0x02;
constexpr uint8_t GYR_ID = 0x03;
constexpr uint8_t SW_REV_ID_LSB = 0x04;
constexpr uint8_t SW_REV_ID_MSB = 0x05;
constexpr uint8_t BL_REV_ID = 0x06;

// Output registers, each 16-bit value little-endian (LSB at the lower address).
constexpr uint8_t ACC_DATA_X_LSB = 0x08;
constexpr uint8_t MAG_DATA_X_LSB = 0x0E;
constexpr uint8_t GYR_DATA_X_LSB = 0x14;
constexpr uint8_t EUL_HEADING_LSB = 0x1A;
constexpr uint8_t EUL_ROLL_LSB = 0x1C;
constexpr uint8_t EUL_PITCH_LSB = 0x1E;
constexpr uint8_t QUA_DATA_W_LSB = 0x20;
constexpr uint8_t LIA_DATA_X_LSB = 0x28;
constexpr uint8_t GRV_DATA_X_LSB = 0x2E;
constexpr uint8_t TEMP = 0x34;
constexpr uint8_t OUTPUT_FIRST = ACC_DATA_X_LSB;
constexpr uint8_t OUTPUT_LAST = TEMP;
constexpr std::size_t OUTPUT_SIZE = OUTPUT_LAST - OUTPUT_FIRST + 1;

constexpr uint8_t CALIB_STAT = 0x35;
constexpr uint8_t ST_RESULT = 0x36;
constexpr uint8_t INT_STA = 0x37;
constexpr uint8_t SYS_CLK_STATUS = 0x38;
constexpr uint8_t SYS_STATUS = 0x39;
constexpr uint8_t SYS_ERR = 0x3A;
constexpr uint8_t UNIT_SEL = 0x3B;
constexpr uint8_t OPR_MODE = 0x3D;
constexpr uint8_t PWR_MODE = 0x3E;
constexpr uint8_t SYS_TRIGGER = 0x3F;
constexpr uint8_t TEMP_SOURCE = 0x40;
constexpr uint8_t AXIS_MAP_CONFIG = 0x41;
constexpr uint8_t AXIS_MAP_SIGN = 0x42;

// Offsets and radii used by the fusion processor: ACC_OFFSET_X_LSB .. MAG_RADIUS_MSB.
constexpr uint8_t ACC_OFFSET_X_LSB = 0x55;
constexpr uint8_t MAG_RADIUS_MSB = 0x6A;
constexpr std::size_t OFFSET_BLOCK_SIZE = MAG_RADIUS_MSB - ACC_OFFSET_X_LSB + 1;
}  // namespace page0

namespace page1 {
constexpr uint8_t ACC_CONFIG = 0x08;
constexpr uint8_t MAG_CONFIG = 0x09;
constexpr uint8_t GYR_CONFIG_0 = 0x0A;
constexpr uint8_t GYR_CONFIG_1 = 0x0B;
constexpr uint8_t ACC_SLEEP_CONFIG = 0x0C;
constexpr uint8_t GYR_SLEEP_CONFIG = 0x0D;
constexpr uint8_t INT_MSK = 0x0F;
constexpr uint8_t INT_EN = 0x10;
constexpr uint8_t ACC_AM_THRES = 0x11;
constexpr uint8_t ACC_INT_SETTINGS = 0x12;
constexpr uint8_t ACC_HG_DURATION = 0x13;
constexpr uint8_t ACC_HG_THRES = 0x14;
constexpr uint8_t ACC_NM_THRES = 0x15;
constexpr uint8_t ACC_NM_SET = 0x16;
constexpr uint8_t GYR_INT_SETTING = 0x17;
constexpr uint8_t GYR_HR_X_SET = 0x18;
constexpr uint8_t GYR_DUR_X = 0x19;
constexpr uint8_t GYR_HR_Y_SET = 0x1A;
constexpr uint8_t GYR_DUR_Y = 0x1B;
constexpr uint8_t GYR_HR_Z_SET = 0x1C;
constexpr uint8_t GYR_DUR_Z = 0x1D;
constexpr uint8_t GYR_AM_THRES = 0x1E;
constexpr uint8_t GYR_AM_SET = 0x1F;
// Sensor and interrupt settings, ACC_Config .. GYR_AM_SET.
constexpr uint8_t SENSOR_CONFIG_FIRST = 0x08;
constexpr uint8_t SENSOR_CONFIG_LAST = 0x1F;
constexpr uint8_t UNIQUE_ID_FIRST = 0x50;
constexpr uint8_t UNIQUE_ID_LAST = 0x5F;
}  // namespace page1

// Power-on values.
constexpr uint8_t CHIP_ID_VALUE = 0xA0;
constexpr uint8_t ACC_ID_VALUE = 0xFB;
constexpr uint8_t MAG_ID_VALUE = 0x32;
constexpr uint8_t GYR_ID_VALUE = 0x0F;
// Software 3.11, what parts in the field usually carry (also 3.14).
constexpr uint8_t SW_REV_ID_LSB_VALUE = 0x11;
constexpr uint8_t SW_REV_ID_MSB_VALUE = 0x03;
constexpr uint8_t ST_RESULT_ALL_PASSED = 0x0F;  // MCU, gyro, mag and accel self-tests
constexpr uint8_t UNIT_SEL_POWER_ON = 0x80;     // Android orientation, SI units
constexpr uint8_t AXIS_MAP_CONFIG_POWER_ON = 0x24;
constexpr uint8_t AXIS_MAP_SIGN_POWER_ON = 0x00;
// Page 1: sensor settings (used as given in the fusion modes, where the chip sets them
// itself) and the motion-interrupt settings, all at the datasheet's reset values.
constexpr uint8_t ACC_CONFIG_POWER_ON = 0x0D;    // ±4 g, 62.5 Hz, normal power
constexpr uint8_t MAG_CONFIG_POWER_ON = 0x6D;    // 20 Hz, regular preset, forced mode
constexpr uint8_t GYR_CONFIG_0_POWER_ON = 0x38;  // ±2000 dps, 32 Hz bandwidth
constexpr uint8_t GYR_CONFIG_1_POWER_ON = 0x00;  // normal power
constexpr uint8_t ACC_SLEEP_CONFIG_POWER_ON = 0x00;
constexpr uint8_t GYR_SLEEP_CONFIG_POWER_ON = 0x00;
constexpr uint8_t INT_MSK_POWER_ON = 0x00;  // no interrupt routed to the INT pin
constexpr uint8_t INT_EN_POWER_ON = 0x00;   // no interrupt enabled
constexpr uint8_t ACC_AM_THRES_POWER_ON = 0x14;
constexpr uint8_t ACC_INT_SETTINGS_POWER_ON = 0x03;  // any-motion over 4 samples, no axis on
constexpr uint8_t ACC_HG_DURATION_POWER_ON = 0x0F;
constexpr uint8_t ACC_HG_THRES_POWER_ON = 0xC0;
constexpr uint8_t ACC_NM_THRES_POWER_ON = 0x0A;
constexpr uint8_t ACC_NM_SET_POWER_ON = 0x0B;
constexpr uint8_t GYR_INT_SETTING_POWER_ON = 0x00;
constexpr uint8_t GYR_HR_SET_POWER_ON = 0x01;  // each axis
constexpr uint8_t GYR_DUR_POWER_ON = 0x19;     // each axis
constexpr uint8_t GYR_AM_THRES_POWER_ON = 0x04;
constexpr uint8_t GYR_AM_SET_POWER_ON = 0x0A;

// UNIT_SEL bits.
constexpr uint8_t UNIT_SEL_ACC_MG = 0x01;
constexpr uint8_t UNIT_SEL_GYR_RPS = 0x02;
constexpr uint8_t UNIT_SEL_EUL_RAD = 0x04;
constexpr uint8_t UNIT_SEL_ORI_ANDROID = 0x80;

// SYS_TRIGGER bits. Only CLK_SEL is stored; the others are triggers that clear themselves.
constexpr uint8_t SYS_TRIGGER_RST_SYS = 0x20;
constexpr uint8_t SYS_TRIGGER_RST_INT = 0x40;  // lowers INT and clears INT_STA (datasheet 3.8)
constexpr uint8_t SYS_TRIGGER_CLK_SEL = 0x80;

// Interrupt sources: the same bit in INT_EN and INT_MSK (page 1) and INT_STA (page 0).
// Datasheet 3.8 (bit positions from the register map, not confirmed by its text).
constexpr uint8_t INT_ACC_NM = 0x80;  // slow or no motion
constexpr uint8_t INT_ACC_AM = 0x40;
constexpr uint8_t INT_ACC_HIGH_G = 0x20;
constexpr uint8_t INT_GYR_HIGH_RATE = 0x08;
constexpr uint8_t INT_GYR_AM = 0x04;

// PWR_MODE values; 0x03 is reserved.
constexpr uint8_t PWR_MODE_NORMAL = 0x00;
constexpr uint8_t PWR_MODE_HIGHEST = 0x02;

// OPR_MODE values. Bits 7-4 are reserved.
enum class OperatingMode : uint8_t {
    Config = 0x00,
    AccOnly = 0x01,
    MagOnly = 0x02,
    GyroOnly = 0x03,
    AccMag = 0x04,
    AccGyro = 0x05,
    MagGyro = 0x06,
    Amg = 0x07,
    ImuPlus = 0x08,
    Compass = 0x09,
    M4g = 0x0A,
    NdofFmcOff = 0x0B,
    Ndof = 0x0C,
};
constexpr uint8_t OPR_MODE_MASK = 0x0F;

// SYS_STATUS values the model reports: idle in CONFIGMODE, then by the kind of mode.
constexpr uint8_t SYSTEM_IDLE = 0x00;
constexpr uint8_t SYSTEM_FUSION_RUNNING = 0x05;
constexpr uint8_t SYSTEM_RUNNING_WITHOUT_FUSION = 0x06;
constexpr uint8_t OPR_MODE_HIGHEST = 0x0C;

// The chip needs this long to enter an operating mode, and to get back to CONFIGMODE.
constexpr std::chrono::milliseconds kSwitchIntoOperatingMode{7};
constexpr std::chrono::milliseconds kSwitchIntoConfigMode{19};

// How a register reacts to a bus write.
enum class Access {
    Reserved,    // reads 0, writes ignored
    ReadOnly,    // writes acknowledged and ignored
    ReadWrite,   // writable in every mode
    ConfigOnly,  // writable in CONFIGMODE only; elsewhere acknowledged and ignored
};

constexpr Access accessOf(uint8_t page, uint8_t reg) {
    if (reg == PAGE_ID) return Access::ReadWrite;
    if (page == 0) {
        if (reg <= page0::BL_REV_ID) return Access::ReadOnly;
        if (reg >= page0::OUTPUT_FIRST && reg <= page0::SYS_ERR) return Access::ReadOnly;
        if (reg == page0::UNIT_SEL) return Access::ConfigOnly;
        if (reg >= page0::OPR_MODE && reg <= page0::SYS_TRIGGER) return Access::ReadWrite;
        if (reg >= page0::TEMP_SOURCE && reg <= page0::AXIS_MAP_SIGN) return Access::ConfigOnly;
        if (reg >= page0::ACC_OFFSET_X_LSB && reg <= page0::MAG_RADIUS_MSB) {
            return Access::ConfigOnly;
        }
        return Access::Reserved;
    }
    // Only INT_MSK, INT_EN and OPR_MODE take writes outside CONFIGMODE (datasheet 3.3).
    if (reg == page1::INT_MSK || reg == page1::INT_EN) return Access::ReadWrite;
    if (reg >= page1::SENSOR_CONFIG_FIRST && reg <= page1::SENSOR_CONFIG_LAST) {
        return Access::ConfigOnly;
    }
    if (reg >= page1::UNIQUE_ID_FIRST && reg <= page1::UNIQUE_ID_LAST) return Access::ReadOnly;
    return Access::Reserved;
}

}  // namespace bno055sim::chipmap
