// SPDX-License-Identifier: MIT
// The stamped AllData stream: the AllData polling worker with a callback that adds the
// monotonic time of the reading, its sequence number and, once a second, the calibration
// levels before handing it on. The worker calls its callback right after the read has
// released the bus lock, so the time taken here is the end of the transfer to within a few
// microseconds.
#include <chrono>
#include <memory>
#include <utility>

#include "bno055_impl.hpp"

namespace tarvik {
namespace {

// Calibration levels change over seconds; one extra register read per second keeps a
// consumer current without doubling the bus traffic of a fast stream.
constexpr std::chrono::seconds CALIBRATION_READ_INTERVAL{1};

// The worker's view of the handle for the calibration read: a handle object over the state
// that does not own it, so a moved or destroyed caller's handle is never touched.
std::optional<CalibrationStatus> readCalibration(BNO055::Impl& impl) {
    BNO055 borrowed = detail::ImplAccess::borrow(impl);
    std::optional<CalibrationStatus> status;
    try {
        status = borrowed.getCalibrationStatus();
    } catch (const IMUError&) {
        // Logged and counted by the register access; the next second tries again.
    }
    detail::ImplAccess::giveBack(borrowed);
    return status;
}

}  // namespace

bool BNO055::startStampedAsyncReading(double rate_hz, StampedAllDataCallback callback) {
    // The worker calls its callback from one thread, one reading at a time, so the counters
    // need no synchronisation; a new start begins a new count. The state outlives the
    // callback, which its worker slot owns.
    auto stamping = [&state = *impl, callback = std::move(callback), next_sequence = uint64_t{0},
                     next_calibration_read =
                         std::chrono::nanoseconds::min()](const AllData& data) mutable {
        StampedAllData stamped{data, state.clock->now(), next_sequence++, std::nullopt};
        if (stamped.read_end >= next_calibration_read) {
            stamped.calibration = readCalibration(state);
            next_calibration_read = stamped.read_end + CALIBRATION_READ_INTERVAL;
        }
        if (callback) {
            callback(stamped);
        }
    };
    return startAsyncReading(rate_hz, std::move(stamping));
}

}  // namespace tarvik
