// SPDX-License-Identifier: MIT
#include "sensor_offsets.hpp"

#include <cmath>
#include <cstddef>

#include "chip_frame.hpp"
#include "sensor_noise.hpp"

namespace bno055sim {
namespace {
namespace p0 = chipmap::page0;

// LSB per unit in the offset block.
constexpr double kAccelLsbPerMs2 = 1000.0 / kStandardGravity;  // 1 LSB = 1 mg
constexpr double kMagLsbPerMicroTesla = 16.0;
constexpr double kGyroLsbPerDps = 16.0;

// Where each part of the block starts, counted from ACC_OFFSET_X_LSB.
constexpr std::size_t kAccelAt = 0;
constexpr std::size_t kMagAt = 6;
constexpr std::size_t kGyroAt = 12;
constexpr std::size_t kAccelRadiusAt = 18;
constexpr std::size_t kMagRadiusAt = 20;
constexpr std::size_t kMsb = 1;
constexpr std::size_t kAccelZMsb = kAccelAt + 5;

// The radii the chip learns: the accelerometer's in mg (1 g), the magnetometer's the
// strength of the Earth's field in 1/16 µT; both within the datasheet's ranges.
constexpr int16_t kLearnedAccelRadius = 1000;

// The length of the field vector in µT times 16, rounded to the nearest LSB: a field of 48 µT
// would read 768.
int16_t learnedMagRadius() {
    const Vec3& f = kEarthMagneticField;
    return static_cast<int16_t>(
        std::lround(std::sqrt(f.x * f.x + f.y * f.y + f.z * f.z) * kMagLsbPerMicroTesla));
}

template <typename Block>
void putInt16(Block& block, std::size_t at, long value) {
    // Stores two's complement, low byte first: -80 becomes 0xFFB0, so block[at] is 0xB0 and the
    // next byte 0xFF. The value must fit int16_t; the largest drawn offsets, 80 LSB for the
    // accelerometer and 320 for the magnetometer, do.
    const auto bits = static_cast<uint16_t>(static_cast<int16_t>(value));
    block[at] = static_cast<uint8_t>(bits & 0xFF);
    block[at + kMsb] = static_cast<uint8_t>(bits >> 8);
}

template <typename Block>
void putVector(Block& block, std::size_t at, const Vec3& v, double lsb_per_unit) {
    putInt16(block, at, std::lround(v.x * lsb_per_unit));
    putInt16(block, at + 2, std::lround(v.y * lsb_per_unit));
    putInt16(block, at + 4, std::lround(v.z * lsb_per_unit));
}

template <typename Block>
double int16At(const Block& block, std::size_t at) {
    // The bytes are promoted to int before they are joined, so the cast to int16_t is what
    // restores the sign: 0xFFB0 is 65456 as an int and -80 after it.
    return static_cast<int16_t>(block[at] | block[at + kMsb] << 8);
}

template <typename Block>
Vec3 vectorAt(const Block& block, std::size_t at, double lsb_per_unit) {
    return {int16At(block, at) / lsb_per_unit, int16At(block, at + 2) / lsb_per_unit,
            int16At(block, at + 4) / lsb_per_unit};
}

// One axis's offset: a quarter of the limit up to the limit, the sign drawn too.
double drawAxis(uint64_t seed, uint64_t channel, double limit) {
    // One draw gives both sign and size: the half that u falls in picks the sign, its place within
    // that half the share. For u = 0.6 the sign is plus, share is 0.2 and the result 0.4 of the
    // limit, or 32 mg of 80 mg.
    const double u = unitUniform(seed, channel);
    const double sign = u < 0.5 ? -1.0 : 1.0;
    const double share = 2.0 * (u < 0.5 ? u : u - 0.5);  // [0, 1)
    return sign * limit * (0.25 + 0.75 * share);
}

Vec3 drawVector(uint64_t seed, uint64_t first_channel, double limit) {
    return {drawAxis(seed, first_channel, limit), drawAxis(seed, first_channel + 1, limit),
            drawAxis(seed, first_channel + 2, limit)};
}

}  // namespace

// Each sensor takes three consecutive channels, so no two axes share a draw; changing a first
// channel changes the offsets that a given seed produces. The accelerometer's limit is converted
// from mg to m/s² here, the other two are already in their sensor's unit.
SensorOffsets drawSensorOffsets(uint64_t seed) {
    SensorOffsets offsets;
    offsets.accel = drawVector(seed, 0, offset_limits::kAccelMg / kAccelLsbPerMs2);
    offsets.mag = drawVector(seed, 3, offset_limits::kMagMicroTesla);
    offsets.gyro = drawVector(seed, 6, offset_limits::kGyroDps);
    return offsets;
}

// The learned block is encoded once, rounded to whole LSB. part_ is kept beside it at full
// precision because compensation() uses it for learned sensors.
OffsetRegisters::OffsetRegisters(const SensorOffsets& part, bool learns)
    : part_(part), learns_(learns) {
    putVector(learned_, kAccelAt, part.accel, kAccelLsbPerMs2);
    putVector(learned_, kMagAt, part.mag, kMagLsbPerMicroTesla);
    putVector(learned_, kGyroAt, part.gyro, kGyroLsbPerDps);
    putInt16(learned_, kAccelRadiusAt, kLearnedAccelRadius);
    putInt16(learned_, kMagRadiusAt, learnedMagRadius());
}

// The tests run in block order, so each needs only the upper bound: bytes 0-5, 6-11 and 12-17 are
// the offsets, 18-19 and 20-21 the radii.
OffsetRegisters::Group OffsetRegisters::groupOf(std::size_t index) {
    if (index < kMagAt) return kAccel;
    if (index < kGyroAt) return kMag;
    if (index < kAccelRadiusAt) return kGyro;
    if (index < kMagRadiusAt) return kAccelRadius;
    return kMagRadius;
}

// learned_ is left alone, as it only mirrors part_. Whether it is shown depends on the
// LearnedSensors the caller passes to each call.
void OffsetRegisters::reset() {
    written_.fill(0);
    written_to_.fill(false);
    host_set_.fill(false);
}

// A radius has no flag of its own; it counts as learned together with its sensor's offsets.
bool OffsetRegisters::hasLearned(Group group, const LearnedSensors& learned) const {
    if (!learns_) return false;
    switch (group) {
        case kAccel:
        case kAccelRadius:
            return learned.accel;
        case kMag:
        case kMagRadius:
            return learned.mag;
        case kGyro:
            return learned.gyro;
        case kGroupCount:
            break;
    }
    return false;
}

// Must run before the new byte is stored. If X was learned as 0xB0 0xFF and the host writes only
// 0x10 to the low byte, the pair then reads 0x10 0xFF instead of 0x10 0x00. A group first written
// while nothing is learned keeps its zeros, even if the chip learns later.
void OffsetRegisters::holdShown(Group group, const LearnedSensors& learned) {
    if (written_to_[group]) return;
    written_to_[group] = true;
    if (!hasLearned(group, learned)) return;
    for (std::size_t i = 0; i < written_.size(); ++i) {
        if (groupOf(i) == group) written_[i] = learned_[i];
    }
}

// The register must satisfy holds(), otherwise the index falls outside the block. Accelerometer
// bytes before the Z MSB can be read back at once, but the compensation stays as it was.
void OffsetRegisters::write(uint8_t reg, uint8_t value, const LearnedSensors& learned) {
    const std::size_t index = reg - p0::ACC_OFFSET_X_LSB;
    const Group group = groupOf(index);
    holdShown(group, learned);
    written_[index] = value;
    // datasheet 3.11: the accelerometer's offsets take effect when ACC_OFFSET_Z_MSB is
    // written; the other offsets with any of their bytes.
    if (group != kAccel || index == kAccelZMsb) host_set_[group] = true;
}

// Unlike write(), any single byte puts the whole group in effect, the accelerometer's included.
void OffsetRegisters::poke(uint8_t reg, uint8_t value, const LearnedSensors& learned) {
    const std::size_t index = reg - p0::ACC_OFFSET_X_LSB;
    const Group group = groupOf(index);
    holdShown(group, learned);
    written_[index] = value;
    host_set_[group] = true;
}

uint8_t OffsetRegisters::read(uint8_t reg, const LearnedSensors& learned) const {
    const std::size_t index = reg - p0::ACC_OFFSET_X_LSB;
    const Group group = groupOf(index);
    return !written_to_[group] && hasLearned(group, learned) ? learned_[index] : written_[index];
}

SensorOffsets OffsetRegisters::decode(const Block& block) {
    return {vectorAt(block, kAccelAt, kAccelLsbPerMs2),
            vectorAt(block, kMagAt, kMagLsbPerMicroTesla),
            vectorAt(block, kGyroAt, kGyroLsbPerDps)};
}

// The host's values win over learned ones until reset() clears host_set_. Radii are not decoded
// and do not affect the result.
SensorOffsets OffsetRegisters::compensation(const LearnedSensors& learned) const {
    const SensorOffsets host = decode(written_);
    const auto pick = [&](Group group, const Vec3& from_host, const Vec3& from_learning) {
        if (host_set_[group]) return from_host;
        return hasLearned(group, learned) ? from_learning : Vec3{};
    };
    return {pick(kAccel, host.accel, part_.accel), pick(kMag, host.mag, part_.mag),
            pick(kGyro, host.gyro, part_.gyro)};
}

}  // namespace bno055sim
