// SPDX-License-Identifier: MIT
// Start-up and configuration: begin, reset, operating and power modes, axis placement and
// clock source. Every change is recorded so that a reconnection can restore it.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"
#include "sequence_lock.hpp"

namespace tarvik {

using namespace timing;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds FUSION_SETTLE{20};
constexpr milliseconds SUSPEND_SETTLE{25};

// Names the link for the start-up errors: the device and address a user has to check.
std::string linkDescription(const BNO055::Impl& impl) {
    char text[96];
    if (impl.transport) {
        return "on the caller's transport";
    }
    if (impl.use_uart) {
        return "on " + impl.uart_config.device + " (UART)";
    }
    std::snprintf(text, sizeof text, " at address 0x%02X", static_cast<unsigned>(impl.i2c_address));
    return "on " + impl.i2c_device + text;
}

std::string notDetectedMessage(const BNO055::Impl& impl, const IdentityPoll& poll) {
    std::string text = "BNO055 not detected " + linkDescription(impl) + ": ";
    if (impl.uartBusyWithOtherTraffic()) {
        // Another device, a console or noise keeps sending: the chip cannot be heard.
        return text +
               "the port is busy with other traffic (bytes keep coming that answer "
               "no request; is this the chip's port?)";
    }
    if (!poll.answered) {
        return text + "no answer";
    }
    char id[48];
    std::snprintf(id, sizeof id, "answered with chip id 0x%02X",
                  static_cast<unsigned>(poll.last_id));
    return text + id;
}

// One RST_SYS on the wire, never repeated: a chip that took it is already rebooting, and a
// second reset would only restart its boot. Over UART a real chip sends no status for it.
void sendSoftwareReset(BNO055::Impl& impl) {
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    if (!impl.attemptWrite8(reg::SYS_TRIGGER, reg::SYS_TRIGGER_RST_SYS)) {
        ++impl.diagnostics.write_failures;
    }
}

// True when the chip holds the recorded units and runs in `mode`, read back in one transfer.
// Records the new setting, enters CONFIGMODE, writes the setting and returns to the mode
// recorded before, as one sequence.
template <typename Record, typename Write>
void changeInConfigMode(BNO055::Impl& impl, Record record, Write write) {
    SequenceLock sequence(impl);
    {
        std::lock_guard<std::mutex> lock(impl.state_mutex);
        record(impl.config);
    }
    const uint8_t previous_mode = modes::enterConfigNoting(impl);
    write();
    modes::switchTo(impl, previous_mode);
}

// OPR_MODE takes 0 to 12; the chip ignores 13 to 15 and a byte above them is no mode at
// all. A value cast from a number (the C API passes a plain byte) is refused before the chip
// is touched, so a mistake cannot leave the chip in another mode than the caller believes.
// Logged as well: through the C API the exception becomes a bare false.
uint8_t operatingMode(const BNO055::Impl& impl, OpMode mode) {
    const auto value = static_cast<uint8_t>(mode);
    if (value > static_cast<uint8_t>(OpMode::NDOF)) {
        const std::string text =
            "Not an operating mode: " + std::to_string(value) + " (OPR_MODE takes 0 to 12)";
        impl.log(LogLevel::Error, text);
        throw std::invalid_argument(text);
    }
    return value;
}

}  // namespace

namespace modes {

void switchTo(BNO055::Impl& impl, uint8_t mode) {
    impl.recordMode(mode);
    impl.write8(reg::OPR_MODE, mode, REGISTER_WRITE_RETRIES);
    impl.sleepFor(modeSwitchWait(mode));
}

uint8_t enterConfigNoting(BNO055::Impl& impl) {
    uint8_t previous_mode = CONFIG_MODE;
    {
        std::lock_guard<std::mutex> lock(impl.state_mutex);
        previous_mode = impl.config.current_mode;
        impl.config.current_mode = CONFIG_MODE;
    }
    impl.write8(reg::OPR_MODE, reg::OPR_MODE_CONFIG, REGISTER_WRITE_RETRIES);
    impl.sleepFor(ENTER_CONFIG_WAIT);
    return previous_mode;
}

}  // namespace modes

// The configuration is applied here, not only recorded: placement, crystal and offsets set
// before begin() (or kept from an earlier one) reach the chip now, exactly as a later
// reconnection would write them, so no recovery changes what a reader sees.
bool BNO055::begin(OpMode mode) {
    const uint8_t requested = operatingMode(*impl, mode);
    SequenceLock sequence(*impl);
    // Until this start-up succeeds the chip is not expected to hold the record.
    impl->reset_watch.armed.store(false);
    // A device file found missing moments ago is looked for again when its next try is due.
    impl->awaitOpenTry();
    {
        // The workers may be transferring; the link state is the bus lock's to guard.
        std::lock_guard<std::mutex> lock(impl->bus_mutex);
        if (!impl->openLinkNow()) {
            return false;
        }
    }

    const IdentityPoll detected = impl->pollChipIdentity(DETECT_BUDGET, true);
    if (!detected.found) {
        impl->log(LogLevel::Error, notDetectedMessage(*impl, detected));
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(impl->state_mutex);
        // The measurement scaling relies on this unit selection.
        impl->config.unit_selection = reg::UNIT_SEL_SI_DPS_DEG_CELSIUS;
        impl->config.amg_sensor_settings = mode == OpMode::AMG;
    }
    if (!impl->restartChip(requested, "start-up")) {
        return false;
    }
    impl->armResetWatch();

    impl->runAutoLoadStep(*this);
    return true;
}

bool BNO055::Impl::restartChip(uint8_t mode, std::string_view sequence) {
    modes::switchTo(*this, CONFIG_MODE);
    sendSoftwareReset(*this);
    sleepFor(RESET_HOLD_OFF);
    if (!pollChipIdentity(BOOT_BUDGET, true).found) {
        log(LogLevel::Error, "BNO055 did not respond after software reset");
        return false;
    }
    sleepFor(BOOT_SETTLE);
    const RecordedConfig recorded = snapshotConfig();
    if (recorded.amg_sensor_settings) {
        log(LogLevel::Info, "AMG mode: overclocking sub-sensors to maximum physical ODR.");
    }
    applyConfiguration(recorded, mode);
    sleepFor(FUSION_SETTLE);
    return runsInModeWithUnits(mode, recorded.unit_selection, sequence);
}

bool BNO055::reset() {
    SequenceLock sequence(*impl);
    impl->log(LogLevel::Info, "Performing hardware reset...");
    return begin(static_cast<OpMode>(impl->currentMode()));
}

void BNO055::setMode(OpMode mode) {
    const uint8_t requested = operatingMode(*impl, mode);
    SequenceLock sequence(*impl);
    modes::switchTo(*impl, requested);
}

OpMode BNO055::getMode() {
    uint8_t value = 0;
    if (!impl->read8(reg::OPR_MODE, value, REGISTER_READ_RETRIES)) {
        throw IMUError("Failed to get OPR_MODE");
    }
    return static_cast<OpMode>(value);
}

void BNO055::enterSuspendMode() {
    SequenceLock sequence(*impl);
    modes::switchTo(*impl, CONFIG_MODE);
    impl->sleepFor(SUSPEND_SETTLE);
    impl->write8(reg::PWR_MODE, reg::PWR_MODE_SUSPEND, REGISTER_WRITE_RETRIES);
    impl->sleepFor(REGISTER_SETTLE);
}

void BNO055::enterNormalMode() {
    SequenceLock sequence(*impl);
    impl->write8(reg::PWR_MODE, reg::PWR_MODE_NORMAL, REGISTER_WRITE_RETRIES);
    impl->sleepFor(REGISTER_SETTLE);
    const uint8_t mode = impl->currentMode();
    impl->write8(reg::OPR_MODE, mode, REGISTER_WRITE_RETRIES);
    impl->sleepFor(modeSwitchWait(mode));
    impl->sleepFor(FUSION_SETTLE);
}

void BNO055::setAxisRemap(AxisMapConfig config) {
    const auto value = static_cast<uint8_t>(config);
    changeInConfigMode(
        *impl, [value](RecordedConfig& recorded) { recorded.axis_remap = value; },
        [this, value] { impl->write8(reg::AXIS_MAP_CONFIG, value, REGISTER_WRITE_RETRIES); });
}

void BNO055::setAxisSign(AxisMapSign sign) {
    const auto value = static_cast<uint8_t>(sign);
    changeInConfigMode(
        *impl, [value](RecordedConfig& recorded) { recorded.axis_sign = value; },
        [this, value] { impl->write8(reg::AXIS_MAP_SIGN, value, REGISTER_WRITE_RETRIES); });
}

void BNO055::setExtCrystalUse(bool use_xtal) {
    changeInConfigMode(
        *impl, [use_xtal](RecordedConfig& recorded) { recorded.ext_crystal = use_xtal; },
        [this, use_xtal] {
            impl->write8(reg::PAGE_ID, reg::PAGE_0, REGISTER_WRITE_RETRIES);
            impl->write8(reg::SYS_TRIGGER,
                         use_xtal ? reg::SYS_TRIGGER_CLK_SEL : reg::SYS_TRIGGER_NONE,
                         REGISTER_WRITE_RETRIES);
        });
}

}  // namespace tarvik
