// SPDX-License-Identifier: MIT
// A busy chip (datasheet 4.7: 0x07 BUS_OVER_RUN_ERROR, its processor taken by the fusion)
// is asked again after a short pause, within the call's own attempt: a call that meets a
// few busy answers in a row succeeds, with no failed attempt, no reconnection and no
// RST_SYS on the wire. Only a chip that stays busy for longer than an attempt's patience
// fails a call, and even then it is neither reconnected nor reset by the measurement path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bno055.hpp"
#include "log_capture.hpp"
#include "sim_process.hpp"
#include "sim_rig.hpp"
#include "system_rig.hpp"

namespace tarvik_system {
namespace {

using std::chrono::milliseconds;
using tarvik::BNO055;
using tarvik::LogLevel;
using tarvik::OpMode;

// Far above the figure measured in bench/faces (about 25 ms for three busy answers), so a
// busy machine cannot fail it, and far below what a reconnection costs (over a second).
constexpr milliseconds kGenerousBound{1000};

// Writes that set RST_SYS (bit 5 of SYS_TRIGGER, 0x3F) in the simulator's log.
std::vector<std::string> resetWrites(const SimProcess& sim) {
    std::vector<std::string> found;
    for (const std::string& entry : writes(sim)) {
        // "w0:3f:20" and any other value with bit 5 set, possibly after a failure mark.
        if (entry.rfind("w0:3f:", 0) == 0 &&
            (std::strtoul(entry.substr(6, 2).c_str(), nullptr, 16) & 0x20u) != 0) {
            found.push_back(entry);
        }
    }
    return found;
}

struct Started {
    SimProcess sim{specFor(Link::Uart, {"--realistic-uart"})};
    std::optional<BNO055> device;
    std::shared_ptr<tarvik_test::LogCapture> log = std::make_shared<tarvik_test::LogCapture>();

    bool begin() {
        device.emplace(deviceOn(Link::Uart, sim));
        device->setLogger(tarvik_test::LogCapture::loggerFor(log));
        return device->begin(OpMode::NDOF);
    }
};

struct BusyCall {
    const char* name;
    std::function<bool(BNO055&)> call;  // true when the call got its answer
};

struct BusyCase {
    const char* name;
    const char* busy;  // control command that makes the chip busy
};

class BusyChip : public ::testing::TestWithParam<std::tuple<BusyCall, BusyCase>> {};

TEST_P(BusyChip, IsAskedAgainWithinTheAttemptWithoutReconnectionOrReset) {
    const BusyCall& call = std::get<0>(GetParam());
    const BusyCase& busy = std::get<1>(GetParam());
    Started rig;
    REQUIRE_SIM_READY(rig.sim);
    ASSERT_TRUE(rig.begin());
    const tarvik::Diagnostics before = rig.device->getDiagnostics();
    rig.sim.query("clear-log");
    const std::string injected_before = field(rig.sim.query("counts"), "injected");
    rig.sim.query(busy.busy);

    const auto start = std::chrono::steady_clock::now();
    const bool answered = call.call(*rig.device);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(answered);
    EXPECT_LT(took, kGenerousBound);
    EXPECT_NE(field(rig.sim.query("counts"), "injected"), injected_before)
        << "the chip was busy for the call";
    const tarvik::Diagnostics after = rig.device->getDiagnostics();
    EXPECT_EQ(after.reconnect_attempts, before.reconnect_attempts);
    EXPECT_EQ(after.read_failures, before.read_failures) << "no attempt failed";
    EXPECT_EQ(after.write_failures, before.write_failures) << "no attempt failed";
    EXPECT_THAT(resetWrites(rig.sim), ::testing::IsEmpty());
    EXPECT_EQ(
        rig.log->count(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055..."),
        0);
}

INSTANTIATE_TEST_SUITE_P(
    Uart, BusyChip,
    ::testing::Combine(
        ::testing::Values(
            BusyCall{"SingleRegisterRead",
                     [](BNO055& device) { return device.getTemperatureNoexcept().has_value(); }},
            BusyCall{"Burst",
                     [](BNO055& device) { return device.getAllDataNoexcept().has_value(); }},
            BusyCall{"RegisterWrite",
                     [](BNO055& device) {
                         device.setMode(OpMode::IMUPlus);
                         return device.getMode() == OpMode::IMUPlus;
                     }}),
        ::testing::Values(BusyCase{"ThreeBusyAnswers", "uart-status 0x07 3"},
                          BusyCase{"BusyFor40ms", "uart-busy 40"})),
    [](const ::testing::TestParamInfo<BusyChip::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// A chip that stays busy longer than the measurement path's attempts wait for loses that
// reading, named with the datasheet's name of its status, and nothing else: no
// reconnection, no reset, and the next reading once it is free again succeeds.
TEST(BusyChipForLong, LosesTheReadingButIsNeitherReconnectedNorReset) {
    Started rig;
    REQUIRE_SIM_READY(rig.sim);
    ASSERT_TRUE(rig.begin());
    const uint32_t reconnections = rig.device->getDiagnostics().reconnect_attempts;
    rig.sim.query("clear-log");
    rig.sim.query("uart-busy 3000");

    EXPECT_FALSE(rig.device->getAllDataNoexcept().has_value());

    EXPECT_EQ(rig.log->count(LogLevel::Warning, "UART status 0x07: BUS_OVER_RUN_ERROR"), 1);
    EXPECT_EQ(rig.log->count(LogLevel::Warning, "I2C/UART readLen drop (frame skipped)"), 1);
    EXPECT_EQ(rig.device->getDiagnostics().reconnect_attempts, reconnections);
    EXPECT_THAT(resetWrites(rig.sim), ::testing::IsEmpty());
    rig.sim.query("uart-busy 0");
    EXPECT_TRUE(rig.device->getAllDataNoexcept().has_value());
}

// The in-process chip's control: a busy window refuses every transfer with 0x07 and counts
// it as injected, until the window has passed on the chip's clock.
TEST(BusyWindow, RefusesEveryTransferUntilItHasPassed) {
    tarvik_test::SimRig rig = tarvik_test::makeSimRig();
    uint8_t chip_id = 0;
    rig.chip->setBusyFor(milliseconds(50));

    for (int transfer = 0; transfer < 3; ++transfer) {
        const bno055sim::BusReply reply = rig.chip->read(0x00, &chip_id, 1);
        EXPECT_EQ(reply.result, bno055sim::BusResult::ErrorStatus);
        EXPECT_EQ(reply.status, 0x07);
    }
    const uint8_t mode = 0x08;
    EXPECT_EQ(rig.chip->write(0x3D, &mode, 1).result, bno055sim::BusResult::ErrorStatus);
    EXPECT_EQ(rig.chip->faultCounts().injected, 4u);
    EXPECT_EQ(rig.chip->peek(0, 0x3D), 0x00) << "a refused write changes nothing";

    rig.clock->advance(milliseconds(50));
    EXPECT_EQ(rig.chip->read(0x00, &chip_id, 1).result, bno055sim::BusResult::Ok);
    EXPECT_EQ(chip_id, 0xA0);
    EXPECT_THROW(rig.chip->setBusyFor(milliseconds(-1)), std::invalid_argument);
}

}  // namespace
}  // namespace tarvik_system
