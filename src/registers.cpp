// Robust register access: every transfer is retried under a fixed policy, every failed
// attempt is counted, and when the retries run out the driver recovers by itself.
//
//   read8, write8, writeLen  attempts 5 ms apart, then a full reconnection (chip reset and
//                            restore of the recorded configuration) and one more attempt
//   readLen                  the measurement path: short growing pauses, no message per
//                            attempt, then only a reopen of the link, so a polling worker
//                            loses one reading instead of stalling for a chip reset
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

// Reconnection timing beyond the chip's switching times: the link settles before it is
// reopened, and the restored mode gets a little longer than a plain switch.
constexpr milliseconds LINK_SETTLE{100};
constexpr milliseconds RESTORE_CONFIG_WAIT{25};
constexpr milliseconds RESTORE_MODE_WAIT{30};

int atLeastOne(int retries) { return std::max(retries, 1); }

// The policy of read8, write8 and writeLen: attempts 5 ms apart, each failure counted and
// warned about, then a reconnection and one last attempt under the same holding of the lock.
template <typename Transfer>
bool transferOrReconnect(BNO055::Impl& impl, int attempts, uint32_t Diagnostics::*failures,
                         std::string_view retrying, std::string_view permanently,
                         Transfer transfer) {
    for (int attempt = 0; attempt < atLeastOne(attempts); ++attempt) {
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

bool BNO055::Impl::writeLen_raw(uint8_t reg, const uint8_t* data, uint8_t len) {
    // The chip takes at most 31 data bytes in one write; an injected transport has no limit.
    if (!transport && len > uart::MAX_RAW_BLOCK) {
        return false;
    }
    return attemptWrite(reg, data, len);
}

namespace {

// Single-attempt identity polls, pausing after every read that does not yield the chip's id.
bool pollChipIdentity(BNO055::Impl& impl, int polls) {
    for (int poll = 0; poll < polls; ++poll) {
        uint8_t id = 0;
        if (impl.attemptRead8(reg::CHIP_ID, id) && id == reg::CHIP_ID_BNO055) {
            return true;
        }
        impl.sleepFor(IDENTITY_POLL_PAUSE);
    }
    return false;
}

}  // namespace

bool BNO055::Impl::reconnect() {
    ++diagnostics.reconnect_attempts;
    log(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055...");
    dropLink();
    sleepFor(LINK_SETTLE);
    if (!open_i2c()) {
        return false;
    }
    if (!pollChipIdentity(*this, IDENTITY_POLLS_BEFORE_RESET)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 not detected or failed to boot");
        return false;
    }
    if (!write8_raw(reg::SYS_TRIGGER, reg::SYS_TRIGGER_RST_SYS)) {
        return false;
    }
    sleepFor(RESET_WAIT);
    if (!pollChipIdentity(*this, IDENTITY_POLLS_AFTER_RESET)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 did not boot after reset");
        return false;
    }
    sleepFor(BOOT_SETTLE);

    // Copied under the leaf lock: the caller's thread may be changing it right now.
    const RecordedConfig recorded = snapshotConfig();
    const uint8_t clock_source =
        recorded.ext_crystal ? reg::SYS_TRIGGER_CLK_SEL : reg::SYS_TRIGGER_NONE;
    const struct {
        uint8_t reg;
        uint8_t value;
        milliseconds wait;
    } restore[] = {
        {reg::PWR_MODE, reg::PWR_MODE_NORMAL, REGISTER_SETTLE},
        {reg::PAGE_ID, reg::PAGE_0, milliseconds{0}},
        {reg::SYS_TRIGGER, clock_source, REGISTER_SETTLE},
        {reg::UNIT_SEL, recorded.unit_selection, REGISTER_SETTLE},
        {reg::OPR_MODE, reg::OPR_MODE_CONFIG, RESTORE_CONFIG_WAIT},
        {reg::AXIS_MAP_CONFIG, recorded.axis_remap, REGISTER_SETTLE},
        {reg::AXIS_MAP_SIGN, recorded.axis_sign, REGISTER_SETTLE},
    };
    for (const auto& step : restore) {
        if (!write8_raw(step.reg, step.value)) {
            return false;
        }
        if (step.wait.count() > 0) {
            sleepFor(step.wait);
        }
    }
    if (recorded.saved_offsets_valid) {
        if (!writeLen_raw(reg::ACC_OFFSET_X_LSB, recorded.saved_offsets.data(),
                          static_cast<uint8_t>(recorded.saved_offsets.size()))) {
            return false;
        }
        sleepFor(REGISTER_SETTLE);
    }
    if (!write8_raw(reg::OPR_MODE, recorded.current_mode)) {
        return false;
    }
    sleepFor(RESTORE_MODE_WAIT);
    log(LogLevel::Info, "BNO055 reconnected successfully and state restored");
    return true;
}

}  // namespace tarvik
