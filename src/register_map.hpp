// SPDX-License-Identifier: MIT
// The BNO055 register map as the datasheet names it. Addresses are on page 0 unless
// the comment says page 1; field values sit right beneath their register.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik::reg {

// Identification and paging.
constexpr uint8_t CHIP_ID = 0x00;
constexpr uint8_t CHIP_ID_BNO055 = 0xA0;
constexpr uint8_t PAGE_ID = 0x07;
constexpr uint8_t PAGE_0 = 0x00;
constexpr uint8_t PAGE_1 = 0x01;

// Sensor configuration, page 1 (writable in CONFIGMODE only).
constexpr uint8_t ACC_CONFIG = 0x08;
constexpr uint8_t ACC_CONFIG_4G_1000HZ_NORMAL = 0x1D;
constexpr uint8_t GYR_CONFIG_0 = 0x0A;
constexpr uint8_t GYR_CONFIG_0_2000DPS_523HZ = 0x00;
constexpr uint8_t GYR_CONFIG_1 = 0x0B;
constexpr uint8_t GYR_CONFIG_1_NORMAL = 0x00;

// Motion interrupts, page 1 (datasheet 3.8, 4.4). INT_MSK and INT_EN take writes in any
// mode, the settings from ACC_AM_THRES on in CONFIGMODE only. Each source has the same bit
// in INT_MSK, INT_EN and INT_STA.
constexpr uint8_t INT_MSK = 0x0F;
constexpr uint8_t INT_EN = 0x10;
constexpr uint8_t ACC_AM_THRES = 0x11;
constexpr uint8_t ACC_INT_SETTINGS = 0x12;  // bits 1-0 AM duration, 4-2 AM/NM axes, 7-5 HG axes
constexpr uint8_t ACC_HG_DURATION = 0x13;
constexpr uint8_t ACC_HG_THRES = 0x14;
constexpr uint8_t ACC_NM_THRES = 0x15;
constexpr uint8_t ACC_NM_SET = 0x16;       // bit 0 no motion (1) / slow motion, 6-1 duration
constexpr uint8_t GYR_INT_SETTING = 0x17;  // bits 2-0 AM axes, 5-3 HR axes
constexpr uint8_t GYR_HR_X_SET = 0x18;     // then GYR_DUR_X, the same for y and z
constexpr uint8_t GYR_AM_THRES = 0x1E;
constexpr uint8_t GYR_AM_SET = 0x1F;  // bits 1-0 slope samples, 3-2 awake duration
constexpr std::size_t INTERRUPT_SETTINGS_LEN = GYR_AM_SET + 1 - ACC_AM_THRES;
constexpr std::size_t INTERRUPT_BLOCK_LEN = GYR_AM_SET + 1 - INT_MSK;
constexpr uint8_t INT_SOURCE_BITS = 0xEC;  // ACC_NM, ACC_AM, ACC_HIGH_G, GYR_HIGH_RATE, GYR_AM

// Output data, page 0. Every 16-bit value is little-endian, two's complement.
constexpr uint8_t ACC_DATA_X_LSB = 0x08;
constexpr uint8_t MAG_DATA_X_LSB = 0x0E;
constexpr uint8_t GYR_DATA_X_LSB = 0x14;
constexpr uint8_t EUL_HEADING_LSB = 0x1A;
constexpr uint8_t QUA_DATA_W_LSB = 0x20;
constexpr uint8_t LIA_DATA_X_LSB = 0x28;
constexpr uint8_t GRV_DATA_X_LSB = 0x2E;
constexpr uint8_t TEMP = 0x34;
constexpr uint8_t CALIB_STAT = 0x35;
constexpr uint8_t INT_STA = 0x37;  // the sources that fired; cleared by the read

// Bursts: registers 0x08..0x19 (raw sensors) and 0x08..0x34 (every output).
constexpr uint8_t RAW_BURST_FIRST = ACC_DATA_X_LSB;
constexpr std::size_t RAW_BURST_LEN = GYR_DATA_X_LSB + 6 - ACC_DATA_X_LSB;
constexpr uint8_t ALL_BURST_FIRST = ACC_DATA_X_LSB;
constexpr std::size_t ALL_BURST_LEN = TEMP + 1 - ACC_DATA_X_LSB;
static_assert(RAW_BURST_LEN == 18, "raw burst covers accel, mag and gyro");
static_assert(ALL_BURST_LEN == 45, "full burst stops before CALIB_STAT");

// Configuration, page 0.
constexpr uint8_t UNIT_SEL = 0x3B;
constexpr uint8_t UNIT_SEL_SI_DPS_DEG_CELSIUS = 0x00;
constexpr uint8_t UNIT_SEL_DEFINED_BITS = 0x97;  // ORI, TEMP, EUL, GYR, ACC; the rest reserved
constexpr uint8_t OPR_MODE = 0x3D;
constexpr uint8_t OPR_MODE_CONFIG = 0x00;
constexpr uint8_t OPR_MODE_MASK = 0x0F;      // the mode; the upper bits are reserved
constexpr uint8_t FIRST_FUSION_MODE = 0x08;  // IMU, COMPASS, M4G, NDOF_FMC_OFF, NDOF
// UNIT_SEL (0x3B) to OPR_MODE (0x3D) in one read: what a reset changes and what is recorded.
constexpr uint8_t CHIP_STATE_FIRST = UNIT_SEL;
constexpr std::size_t CHIP_STATE_LEN = OPR_MODE + 1 - UNIT_SEL;
constexpr uint8_t PWR_MODE = 0x3E;
constexpr uint8_t PWR_MODE_NORMAL = 0x00;
constexpr uint8_t PWR_MODE_SUSPEND = 0x02;
constexpr uint8_t PWR_MODE_MASK = 0x03;
constexpr uint8_t SYS_TRIGGER = 0x3F;
constexpr uint8_t SYS_TRIGGER_NONE = 0x00;
constexpr uint8_t SYS_TRIGGER_RST_SYS = 0x20;
constexpr uint8_t SYS_TRIGGER_RST_INT = 0x40;  // lowers the latched INT pin
constexpr uint8_t SYS_TRIGGER_CLK_SEL = 0x80;
constexpr uint8_t AXIS_MAP_CONFIG = 0x41;
constexpr uint8_t AXIS_MAP_CONFIG_P1 = 0x24;
constexpr uint8_t AXIS_MAP_SIGN = 0x42;
constexpr uint8_t AXIS_MAP_SIGN_P1 = 0x00;

// Calibration offsets and radii, ACC_OFFSET_X_LSB .. MAG_RADIUS_MSB.
constexpr uint8_t ACC_OFFSET_X_LSB = 0x55;
constexpr uint8_t MAG_RADIUS_MSB = 0x6A;
constexpr std::size_t OFFSET_BLOCK_LEN = MAG_RADIUS_MSB + 1 - ACC_OFFSET_X_LSB;
static_assert(OFFSET_BLOCK_LEN == 22, "offset block is 22 bytes");

// Identification, health and self-test, page 0.
constexpr uint8_t ACC_ID = 0x01;
constexpr uint8_t BL_REV_ID = 0x06;
constexpr std::size_t REVISION_BLOCK_LEN = BL_REV_ID + 1 - CHIP_ID;
constexpr uint8_t ST_RESULT = 0x36;
constexpr uint8_t SYS_CLK_STATUS = 0x38;
constexpr uint8_t SYS_STATUS = 0x39;
constexpr uint8_t SYS_STATUS_EXECUTING_SELF_TEST = 0x04;
constexpr uint8_t SYS_ERR = 0x3A;
constexpr std::size_t SYSTEM_STATUS_BLOCK_LEN = SYS_ERR + 1 - SYS_CLK_STATUS;
constexpr uint8_t SYS_TRIGGER_SELF_TEST = 0x01;
// UNIT_SEL .. AXIS_MAP_SIGN, read in one block when attaching to a running chip.
constexpr std::size_t MODE_BLOCK_LEN = AXIS_MAP_SIGN + 1 - UNIT_SEL;

}  // namespace tarvik::reg

// UART register protocol framing.
namespace tarvik::uart {
constexpr uint8_t START = 0xAA;
constexpr uint8_t OP_WRITE = 0x00;
constexpr uint8_t OP_READ = 0x01;
constexpr uint8_t READ_RESPONSE = 0xBB;
constexpr uint8_t STATUS_RESPONSE = 0xEE;
// Status bytes after 0xEE (datasheet 4.7). Only WRITE_SUCCESS acknowledges anything; the
// chip answers every refused read or write, and every garbled request, with one of the others.
constexpr uint8_t STATUS_WRITE_SUCCESS = 0x01;
constexpr uint8_t STATUS_READ_FAIL = 0x02;
constexpr uint8_t STATUS_WRITE_FAIL = 0x03;
constexpr uint8_t STATUS_REGMAP_INVALID_ADDRESS = 0x04;
constexpr uint8_t STATUS_REGMAP_WRITE_DISABLED = 0x05;
constexpr uint8_t STATUS_WRONG_START_BYTE = 0x06;
// The chip's processor is busy (most often with the fusion, as a magnetometer sample comes
// in) or a request came while it was still answering; it clears by itself.
constexpr uint8_t STATUS_BUS_OVER_RUN_ERROR = 0x07;
constexpr uint8_t STATUS_MAX_LENGTH_ERROR = 0x08;
constexpr uint8_t STATUS_MIN_LENGTH_ERROR = 0x09;
constexpr uint8_t STATUS_RECEIVE_CHARACTER_TIMEOUT = 0x0A;
constexpr std::size_t HEADER_LEN = 4;
constexpr std::size_t RESPONSE_HEADER_LEN = 2;
// One-shot block writes refuse more data bytes than this.
constexpr std::size_t MAX_RAW_BLOCK = 31;
}  // namespace tarvik::uart
