// SPDX-License-Identifier: MIT
// Measurements: the chip's output registers in engineering units, the two bursts, and the
// quaternion-to-Euler conversion.
//
// With UNIT_SEL 0x00 (written by begin) the chip reports acceleration in 0.01 m/s², the
// magnetic field in 1/16 µT, angular rate and Euler angles in 1/16 degree (converted here to
// radians), quaternion components in 2^-14 and temperature in whole °C. Every 16-bit value
// is two's complement, low byte at the lower address. A successful reading allocates
// nothing: it uses a fixed stack buffer of at most one full burst.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <type_traits>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"

namespace tarvik {

using namespace timing;

namespace {

constexpr float ACCEL_SCALE = 0.01f;
constexpr float MAG_SCALE = 1.0f / 16.0f;
// 1/16 degree in radians.
constexpr float ANGLE_SCALE = static_cast<float>(3.14159265358979323846 / (180.0 * 16.0));
constexpr float QUATERNION_SCALE = 1.0f / 16384.0f;

constexpr std::size_t VECTOR_LEN = 6;
constexpr std::size_t QUATERNION_LEN = 8;

// How the values of a block land in the result, in register order.
enum class Layout {
    XYZ,               // x, y, z
    HeadingRollPitch,  // Euler: stored as x roll, y pitch, z heading
    WXYZ,              // quaternion, scalar first
};

// One quantity: where it starts, how long it is, how it is scaled and laid out.
struct Quantity {
    uint8_t first_register;
    std::size_t length;
    float scale;
    Layout layout;
    const char* failure_message;
    // All zero is what the chip reports in CONFIGMODE, e.g. after a reset of its own. For
    // some quantities that is also an ordinary value (a level, resting or north-facing
    // body); for the others it makes the reset watch look at the chip.
    bool zero_is_suspicious;
};

constexpr Quantity ACCELERATION{reg::ACC_DATA_X_LSB,
                                VECTOR_LEN,
                                ACCEL_SCALE,
                                Layout::XYZ,
                                "Failed to read accelerometer data",
                                true};
constexpr Quantity MAGNETIC_FIELD{reg::MAG_DATA_X_LSB,
                                  VECTOR_LEN,
                                  MAG_SCALE,
                                  Layout::XYZ,
                                  "Failed to read magnetometer data",
                                  true};
constexpr Quantity ANGULAR_RATE{reg::GYR_DATA_X_LSB,
                                VECTOR_LEN,
                                ANGLE_SCALE,
                                Layout::XYZ,
                                "Failed to read gyroscope data",
                                false};
constexpr Quantity EULER_ANGLES{
    reg::EUL_HEADING_LSB,          VECTOR_LEN, ANGLE_SCALE, Layout::HeadingRollPitch,
    "Failed to read euler angles", false};
constexpr Quantity LINEAR_ACCELERATION{reg::LIA_DATA_X_LSB,
                                       VECTOR_LEN,
                                       ACCEL_SCALE,
                                       Layout::XYZ,
                                       "Failed to read linear acceleration data",
                                       false};
constexpr Quantity GRAVITY{reg::GRV_DATA_X_LSB,           VECTOR_LEN, ACCEL_SCALE, Layout::XYZ,
                           "Failed to read gravity data", true};
constexpr Quantity ORIENTATION{reg::QUA_DATA_W_LSB,
                               QUATERNION_LEN,
                               QUATERNION_SCALE,
                               Layout::WXYZ,
                               "Failed to read quaternion data",
                               true};

constexpr char RAW_BURST_FAILURE[] = "Failed to burst-read raw sensor data";
constexpr char TEMPERATURE_FAILURE[] = "Failed to get temperature";

float scaled(const uint8_t* bytes, std::size_t index, float scale) {
    const auto low = static_cast<uint16_t>(bytes[2 * index]);
    const auto high = static_cast<uint16_t>(bytes[2 * index + 1]);
    const auto raw = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    return static_cast<float>(raw) * scale;
}

Vector3 decodeVector(const uint8_t* bytes, const Quantity& quantity) {
    const float first = scaled(bytes, 0, quantity.scale);
    const float second = scaled(bytes, 1, quantity.scale);
    const float third = scaled(bytes, 2, quantity.scale);
    if (quantity.layout == Layout::HeadingRollPitch) {
        return Vector3{second, third, first};
    }
    return Vector3{first, second, third};
}

Quaternion decodeQuaternion(const uint8_t* bytes, const Quantity& quantity) {
    return Quaternion{scaled(bytes, 0, quantity.scale), scaled(bytes, 1, quantity.scale),
                      scaled(bytes, 2, quantity.scale), scaled(bytes, 3, quantity.scale)};
}

bool allZero(const uint8_t* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t byte) { return byte == 0; });
}

// How a reading looks to the reset watch. `quaternion` points at the reading's quaternion
// bytes, or is null when it carries none.
ReadingShape shapeOf(const uint8_t* bytes, std::size_t count, const uint8_t* quaternion) {
    ReadingShape shape;
    shape.all_zero = allZero(bytes, count);
    shape.zero_quaternion = quaternion != nullptr && allZero(quaternion, QUATERNION_LEN);
    return shape;
}

// Where a quantity sits inside a burst that starts at `burst_first`.
const uint8_t* within(const uint8_t* burst, uint8_t burst_first, const Quantity& quantity) {
    return burst + (quantity.first_register - burst_first);
}

// The raw sensor bytes of a single-quantity reading, for the frozen-output watch: none for
// the fused quantities.
detail::RawSensorBytes rawBytesOf(const uint8_t* bytes, const Quantity& quantity) {
    detail::RawSensorBytes raw;
    if (quantity.first_register == ACCELERATION.first_register) {
        raw.accel = bytes;
    } else if (quantity.first_register == MAGNETIC_FIELD.first_register) {
        raw.mag = bytes;
    } else if (quantity.first_register == ANGULAR_RATE.first_register) {
        raw.gyro = bytes;
    }
    return raw;
}

// The raw sensor bytes of a burst that starts at ACC_DATA_X_LSB.
detail::RawSensorBytes rawBytesOfBurst(const uint8_t* burst) {
    return {within(burst, reg::ACC_DATA_X_LSB, ACCELERATION),
            within(burst, reg::ACC_DATA_X_LSB, MAGNETIC_FIELD),
            within(burst, reg::ACC_DATA_X_LSB, ANGULAR_RATE)};
}

// The one read-and-decode routine behind every single-quantity reading; the three
// flavours of each quantity differ only in what they make of an empty result. Only a
// failing bus lock throws out of it.
template <typename Value>
std::optional<Value> tryReadQuantity(BNO055::Impl& impl, const Quantity& quantity) {
    std::array<uint8_t, QUATERNION_LEN> bytes{};
    if (!impl.readLen(quantity.first_register, bytes.data(), static_cast<uint8_t>(quantity.length),
                      BLOCK_READ_RETRIES)) {
        return std::nullopt;
    }
    const bool is_quaternion = std::is_same_v<Value, Quaternion>;
    ReadingShape shape =
        shapeOf(bytes.data(), quantity.length, is_quaternion ? bytes.data() : nullptr);
    shape.all_zero = shape.all_zero && quantity.zero_is_suspicious;
    shape.raw = rawBytesOf(bytes.data(), quantity);
    if (!impl.admitReading(shape)) {
        return std::nullopt;
    }
    if constexpr (std::is_same_v<Value, Quaternion>) {
        return decodeQuaternion(bytes.data(), quantity);
    } else {
        return decodeVector(bytes.data(), quantity);
    }
}

// Runs a read for a noexcept flavour, which reports a failing lock as a failed read.
template <typename Read>
auto emptyOnThrow(Read read) noexcept -> decltype(read()) {
    try {
        return read();
    } catch (...) {
        return std::nullopt;
    }
}

template <typename Value>
std::optional<Value> readQuantity(BNO055::Impl& impl, const Quantity& quantity) noexcept {
    return emptyOnThrow([&] { return tryReadQuantity<Value>(impl, quantity); });
}

template <typename Value>
Value valueOrThrow(std::optional<Value> value, const char* message) {
    if (!value) {
        throw IMUError(message);
    }
    return *value;
}

// A failing lock surfaces as the mutex's own system error, not as a failed read.
template <typename Value>
Value readOrThrow(BNO055::Impl& impl, const Quantity& quantity) {
    return valueOrThrow(tryReadQuantity<Value>(impl, quantity), quantity.failure_message);
}

// A zero vector, or the identity quaternion: a zero quaternion is no orientation at all.
template <typename Value>
Value readOrDefault(BNO055::Impl& impl, const Quantity& quantity) noexcept {
    return readQuantity<Value>(impl, quantity).value_or(Value{});
}

}  // namespace

Vector3 BNO055::getAccelerometer() { return readOrThrow<Vector3>(*impl, ACCELERATION); }
std::optional<Vector3> BNO055::getAccelerometerNoexcept() noexcept {
    return readQuantity<Vector3>(*impl, ACCELERATION);
}
Vector3 BNO055::getAccelerometerOrDefault() noexcept {
    return readOrDefault<Vector3>(*impl, ACCELERATION);
}

Vector3 BNO055::getMagnetometer() { return readOrThrow<Vector3>(*impl, MAGNETIC_FIELD); }
std::optional<Vector3> BNO055::getMagnetometerNoexcept() noexcept {
    return readQuantity<Vector3>(*impl, MAGNETIC_FIELD);
}
Vector3 BNO055::getMagnetometerOrDefault() noexcept {
    return readOrDefault<Vector3>(*impl, MAGNETIC_FIELD);
}

Vector3 BNO055::getGyroscope() { return readOrThrow<Vector3>(*impl, ANGULAR_RATE); }
std::optional<Vector3> BNO055::getGyroscopeNoexcept() noexcept {
    return readQuantity<Vector3>(*impl, ANGULAR_RATE);
}
Vector3 BNO055::getGyroscopeOrDefault() noexcept {
    return readOrDefault<Vector3>(*impl, ANGULAR_RATE);
}

Vector3 BNO055::getEulerAngles() { return readOrThrow<Vector3>(*impl, EULER_ANGLES); }
std::optional<Vector3> BNO055::getEulerAnglesNoexcept() noexcept {
    return readQuantity<Vector3>(*impl, EULER_ANGLES);
}
Vector3 BNO055::getEulerAnglesOrDefault() noexcept {
    return readOrDefault<Vector3>(*impl, EULER_ANGLES);
}

Vector3 BNO055::getLinearAcceleration() { return readOrThrow<Vector3>(*impl, LINEAR_ACCELERATION); }
std::optional<Vector3> BNO055::getLinearAccelerationNoexcept() noexcept {
    return readQuantity<Vector3>(*impl, LINEAR_ACCELERATION);
}
Vector3 BNO055::getLinearAccelerationOrDefault() noexcept {
    return readOrDefault<Vector3>(*impl, LINEAR_ACCELERATION);
}

Vector3 BNO055::getGravity() { return readOrThrow<Vector3>(*impl, GRAVITY); }
std::optional<Vector3> BNO055::getGravityNoexcept() noexcept {
    return readQuantity<Vector3>(*impl, GRAVITY);
}
Vector3 BNO055::getGravityOrDefault() noexcept { return readOrDefault<Vector3>(*impl, GRAVITY); }

Quaternion BNO055::getQuaternion() { return readOrThrow<Quaternion>(*impl, ORIENTATION); }
std::optional<Quaternion> BNO055::getQuaternionNoexcept() noexcept {
    return readQuantity<Quaternion>(*impl, ORIENTATION);
}
Quaternion BNO055::getQuaternionOrDefault() noexcept {
    return readOrDefault<Quaternion>(*impl, ORIENTATION);
}

namespace {

std::optional<int8_t> tryReadTemperature(BNO055::Impl& impl) {
    uint8_t value = 0;
    if (!impl.read8(reg::TEMP, value, REGISTER_READ_RETRIES)) {
        return std::nullopt;
    }
    // A temperature of 0 is an ordinary reading; only the periodic check applies.
    if (!impl.admitReading(ReadingShape{})) {
        return std::nullopt;
    }
    return static_cast<int8_t>(value);
}

std::optional<BNO055::RawSensorData> tryReadRawBurst(BNO055::Impl& impl) {
    std::array<uint8_t, reg::RAW_BURST_LEN> burst{};
    if (!impl.readLen(reg::RAW_BURST_FIRST, burst.data(), burst.size(), BLOCK_READ_RETRIES)) {
        return std::nullopt;
    }
    ReadingShape shape = shapeOf(burst.data(), burst.size(), nullptr);
    shape.raw = rawBytesOfBurst(burst.data());
    if (!impl.admitReading(shape)) {
        return std::nullopt;
    }
    const auto at = [&burst](const Quantity& quantity) {
        return within(burst.data(), reg::RAW_BURST_FIRST, quantity);
    };
    BNO055::RawSensorData data;
    data.accel = decodeVector(at(ACCELERATION), ACCELERATION);
    data.mag = decodeVector(at(MAGNETIC_FIELD), MAGNETIC_FIELD);
    data.gyro = decodeVector(at(ANGULAR_RATE), ANGULAR_RATE);
    return data;
}

std::optional<BNO055::AllData> tryReadAllBurst(BNO055::Impl& impl) {
    std::array<uint8_t, reg::ALL_BURST_LEN> burst{};
    // The temperature is left out of the zero test: it may be reported in CONFIGMODE too.
    if (!impl.readLen(reg::ALL_BURST_FIRST, burst.data(), burst.size(), BLOCK_READ_RETRIES)) {
        return std::nullopt;
    }
    ReadingShape shape = shapeOf(burst.data(), reg::TEMP - reg::ALL_BURST_FIRST,
                                 within(burst.data(), reg::ALL_BURST_FIRST, ORIENTATION));
    shape.raw = rawBytesOfBurst(burst.data());
    if (!impl.admitReading(shape)) {
        return std::nullopt;
    }
    const auto at = [&burst](const Quantity& quantity) {
        return within(burst.data(), reg::ALL_BURST_FIRST, quantity);
    };
    BNO055::AllData data;
    data.accel = decodeVector(at(ACCELERATION), ACCELERATION);
    data.mag = decodeVector(at(MAGNETIC_FIELD), MAGNETIC_FIELD);
    data.gyro = decodeVector(at(ANGULAR_RATE), ANGULAR_RATE);
    data.euler = decodeVector(at(EULER_ANGLES), EULER_ANGLES);
    data.quat = decodeQuaternion(at(ORIENTATION), ORIENTATION);
    data.linear_accel = decodeVector(at(LINEAR_ACCELERATION), LINEAR_ACCELERATION);
    data.gravity = decodeVector(at(GRAVITY), GRAVITY);
    data.temp = static_cast<int8_t>(burst[reg::TEMP - reg::ALL_BURST_FIRST]);
    return data;
}

}  // namespace

std::optional<int8_t> BNO055::getTemperatureNoexcept() noexcept {
    return emptyOnThrow([this] { return tryReadTemperature(*impl); });
}

int8_t BNO055::getTemperature() {
    return valueOrThrow(tryReadTemperature(*impl), TEMPERATURE_FAILURE);
}

int8_t BNO055::getTemperatureOrDefault() noexcept { return getTemperatureNoexcept().value_or(0); }

std::optional<BNO055::RawSensorData> BNO055::getRawSensorDataNoexcept() noexcept {
    return emptyOnThrow([this] { return tryReadRawBurst(*impl); });
}

BNO055::RawSensorData BNO055::getRawSensorData() {
    return valueOrThrow(tryReadRawBurst(*impl), RAW_BURST_FAILURE);
}

std::optional<BNO055::AllData> BNO055::getAllDataNoexcept() noexcept {
    return emptyOnThrow([this] { return tryReadAllBurst(*impl); });
}

Vector3 toEulerDegrees(const Quaternion& q) noexcept {
    constexpr float PI = 3.14159265358979323846f;
    constexpr float HALF_PI = PI / 2.0f;
    constexpr float FULL_TURN_DEG = 360.0f;
    const auto degrees = [](float radians) { return radians * 180.0f / PI; };

    const float roll =
        std::atan2(2.0f * (q.w * q.x + q.y * q.z), 1.0f - 2.0f * (q.x * q.x + q.y * q.y));
    const float s = 2.0f * (q.w * q.y - q.x * q.z);
    // At the poles rounding can push s just past ±1, where asin is undefined.
    const float pitch = std::fabs(s) >= 1.0f ? std::copysign(HALF_PI, s) : std::asin(s);
    const float yaw =
        std::atan2(2.0f * (q.w * q.z + q.x * q.y), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));

    float heading = degrees(yaw);
    if (heading < 0.0f) {
        heading += FULL_TURN_DEG;
        // A tiny negative heading rounds up to exactly 360 in single precision; the heading
        // stays within [0, 360).
        if (heading >= FULL_TURN_DEG) {
            heading = 0.0f;
        }
    }
    return Vector3{degrees(roll), degrees(pitch), heading};
}

}  // namespace tarvik
