// SPDX-License-Identifier: MIT
// One reading of the chip's outputs, limited to the fields asked for, read in as few bus
// transfers as possible, and its forms: CSV, JSON (flat or nested) and a table.
//
// Columns and units (the same in CSV, JSONL and `read --json`):
//   euler_roll, euler_pitch, euler_heading   in radians
//   quat_w, quat_x, quat_y, quat_z   unit quaternion
//   accel_*, linear_*, gravity_*     m/s² (x, y, z)
//   mag_*                            µT
//   gyro_*                           rad/s
//   temp                             °C
//   calib_sys, calib_gyro, calib_accel, calib_mag   calibration levels 0..3
//   magnetic_disturbance             true/false, when the field (mag) is read
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bno055.hpp"
#include "command.hpp"

namespace bno055tool {

enum class Field { Euler, Quat, Accel, Mag, Gyro, Linear, Gravity, Temp, Calib };

// Every field, in column order.
const std::vector<Field>& allFields();
const char* fieldName(Field field);
// "euler,quat,accel,mag,gyro,linear,gravity,temp,calib"
std::string fieldNames();
// Parses a comma-separated list (or "all"); the result is in column order without repeats.
// Throws ToolError (usage) on an unknown name.
std::vector<Field> parseFields(const std::string& text);

struct Sample {
    tarvik::BNO055::AllData data;
    tarvik::CalibrationStatus calibration;
};

// How the fields are read: one vector alone, the 18-byte raw burst, or the 45-byte burst
// (calib adds one CALIB_STAT read). For the summary and the docs.
std::string readPlan(const std::vector<Field>& fields);
// False when a read failed; `out` then holds partial data.
bool readSample(tarvik::BNO055& imu, const std::vector<Field>& fields, Sample& out);

std::vector<std::string> columnNames(const std::vector<Field>& fields);
std::vector<double> columnValues(const std::vector<Field>& fields, const Sample& sample);
// The terminal table's short column names and values: degrees for the Euler angles
// (roll, pitch, heading), dps for the angular rate, the other units as above.
std::vector<std::string> tableColumnNames(const std::vector<Field>& fields);
std::vector<double> tableColumnValues(const std::vector<Field>& fields, const Sample& sample);
// {"euler": {"roll": .., "pitch": .., "heading": ..}, ..., "calib": {"sys": .., ...}}
Json nestedJson(const std::vector<Field>& fields, const Sample& sample);
// The same for people: Euler angles in degrees, angular rate in dps, units on every line.
std::string sampleTable(const std::vector<Field>& fields, const Sample& sample);

// Whether `fields` holds `field`.
bool hasField(const std::vector<Field>& fields, Field field);
// The magnetic disturbance check of one sample taken at `time`: the field, with gravity,
// acceleration and rate as far as `fields` read them (zero otherwise), and the calibration
// levels when `fields` holds calib (else the check judges the Earth's range only).
tarvik::MagneticDisturbance checkMagneticField(tarvik::MagneticDisturbanceCheck& check,
                                               const std::vector<Field>& fields,
                                               const Sample& sample, std::chrono::nanoseconds time);

// A number as the CSV form writes it: six significant digits.
std::string formatNumber(double value);

}  // namespace bno055tool
