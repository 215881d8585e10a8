// SPDX-License-Identifier: MIT
#include "output_rates.hpp"

#include "chip_registers.hpp"

namespace bno055sim {
namespace {
using chipmap::OperatingMode;

// Turns an operating mode into the refresh periods of its output groups, and a period into the
// instant of the latest refresh. Rates in hertz become nanoseconds, so 100 Hz gives 10,000,000 ns.
// A group left as {} has a zero period, and latestUpdate answers that with `now`, so the two
// functions have to agree on what zero means.
constexpr std::chrono::nanoseconds periodOf(int hertz) {
    return std::chrono::nanoseconds(std::chrono::seconds(1)) / hertz;
}
constexpr int kHz100 = 100;
constexpr int kHz50 = 50;
constexpr int kHz20 = 20;
}  // namespace

OutputPeriods outputPeriods(uint8_t operating_mode) {
    // datasheet 3.3, Table 3-14: the fusion modes' sensor and output data rates.
    switch (static_cast<OperatingMode>(operating_mode)) {
        case OperatingMode::ImuPlus:
            return {periodOf(kHz100), {}, periodOf(kHz100), periodOf(kHz100)};
        case OperatingMode::Compass:
            return {periodOf(kHz20), periodOf(kHz20), {}, periodOf(kHz20)};
        case OperatingMode::M4g:
            return {periodOf(kHz50), periodOf(kHz50), {}, periodOf(kHz50)};
        case OperatingMode::NdofFmcOff:
        case OperatingMode::Ndof:
            return {periodOf(kHz100), periodOf(kHz20), periodOf(kHz100), periodOf(kHz100)};
        default:
            return {};
    }
}

std::chrono::nanoseconds latestUpdate(std::chrono::nanoseconds start,
                                      std::chrono::nanoseconds period,
                                      std::chrono::nanoseconds now) {
    if (period.count() <= 0 || now <= start) return now;
    // Integer division drops the unfinished period: start 5 ms, period 10 ms and now 38 ms give 33
    // / 10 = 3 periods, hence 35 ms.
    return start + (now - start) / period * period;
}

}  // namespace bno055sim
