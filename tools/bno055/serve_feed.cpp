// SPDX-License-Identifier: MIT
#include "serve_feed.hpp"

#include <array>

#include "chip_registers.hpp"

namespace bno055tool {

namespace {

using namespace std::chrono_literals;

// Sets both how long publish() keeps arrival times and the span over which health() works out the
// rate, so the two stay in step.
constexpr auto RATE_WINDOW = 2s;
constexpr auto HEALTH_PERIOD = 500ms;

}  // namespace

double monotonicSeconds(SteadyClock::time_point when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

// The callback captures this and may run on the driver's worker as soon as resume() returns, so
// reading starts in the body, once every member is constructed.
LiveFeed::LiveFeed(tarvik::BNO055& imu, double rate_hz) : imu_(imu), rate_hz_(rate_hz) {
    resume();
    health_thread_ = std::thread([this] { refreshHealth(); });
}

// close() comes first because it ends the loop in refreshHealth(), without which join() would wait
// forever. Reading stops before the members go, as the callback uses them.
LiveFeed::~LiveFeed() {
    close();
    imu_.stopAsyncReading();
    health_thread_.join();
}

void LiveFeed::pause() { imu_.stopAsyncReading(); }

void LiveFeed::resume() {
    imu_.startAsyncReading(rate_hz_,
                           [this](const tarvik::BNO055::AllData& data) { publish(data); });
}

void LiveFeed::publish(const tarvik::BNO055::AllData& data) {
    // Builds the whole reading, including the extra chip read, before taking the mutex, so readers
    // of the feed never wait for the bus here.
    Reading reading;
    reading.data = data;
    // Runs on the driver's worker without the bus lock, so this read queues like any other.
    reading.calibration = [this]() -> std::optional<tarvik::CalibrationStatus> {
        try {
            return imu_.getCalibrationStatus();
        } catch (const tarvik::IMUError&) {
            // A failed calibration read costs only the levels; the reading itself is still
            // published.
            return std::nullopt;
        }
    }();
    const SteadyClock::time_point now = SteadyClock::now();
    reading.t = monotonicSeconds(now);
    const tarvik::MagneticDisturbance magnetic =
        magnetic_check_.update(data, reading.calibration, now.time_since_epoch());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reading.seq = newest_ ? newest_->seq + 1 : 1;
        newest_ = reading;
        health_.magnetic = magnetic;
        ++health_.readings;
        recent_.push_back(now);
        // The entry just pushed has an age of zero, so the loop stops at it at the latest and
        // front() is never called on an empty deque.
        while (now - recent_.front() > RATE_WINDOW) {
            recent_.pop_front();
        }
    }
    changed_.notify_all();
}

void LiveFeed::refreshHealth() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_) {
        // The chip is read with the mutex released and the results are stored with it held again.
        // A slow link then delays only this thread, not publish() or the clients.
        lock.unlock();
        const tarvik::Diagnostics diagnostics = imu_.getDiagnostics();
        std::array<uint8_t, 2> placement{};
        // Reads two registers in one transfer, so the axis map and sign belong together. When a
        // read fails, the last known values stay.
        const bool placement_ok = imu_.readRegisters(
            tarvik::RegisterPage::Page0, reg::AXIS_MAP_CONFIG, placement.data(), placement.size());
        uint8_t mode = 0;
        const bool mode_ok =
            imu_.readRegisters(tarvik::RegisterPage::Page0, reg::OPR_MODE, &mode, 1);
        lock.lock();
        health_.diagnostics = diagnostics;
        if (placement_ok) {
            health_.placement = placement[0];
            health_.axis_sign = placement[1];
        }
        if (mode_ok) {
            health_.mode = static_cast<uint8_t>(mode & reg::OPR_MODE_MASK);
        }
        // publish() notifies the same condition variable for each reading. The predicate sends
        // this thread back to sleep on those wake-ups, so it leaves early only for close().
        changed_.wait_for(lock, HEALTH_PERIOD, [this] { return closed_; });
    }
}

std::optional<Reading> LiveFeed::waitNewer(uint64_t after_seq, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout,
                      [&] { return closed_ || (newest_ && newest_->seq > after_seq); });
    // Tested again because the wait also ends on timeout and on close. The caller gets the newest
    // reading, not the next one: after 10, with 14 published, it gets 14 and 11 to 13 are skipped.
    if (newest_ && newest_->seq > after_seq) {
        return newest_;
    }
    return std::nullopt;
}

std::optional<Reading> LiveFeed::newest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_;
}

Health LiveFeed::health() const {
    const SteadyClock::time_point now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    Health health = health_;
    if (!recent_.empty()) {
        const auto age = now - recent_.back();
        health.age_s = std::chrono::duration<double>(age).count();
        // Readings of the last window over the window; while the feed is younger than the
        // window, over the time its readings span.
        std::size_t inside = 0;
        // publish() trims the deque only when a reading arrives, so after the chip falls silent
        // old entries remain. Counting by age here lets the rate sink to zero.
        for (const auto& when : recent_) {
            inside += now - when <= RATE_WINDOW ? 1 : 0;
        }
        const double window = std::chrono::duration<double>(RATE_WINDOW).count();
        const double span = std::chrono::duration<double>(recent_.back() - recent_.front()).count();
        const bool young = health_.readings == recent_.size() && age < std::chrono::seconds(1);
        // With 100 readings inside the window the rate is 100 / 2 = 50. A young feed with 26
        // readings spanning 0.5 s has 25 intervals, so 25 / 0.5 = 50; a single reading has no
        // interval and gives 0.
        health.rate_hz = !young ? inside / window : (inside > 1 ? (inside - 1) / span : 0.0);
    }
    return health;
}

void LiveFeed::close() {
    {
        // Set under the mutex so that a waiter between testing its predicate and going to sleep
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool LiveFeed::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace bno055tool
