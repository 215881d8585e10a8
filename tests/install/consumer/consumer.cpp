// SPDX-License-Identifier: MIT
// Uses the installed C++ header and library: a handle on a missing device reads nothing.
#include <bno055.hpp>
#include <cstdio>

int main() {
    tarvik::BNO055 imu(0x28, "/nonexistent/i2c-dev");
    imu.setLogger([](tarvik::LogLevel, std::string_view) {});
    if (imu.getAccelerometerNoexcept().has_value()) {
        return 1;
    }
    std::puts("consumer_cpp: ok");
    return 0;
}
