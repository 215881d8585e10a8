// SPDX-License-Identifier: MIT
// Serves the control language on a Unix stream socket: any number of clients, one reply
// line per command line. A client that stops reading its replies is dropped, so no client
// can hold the simulator up.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "bno055sim/faces/unique_fd.hpp"

namespace bno055sim::tool {

class ControlServer {
  public:
    using Executor = std::function<std::string(const std::string& line)>;

    // Creates the socket at `path` (which must not exist); throws FaceError.
    ControlServer(std::string path, Executor execute);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::string& path() const { return path_; }

  private:
    void serve();

    std::string path_;
    Executor execute_;
    UniqueFd listener_;
    UniqueFd stop_event_;
    std::thread thread_;
};

}  // namespace bno055sim::tool
