// SPDX-License-Identifier: MIT
// Which placement fits a chip mounted in a robot, from two still poses: the robot level,
// then with its front raised. Gravity read level points along the chip axis that is up;
// raising the front tilts it toward the chip axis that points to the front. With up and
// front known, the right-handed frame is complete (x right, y front, z up, the frame the
// chip's outputs use), and each of its axes is a signed chip axis: that is the placement.
#pragma once

#include <array>
#include <string>
#include <variant>

#include "axis_map.hpp"

namespace bno055tool {

using Vector = std::array<double, 3>;

// A chip axis with its sign: axis 0 x, 1 y, 2 z; sign +1 or -1.
struct SignedAxis {
    int axis = 0;
    int sign = 1;
};
// "+x", "-z"
std::string signedAxisName(const SignedAxis& axis);

// The chip axis nearest to `direction` and the angle between them in degrees.
struct NearestAxis {
    SignedAxis axis;
    double off_degrees = 0.0;
};
NearestAxis nearestAxis(const Vector& direction);

// Readings taken under the placement `current` turned back into the chip's own axes.
// Throws ToolError (failure) for bytes that use a chip axis twice, which no chip holds.
Vector toChipAxes(const Vector& remapped, const AxisBytes& current);

// Raising the front less than this leaves its direction too uncertain to tell the axis.
constexpr double kMinTiltDegrees = 15.0;
// Up and front may be this far from a chip axis (a floor not quite level, a board not
// quite square, a hand that rolled the robot a little while raising it).
constexpr double kAxisToleranceDegrees = 20.0;

struct Detected {
    SignedAxis right, front, up;
    AxisBytes placement;  // output x = right, y = front, z = up
    double tilt_degrees = 0.0;
};
// Up is not along a chip axis in the level pose.
struct UpOffAxis {
    NearestAxis nearest;
};
// The front was raised too little.
struct TiltTooSmall {
    double tilt_degrees = 0.0;
};
// The front is not along a chip axis: the chip is turned about the vertical.
struct FrontOffAxis {
    NearestAxis nearest;
    double tilt_degrees = 0.0;
};

// The first step alone: up from gravity in the level pose, in the chip's axes.
std::variant<NearestAxis, UpOffAxis> findUp(const Vector& gravity_level);
// Both steps: gravity (any scale, the sense of an accelerometer at rest: up reads +) level
// and with the front raised, in the chip's axes.
std::variant<Detected, UpOffAxis, TiltTooSmall, FrontOffAxis> detectPlacement(
    const Vector& gravity_level, const Vector& gravity_raised);

}  // namespace bno055tool
