// SPDX-License-Identifier: MIT
// bno055 placement --detect [--apply]: the mounting wizard. It asks for two still poses of
// the robot (level, then its front raised), reads gravity in each and prints the placement
// that makes the chip's outputs follow the robot; --apply writes it.
#pragma once

#include "connection.hpp"

namespace bno055tool {

struct DetectOptions {
    bool apply = false;
    bool json = false;
    double average_s = 1.0;  // seconds of readings averaged in each pose
};

// Prompts on stderr, reads Enter from stdin, prints the result on stdout; returns the exit
// code or throws ToolError.
int runPlacementDetect(const ConnectionOptions& connection, const DetectOptions& options);

}  // namespace bno055tool
