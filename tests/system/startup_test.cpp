// begin() over each link, and the reconnection that follows a spontaneous chip reset:
// the chip loses everything, and the driver must write back what it recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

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
    // CONFIGMODE, RST_SYS, normal power, page 0, UNIT_SEL, internal clock, NDOF.
    EXPECT_THAT(writes(sim), ElementsAre("w0:3d:00", "w0:3f:20", "w0:3e:00", "w0:07:00", "w0:3b:00",
                                         "w0:3f:00", "w0:3d:0c"));
    EXPECT_EQ(peek(sim, kOprMode), kNdof);
    EXPECT_EQ(peek(sim, kPwrMode), 0x00u);
    EXPECT_EQ(peek(sim, kUnitSel), 0x00u);
    const tarvik::Diagnostics diagnostics = device.getDiagnostics();
    EXPECT_EQ(diagnostics.read_failures, 0u);
    EXPECT_EQ(diagnostics.write_failures, 0u);
    EXPECT_EQ(diagnostics.reconnect_attempts, 0u);
}

// With the datasheet's typical 650 ms boot the chip is still silent when begin() polls it
// 600 ms after the reset, and over UART a real chip sends no status for the reset write:
// begin() must get through on its recovery paths all the same.
TEST_P(Startup, BeginSucceedsWithTheRealChipsBootTimeAndUartQuirks) {
    SimProcess sim(specFor(GetParam(), {"--boot-ms", "650", "--realistic-uart"}));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(GetParam(), sim);
    auto log = std::make_shared<tarvik_test::LogCapture>();
    device.setLogger(tarvik_test::LogCapture::loggerFor(log));

    EXPECT_TRUE(device.begin(OpMode::NDOF));

    EXPECT_EQ(peek(sim, kOprMode), kNdof);
    EXPECT_GE(device.getDiagnostics().reconnect_attempts, 1u) << "the recovery path ran";
    EXPECT_EQ(log->count(LogLevel::Error, "BNO055 did not respond after software reset"), 0);
}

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

INSTANTIATE_TEST_SUITE_P(Links, Startup, ::testing::Values(Link::I2c, Link::Uart), LinkName());

}  // namespace
}  // namespace tarvik_system
