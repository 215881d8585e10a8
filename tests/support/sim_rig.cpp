// SPDX-License-Identifier: MIT
#include "sim_rig.hpp"

#include <stdexcept>

#include "bno055_impl.hpp"

namespace tarvik_test {

// Builds the object graph behind a test's device handle and gives access to its internals.
// makeParts() creates the recorders, the chip and the wrapped transport, then makeSimRig() moves
// the transport into the device and keeps shared pointers to the rest. makeStartedRig() adds
// begin() and clears the records that the start produced.
tarvik::BNO055::Impl& SimRig::impl() { return tarvik::detail::ImplAccess::impl(device); }

void SimRig::clearRecords() {
    trace->clear();
    clock->clearSleeps();
    log->clear();
}

namespace {

struct RigParts {
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    // Members are initialised in declaration order, so trace has to stay above clock, which
    // receives it here.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(trace);
    std::shared_ptr<bno055sim::VirtualChip> chip;
    std::shared_ptr<FaultScript> faults = std::make_shared<FaultScript>();
    std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
    std::shared_ptr<bno055sim::ChipTransport::Calls> calls;
    std::unique_ptr<tarvik::Transport> transport;
};

RigParts makeParts(const bno055sim::ChipOptions& options) {
    RigParts parts;
    parts.chip =
        std::make_shared<bno055sim::VirtualChip>(options, VirtualClock::timeSourceOf(parts.clock));
    auto chip_transport = std::make_unique<bno055sim::ChipTransport>(parts.chip);
    // Fetched before the move below, after which chip_transport is null.
    parts.calls = chip_transport->calls();
    parts.transport =
        std::make_unique<TracingTransport>(std::move(chip_transport), parts.trace, parts.faults);
    return parts;
}

}  // namespace

SimRig makeSimRig(bno055sim::ChipOptions options, bool capture_log) {
    RigParts parts = makeParts(options);
    SimRig rig{parts.trace,
               parts.clock,
               parts.chip,
               parts.faults,
               parts.log,
               parts.calls,
               tarvik::BNO055(std::move(parts.transport))};
    // The chip already reads its time from this clock. Giving the device the same one makes a
    // driver sleep move the chip's time too.
    tarvik::detail::ImplAccess::setClock(rig.device, rig.clock);
    // These tests assert the exact messages of each operation; the folding of repeated
    // messages is tested on its own (tests/workers/log_folding_tests.cpp).
    tarvik::detail::ImplAccess::setLogFolding(rig.device, false);
    if (capture_log) {
        rig.device.setLogger(LogCapture::loggerFor(rig.log));
    }
    return rig;
}

SimRig makeStartedRig(tarvik::OpMode mode, bno055sim::ChipOptions options) {
    SimRig rig = makeSimRig(options);
    // Throwing stops a test from going on with a chip that never started.
    if (!rig.device.begin(mode)) {
        throw std::runtime_error("the virtual chip did not start");
    }
    rig.clearRecords();
    return rig;
}

}  // namespace tarvik_test
