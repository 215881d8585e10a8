// SPDX-License-Identifier: MIT
// The rules the AllData polling, raw polling and interrupt workers share, each checked for
// every kind against the in-process virtual chip with the real clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "worker_rig.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using tarvik::LogLevel;

class EveryWorker : public testing::TestWithParam<WorkerKind> {
  protected:
    const WorkerKind& kind() const { return GetParam(); }
    WorkerRig rig = makeWorkerRig();
    tarvik::BNO055& device() { return *rig.device; }

    int startLines() const { return rig.log->count(LogLevel::Info, kind().start_line); }
    int stopLines() const { return rig.log->count(LogLevel::Info, kind().stop_line); }
};

TEST_P(EveryWorker, ReadsAtMostOncePerPeriodAndNearTheRate) {
    std::atomic<int> readings{0};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(kind().start(device(), 100.0, [&] { ++readings; }));
    std::this_thread::sleep_for(1s);
    kind().stop(device());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Every cycle lasts at least 10 ms, so no more than one reading per 10 ms elapsed.
    EXPECT_LE(readings.load(), static_cast<int>(seconds * 100.0) + 1);
    // Generous: a busy machine may lose cycles, but not most of them.
    EXPECT_GE(readings.load(), 30);
}

TEST_P(EveryWorker, SecondStartIsRefusedAndItsCallbackNeverRuns) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    ASSERT_TRUE(kind().start(device(), 100.0, [&] { ++first; }));
    EXPECT_FALSE(kind().start(device(), 500.0, [&] { ++second; }));

    ASSERT_TRUE(waitUntil([&] { return first.load() >= 5; }));
    kind().stop(device());
    EXPECT_EQ(second.load(), 0);
    EXPECT_EQ(startLines(), 1);
    EXPECT_EQ(stopLines(), 1);
}

TEST_P(EveryWorker, RestartRunsTheNewCallbackAtTheNewRateWithANewStartLine) {
    std::atomic<int> first{0};
    ASSERT_TRUE(kind().start(device(), 20.0, [&] { ++first; }));
    ASSERT_TRUE(waitUntil([&] { return first.load() >= 1; }));
    kind().stop(device());
    const int first_total = first.load();

    std::atomic<int> second{0};
    ASSERT_TRUE(kind().start(device(), 400.0, [&] { ++second; }));
    std::this_thread::sleep_for(500ms);
    kind().stop(device());

    EXPECT_EQ(first.load(), first_total);
    EXPECT_EQ(startLines(), 2);
    EXPECT_EQ(stopLines(), 2);
    if (kind().polls_at_given_rate) {
        // 20 Hz could give at most 11 readings in this time; 400 Hz gives about 200.
        EXPECT_GT(second.load(), 30);
    } else {
        EXPECT_GT(second.load(), 5);
    }
}

TEST_P(EveryWorker, NothingIsDeliveredAfterStopReturns) {
    std::atomic<int> readings{0};
    ASSERT_TRUE(kind().start(device(), 200.0, [&] { ++readings; }));
    ASSERT_TRUE(waitUntil([&] { return readings.load() >= 3; }));
    kind().stop(device());
    const int at_stop = readings.load();

    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readings.load(), at_stop);
    EXPECT_FALSE(kind().running(device()));
    EXPECT_EQ(stopLines(), 1);
}

TEST_P(EveryWorker, StopWithNoWorkerReturnsAtOnce) {
    kind().stop(device());
    kind().stop(device());
    EXPECT_EQ(startLines(), 0);
    EXPECT_EQ(stopLines(), 0);
}

TEST_P(EveryWorker, EmptyCallbackStillReadsEveryCycle) {
    const int before = rig.burstReads(kind().burst_length);
    ASSERT_TRUE(kind().start(device(), 100.0, {}));
    EXPECT_TRUE(waitUntil([&] { return rig.burstReads(kind().burst_length) >= before + 5; }));
    kind().stop(device());
}

TEST_P(EveryWorker, StopDuringAReadDropsThatReading) {
    std::atomic<int> readings{0};
    rig.gate->close();
    ASSERT_TRUE(kind().start(device(), 100.0, [&] { ++readings; }));
    ASSERT_TRUE(rig.gate->waitUntilHolding(10s));

    std::thread stopper([&] { kind().stop(device()); });
    ASSERT_TRUE(waitUntil([&] { return !kind().running(device()); }));
    rig.gate->open();
    stopper.join();

    EXPECT_EQ(readings.load(), 0);
    EXPECT_EQ(stopLines(), 1);
}

TEST_P(EveryWorker, StopFromInsideTheCallbackEndsTheWorkerWithoutWaitingForItself) {
    std::atomic<int> readings{0};
    ASSERT_TRUE(kind().start(device(), 100.0, [&] {
        if (++readings == 1) {
            kind().stop(device());
        }
    }));
    ASSERT_TRUE(waitUntil([&] { return stopLines() == 1; }));
    EXPECT_EQ(readings.load(), 1);
    EXPECT_FALSE(kind().running(device()));

    // The ended thread is reclaimed by the next stop, and by the next start.
    kind().stop(device());
    ASSERT_TRUE(kind().start(device(), 100.0, [&] { ++readings; }));
    EXPECT_TRUE(waitUntil([&] { return readings.load() >= 3; }));
    kind().stop(device());
    EXPECT_EQ(stopLines(), 2);
}

TEST_P(EveryWorker, ThrowingCallbackLosesOnlyItsReading) {
    std::atomic<int> calls{0};
    ASSERT_TRUE(kind().start(device(), 100.0, [&] {
        if (++calls % 2 == 1) {
            throw std::runtime_error("boom");
        }
        throw 42;
    }));
    EXPECT_TRUE(waitUntil([&] { return calls.load() >= 10; }));
    kind().stop(device());

    EXPECT_GE(
        rig.log->count(LogLevel::Error, "Reading dropped: the callback threw an exception: boom"),
        1);
    EXPECT_GE(rig.log->count(LogLevel::Error, "Reading dropped: the callback threw an exception"),
              1);
    EXPECT_EQ(stopLines(), 1);
}

// Each failed cycle is reported: the first by its line, the ones after it within a second
// by the count that goes out with the line a second later.
TEST_P(EveryWorker, UnpluggedChipDeliversNothingAndPollingReportsTheFailedCycles) {
    std::atomic<int> readings{0};
    rig.chip->setSilent(true);
    ASSERT_TRUE(kind().start(device(), 100.0, [&] { ++readings; }));
    if (kind().read_failed_line) {
        const std::string repeated = *kind().read_failed_line + " (repeated ";
        EXPECT_TRUE(waitUntil(
            [&] {
                const std::vector<std::string> lines = rig.log->lines();
                return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                    return line.find(repeated) != std::string::npos;
                });
            },
            30s));
        EXPECT_EQ(rig.log->count(LogLevel::Warning, *kind().read_failed_line), 1);
    } else {
        // The interrupt worker skips a failed read without a message of its own.
        std::this_thread::sleep_for(200ms);
    }
    kind().stop(device());
    EXPECT_EQ(readings.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, EveryWorker, testing::ValuesIn(allWorkerKinds()), kindName);

}  // namespace
}  // namespace tarvik_test
