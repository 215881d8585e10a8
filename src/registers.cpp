// SPDX-License-Identifier: MIT
// Robust register access: every transfer is retried under a fixed policy, every failed
// attempt is counted, and when the retries run out the driver recovers by itself.
//
//   read8, write8, writeLen  attempts 5 ms apart, then a reconnection (the link reopened,
//                            the chip found, what it lost of the recorded configuration put
//                            back, never a chip reset) and one more attempt
//   readLen                  the measurement path: short growing pauses, no message per
//                            attempt, then only a reopen of the link, so a polling worker
//                            loses one reading instead of stalling for a chip reset
//
// A device file that is gone is tried again only a few times a second (open_pacing.hpp);
// the threads that need it wait for the next try before they take the bus lock.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"

namespace tarvik {

using namespace timing;

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr milliseconds RETRY_PAUSE{5};
// readLen pauses k times this after its k-th failed attempt.
constexpr microseconds BLOCK_READ_PAUSE_STEP{500};

// The link settles before a reconnection reopens it.
constexpr milliseconds LINK_SETTLE{100};

// Attempts per transfer while a recovery or a sequence holds the bus lock: a flaky bus
// fails a share of transfers, and a restore is a dozen of them.
constexpr int LOCKED_ATTEMPTS = 3;

int atLeastOne(int retries) { return std::max(retries, 1); }

// The policy of read8, write8 and writeLen: attempts 5 ms apart, each failure counted and
// warned about, then a reconnection and one last attempt under the same holding of the lock.
// While the device file is gone, each attempt and the reconnection first wait for the next
// try of the file, without the lock, so that every attempt really looks for it.
template <typename Transfer>
bool transferOrReconnect(BNO055::Impl& impl, int attempts, uint32_t Diagnostics::*failures,
                         std::string_view retrying, std::string_view permanently,
                         Transfer transfer) {
    for (int attempt = 0; attempt < atLeastOne(attempts); ++attempt) {
        impl.awaitOpenTry();
        std::optional<uint8_t> status;
        {
            std::lock_guard<std::mutex> lock(impl.bus_mutex);
            if (impl.open_i2c() && transfer()) {
                return true;
            }
            ++(impl.diagnostics.*failures);
            status = impl.takeUartStatus();
        }
        impl.log(LogLevel::Warning, retrying);
        impl.logUartStatus(status);
        impl.sleepFor(RETRY_PAUSE);
    }
    impl.awaitOpenTry();
    std::optional<uint8_t> status;
    {
        std::lock_guard<std::mutex> lock(impl.bus_mutex);
        if (impl.reconnect() && transfer()) {
            return true;
        }
        ++(impl.diagnostics.*failures);
        status = impl.takeUartStatus();
    }
    impl.log(LogLevel::Error, permanently);
    impl.logUartStatus(status);
    return false;
}

}  // namespace

bool BNO055::Impl::read8(uint8_t reg, uint8_t& out, int retries) {
    return transferOrReconnect(
        *this, retries, &Diagnostics::read_failures, "I2C/UART read failed, retrying...",
        "I2C/UART read failed permanently", [&] { return attemptRead8(reg, out); });
}

void BNO055::Impl::write8(uint8_t reg, uint8_t value, int retries) {
    transferOrReconnect(*this, retries, &Diagnostics::write_failures,
                        "I2C/UART write failed, retrying...", "I2C/UART write failed permanently",
                        [&] { return attemptWrite8(reg, value); });
}

void BNO055::Impl::writeLen(uint8_t reg, const uint8_t* data, uint8_t len) {
    transferOrReconnect(*this, REGISTER_WRITE_RETRIES, &Diagnostics::write_failures,
                        "I2C/UART writeLen failed, retrying...",
                        "I2C/UART writeLen failed permanently",
                        [&] { return attemptWrite(reg, data, len); });
}

bool BNO055::Impl::readLen(uint8_t reg, uint8_t* buffer, uint8_t len, int retries) {
    // No message per attempt on the measurement path: a refusal by the chip is named once,
    // with the dropped reading, if it was what failed the call in the end.
    std::optional<uint8_t> status;
    // While the device file is gone only the first attempt waits for its next try; the rest
    // fail at once, so a worker loses its reading within one wait instead of five.
    awaitOpenTry();
    for (int attempt = 1; attempt <= atLeastOne(retries); ++attempt) {
        {
            std::lock_guard<std::mutex> lock(bus_mutex);
            if (open_i2c() && attemptRead(reg, buffer, len)) {
                return true;
            }
            ++diagnostics.read_failures;
            status = takeUartStatus();
        }
        sleepFor(BLOCK_READ_PAUSE_STEP * attempt);
    }
    {
        std::lock_guard<std::mutex> lock(bus_mutex);
        dropLink();
        if (open_i2c() && attemptRead(reg, buffer, len)) {
            return true;
        }
        ++diagnostics.read_failures;
        status = takeUartStatus();
    }
    log(LogLevel::Warning, "I2C/UART readLen drop (frame skipped)");
    logUartStatus(status);
    return false;
}

bool BNO055::Impl::write8_raw(uint8_t reg, uint8_t value) { return attemptWrite8(reg, value); }

bool BNO055::Impl::readLocked(uint8_t reg, uint8_t* buffer, uint8_t len) {
    for (int attempt = 0; attempt < LOCKED_ATTEMPTS; ++attempt) {
        const bool read =
            open_i2c() && (len == 1 ? attemptRead8(reg, buffer[0]) : attemptRead(reg, buffer, len));
        if (read) {
            return true;
        }
        ++diagnostics.read_failures;
        logUartStatus(takeUartStatus());
    }
    return false;
}

bool BNO055::Impl::writeLocked(uint8_t reg, const uint8_t* data, uint8_t len) {
    for (int attempt = 0; attempt < LOCKED_ATTEMPTS; ++attempt) {
        const bool written =
            open_i2c() && (len == 1 ? attemptWrite8(reg, data[0]) : attemptWrite(reg, data, len));
        if (written) {
            return true;
        }
        ++diagnostics.write_failures;
        logUartStatus(takeUartStatus());
    }
    return false;
}

bool BNO055::Impl::writeLen_raw(uint8_t reg, const uint8_t* data, uint8_t len) {
    // The chip takes at most 31 data bytes in one write; an injected transport has no limit.
    if (!transport && len > uart::MAX_RAW_BLOCK) {
        return false;
    }
    return attemptWrite(reg, data, len);
}

bool BNO055::Impl::reconnect() {
    ++diagnostics.reconnect_attempts;
    log(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055...");
    dropLink();
    sleepFor(LINK_SETTLE);
    if (!open_i2c()) {
        return false;
    }
    if (!pollChipIdentity(DETECT_BUDGET, false).found) {
        log(LogLevel::Error, "Reconnection failed: BNO055 not detected or failed to boot");
        return false;
    }
    // No reset: a failed transfer says nothing about the chip, and a reset costs its fusion
    // state and calibration levels (and some parts do not come back from one). Before the
    // first begin() or attach() nothing has been put on the chip that could be restored.
    if (reset_watch.armed.load()) {
        // Copied under the leaf lock: the caller's thread may be changing it right now.
        const RecordedConfig recorded = snapshotConfig();
        if (reconcileLocked(recorded) == ChipCheck::Unknown) {
            log(LogLevel::Error,
                "Reconnection failed: the BNO055's configuration could not be read");
            return false;
        }
        if (reset_watch.restore_pending.load()) {
            log(LogLevel::Error, "Reconnection failed: the recorded configuration did not take");
            return false;
        }
    }
    log(LogLevel::Info, "BNO055 reconnected successfully and state restored");
    return true;
}

}  // namespace tarvik
