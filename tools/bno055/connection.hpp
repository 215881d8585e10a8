// SPDX-License-Identifier: MIT
// How bno055 reaches the chip: the shared --i2c / --uart / --sim options, the checks that
// turn an unusable device into one clear line, and taking over the running chip.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "bno055.hpp"
#include "tool_error.hpp"

namespace bno055sim {
class VirtualChip;
}

namespace bno055tool {

struct ConnectionOptions {
    std::string i2c_path = "/dev/i2c-1";
    std::string address_text = "0x28";
    std::string uart_path;
    int baud = 115200;
    bool sim = false;
    bool verbose = false;
};

// Adds the shared options to the top-level command; subcommands fall through to them.
void addConnectionOptions(CLI::App& app, ConnectionOptions& options);

// A handle on the chip, taken over as it runs (no reset). With --sim the private virtual
// chip lives as long as this.
struct Chip {
    std::shared_ptr<bno055sim::VirtualChip> sim;
    std::unique_ptr<tarvik::BNO055> imu;
    std::string where;  // "/dev/i2c-1 at 0x28", for messages
};

// Opens the device and attaches to the chip. Throws ToolError with the matching exit code
// when the device is missing or not permitted, nothing answers, or the chip is not a BNO055.
Chip connect(const ConnectionOptions& options);

// Readings need an operating mode and the driver's unit selection. A chip in CONFIGMODE
// (just powered on, or left there after a calibration profile was written) is started in
// the mode `mode_text` names (default NDOF) without a reset, and a note says so on stderr;
// a running chip with other units gets the driver's units and keeps its mode. A warning
// tells when --mode names another mode than the one the chip runs in.
void ensureRunning(Chip& chip, const std::string& mode_text);

// Starts the chip in `mode` without a reset (offsets, placement, clock source kept);
// throws ToolError (failure) when it does not run in `mode` afterwards.
void takeOver(Chip& chip, tarvik::OpMode mode);

// The driver's start-up with its software reset (only `reset` does this); throws
// ToolError (no chip) when it fails.
void startChip(Chip& chip, tarvik::OpMode mode);

}  // namespace bno055tool
