// SPDX-License-Identifier: MIT
#include "register_model.hpp"

#include <stdexcept>

#include "chip_frame.hpp"
#include "output_rates.hpp"

namespace bno055sim {
namespace {
namespace p0 = chipmap::page0;
namespace p1 = chipmap::page1;
using chipmap::Access;

// Keeps the two register pages and answers reads and writes as a function of the time passed in;
// no clock runs here. Plain registers live in regs_, while outputs, calibration status, system
// status and the offset block are worked out on reading. Bus traffic goes through readBlock and
// writeBlock and obeys the access rules, whereas peek and poke reach either page directly. A mode
// switch is stored as the old mode plus the instant it ends. Whatever changes the mode or the
// calibration levels has to call keepLearned first, since learnedAt derives its answer from both.
struct PowerOnValue {
    uint8_t page;
    uint8_t reg;
    uint8_t value;
};

// Every register not listed here powers on as 0, the offset block included.
constexpr PowerOnValue kPowerOnValues[] = {
    {0, p0::CHIP_ID, chipmap::CHIP_ID_VALUE},
    {0, p0::ACC_ID, chipmap::ACC_ID_VALUE},
    {0, p0::MAG_ID, chipmap::MAG_ID_VALUE},
    {0, p0::GYR_ID, chipmap::GYR_ID_VALUE},
    {0, p0::SW_REV_ID_LSB, chipmap::SW_REV_ID_LSB_VALUE},
    {0, p0::SW_REV_ID_MSB, chipmap::SW_REV_ID_MSB_VALUE},
    {0, p0::ST_RESULT, chipmap::ST_RESULT_ALL_PASSED},
    {0, p0::AXIS_MAP_CONFIG, chipmap::AXIS_MAP_CONFIG_POWER_ON},
    {0, p0::AXIS_MAP_SIGN, chipmap::AXIS_MAP_SIGN_POWER_ON},
    {1, p1::ACC_CONFIG, chipmap::ACC_CONFIG_POWER_ON},
    {1, p1::MAG_CONFIG, chipmap::MAG_CONFIG_POWER_ON},
    {1, p1::GYR_CONFIG_0, chipmap::GYR_CONFIG_0_POWER_ON},
    {1, p1::GYR_CONFIG_1, chipmap::GYR_CONFIG_1_POWER_ON},
    {1, p1::ACC_SLEEP_CONFIG, chipmap::ACC_SLEEP_CONFIG_POWER_ON},
    {1, p1::GYR_SLEEP_CONFIG, chipmap::GYR_SLEEP_CONFIG_POWER_ON},
    {1, p1::INT_MSK, chipmap::INT_MSK_POWER_ON},
    {1, p1::INT_EN, chipmap::INT_EN_POWER_ON},
    {1, p1::ACC_AM_THRES, chipmap::ACC_AM_THRES_POWER_ON},
    {1, p1::ACC_INT_SETTINGS, chipmap::ACC_INT_SETTINGS_POWER_ON},
    {1, p1::ACC_HG_DURATION, chipmap::ACC_HG_DURATION_POWER_ON},
    {1, p1::ACC_HG_THRES, chipmap::ACC_HG_THRES_POWER_ON},
    {1, p1::ACC_NM_THRES, chipmap::ACC_NM_THRES_POWER_ON},
    {1, p1::ACC_NM_SET, chipmap::ACC_NM_SET_POWER_ON},
    {1, p1::GYR_INT_SETTING, chipmap::GYR_INT_SETTING_POWER_ON},
    {1, p1::GYR_HR_X_SET, chipmap::GYR_HR_SET_POWER_ON},
    {1, p1::GYR_DUR_X, chipmap::GYR_DUR_POWER_ON},
    {1, p1::GYR_HR_Y_SET, chipmap::GYR_HR_SET_POWER_ON},
    {1, p1::GYR_DUR_Y, chipmap::GYR_DUR_POWER_ON},
    {1, p1::GYR_HR_Z_SET, chipmap::GYR_HR_SET_POWER_ON},
    {1, p1::GYR_DUR_Z, chipmap::GYR_DUR_POWER_ON},
    {1, p1::GYR_AM_THRES, chipmap::GYR_AM_THRES_POWER_ON},
    {1, p1::GYR_AM_SET, chipmap::GYR_AM_SET_POWER_ON},
};

bool isOutput(uint8_t page, uint8_t reg) {
    return page == 0 && reg >= p0::OUTPUT_FIRST && reg <= p0::OUTPUT_LAST;
}

void requirePage(uint8_t page) {
    if (page >= chipmap::kPageCount) throw std::out_of_range("the chip has register pages 0 and 1");
}

}  // namespace

// offsets_ is built from sensor_errors_, so sensor_errors_ has to stay declared before it in the
// class: members are initialised in declaration order, whatever the order of this list.
RegisterModel::RegisterModel(const CalibrationLevels& start_levels, Time calibration_step,
                             uint8_t unit_sel_power_on, const SensorErrorOptions& sensor_errors)
    : unit_sel_power_on_(unit_sel_power_on),
      calibration_(calibration_step),
      sensor_errors_(sensor_errors),
      offsets_(sensor_errors_.partOffsets(), sensor_errors_.hasOffsets()) {
    reset(Time{}, Time{}, start_levels);
}

// Sets power_on_ on top of the reset. A plain reset leaves that instant alone, so the temperature
// in measuredAt goes on from the same warm-up.
void RegisterModel::powerOn(Time now, const CalibrationLevels& start_levels) {
    reset(now, now, start_levels);
    power_on_ = now;
}

// Clears the registers first, then lays the non-zero power-on values over them. Outputs held by
// holdOutputs are released, but frozen_ and the motion are left as they are, so bytes frozen by
// poke or freezeOutputs outlive a reset until unfreezeOutputs.
void RegisterModel::reset(Time now, Time ready, const CalibrationLevels& start_levels) {
    for (auto& page : regs_) page.fill(0);
    for (const PowerOnValue& v : kPowerOnValues) regs_[v.page][v.reg] = v.value;
    regs_[0][p0::UNIT_SEL] = unit_sel_power_on_;
    page_ = 0;
    mode_before_switch_ = 0;
    // With OPR_MODE at 0 and the switch already over at `now`, the chip is in CONFIGMODE at once
    // and accepts configuration.
    switch_done_ = now;
    held_system_status_.reset();
    offsets_.reset();
    learned_ = {};
    held_outputs_.reset();
    interrupt_reset_ = false;
    calibration_.restart(start_levels, ready, false);
}

uint8_t RegisterModel::modeInEffect(Time now) const {
    // OPR_MODE may already hold the requested mode while the old one still runs. For a switch that
    // ends at 20 ms, a call at 19 ms gives the old mode and one at 20 ms the new one.
    const uint8_t mode = now >= switch_done_ ? regs_[0][p0::OPR_MODE] : mode_before_switch_;
    return mode & chipmap::OPR_MODE_MASK;
}

uint8_t RegisterModel::systemStatus(Time now) const {
    if (held_system_status_) return *held_system_status_;
    const uint8_t mode = modeInEffect(now);
    if (mode == static_cast<uint8_t>(chipmap::OperatingMode::Config)) {
        return chipmap::SYSTEM_IDLE;
    }
    // Relies on the numeric order of OperatingMode: values from ImuPlus up count as fusion modes,
    // the non-zero ones below it as modes without fusion.
    return mode >= static_cast<uint8_t>(chipmap::OperatingMode::ImuPlus)
               ? chipmap::SYSTEM_FUSION_RUNNING
               : chipmap::SYSTEM_RUNNING_WITHOUT_FUSION;
}

// Needs both the requested mode to be CONFIGMODE and the switch to be over. It therefore refuses
// as soon as a switch out of CONFIGMODE is requested, although modeInEffect still reports
// CONFIGMODE until that switch ends.
bool RegisterModel::acceptsConfiguration(Time now) const {
    return (regs_[0][p0::OPR_MODE] & chipmap::OPR_MODE_MASK) == 0 && now >= switch_done_;
}

// The order of the checks is the order of precedence. PAGE_ID answers on both pages. An output
// byte comes from frozen_ first, then from the held snapshot, then from the computed block.
// `outputs` is the caller's cache for one transfer: it starts empty and is filled by the first
// byte that needs it, so transfers without such a byte skip the computation.
uint8_t RegisterModel::readRegister(Time now, uint8_t page, uint8_t reg,
                                    std::optional<OutputBytes>& outputs) const {
    if (reg == chipmap::PAGE_ID) return page_;
    if (isOutput(page, reg)) {
        const std::size_t index = reg - p0::OUTPUT_FIRST;
        if (frozen_[index]) return *frozen_[index];
        if (held_outputs_) return (*held_outputs_)[index];
        if (!outputs) {
            outputs = computeOutputs(now);
        }
        return (*outputs)[index];
    }
    if (page == 0 && reg == p0::CALIB_STAT) return calibration_.registerAt(now);
    if (page == 0 && OffsetRegisters::holds(reg)) {
        // The offsets depend on what has been learned by `now`, so they are read through
        // OffsetRegisters and not from regs_.
        return offsets_.read(reg, learnedAt(now));
    }
    if (page == 0 && reg == p0::SYS_STATUS) return systemStatus(now);
    return regs_[page][reg];
}

OutputBytes RegisterModel::computeOutputs(Time now) const {
    // Computed once per transfer, so a burst holds the values of one moment. Each group
    // shows its latest update: the chip refreshes its outputs at its mode's rates, counted
    // from the moment the mode took effect.
    OutputSettings settings;
    settings.operating_mode = modeInEffect(now);
    settings.unit_sel = regs_[0][p0::UNIT_SEL];
    settings.axis_map_config = regs_[0][p0::AXIS_MAP_CONFIG];
    settings.axis_map_sign = regs_[0][p0::AXIS_MAP_SIGN];
    const OutputPeriods periods = outputPeriods(settings.operating_mode);
    // While a switch is pending, switch_done_ already holds its future end and the start of the
    // mode still in effect is no longer stored, so that mode's updates are counted from time zero.
    const Time mode_start = now >= switch_done_ ? switch_done_ : Time{};
    const auto sampleEvery = [&](Time period) {
        return measuredAt(latestUpdate(mode_start, period, now));
    };
    OutputSamples samples;
    samples.accel = sampleEvery(periods.accel);
    samples.mag = sampleEvery(periods.mag);
    samples.gyro = sampleEvery(periods.gyro);
    samples.fusion = sampleEvery(periods.fusion);
    // Temperature has no period of its own and follows the accelerometer group's instant.
    samples.temperature = samples.accel.temperature;
    return encodeOutputs(samples, settings);
}

PhysicalSample RegisterModel::measuredAt(Time instant) const {
    // Noise is a function of the sample's instant, so a sample read again between two
    // updates is the same; the compensation is the one in force when it was taken.
    PhysicalSample sample = sensor_errors_.measured(
        motion_.sampleAt(instant), offsets_.compensation(learnedAt(instant)), instant);
    sample.temperature = sensor_errors_.temperature(sample.temperature, instant - power_on_);
    return sample;
}

// Adds to learned_ the sensors that qualify at this instant. The |= keeps a sensor learned even if
// its level drops later. Without a fusion mode in effect the stored set is returned unchanged.
LearnedSensors RegisterModel::learnedAt(Time now) const {
    LearnedSensors learned = learned_;
    const ActiveOutputs running = activeOutputs(modeInEffect(now));
    if (!running.fusion) return learned;
    const CalibrationLevels levels = calibration_.levelsAt(now);
    learned.accel |= running.accel && levels.accel == kFullyCalibrated;
    learned.mag |= running.mag && levels.mag == kFullyCalibrated;
    learned.gyro |= running.gyro && levels.gyro == kFullyCalibrated;
    return learned;
}

void RegisterModel::readBlock(Time now, uint8_t reg, uint8_t* out, std::size_t n) const {
    std::optional<OutputBytes> outputs;
    for (std::size_t i = 0; i < n; ++i) {
        // page_ stays the same for the whole read, and the cast wraps the address, so the register
        // after 0xFF is 0x00.
        out[i] = readRegister(now, page_, static_cast<uint8_t>(reg + i), outputs);
    }
}

void RegisterModel::switchMode(Time now, uint8_t mode) {
    // Asking for the mode already requested changes nothing; in particular it does not restart a
    // switch that is under way.
    if (mode == (regs_[0][p0::OPR_MODE] & chipmap::OPR_MODE_MASK)) return;
    // This and the next line still need the old OPR_MODE, switch_done_ and mode_before_switch_, so
    // they come before the assignments. If an earlier switch is unfinished, modeInEffect gives the
    // mode still running, not the one that was requested in between.
    keepLearned(now);
    mode_before_switch_ = modeInEffect(now);
    regs_[0][p0::OPR_MODE] = mode;
    const bool into_config = mode == static_cast<uint8_t>(chipmap::OperatingMode::Config);
    switch_done_ = now + (into_config ? Time(chipmap::kSwitchIntoConfigMode)
                                      : Time(chipmap::kSwitchIntoOperatingMode));
}

// True is returned for RST_SYS alone, and the reset itself is left to the caller. Refused writes
// return false just as accepted ones do.
bool RegisterModel::writeRegister(Time now, uint8_t reg, uint8_t value) {
    if (reg == chipmap::PAGE_ID) {
        if (value < chipmap::kPageCount) page_ = value;
        return false;
    }
    switch (chipmap::accessOf(page_, reg)) {
        case Access::Reserved:
        case Access::ReadOnly:
            return false;
        case Access::ConfigOnly:
            // Acknowledged either way, as the chip does; outside CONFIGMODE it has no effect.
            // datasheet 3.4: a remap that uses an axis twice is refused, the old one kept.
            if (page_ == 0 && reg == p0::AXIS_MAP_CONFIG && !AxisPlacement::acceptsConfig(value)) {
                return false;
            }
            if (!acceptsConfiguration(now)) return false;
            if (page_ == 0 && OffsetRegisters::holds(reg)) {
                offsets_.write(reg, value, learnedAt(now));
            } else {
                regs_[page_][reg] = value;
            }
            return false;
        case Access::ReadWrite:
            break;
    }
    if (page_ != 0) {  // INT_MSK and INT_EN
        regs_[page_][reg] = value;
        return false;
    }
    switch (reg) {
        case p0::OPR_MODE: {
            const uint8_t mode = value & chipmap::OPR_MODE_MASK;
            // A mode above the highest defined one is ignored, and the current mode goes on.
            if (mode <= chipmap::OPR_MODE_HIGHEST) switchMode(now, mode);
            return false;
        }
        case p0::PWR_MODE:
            if (value <= chipmap::PWR_MODE_HIGHEST) regs_[0][reg] = value;
            return false;
        case p0::SYS_TRIGGER:
            // RST_SYS returns before anything is stored, so RST_INT or the clock bit in the same
            // byte has no effect.
            if (value & chipmap::SYS_TRIGGER_RST_SYS) return true;
            if (value & chipmap::SYS_TRIGGER_RST_INT) interrupt_reset_ = true;
            // Just the clock selection is kept; the trigger bits read back as 0.
            regs_[0][reg] = value & chipmap::SYS_TRIGGER_CLK_SEL;
            return false;
        default:
            return false;
    }
}

std::optional<std::size_t> RegisterModel::writeBlock(Time now, uint8_t reg, const uint8_t* data,
                                                     std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // The page is looked up again for each byte, so a burst that runs over PAGE_ID sends its
        // later bytes to the page it has just selected. If the third byte triggers the reset, the
        // result is 2.
        if (writeRegister(now, static_cast<uint8_t>(reg + i), data[i])) return i;
    }
    return std::nullopt;
}

uint8_t RegisterModel::peek(Time now, uint8_t page, uint8_t reg) const {
    requirePage(page);
    std::optional<OutputBytes> outputs;
    return readRegister(now, page, reg, outputs);
}

// Sets state directly, past the access rules and the CONFIGMODE check. Registers whose value is
// computed on reading have no use for regs_, so the value goes where readRegister looks for it:
// frozen_, the calibration climb, the held system status or the offset block.
void RegisterModel::poke(Time now, uint8_t page, uint8_t reg, uint8_t value) {
    requirePage(page);
    if (reg == chipmap::PAGE_ID) {
        if (value >= chipmap::kPageCount)
            throw std::invalid_argument("PAGE_ID selects page 0 or 1");
        page_ = value;
    } else if (isOutput(page, reg)) {
        frozen_[reg - p0::OUTPUT_FIRST] = value;
    } else if (page == 0 && reg == p0::CALIB_STAT) {
        // The levels learned so far have to be saved before restart replaces them.
        keepLearned(now);
        calibration_.restart(CalibrationClimb::fromRegister(value), now, true);
    } else if (page == 0 && reg == p0::SYS_STATUS) {
        held_system_status_ = value;
    } else if (page == 0 && OffsetRegisters::holds(reg)) {
        offsets_.poke(reg, value, learnedAt(now));
    } else if (page == 0 && reg == p0::OPR_MODE) {
        // The mode is in effect at once, without a switching time.
        keepLearned(now);
        regs_[0][reg] = value;
        // regs_ keeps the full byte, while this copy is masked; modeInEffect masks again, so both
        // give the same mode.
        mode_before_switch_ = value & chipmap::OPR_MODE_MASK;
        switch_done_ = now;
    } else {
        regs_[page][reg] = value;
    }
}

void RegisterModel::freezeOutputs(uint8_t reg, const uint8_t* bytes, std::size_t n) {
    // The end is exclusive: one byte at 0x34 gives 0x35 and passes, two bytes give 0x36 and throw.
    // The check comes before the loop, so a refused call freezes nothing.
    if (reg < p0::OUTPUT_FIRST || reg + n > p0::OUTPUT_LAST + std::size_t{1}) {
        throw std::out_of_range("frozen outputs must lie within registers 0x08..0x34");
    }
    for (std::size_t i = 0; i < n; ++i) frozen_[reg - p0::OUTPUT_FIRST + i] = bytes[i];
}

void RegisterModel::holdOutputs(Time now) {
    OutputBytes current{};
    std::optional<OutputBytes> computed;
    for (std::size_t i = 0; i < current.size(); ++i) {
        // Reading through readRegister puts already frozen bytes into the snapshot with their
        // frozen value. If outputs are held already, it returns those, so a second call keeps the
        // first snapshot.
        current[i] = readRegister(now, 0, static_cast<uint8_t>(p0::OUTPUT_FIRST + i), computed);
    }
    held_outputs_ = current;
}

void RegisterModel::unfreezeOutputs() {
    frozen_.fill(std::nullopt);
    held_outputs_.reset();
}

void RegisterModel::setCalibration(const CalibrationLevels& levels, Time now, bool hold) {
    keepLearned(now);
    calibration_.restart(levels, now, hold);
}

}  // namespace bno055sim
