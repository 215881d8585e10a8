// SPDX-License-Identifier: MIT
// Starting, stopping, moving and destroying a handle from any thread, including its own
// worker threads, while workers run: no hang, no double join, no use of freed state (run
// these under ThreadSanitizer and AddressSanitizer too), and a stop that does not wait out
// a long period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bno055_impl.hpp"
#include "chip_transport.hpp"
#include "worker_rig.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using tarvik::BNO055;
using tarvik::LogLevel;

// Tells when the handle's state has been released: the injected transport dies with it.
class LifetimeTransport final : public tarvik::Transport {
  public:
    LifetimeTransport(std::shared_ptr<bno055sim::VirtualChip> chip,
                      std::shared_ptr<std::atomic<bool>> released)
        : inner_(std::move(chip)), released_(std::move(released)) {}
    ~LifetimeTransport() override { released_->store(true); }

    bool open() override { return inner_.open(); }
    void close() override { inner_.close(); }
    bool write8(uint8_t reg, uint8_t value) override { return inner_.write8(reg, value); }
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t count) override {
        return inner_.writeLen(reg, data, count);
    }
    bool read8(uint8_t reg, uint8_t& value) override { return inner_.read8(reg, value); }
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t count) override {
        return inner_.readLen(reg, buffer, count);
    }

  private:
    bno055sim::ChipTransport inner_;
    std::shared_ptr<std::atomic<bool>> released_;
};

struct TrackedDevice {
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
    std::unique_ptr<BNO055> device;
};

// A handle on a fresh virtual chip whose transport is already open, so the interrupt worker
// simulates its line every 10 ms.
TrackedDevice makeTrackedDevice() {
    TrackedDevice tracked;
    tracked.device = std::make_unique<BNO055>(std::make_unique<LifetimeTransport>(
        std::make_shared<bno055sim::VirtualChip>(), tracked.released));
    tracked.device->setLogger(LogCapture::loggerFor(tracked.log));
    tracked.device->getTemperatureNoexcept();
    return tracked;
}

int linesContaining(const LogCapture& log, const std::string& part) {
    int count = 0;
    for (const std::string& line : log.lines()) {
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class WorkerSafety : public testing::TestWithParam<WorkerKind> {};

TEST(WorkerSafety, StartsAndStopsFromSeveralThreadsAtOnceNeitherHangNorLeaveAThread) {
    WorkerRig rig = makeWorkerRig();
    std::atomic<int> readings{0};
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 150;
    std::vector<std::thread> callers;
    for (int t = 0; t < THREADS; ++t) {
        callers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < ROUNDS; ++round) {
                const WorkerKind& kind = allWorkerKinds()[random() % allWorkerKinds().size()];
                if (random() % 2 == 0) {
                    kind.start(*rig.device, 2000.0, [&] { ++readings; });
                } else {
                    kind.stop(*rig.device);
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    for (const WorkerKind& kind : allWorkerKinds()) {
        kind.stop(*rig.device);
        EXPECT_FALSE(kind.running(*rig.device)) << kind.name;
        EXPECT_EQ(rig.log->count(LogLevel::Info, kind.start_line),
                  rig.log->count(LogLevel::Info, kind.stop_line))
            << kind.name;
    }
    for (const WorkerKind& kind : allWorkerKinds()) {
        EXPECT_EQ(rig.impl().workerThreadsToJoin(kind.id), 0u) << kind.name;
    }
    const int after_stop = readings.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(readings.load(), after_stop);
}

TEST(WorkerSafety, CallbacksThatStopEachOthersWorkerDoNotWaitForEachOther) {
    WorkerRig rig = makeWorkerRig();
    BNO055& device = *rig.device;
    // All three callbacks meet once, each inside its own callback, and then each stops the
    // next kind in a circle: every worker is stopped while it is itself inside a stop.
    std::atomic<int> inside{0};
    const auto meetThenStop = [&](std::atomic<bool>& done, auto stop_next) {
        if (done.exchange(true)) {
            return;
        }
        ++inside;
        waitUntil([&] { return inside.load() == 3; });
        stop_next();
    };
    std::atomic<bool> all_data_done{false};
    std::atomic<bool> raw_done{false};
    std::atomic<bool> interrupt_done{false};
    ASSERT_TRUE(device.startAsyncReading(500.0, [&](const BNO055::AllData&) {
        meetThenStop(all_data_done, [&] { device.stopRawAsyncReading(); });
    }));
    ASSERT_TRUE(device.startRawAsyncReading(500.0, [&](const BNO055::RawSensorData&) {
        meetThenStop(raw_done, [&] { device.stopInterruptDrivenReading(); });
    }));
    ASSERT_TRUE(device.startInterruptDrivenReading(-1, [&](const BNO055::RawSensorData&) {
        meetThenStop(interrupt_done, [&] { device.stopAsyncReading(); });
    }));
    for (const WorkerKind& kind : allWorkerKinds()) {
        EXPECT_TRUE(waitUntil([&] { return rig.log->count(LogLevel::Info, kind.stop_line) == 1; }))
            << kind.name;
    }
    // The threads were left for a caller that may wait: the next stop joins them, and a
    // start after that runs normally.
    device.stopAsyncReading();
    device.stopRawAsyncReading();
    device.stopInterruptDrivenReading();
    for (const WorkerKind& kind : allWorkerKinds()) {
        EXPECT_EQ(rig.impl().workerThreadsToJoin(kind.id), 0u) << kind.name;
    }
    std::atomic<int> again{0};
    ASSERT_TRUE(device.startRawAsyncReading(200.0, [&](const auto&) { ++again; }));
    EXPECT_TRUE(waitUntil([&] { return again.load() >= 3; }));
    device.stopRawAsyncReading();
}

TEST_P(WorkerSafety, RestartFromItsOwnCallbackAfterStoppingRunsANewWorker) {
    WorkerRig rig = makeWorkerRig();
    const WorkerKind& face = GetParam();
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    std::atomic<int> restarted{-1};
    ASSERT_TRUE(face.start(*rig.device, 200.0, [&] {
        if (++first == 1) {
            face.stop(*rig.device);
            restarted = face.start(*rig.device, 200.0, [&] { ++second; }) ? 1 : 0;
        }
    }));
    ASSERT_TRUE(waitUntil([&] { return second.load() >= 3; }));
    EXPECT_EQ(restarted.load(), 1);
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(rig.log->count(LogLevel::Info, face.start_line), 2);
    face.stop(*rig.device);
    EXPECT_EQ(rig.log->count(LogLevel::Info, face.stop_line), 2);
    EXPECT_EQ(rig.impl().workerThreadsToJoin(face.id), 0u);
}

TEST(WorkerSafety, StopIsPromptAtAVerySlowRate) {
    for (const WorkerKind& kind : pollingWorkerKinds()) {
        WorkerRig rig = makeWorkerRig();
        std::atomic<int> readings{0};
        // 0.01 Hz: one reading now, the next in 100 s.
        ASSERT_TRUE(kind.start(*rig.device, 0.01, [&] { ++readings; }));
        ASSERT_TRUE(waitUntil([&] { return readings.load() == 1; }));
        std::this_thread::sleep_for(20ms);  // the worker is asleep now
        const auto stop_began = std::chrono::steady_clock::now();
        kind.stop(*rig.device);
        const double took = secondsSince(stop_began);
        // Generous for a busy machine, and still far below the period of 100 s.
        EXPECT_LT(took, 5.0) << kind.name;
        EXPECT_EQ(readings.load(), 1);
        EXPECT_EQ(rig.log->count(LogLevel::Info, kind.stop_line), 1);
    }
}

TEST(WorkerSafety, DestroyingAHandleWithAllThreeWorkersRunningWaitsForThemAndFreesAll) {
    for (int round = 0; round < 10; ++round) {
        TrackedDevice tracked = makeTrackedDevice();
        BNO055& device = *tracked.device;
        std::atomic<int> readings{0};
        // Callbacks that take a while, so destruction often meets one in progress.
        const auto slow = [&readings](const auto&) {
            ++readings;
            std::this_thread::sleep_for(200us);
        };
        ASSERT_TRUE(device.startAsyncReading(1000.0, slow));
        ASSERT_TRUE(device.startRawAsyncReading(1000.0, slow));
        ASSERT_TRUE(device.startInterruptDrivenReading(-1, slow));
        ASSERT_TRUE(waitUntil([&] { return readings.load() >= 5 + round; }));
        tracked.device.reset();
        EXPECT_TRUE(tracked.released->load());
        const int at_destruction = readings.load();
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(readings.load(), at_destruction);
        EXPECT_EQ(linesContaining(*tracked.log, "stopped."), 3);
    }
}

TEST_P(WorkerSafety, HandleDestroyedFromItsOwnCallbackIsFreedWhenTheWorkerEnds) {
    const WorkerKind& face = GetParam();
    TrackedDevice tracked = makeTrackedDevice();
    std::atomic<int> others{0};
    std::atomic<int> readings{0};
    // The other two kinds run as well; the destroying worker joins them after its callback.
    for (const WorkerKind& other : allWorkerKinds()) {
        if (other.id != face.id) {
            ASSERT_TRUE(other.start(*tracked.device, 500.0, [&] { ++others; }));
        }
    }
    std::promise<void> destroyed;
    ASSERT_TRUE(face.start(*tracked.device, 500.0, [&] {
        if (++readings == 3) {
            tracked.device.reset();
            destroyed.set_value();
        }
    }));
    ASSERT_EQ(destroyed.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(waitUntil([&] { return tracked.released->load(); }, 20s));
    EXPECT_EQ(readings.load(), 3);
    EXPECT_EQ(linesContaining(*tracked.log, "stopped."), 3);
    const int others_at_end = others.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(others.load(), others_at_end);
}

// Two callbacks, one on each handle, meet while both are inside their callbacks; then each
// acts on the other's handle. Neither may wait for the other.
struct Meeting {
    std::atomic<int> arrived{0};
    void meet() {
        ++arrived;
        waitUntil([this] { return arrived.load() >= 2; });
    }
};

TEST_P(WorkerSafety, CallbacksOfTwoHandlesThatStopEachOthersWorkersDoNotWaitForEachOther) {
    const WorkerKind& face = GetParam();
    TrackedDevice first = makeTrackedDevice();
    TrackedDevice second = makeTrackedDevice();
    BNO055& one = *first.device;
    BNO055& other = *second.device;
    Meeting meeting;
    const auto stopTheOtherOnce = [&](std::atomic<bool>& done, BNO055& target) {
        return [&] {
            if (!done.exchange(true)) {
                meeting.meet();
                face.stop(target);
            }
        };
    };
    std::atomic<bool> first_done{false};
    std::atomic<bool> second_done{false};
    ASSERT_TRUE(face.start(one, 500.0, stopTheOtherOnce(first_done, other)));
    ASSERT_TRUE(face.start(other, 500.0, stopTheOtherOnce(second_done, one)));
    for (const TrackedDevice* tracked : {&first, &second}) {
        EXPECT_TRUE(waitUntil([&] { return linesContaining(*tracked->log, face.stop_line) == 1; }))
            << "a worker stopped from the other handle's callback did not end";
    }
    EXPECT_FALSE(face.running(one));
    EXPECT_FALSE(face.running(other));

    // Started again after such a stop, each handle reads as before; the threads left by the
    // stops are joined on the way.
    std::atomic<int> again{0};
    ASSERT_TRUE(face.start(one, 200.0, [&] { ++again; }));
    ASSERT_TRUE(face.start(other, 200.0, [&] { ++again; }));
    EXPECT_TRUE(waitUntil([&] { return again.load() >= 6; }));
    face.stop(one);
    face.stop(other);
    EXPECT_EQ(tarvik::detail::ImplAccess::impl(one).workerThreadsToJoin(face.id), 0u);
    EXPECT_EQ(tarvik::detail::ImplAccess::impl(other).workerThreadsToJoin(face.id), 0u);
}

TEST_P(WorkerSafety, CallbacksOfTwoHandlesThatDestroyEachOtherDoNotHangAndFreeBoth) {
    const WorkerKind& face = GetParam();
    TrackedDevice first = makeTrackedDevice();
    TrackedDevice second = makeTrackedDevice();
    Meeting meeting;
    std::atomic<int> destroyed{0};
    // Each callback touches only the other's holder, and the test thread neither until the
    // end; the states are released once their workers have ended.
    const auto destroyTheOtherOnce = [&](std::atomic<bool>& done, std::unique_ptr<BNO055>& target) {
        return [&] {
            if (!done.exchange(true)) {
                meeting.meet();
                target.reset();
                ++destroyed;
            }
        };
    };
    std::atomic<bool> first_done{false};
    std::atomic<bool> second_done{false};
    ASSERT_TRUE(face.start(*first.device, 500.0, destroyTheOtherOnce(first_done, second.device)));
    ASSERT_TRUE(face.start(*second.device, 500.0, destroyTheOtherOnce(second_done, first.device)));
    EXPECT_TRUE(waitUntil([&] { return destroyed.load() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return first.released->load() && second.released->load(); }));
    EXPECT_EQ(linesContaining(*first.log, face.stop_line), 1);
    EXPECT_EQ(linesContaining(*second.log, face.stop_line), 1);
}

TEST(WorkerSafety, AHandleDestroyedFromAnotherHandlesCallbackStillStopsItsWorkersFirst) {
    TrackedDevice reader = makeTrackedDevice();
    TrackedDevice destroyer = makeTrackedDevice();
    std::atomic<int> readings{0};
    ASSERT_TRUE(reader.device->startRawAsyncReading(1000.0, [&](const auto&) { ++readings; }));
    ASSERT_TRUE(reader.device->startAsyncReading(1000.0, [&](const auto&) { ++readings; }));
    std::atomic<bool> done{false};
    ASSERT_TRUE(destroyer.device->startRawAsyncReading(100.0, [&](const auto&) {
        if (readings.load() >= 10 && !done.exchange(true)) {
            reader.device.reset();
        }
    }));
    ASSERT_TRUE(waitUntil([&] { return reader.released->load(); }));
    const int at_release = readings.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(readings.load(), at_release);
    EXPECT_EQ(linesContaining(*reader.log, "stopped."), 2);
    destroyer.device.reset();
}

TEST(WorkerSafety, MovedFromHandleFailsEveryCallAsOnAClosedLinkWithoutCrashing) {
    WorkerRig rig = makeWorkerRig();
    BNO055 moved_to(std::move(*rig.device));
    BNO055& moved_from = *rig.device;
    auto log = std::make_shared<LogCapture>();
    moved_from.setLogger(LogCapture::loggerFor(log));

    EXPECT_FALSE(moved_from.getAccelerometerNoexcept().has_value());
    EXPECT_FALSE(moved_from.getAllDataNoexcept().has_value());
    EXPECT_THROW(moved_from.getEulerAngles(), tarvik::IMUError);
    EXPECT_FLOAT_EQ(moved_from.getQuaternionOrDefault().w, 1.0f);
    EXPECT_THROW(moved_from.getCalibrationStatus(), tarvik::IMUError);
    tarvik::OffsetBlock block{};
    EXPECT_FALSE(moved_from.getSensorOffsets(block));
    EXPECT_FALSE(moved_from.begin(tarvik::OpMode::NDOF));
    EXPECT_GE(moved_from.getDiagnostics().reconnect_attempts, 1u);  // the single-register reads
    std::atomic<int> readings{0};
    EXPECT_TRUE(moved_from.startRawAsyncReading(100.0, [&](const auto&) { ++readings; }));
    EXPECT_TRUE(waitUntil(
        [&] { return log->count(LogLevel::Warning, "Raw burst async read failed") >= 1; }));
    moved_from.stopRawAsyncReading();
    EXPECT_EQ(readings.load(), 0);

    // The handle moved to still reaches the chip, and the moved-from one can be reused.
    EXPECT_TRUE(moved_to.getAccelerometerNoexcept().has_value());
    moved_from = std::move(moved_to);
    EXPECT_TRUE(moved_from.getAccelerometerNoexcept().has_value());
    EXPECT_FALSE(moved_to.getAccelerometerNoexcept().has_value());
}

TEST(WorkerSafety, WorkersFollowTheirStateWhenTheHandleIsMovedAndAssignedOver) {
    TrackedDevice first = makeTrackedDevice();
    TrackedDevice second = makeTrackedDevice();
    std::atomic<int> first_readings{0};
    std::atomic<int> second_readings{0};
    ASSERT_TRUE(first.device->startRawAsyncReading(500.0, [&](const auto&) { ++first_readings; }));
    ASSERT_TRUE(second.device->startAsyncReading(500.0, [&](const auto&) { ++second_readings; }));
    ASSERT_TRUE(waitUntil([&] { return first_readings >= 3 && second_readings >= 3; }));

    // Moving while a worker runs: the worker keeps reading through the state it started on.
    auto moved = std::make_unique<BNO055>(std::move(*first.device));
    first.device.reset();
    EXPECT_FALSE(first.released->load());
    const int before = first_readings.load();
    EXPECT_TRUE(waitUntil([&] { return first_readings.load() >= before + 5; }));

    // Assigning over a handle stops its workers and frees its state, then takes the other's.
    *second.device = std::move(*moved);
    EXPECT_TRUE(second.released->load());
    const int second_total = second_readings.load();
    const int first_now = first_readings.load();
    EXPECT_TRUE(waitUntil([&] { return first_readings.load() >= first_now + 5; }));
    EXPECT_EQ(second_readings.load(), second_total);
    second.device.reset();
    EXPECT_TRUE(first.released->load());
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerSafety, testing::ValuesIn(allWorkerKinds()), kindName);

}  // namespace
}  // namespace tarvik_test
