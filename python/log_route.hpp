// SPDX-License-Identifier: MIT
// Routes a handle's log lines into Python's logging without ever waiting for the
// interpreter lock on a driver thread: the driver logs from worker threads, sometimes with
// the bus lock held, and a thread that holds the interpreter lock may be waiting for that
// bus lock. So the handle's logger only queues the line; a Python thread of the route takes
// the queue and calls the Python logger.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bno055.hpp"

namespace tarvik_ext {

namespace py = pybind11;

// Lines waiting for the Python thread. Shared by the handle's logger and the route.
class LogQueue {
  public:
    using Line = std::pair<tarvik::LogLevel, std::string>;

    // False once the queue is closed: the caller then writes the line itself.
    bool push(tarvik::LogLevel level, std::string_view text);
    // Waits for lines or the close; returns what was queued (empty only once closed and empty).
    std::vector<Line> waitAndTake();
    void close();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Line> lines_;
    bool closed_ = false;
};

// The Python-facing route: the queue and the thread that hands its lines to a
// `logging.Logger`. The thread ends once the queue is closed: by close(), or when the
// handle drops its logger (the handle is destroyed or gets another logger).
class LogRoute {
  public:
    LogRoute(std::shared_ptr<LogQueue> queue, py::object thread)
        : queue_(std::move(queue)), thread_(std::move(thread)) {}
    // Hands over every queued line and ends the thread (waiting at most `timeout_s`); the
    // handle's later lines go to standard error.
    void close(double timeout_s);

  private:
    std::shared_ptr<LogQueue> queue_;
    py::object thread_;
};

// Installs on `device` a logger that queues into a new route to `logger` and starts it.
std::unique_ptr<LogRoute> routeLogs(tarvik::BNO055& device, py::object logger);

}  // namespace tarvik_ext
