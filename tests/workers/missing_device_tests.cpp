// SPDX-License-Identifier: MIT
// Workers on a device file that is gone (a USB adapter unplugged): together they try to open
// it only a few times a second, and a worker waiting for the next try stops at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bno055_impl.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using tarvik::BNO055;

constexpr const char* MISSING_DEVICE = "/nonexistent/tarvik/i2c-5";

// The times at which the handle tried to open the missing file.
class OpenTries {
  public:
    void install(BNO055& device) {
        // Every try is seen, unfolded.
        tarvik::detail::ImplAccess::setLogFolding(device, false);
        device.setLogger([this](tarvik::LogLevel, std::string_view text) {
            if (text == std::string("Failed to open I2C device: ") + MISSING_DEVICE) {
                std::lock_guard<std::mutex> lock(mutex_);
                at_.push_back(steady_clock::now());
            }
        });
    }
    int since(steady_clock::time_point start) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        for (const steady_clock::time_point at : at_) {
            count += at >= start ? 1 : 0;
        }
        return count;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<steady_clock::time_point> at_;
};

TEST(MissingDeviceFile, BothPollingWorkersTogetherTryItAFewTimesASecond) {
    BNO055 device(0x28, MISSING_DEVICE);
    OpenTries tries;
    tries.install(device);
    ASSERT_TRUE(device.startAsyncReading(200.0, [](const BNO055::AllData&) {}));
    ASSERT_TRUE(device.startRawAsyncReading(200.0, [](const BNO055::RawSensorData&) {}));
    // The back-off grows to its longest within the first half second.
    std::this_thread::sleep_for(1s);
    const steady_clock::time_point counting = steady_clock::now();
    std::this_thread::sleep_for(2s);
    const int in_two_seconds = tries.since(counting);
    device.stopAsyncReading();
    device.stopRawAsyncReading();

    RecordProperty("open_tries_in_2_s", in_two_seconds);
    EXPECT_GE(in_two_seconds, 2);  // still tried: the adapter may come back
    EXPECT_LE(in_two_seconds, 10) << "the missing file is tried in a busy loop";
}

// A worker spends nearly all its time waiting for the next try. A stop that had to sit out
// the wait would cost up to a quarter of a second; eight of them about one second.
TEST(MissingDeviceFile, AWorkerWaitingForTheNextTryStopsAtOnce) {
    BNO055 device(0x28, MISSING_DEVICE);
    OpenTries tries;
    tries.install(device);
    constexpr int STOPS = 8;
    steady_clock::duration stopping{};
    for (int stop = 0; stop < STOPS; ++stop) {
        ASSERT_TRUE(device.startAsyncReading(200.0, [](const BNO055::AllData&) {}));
        std::this_thread::sleep_for(300ms);
        const steady_clock::time_point began = steady_clock::now();
        device.stopAsyncReading();
        stopping += steady_clock::now() - began;
    }
    RecordProperty(
        "ms_for_8_stops",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(stopping).count()));
    EXPECT_LT(stopping, 400ms);
}

}  // namespace
}  // namespace tarvik_test
