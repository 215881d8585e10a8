// SPDX-License-Identifier: MIT
// The stamped AllData stream: each reading carries the monotonic time at which its
// transfer ended and its number in the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "worker_rig.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using tarvik::BNO055;

// Reads steady_clock, which never runs backwards, as nanoseconds since its epoch, so the values
// can be compared directly with read_end.
nanoseconds monotonicNow() {
    return std::chrono::duration_cast<nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

struct Delivery {
    BNO055::StampedAllData reading;
    nanoseconds entered;  // when the callback began
};

// Filled on the worker's thread and read on the test's, so both sides take the mutex. The callback
// captures this, so the object must stay alive and in place while a worker can still call it.
class Deliveries {
  public:
    BNO055::StampedAllDataCallback callback(nanoseconds hold_each = 0ns) {
        return [this, hold_each](const BNO055::StampedAllData& reading) {
            // Taken before the lock: waiting for the mutex would push entered later and weaken the
            // check that read_end is not after it.
            const nanoseconds entered = monotonicNow();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                taken_.push_back({reading, entered});
            }
            // Sleeps with the mutex released, so a slow consumer does not block a test that polls
            // size().
            std::this_thread::sleep_for(hold_each);
        };
    }
    std::vector<Delivery> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    std::size_t size() { return taken().size(); }

  private:
    std::mutex mutex_;
    std::vector<Delivery> taken_;
};

TEST(StampedReading, NumbersReadingsFromZeroAndStampsThemInOrderBeforeTheCallback) {
    WorkerRig rig = makeWorkerRig();
    Deliveries deliveries;
    const nanoseconds started = monotonicNow();
    // A consumer slower than the period: the stamps must still be the reads' own times.
    ASSERT_TRUE(rig.device->startStampedAsyncReading(200.0, deliveries.callback(7ms)));
    // At 200 Hz the period is 5 ms but each callback holds 7 ms, so the worker is behind its
    // schedule throughout.
    ASSERT_TRUE(waitUntil([&] { return deliveries.size() >= 20; }));
    rig.device->stopAsyncReading();
    const nanoseconds stopped = monotonicNow();

    const std::vector<Delivery> taken = deliveries.taken();
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const BNO055::StampedAllData& reading = taken[i].reading;
        // Index and number must agree from 0 on, so a skipped or repeated number fails here.
        EXPECT_EQ(reading.sequence, i);
        EXPECT_GE(reading.read_end, started);
        EXPECT_LE(reading.read_end, taken[i].entered);
        EXPECT_LE(reading.read_end, stopped);
        if (i > 0) {
            EXPECT_GT(reading.read_end, taken[i - 1].reading.read_end);
        }
    }
    // Calibration levels come with the first reading, then once a second.
    ASSERT_TRUE(taken.front().reading.calibration.has_value());
    const double seconds = std::chrono::duration<double>(stopped - started).count();
    std::size_t with_levels = 0;
    for (const Delivery& delivery : taken) {
        with_levels += delivery.reading.calibration.has_value() ? 1 : 0;
    }
    // The cast truncates: a run of 0.14 s allows one reading with levels, and one of 2.5 s allows
    // three (at about 0, 1 and 2 s).
    EXPECT_LE(with_levels, static_cast<std::size_t>(seconds) + 1);
}

TEST(StampedReading, TheStampIsTakenWhenTheTransferEndsNotWhenTheCycleBegan) {
    WorkerRig rig = makeWorkerRig();
    Deliveries deliveries;
    // Closed before the start, so the very first burst is the one held.
    rig.gate->close();
    ASSERT_TRUE(rig.device->startStampedAsyncReading(100.0, deliveries.callback()));
    ASSERT_TRUE(rig.gate->waitUntilHolding(10s));
    std::this_thread::sleep_for(30ms);
    // Read before the gate opens, so the held transfer cannot end earlier than this. A stamp from
    // the start of the cycle would lie at least 30 ms before it and fail.
    const nanoseconds released = monotonicNow();
    rig.gate->open();
    ASSERT_TRUE(waitUntil([&] { return deliveries.size() >= 1; }));
    rig.device->stopAsyncReading();
    EXPECT_GE(deliveries.taken().front().reading.read_end, released);
}

TEST(StampedReading, ARestartCountsFromZeroAgainAndStopAsyncReadingEndsIt) {
    WorkerRig rig = makeWorkerRig();
    Deliveries first;
    ASSERT_TRUE(rig.device->startStampedAsyncReading(200.0, first.callback()));
    ASSERT_TRUE(waitUntil([&] { return first.size() >= 5; }));
    // It is the AllData worker: a plain start is refused while it runs.
    EXPECT_FALSE(rig.device->startAsyncReading(100.0, [](const BNO055::AllData&) {}));
    rig.device->stopAsyncReading();
    const std::size_t after_stop = first.size();

    Deliveries second;
    ASSERT_TRUE(rig.device->startStampedAsyncReading(200.0, second.callback()));
    ASSERT_TRUE(waitUntil([&] { return second.size() >= 3; }));
    rig.device->stopAsyncReading();
    // The second worker must not call the first callback.
    EXPECT_EQ(first.size(), after_stop);
    EXPECT_EQ(second.taken().front().reading.sequence, 0u);
}

}  // namespace
}  // namespace tarvik_test
