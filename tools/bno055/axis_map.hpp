// SPDX-License-Identifier: MIT
// An explicit axis placement, written as which chip axis (with its sign) each output axis
// is: "x=-y,y=x,z=z" is the datasheet's P0. It covers the mounts P0..P7 do not, such as a
// chip standing on its edge ("x=x,y=z,z=-y").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bno055tool {

struct AxisBytes {
    uint8_t config = 0;  // AXIS_MAP_CONFIG
    uint8_t sign = 0;    // AXIS_MAP_SIGN
};

// Parses "x=-y,y=x,z=z" (any letter case, in any order of the three output axes). Throws
// ToolError (usage) for another form, an axis used twice, or a left-handed combination
// (a mirror image: the chip's fusion expects a right-handed frame).
std::optional<AxisBytes> parseAxisMap(const std::string& text);
// The same form for the two register bytes; empty for a map the chip would refuse.
std::string axisMapText(const AxisBytes& bytes);

}  // namespace bno055tool
