// SPDX-License-Identifier: MIT
// The interrupt worker in-process: the simulated interrupt over an opened transport, the
// choice of the GPIO path, and a worker that ends by itself because its pin has no value
// file. (The sysfs GPIO path itself is tested under bno055-sim, gpio_interrupt_tests.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "bno055_impl.hpp"
#include "worker_rig.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using tarvik::BNO055;
using tarvik::LogLevel;

// Runs the interrupt worker on a pin number that has no value file and judges it by the captured
// log, the readings delivered and the worker's running state. Each test builds its own rig of
// device, simulated chip and log; whether the link is already open at the start decides between
// simulated readings and the GPIO path, which here ends in the VALUE_FILE_FAILED error. Callbacks
// run beside the test thread, so what they write is atomic or under a mutex, and the tests wait
// for an event before they stop, destroy or check.
constexpr int NO_SUCH_PIN = -1;
constexpr const char* VALUE_FILE_FAILED =
    "Failed to open GPIO value sysfs file for interrupt monitoring";

TEST(SimulatedInterrupt, FirstReadingComesAfterOneIntervalAndCarriesTheChipOutputs) {
    WorkerRig rig = makeWorkerRig();
    rig.chip->setOutputBytes(0x08, accelExampleBytes());

    std::mutex mutex;
    std::optional<BNO055::RawSensorData> first;
    std::optional<std::chrono::steady_clock::time_point> first_at;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.device->startInterruptDrivenReading(
        NO_SUCH_PIN, [&](const BNO055::RawSensorData& data) {
            std::lock_guard<std::mutex> lock(mutex);
            // Later readings must not overwrite the first, or first_at would no longer measure the
            // initial interval.
            if (!first) {
                first = data;
                first_at = std::chrono::steady_clock::now();
            }
        }));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return first.has_value();
    }));
    // The checks below read first and first_at without the mutex, which relies on no callback
    // running after this stop.
    rig.device->stopInterruptDrivenReading();

    // The clock was read before the start call, so thread start-up can only lengthen the span; a
    // slow machine cannot break this lower bound.
    EXPECT_GE(*first_at - started, 10ms);
    EXPECT_FLOAT_EQ(first->accel.x, 10.0f);
    EXPECT_FLOAT_EQ(first->accel.y, 0.0f);
    EXPECT_FLOAT_EQ(first->accel.z, -10.0f);
    // Neither the error nor the stop line of the GPIO path may appear, which shows that the
    // readings came from the simulated interrupt.
    EXPECT_EQ(rig.log->count(LogLevel::Error, VALUE_FILE_FAILED), 0);
    EXPECT_EQ(rig.log->count(LogLevel::Info, "Hardware interrupt waiting thread stopped."), 0);
}

TEST(SimulatedInterrupt, TransportNotYetOpenedTakesTheGpioPath) {
    WorkerRig rig = makeWorkerRig({}, /*open_link=*/false);
    std::atomic<int> readings{0};
    // The start still reports success; the missing value file shows up only later, as an error in
    // the log.
    ASSERT_TRUE(
        rig.device->startInterruptDrivenReading(NO_SUCH_PIN, [&](const auto&) { ++readings; }));
    EXPECT_TRUE(waitUntil([&] { return rig.log->count(LogLevel::Error, VALUE_FILE_FAILED) == 1; }));
    rig.device->stopInterruptDrivenReading();
    EXPECT_EQ(readings.load(), 0);
    EXPECT_EQ(rig.log->count(LogLevel::Info, "Mock hardware interrupt thread stopped."), 0);
}

// A pin without a value file ends the worker by itself: the error line, the flag cleared,
// no stop line, and a thread that stop, start and destruction each reclaim.
enum class Reclaimer { Stop, Start, Destruction };

// The parameter picks the call that has to reclaim the finished thread, and each value runs on a
// fresh rig.
class PinWithoutValueFile : public testing::TestWithParam<Reclaimer> {};

TEST_P(PinWithoutValueFile, EndsTheWorkerAndIsReclaimed) {
    WorkerRig rig = makeWorkerRig({}, /*open_link=*/false);
    ASSERT_TRUE(rig.device->startInterruptDrivenReading(NO_SUCH_PIN, [](const auto&) {}));
    ASSERT_TRUE(waitUntil([&] { return rig.log->count(LogLevel::Error, VALUE_FILE_FAILED) == 1; }));
    // The error line and the cleared flag are separate events, so seeing the first does not prove
    // the second. Without this wait the steps below could meet a worker that is still ending.
    ASSERT_TRUE(
        waitUntil([&] { return !rig.impl().workerRunning(tarvik::WorkerKind::Interrupt); }));
    EXPECT_EQ(rig.log->count(LogLevel::Info, "Hardware interrupt waiting thread stopped."), 0);

    switch (GetParam()) {
        case Reclaimer::Stop:
            rig.device->stopInterruptDrivenReading();
            // A worker that is no longer running can still leave a thread to join; zero here means
            // the stop joined it.
            EXPECT_EQ(rig.impl().workerThreadsToJoin(tarvik::WorkerKind::Interrupt), 0u);
            break;
        case Reclaimer::Start:
            EXPECT_TRUE(rig.device->startInterruptDrivenReading(NO_SUCH_PIN, [](const auto&) {}));
            // Two start lines are expected, one from the top of the test and one from this case.
            // The flag is checked as well because the line count alone would be met while the
            // second worker still runs.
            EXPECT_TRUE(waitUntil([&] {
                return rig.log->count(LogLevel::Info,
                                      "Starting background hardware interrupt (IRQ) waiting "
                                      "thread...") == 2 &&
                       !rig.impl().workerRunning(tarvik::WorkerKind::Interrupt);
            }));
            // The same error within a second is counted, and the count goes out at the latest
            // when the handle goes away (on a slow machine the second may be over already).
            rig.device.reset();
            // Two plain lines mean that the second error came after the folding second had passed.
            // Otherwise there is one plain line, and the last line of the log carries the count of
            // 1.
            if (rig.log->count(LogLevel::Error, VALUE_FILE_FAILED) != 2) {
                EXPECT_EQ(rig.log->count(LogLevel::Error, VALUE_FILE_FAILED), 1);
                // rfind with position 0 is a prefix test; the text after the prefix holds a
                // measured time that varies from run to run.
                EXPECT_EQ(rig.log->lines().back().rfind("ERROR " + std::string(VALUE_FILE_FAILED) +
                                                            " (repeated 1 times in the last",
                                                        0),
                          0u);
            }
            break;
        case Reclaimer::Destruction:
            // This case has nothing to check beyond a destruction that returns: destroying a
            // std::thread that is still joinable ends the whole program.
            rig.device.reset();
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, PinWithoutValueFile,
                         testing::Values(Reclaimer::Stop, Reclaimer::Start, Reclaimer::Destruction),
                         [](const testing::TestParamInfo<Reclaimer>& info) {
                             switch (info.param) {
                                 case Reclaimer::Stop:
                                     return "Stop";
                                 case Reclaimer::Start:
                                     return "Start";
                                 case Reclaimer::Destruction:
                                     return "Destruction";
                             }
                             return "Unknown";
                         });

TEST(WorkerDestruction, StopsAllThreeWorkersInOrderAndDeliversNothingAfterwards) {
    WorkerRig rig = makeWorkerRig();
    std::atomic<int> all_data{0};
    std::atomic<int> raw{0};
    std::atomic<int> interrupt{0};
    ASSERT_TRUE(rig.device->startAsyncReading(200.0, [&](const auto&) { ++all_data; }));
    ASSERT_TRUE(rig.device->startRawAsyncReading(200.0, [&](const auto&) { ++raw; }));
    ASSERT_TRUE(
        rig.device->startInterruptDrivenReading(NO_SUCH_PIN, [&](const auto&) { ++interrupt; }));
    // Three readings from each worker prove that all of them are delivering before the handle is
    // destroyed.
    ASSERT_TRUE(waitUntil([&] { return all_data >= 3 && raw >= 3 && interrupt >= 3; }));

    rig.device.reset();
    // The totals are taken after the destruction, since callbacks may still count up to that
    // point.
    const int totals[] = {all_data.load(), raw.load(), interrupt.load()};
    // At 200 Hz a reading is due every 5 ms, so a polling worker that survived would add about ten
    // in this time.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(all_data.load(), totals[0]);
    EXPECT_EQ(raw.load(), totals[1]);
    EXPECT_EQ(interrupt.load(), totals[2]);

    std::vector<std::string> stops;
    for (const auto& line : rig.log->lines()) {
        if (line.find("stopped.") != std::string::npos) {
            stops.push_back(line);
        }
    }
    // Comparing the whole vector checks the order and also that each worker logs its stop exactly
    // once.
    EXPECT_EQ(stops, (std::vector<std::string>{
                         "INFO Background async reading thread stopped.",
                         "INFO Background raw async reading thread stopped.",
                         "INFO Mock hardware interrupt thread stopped.",
                     }));
}

}  // namespace
}  // namespace tarvik_test
