// SPDX-License-Identifier: MIT
// The sensor errors of a real part: white noise on every sample, the part's offsets until
// calibration removes them, and the die's warm-up after power-on.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "chip_fixture.hpp"

namespace simtest {
namespace {

using Bytes = std::vector<uint8_t>;
using Vector = std::array<int, 3>;

constexpr uint8_t kWindowsSi = 0x00;  // UNIT_SEL: m/s², dps, degrees, Windows orientation

Vector vectorAt(const Bytes& bytes, std::size_t index) {
    return {int16At(bytes, index), int16At(bytes, index + 2), int16At(bytes, index + 4)};
}

class SensorErrorTest : public ChipTest {
  protected:
    explicit SensorErrorTest(bno055sim::ChipOptions options = {}) : ChipTest(options) {}

    void start(uint8_t mode = kNdof) {
        write8(kUnitSel, kWindowsSi);
        enterMode(mode);
        // The mode took effect 7 ms after the write, so 27 ms after it the clock stands on
        // an update of NDOF's 100 Hz outputs.
        clock.advance(7ms);
    }
    // Every output at once, as one burst sees them.
    Bytes outputs() { return read(kAccData, 45); }
};

// Raw outputs of a chip lying still, flat, +y north: 9.81 m/s² up, 20 µT north, 40 µT
// down, no rate.
constexpr Vector kStillAccel{0, 0, 981};
constexpr Vector kStillMag{0, 320, -640};
constexpr Vector kStillGyro{0, 0, 0};

struct NoiseCase {
    const char* name;
    uint8_t reg;
    double expected_rms_lsb;  // the datasheet's typical figure in the output's LSB
};

class NoiseTest : public SensorErrorTest, public ::testing::WithParamInterface<NoiseCase> {};

// At rest, each raw axis spreads by the datasheet's typical noise: accelerometer 1.2 mg
// (1.2 LSB of 0.01 m/s²), gyroscope 0.08 dps (1.3 LSB of 1/16 dps), magnetometer 0.3 to
// 0.6 µT (5 to 10 LSB of 1/16 µT). Bounds of a factor 1.5 never flake with 400 samples
// (the estimate of a spread is good to about 4% there) and catch noise that is missing or
// ten times too large.
TEST_P(NoiseTest, EachAxisSpreadsByTheDatasheetsTypicalNoiseAndSuccessiveSamplesDiffer) {
    const NoiseCase& c = GetParam();
    chip->setCalibrationLevels(0, 0, 0, 0);  // the offsets stay put while sampling
    start();
    constexpr int kSamples = 400;
    std::array<double, 3> sum{}, sum_of_squares{};
    int repeated = 0;
    Bytes previous;
    for (int i = 0; i < kSamples; ++i) {
        clock.advance(50ms);  // a fresh sample of every sensor, the 20 Hz magnetometer too
        const Bytes sample = read(c.reg, 6);
        if (sample == previous) ++repeated;
        previous = sample;
        const Vector v = vectorAt(sample, 0);
        for (int axis = 0; axis < 3; ++axis) {
            sum[axis] += v[axis];
            sum_of_squares[axis] += static_cast<double>(v[axis]) * v[axis];
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        const double mean = sum[axis] / kSamples;
        const double rms = std::sqrt(sum_of_squares[axis] / kSamples - mean * mean);
        EXPECT_GT(rms, c.expected_rms_lsb / 1.5) << "axis " << axis;
        EXPECT_LT(rms, c.expected_rms_lsb * 1.5) << "axis " << axis;
    }
    EXPECT_LT(repeated, kSamples / 10) << "a still chip's raw samples change from one to the next";
}

INSTANTIATE_TEST_SUITE_P(RawSensors, NoiseTest,
                         ::testing::Values(NoiseCase{"Accelerometer", kAccData, 1.18},
                                           NoiseCase{"Gyroscope", kGyrData, 1.28},
                                           NoiseCase{"Magnetometer", kMagData, 7.2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SensorErrorTest, FusedOutputsMoveALittleAndStayConsistentWithTheRawOnes) {
    chip->setCalibrationLevels(3, 3, 3, 3);
    start();
    int quaternion_held = 0;
    int linear_changed = 0;
    Bytes previous = outputs();
    constexpr int kSamples = 200;
    for (int i = 0; i < kSamples; ++i) {
        clock.advance(10ms);  // the next fusion sample
        const Bytes all = outputs();
        const Vector accel = vectorAt(all, 0);
        const Vector linear = vectorAt(all, 32);
        const Vector gravity = vectorAt(all, 38);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(linear[axis], accel[axis] - gravity[axis], 1) << "LIA = ACC - GRV";
            EXPECT_NEAR(gravity[axis], kStillAccel[axis], 1) << "the fusion's gravity is steady";
        }
        for (int k = 1; k < 4; ++k) {
            EXPECT_LE(std::abs(int16At(all, 24 + 2 * k)), 4) << "the quaternion stays near 1";
        }
        const Bytes quaternion(all.begin() + 24, all.begin() + 32);
        if (quaternion == Bytes(previous.begin() + 24, previous.begin() + 32)) ++quaternion_held;
        if (!std::equal(all.begin() + 32, all.begin() + 38, previous.begin() + 32)) {
            ++linear_changed;
        }
        previous = all;
    }
    EXPECT_GT(quaternion_held, 0) << "the quaternion may hold for a sample or more";
    EXPECT_LT(quaternion_held, kSamples) << "but it moves";
    EXPECT_GT(linear_changed, kSamples / 2) << "LIA carries the accelerometer's noise";
}

TEST_F(SensorErrorTest, AReadBetweenTwoUpdatesReturnsTheSameSample) {
    start();
    const Bytes first = outputs();
    clock.advance(9ms);  // still within NDOF's 10 ms period
    EXPECT_EQ(outputs(), first);
    clock.advance(1ms);
    const Bytes next = outputs();
    EXPECT_NE(Bytes(next.begin(), next.begin() + 6), Bytes(first.begin(), first.begin() + 6))
        << "a new accelerometer sample";
    EXPECT_EQ(Bytes(next.begin() + 6, next.begin() + 12),
              Bytes(first.begin() + 6, first.begin() + 12))
        << "the 20 Hz magnetometer has not updated yet";
}

// Each chip on a clock of its own that starts at the same time: noise is a function of the
// seed and the sample's instant, not of how often the chip is read.
TEST(SensorNoiseSeedTest, TheSameSeedGivesTheSameBytesAndAnotherSeedOthers) {
    const auto run = [](uint64_t seed, int reads_per_sample) {
        VirtualClock own_clock;
        bno055sim::ChipOptions options;
        options.seed = seed;
        bno055sim::VirtualChip part(options, own_clock.source());
        const uint8_t ndof = kNdof;
        EXPECT_EQ(part.write(kOprMode, &ndof, 1).result, BusResult::Ok);
        std::vector<Bytes> samples;
        for (int i = 0; i < 20; ++i) {
            own_clock.advance(50ms);
            Bytes all(45);
            for (int k = 0; k < reads_per_sample; ++k) part.read(kAccData, all.data(), all.size());
            samples.push_back(all);
        }
        return samples;
    };
    const std::vector<Bytes> seven = run(7, 1);
    EXPECT_EQ(run(7, 1), seven);
    EXPECT_EQ(run(7, 3), seven) << "reading more often changes nothing";
    EXPECT_NE(run(8, 1), seven);
}

TEST_F(SensorErrorTest, WithoutSensorErrorsTheExactValuesReturnForMinutes) {
    makeChip(bno055sim::exactSensors());
    start();
    for (int minute = 0; minute < 10; ++minute) {
        SCOPED_TRACE(minute);
        const Bytes all = outputs();
        EXPECT_EQ(vectorAt(all, 0), kStillAccel);
        EXPECT_EQ(vectorAt(all, 6), kStillMag);
        EXPECT_EQ(vectorAt(all, 12), kStillGyro);
        EXPECT_EQ(Bytes(all.begin() + 24, all.begin() + 32),
                  (Bytes{0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
        EXPECT_EQ(all[44], 25) << "no warm-up";
        clock.advance(std::chrono::minutes(1));
    }
}

// Offsets are easiest to see exactly without noise.
class OffsetTest : public SensorErrorTest {
  protected:
    OffsetTest() : SensorErrorTest(partWithOffsets()) {}
    static bno055sim::ChipOptions partWithOffsets() {
        bno055sim::ChipOptions options = bno055sim::exactSensors();
        options.sensor_offsets = true;
        return options;
    }
    struct Raw {
        Vector accel, mag, gyro;
    };
    Raw raw() {
        const Bytes all = outputs();
        return {vectorAt(all, 0), vectorAt(all, 6), vectorAt(all, 12)};
    }
    void expectStill(const Raw& r) {
        EXPECT_EQ(r.accel, kStillAccel);
        EXPECT_EQ(r.mag, kStillMag);
        EXPECT_EQ(r.gyro, kStillGyro);
    }
    Bytes offsetBlock() {
        enterMode(kConfigMode);
        const Bytes block = read(0x55, 22);
        enterMode(kNdof);
        return block;
    }
};

TEST_F(OffsetTest, OffsetsShowUntilCalibratedAndTheLearnedOnesReadBackFromTheBlock) {
    chip->setCalibrationLevels(0, 0, 0, 0);
    start();
    const Raw before = raw();
    EXPECT_EQ(offsetBlock(), Bytes(22, 0)) << "nothing learned yet";

    chip->setCalibrationLevels(3, 3, 3, 3);
    expectStill(raw());
    const Bytes block = offsetBlock();
    // The chip-facts' limits: zero-g offset up to 80 mg, zero-rate up to 1 dps (16 LSB);
    // the model's hard iron up to 20 µT (320 LSB). Every part shows at least a quarter.
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        const int accel_mg = int16At(block, 2 * axis);
        const int mag = int16At(block, 6 + 2 * axis);
        const int gyro = int16At(block, 12 + 2 * axis);
        EXPECT_GE(std::abs(accel_mg), 20);
        EXPECT_LE(std::abs(accel_mg), 80);
        EXPECT_GE(std::abs(mag), 80);
        EXPECT_LE(std::abs(mag), 320);
        EXPECT_GE(std::abs(gyro), 4);
        EXPECT_LE(std::abs(gyro), 16);
        // The outputs before calibration were off by just these offsets (1 mg = 0.98 LSB
        // of 0.01 m/s²; the others share the outputs' LSB); rounding adds up to 1.5.
        EXPECT_NEAR(before.accel[axis] - kStillAccel[axis], accel_mg * 0.980665, 1.5);
        EXPECT_NEAR(before.mag[axis] - kStillMag[axis], mag, 1);
        EXPECT_NEAR(before.gyro[axis] - kStillGyro[axis], gyro, 1);
    }
    EXPECT_EQ(int16At(block, 18), 1000) << "accelerometer radius";
    EXPECT_EQ(int16At(block, 20), 716) << "magnetometer radius: 44.7 µT at 1/16 µT";
}

// The fusion learns: CONFIGMODE and the raw sensor modes learn nothing, IMU (no
// magnetometer) learns no field offsets, and a reset forgets everything, so the block
// reads zeros in CONFIGMODE after a reset even on a chip whose levels start at 3.
TEST_F(OffsetTest, TheChipLearnsInItsFusionModesOnlyAndAResetForgets) {
    bno055sim::ChipOptions options = partWithOffsets();
    options.calibrated = true;
    makeChip(options);
    EXPECT_EQ(read(0x55, 22), Bytes(22, 0)) << "CONFIGMODE at power-on";
    start(kAmg);
    Raw r = raw();
    EXPECT_NE(r.accel, kStillAccel) << "a raw sensor mode learns nothing";
    EXPECT_NE(r.gyro, kStillGyro);
    enterMode(kConfigMode);
    enterMode(kImu);
    r = raw();
    EXPECT_EQ(r.accel, kStillAccel) << "IMU learns the accelerometer";
    EXPECT_EQ(r.gyro, kStillGyro) << "and the gyroscope";
    enterMode(kConfigMode);
    enterMode(kAmg);
    r = raw();
    EXPECT_EQ(r.gyro, kStillGyro) << "what was learned stays";
    EXPECT_NE(r.mag, kStillMag) << "but IMU runs no magnetometer";
    enterMode(kConfigMode);
    enterMode(kNdof);
    expectStill(raw());
    EXPECT_NE(offsetBlock(), Bytes(22, 0));

    chip->resetNow();
    clock.advance(1s);
    EXPECT_EQ(read(0x55, 22), Bytes(22, 0)) << "a reset forgets";
}

TEST_F(OffsetTest, UncalibratedLinearAccelerationShowsTheAccelerometerOffset) {
    chip->setCalibrationLevels(0, 0, 0, 0);
    start();
    const Bytes all = outputs();
    const Vector accel = vectorAt(all, 0);
    const Vector linear = vectorAt(all, 32);
    EXPECT_NE(linear, (Vector{0, 0, 0}));
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(linear[axis], accel[axis] - kStillAccel[axis], 1);
    }
}

TEST_F(OffsetTest, ASavedProfileWrittenBackAfterAResetRemovesTheOffsetsAtOnce) {
    chip->setCalibrationLevels(3, 3, 3, 3);
    start();
    const Bytes profile = offsetBlock();

    chip->resetNow();
    clock.advance(1s);
    chip->setCalibrationLevels(0, 0, 0, 0);  // a fresh start: nothing learned
    EXPECT_EQ(read(0x55, 22), Bytes(22, 0)) << "a reset forgets what the chip learned";
    ASSERT_EQ(write(0x55, profile), BusResult::Ok);
    start();
    // The block holds the offsets to 1 mg, 1/16 µT and 1/16 dps: what is left is less than
    // half an LSB, which may round an output by one.
    const Raw restored = raw();
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(restored.accel[axis], kStillAccel[axis], 1);
        EXPECT_NEAR(restored.mag[axis], kStillMag[axis], 1);
        EXPECT_NEAR(restored.gyro[axis], kStillGyro[axis], 1);
    }
    EXPECT_EQ(offsetBlock(), profile);
}

TEST_F(OffsetTest, TheHostsOffsetsWinOverLearnedOnesAndTheAccelerometersNeedZMsb) {
    chip->setCalibrationLevels(3, 3, 3, 3);
    start();
    const Raw calibrated = raw();
    const Bytes learned = offsetBlock();
    enterMode(kConfigMode);
    write8(0x55, 0x42);
    Bytes one_byte_over = learned;
    one_byte_over[0] = 0x42;
    EXPECT_EQ(read(0x55, 22), one_byte_over) << "the registers held what the chip learned";
    // The accelerometer's offsets take effect with ACC_OFFSET_Z_MSB (0x5A): five zero
    // bytes leave its learned offsets in force; the magnetometer's and gyroscope's zeros
    // take effect at once and bring their offsets back.
    ASSERT_EQ(write(0x5B, Bytes(12, 0)), BusResult::Ok);
    ASSERT_EQ(write(0x55, Bytes(5, 0)), BusResult::Ok);
    enterMode(kNdof);
    Raw r = raw();
    EXPECT_EQ(r.accel, calibrated.accel);
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(r.mag[axis] - kStillMag[axis], int16At(learned, 6 + 2 * axis), 1);
        EXPECT_NEAR(r.gyro[axis], int16At(learned, 12 + 2 * axis), 1);
    }
    enterMode(kConfigMode);
    write8(0x5A, 0);
    enterMode(kNdof);
    r = raw();
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(r.accel[axis] - kStillAccel[axis], int16At(learned, 2 * axis) * 0.980665, 1.5);
    }
}

struct WarmUpPoint {
    std::chrono::seconds since_power_on;
    int temperature;
};

// The die starts at the body's 25 °C and warms by 3 °C, time constant 2 minutes:
// 25 + 3 (1 - exp(-t / 120 s)), in whole degrees.
TEST_F(SensorErrorTest, TheDieWarmsByThreeDegreesOverMinutesInWholeDegrees) {
    const WarmUpPoint curve[] = {{1s, 25},   {15s, 25},  {30s, 26},  {60s, 26},
                                 {120s, 27}, {180s, 27}, {300s, 28}, {1200s, 28}};
    start();
    auto elapsed = 27ms;  // start()'s waits
    for (const WarmUpPoint& point : curve) {
        SCOPED_TRACE(point.since_power_on.count());
        clock.advance(point.since_power_on - elapsed);
        elapsed = point.since_power_on;
        EXPECT_EQ(static_cast<int8_t>(read8(kTemp)), point.temperature);
    }
    // A reset does not cool the die; the body's temperature moves the whole curve.
    chip->resetNow();
    clock.advance(1s);
    start();
    EXPECT_EQ(read8(kTemp), 28);
    chip->setTemperature(-10);
    EXPECT_EQ(static_cast<int8_t>(read8(kTemp)), -7);

    makeChip(bno055sim::exactSensors());
    start();
    clock.advance(std::chrono::minutes(10));
    EXPECT_EQ(read8(kTemp), 25) << "without warm-up the die stays at the body's temperature";
}

}  // namespace
}  // namespace simtest
