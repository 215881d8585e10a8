// SPDX-License-Identifier: MIT
// Several threads on one handle, on the virtual clock, with each wait also taking a tenth of
// its time for real, so that the threads overlap in their waits as they do on a real chip.
// Configuration sequences note the mode, leave it and restore it: run against each other they must
// still leave the chip in the recorded mode, and a reader on another thread must never get page-1
// registers decoded as measurements. A spontaneous reset while only a worker reads must be noticed
// and undone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "rig_helpers.hpp"
#include "sim_rig.hpp"

namespace {

using tarvik::AxisMapConfig;
using tarvik::AxisMapSign;
using tarvik::BNO055;
using tarvik::OpMode;
using tarvik_test::makeStartedRig;
using tarvik_test::SimRig;
using namespace tarvik_test::datasheet;
using namespace std::chrono_literals;

// Polls `condition` (real time) until it holds; false after a generous bound.
bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool sameVector(const tarvik::Vector3& a, const tarvik::Vector3& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

TEST(SequenceThreadsTest, SequencesOnThreeThreadsAndTheAutoSaveLeaveTheChipInTheRecordedMode) {
    bno055sim::ChipOptions options;
    options.calibrated = true;  // every begin() re-arms the automatic save, which then runs
    SimRig rig = makeStartedRig(OpMode::NDOF, options);
    rig.clock->setRealTimeShare(0.1);
    std::string directory = "/tmp/trust-sequences-XXXXXX";
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    const std::string file = directory + "/calibration.bin";
    rig.device.enableAutoCalibration(file);
    // What the AllData worker does each cycle: read, deliver, then the automatic save step.
    // (The polling worker itself paces its cycles by a clock this test shares between
    // threads; its steps are run here directly.)
    std::atomic<bool> done{false};
    std::atomic<int> auto_save_cycles{0};
    std::thread worker([&] {
        while (!done.load()) {
            rig.device.getAllDataNoexcept();
            rig.impl().runAutoSaveStep(rig.device);
            ++auto_save_cycles;
            rig.clock->sleepFor(1ms);
        }
    });

    constexpr int kRounds = 20;
    std::thread placement([&] {
        for (int round = 0; round < kRounds; ++round) {
            rig.device.setAxisRemap(round % 2 == 0 ? AxisMapConfig::P0 : AxisMapConfig::P1);
            rig.device.setExtCrystalUse(round % 2 == 0);
            rig.device.setAxisSign(AxisMapSign::P6);
        }
    });
    std::thread offsets([&] {
        tarvik::OffsetBlock block{};
        block.fill(0x33);
        for (int round = 0; round < kRounds; ++round) {
            rig.device.setSensorOffsets(block);
            rig.device.getSensorOffsets(block);
        }
    });
    std::thread restarts([&] {
        for (int round = 0; round < 3; ++round) {
            EXPECT_TRUE(rig.device.begin(OpMode::NDOF));
        }
    });
    placement.join();
    offsets.join();
    restarts.join();
    done.store(true);
    worker.join();

    const tarvik::RecordedConfig recorded = rig.impl().snapshotConfig();
    EXPECT_EQ(recorded.current_mode, MODE_NDOF);
    EXPECT_EQ(rig.chip->peek(0, OPR_MODE), MODE_NDOF);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), recorded.axis_remap);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_SIGN), recorded.axis_sign);
    EXPECT_EQ(rig.device.getMode(), OpMode::NDOF);
    EXPECT_GT(auto_save_cycles.load(), 0);
    EXPECT_GE(rig.log->count(tarvik::LogLevel::Info,
                             "Sensor fully calibrated. Auto-saving calibration offsets..."),
              1);
    std::remove(file.c_str());
    ::rmdir(directory.c_str());
}

TEST(SequenceThreadsTest, RawReaderNeverSeesThePageOneRegistersOfBeginAmg) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    std::vector<uint8_t> outputs(18);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        outputs[i] = static_cast<uint8_t>(0x41 + i);  // page 0's outputs, in every mode
    }
    rig.chip->setOutputBytes(ACC_DATA_X_LSB, outputs);
    rig.clock->setRealTimeShare(0.1);
    const auto expected = rig.device.getRawSensorDataNoexcept();
    ASSERT_TRUE(expected.has_value());

    std::atomic<bool> done{false};
    std::atomic<int> readings{0};
    std::atomic<int> foreign{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (const auto data = rig.device.getRawSensorDataNoexcept()) {
                ++readings;
                if (!sameVector(data->accel, expected->accel) ||
                    !sameVector(data->mag, expected->mag) ||
                    !sameVector(data->gyro, expected->gyro)) {
                    ++foreign;
                }
            }
        }
    });
    ASSERT_TRUE(waitUntil([&] { return readings.load() > 0; }));
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(rig.device.begin(OpMode::AMG));
    }
    done.store(true);
    reader.join();

    EXPECT_GT(readings.load(), 0);
    EXPECT_EQ(foreign.load(), 0) << "page-1 registers were decoded as measurements";
}

TEST(SequenceThreadsTest, ResetWhileOnlyTheWorkerReadsIsUndoneWithoutDeliveringZeros) {
    SimRig rig = makeStartedRig(OpMode::NDOF);
    rig.device.setAxisRemap(AxisMapConfig::P0);
    tarvik::OffsetBlock offsets{};
    offsets.fill(0x21);
    rig.device.setSensorOffsets(offsets);
    rig.chip->setMotion({10.0, 5.0, 20.0, 0.0, 0.0, 0.0});
    std::atomic<int> deliveries{0};
    std::atomic<int> zero_quaternions{0};
    ASSERT_TRUE(rig.device.startAsyncReading(100, [&](const BNO055::AllData& data) {
        ++deliveries;
        if (data.quat.w == 0 && data.quat.x == 0 && data.quat.y == 0 && data.quat.z == 0) {
            ++zero_quaternions;
        }
    }));
    ASSERT_TRUE(waitUntil([&] { return deliveries.load() > 20; }));

    rig.chip->resetNow();
    ASSERT_TRUE(waitUntil([&] {
        return rig.device.getDiagnostics().chip_resets_detected == 1 &&
               rig.chip->peek(0, OPR_MODE) == MODE_NDOF;
    }));
    const int at_restore = deliveries.load();
    ASSERT_TRUE(waitUntil([&] { return deliveries.load() > at_restore + 20; }));
    rig.device.stopAsyncReading();

    EXPECT_EQ(zero_quaternions.load(), 0);
    EXPECT_EQ(rig.chip->peek(0, AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(rig.chip->peek(0, UNIT_SEL), UNITS_SI_DPS_DEGREES_CELSIUS);
    EXPECT_EQ(tarvik_test::peekOffsets(*rig.chip), offsets);
    const tarvik::Diagnostics diagnostics = rig.device.getDiagnostics();
    EXPECT_EQ(diagnostics.chip_resets_detected, 1u);
    EXPECT_GE(diagnostics.reset_records_skipped, 1u);
    EXPECT_EQ(diagnostics.reconnect_attempts, 0u) << "no second reset was needed";
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning,
                             "BNO055 reset itself (found in CONFIGMODE); restoring the "
                             "recorded configuration"),
              1);
}

}  // namespace
