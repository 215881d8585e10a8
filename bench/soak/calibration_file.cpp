// SPDX-License-Identifier: MIT
#include "calibration_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace soak {

// Compares a calibration file on disk with a known good 22-byte block, names the outcome for
// printing, and writes such a block. Inspection opens the file for reading only, and its checks
// run from coarse to fine, the first match deciding the state.
const char* fileStateName(FileState state) {
    switch (state) {
        case FileState::Good:
            return "good";
        case FileState::Missing:
            return "missing";
        case FileState::WrongSize:
            return "wrong size";
        case FileState::Zeros:
            return "all zero";
        case FileState::OtherBlock:
            return "another block";
    }
    return "?";
}

FileState inspectCalibrationFile(const std::string& path, const OffsetBytes& good) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return FileState::Missing;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>()};
    if (bytes.size() != good.size()) {
        return FileState::WrongSize;
    }
    // Runs before the comparison, so 22 zero bytes give Zeros whatever the good block holds.
    // all_of is true for an empty range, but an empty file has already returned WrongSize.
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; })) {
        return FileState::Zeros;
    }
    return std::equal(bytes.begin(), bytes.end(), good.begin()) ? FileState::Good
                                                                : FileState::OtherBlock;
}

void writeCalibrationFile(const std::string& path, const OffsetBytes& block) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(block.data()),
               static_cast<std::streamsize>(block.size()));
    // A failed open or write leaves the stream in a failed state that shows here; flushing also
    // brings out errors on buffered bytes, which the destructor would drop silently.
    if (!file.flush()) {
        throw std::runtime_error("cannot write the calibration file " + path);
    }
}

}  // namespace soak
