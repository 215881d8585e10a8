// SPDX-License-Identifier: MIT
// The faults the soak injects, drawn at random from a seed so that a run can be repeated:
// each is one or two control-socket commands (the second ends a fault that lasts, such as
// a silence or a vanished link).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

namespace soak {

enum class LinkKind { I2c, Uart };

struct Fault {
    std::string kind;                       // short name for the tables: "reset", "silence", ...
    std::string start;                      // the command that injects it
    std::string end;                        // the command that ends it ("" for a one-shot fault)
    std::chrono::milliseconds duration{0};  // between start and end
    // The user thread pauses for the whole window: only the workers read, as in a program
    // that just streams, so nothing but the driver's own checks can notice a reset.
    bool workers_only = false;
};

class FaultPlan {
  public:
    FaultPlan(uint64_t seed, LinkKind link);

    Fault next();
    // A uniformly drawn pause, for the time between faults.
    std::chrono::milliseconds pause(std::chrono::milliseconds min, std::chrono::milliseconds max);

  private:
    int between(int min, int max);

    LinkKind link_;
    std::mt19937_64 random_;
};

}  // namespace soak
