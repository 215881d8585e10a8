// SPDX-License-Identifier: MIT
// Opening the I2C and UART links against the simulator's real kernel interfaces: the
// slave address reaches i2c-dev, the serial port gets the speed, timeout and raw mode the
// driver promises, and each opening failure writes its exact line.
#include <gtest/gtest.h>
#include <termios.h>

#include <string>

#include "bno055.hpp"
#include "sim_process.hpp"
#include "stderr_capture.hpp"
#include "system_rig.hpp"

namespace tarvik_system {
namespace {

using tarvik::BNO055;
using tarvik::OpMode;

TEST(I2cOpening, SetsTheHandlesSlaveAddressOnTheDeviceFile) {
    SimProcess sim(specFor(Link::I2c, {"--address", "0x29"}));
    REQUIRE_SIM_READY(sim);
    BNO055 device(0x29, sim.i2cPath());

    // The chip powers on in CONFIGMODE; reading it proves the address reached the bus.
    EXPECT_EQ(device.getMode(), OpMode::Config);
    const std::string stats = sim.query("stats");
    EXPECT_EQ(field(stats, "i2c-opens"), "1");
    EXPECT_EQ(field(stats, "i2c-slave"), "0x29");
    EXPECT_EQ(device.getDiagnostics().read_failures, 0u);
}

// One begin() on a link that cannot be opened writes exactly one line and fails.
struct OpeningFailure {
    const char* name;
    std::string device;
    uint8_t address;
    bool uart;
    std::string expected_line;  // without the path for "...: " messages
};

class OpeningFailures : public ::testing::TestWithParam<OpeningFailure> {};

TEST_P(OpeningFailures, WriteTheirExactLineAndFailBegin) {
    const OpeningFailure& failure = GetParam();
    const std::string& device = failure.device;
    std::string expected = "[tarvik::BNO055] [ERROR] " + failure.expected_line;
    if (expected.back() == ' ') {
        expected += device;
    }
    expected += "\n";

    StderrCapture capture;
    bool started = true;
    if (failure.uart) {
        BNO055::UARTConfig config;
        config.device = device;
        BNO055 handle(config);
        started = handle.begin(OpMode::NDOF);
    } else {
        BNO055 handle(failure.address, device);
        started = handle.begin(OpMode::NDOF);
    }
    const std::string written = capture.finish();

    EXPECT_FALSE(started);
    EXPECT_EQ(written, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Links, OpeningFailures,
    ::testing::Values(OpeningFailure{"MissingI2cDevice", "/tmp/bno055-no-such-i2c-device", 0x28,
                                     false, "Failed to open I2C device: "},
                      // /dev/null opens but refuses every i2c-dev request.
                      OpeningFailure{"NotAnI2cDevice", "/dev/null", 0x28, false,
                                     "Failed to set I2C slave address"},
                      OpeningFailure{"MissingSerialPort", "/tmp/bno055-no-such-tty", 0x28, true,
                                     "Failed to open UART port: "}),
    [](const ::testing::TestParamInfo<OpeningFailure>& info) { return info.param.name; });

struct PortCase {
    int32_t baud_rate;
    double timeout_s;
    unsigned expected_baud;
    unsigned expected_vtime;  // tenths of a second
};

class SerialPortSettings : public ::testing::TestWithParam<PortCase> {};

TEST_P(SerialPortSettings, FollowTheHandlesConfiguration) {
    const PortCase& port = GetParam();
    SimProcess sim(specFor(Link::Uart));
    REQUIRE_SIM_READY(sim);
    BNO055::UARTConfig config;
    config.device = sim.uartPath();
    config.baud_rate = port.baud_rate;
    config.timeout_s = port.timeout_s;
    BNO055 device(config);

    // A register read opens the port, and succeeds only if both ends agree on the frames.
    ASSERT_EQ(device.getMode(), OpMode::Config);
    const std::string settings = sim.query("port");

    EXPECT_EQ(field(settings, "baud"), std::to_string(port.expected_baud));
    EXPECT_EQ(field(settings, "vmin"), "0");
    EXPECT_EQ(field(settings, "vtime"), std::to_string(port.expected_vtime));
    const auto flags = [&](const char* name) {
        return static_cast<tcflag_t>(std::stoul(field(settings, name), nullptr, 16));
    };
    EXPECT_EQ(flags("lflag"), 0u) << "no echo, no line editing, no signals";
    EXPECT_EQ(flags("oflag"), 0u) << "no output processing";
    EXPECT_EQ(flags("cflag") & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), CS8);
    EXPECT_EQ(flags("cflag") & (CREAD | CLOCAL), CREAD | CLOCAL);
    EXPECT_EQ(flags("iflag") & (IGNBRK | IXON | IXANY | IXOFF), 0u);
    // Every byte must pass unchanged (cfmakeraw's input flags too: CR/NL mapping, stripping).
    EXPECT_EQ(field(settings, "raw"), "yes") << settings;
}

INSTANTIATE_TEST_SUITE_P(Speeds, SerialPortSettings,
                         ::testing::Values(PortCase{9600, 0.1, 9600, 1},
                                           PortCase{115200, 0.1, 115200, 1},
                                           PortCase{115200, 0.5, 115200, 5}),
                         [](const ::testing::TestParamInfo<PortCase>& info) {
                             return std::to_string(info.param.baud_rate) + "_timeout" +
                                    std::to_string(static_cast<int>(info.param.timeout_s * 10)) +
                                    "tenths";
                         });

TEST(SerialPortLowLatency, RefusedOnAPtyWarnsAndKeepsThePortOpen) {
    SimProcess sim(specFor(Link::Uart));
    REQUIRE_SIM_READY(sim);
    BNO055::UARTConfig config;
    config.device = sim.uartPath();
    config.low_latency = true;
    BNO055 device(config);

    StderrCapture capture;
    const OpMode mode = device.getMode();
    const std::string written = capture.finish();

    EXPECT_EQ(mode, OpMode::Config);
    EXPECT_EQ(written,
              "[tarvik::BNO055] [WARNING] Failed to enable UART Low Latency mode (TIOCGSERIAL "
              "failed).\n");
}

}  // namespace
}  // namespace tarvik_system
