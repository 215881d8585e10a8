// SPDX-License-Identifier: MIT
// The text forms (__repr__, and so str()) of the records exposed to Python. Floats are
// printed as printf's "%f" prints them: fixed-point, six decimals, never an exponent.
#pragma once

#include <string>

#include "bno055.hpp"

namespace tarvik_python {

std::string vectorText(const tarvik::Vector3& vector);
std::string quaternionText(const tarvik::Quaternion& quaternion);
std::string calibrationStatusText(const tarvik::CalibrationStatus& status);
std::string diagnosticsText(const tarvik::Diagnostics& diagnostics);
std::string rawSensorDataText(const tarvik::BNO055::RawSensorData& data);
// Shows the acceleration and the temperature only.
std::string allDataText(const tarvik::BNO055::AllData& data);

}  // namespace tarvik_python
