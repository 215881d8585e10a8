// SPDX-License-Identifier: MIT
// What the system tests share: the two links to the chip, a driver handle on a running
// simulator, and readers for the simulator's transfer log.
#pragma once

#include <string>
#include <vector>

#include "bno055.hpp"
#include "sim_process.hpp"

namespace tarvik_system {

enum class Link { I2c, Uart };

std::string linkName(Link link);
// gtest's parameter name printer for Link.
struct LinkName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return linkName(info.param);
    }
};

// A simulator serving just this link, with extra bno055-sim options.
SimSpec specFor(Link link, std::vector<std::string> options = {});

// A handle on the simulator's device file or pty, at the chip's default address 0x28.
tarvik::BNO055 deviceOn(Link link, const SimProcess& sim);

// The transfers the chip saw since the last clear-log, as "r0:08:45", "w0:3d:0c", ...
std::vector<std::string> transfers(const SimProcess& sim);
// Only the writes among them.
std::vector<std::string> writes(const SimProcess& sim);

// A register as the chip holds it now (page 0 unless given).
unsigned peek(const SimProcess& sim, unsigned reg, unsigned page = 0);

}  // namespace tarvik_system
