// SPDX-License-Identifier: MIT
// Named motion scenarios for demonstrations and pictures: the body does something a
// person would do with a board in hand, so streams and plots show every output move.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bno055sim/virtual_chip.hpp"

namespace bno055sim {

// "tour": still, a slow roll to 60° and back, a pitch to 90° (nose up) and back, one full
// clockwise turn of heading, a two-second shake, still again; 16 s a round. Throws
// std::invalid_argument for an unknown name.
std::vector<MotionSegment> motionScript(std::string_view name);
// The names motionScript() knows.
std::vector<std::string> motionScriptNames();

}  // namespace bno055sim
