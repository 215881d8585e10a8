// SPDX-License-Identifier: MIT
// Everything bno055-sim is asked to do, as parsed from its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bno055sim::tool {

struct SimOptions {
    // Faces.
    std::string i2c_path;             // --i2c: the i2c-dev file to create
    std::optional<unsigned> i2c_bus;  // run --i2c-bus: the file is /dev/i2c-N, privately
    std::string uart_link;            // --uart: symlink to the pty's slave
    bool gpio = false;                // run --gpio: the tree at /sys/class/gpio, privately
    std::string gpio_dir;             // serve --gpio-dir: the tree at an existing directory
    // The host's GPIO controller numbers its sysfs GPIOs from this base (512 on current
    // kernels, 0 before Linux 6.6); the chip's INT pin is wired to one of its lines.
    int gpio_base = 512;
    std::optional<int> irq_pin;  // sysfs number of the INT GPIO; default BCM 17 (base + 17)
    int irqPin() const { return irq_pin ? *irq_pin : gpio_base + kDefaultIrqLine; }
    static constexpr int kDefaultIrqLine = 17;
    std::string gpio_log;        // every write to the tree, one line each
    bool unpaced = false;        // UART answers without the line's wire time
    std::string control_socket;  // --control: Unix socket for scripted faults
    double timeout_s = 0.0;      // 0: no limit

    // The chip.
    unsigned address = 0x28;
    unsigned boot_ms = 400;
    // --unit-sel-reset: UNIT_SEL after power-on and resets, "0x80" or "0x00" (the
    // datasheet gives both).
    std::string unit_sel_reset = "0x80";
    bool calibrated = false;
    bool realistic_uart = false;
    double irq_hz = 0.0;
    double fault_rate = 0.0;
    uint64_t seed = 1;
    // --noise on|off: the sensor errors of a real part (noise, offsets before calibration,
    // the die's warm-up); off gives the exact values of the modelled body.
    std::string noise = "on";
    // --motion: the body turns at these rates (roll, pitch, heading in degrees per second).
    std::vector<double> motion_dps;
    // --motion-script: a named scenario the body plays, looping.
    std::string motion_script;
    // --mounting: how the chip sits on the body, as the placement that undoes it.
    std::string mounting;

    // --replay: a recording of `bno055 record` the chip plays back; --loop, --speed.
    std::string replay_file;
    bool replay_loop = false;
    double replay_speed = 1.0;

    // run: the command and its arguments.
    std::vector<std::string> command;
};

}  // namespace bno055sim::tool
