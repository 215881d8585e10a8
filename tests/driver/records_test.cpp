// SPDX-License-Identifier: MIT
// The plain values that pass between the driver and its callers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

#include "bno055.hpp"

namespace {

using tarvik::AxisMapConfig;
using tarvik::AxisMapSign;
using tarvik::CalibrationStatus;
using tarvik::OpMode;

// One row of the table: four levels and the answer expected for them.
struct LevelsCase {
    CalibrationStatus status;
    bool fully_calibrated;
};

// The rows lower one level at a time to 2, so a check that forgets any of the four fails. The rows
// with a 4 tell equality from "at least three": {3, 3, 3, 4} has to be refused.
TEST(CalibrationStatusTest, IsFullyCalibratedOnlyWhenAllFourLevelsEqualThree) {
    const LevelsCase cases[] = {
        {{3, 3, 3, 3}, true},  {{3, 3, 3, 2}, false}, {{2, 3, 3, 3}, false}, {{3, 2, 3, 3}, false},
        {{3, 3, 2, 3}, false}, {{3, 3, 3, 4}, false}, {{4, 4, 4, 4}, false}, {{0, 0, 0, 0}, false},
    };
    for (const LevelsCase& c : cases) {
        // Names the row in a failure message. The casts to int make the levels print as numbers
        // even if they are stored in a character-sized type.
        SCOPED_TRACE(::testing::Message()
                     << "sys " << int(c.status.sys) << " gyro " << int(c.status.gyro) << " accel "
                     << int(c.status.accel) << " mag " << int(c.status.mag));
        EXPECT_EQ(c.status.isFullyCalibrated(), c.fully_calibrated);
    }
}

TEST(RecordDefaultsTest, QuaternionIsIdentityAndAllDataIsZeroWithIdentityOrientation) {
    // A const object without an initialiser compiles only if the type initialises itself, so this
    // line already checks that there are defaults. The value is 1, 0, 0, 0 because an all-zero
    // quaternion is no rotation.
    const tarvik::Quaternion q;
    EXPECT_EQ(q.w, 1.0f);
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);

    const tarvik::BNO055::AllData all;
    // Pointers let one loop check all six vectors in place, without copies.
    for (const tarvik::Vector3* v :
         {&all.accel, &all.mag, &all.gyro, &all.euler, &all.linear_accel, &all.gravity}) {
        EXPECT_EQ(v->x, 0.0f);
        EXPECT_EQ(v->y, 0.0f);
        EXPECT_EQ(v->z, 0.0f);
    }
    EXPECT_EQ(all.quat.w, 1.0f);
    EXPECT_EQ(all.quat.x, 0.0f);
    EXPECT_EQ(all.temp, 0);

    const tarvik::Diagnostics diagnostics;
    EXPECT_EQ(diagnostics.write_failures, 0u);
    EXPECT_EQ(diagnostics.read_failures, 0u);
    EXPECT_EQ(diagnostics.reconnect_attempts, 0u);
}

// Callers may fill these types by position. Swapping two fields of the same type would still
// compile and silently exchange their values, which these checks catch.
TEST(RecordDefaultsTest, AggregatesTakeTheirFieldsInDeclaredOrder) {
    const tarvik::Quaternion q{0.5f, 1.0f, 2.0f, 3.0f};
    EXPECT_EQ(q.w, 0.5f);
    EXPECT_EQ(q.z, 3.0f);
    // Each value is its own position, so a wrong field shows where it moved to: mag_offset_x is 4
    // because the three accelerometer offsets come before it.
    const tarvik::Offsets offsets{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(offsets.accel_offset_x, 1);
    EXPECT_EQ(offsets.mag_offset_x, 4);
    EXPECT_EQ(offsets.gyro_offset_z, 9);
    EXPECT_EQ(offsets.accel_radius, 10);
    EXPECT_EQ(offsets.mag_radius, 11);
}

TEST(EnumerationTest, OperatingModesAreTheOprModeBytes) {
    // Fails at compile time. The mode is held in one byte, the width of the register it is
    // compared with.
    static_assert(std::is_same_v<std::underlying_type_t<OpMode>, uint8_t>);
    const std::pair<OpMode, int> modes[] = {
        {OpMode::Config, 0},   {OpMode::AccOnly, 1}, {OpMode::MagOnly, 2},
        {OpMode::GyroOnly, 3}, {OpMode::AccMag, 4},  {OpMode::AccGyro, 5},
        {OpMode::MagGyro, 6},  {OpMode::AMG, 7},     {OpMode::IMUPlus, 8},
        {OpMode::Compass, 9},  {OpMode::M4G, 10},    {OpMode::NDOF_FMC_Off, 11},
        {OpMode::NDOF, 12},
    };
    // The values run from 0 to 12 without a gap, so an enumerator inserted in the middle would
    // shift those after it and fail here.
    for (const auto& [mode, byte] : modes) {
        EXPECT_EQ(static_cast<int>(mode), byte);
    }
}

TEST(EnumerationTest, PlacementsAreTheDatasheetAxisBytes) {
    static_assert(std::is_same_v<std::underlying_type_t<AxisMapConfig>, uint8_t>);
    static_assert(std::is_same_v<std::underlying_type_t<AxisMapSign>, uint8_t>);
    // Each placement needs both bytes. P0 and P6 share the remap 0x21 and differ only in the sign,
    // 0x04 against 0x07.
    const std::tuple<AxisMapConfig, AxisMapSign, int, int> placements[] = {
        {AxisMapConfig::P0, AxisMapSign::P0, 0x21, 0x04},
        {AxisMapConfig::P1, AxisMapSign::P1, 0x24, 0x00},
        {AxisMapConfig::P2, AxisMapSign::P2, 0x24, 0x06},
        {AxisMapConfig::P3, AxisMapSign::P3, 0x21, 0x02},
        {AxisMapConfig::P4, AxisMapSign::P4, 0x24, 0x03},
        {AxisMapConfig::P5, AxisMapSign::P5, 0x21, 0x01},
        {AxisMapConfig::P6, AxisMapSign::P6, 0x21, 0x07},
        {AxisMapConfig::P7, AxisMapSign::P7, 0x24, 0x05},
    };
    for (const auto& [config, sign, config_byte, sign_byte] : placements) {
        EXPECT_EQ(static_cast<int>(config), config_byte);
        EXPECT_EQ(static_cast<int>(sign), sign_byte);
    }
    // Placements share remap bytes; only the sign tells P1 and P2 apart.
    EXPECT_EQ(AxisMapConfig::P1, AxisMapConfig::P2);
    // Equal enumerators cannot be told apart later, so setting the remap alone does not select a
    // placement.
    EXPECT_NE(AxisMapSign::P1, AxisMapSign::P2);
}

TEST(EnumerationTest, LogLevelsAreOneByteWithFixedValues) {
    static_assert(sizeof(tarvik::LogLevel) == 1);
    // Numbering starts at 1, so a zero value is none of these three levels.
    EXPECT_EQ(static_cast<int>(tarvik::LogLevel::Info), 1);
    EXPECT_EQ(static_cast<int>(tarvik::LogLevel::Warning), 2);
    EXPECT_EQ(static_cast<int>(tarvik::LogLevel::Error), 3);
}

TEST(ImuErrorTest, IsARuntimeErrorCarryingItsMessage) {
    static_assert(std::is_base_of_v<std::runtime_error, tarvik::IMUError>);
    // Thrown as IMUError and caught as its base by reference, which keeps the object whole and
    // shows that a caller who knows only the standard type still gets the message.
    try {
        throw tarvik::IMUError("Failed to read gravity data");
    } catch (const std::runtime_error& error) {
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(error.what(), "Failed to read gravity data");
    }
}

}  // namespace
