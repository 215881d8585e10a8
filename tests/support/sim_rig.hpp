// SPDX-License-Identifier: MIT
// A BNO055 handle wired to an in-process virtual chip, the way the driver tests use it:
// the chip behind a ChipTransport, wrapped so that every call lands in the trace; a
// virtual clock shared by driver and chip; and a capturing logger.
#pragma once

#include <memory>

#include "bno055.hpp"
#include "bno055sim/virtual_chip.hpp"
#include "chip_transport.hpp"
#include "log_capture.hpp"
#include "trace.hpp"
#include "virtual_clock.hpp"

namespace tarvik_test {

struct SimRig {
    std::shared_ptr<Trace> trace;
    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<bno055sim::VirtualChip> chip;
    std::shared_ptr<FaultScript> faults;
    std::shared_ptr<LogCapture> log;
    std::shared_ptr<bno055sim::ChipTransport::Calls> calls;
    tarvik::BNO055 device;

    tarvik::BNO055::Impl& impl();
    // Forgets the trace, the recorded sleeps and the log, e.g. after begin().
    void clearRecords();
};

// `options` configures the chip (boot time, calibration). The logger is installed unless
// `capture_log` is false, in which case messages go to the standard error line.
SimRig makeSimRig(bno055sim::ChipOptions options = {}, bool capture_log = true);

// A rig whose chip has been started with begin(mode) and whose records are then cleared.
SimRig makeStartedRig(tarvik::OpMode mode, bno055sim::ChipOptions options = {});

}  // namespace tarvik_test
