// SPDX-License-Identifier: MIT
#include "mounting_detect.hpp"

#include <algorithm>
#include <cmath>

#include "chip_registers.hpp"
#include "exit_codes.hpp"
#include "tool_error.hpp"

namespace bno055tool {

namespace {

constexpr int AXES = 3;
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesPerRadian = 180.0 / kPi;

double dot(const Vector& a, const Vector& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double length(const Vector& v) { return std::sqrt(dot(v, v)); }

Vector scaled(const Vector& v, double factor) {
    return {v[0] * factor, v[1] * factor, v[2] * factor};
}

Vector unit(const Vector& v) {
    const double norm = length(v);
    return norm > 0.0 ? scaled(v, 1.0 / norm) : Vector{0.0, 0.0, 0.0};
}

Vector cross(const Vector& a, const Vector& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vector axisVector(const SignedAxis& axis) {
    Vector v{0.0, 0.0, 0.0};
    v[axis.axis] = axis.sign;
    return v;
}

double angleDegrees(const Vector& a, const Vector& b) {
    // atan2 of the cross and dot products stays accurate for small angles.
    return std::atan2(length(cross(a, b)), dot(a, b)) * kDegreesPerRadian;
}

int signBit(int output_axis) { return AXES - 1 - output_axis; }

}  // namespace

std::string signedAxisName(const SignedAxis& axis) {
    return std::string(axis.sign < 0 ? "-" : "+") + "xyz"[axis.axis];
}

NearestAxis nearestAxis(const Vector& direction) {
    NearestAxis nearest;
    for (int axis = 1; axis < AXES; ++axis) {
        if (std::fabs(direction[axis]) > std::fabs(direction[nearest.axis.axis])) {
            nearest.axis.axis = axis;
        }
    }
    nearest.axis.sign = direction[nearest.axis.axis] < 0.0 ? -1 : 1;
    nearest.off_degrees = angleDegrees(direction, axisVector(nearest.axis));
    return nearest;
}

Vector toChipAxes(const Vector& remapped, const AxisBytes& current) {
    // Output axis i reads sign_i times chip axis source_i (datasheet 3.4), so chip axis
    // source_i is sign_i times output i.
    Vector chip{0.0, 0.0, 0.0};
    std::array<bool, AXES> used{false, false, false};
    for (int axis = 0; axis < AXES; ++axis) {
        const int source = (current.config >> (reg::AXIS_MAP_CONFIG_BITS_PER_AXIS * axis)) &
                           reg::AXIS_MAP_CONFIG_AXIS_MASK;
        if (source >= AXES || used[source]) {
            throw ToolError(kExitFailure,
                            "the chip's AXIS_MAP_CONFIG uses a chip axis twice, "
                            "which a chip does not take");
        }
        used[source] = true;
        const bool negative = ((current.sign >> signBit(axis)) & 1u) != 0;
        chip[source] = negative ? -remapped[axis] : remapped[axis];
    }
    return chip;
}

std::variant<NearestAxis, UpOffAxis> findUp(const Vector& gravity_level) {
    const NearestAxis up = nearestAxis(gravity_level);
    if (up.off_degrees > kAxisToleranceDegrees) {
        return UpOffAxis{up};
    }
    return up;
}

std::variant<Detected, UpOffAxis, TiltTooSmall, FrontOffAxis> detectPlacement(
    const Vector& gravity_level, const Vector& gravity_raised) {
    const auto up_found = findUp(gravity_level);
    if (const auto* off = std::get_if<UpOffAxis>(&up_found)) {
        return *off;
    }
    const NearestAxis up = std::get<NearestAxis>(up_found);
    // Raising the front by t about the robot's right axis turns gravity, as the chip sees
    // it, from g up to g (cos(t) up + sin(t) front). The change between the two readings,
    // g ((cos(t) - 1) up + sin(t) front), is free of a constant offset of the
    // accelerometer (an uncalibrated part's can tilt each reading by several degrees): its
    // length gives the tilt, 2 g sin(t / 2), and its part at right angles to up points to
    // the front. Up is the measured one, not its nearest axis, so that a floor not quite
    // level does not lean the front.
    const Vector change{gravity_raised[0] - gravity_level[0], gravity_raised[1] - gravity_level[1],
                        gravity_raised[2] - gravity_level[2]};
    const double gravity = (length(gravity_level) + length(gravity_raised)) / 2.0;
    const double tilt =
        gravity > 0.0
            ? 2.0 * std::asin(std::min(1.0, length(change) / (2.0 * gravity))) * kDegreesPerRadian
            : 0.0;
    if (tilt < kMinTiltDegrees) {
        return TiltTooSmall{tilt};
    }
    const Vector level = unit(gravity_level);
    const double along_up = dot(change, level);
    const Vector toward_front{change[0] - along_up * level[0], change[1] - along_up * level[1],
                              change[2] - along_up * level[2]};
    const NearestAxis front = nearestAxis(toward_front);
    if (front.off_degrees > kAxisToleranceDegrees) {
        return FrontOffAxis{front, tilt};
    }
    // x = y cross z in a right-handed frame: right = front cross up.
    const NearestAxis right = nearestAxis(cross(axisVector(front.axis), axisVector(up.axis)));
    Detected detected{right.axis, front.axis, up.axis, {}, tilt};
    const SignedAxis outputs[AXES] = {right.axis, front.axis, up.axis};
    for (int axis = 0; axis < AXES; ++axis) {
        detected.placement.config |=
            static_cast<uint8_t>(outputs[axis].axis << (reg::AXIS_MAP_CONFIG_BITS_PER_AXIS * axis));
        if (outputs[axis].sign < 0) {
            detected.placement.sign |= static_cast<uint8_t>(1u << signBit(axis));
        }
    }
    return detected;
}

}  // namespace bno055tool
