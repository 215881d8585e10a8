// SPDX-License-Identifier: MIT
// Frozen outputs: some parts stop updating their output registers while the chip still
// answers, and only a reset brings them back. The read path must notice raw sensor bytes
// that stay identical for longer than a working chip's noise allows, count and log it once,
// reset the chip with the recorded configuration and the offsets it held written back, and
// never take CONFIGMODE's held outputs, a moving chip or a disabled watch for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "datasheet.hpp"
#include "frozen_watch.hpp"
#include "rig_helpers.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::AxisMapConfig;
using tarvik::LogLevel;
using tarvik::OpMode;
using tarvik::detail::FrozenOutputWatch;
using tarvik::detail::RawSensorBytes;
using tarvik_test::makeStartedRig;
using tarvik_test::SimRig;
using namespace tarvik_test::datasheet;
using namespace std::chrono_literals;

constexpr char kFrozenWarning[] = "BNO055 outputs frozen";

// Offsets the chip learned by itself: nothing recorded them in the handle.
tarvik::OffsetBlock learnedOffsets() {
    tarvik::OffsetBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x31 + i);
    return block;
}

int warnings(const SimRig& rig) {
    const std::vector<std::string> lines = rig.log->lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(kFrozenWarning) != std::string::npos;
    }));
}

// Reads the full burst every 10 ms for `duration`; returns how many readings were delivered.
int readFor(SimRig& rig, std::chrono::milliseconds duration) {
    int delivered = 0;
    for (auto t = 0ms; t < duration; t += 10ms) {
        rig.clock->advance(10ms);
        delivered += rig.device.getAllDataNoexcept().has_value() ? 1 : 0;
    }
    return delivered;
}

TEST(FrozenOutputsTest, FrozenChipIsResetWithItsConfigurationAndLearnedOffsets) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setAxisRemap(AxisMapConfig::P0);
    rig.chip->setMotion({0.0, 0.0, 15.0, 0.0, 0.0, 0.0});
    tarvik_test::pokeOffsets(*rig.chip, learnedOffsets());
    ASSERT_GT(readFor(rig, 500ms), 0);
    const uint64_t resets_before = rig.chip->faultCounts().resets;  // begin() resets too

    rig.chip->holdOutputs();
    readFor(rig, 3s);

    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.frozen_outputs_detected, 1u);
    EXPECT_EQ(diagnostics.chip_resets_detected, 0u) << "the driver's own reset is no surprise";
    EXPECT_EQ(rig.chip->faultCounts().resets, resets_before + 1);
    EXPECT_EQ(warnings(rig), 1);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), static_cast<uint8_t>(OpMode::NDOF));
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), static_cast<uint8_t>(AxisMapConfig::P0));
    EXPECT_EQ(tarvik_test::peekOffsets(*rig.chip), learnedOffsets());

    // The readings move again: the heading follows the turn.
    const auto first = rig.device.getAllDataNoexcept();
    rig.clock->advance(200ms);
    const auto later = rig.device.getAllDataNoexcept();
    ASSERT_TRUE(first && later);
    EXPECT_NEAR(std::fabs(later->euler.z - first->euler.z), 0.2f * 15.0f * 3.14159f / 180.0f,
                0.01f);
}

// Each reading kind that carries raw sensor bytes is watched, the fused-only ones are not:
// a quaternion may legitimately hold at rest.
TEST(FrozenOutputsTest, EveryRawReadingFeedsTheWatchAndFusedOnesDoNot) {
    struct Case {
        const char* name;
        bool (*read)(tarvik::BNO055&);
        uint32_t detected;
    };
    const Case cases[] = {
        {"accelerometer",
         [](tarvik::BNO055& d) { return d.getAccelerometerNoexcept().has_value(); }, 1},
        {"magnetometer", [](tarvik::BNO055& d) { return d.getMagnetometerNoexcept().has_value(); },
         1},
        {"gyroscope", [](tarvik::BNO055& d) { return d.getGyroscopeNoexcept().has_value(); }, 1},
        {"raw burst", [](tarvik::BNO055& d) { return d.getRawSensorDataNoexcept().has_value(); },
         1},
        {"quaternion", [](tarvik::BNO055& d) { return d.getQuaternionNoexcept().has_value(); }, 0},
        {"euler", [](tarvik::BNO055& d) { return d.getEulerAnglesNoexcept().has_value(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig = makeStartedRig(OpMode::NDOF);
        rig.chip->setMotion({20.0, 10.0, 15.0, 0.0, 0.0, 0.0});
        rig.clock->advance(500ms);
        rig.chip->holdOutputs();
        for (int cycle = 0; cycle < 300; ++cycle) {
            rig.clock->advance(10ms);
            c.read(rig.device);
        }
        EXPECT_EQ(rig.device.getDiagnostics().frozen_outputs_detected, c.detected);
    }
}

TEST(FrozenOutputsTest, HeldOutputsAreNotWatchedInConfigModeNorWithTheWatchOff) {
    struct Case {
        const char* name;
        void (*prepare)(SimRig&);
    };
    const Case cases[] = {
        {"CONFIGMODE", [](SimRig& rig) { rig.device.setMode(OpMode::Config); }},
        {"suspend", [](SimRig& rig) { rig.device.enterSuspendMode(); }},
        {"watch off", [](SimRig& rig) { rig.device.setFrozenOutputWatch(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig = makeStartedRig(OpMode::NDOF);
        rig.chip->setMotion({20.0, 10.0, 15.0, 0.0, 0.0, 0.0});
        c.prepare(rig);
        const uint64_t resets_before = rig.chip->faultCounts().resets;
        rig.chip->holdOutputs();
        readFor(rig, 5s);
        EXPECT_EQ(rig.device.getDiagnostics().frozen_outputs_detected, 0u);
        EXPECT_EQ(rig.chip->faultCounts().resets, resets_before);
    }
}

// Outputs that a reset does not bring back: the recovery is not repeated in a loop, but
// waits 10 s, then 20 s, ... while nothing moves, and the readings keep coming meanwhile.
TEST(FrozenOutputsTest, ARecoveryThatDoesNotHelpIsRepeatedWithGrowingPauses) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    // Fixed output bytes survive resets, as outputs that stay frozen would.
    std::vector<uint8_t> stuck(45, 0x11);
    rig.chip->setOutputBytes(ACC_DATA_X_LSB, stuck);
    const int delivered = readFor(rig, 40s);

    // Found at about 1 s, 12 s and 33 s.
    EXPECT_EQ(rig.device.getDiagnostics().frozen_outputs_detected, 3u);
    EXPECT_GT(delivered, 3500);
}

TEST(FrozenOutputsTest, AMovingChipIsNeverTakenForFrozen) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.chip->setMotion({3.0, -2.0, 1.0, 0.0, 0.0, 0.0});
    EXPECT_EQ(readFor(rig, 20s), 2000);
    EXPECT_EQ(rig.device.getDiagnostics().frozen_outputs_detected, 0u);
}

// --- the watch on its own ---

using Bytes = std::array<uint8_t, 6>;
constexpr uint8_t kNdof = 12;
constexpr uint8_t kImu = 8;

// Feeds the same bytes every `spacing` until the watch says frozen; the samples it took.
int samplesUntilFrozen(FrozenOutputWatch& watch, std::chrono::nanoseconds spacing, uint8_t mode,
                       const RawSensorBytes& raw, std::chrono::nanoseconds& now) {
    for (int reading = 0; reading < 10000; ++reading) {
        now += spacing;
        if (watch.observe(now, mode, raw)) return reading;
    }
    return -1;
}

TEST(FrozenOutputWatchTest, CountsSamplesAtLeastOneMagnetometerPeriodApart) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds spacing;
        int readings;  // readings after the baseline until frozen
    };
    const Case cases[] = {
        {"100 Hz reads: five per sample", 10ms, 100},
        {"20 Hz reads", 50ms, 20},
        {"one read a minute", 60s, 20},
    };
    const Bytes accel{1, 2, 3, 4, 5, 6};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrozenOutputWatch watch;
        std::chrono::nanoseconds now{};
        EXPECT_EQ(
            samplesUntilFrozen(watch, c.spacing, kNdof, {accel.data(), nullptr, nullptr}, now),
            c.readings);
    }
}

TEST(FrozenOutputWatchTest, AnyChangeOfARunningSensorStartsOver) {
    FrozenOutputWatch watch;
    std::chrono::nanoseconds now{};
    Bytes accel{1, 2, 3, 4, 5, 6};
    const Bytes gyro{9, 9, 9, 9, 9, 9};
    for (int i = 0; i < 19; ++i) {
        now += 50ms;
        EXPECT_FALSE(watch.observe(now, kNdof, {accel.data(), nullptr, gyro.data()}));
    }
    accel[5] ^= 1;  // one bit of one axis
    for (int i = 0; i < 20; ++i) {
        now += 50ms;
        EXPECT_FALSE(watch.observe(now, kNdof, {accel.data(), nullptr, gyro.data()})) << i;
    }
    now += 50ms;
    EXPECT_TRUE(watch.observe(now, kNdof, {accel.data(), nullptr, gyro.data()}));
}

TEST(FrozenOutputWatchTest, SensorsTheModeDoesNotRunAndOtherModesAreIgnored) {
    FrozenOutputWatch watch;
    std::chrono::nanoseconds now{};
    const Bytes zeros{};
    // IMU runs no magnetometer: its zeros are no sign, and a reading of it alone says nothing.
    EXPECT_EQ(samplesUntilFrozen(watch, 50ms, kImu, {nullptr, zeros.data(), nullptr}, now), -1);
    // CONFIGMODE and reserved modes are never watched.
    EXPECT_EQ(samplesUntilFrozen(watch, 50ms, 0, {zeros.data(), zeros.data(), zeros.data()}, now),
              -1);
    EXPECT_EQ(samplesUntilFrozen(watch, 50ms, 13, {zeros.data(), zeros.data(), zeros.data()}, now),
              -1);
    // A change of mode starts over.
    const Bytes accel{1, 2, 3, 4, 5, 6};
    for (int i = 0; i < 15; ++i) {
        now += 50ms;
        watch.observe(now, kNdof, {accel.data(), nullptr, nullptr});
    }
    EXPECT_EQ(samplesUntilFrozen(watch, 50ms, kImu, {accel.data(), nullptr, nullptr}, now), 20);
}

TEST(FrozenOutputWatchTest, RecoveriesWaitLongerUntilTheOutputsMove) {
    FrozenOutputWatch watch;
    std::chrono::nanoseconds now{};
    const Bytes stuck{7, 7, 7, 7, 7, 7};
    const RawSensorBytes raw{stuck.data(), nullptr, nullptr};
    std::vector<std::chrono::nanoseconds> found;
    for (int i = 0; i < 3; ++i) {
        samplesUntilFrozen(watch, 50ms, kNdof, raw, now);
        found.push_back(now);
        watch.recovered(now);
    }
    EXPECT_EQ(found[1] - found[0], 10s);
    EXPECT_EQ(found[2] - found[1], 20s);

    // Outputs that move again end the pauses.
    const Bytes moved{8, 7, 7, 7, 7, 7};
    now += 50ms;
    watch.observe(now, kNdof, raw);
    now += 50ms;
    watch.observe(now, kNdof, {moved.data(), nullptr, nullptr});
    const std::chrono::nanoseconds start = now;
    samplesUntilFrozen(watch, 50ms, kNdof, {moved.data(), nullptr, nullptr}, now);
    EXPECT_EQ(now - start, 1s);
}

}  // namespace
