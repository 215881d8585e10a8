// SPDX-License-Identifier: MIT
#include "sensor_noise.hpp"

#include <cmath>

namespace bno055sim {
namespace {

constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

// First channel of each sensor's three axes.
constexpr uint64_t kAccelChannel = 0;
constexpr uint64_t kGyroChannel = 3;
constexpr uint64_t kMagChannel = 6;
constexpr uint64_t kOrientationChannel = 9;
// The part's fixed draws use channels of their own, apart from every sample's.
constexpr uint64_t kFixedDrawTag = 0xF1ED'0000'0000'0000ULL;

// splitmix64's finaliser: a bijection of 64-bit words that mixes every input bit into
// every output bit, so consecutive counters give unrelated values.
uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

uint64_t hash(uint64_t seed, uint64_t channel, uint64_t counter) {
    return splitmix64(splitmix64(splitmix64(seed) ^ channel) ^ counter);
}

// The top 53 bits as a double in [0, 1).
double toUnit(uint64_t bits) {
    constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;
    return static_cast<double>(bits >> 11) * kTwoToMinus53;
}

}  // namespace

double standardNormal(uint64_t seed, uint64_t channel, std::chrono::nanoseconds instant) {
    const uint64_t first = hash(seed, channel, static_cast<uint64_t>(instant.count()));
    // Box-Muller: 1 - u lies in (0, 1], so the logarithm stays finite.
    const double radius = std::sqrt(-2.0 * std::log(1.0 - toUnit(first)));
    return radius * std::cos(kTwoPi * toUnit(splitmix64(first)));
}

double unitUniform(uint64_t seed, uint64_t channel) {
    return toUnit(hash(seed, kFixedDrawTag | channel, 0));
}

Vec3 SensorNoise::vector(uint64_t first_channel, double rms,
                         std::chrono::nanoseconds instant) const {
    if (!enabled_) return {};
    return {rms * standardNormal(seed_, first_channel, instant),
            rms * standardNormal(seed_, first_channel + 1, instant),
            rms * standardNormal(seed_, first_channel + 2, instant)};
}

Vec3 SensorNoise::accel(std::chrono::nanoseconds instant) const {
    return vector(kAccelChannel, noise_rms::kAccelMs2, instant);
}

Vec3 SensorNoise::gyro(std::chrono::nanoseconds instant) const {
    return vector(kGyroChannel, noise_rms::kGyroDps, instant);
}

Vec3 SensorNoise::mag(std::chrono::nanoseconds instant) const {
    return vector(kMagChannel, noise_rms::kMagMicroTesla, instant);
}

Vec3 SensorNoise::orientation(std::chrono::nanoseconds instant) const {
    return vector(kOrientationChannel, noise_rms::kOrientationRad, instant);
}

}  // namespace bno055sim
