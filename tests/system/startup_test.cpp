// SPDX-License-Identifier: MIT
// begin() over each link, and the reconnection that follows a spontaneous chip reset:
// the chip loses everything, and the driver must write back what it recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bno055.hpp"
#include "log_capture.hpp"
#include "sim_process.hpp"
#include "system_rig.hpp"

namespace tarvik_system {
namespace {

using tarvik::AxisMapConfig;
using tarvik::AxisMapSign;
using tarvik::BNO055;
using tarvik::LogLevel;
using tarvik::OpMode;
using ::testing::ElementsAre;

// Register addresses of the datasheet's page 0.
constexpr unsigned kChipId = 0x00;
constexpr unsigned kUnitSel = 0x3B;
constexpr unsigned kOprMode = 0x3D;
constexpr unsigned kPwrMode = 0x3E;
constexpr unsigned kSysTrigger = 0x3F;
constexpr unsigned kAxisMapConfig = 0x41;
constexpr unsigned kAxisMapSign = 0x42;
constexpr unsigned kOffsetBlock = 0x55;
constexpr unsigned kClkSel = 0x80;
constexpr unsigned kNdof = 0x0C;

class Startup : public ::testing::TestWithParam<Link> {};

TEST_P(Startup, BeginDetectsResetsAndEntersTheRequestedMode) {
    SimProcess sim(specFor(GetParam()));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(GetParam(), sim);

    ASSERT_TRUE(device.begin(OpMode::NDOF));

    const std::vector<std::string> seen = transfers(sim);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "r0:00:1") << "CHIP_ID first";
    // CONFIGMODE, RST_SYS, normal power, page 0, internal clock, UNIT_SEL, the recorded
    // (power-on) placement, NDOF.
    EXPECT_THAT(writes(sim), ElementsAre("w0:3d:00", "w0:3f:20", "w0:3e:00", "w0:07:00", "w0:3f:00",
                                         "w0:3b:00", "w0:41:24", "w0:42:00", "w0:3d:0c"));
    EXPECT_EQ(peek(sim, kOprMode), kNdof);
    EXPECT_EQ(peek(sim, kPwrMode), 0x00u);
    EXPECT_EQ(peek(sim, kUnitSel), 0x00u);
    const tarvik::Diagnostics diagnostics = device.getDiagnostics();
    EXPECT_EQ(diagnostics.read_failures, 0u);
    EXPECT_EQ(diagnostics.write_failures, 0u);
    EXPECT_EQ(diagnostics.reconnect_attempts, 0u);
}

// A real chip boots in about 650 ms after RST_SYS, and over UART sends no status for that
// write. begin() polls the identity after one reset and is done when the chip answers:
// nothing counted, no reconnection, no warning.
TEST_P(Startup, BeginOnTheRealChipsBootTimeNeedsOneResetAndNoRecovery) {
    SimProcess sim(specFor(GetParam(), {"--boot-ms", "650", "--realistic-uart"}));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(GetParam(), sim);
    auto log = std::make_shared<tarvik_test::LogCapture>();
    device.setLogger(tarvik_test::LogCapture::loggerFor(log));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(device.begin(OpMode::NDOF));
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(peek(sim, kOprMode), kNdof);
    const std::vector<std::string> seen = writes(sim);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "w0:3f:20"), 1) << "one reset on the wire";
    const tarvik::Diagnostics diagnostics = device.getDiagnostics();
    EXPECT_EQ(diagnostics.read_failures, 0u);
    EXPECT_EQ(diagnostics.write_failures, 0u);
    EXPECT_EQ(diagnostics.reconnect_attempts, 0u);
    EXPECT_THAT(log->lines(), ::testing::IsEmpty());
    // The chip's own 650 ms are the floor; a generous bound stands for "no second boot".
    EXPECT_GE(took, std::chrono::milliseconds(650));
    EXPECT_LT(took, std::chrono::milliseconds(1300));
}

// Nothing answers where the handle looks: begin() gives up with one error that names the
// place and says what it saw, within the 3 s a user may wait.
struct AbsentCase {
    const char* name;
    Link link;
    std::vector<std::string> sim_options;
    std::string control;  // a control command that makes the chip absent, if any
};

class AbsentChip : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(AbsentChip, BeginFailsWithinThreeSecondsWithOneError) {
    const AbsentCase& absent = GetParam();
    SimProcess sim(specFor(absent.link, absent.sim_options));
    REQUIRE_SIM_READY(sim);
    if (!absent.control.empty()) {
        sim.query(absent.control);
    }
    // The simulated chip answers at 0x28; this handle looks at 0x29.
    BNO055 device =
        absent.link == Link::I2c ? BNO055(0x29, sim.i2cPath()) : deviceOn(Link::Uart, sim);
    auto log = std::make_shared<tarvik_test::LogCapture>();
    device.setLogger(tarvik_test::LogCapture::loggerFor(log));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    const auto took = std::chrono::steady_clock::now() - started;

    const std::string where = absent.link == Link::I2c ? "on " + sim.i2cPath() + " at address 0x29"
                                                       : "on " + sim.uartPath() + " (UART)";
    EXPECT_THAT(log->lines(), ElementsAre("ERROR BNO055 not detected " + where + ": no answer"));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(device.getDiagnostics().reconnect_attempts, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    NothingThere, AbsentChip,
    ::testing::Values(AbsentCase{"WrongI2cAddress", Link::I2c, {}, ""},
                      AbsentCase{"SilentUartChip", Link::Uart, {}, "silent on"}),
    [](const ::testing::TestParamInfo<AbsentCase>& info) { return info.param.name; });

TEST_P(Startup, ReconnectionAfterASpontaneousResetRestoresTheRecordedConfiguration) {
    SimProcess sim(specFor(GetParam()));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(GetParam(), sim);
    auto log = std::make_shared<tarvik_test::LogCapture>();
    device.setLogger(tarvik_test::LogCapture::loggerFor(log));
    ASSERT_TRUE(device.begin(OpMode::NDOF));
    device.setAxisRemap(AxisMapConfig::P0);
    device.setAxisSign(AxisMapSign::P6);
    device.setExtCrystalUse(true);
    tarvik::OffsetBlock offsets{};
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        offsets[i] = static_cast<uint8_t>(0x10 + i);
    }
    device.setSensorOffsets(offsets);
    ASSERT_EQ(peek(sim, kAxisMapConfig), 0x21u) << "the setters reached the chip";

    // A brown-out: every register back to its power-on value, then the boot period.
    sim.query("reset");
    ASSERT_EQ(peek(sim, kAxisMapConfig), 0x24u);
    const OpMode mode = device.getMode();

    EXPECT_EQ(mode, OpMode::NDOF);
    EXPECT_EQ(device.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(log->count(LogLevel::Info, "BNO055 reconnected successfully and state restored"), 1);
    EXPECT_EQ(peek(sim, kOprMode), kNdof);
    EXPECT_EQ(peek(sim, kAxisMapConfig), 0x21u);
    EXPECT_EQ(peek(sim, kAxisMapSign), 0x07u);
    EXPECT_EQ(peek(sim, kSysTrigger) & kClkSel, kClkSel);
    EXPECT_EQ(peek(sim, kUnitSel), 0x00u);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_EQ(peek(sim, kOffsetBlock + static_cast<unsigned>(i)), offsets[i])
            << "offset byte " << i;
    }
    EXPECT_EQ(peek(sim, kChipId), 0xA0u);
}

// A brown-out while only the AllData worker reads: the read path notices the chip in
// CONFIGMODE at its reset values, puts the configuration back without a second reset and
// never hands the zero records on.
TEST_P(Startup, ResetWhileOnlyTheWorkerReadsIsNoticedAndUndone) {
    SimProcess sim(specFor(GetParam(), {"--motion", "10", "5", "20"}));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(GetParam(), sim);
    auto log = std::make_shared<tarvik_test::LogCapture>();
    device.setLogger(tarvik_test::LogCapture::loggerFor(log));
    ASSERT_TRUE(device.begin(OpMode::NDOF));
    device.setAxisRemap(AxisMapConfig::P0);
    std::atomic<int> deliveries{0};
    std::atomic<int> zero_quaternions{0};
    ASSERT_TRUE(device.startAsyncReading(50, [&](const BNO055::AllData& data) {
        ++deliveries;
        if (data.quat.w == 0 && data.quat.x == 0 && data.quat.y == 0 && data.quat.z == 0) {
            ++zero_quaternions;
        }
    }));
    const auto waitFor = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    };
    ASSERT_TRUE(waitFor([&] { return deliveries.load() >= 10; }));

    sim.query("reset");
    ASSERT_TRUE(waitFor([&] { return device.getDiagnostics().chip_resets_detected == 1; }));
    const int after_restore = deliveries.load();
    ASSERT_TRUE(waitFor([&] { return deliveries.load() >= after_restore + 10; }));
    device.stopAsyncReading();

    EXPECT_EQ(zero_quaternions.load(), 0);
    EXPECT_EQ(peek(sim, kOprMode), kNdof);
    EXPECT_EQ(peek(sim, kAxisMapConfig), 0x21u);
    EXPECT_EQ(peek(sim, kUnitSel), 0x00u);
    const tarvik::Diagnostics diagnostics = device.getDiagnostics();
    EXPECT_EQ(diagnostics.reconnect_attempts, 0u);
    EXPECT_GE(diagnostics.reset_records_skipped, 1u);
    EXPECT_EQ(log->count(LogLevel::Warning,
                         "BNO055 reset itself (found in CONFIGMODE); restoring the recorded "
                         "configuration"),
              1);
}

INSTANTIATE_TEST_SUITE_P(Links, Startup, ::testing::Values(Link::I2c, Link::Uart), LinkName());

}  // namespace
}  // namespace tarvik_system
