// SPDX-License-Identifier: MIT
// The control language of bno055-sim: one command per line, one reply line each ("ok",
// "ok <data>" or "error: <why>"). Tests and scripts use it to inject faults, reset the chip
// and look at what the faces saw. The list is in kControlHelp.
#pragma once

#include <string>

#include "bno055sim/faces/gpio_face.hpp"
#include "bno055sim/faces/i2c_face.hpp"
#include "bno055sim/faces/uart_face.hpp"
#include "bno055sim/virtual_chip.hpp"
#include "irq_pulser.hpp"

namespace bno055sim::tool {

extern const char* const kControlHelp;

// The parts of a running simulator that commands act on; absent faces are null.
struct ControlTargets {
    VirtualChip& chip;
    IrqPulser& pulser;
    I2cFace* i2c = nullptr;
    UartFace* uart = nullptr;
};

// Executes one command line and returns the reply line (without its newline).
std::string executeControlCommand(const ControlTargets& targets, const std::string& line);

}  // namespace bno055sim::tool
