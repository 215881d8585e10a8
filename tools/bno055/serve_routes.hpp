// SPDX-License-Identifier: MIT
// The routes of `bno055 serve`:
//   GET  /, /app.js, /style.css   the page, built into the program
//   GET  /events                  Server-Sent Events: "reading" (at most ~50/s per client)
//                                 and "health" (twice a second)
//   GET  /metrics                 Prometheus text format
//   POST /api/calibration/save    the chip's offset block to the calibration file
//   POST /api/calibration/load    the calibration file into the chip
//   POST /api/reset               software reset and start-up in the recorded mode
//   POST /api/mode                body: a mode name (NDOF, IMU, ...)
//   POST /api/placement           body: P0..P7
// Actions answer {"message": ...}; refusals answer 4xx with {"error": "<short reason>"}.
#pragma once

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>

#include "connection.hpp"
#include "serve_feed.hpp"
#include "serve_guard.hpp"

namespace bno055tool {

struct ServeContext {
    Chip& chip;
    LiveFeed& feed;
    const RequestGuard& guard;
    std::string calibration_path;  // fixed at start; never taken from a request
    std::mutex actions;            // one action at a time
    std::atomic<int> streams{0};   // event streams open now
};

// Event streams served at once; each holds one of SERVER_THREADS.
constexpr int MAX_EVENT_STREAMS = 24;
constexpr int SERVER_THREADS = 32;

void installRoutes(httplib::Server& server, ServeContext& context);

// The header that carries the token of an action.
constexpr const char* TOKEN_HEADER = "X-Bno055-Token";

}  // namespace bno055tool
