// SPDX-License-Identifier: MIT
// The calibration file on disk: exactly the 22 bytes of the offset block, no header. This
// part knows nothing of the chip; calibration.cpp decides when to read and write it.
#pragma once

#include <string>
#include <string_view>

#include "bno055.hpp"

namespace tarvik::detail {

// Each operation returns what went wrong as the text of the log message that the path
// completes ("Failed to write calibration file: "), or an empty view when all went well.
using FileProblem = std::string_view;

// Reads the first 22 bytes of the file at `path` into `block` (what follows is never read).
// Only a regular file is opened: a directory, a FIFO (which would block) or a device is
// refused by what it is, before any byte is read.
FileProblem readCalibrationFile(const std::string& path, OffsetBlock& block);

// A new calibration file that replaces the one at `path` only once it is complete on the
// disk: it is written beside the old one under a temporary name, flushed, renamed over the
// old one and the directory flushed. A failure at any step, or a crash, leaves the old file
// exactly as it was; a temporary file that is not committed is removed on destruction.
class CalibrationFileReplacement {
  public:
    CalibrationFileReplacement() = default;
    ~CalibrationFileReplacement();
    CalibrationFileReplacement(const CalibrationFileReplacement&) = delete;
    CalibrationFileReplacement& operator=(const CalibrationFileReplacement&) = delete;

    // Checks the target and creates the temporary file with 22 bytes reserved, so that a
    // missing or read-only directory, a full disk or a target that is no regular file shows
    // before anything else happens. A symbolic link is followed: the file it names is
    // replaced (or, for a dangling link, created) and the link stays. Temporary files left
    // beside the target by a process that crashed while saving are removed.
    FileProblem prepare(const std::string& path);
    // Writes the block into the prepared file and puts it in place of the old one.
    FileProblem commit(const OffsetBlock& block);
    // After a successful commit: what went wrong short of failing (the directory could not
    // be flushed), or an empty view.
    FileProblem warning() const { return warning_; }

  private:
    std::string target_;
    std::string directory_;
    std::string temporary_;  // empty once committed (or never created)
    FileProblem warning_;
    int fd_ = -1;
};

}  // namespace tarvik::detail
