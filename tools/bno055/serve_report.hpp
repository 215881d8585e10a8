// SPDX-License-Identifier: MIT
// What `bno055 serve` reports: the reading and health events of the event stream (JSON,
// the tool's units: radians, rad/s, m/s², µT, °C), and /metrics in the Prometheus text
// exposition format (version 0.0.4).
#pragma once

#include <string>

#include "command.hpp"
#include "serve_feed.hpp"

namespace bno055tool {

Json readingJson(const Reading& reading);
Json healthJson(const Health& health, double asked_rate_hz);
std::string metricsText(const Health& health, const std::optional<Reading>& newest);

// A reading is stale when none came for this long; the page, the health event and the
// metric `bno055_up` agree on it.
constexpr double STALE_AFTER_S = 1.0;

}  // namespace bno055tool
