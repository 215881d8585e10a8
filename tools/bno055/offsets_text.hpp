// SPDX-License-Identifier: MIT
// The calibration offset block in units, shared by `calibrate` and `calibration`, and the
// default place of the calibration file.
#pragma once

#include <string>
#include <vector>

#include "bno055.hpp"
#include "command.hpp"

namespace bno055tool {

tarvik::Offsets offsetsFromBlock(const tarvik::OffsetBlock& block);
// Accelerometer offsets in mg, magnetometer in µT, gyroscope in dps, radii in LSB; the
// resolution of the accelerometer and gyroscope offsets follows UNIT_SEL.
std::string offsetsTable(const tarvik::Offsets& offsets, uint8_t unit_sel);
Json offsetsJson(const tarvik::Offsets& offsets, uint8_t unit_sel);

// UNIT_SEL as the chip holds it.
uint8_t readUnitSelection(Chip& chip);

// $XDG_CONFIG_HOME/tarvik/bno055-calibration.bin, or ~/.config/tarvik/... without it.
std::string defaultCalibrationPath();
// Creates the directories above `path` that are missing; throws ToolError (file) on failure.
void makeParentDirectories(const std::string& path);
// The file's 22 bytes; throws ToolError (file) when it is missing or not exactly 22 bytes.
tarvik::OffsetBlock readCalibrationFile(const std::string& path);
// What the chip would reject in a profile (datasheet 3.10 ranges, a magnetometer radius of
// 0), one line each; empty for a profile it takes.
std::vector<std::string> profileWarnings(const tarvik::Offsets& offsets);

}  // namespace bno055tool
