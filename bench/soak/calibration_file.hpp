// SPDX-License-Identifier: MIT
// The calibration file as the soak watches it: the good offset block it wrote at the start
// must still be there at every look, never an empty, short or all-zero file.
#pragma once

#include <cstdint>
#include <string>

#include "chip_config.hpp"

namespace soak {

enum class FileState { Good, Missing, WrongSize, Zeros, OtherBlock };

const char* fileStateName(FileState state);

FileState inspectCalibrationFile(const std::string& path, const OffsetBytes& good);

// Writes the block with plain stdio; throws std::runtime_error on failure.
void writeCalibrationFile(const std::string& path, const OffsetBytes& block);

}  // namespace soak
