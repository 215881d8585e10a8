// SPDX-License-Identifier: MIT
// The chip's die temperature (TEMP, 0x34): the body's temperature plus the warming of the
// die after power-up (chip-facts.md section 8: a chip warms by a few degrees in the minutes
// after power-up), reported in whole degrees.
//
// The rise follows a first-order curve, kWarmUpRise * (1 - exp(-t / kWarmUpTimeConstant)),
// t counted from power-on, rounded to the nearest degree: +1 °C from 22 s on, +2 from
// 83 s, +3 from 215 s. A software reset or a brown-out does not restart
// it: the die does not cool in the few hundred milliseconds the chip takes to boot again.
#pragma once

#include <chrono>
#include <cstdint>

namespace bno055sim {

constexpr double kWarmUpRise = 3.0;  // °C above the body's temperature, reached slowly
constexpr std::chrono::seconds kWarmUpTimeConstant{120};

// `body`: the temperature the chip starts at (°C). `warm_up` false: the die stays at it.
int8_t dieTemperature(int8_t body, std::chrono::nanoseconds since_power_on, bool warm_up);

}  // namespace bno055sim
