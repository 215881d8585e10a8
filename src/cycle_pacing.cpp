// SPDX-License-Identifier: MIT
#include "cycle_pacing.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tarvik::detail {

std::chrono::nanoseconds pollingPeriod(double rate_hz) {
    // Written so that NaN fails the test too.
    if (!(rate_hz >= SLOWEST_POLLING_RATE_HZ) || std::isinf(rate_hz)) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "Polling rate must be a finite number of at least 1e-09 Hz, got %g Hz",
                      rate_hz);
        throw std::invalid_argument(text);
    }
    // The check above keeps this cast in range: at 1e-9 Hz the quotient is 1e15 microseconds, and
    // its 1e18 ns still fit the return type. 3 Hz gives 333333 microseconds; 2 MHz gives 0.5,
    // truncated to zero.
    const auto whole_micros = static_cast<int64_t>(std::trunc(1'000'000.0 / rate_hz));
    return std::chrono::microseconds(whole_micros);
}

}  // namespace tarvik::detail
