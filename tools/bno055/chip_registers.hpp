// SPDX-License-Identifier: MIT
// The chip's registers that the tool reads by address (datasheet 4.2, 4.3), named as the
// datasheet names them. Addresses are on page 0 unless the comment says page 1; field
// values sit right beneath their register. Everything else goes through the driver's API.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bno055tool::reg {

// The chip's I2C address is chosen by its COM3 pin.
constexpr uint8_t I2C_ADDRESS_COM3_LOW = 0x28;
constexpr uint8_t I2C_ADDRESS_COM3_HIGH = 0x29;

// Each page holds registers 0x00 .. 0x7F.
constexpr std::size_t REGISTERS_PER_PAGE = 0x80;

// Identification: CHIP_ID .. BL_REV_ID never change; the IDs are what a BNO055 answers.
constexpr uint8_t CHIP_ID = 0x00;
constexpr uint8_t CHIP_ID_BNO055 = 0xA0;
constexpr uint8_t ACC_ID = 0x01;
constexpr uint8_t ACC_ID_BNO055 = 0xFB;
constexpr uint8_t MAG_ID = 0x02;
constexpr uint8_t MAG_ID_BNO055 = 0x32;
constexpr uint8_t GYR_ID = 0x03;
constexpr uint8_t GYR_ID_BNO055 = 0x0F;
constexpr uint8_t SW_REV_ID_LSB = 0x04;
constexpr uint8_t BL_REV_ID = 0x06;
constexpr uint8_t PAGE_ID = 0x07;  // on both pages

// Output data. Every 16-bit value is little-endian, two's complement.
constexpr uint8_t ACC_DATA_X_LSB = 0x08;
constexpr uint8_t MAG_DATA_X_LSB = 0x0E;
constexpr uint8_t GYR_DATA_X_LSB = 0x14;
constexpr uint8_t EUL_HEADING_LSB = 0x1A;
constexpr uint8_t QUA_DATA_W_LSB = 0x20;
constexpr uint8_t LIA_DATA_X_LSB = 0x28;
constexpr uint8_t GRV_DATA_X_LSB = 0x2E;
constexpr uint8_t TEMP = 0x34;
constexpr uint8_t CALIB_STAT = 0x35;

// Status.
constexpr uint8_t ST_RESULT = 0x36;
constexpr uint8_t ST_RESULT_ALL_PASSED = 0x0F;  // ST_ACC, ST_MAG, ST_GYR, ST_MCU
constexpr uint8_t INT_STA = 0x37;
constexpr uint8_t SYS_CLK_STATUS = 0x38;
constexpr uint8_t SYS_CLK_STATUS_ST_MAIN_CLK = 0x01;  // set while the main clock is configured
constexpr uint8_t SYS_STATUS = 0x39;
constexpr uint8_t SYS_STATUS_SYSTEM_ERROR = 0x01;
constexpr uint8_t SYS_ERR = 0x3A;

// Configuration.
constexpr uint8_t UNIT_SEL = 0x3B;
constexpr uint8_t UNIT_SEL_SI_DPS_DEG_CELSIUS = 0x00;  // m/s², dps, degrees, °C, Windows
constexpr uint8_t UNIT_SEL_ACC_MG = 0x01;
constexpr uint8_t UNIT_SEL_GYR_RPS = 0x02;
constexpr uint8_t UNIT_SEL_EUL_RAD = 0x04;
constexpr uint8_t UNIT_SEL_TEMP_F = 0x10;
constexpr uint8_t UNIT_SEL_ORI_ANDROID = 0x80;
constexpr uint8_t OPR_MODE = 0x3D;
constexpr uint8_t OPR_MODE_MASK = 0x0F;  // the mode; the upper bits are reserved
constexpr uint8_t PWR_MODE = 0x3E;
constexpr uint8_t SYS_TRIGGER = 0x3F;
constexpr uint8_t SYS_TRIGGER_CLK_SEL = 0x80;  // set: the board's external crystal
constexpr uint8_t TEMP_SOURCE = 0x40;
// The chip axis (0 x, 1 y, 2 z) of output x in bits 1-0, of y in bits 3-2, of z in bits 5-4.
constexpr uint8_t AXIS_MAP_CONFIG = 0x41;
constexpr int AXIS_MAP_CONFIG_BITS_PER_AXIS = 2;
constexpr uint8_t AXIS_MAP_CONFIG_AXIS_MASK = 0x03;
// Negates output x with bit 2, y with bit 1 and z with bit 0.
constexpr uint8_t AXIS_MAP_SIGN = 0x42;
// The soft-iron matrix: nine 16-bit coefficients from SIC_MATRIX_LSB0.
constexpr uint8_t SIC_MATRIX_LSB0 = 0x43;
constexpr int SIC_MATRIX_COEFFICIENTS = 9;

// Calibration offsets and radii, ACC_OFFSET_X_LSB .. MAG_RADIUS_MSB.
constexpr uint8_t ACC_OFFSET_X_LSB = 0x55;
constexpr uint8_t MAG_OFFSET_X_LSB = 0x5B;
constexpr uint8_t GYR_OFFSET_X_LSB = 0x61;
constexpr uint8_t ACC_RADIUS_LSB = 0x67;

// Page 1: the chip's 16-byte serial number.
constexpr uint8_t UNIQUE_ID_FIRST = 0x50;
constexpr std::size_t UNIQUE_ID_LEN = 16;

}  // namespace bno055tool::reg
