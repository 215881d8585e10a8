// SPDX-License-Identifier: MIT
#include "record_text.hpp"

#include <array>
#include <cstdio>

namespace tarvik_python {
namespace {

// A float widened to double as "%f" prints it. The longest such text is that of -FLT_MAX:
// a sign, 39 integer digits, the point and six decimals.
std::string fixedPoint(float value) {
    // Comes to 47 characters, and the buffer adds one for the terminator. Infinities and NaN print
    // as shorter words.
    constexpr size_t LONGEST_FLOAT_TEXT = 1 + 39 + 1 + 6;
    std::array<char, LONGEST_FLOAT_TEXT + 1> buffer{};
    // The count returned leaves out the terminator and, as the buffer fits the longest text, is
    // also the number of characters stored. Small values round to the six decimals: 0.0000001f
    // gives "0.000000".
    const int length = std::snprintf(buffer.data(), buffer.size(), "%f", double{value});
    return std::string(buffer.data(), static_cast<size_t>(length));
}

// The parenthesised form used inside the burst records: "(x,y,z)", no blanks.
std::string componentsText(const tarvik::Vector3& vector) {
    // For example, (0, 0, 9.81) becomes "(0.000000,0.000000,9.810000)".
    return "(" + fixedPoint(vector.x) + "," + fixedPoint(vector.y) + "," + fixedPoint(vector.z) +
           ")";
}

}  // namespace

// Unlike componentsText, this labels each component and separates them with blanks.
std::string vectorText(const tarvik::Vector3& vector) {
    return "<Vector3 x=" + fixedPoint(vector.x) + " y=" + fixedPoint(vector.y) +
           " z=" + fixedPoint(vector.z) + ">";
}

// The scalar part w comes first, ahead of x, y and z.
std::string quaternionText(const tarvik::Quaternion& quaternion) {
    return "<Quaternion w=" + fixedPoint(quaternion.w) + " x=" + fixedPoint(quaternion.x) +
           " y=" + fixedPoint(quaternion.y) + " z=" + fixedPoint(quaternion.z) + ">";
}

// The braces widen each level to unsigned explicitly and would refuse a narrowing conversion, so
// the levels print as numbers.
std::string calibrationStatusText(const tarvik::CalibrationStatus& status) {
    return "<CalibrationStatus sys=" + std::to_string(unsigned{status.sys}) +
           " gyro=" + std::to_string(unsigned{status.gyro}) +
           " accel=" + std::to_string(unsigned{status.accel}) +
           " mag=" + std::to_string(unsigned{status.mag}) + ">";
}

// Shows three counters only; others in the record, such as reset_records_skipped, do not appear in
// this text.
std::string diagnosticsText(const tarvik::Diagnostics& diagnostics) {
    return "<Diagnostics write_failures=" + std::to_string(diagnostics.write_failures) +
           " read_failures=" + std::to_string(diagnostics.read_failures) +
           " reconnect_attempts=" + std::to_string(diagnostics.reconnect_attempts) + ">";
}

// The magnetometer stands between accelerometer and gyroscope, so anything parsing this text
// depends on that order.
std::string rawSensorDataText(const tarvik::BNO055::RawSensorData& data) {
    return "<RawSensorData accel=" + componentsText(data.accel) +
           " mag=" + componentsText(data.mag) + " gyro=" + componentsText(data.gyro) + ">";
}

// The braces compile only while temp is an integer type that fits int; it prints without decimals.
std::string allDataText(const tarvik::BNO055::AllData& data) {
    return "<AllData accel=" + componentsText(data.accel) +
           " temp=" + std::to_string(int{data.temp}) + ">";
}

}  // namespace tarvik_python
