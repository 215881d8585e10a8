// SPDX-License-Identifier: MIT
// How the virtual chip sits on the body that carries it, named by the axis placement that
// undoes it: with that placement written to AXIS_MAP_CONFIG and AXIS_MAP_SIGN, the chip's
// outputs follow the body (x to its right, y to its front, z up). So the chip's sensor
// frame is the body frame turned by the inverse of the placement's map.
//
// Written as the datasheet's P0..P7 (Table 3-37) or as an explicit map, each output (body)
// axis as the chip axis along it with its sign: "x=-y,y=x,z=z" is P0, "x=x,y=z,z=-y" a chip
// standing on its edge.
#pragma once

#include <cstdint>
#include <string>

namespace bno055sim {

struct Mounting {
    // The placement that undoes the mounting, as its two register bytes (datasheet 3.4):
    // the chip axis of output x in bits 1-0, y in 3-2, z in 5-4 (0 x, 1 y, 2 z), and the
    // sign of output x in bit 2, y in bit 1, z in bit 0. The default is P1, the chip's
    // axes along the body's.
    uint8_t axis_map_config = 0x24;
    uint8_t axis_map_sign = 0x00;
};

// Parses "P0".."P7" (any letter case) or "x=..,y=..,z=.." (output axes in any order,
// spaces ignored). Throws std::invalid_argument, saying why, for any other text, a chip
// axis used twice, or a left-handed map (a mirror image, which no mounting is).
Mounting parseMounting(const std::string& text);
// "x=-y,y=x,z=z" for P0.
std::string mountingMap(const Mounting& mounting);

}  // namespace bno055sim
