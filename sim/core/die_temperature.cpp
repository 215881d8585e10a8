// SPDX-License-Identifier: MIT
#include "die_temperature.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bno055sim {

// Adds an exponential warm-up to the body temperature and rounds to whole degrees: a body of 22
// after 120 s gives about 23.9, reported as 24.
int8_t dieTemperature(int8_t body, std::chrono::nanoseconds since_power_on, bool warm_up) {
    if (!warm_up || since_power_on.count() <= 0) return body;
    const double seconds = std::chrono::duration<double>(since_power_on).count();
    const double tau = std::chrono::duration<double>(kWarmUpTimeConstant).count();
    const double die = body + kWarmUpRise * (1.0 - std::exp(-seconds / tau));
    constexpr double kHighest = std::numeric_limits<int8_t>::max();
    // The cap comes before the cast because a body of 126 could otherwise round to 129, beyond
    // int8_t.
    return static_cast<int8_t>(std::lround(std::min(die, kHighest)));
}

}  // namespace bno055sim
