// SPDX-License-Identifier: MIT
// Transient failures on the real faces (the i2c-dev file and the UART pty), met by each kind
// of call that reads on its own schedule: none may send RST_SYS, whatever recovery it takes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bno055.hpp"
#include "sim_process.hpp"
#include "system_rig.hpp"

namespace tarvik_system {
namespace {

using tarvik::BNO055;
using tarvik::OpMode;

constexpr unsigned kAxisMapConfig = 0x41;
constexpr unsigned kOprMode = 0x3D;
constexpr unsigned kNdof = 0x0C;

struct Glitch {
    const char* name;
    // Injects the glitch; a glitch that ends by itself returns the thread that ends it.
    std::function<std::thread(SimProcess&)> inject;
};

struct Call {
    const char* name;
    std::function<void(BNO055&)> run;
};

// A glitch that is one control command and ends by itself.
Glitch oneShot(const char* name, std::string command) {
    return {name, [command](SimProcess& sim) {
                sim.query(command);
                return std::thread();
            }};
}

const Glitch kGlitches[] = {
    oneShot("FourNaks", "fail 4 nak"),
    oneShot("NineNaks", "fail 9 nak"),
    // Over UART the chip's "busy computing fusion" answer (datasheet 4.7: BUS_OVER_RUN_ERROR);
    // the I2C face answers it with a NAK.
    oneShot("ThreeBusOverRuns", "uart-status 0x07 3"),
    {"Silent100ms",
     [](SimProcess& sim) {
         sim.query("silent on");
         return std::thread([&sim] {
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             sim.query("silent off");
         });
     }},
};

const Call kCalls[] = {
    {"SingleRead", [](BNO055& device) { device.getTemperatureNoexcept(); }},
    {"Burst", [](BNO055& device) { device.getAllDataNoexcept(); }},
    // What the automatic save polls every cycle.
    {"CalibrationStatus",
     [](BNO055& device) {
         try {
             device.getCalibrationStatus();
         } catch (const tarvik::IMUError&) {
         }
     }},
};

bool isSoftwareReset(const std::string& transfer) {
    // "w0:3f:20" and any byte of SYS_TRIGGER with bit 5 (RST_SYS) set.
    if (transfer.rfind("w0:3f:", 0) != 0) {
        return false;
    }
    const unsigned value = std::stoul(transfer.substr(6, 2), nullptr, 16);
    return (value & 0x20) != 0;
}

class TransientOnTheFaces : public ::testing::TestWithParam<std::tuple<Link, Glitch, Call>> {};

TEST_P(TransientOnTheFaces, NeverSendsAResetAndKeepsTheConfiguration) {
    const auto& [link, glitch, call] = GetParam();
    SimProcess sim(specFor(link));
    REQUIRE_SIM_READY(sim);
    BNO055 device = deviceOn(link, sim);
    device.setLogger([](tarvik::LogLevel, std::string_view) {});
    ASSERT_TRUE(device.begin(OpMode::NDOF));
    device.setAxisRemap(tarvik::AxisMapConfig::P0);
    sim.query("clear-log");

    std::thread ending = glitch.inject(sim);
    call.run(device);
    if (ending.joinable()) {
        ending.join();
    }

    EXPECT_TRUE(device.getTemperatureNoexcept().has_value());
    for (const std::string& transfer : writes(sim)) {
        EXPECT_FALSE(isSoftwareReset(transfer)) << transfer;
    }
    EXPECT_EQ(device.getDiagnostics().chip_resets_detected, 0u);
    EXPECT_EQ(peek(sim, kOprMode), kNdof);
    EXPECT_EQ(peek(sim, kAxisMapConfig), 0x21u);
}

INSTANTIATE_TEST_SUITE_P(GlitchesByCalls, TransientOnTheFaces,
                         ::testing::Combine(::testing::Values(Link::I2c, Link::Uart),
                                            ::testing::ValuesIn(kGlitches),
                                            ::testing::ValuesIn(kCalls)),
                         [](const ::testing::TestParamInfo<TransientOnTheFaces::ParamType>& info) {
                             return linkName(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name + "_" +
                                    std::get<2>(info.param).name;
                         });

}  // namespace
}  // namespace tarvik_system
