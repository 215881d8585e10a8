// SPDX-License-Identifier: MIT
// The chip's orientation frame as a program sees it through the I2C and UART faces: on a
// chip turning about all three axes, for every placement, gravity and the field turned
// into the world by the quaternion point up and north, the heading is the clockwise angle
// from north, and the Euler angles agree with the quaternion (tests/support's checks,
// from the datasheet's encodings). And the power-on UNIT_SEL the simulator is told to use.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bno055.hpp"
#include "chip_frame_checks.hpp"
#include "sim_process.hpp"
#include "system_rig.hpp"

namespace tarvik_system {
namespace {

using namespace std::chrono_literals;
using tarvik::AxisMapConfig;
using tarvik::AxisMapSign;
using tarvik::BNO055;
using tarvik::OpMode;

constexpr unsigned kUnitSel = 0x3B;
constexpr unsigned kAxisMapConfig = 0x41;
constexpr unsigned kAxisMapSign = 0x42;
constexpr uint8_t kOutputsFirst = 0x08;  // ACC_DATA_X_LSB .. TEMP: 45 registers
constexpr std::size_t kOutputsSize = 45;

struct Placement {
    const char* name;
    AxisMapConfig config;
    AxisMapSign sign;
    unsigned config_byte, sign_byte;  // datasheet Table 3-37
};
const Placement kPlacements[] = {
    {"P0", AxisMapConfig::P0, AxisMapSign::P0, 0x21, 0x04},
    {"P1", AxisMapConfig::P1, AxisMapSign::P1, 0x24, 0x00},
    {"P2", AxisMapConfig::P2, AxisMapSign::P2, 0x24, 0x06},
    {"P3", AxisMapConfig::P3, AxisMapSign::P3, 0x21, 0x02},
    {"P4", AxisMapConfig::P4, AxisMapSign::P4, 0x24, 0x03},
    {"P5", AxisMapConfig::P5, AxisMapSign::P5, 0x21, 0x01},
    {"P6", AxisMapConfig::P6, AxisMapSign::P6, 0x21, 0x07},
    {"P7", AxisMapConfig::P7, AxisMapSign::P7, 0x24, 0x05},
};

chipframe::Burst outputsOf(BNO055& device) {
    std::vector<uint8_t> bytes(kOutputsSize);
    EXPECT_TRUE(device.readRegisters(tarvik::RegisterPage::Page0, kOutputsFirst, bytes.data(),
                                     bytes.size()));
    return chipframe::decode(bytes);
}

class FrameProperty : public ::testing::TestWithParam<Link> {};

TEST_P(FrameProperty, HoldsForEveryPlacementOnAChipTurningAboutAllThreeAxes) {
    // The frame's conventions are checked on the body's exact values (no noise, offsets or
    // warm-up), with the tolerances of the encodings only.
    SimProcess sim(specFor(GetParam(), {"--motion", "23,-17,31", "--noise", "off"}));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(GetParam(), sim);
    ASSERT_TRUE(device.begin(OpMode::NDOF));
    for (const Placement& p : kPlacements) {
        device.setAxisRemap(p.config);
        device.setAxisSign(p.sign);
        ASSERT_EQ(peek(sim, kAxisMapConfig), p.config_byte) << p.name;
        ASSERT_EQ(peek(sim, kAxisMapSign), p.sign_byte) << p.name;
        for (int sample = 0; sample < 3; ++sample) {
            // Let the body turn on between samples; the properties hold at any moment.
            std::this_thread::sleep_for(150ms);
            chipframe::expectChipFrame(outputsOf(device), false,
                                       std::string(p.name) + ", sample " + std::to_string(sample));
        }
        if (::testing::Test::HasFailure()) return;
    }
    // The Android format (UNIT_SEL bit 7) turns the pitch round and nothing else.
    sim.query("poke 0 0x3b 0x80");
    chipframe::expectChipFrame(outputsOf(device), true, "Android format");
}

INSTANTIATE_TEST_SUITE_P(Links, FrameProperty, ::testing::Values(Link::I2c, Link::Uart),
                         LinkName());

TEST(UnitSelReset, IsTheValueTheSimulatorWasGivenAfterPowerOnAndAfterAReset) {
    for (const auto& [option, expected] :
         {std::pair{std::vector<std::string>{}, 0x80u},
          std::pair{std::vector<std::string>{"--unit-sel-reset", "0x00"}, 0x00u},
          std::pair{std::vector<std::string>{"--unit-sel-reset", "0x80"}, 0x80u}}) {
        SimProcess sim(specFor(Link::Uart, option));
        REQUIRE_SIM_READY(sim);
        EXPECT_EQ(peek(sim, kUnitSel), expected) << "at power-on";
        sim.query("poke 0 0x3b 0x01");
        sim.query("reset");
        EXPECT_EQ(peek(sim, kUnitSel), expected) << "after a reset";
    }
    SimProcess refused(specFor(Link::Uart, {"--unit-sel-reset", "0x81"}));
    EXPECT_EQ(refused.state(), SimProcess::State::Failed) << "only the datasheet's two values";
}

}  // namespace
}  // namespace tarvik_system
