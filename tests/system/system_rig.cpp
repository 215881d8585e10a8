// SPDX-License-Identifier: MIT
#include "system_rig.hpp"

#include <cstdio>
#include <sstream>

namespace tarvik_system {

namespace {
constexpr uint8_t kChipAddress = 0x28;
}

std::string linkName(Link link) { return link == Link::I2c ? "I2c" : "Uart"; }

// Exactly one of i2c and uart is set, and command stays empty, so no child command runs.
SimSpec specFor(Link link, std::vector<std::string> options) {
    SimSpec spec;
    spec.i2c = link == Link::I2c;
    spec.uart = link == Link::Uart;
    spec.options = std::move(options);
    return spec;
}

tarvik::BNO055 deviceOn(Link link, const SimProcess& sim) {
    if (link == Link::I2c) {
        return tarvik::BNO055(kChipAddress, sim.i2cPath());
    }
    tarvik::BNO055::UARTConfig config;
    config.device = sim.uartPath();
    return tarvik::BNO055(config);
}

std::vector<std::string> transfers(const SimProcess& sim) {
    std::istringstream words(sim.query("log"));
    std::size_t count = 0;
    // The reply opens with a count; taking it off here keeps it out of the entries. Without a
    // number the stream fails and the list stays empty.
    words >> count;
    std::vector<std::string> entries;
    for (std::string entry; words >> entry;) {
        entries.push_back(entry);
    }
    return entries;
}

std::vector<std::string> writes(const SimProcess& sim) {
    std::vector<std::string> found;
    for (const std::string& entry : transfers(sim)) {
        // Words read with >> are never empty, so front() has a character.
        if (entry.front() == 'w') {
            found.push_back(entry);
        }
    }
    return found;
}

unsigned peek(const SimProcess& sim, unsigned reg, unsigned page) {
    char line[32];
    std::snprintf(line, sizeof(line), "peek %u 0x%02x", page, reg);
    // Register 0x3D on page 0 sends "peek 0 0x3d"; the reply is parsed as hex, so "0c" gives 12,
    // and std::stoul throws if it finds no number.
    return static_cast<unsigned>(std::stoul(sim.query(line), nullptr, 16));
}

}  // namespace tarvik_system
