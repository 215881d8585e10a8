// SPDX-License-Identifier: MIT
#include "output_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>

namespace bno055sim {
namespace {
namespace p0 = chipmap::page0;

// Physical samples become the chip's output register bytes here, with no state kept between calls.
// encodeOutputs asks activeOutputs which groups the operating mode fills, picks the scales from
// the unit bits and passes vectors and orientation through the axis placement. The results go
// through putInt16, which rounds, limits and stores each value as two bytes. Temperature is the
// exception, a single byte written directly.
constexpr double kPi = 3.14159265358979323846;

// LSB per unit, by UNIT_SEL.
constexpr double kAccelLsbPerMs2 = 100.0;                          // 1 LSB = 0.01 m/s²
// Samples are in m/s², so one g, kStandardGravity, comes out as 1000.
constexpr double kAccelLsbPerMs2InMg = 1000.0 / kStandardGravity;  // 1 LSB = 1 mg
constexpr double kMagLsbPerMicroTesla = 16.0;
constexpr double kGyroLsbPerDps = 16.0;
// Samples stay in degrees per second and the factor includes the conversion to radians: 90 °/s
// gives 90 * 15.708 = 1413.7, stored as 1414.
constexpr double kGyroLsbPerDpsInRps = 900.0 * kPi / 180.0;  // 900 LSB = 1 rad/s
constexpr double kEulerLsbPerDegree = 16.0;
constexpr double kEulerLsbPerDegreeInRad = 900.0 * kPi / 180.0;
// A component of 1 becomes 16384, well inside the int16 range.
constexpr double kQuaternionLsb = 16384.0;  // 2^14 LSB = 1

void putInt16(OutputBytes& out, uint8_t reg, double value) {
    const double lo = std::numeric_limits<int16_t>::min();
    const double hi = std::numeric_limits<int16_t>::max();
    // Limiting before the cast makes large values saturate instead of wrapping: 3000 °/s at 16 LSB
    // is 48000 and is stored as 32767.
    const auto raw = static_cast<int16_t>(std::lround(std::clamp(value, lo, hi)));
    const auto bits = static_cast<uint16_t>(raw);
    // reg is a chip register address, while the array starts at OUTPUT_FIRST. The caller must pass
    // the address of a low byte whose high byte also lies within the array.
    const std::size_t index = reg - p0::OUTPUT_FIRST;
    // Low byte first, in two's complement: -2 is 0xFFFE, stored as 0xFE and then 0xFF.
    out[index] = static_cast<uint8_t>(bits & 0xFF);
    out[index + 1] = static_cast<uint8_t>(bits >> 8);
}

void putVector(OutputBytes& out, uint8_t reg, const Vec3& v, double lsb_per_unit) {
    putInt16(out, reg, v.x * lsb_per_unit);
    putInt16(out, reg + 2, v.y * lsb_per_unit);
    putInt16(out, reg + 4, v.z * lsb_per_unit);
}

}  // namespace

ActiveOutputs activeOutputs(uint8_t operating_mode) {
    // The sensors each operating mode runs, and whether fusion runs on top; indexed by
    // OPR_MODE 0x00..0x0C. Temperature is reported in every operating mode.
    // Columns: accel, mag, gyro, fusion, temperature.
    static constexpr ActiveOutputs kByMode[] = {
        {false, false, false, false, false},  // CONFIGMODE
        {true, false, false, false, true},    // ACCONLY
        {false, true, false, false, true},    // MAGONLY
        {false, false, true, false, true},    // GYROONLY
        {true, true, false, false, true},     // ACCMAG
        {true, false, true, false, true},     // ACCGYRO
        {false, true, true, false, true},     // MAGGYRO
        {true, true, true, false, true},      // AMG
        {true, false, true, true, true},      // IMU
        {true, true, false, true, true},      // COMPASS
        {true, true, false, true, true},      // M4G
        {true, true, true, true, true},       // NDOF_FMC_OFF
        {true, true, true, true, true},       // NDOF
    };
    // The mode number indexes the table directly, so its length is tied to the highest mode.
    static_assert(std::size(kByMode) == chipmap::OPR_MODE_HIGHEST + 1);
    if (operating_mode >= std::size(kByMode)) return {};  // reserved: no outputs at all
    return kByMode[operating_mode];
}

OutputBytes encodeOutputs(const OutputSamples& s, const OutputSettings& settings) {
    // Zeroed at the start, so groups the mode does not run read zero.
    OutputBytes out{};
    const ActiveOutputs active = activeOutputs(settings.operating_mode);
    const AxisPlacement placement(settings.axis_map_config, settings.axis_map_sign);
    const uint8_t units = settings.unit_sel;
    // This scale serves linear acceleration and gravity as well as the raw accelerometer.
    const double accel_lsb =
        (units & chipmap::UNIT_SEL_ACC_MG) ? kAccelLsbPerMs2InMg : kAccelLsbPerMs2;
    const double gyro_lsb =
        (units & chipmap::UNIT_SEL_GYR_RPS) ? kGyroLsbPerDpsInRps : kGyroLsbPerDps;
    const double euler_lsb =
        (units & chipmap::UNIT_SEL_EUL_RAD) ? kEulerLsbPerDegreeInRad : kEulerLsbPerDegree;

    if (active.accel) {
        putVector(out, p0::ACC_DATA_X_LSB, placement.apply(s.accel.accel), accel_lsb);
    }
    if (active.mag) {
        putVector(out, p0::MAG_DATA_X_LSB, placement.apply(s.mag.mag), kMagLsbPerMicroTesla);
    }
    if (active.gyro) {
        putVector(out, p0::GYR_DATA_X_LSB, placement.apply(s.gyro.gyro_dps), gyro_lsb);
    }
    if (active.fusion) {
        // The Euler angles are taken from the orientation after placement, so they and the
        // quaternion registers describe the same axes.
        const Quat orientation = placement.orientation(s.fusion.orientation);
        const ChipEuler euler = chipEulerDegrees(orientation);
        // The sign format changes the pitch only: Android counts it the other way round.
        const double pitch_sign = (units & chipmap::UNIT_SEL_ORI_ANDROID) ? -1.0 : 1.0;
        // A heading that rounds up to a full turn is reported as 0.
        const double full_turn = 360.0 * euler_lsb;
        // Rounded before the comparison: 359.98° at 16 LSB is 5759.68, which rounds to 5760, the
        // full turn, and becomes 0, while 359.96° stays at 5759. The full turn is rounded too,
        // since in radian units it is 5654.87 and not a whole number.
        double heading = std::round(euler.heading * euler_lsb);
        if (heading >= std::round(full_turn)) heading = 0.0;
        putInt16(out, p0::EUL_HEADING_LSB, heading);
        putInt16(out, p0::EUL_ROLL_LSB, euler.roll * euler_lsb);
        putInt16(out, p0::EUL_PITCH_LSB, pitch_sign * euler.pitch * euler_lsb);
        // Four values of two bytes each, w first, hence the steps of 2.
        putInt16(out, p0::QUA_DATA_W_LSB, orientation.w * kQuaternionLsb);
        putInt16(out, p0::QUA_DATA_W_LSB + 2, orientation.x * kQuaternionLsb);
        putInt16(out, p0::QUA_DATA_W_LSB + 4, orientation.y * kQuaternionLsb);
        putInt16(out, p0::QUA_DATA_W_LSB + 6, orientation.z * kQuaternionLsb);
        putVector(out, p0::LIA_DATA_X_LSB, placement.apply(s.fusion.linear), accel_lsb);
        putVector(out, p0::GRV_DATA_X_LSB, placement.apply(s.fusion.gravity), accel_lsb);
    }
    if (active.temperature) {
        // The cast keeps the two's complement bits, so -5 °C is stored as 0xFB.
        out[p0::TEMP - p0::OUTPUT_FIRST] = static_cast<uint8_t>(s.temperature);
    }
    return out;
}

}  // namespace bno055sim
