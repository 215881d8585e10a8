// SPDX-License-Identifier: MIT
// Arguments that can never name a working link are refused when the handle is made, with
// an error that says what is wrong, instead of surfacing later as a long silent begin().
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bno055.hpp"

namespace {

using namespace std::string_literals;
using tarvik::BNO055;

// Checks which I2C addresses, UART baud rates, timeouts and device paths a handle accepts at
// construction. argumentCases() builds a table in which each row pairs a deferred constructor call
// with the exact refusal text, or with none, and the single test runs every row under a capture of
// standard error. Boundary values stand on both sides of each limit, for example 0x07 and 0x08, or
// 25.5 and 25.6 seconds.
constexpr const char* kMissingPort = "/nonexistent/tarvik/ttyUSB9";

BNO055::UARTConfig uartWith(int32_t baud_rate, double timeout_s) {
    BNO055::UARTConfig config;
    config.device = kMissingPort;
    config.baud_rate = baud_rate;
    config.timeout_s = timeout_s;
    return config;
}

struct ArgumentCase {
    std::string name;
    // Deferred so that the constructor runs, and may throw, inside the test's try block and not
    // while the table is being built.
    std::function<BNO055()> make;
    // Empty: the handle is made. Otherwise the exact text of the std::invalid_argument.
    std::optional<std::string> refusal;
};

std::vector<ArgumentCase> argumentCases() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The inner lambda copies the address and path, because these parameters are gone by the time
    // the test calls it.
    const auto i2c = [](uint8_t address, std::string device = "/dev/i2c-1") {
        return [address, device] { return BNO055(address, device); };
    };
    const auto uart = [](BNO055::UARTConfig config) { return [config] { return BNO055(config); }; };
    const std::string range = " is outside the device range 0x08-0x77";
    const std::string timeout = "UART timeout_s must be above 0 and at most 25.5 seconds, got ";
    BNO055::UARTConfig nul_port = uartWith(115200, 0.1);
    // The s suffix keeps the full length of the literal. Assigned as a plain character pointer,
    // the path would end at the NUL and read as an ordinary /dev/ttyUSB0.
    nul_port.device = "/dev/ttyUSB0\0/tmp/other"s;
    return {
        {"first device address", i2c(0x08), std::nullopt},
        {"last device address", i2c(0x77), std::nullopt},
        {"general call address", i2c(0x00), "I2C address 0x00" + range},
        {"reserved low address", i2c(0x07), "I2C address 0x07" + range},
        {"ten-bit prefix", i2c(0x78), "I2C address 0x78" + range},
        {"highest 7-bit value", i2c(0x7F), "I2C address 0x7F" + range},
        {"8-bit address", i2c(0xA0), "I2C address 0xA0" + range},
        {"I2C path with a NUL", i2c(0x28, "/dev/i2c-1\0/tmp/other"s),
         "I2C device path contains a NUL byte"},
        {"slow line", uart(uartWith(9600, 0.1)), std::nullopt},
        {"fast line", uart(uartWith(115200, 0.1)), std::nullopt},
        {"shortest timeout", uart(uartWith(115200, 0.001)), std::nullopt},
        {"longest timeout", uart(uartWith(115200, 25.5)), std::nullopt},
        {"unsupported rate", uart(uartWith(57600, 0.1)),
         "UART baud rate 57600 is not supported: use 9600 or 115200"},
        {"zero rate", uart(uartWith(0, 0.1)),
         "UART baud rate 0 is not supported: use 9600 or 115200"},
        {"zero timeout", uart(uartWith(115200, 0.0)), timeout + "0"},
        {"negative timeout", uart(uartWith(115200, -2.0)), timeout + "-2"},
        {"NaN timeout", uart(uartWith(115200, nan)), timeout + "nan"},
        {"infinite timeout", uart(uartWith(115200, inf)), timeout + "inf"},
        {"timeout beyond VTIME", uart(uartWith(115200, 25.6)), timeout + "25.6"},
        {"UART path with a NUL", uart(nul_port), "UART device path contains a NUL byte"},
    };
}

TEST(HandleArgumentsTest, RefusedAtConstructionWithAClearMessageAndNothingLogged) {
    for (const ArgumentCase& c : argumentCases()) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        // Stays empty when nothing is thrown, so it equals the std::nullopt of an accepted row and
        // differs from any expected text.
        std::optional<std::string> refusal;
        try {
            // The handle is destroyed at the end of the try block, so the capture also covers
            // whatever its destructor might print.
            BNO055 device = c.make();
            EXPECT_EQ(device.getDiagnostics().read_failures, 0u);
        } catch (const std::invalid_argument& error) {
            refusal = error.what();
        }
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

}  // namespace
