// SPDX-License-Identifier: MIT
// Background readings beside configuration calls. Every configuration sequence takes the
// chip to CONFIGMODE, where all its output registers read zero, and back: no worker may
// deliver a reading taken meanwhile, and each one it drops is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "worker_rig.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using tarvik::AxisMapConfig;
using tarvik::AxisMapSign;
using tarvik::BNO055;
using tarvik::OpMode;
using tarvik::Vector3;

bool isZero(const Vector3& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

bool isZeroRecord(const BNO055::RawSensorData& data) {
    return isZero(data.accel) && isZero(data.mag) && isZero(data.gyro);
}

// The temperature may read the same in CONFIGMODE; every other output is zero there.
bool isZeroRecord(const BNO055::AllData& data) {
    return isZero(data.accel) && isZero(data.mag) && isZero(data.gyro) && isZero(data.euler) &&
           isZero(data.linear_accel) && isZero(data.gravity) && data.quat.w == 0.0f &&
           data.quat.x == 0.0f && data.quat.y == 0.0f && data.quat.z == 0.0f;
}

struct Deliveries {
    std::atomic<int> total{0};
    std::atomic<int> zero{0};

    template <typename Record>
    void take(const Record& record) {
        ++total;
        zero += isZeroRecord(record) ? 1 : 0;
    }
};

struct ReadingWorker {
    std::string name;
    std::function<bool(BNO055&, Deliveries&)> start;
    std::function<void(BNO055&)> stop;
};

// Failure messages name the worker instead of dumping its bytes.
void PrintTo(const ReadingWorker& worker, std::ostream* out) { *out << worker.name; }

constexpr double FAST_RATE_HZ = 200.0;

const std::vector<ReadingWorker>& readingWorkers() {
    static const std::vector<ReadingWorker> workers{
        {"AllDataPolling",
         [](BNO055& device, Deliveries& seen) {
             return device.startAsyncReading(
                 FAST_RATE_HZ, [&seen](const BNO055::AllData& data) { seen.take(data); });
         },
         [](BNO055& device) { device.stopAsyncReading(); }},
        {"RawPolling",
         [](BNO055& device, Deliveries& seen) {
             return device.startRawAsyncReading(
                 FAST_RATE_HZ, [&seen](const BNO055::RawSensorData& data) { seen.take(data); });
         },
         [](BNO055& device) { device.stopRawAsyncReading(); }},
        // Over an opened injected transport it reads every 10 ms.
        {"SimulatedInterrupt",
         [](BNO055& device, Deliveries& seen) {
             return device.startInterruptDrivenReading(
                 -1, [&seen](const BNO055::RawSensorData& data) { seen.take(data); });
         },
         [](BNO055& device) { device.stopInterruptDrivenReading(); }},
    };
    return workers;
}

// One round of the calls that take the chip out of its mode and back.
void configureOnce(BNO055& device, int round) {
    device.setAxisRemap(round % 2 == 0 ? AxisMapConfig::P1 : AxisMapConfig::P2);
    device.setAxisSign(round % 2 == 0 ? AxisMapSign::P1 : AxisMapSign::P2);
    device.setExtCrystalUse(round % 2 == 0);
    tarvik::OffsetBlock block{};
    block[0] = static_cast<uint8_t>(round);
    device.setSensorOffsets(block);
    device.getSensorOffsets(block);
    device.setMode(round % 2 == 0 ? OpMode::NDOF : OpMode::AMG);
}

class ConfigurationBesideWorkers : public testing::TestWithParam<ReadingWorker> {};

TEST_P(ConfigurationBesideWorkers, NoReadingTakenOutOfTheModeIsDeliveredAndEachIsCounted) {
    WorkerRig rig = makeWorkerRig();
    BNO055& device = *rig.device;
    device.setMode(OpMode::NDOF);  // the chip starts in CONFIGMODE, where all reads zero
    Deliveries seen;
    ASSERT_TRUE(GetParam().start(device, seen));
    ASSERT_TRUE(waitUntil([&] { return seen.total.load() >= 5; }));
    const int before_configuring = seen.total.load();

    constexpr int ROUNDS = 12;
    for (int round = 0; round < ROUNDS; ++round) {
        configureOnce(device, round);
        // Room for readings between the rounds, which must still be delivered.
        std::this_thread::sleep_for(20ms);
    }
    GetParam().stop(device);

    EXPECT_EQ(seen.zero.load(), 0) << "of " << seen.total.load() << " delivered";
    EXPECT_GT(seen.total.load(), before_configuring);
    EXPECT_GT(device.getDiagnostics().configuration_records_skipped, 0u);
    // A dropped reading is no failed read: the worker logs nothing about it.
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning, "Async burst read failed"), 0);
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Warning, "Raw burst async read failed"), 0);
}

// A program that calls configuration methods back to back leaves the chip in its mode only
// for the moments between two calls. Each worker whose reading fell inside a call gets its
// turn in such a moment; it still skips what a call overlapped, but it is never starved.
TEST_P(ConfigurationBesideWorkers, BackToBackConfigurationCallsStillLeaveTheWorkerItsReadings) {
    WorkerRig rig = makeWorkerRig();
    BNO055& device = *rig.device;
    device.setMode(OpMode::NDOF);
    Deliveries seen;
    ASSERT_TRUE(GetParam().start(device, seen));
    ASSERT_TRUE(waitUntil([&] { return seen.total.load() >= 1; }));

    std::atomic<bool> configuring{true};
    std::atomic<int> rounds{0};
    std::thread program([&] {
        while (configuring.load()) {
            const int round = rounds.load();
            device.setAxisRemap(round % 2 == 0 ? AxisMapConfig::P1 : AxisMapConfig::P2);
            device.setMode(OpMode::NDOF);
            device.getCalibrationStatus();
            rounds.store(round + 1);
        }
    });
    // The configuration calls have begun before the readings are counted.
    ASSERT_TRUE(waitUntil([&] { return rounds.load() >= 2; }));
    const int before = seen.total.load();
    constexpr int READINGS_WANTED = 3;
    const bool served =
        waitUntil([&] { return seen.total.load() >= before + READINGS_WANTED; }, 5s);
    const int delivered = seen.total.load() - before;

    // Waiting for its turn, the worker still stops at once.
    const auto stop_began = std::chrono::steady_clock::now();
    GetParam().stop(device);
    const auto stop_took = std::chrono::steady_clock::now() - stop_began;
    configuring.store(false);
    program.join();

    EXPECT_TRUE(served) << delivered << " readings in 5 s beside " << rounds.load()
                        << " rounds of configuration calls";
    EXPECT_EQ(seen.zero.load(), 0);
    EXPECT_LT(stop_took, 2s);
}

// All three workers at once, one of them configuring from its own callback while the others
// wait for their turns: every worker still reads, and nothing waits in a circle.
TEST(ConfigurationBesideWorkers, AllWorkersGetTurnsWhileOneOfThemConfiguresFromItsCallback) {
    WorkerRig rig = makeWorkerRig();
    BNO055& device = *rig.device;
    device.setMode(OpMode::NDOF);
    std::vector<Deliveries> seen(readingWorkers().size());
    constexpr std::size_t RAW = 1;
    ASSERT_EQ(readingWorkers()[RAW].name, "RawPolling");
    for (std::size_t i = 0; i < readingWorkers().size(); ++i) {
        if (i != RAW) {
            ASSERT_TRUE(readingWorkers()[i].start(device, seen[i]));
        }
    }
    // The raw worker's callback runs a configuration sequence of its own now and then.
    std::atomic<int> own_calls{0};
    ASSERT_TRUE(device.startRawAsyncReading(FAST_RATE_HZ, [&](const BNO055::RawSensorData& data) {
        seen[RAW].take(data);
        const int call = ++own_calls;
        if (call % 4 == 0) {
            device.setAxisSign(call % 8 == 0 ? AxisMapSign::P1 : AxisMapSign::P2);
        }
    }));
    std::atomic<bool> configuring{true};
    std::thread program([&] {
        for (int round = 0; configuring.load(); ++round) {
            device.setAxisRemap(round % 2 == 0 ? AxisMapConfig::P1 : AxisMapConfig::P2);
            device.setMode(OpMode::NDOF);
        }
    });
    std::vector<int> before;
    for (const Deliveries& worker : seen) {
        before.push_back(worker.total.load());
    }
    const bool all_served = waitUntil(
        [&] {
            for (std::size_t i = 0; i < seen.size(); ++i) {
                if (seen[i].total.load() < before[i] + 3) {
                    return false;
                }
            }
            return true;
        },
        10s);
    for (const ReadingWorker& worker : readingWorkers()) {
        worker.stop(device);
    }
    configuring.store(false);
    program.join();

    EXPECT_TRUE(all_served);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].total.load(), before[i] + 3) << readingWorkers()[i].name;
        EXPECT_EQ(seen[i].zero.load(), 0) << readingWorkers()[i].name;
    }
}

TEST(ConfigurationBesideWorkers, WithoutConfigurationCallsNothingIsSkipped) {
    WorkerRig rig = makeWorkerRig();
    BNO055& device = *rig.device;
    device.setMode(OpMode::NDOF);
    Deliveries seen;
    ASSERT_TRUE(readingWorkers()[1].start(device, seen));
    ASSERT_TRUE(waitUntil([&] { return seen.total.load() >= 40; }));
    readingWorkers()[1].stop(device);
    EXPECT_EQ(device.getDiagnostics().configuration_records_skipped, 0u);
    EXPECT_EQ(seen.zero.load(), 0);
}

// A user who puts the chip in CONFIGMODE on purpose reads its zeros: only the time inside a
// configuration call is skipped.
TEST(ConfigurationBesideWorkers, AChipLeftInConfigModeByTheUserIsStillRead) {
    WorkerRig rig = makeWorkerRig();
    BNO055& device = *rig.device;
    device.setMode(OpMode::Config);
    Deliveries seen;
    ASSERT_TRUE(readingWorkers()[1].start(device, seen));
    ASSERT_TRUE(waitUntil([&] { return seen.zero.load() >= 5; }));
    readingWorkers()[1].stop(device);
}

INSTANTIATE_TEST_SUITE_P(EachWorker, ConfigurationBesideWorkers,
                         testing::ValuesIn(readingWorkers()),
                         [](const testing::TestParamInfo<ReadingWorker>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace tarvik_test
