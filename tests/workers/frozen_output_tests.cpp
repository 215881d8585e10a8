// SPDX-License-Identifier: MIT
// Frozen outputs found while both polling workers and a user thread read: one of them
// resets the chip, the others carry on around the reset (without taking it for a reset of
// the chip's own), and the outputs move again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "worker_rig.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using tarvik::BNO055;
using tarvik::OpMode;

TEST(FrozenOutputsBesideWorkers, OneResetBringsTheOutputsBackForEveryReader) {
    // The datasheet's boot time: long enough for the readers to give up and reconnect
    // while the chip boots, as they do on a real board.
    bno055sim::ChipOptions options;
    options.boot_time = std::chrono::milliseconds(650);
    WorkerRig rig = makeWorkerRig(options);
    BNO055& device = *rig.device;
    ASSERT_TRUE(device.begin(OpMode::NDOF));
    rig.chip->setMotion({0.0, 0.0, 30.0, 0.0, 0.0, 0.0});

    std::mutex mutex;
    float heading = 0.0f;
    std::atomic<int> alldata{0};
    std::atomic<int> raw{0};
    ASSERT_TRUE(device.startAsyncReading(100.0, [&](const BNO055::AllData& data) {
        std::lock_guard<std::mutex> lock(mutex);
        heading = data.euler.z;
        ++alldata;
    }));
    ASSERT_TRUE(device.startRawAsyncReading(100.0, [&](const BNO055::RawSensorData&) { ++raw; }));
    std::atomic<bool> reading{true};
    // The user thread reads what the watch does not look at, so a worker finds the freeze
    // and this thread meets the chip booting from its reset.
    std::thread user([&] {
        while (reading.load()) {
            device.getTemperatureNoexcept();
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto headingNow = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return heading;
    };
    ASSERT_TRUE(waitUntil([&] { return alldata.load() > 10 && raw.load() > 10; }));

    rig.chip->holdOutputs();
    const bool found =
        waitUntil([&] { return device.getDiagnostics().frozen_outputs_detected > 0; }, 20s);
    const int alldata_after = alldata.load();
    const int raw_after = raw.load();
    const float heading_after = headingNow();
    const bool moving = waitUntil(
        [&] {
            return alldata.load() > alldata_after + 20 && raw.load() > raw_after + 20 &&
                   headingNow() != heading_after;
        },
        20s);
    std::this_thread::sleep_for(1500ms);  // longer than it takes to find a freeze
    reading.store(false);
    user.join();
    device.stopAsyncReading();
    device.stopRawAsyncReading();

    EXPECT_TRUE(found);
    EXPECT_TRUE(moving) << "deliveries and a heading that changes after the reset";
    EXPECT_EQ(device.getDiagnostics().frozen_outputs_detected, 1u);
    EXPECT_EQ(device.getDiagnostics().chip_resets_detected, 0u);
    // A reader that reconnected while the chip booted must not have restored the record
    // over the recovery's own start-up.
    for (const std::string& line : rig.log->lines()) {
        EXPECT_EQ(line.find("reset itself"), std::string::npos) << line;
        EXPECT_EQ(line.find("changed outside the driver"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tarvik_test
