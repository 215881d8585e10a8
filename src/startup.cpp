// Start-up and configuration: begin, reset, operating and power modes, axis placement and
// clock source. Every change is recorded so that a reconnection can restore it.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "bno055_impl.hpp"
#include "chip_timing.hpp"

namespace tarvik {

using namespace timing;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds PAGE1_SETTLE{5};
constexpr milliseconds FUSION_SETTLE{20};
constexpr milliseconds SUSPEND_SETTLE{25};

// Polls CHIP_ID until it reads 0xA0, pausing after every poll that does not. `last_id`
// keeps the last byte actually read, for the failure message.
bool pollChipIdentity(BNO055::Impl& impl, int polls, uint8_t& last_id) {
    for (int poll = 0; poll < polls; ++poll) {
        uint8_t id = 0;
        if (impl.read8(reg::CHIP_ID, id, IDENTITY_POLL_RETRIES)) {
            last_id = id;
            if (id == reg::CHIP_ID_BNO055) {
                return true;
            }
        }
        impl.sleepFor(IDENTITY_POLL_PAUSE);
    }
    return false;
}

// The sensor registers on page 1 are writable in CONFIGMODE only; the caller is in it.
void configureSensorsForMaximumRate(BNO055::Impl& impl) {
    const struct {
        uint8_t reg;
        uint8_t value;
    } page1_writes[] = {
        {reg::PAGE_ID, reg::PAGE_1},
        {reg::ACC_CONFIG, reg::ACC_CONFIG_4G_1000HZ_NORMAL},
        {reg::GYR_CONFIG_0, reg::GYR_CONFIG_0_2000DPS_523HZ},
        {reg::GYR_CONFIG_1, reg::GYR_CONFIG_1_NORMAL},
    };
    for (const auto& step : page1_writes) {
        impl.write8(step.reg, step.value, REGISTER_WRITE_RETRIES);
        impl.sleepFor(PAGE1_SETTLE);
    }
    impl.write8(reg::PAGE_ID, reg::PAGE_0, REGISTER_WRITE_RETRIES);
    impl.sleepFor(REGISTER_SETTLE);
}

// Records the new setting, enters CONFIGMODE, writes the setting and returns to the mode
// recorded before.
template <typename Record, typename Write>
void changeInConfigMode(BNO055::Impl& impl, Record record, Write write) {
    {
        std::lock_guard<std::mutex> lock(impl.state_mutex);
        record(impl.config);
    }
    const uint8_t previous_mode = modes::enterConfigNoting(impl);
    write();
    modes::switchTo(impl, previous_mode);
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

bool BNO055::begin(OpMode mode) {
    {
        // The workers may be transferring; the link state is the bus lock's to guard.
        std::lock_guard<std::mutex> lock(impl->bus_mutex);
        if (!impl->open_i2c()) {
            return false;
        }
    }

    uint8_t last_id = 0;
    if (!pollChipIdentity(*impl, IDENTITY_POLLS_BEFORE_RESET, last_id)) {
        char text[64];
        std::snprintf(text, sizeof text, "BNO055 not detected. Found ID: 0x%02X",
                      static_cast<unsigned>(last_id));
        impl->log(LogLevel::Error, text);
        return false;
    }

    modes::switchTo(*impl, CONFIG_MODE);
    impl->write8(reg::SYS_TRIGGER, reg::SYS_TRIGGER_RST_SYS, REGISTER_WRITE_RETRIES);
    impl->sleepFor(RESET_WAIT);

    if (!pollChipIdentity(*impl, IDENTITY_POLLS_AFTER_RESET, last_id)) {
        impl->log(LogLevel::Error, "BNO055 did not respond after software reset");
        return false;
    }
    impl->sleepFor(BOOT_SETTLE);

    impl->write8(reg::PWR_MODE, reg::PWR_MODE_NORMAL, REGISTER_WRITE_RETRIES);
    impl->sleepFor(REGISTER_SETTLE);
    impl->write8(reg::PAGE_ID, reg::PAGE_0, REGISTER_WRITE_RETRIES);
    // The measurement scaling relies on this unit selection.
    {
        std::lock_guard<std::mutex> lock(impl->state_mutex);
        impl->config.unit_selection = reg::UNIT_SEL_SI_DPS_DEG_CELSIUS;
    }
    impl->write8(reg::UNIT_SEL, reg::UNIT_SEL_SI_DPS_DEG_CELSIUS, REGISTER_WRITE_RETRIES);
    impl->sleepFor(REGISTER_SETTLE);
    // Internal oscillator after every start-up; the external crystal is restored only by a
    // reconnection or by setExtCrystalUse.
    impl->write8(reg::SYS_TRIGGER, reg::SYS_TRIGGER_NONE, REGISTER_WRITE_RETRIES);
    impl->sleepFor(REGISTER_SETTLE);

    if (mode == OpMode::AMG) {
        impl->log(LogLevel::Info, "AMG mode: overclocking sub-sensors to maximum physical ODR.");
        configureSensorsForMaximumRate(*impl);
    }

    modes::switchTo(*impl, static_cast<uint8_t>(mode));
    impl->sleepFor(FUSION_SETTLE);

    impl->runAutoLoadStep(*this);
    return true;
}

bool BNO055::reset() {
    impl->log(LogLevel::Info, "Performing hardware reset...");
    return begin(static_cast<OpMode>(impl->currentMode()));
}

void BNO055::setMode(OpMode mode) { modes::switchTo(*impl, static_cast<uint8_t>(mode)); }

OpMode BNO055::getMode() {
    uint8_t value = 0;
    if (!impl->read8(reg::OPR_MODE, value, REGISTER_READ_RETRIES)) {
        throw IMUError("Failed to get OPR_MODE");
    }
    return static_cast<OpMode>(value);
}

void BNO055::enterSuspendMode() {
    modes::switchTo(*impl, CONFIG_MODE);
    impl->sleepFor(SUSPEND_SETTLE);
    impl->write8(reg::PWR_MODE, reg::PWR_MODE_SUSPEND, REGISTER_WRITE_RETRIES);
    impl->sleepFor(REGISTER_SETTLE);
}

void BNO055::enterNormalMode() {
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
