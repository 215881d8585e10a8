// SPDX-License-Identifier: MIT
// The virtual chip as an i2c-dev character device: a FUSE file that answers I2C_SLAVE,
// I2C_RDWR, I2C_SMBUS (emulated on plain I2C, as on a Raspberry Pi), I2C_PEC, I2C_FUNCS and
// plain reads and writes like /dev/i2c-N with the chip on the bus.
// The FUSE mount can be the file itself, so the device can live at any path.
#pragma once

#include <memory>
#include <string>

#include "bno055sim/faces/fuse_mount.hpp"
#include "bno055sim/faces/i2c_bus.hpp"

namespace bno055sim {

class I2cFace {
  public:
    // Creates an empty file at `path` (which must not exist yet) and mounts the device on
    // it; destruction unmounts and removes the file. Throws FaceError.
    I2cFace(std::shared_ptr<VirtualChip> chip, std::string path);
    ~I2cFace();
    I2cFace(const I2cFace&) = delete;
    I2cFace& operator=(const I2cFace&) = delete;

    const std::string& path() const { return path_; }
    I2cBus& bus() { return bus_; }

  private:
    std::string path_;
    I2cBus bus_;
    std::unique_ptr<FuseMount> mount_;
};

}  // namespace bno055sim
