// SPDX-License-Identifier: MIT
// Inspection: taking over a running chip without resetting it, raw register blocks on
// either page, the identification and health registers, and the built-in self-test.
//
// Page 1 shares its addresses with page 0 (0x08 is ACC_DATA_X_LSB on page 0 and ACC_Config
// on page 1), and PAGE_ID is a property of the chip, not of a transfer. Any transfer made
// while the chip is on page 1 would decode configuration bytes as measurements, so a page-1
// read holds the bus lock from selecting the page until page 0 is selected again, and does
// not let go of it while the chip might still be on page 1.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"
#include "sequence_lock.hpp"

namespace tarvik {

using namespace timing;

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A UART read request carries its length in one byte and the chip returns at most 128
// bytes in one response; longer ranges are read in blocks of this size.
constexpr std::size_t MAX_READ_BLOCK = 128;
constexpr std::size_t REGISTER_SPACE = 256;

constexpr milliseconds PAGE_RETURN_PAUSE{5};
constexpr microseconds PAGE1_RETRY_PAUSE_STEP{500};

// The self-test runs with SYS_STATUS at "executing self-test"; it is polled after a first
// wait until it leaves that state.
constexpr milliseconds SELF_TEST_FIRST_WAIT{50};
constexpr milliseconds SELF_TEST_POLL_PAUSE{10};
// The chip's self-test takes well under a second; polling ends this long after the trigger
// whatever the chip says, and at once when it does not answer at all.
constexpr milliseconds SELF_TEST_LIMIT{2000};

bool rangeFits(uint8_t first, std::size_t count) {
    return static_cast<std::size_t>(first) + count <= REGISTER_SPACE;
}

// Reads with the bus lock held by the caller, one attempt per block.
bool readBlocksLocked(BNO055::Impl& impl, uint8_t first, uint8_t* buffer, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, MAX_READ_BLOCK);
        if (!impl.attemptRead(static_cast<uint8_t>(first + done), buffer + done,
                              static_cast<uint8_t>(n))) {
            return false;
        }
        done += n;
    }
    return true;
}

// Selects page 0 with the bus lock held by the caller, who keeps holding it throughout:
// until this succeeds the chip may be on page 1. PAGE_ID is the one register that answers
// on both pages, so the write is tried again, then once more on a reopened link; only then
// does the full reconnection run (which finds the chip only if it is back on page 0).
bool returnToPage0Locked(BNO055::Impl& impl) {
    for (int attempt = 0; attempt < REGISTER_WRITE_RETRIES; ++attempt) {
        if (impl.open_i2c() && impl.attemptWrite8(reg::PAGE_ID, reg::PAGE_0)) {
            return true;
        }
        ++impl.diagnostics.write_failures;
        impl.logUartStatus(impl.takeUartStatus());
        impl.sleepFor(PAGE_RETURN_PAUSE);
    }
    impl.dropLink();
    if (impl.open_i2c() && impl.attemptWrite8(reg::PAGE_ID, reg::PAGE_0)) {
        return true;
    }
    ++impl.diagnostics.write_failures;
    impl.log(LogLevel::Warning, "Could not return to register page 0; reconnecting");
    return impl.reconnect();
}

bool readPage1(BNO055::Impl& impl, uint8_t first, uint8_t* buffer, std::size_t count) {
    // A configuration sequence may be writing page 1 itself (the AMG start-up does): the
    // page must not change under it.
    SequenceLock sequence(impl);
    // As on the measurement path, a refusal by the chip is named once, with the failure.
    std::optional<uint8_t> status;
    for (int attempt = 1; attempt <= BLOCK_READ_RETRIES; ++attempt) {
        bool read = false;
        {
            std::lock_guard<std::mutex> lock(impl.bus_mutex);
            if (!impl.open_i2c()) {
                ++impl.diagnostics.read_failures;
            } else {
                if (!impl.attemptWrite8(reg::PAGE_ID, reg::PAGE_1)) {
                    ++impl.diagnostics.write_failures;
                    status = impl.takeUartStatus();
                } else if (readBlocksLocked(impl, first, buffer, count)) {
                    read = true;
                } else {
                    ++impl.diagnostics.read_failures;
                    status = impl.takeUartStatus();
                }
                // A selection that reported failure may still have reached the chip.
                if (!returnToPage0Locked(impl)) {
                    impl.log(LogLevel::Error, "Page 1 read: the chip did not return to page 0");
                    return false;
                }
            }
        }
        if (read) {
            return true;
        }
        impl.sleepFor(PAGE1_RETRY_PAUSE_STEP * attempt);
    }
    impl.log(LogLevel::Warning, "Page 1 register read failed");
    impl.logUartStatus(status);
    return false;
}

bool readPage0(BNO055::Impl& impl, uint8_t first, uint8_t* buffer, std::size_t count) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, MAX_READ_BLOCK);
        if (!impl.readLen(static_cast<uint8_t>(first + done), buffer + done,
                          static_cast<uint8_t>(n), BLOCK_READ_RETRIES)) {
            return false;
        }
        done += n;
    }
    return true;
}

template <std::size_t N>
bool readPage0Block(BNO055::Impl& impl, uint8_t first, std::array<uint8_t, N>& out) {
    return readPage0(impl, first, out.data(), out.size());
}

std::optional<SystemStatus> readSystemStatus(BNO055::Impl& impl) {
    // ST_RESULT and SYS_CLK_STATUS..SYS_ERR are read apart: INT_STA sits between them, and
    // reading it clears the interrupt flags an interrupt worker may be waiting for.
    std::array<uint8_t, 1> self_test{};
    std::array<uint8_t, reg::SYSTEM_STATUS_BLOCK_LEN> block{};
    if (!readPage0Block(impl, reg::ST_RESULT, self_test) ||
        !readPage0Block(impl, reg::SYS_CLK_STATUS, block)) {
        return std::nullopt;
    }
    SystemStatus status;
    status.self_test = self_test[0];
    status.clock_status = block[reg::SYS_CLK_STATUS - reg::SYS_CLK_STATUS];
    status.status = block[reg::SYS_STATUS - reg::SYS_CLK_STATUS];
    status.error = block[reg::SYS_ERR - reg::SYS_CLK_STATUS];
    return status;
}

}  // namespace

bool BNO055::attach() {
    SequenceLock sequence(*impl);
    // Until the chip is looked at, nothing recorded earlier may be written to it (a
    // reconnection restores the record only while the watch is armed).
    impl->reset_watch.armed.store(false);
    // A device file found missing moments ago is looked for again when its next try is due.
    impl->awaitOpenTry();
    {
        std::lock_guard<std::mutex> lock(impl->bus_mutex);
        if (!impl->openLinkNow()) {
            return false;
        }
    }
    // CHIP_ID .. PAGE_ID. PAGE_ID reads the same on both pages; on page 1 the byte at
    // CHIP_ID's address is something else, so a chip left there is brought back first.
    std::array<uint8_t, reg::PAGE_ID + 1 - reg::CHIP_ID> ids{};
    if (!readPage0Block(*impl, reg::CHIP_ID, ids)) {
        impl->log(LogLevel::Error, "BNO055 not detected: no answer");
        return false;
    }
    if (ids[reg::PAGE_ID] != reg::PAGE_0) {
        impl->write8(reg::PAGE_ID, reg::PAGE_0, REGISTER_WRITE_RETRIES);
        if (!readPage0Block(*impl, reg::CHIP_ID, ids)) {
            impl->log(LogLevel::Error, "BNO055 not detected: no answer");
            return false;
        }
    }
    if (ids[reg::CHIP_ID] != reg::CHIP_ID_BNO055) {
        char text[64];
        std::snprintf(text, sizeof text, "BNO055 not detected. Found ID: 0x%02X",
                      static_cast<unsigned>(ids[reg::CHIP_ID]));
        impl->log(LogLevel::Error, text);
        return false;
    }

    std::array<uint8_t, reg::MODE_BLOCK_LEN> modes{};
    if (!readPage0Block(*impl, reg::UNIT_SEL, modes)) {
        impl->log(LogLevel::Error, "BNO055 configuration could not be read");
        return false;
    }
    const uint8_t units = modes[reg::UNIT_SEL - reg::UNIT_SEL];
    const uint8_t mode = modes[reg::OPR_MODE - reg::UNIT_SEL] & reg::OPR_MODE_MASK;
    if (mode > static_cast<uint8_t>(OpMode::NDOF)) {
        char text[80];
        std::snprintf(text, sizeof text, "BNO055 reports no operating mode (OPR_MODE 0x%02X)",
                      static_cast<unsigned>(modes[reg::OPR_MODE - reg::UNIT_SEL]));
        impl->log(LogLevel::Error, text);
        return false;
    }
    // A chip that never left CONFIGMODE has produced nothing yet: it is only looked at, in
    // whatever units it powered on with. A running chip must run in the driver's units:
    // its readings in others would be decoded wrongly.
    const bool running = mode != CONFIG_MODE;
    const uint8_t driver_units = impl->snapshotConfig().unit_selection;
    if (running &&
        (units & reg::UNIT_SEL_DEFINED_BITS) != (driver_units & reg::UNIT_SEL_DEFINED_BITS)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "BNO055 runs in other units (UNIT_SEL 0x%02X, the driver reads 0x%02X): "
                      "not attached; begin() starts it in the driver's units",
                      static_cast<unsigned>(units), static_cast<unsigned>(driver_units));
        impl->log(LogLevel::Error, text);
        return false;
    }
    // The offsets and AMG's page-1 sensor settings belong to the record too, so that a
    // restore after a reset puts back what ran before. The offsets are read in CONFIGMODE
    // (datasheet 3.11.4), the one mode in which the chip reports its profile.
    std::optional<OffsetBlock> offsets;
    if (running) {
        impl->recordMode(mode);  // what the offset read returns to
        const uint8_t previous_mode = modes::enterConfigNoting(*impl);
        impl->sleepFor(OFFSET_ACCESS_SETTLE);
        OffsetBlock block{};
        if (readPage0Block(*impl, reg::ACC_OFFSET_X_LSB, block)) {
            offsets = block;
        }
        modes::switchTo(*impl, previous_mode);
    }
    bool amg_settings = false;
    if (mode == static_cast<uint8_t>(OpMode::AMG)) {
        std::array<uint8_t, reg::GYR_CONFIG_1 + 1 - reg::ACC_CONFIG> sensors{};
        amg_settings =
            readPage1(*impl, reg::ACC_CONFIG, sensors.data(), sensors.size()) &&
            sensors[0] == reg::ACC_CONFIG_4G_1000HZ_NORMAL &&
            sensors[reg::GYR_CONFIG_0 - reg::ACC_CONFIG] == reg::GYR_CONFIG_0_2000DPS_523HZ &&
            sensors[reg::GYR_CONFIG_1 - reg::ACC_CONFIG] == reg::GYR_CONFIG_1_NORMAL;
    }
    {
        std::lock_guard<std::mutex> lock(impl->state_mutex);
        impl->config.current_mode = mode;
        impl->config.ext_crystal =
            (modes[reg::SYS_TRIGGER - reg::UNIT_SEL] & reg::SYS_TRIGGER_CLK_SEL) != 0;
        impl->config.axis_remap = modes[reg::AXIS_MAP_CONFIG - reg::UNIT_SEL];
        impl->config.axis_sign = modes[reg::AXIS_MAP_SIGN - reg::UNIT_SEL];
        impl->config.amg_sensor_settings = amg_settings;
        if (offsets) {
            impl->config.saved_offsets = *offsets;
            impl->config.saved_offsets_valid = true;
        }
    }
    // A running chip was started by a driver: from now on it must keep the record, and the
    // read path watches for a reset of its own.
    if (running) {
        impl->armResetWatch();
    }
    return true;
}

bool BNO055::readRegisters(RegisterPage page, uint8_t first, uint8_t* buffer, std::size_t count) {
    if (count == 0) {
        return true;
    }
    if (buffer == nullptr || !rangeFits(first, count)) {
        return false;
    }
    return page == RegisterPage::Page1 ? readPage1(*impl, first, buffer, count)
                                       : readPage0(*impl, first, buffer, count);
}

std::optional<ChipRevision> BNO055::getChipRevisionNoexcept() noexcept {
    try {
        std::array<uint8_t, reg::REVISION_BLOCK_LEN> block{};
        if (!readPage0Block(*impl, reg::CHIP_ID, block)) {
            return std::nullopt;
        }
        constexpr std::size_t SW_REV_LSB = 4;
        constexpr std::size_t SW_REV_MSB = 5;
        ChipRevision revision;
        revision.chip_id = block[reg::CHIP_ID];
        revision.accel_id = block[reg::ACC_ID];
        revision.mag_id = block[reg::ACC_ID + 1];
        revision.gyro_id = block[reg::ACC_ID + 2];
        revision.software = static_cast<uint16_t>(block[SW_REV_MSB] << 8 | block[SW_REV_LSB]);
        revision.bootloader = block[reg::BL_REV_ID];
        return revision;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<SystemStatus> BNO055::getSystemStatusNoexcept() noexcept {
    try {
        return readSystemStatus(*impl);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<SystemStatus> BNO055::runSelfTest() {
    SequenceLock sequence(*impl);
    // The self-test can only be triggered in CONFIGMODE. The trigger register also selects
    // the clock source, so the recorded choice is written with it.
    const uint8_t previous_mode = modes::enterConfigNoting(*impl);
    const uint8_t clock_source =
        impl->snapshotConfig().ext_crystal ? reg::SYS_TRIGGER_CLK_SEL : reg::SYS_TRIGGER_NONE;
    impl->write8(reg::SYS_TRIGGER, reg::SYS_TRIGGER_SELF_TEST | clock_source,
                 REGISTER_WRITE_RETRIES);
    const auto deadline = impl->clock->now() + SELF_TEST_LIMIT;
    impl->sleepFor(SELF_TEST_FIRST_WAIT);
    // Bounded by time, not by a count of polls: over UART a chip that does not answer
    // costs a whole answer timeout per attempt.
    bool answering = true;
    while (impl->clock->now() < deadline) {
        std::array<uint8_t, 1> status{};
        answering = readPage0Block(*impl, reg::SYS_STATUS, status);
        if (!answering || status[0] != reg::SYS_STATUS_EXECUTING_SELF_TEST) {
            break;
        }
        impl->sleepFor(SELF_TEST_POLL_PAUSE);
    }
    std::optional<SystemStatus> result;
    if (answering) {
        result = readSystemStatus(*impl);
    }
    modes::switchTo(*impl, previous_mode);
    return result;
}

}  // namespace tarvik
