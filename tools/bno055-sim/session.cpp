// SPDX-License-Identifier: MIT
#include "session.hpp"

#include <iostream>
#include <stdexcept>
#include <string>

#include "bno055sim/motion_scripts.hpp"
#include "bno055sim/mounting.hpp"
#include "bno055sim/replay.hpp"
#include "control_commands.hpp"

namespace bno055sim::tool {

namespace {

// Builds one running simulator out of the parsed options. The options become the chip's settings
// first; the constructor then places and moves the body, opens the requested faces on the shared
// chip, and starts the interrupt clock, pulser and control socket, which work on what already
// exists. Ready lines go to stdout last, so a parent that reads one knows that construction got
// through. The destructor first stops what can still drive the interrupt line, then leaves the
// rest to member order.
ChipOptions chipOptions(const SimOptions& options) {
    // --noise off: the exact values of the modelled body.
    ChipOptions chip = options.noise == "on" ? ChipOptions{} : exactSensors();
    chip.i2c_address = static_cast<uint8_t>(options.address);
    chip.boot_time = std::chrono::milliseconds(options.boot_ms);
    chip.unit_sel_reset = static_cast<uint8_t>(std::stoul(options.unit_sel_reset, nullptr, 16));
    chip.calibrated = options.calibrated;
    chip.seed = options.seed;
    chip.realistic_uart = options.realistic_uart;
    return chip;
}

// A recording that does not read whole is refused with the place where it breaks.
void startReplay(VirtualChip& chip, const SimOptions& options) {
    // Declared outside the try block so that it outlives it and can be moved into the player.
    Recording recording;
    try {
        recording = loadRecording(options.replay_file);
    } catch (const RecordingError& error) {
        throw std::runtime_error(options.replay_file + ": " + error.what());
    }
    // Counted before the move below, which may leave the recording empty.
    const std::size_t steps = recording.steps.size();
    auto player = std::make_shared<const ReplayPlayer>(
        std::move(recording), ReplayOptions{options.replay_loop, options.replay_speed});
    std::cerr << "bno055-sim: replaying " << steps << " steps (" << player->passSeconds()
              << " s) from " << options.replay_file << (options.replay_loop ? ", looping" : "")
              << '\n';
    playRecording(chip, std::move(player));
}

void announce(const char* face, const std::string& where) {
    std::cout << face << ' ' << where << std::endl;  // flushed: a parent waits for it
}

}  // namespace

Session::Session(const SimOptions& options, const std::string& gpio_dir)
    : chip_(std::make_shared<VirtualChip>(chipOptions(options))) {
    if (!options.mounting.empty()) {
        chip_->setMounting(parseMounting(options.mounting));
    }
    // Three rates or nothing: the default empty vector leaves the chip's motion untouched.
    if (options.motion_dps.size() == 3) {
        Motion motion;
        motion.roll_rate_dps = options.motion_dps[0];
        motion.pitch_rate_dps = options.motion_dps[1];
        motion.heading_rate_dps = options.motion_dps[2];
        chip_->setMotion(motion);
    }
    if (!options.motion_script.empty()) {
        chip_->setMotionScript(motionScript(options.motion_script));
    }
    if (!options.replay_file.empty()) {
        startReplay(*chip_, options);
    }
    if (options.fault_rate > 0.0) {
        chip_->setFaultRate(options.fault_rate);
    }
    if (!options.i2c_path.empty()) {
        i2c_ = std::make_unique<I2cFace>(chip_, options.i2c_path);
    }
    if (!options.uart_link.empty()) {
        UartFaceOptions uart;
        uart.link = options.uart_link;
        uart.paced = !options.unpaced;
        uart_ = std::make_unique<UartFace>(chip_, uart);
    }
    // The parameter decides here, not options.gpio_dir, so the caller can put the tree elsewhere.
    if (!gpio_dir.empty()) {
        GpioFaceOptions gpio;
        gpio.mountpoint = gpio_dir;
        gpio.chip.base = options.gpio_base;
        // Without an explicit pin this is base + 17, so 529 with the default base of 512.
        gpio.irq_pin = options.irqPin();
        gpio.write_log = options.gpio_log;
        gpio_ = std::make_unique<GpioFace>(gpio);
        // The listener holds a bare pointer to the face, so it must be cleared before gpio_ is
        // destroyed.
        chip_->setInterruptListener(
            [face = gpio_.get()](bool high) { face->interruptLineChanged(high); });
    }
    interrupt_clock_ = std::make_unique<InterruptClock>(*chip_);
    pulser_ = std::make_unique<IrqPulser>(*chip_, options.irq_hz);
    if (!options.control_socket.empty()) {
        // The face pointers are null for faces that were not asked for.
        ControlTargets targets{*chip_, *pulser_, i2c_.get(), uart_.get()};
        control_ = std::make_unique<ControlServer>(
            options.control_socket,
            [targets](const std::string& line) { return executeControlCommand(targets, line); });
    }
    if (i2c_) {
        announce("i2c", i2c_->path());
    }
    if (uart_) {
        announce("uart", uart_->link());
    }
    if (gpio_) {
        announce("gpio", gpio_dir);
    }
    if (control_) {
        announce("control", control_->path());
    }
}

Session::~Session() {
    // Nothing may pulse into the GPIO tree once it starts going away.
    control_.reset();
    // Stopped after the control server, whose commands are given the pulser, and before the GPIO
    // face that its pulses end up in.
    pulser_.reset();
    interrupt_clock_.reset();
    // The I2C and UART faces share the chip and are destroyed after gpio_, so the chip outlives
    // the face this listener points to.
    chip_->setInterruptListener({});
}

}  // namespace bno055sim::tool
