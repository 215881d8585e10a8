// SPDX-License-Identifier: MIT
// No serial line and no chip can hang the driver: a port on which another device keeps
// talking (a byte every 20 ms, as after two ttyUSB names swapped, a GPS on the port or
// noise on a long wire) ends begin() with an error that says so, leaves every other call
// bounded and lets a worker stop at once; the self-test on a chip that went silent ends
// after one failed read instead of polling for minutes.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bno055.hpp"
#include "log_capture.hpp"
#include "sim_process.hpp"
#include "system_rig.hpp"

namespace tarvik_system {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tarvik::BNO055;
using tarvik::OpMode;

// A pseudo-terminal whose far end sends one byte every 20 ms for as long as it lives, and
// reads whatever the driver sends so that its requests never fill the line.
class ChatteringPort {
  public:
    ChatteringPort() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            const char* name = ::ptsname(master_);
            slave_ = name != nullptr ? name : "";
        }
        talker_ = std::thread([this] { talk(); });
    }
    ~ChatteringPort() {
        talking_ = false;
        talker_.join();
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    ChatteringPort(const ChatteringPort&) = delete;
    ChatteringPort& operator=(const ChatteringPort&) = delete;

    bool ready() const { return !slave_.empty(); }
    const std::string& path() const { return slave_; }

  private:
    void talk() {
        // 'U' (0x55): neither a start of an answer (BB, EE) nor of a request (AA).
        const uint8_t chatter = 0x55;
        auto next = steady_clock::now();
        while (talking_) {
            next += milliseconds(20);
            while (steady_clock::now() < next) {
                pollfd input{master_, POLLIN, 0};
                const auto left =
                    std::chrono::duration_cast<milliseconds>(next - steady_clock::now());
                if (::poll(&input, 1, static_cast<int>(std::max<long>(left.count(), 0))) > 0) {
                    uint8_t dropped[256];
                    if (::read(master_, dropped, sizeof dropped) <= 0) {
                        // No slave open yet (EIO): nothing to drain until the driver opens it.
                        std::this_thread::sleep_for(milliseconds(1));
                    }
                }
            }
            [[maybe_unused]] const ssize_t written = ::write(master_, &chatter, 1);
        }
    }

    int master_;
    std::string slave_;
    std::atomic<bool> talking_{true};
    std::thread talker_;
};

BNO055 handleOn(const ChatteringPort& port, const std::shared_ptr<tarvik_test::LogCapture>& log) {
    BNO055::UARTConfig config;
    config.device = port.path();
    BNO055 device(config);
    device.setLogger(tarvik_test::LogCapture::loggerFor(log));
    return device;
}

bool logHas(const tarvik_test::LogCapture& log, const std::string& text) {
    for (const std::string& line : log.lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(ChatteringPort, BeginFailsWithinThreeSecondsNamingTheOtherTraffic) {
    ChatteringPort port;
    ASSERT_TRUE(port.ready());
    auto log = std::make_shared<tarvik_test::LogCapture>();
    BNO055 device = handleOn(port, log);

    const auto start = steady_clock::now();
    const bool started = device.begin(OpMode::NDOF);
    const auto took = steady_clock::now() - start;

    EXPECT_FALSE(started);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(logHas(*log, "the port is busy with other traffic"))
        << ::testing::PrintToString(log->lines());
}

// A worker polling the chattering port, a second thread calling into the same handle: the
// call comes back, and the stop does not wait for a line that never goes quiet. The
// design keeps a stop to a few milliseconds (the attempts fail at once once the traffic is
// known); the bound here leaves room for a loaded machine.
TEST(ChatteringPort, CallsComeBackAndAWorkerStopsAtOnce) {
    ChatteringPort port;
    ASSERT_TRUE(port.ready());
    auto log = std::make_shared<tarvik_test::LogCapture>();
    BNO055 device = handleOn(port, log);
    std::atomic<int> deliveries{0};
    ASSERT_TRUE(device.startAsyncReading(50, [&](const BNO055::AllData&) { ++deliveries; }));
    std::this_thread::sleep_for(milliseconds(700));  // the worker meets the traffic

    auto start = steady_clock::now();
    EXPECT_FALSE(device.getTemperatureNoexcept().has_value());
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << "a call on the bus lock";

    start = steady_clock::now();
    device.stopAsyncReading();
    const auto stop_took = steady_clock::now() - start;
    EXPECT_LT(stop_took, milliseconds(1000));
    EXPECT_EQ(deliveries.load(), 0) << "chatter was taken for readings";
    std::printf(
        "worker stop on a chattering port took %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(stop_took).count()));
}

// Over UART every unanswered attempt waits out the answer timeout; the self-test's wait
// for the chip is bounded by time and ends at the first read the chip does not answer.
TEST(SilentChipOverUart, SelfTestEndsInsteadOfPollingForMinutes) {
    SimProcess sim(specFor(Link::Uart));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(Link::Uart, sim);
    device.setLogger([](tarvik::LogLevel, std::string_view) {});
    ASSERT_TRUE(device.begin(OpMode::NDOF));
    sim.query("silent on");

    const auto start = steady_clock::now();
    const std::optional<tarvik::SystemStatus> result = device.runSelfTest();
    const auto took = steady_clock::now() - start;

    EXPECT_FALSE(result.has_value());
    // Each configuration write around the test may go through its retries and a
    // reconnection attempt; the wait for the result itself is one failed read.
    EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
}  // namespace tarvik_system
