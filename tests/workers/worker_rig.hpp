// SPDX-License-Identifier: MIT
// A handle on the in-process virtual chip for the worker tests, with the real clock: the
// workers' rates and sleeps are real here. Its transport can hold the next burst read at a
// gate, so a test can act while a worker is in the middle of a read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bno055.hpp"
#include "bno055sim/virtual_chip.hpp"
#include "log_capture.hpp"
#include "worker_slot.hpp"

namespace tarvik_test {

// Holds burst reads (block reads from the first output register) while closed.
class ReadGate {
  public:
    void close();
    void open();
    // Waits until a burst read is being held; false on time-out.
    bool waitUntilHolding(std::chrono::milliseconds timeout);
    // Called by the transport before each burst read.
    void pass();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool holding_ = false;
};

struct WorkerRig {
    std::shared_ptr<bno055sim::VirtualChip> chip;
    std::shared_ptr<ReadGate> gate;
    std::shared_ptr<LogCapture> log;
    std::unique_ptr<tarvik::BNO055> device;

    tarvik::BNO055::Impl& impl();
    // Number of burst reads of `length` bytes the chip has answered so far.
    int burstReads(std::size_t length) const;
};

// With `open_link` the rig makes one read, so the injected transport counts as open.
WorkerRig makeWorkerRig(bno055sim::ChipOptions options = {}, bool open_link = true);

// Polls `condition` every millisecond until it holds; false after `timeout`.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The three workers behind one face, so the rules they share are tested once for each.
struct WorkerKind {
    std::string name;
    tarvik::WorkerKind id;
    // Starts the worker; an empty `on_reading` gives the driver an empty callback. The
    // interrupt worker ignores the rate: over an opened transport it reads every 10 ms.
    std::function<bool(tarvik::BNO055&, double rate_hz, std::function<void()> on_reading)> start;
    std::function<void(tarvik::BNO055&)> stop;
    std::function<bool(tarvik::BNO055&)> running;
    std::string start_line;
    std::string stop_line;
    // Logged for each failed read; the interrupt worker logs nothing of its own.
    std::optional<std::string> read_failed_line;
    std::size_t burst_length;
    bool polls_at_given_rate;
};

const std::vector<WorkerKind>& allWorkerKinds();
const std::vector<WorkerKind>& pollingWorkerKinds();
std::string kindName(const testing::TestParamInfo<WorkerKind>& info);
// Failure messages name the kind instead of dumping its bytes.
void PrintTo(const WorkerKind& kind, std::ostream* out);

// The accelerometer bytes of the datasheet example: (10.0, 0.0, -10.0) m/s².
const std::vector<uint8_t>& accelExampleBytes();

}  // namespace tarvik_test
