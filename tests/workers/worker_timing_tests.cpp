// SPDX-License-Identifier: MIT
// The polling workers' timing rule, observed through the driver's clock seam: each cycle is
// followed by a sleep that makes it last one period from its own start, and a cycle that
// overran is followed at once by the next, with no catch-up later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bno055_impl.hpp"
#include "virtual_clock.hpp"
#include "worker_rig.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class PollingTiming : public testing::TestWithParam<WorkerKind> {
  protected:
    PollingTiming() { tarvik::detail::ImplAccess::setClock(*rig.device, clock); }

    // Runs the worker until `cycles` readings were delivered; `during_callback(n)` runs in
    // the n-th callback (from 1). Returns the sleeps the worker asked for.
    std::vector<VirtualClock::Sleep> run(double rate_hz, int cycles,
                                         std::function<void(int)> during_callback = {}) {
        std::atomic<int> readings{0};
        EXPECT_TRUE(GetParam().start(*rig.device, rate_hz, [&] {
            const int n = ++readings;
            if (during_callback) {
                during_callback(n);
            }
            if (n == cycles) {
                GetParam().stop(*rig.device);
            }
        }));
        EXPECT_TRUE(waitUntil([&] { return !GetParam().running(*rig.device); }));
        GetParam().stop(*rig.device);
        EXPECT_EQ(readings.load(), cycles);
        return clock->sleeps();
    }

    WorkerRig rig = makeWorkerRig();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

TEST_P(PollingTiming, ReadAndCallbackCountInTheCycleAndAnOverrunIsNotMadeUp) {
    // At 50 Hz, odd cycles spend 5 ms in the callback, even ones 30 ms.
    const auto sleeps = run(50.0, 6, [&](int n) { clock->advance(n % 2 == 1 ? 5ms : 30ms); });

    // Cycle starts 0, 20, 50, 70, 100, 120: a sleep of 15 ms follows each short cycle;
    // a long one is followed by nothing.
    ASSERT_EQ(sleeps.size(), 3u);
    const nanoseconds expected_at[] = {5ms, 55ms, 105ms};
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        EXPECT_EQ(sleeps[i].at, expected_at[i]) << "sleep " << i;
        EXPECT_EQ(sleeps[i].duration, 15ms) << "sleep " << i;
    }
}

struct RateCase {
    double rate_hz;
    nanoseconds period;  // zero: the worker never sleeps
};

TEST_P(PollingTiming, PeriodIsOneMillionOverTheRateInWholeMicroseconds) {
    const RateCase cases[] = {
        {50.0, 20ms},
        {3.0, std::chrono::microseconds(333333)},
        {1000.0, 1ms},
        {1'000'000.0, std::chrono::microseconds(1)},
        {2'000'000.0, nanoseconds::zero()},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate_hz);
        clock->clearSleeps();
        const auto sleeps = run(c.rate_hz, 3);
        if (c.period == nanoseconds::zero()) {
            EXPECT_TRUE(sleeps.empty());
        } else {
            // The third cycle stops the worker from its callback, so it does not sleep.
            ASSERT_EQ(sleeps.size(), 2u);
            EXPECT_EQ(sleeps[0].duration, c.period);
            EXPECT_EQ(sleeps[1].duration, c.period);
        }
    }
}

TEST_P(PollingTiming, RateWithoutAUsablePeriodIsRefusedAndStartsNothing) {
    const double refused[] = {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), 1e-12};
    for (const double rate : refused) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        EXPECT_THROW(GetParam().start(*rig.device, rate, [] {}), std::invalid_argument);
        EXPECT_FALSE(GetParam().running(*rig.device));
    }
    EXPECT_EQ(rig.log->count(tarvik::LogLevel::Info, GetParam().start_line), 0);
    // Nothing was left behind: a valid start still works.
    EXPECT_EQ(run(50.0, 2).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Workers, PollingTiming, testing::ValuesIn(pollingWorkerKinds()), kindName);

TEST(SimulatedInterruptTiming, WaitsTenMillisecondsBeforeEachRead) {
    WorkerRig rig = makeWorkerRig();
    auto clock = std::make_shared<VirtualClock>();
    tarvik::detail::ImplAccess::setClock(*rig.device, clock);
    std::atomic<int> readings{0};
    ASSERT_TRUE(rig.device->startInterruptDrivenReading(-1, [&](const auto&) {
        clock->advance(3ms);  // the callback's time is not subtracted from the wait
        if (++readings == 3) {
            rig.device->stopInterruptDrivenReading();
        }
    }));
    ASSERT_TRUE(
        waitUntil([&] { return !rig.impl().workerRunning(tarvik::WorkerKind::Interrupt); }));
    rig.device->stopInterruptDrivenReading();

    const auto sleeps = clock->sleeps();
    ASSERT_EQ(sleeps.size(), 3u);
    const nanoseconds expected_at[] = {0ms, 13ms, 26ms};
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
        EXPECT_EQ(sleeps[i].at, expected_at[i]) << "sleep " << i;
        EXPECT_EQ(sleeps[i].duration, 10ms) << "sleep " << i;
    }
}

}  // namespace
}  // namespace tarvik_test
