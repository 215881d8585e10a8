// SPDX-License-Identifier: MIT
// Register transfers on the wire: a burst is one bus transaction, the UART response is
// awaited header first and data second, broken UART responses fail the attempt and are
// retried, and data bytes that a terminal would interpret pass the line unchanged.
// Expected values come from the datasheet encoding: acceleration 1 m/s² = 100 LSB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bno055.hpp"
#include "sim_process.hpp"
#include "system_rig.hpp"

namespace tarvik_system {
namespace {

using tarvik::BNO055;
using tarvik::OpMode;
using ::testing::ElementsAre;

constexpr float kTolerance = 1e-4f;

class BurstRead : public ::testing::TestWithParam<Link> {};

TEST_P(BurstRead, OfFortyFiveRegistersIsOneBusTransfer) {
    SimProcess sim(specFor(GetParam()));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(GetParam(), sim);
    // ACC_DATA_X = 0x03E8 (10.0 m/s²), then Y and Z zero.
    sim.query("output 0x08 0xE8 0x03 0x00 0x00 0x00 0x00");
    sim.query("clear-log");
    sim.query("clear-stats");

    const std::optional<BNO055::AllData> data = device.getAllDataNoexcept();

    ASSERT_TRUE(data.has_value());
    EXPECT_NEAR(data->accel.x, 10.0f, kTolerance);
    EXPECT_THAT(transfers(sim), ElementsAre("r0:08:45"));
    const std::string stats = sim.query("stats");
    if (GetParam() == Link::I2c) {
        EXPECT_EQ(field(stats, "i2c-combined"), "1") << stats;
        EXPECT_EQ(field(stats, "i2c-messages"), "2") << "register write, then repeated-start read";
        EXPECT_EQ(field(stats, "i2c-writes"), "0") << stats;
    } else {
        EXPECT_EQ(field(stats, "uart-requests"), "1") << stats;
        EXPECT_EQ(field(stats, "uart-last-request"), "aa01082d") << "read 45 registers from 0x08";
    }
}

INSTANTIATE_TEST_SUITE_P(Links, BurstRead, ::testing::Values(Link::I2c, Link::Uart), LinkName());

TEST(UartResponse, HeaderAndDataAreAwaitedSeparately) {
    SimProcess sim(specFor(Link::Uart));
    REQUIRE_SIM_READY(sim);
    BNO055::UARTConfig config;
    config.device = sim.uartPath();
    config.timeout_s = 0.5;
    BNO055 device(config);
    sim.query("output 0x08 0xE8 0x03 0x00 0x00 0x00 0x00");
    // Each part comes within the 0.5 s limit, both together only after it.
    sim.query("uart-delay 300 300");

    const auto start = std::chrono::steady_clock::now();
    const std::optional<tarvik::Vector3> accel = device.getAccelerometerNoexcept();
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(accel.has_value());
    EXPECT_NEAR(accel->x, 10.0f, kTolerance);
    EXPECT_EQ(device.getDiagnostics().read_failures, 0u);
    EXPECT_GE(took, std::chrono::milliseconds(600)) << "the delays were not applied";
}

struct BrokenResponse {
    const char* name;
    const char* fault;  // control command that breaks the next response
    bool write;         // the operation hit is a register write (else a 6-register read)
};

class BrokenUartResponses : public ::testing::TestWithParam<BrokenResponse> {};

TEST_P(BrokenUartResponses, FailTheAttemptWhichIsThenRetried) {
    const BrokenResponse& broken = GetParam();
    SimProcess sim(specFor(Link::Uart));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(Link::Uart, sim);
    sim.query("output 0x08 0xE8 0x03 0x18 0xFC 0x00 0x00");
    sim.query(broken.fault);

    if (broken.write) {
        device.setMode(OpMode::AccOnly);
        EXPECT_EQ(peek(sim, 0x3D), 0x01u) << "OPR_MODE written by the retry";
        EXPECT_EQ(device.getDiagnostics().write_failures, 1u);
    } else {
        const std::optional<tarvik::Vector3> accel = device.getAccelerometerNoexcept();
        ASSERT_TRUE(accel.has_value());
        EXPECT_NEAR(accel->x, 10.0f, kTolerance);
        EXPECT_NEAR(accel->y, -10.0f, kTolerance);  // 0xFC18 = -1000
        EXPECT_GE(device.getDiagnostics().read_failures, 1u);
        // The line is back in step: the next read succeeds at once.
        const uint32_t failures = device.getDiagnostics().read_failures;
        ASSERT_TRUE(device.getAccelerometerNoexcept().has_value());
        EXPECT_EQ(device.getDiagnostics().read_failures, failures);
    }
    EXPECT_EQ(field(sim.query("counts"), "injected"), "1") << "the fault reached the wire";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenUartResponses,
    ::testing::Values(BrokenResponse{"ReadFailOnARead", "uart-status 0x02 1", false},
                      BrokenResponse{"WriteFailOnAWrite", "fail 1 status 0x03 writes", true},
                      BrokenResponse{"ShortLengthOnARead", "wrong-length 1", false}),
    [](const ::testing::TestParamInfo<BrokenResponse>& info) { return info.param.name; });

// Bytes that a terminal in its default mode would map, swallow or act on.
struct LineBytes {
    const char* name;
    std::vector<std::string> bytes;  // ACC_DATA_X..Z, little-endian
    tarvik::Vector3 expected;
};

class UartDataBytes : public ::testing::TestWithParam<LineBytes> {};

TEST_P(UartDataBytes, PassTheLineUnchanged) {
    SimProcess sim(specFor(Link::Uart));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(Link::Uart, sim);
    std::string output = "output 0x08";
    for (const std::string& byte : GetParam().bytes) {
        output += " " + byte;
    }
    sim.query(output);

    const std::optional<tarvik::Vector3> accel = device.getAccelerometerNoexcept();

    ASSERT_TRUE(accel.has_value());
    EXPECT_NEAR(accel->x, GetParam().expected.x, kTolerance);
    EXPECT_NEAR(accel->y, GetParam().expected.y, kTolerance);
    EXPECT_NEAR(accel->z, GetParam().expected.z, kTolerance);
    EXPECT_EQ(device.getDiagnostics().read_failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(TerminalCharacters, UartDataBytes,
                         ::testing::Values(LineBytes{"CarriageReturnNewlineXon",
                                                     {"0x0D", "0", "0x0A", "0", "0x11", "0"},
                                                     {0.13f, 0.10f, 0.17f}},
                                           LineBytes{"XoffInterruptSuspend",
                                                     {"0x13", "0", "0x03", "0", "0x1A", "0"},
                                                     {0.19f, 0.03f, 0.26f}},
                                           LineBytes{"EraseEndOfFileAllOnes",
                                                     {"0x7F", "0", "0x04", "0", "0xFF", "0xFF"},
                                                     {1.27f, 0.04f, -0.01f}}),
                         [](const ::testing::TestParamInfo<LineBytes>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace tarvik_system
