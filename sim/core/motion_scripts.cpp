// SPDX-License-Identifier: MIT
#include "bno055sim/motion_scripts.hpp"

#include <stdexcept>

namespace bno055sim {
namespace {

// Roll (about y) is the middle Euler angle, within +-90°: 60° stays clear of the point
// where heading and pitch lose their meaning. Pitch (about x) spans +-180°.
constexpr double kSlowRollDps = 30.0;      // 60° in 2 s
constexpr double kSlowPitchDps = 45.0;     // 90° in 2 s, nose up
constexpr double kTurnDps = 90.0;          // a full turn of heading, clockwise, in 4 s
constexpr double kShakeStepSeconds = 0.1;  // a hand shakes at about 5 Hz
constexpr int kShakeSteps = 20;
constexpr double kShakeAccel = 4.0;  // m/s²
constexpr double kShakeRollDps = 40.0;

Motion rates(double roll, double pitch, double heading) {
    Motion motion;
    motion.roll_rate_dps = roll;
    motion.pitch_rate_dps = pitch;
    motion.heading_rate_dps = heading;
    return motion;
}

std::vector<MotionSegment> tour() {
    std::vector<MotionSegment> script = {
        {1.0, {}},
        {2.0, rates(kSlowRollDps, 0, 0)},
        {2.0, rates(-kSlowRollDps, 0, 0)},
        {2.0, rates(0, kSlowPitchDps, 0)},
        {2.0, rates(0, -kSlowPitchDps, 0)},
        {4.0, rates(0, 0, kTurnDps)},
    };
    // Pairs of opposite jolts, so the shake leaves the body where it found it.
    for (int step = 0; step < kShakeSteps; ++step) {
        const double sign = step % 2 == 0 ? 1.0 : -1.0;
        Motion jolt = rates(sign * kShakeRollDps, 0, 0);
        jolt.linear_accel_x = sign * kShakeAccel;
        jolt.linear_accel_y = -sign * kShakeAccel / 2;
        script.push_back({kShakeStepSeconds, jolt});
    }
    script.push_back({1.0, {}});
    return script;
}

}  // namespace

std::vector<MotionSegment> motionScript(std::string_view name) {
    if (name == "tour") {
        return tour();
    }
    throw std::invalid_argument("unknown motion script '" + std::string(name) + "' (known: tour)");
}

std::vector<std::string> motionScriptNames() { return {"tour"}; }

}  // namespace bno055sim
