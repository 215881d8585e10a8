// SPDX-License-Identifier: MIT
// The polling schedule as pure functions: the period a rate gives, the rates refused, and
// when the next cycle starts after a late wake-up or an overrun.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

#include "cycle_pacing.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using tarvik::detail::nextCycleStart;
using tarvik::detail::pollingPeriod;

TEST(PollingPeriod, IsOneMillionOverTheRateInWholeMicrosecondsDownToTheSlowestRate) {
    EXPECT_EQ(pollingPeriod(1000.0), 1ms);
    EXPECT_EQ(pollingPeriod(3.0), microseconds(333333));
    EXPECT_EQ(pollingPeriod(0.01), 100s);
    // The slowest rate: 10^15 us, which still fits a nanosecond count with room to spare.
    EXPECT_EQ(pollingPeriod(1e-9), microseconds(1'000'000'000'000'000));
    // Above 1 MHz no whole microsecond is left: back-to-back reads.
    EXPECT_EQ(pollingPeriod(3e6), nanoseconds::zero());
    EXPECT_EQ(pollingPeriod(1e300), nanoseconds::zero());
}

TEST(PollingPeriod, RatesWithoutAPeriodTheClockCanHoldAreRefusedWithTheValue) {
    struct Case {
        double rate_hz;
        const char* shown;
    };
    const Case cases[] = {
        {0.0, "got 0 Hz"},
        {-0.0, "got -0 Hz"},
        {-50.0, "got -50 Hz"},
        {std::numeric_limits<double>::quiet_NaN(), "got nan Hz"},
        {std::numeric_limits<double>::infinity(), "got inf Hz"},
        {-std::numeric_limits<double>::infinity(), "got -inf Hz"},
        {1e-12, "got 1e-12 Hz"},
        {9.9e-10, "got 9.9e-10 Hz"},
    };
    for (const Case& c : cases) {
        try {
            pollingPeriod(c.rate_hz);
            ADD_FAILURE() << "accepted " << c.shown;
        } catch (const std::invalid_argument& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("at least 1e-09 Hz"), std::string::npos) << text;
            EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        }
    }
}

TEST(NextCycleStart, IsOnePeriodAfterTheLastDueTimeUnlessThatHasPassed) {
    struct Case {
        nanoseconds due, period, now, expected;
        const char* what;
    };
    const Case cases[] = {
        {0ms, 1ms, 200us, 1ms, "short cycle: the rest of the period"},
        // The cycle began 80 us late (a late wake-up); the next is still due on the grid.
        {10ms, 1ms, 10ms + 300us, 11ms, "late wake-up absorbed"},
        {0ms, 20ms, 30ms, 30ms, "overrun: at once, the lost time not made up"},
        {0ms, 20ms, 20ms, 20ms, "cycle of exactly one period"},
        {5ms, 0ms, 7ms, 7ms, "no period: back to back"},
        {1s, 1'000'000'000'000'000'000ns, 2s, 1s + 1'000'000'000'000'000'000ns, "slowest rate"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nextCycleStart(c.due, c.period, c.now), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace tarvik_test
