// SPDX-License-Identifier: MIT
#include "sensor_errors.hpp"

#include "chip_frame.hpp"
#include "die_temperature.hpp"

namespace bno055sim {
namespace {

Vec3 plus(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 scaled(const Vec3& v, double k) { return {v.x * k, v.y * k, v.z * k}; }
bool isZero(const Vec3& v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }

}  // namespace

// One seed feeds both the per-sample noise and the part's fixed offsets, so a chip is reproducible
// from its options. With offsets off, part_ stays zero and nothing is drawn.
SensorErrors::SensorErrors(const SensorErrorOptions& options)
    : noise_(options.seed, options.noise),
      part_(options.offsets ? drawSensorOffsets(options.seed) : SensorOffsets{}),
      has_offsets_(options.offsets),
      warm_up_(options.warm_up) {}

// Each raw output is the body's value plus (part offset - compensation) plus noise. When the
// compensation equals the part's offset the bracket cancels and only noise remains.
PhysicalSample SensorErrors::measured(const PhysicalSample& body, const SensorOffsets& compensation,
                                      std::chrono::nanoseconds instant) const {
    PhysicalSample m = body;
    // Kept in a variable because the same error must enter both acc and linear; calling it
    // differently for the two would break ACC = GRV + LIA.
    const Vec3 accel_error = plus(minus(part_.accel, compensation.accel), noise_.accel(instant));
    m.accel = plus(body.accel, accel_error);
    m.gyro_dps =
        plus(body.gyro_dps, plus(minus(part_.gyro, compensation.gyro), noise_.gyro(instant)));
    m.mag = plus(body.mag, plus(minus(part_.mag, compensation.mag), noise_.mag(instant)));
    // Without an orientation error the fused outputs keep the body's exact values.
    const Vec3 turn = noise_.orientation(instant);
    if (!isZero(turn)) {
        m.orientation = normalized(multiply(body.orientation, fromRotationVector(turn)));
        // Gravity is rebuilt from the turned orientation, not turned separately, so it agrees with
        // the quaternion of the same sample.
        m.gravity = scaled(rotateBack(m.orientation, kWorldUp), kStandardGravity);
    }
    // LIA = ACC - GRV, with both as the chip sees them.
    m.linear = plus(body.linear, plus(accel_error, minus(body.gravity, m.gravity)));
    return m;
}

int8_t SensorErrors::temperature(int8_t body, std::chrono::nanoseconds since_power_on) const {
    return dieTemperature(body, since_power_on, warm_up_);
}

}  // namespace bno055sim
