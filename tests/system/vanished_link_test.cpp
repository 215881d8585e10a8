// SPDX-License-Identifier: MIT
// The device file vanishes under two running workers and comes back, on the real faces: the
// i2c-dev file answers ENODEV while the adapter is gone, the serial port's path is removed,
// as when a USB adapter is unplugged. The handle tries it a few times a second meanwhile and
// delivers readings again soon after its return.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bno055.hpp"
#include "bno055_impl.hpp"
#include "sim_process.hpp"
#include "system_rig.hpp"

namespace tarvik_system {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using tarvik::BNO055;
using tarvik::OpMode;

class VanishedLink : public ::testing::TestWithParam<Link> {};

TEST_P(VanishedLink, IsTriedAFewTimesASecondAndReadingsResumeSoonAfterItReturns) {
    SimProcess sim(specFor(GetParam()));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(GetParam(), sim);
    ASSERT_TRUE(device.begin(OpMode::NDOF));

    // Every try to open the file is seen, unfolded.
    tarvik::detail::ImplAccess::setLogFolding(device, false);
    std::mutex tries_mutex;
    std::vector<steady_clock::time_point> tries;
    device.setLogger([&](tarvik::LogLevel, std::string_view text) {
        if (text.rfind("Failed to open ", 0) == 0) {
            std::lock_guard<std::mutex> lock(tries_mutex);
            tries.push_back(steady_clock::now());
        }
    });
    std::atomic<int> readings{0};
    // Once armed (not 0), the time of the first reading after that.
    std::atomic<bool> watching{false};
    std::atomic<steady_clock::rep> first_watched{0};
    const auto count = [&] {
        if (watching.load()) {
            steady_clock::rep none = 0;
            first_watched.compare_exchange_strong(none,
                                                  steady_clock::now().time_since_epoch().count());
        }
        ++readings;
    };
    ASSERT_TRUE(device.startAsyncReading(100.0, [&](const BNO055::AllData&) { count(); }));
    ASSERT_TRUE(device.startRawAsyncReading(100.0, [&](const BNO055::RawSensorData&) { count(); }));
    const auto readingsReach = [&](int wanted, std::chrono::seconds limit) {
        const steady_clock::time_point end = steady_clock::now() + limit;
        while (readings.load() < wanted && steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        return readings.load() >= wanted;
    };
    ASSERT_TRUE(readingsReach(10, 10s));

    sim.query("link off");
    // Long enough for the last transfers on the open link to fail and the back-off to grow.
    std::this_thread::sleep_for(1500ms);
    const steady_clock::time_point counting = steady_clock::now();
    std::this_thread::sleep_for(1s);
    int tries_in_a_second = 0;
    {
        std::lock_guard<std::mutex> lock(tries_mutex);
        for (const steady_clock::time_point at : tries) {
            tries_in_a_second += at >= counting ? 1 : 0;
        }
    }

    const int before_return = readings.load();
    watching.store(true);
    const steady_clock::time_point returned = steady_clock::now();
    sim.query("link on");
    const bool resumed = readingsReach(before_return + 1, 10s);
    const steady_clock::time_point first_reading{steady_clock::duration(first_watched.load())};
    device.stopAsyncReading();
    device.stopRawAsyncReading();

    RecordProperty("open_tries_in_1_s", tries_in_a_second);
    EXPECT_GE(tries_in_a_second, 1);
    EXPECT_LE(tries_in_a_second, 6) << "the missing file is tried in a busy loop";
    ASSERT_TRUE(resumed) << "no reading within 10 s of the link's return";
    const auto resumed_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(first_reading - returned);
    RecordProperty("ms_to_first_reading", static_cast<int>(resumed_after.count()));
    // Designed for a quarter of a second; the bound leaves room for a busy machine.
    EXPECT_LT(resumed_after, 1500ms);
}

INSTANTIATE_TEST_SUITE_P(Links, VanishedLink, ::testing::Values(Link::I2c, Link::Uart), LinkName());

}  // namespace
}  // namespace tarvik_system
