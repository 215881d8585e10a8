// SPDX-License-Identifier: MIT
// One running simulator: the chip, the faces asked for, the clock of its interrupt engines,
// the test pulser of INT and the control socket. Construction brings them up and prints one ready
// line per face
// ("i2c PATH", "uart LINK", "gpio DIR", "control SOCKET"); destruction takes everything
// down again in reverse order, unmounting and removing what was created.
#pragma once

#include <memory>

#include "bno055sim/faces/gpio_face.hpp"
#include "bno055sim/faces/i2c_face.hpp"
#include "bno055sim/faces/uart_face.hpp"
#include "bno055sim/virtual_chip.hpp"
#include "control_server.hpp"
#include "interrupt_clock.hpp"
#include "irq_pulser.hpp"
#include "sim_options.hpp"

namespace bno055sim::tool {

class Session {
  public:
    // `gpio_dir` is where the GPIO tree goes, empty for none. Throws FaceError.
    Session(const SimOptions& options, const std::string& gpio_dir);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

  private:
    std::shared_ptr<VirtualChip> chip_;
    std::unique_ptr<I2cFace> i2c_;
    std::unique_ptr<UartFace> uart_;
    std::unique_ptr<GpioFace> gpio_;
    std::unique_ptr<InterruptClock> interrupt_clock_;
    std::unique_ptr<IrqPulser> pulser_;
    std::unique_ptr<ControlServer> control_;
};

}  // namespace bno055sim::tool
