// SPDX-License-Identifier: MIT
// The bus face and control face around the register model: serialisation, the boot
// period after a reset, injected faults, the transaction log and the interrupt line.
#include "bno055sim/virtual_chip.hpp"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bno055sim/replay.hpp"
#include "chip_frame.hpp"
#include "fault_injector.hpp"
#include "motion_interrupts.hpp"
#include "output_encoder.hpp"
#include "register_model.hpp"

namespace bno055sim {
namespace {
using Time = std::chrono::nanoseconds;

// datasheet 4.7: 0x07 BUS_OVER_RUN_ERROR, the chip's processor is busy.
constexpr uint8_t kOverrunStatus = 0x07;

SensorErrorOptions sensorErrors(const ChipOptions& options) {
    SensorErrorOptions errors;
    errors.seed = options.seed;
    errors.noise = options.noise;
    errors.offsets = options.sensor_offsets;
    errors.warm_up = options.warm_up;
    return errors;
}

CalibrationLevels startLevels(const ChipOptions& options) {
    const uint8_t level = options.calibrated ? kFullyCalibrated : 0;
    return {level, level, level, level};
}

// A null buffer is accepted when no bytes are to be moved.
void requireBuffer(const void* buffer, std::size_t n) {
    if (buffer == nullptr && n > 0) throw std::invalid_argument("a transfer needs a buffer");
}

namespace p0 = chipmap::page0;
namespace p1 = chipmap::page1;

// Where INT_STA falls in a block of `n` registers from `reg` on page `page`, if it does.
std::optional<std::size_t> interruptStatusIndex(uint8_t page, uint8_t reg, std::size_t n) {
    // The cast makes the address wrap after 0xFF like an 8-bit register pointer. A block that
    // starts two registers below INT_STA gives index 2, provided n is at least 3.
    for (std::size_t i = 0; i < n; ++i) {
        if (page == 0 && static_cast<uint8_t>(reg + i) == p0::INT_STA) return i;
    }
    return std::nullopt;
}

}  // namespace

TimeSource steadyTimeSource() {
    return [] {
        return std::chrono::duration_cast<Time>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
}

// Everything the public methods share, guarded by mutex. The helpers take no lock themselves, so
// callers hold it. The usual path of a transfer is to read the time once, advance the interrupt
// engines, ask refusal(), touch the registers, log, and finally deliver line changes.
struct VirtualChip::State {
    State(ChipOptions chip_options, TimeSource time_source)
        : options(std::move(chip_options)),
          time(std::move(time_source)),
          registers(startLevels(options), Time(options.calibration_step), options.unit_sel_reset,
                    sensorErrors(options)),
          faults(options.seed) {
        const Time now = time();
        // Power-on counts as done at creation: no boot period.
        registers.powerOn(now, startLevels(options));
        interrupts.reset(now);
    }

    // Why the chip does not take part in a transfer, or the fault that breaks it.
    struct Refusal {
        // injected separates a fault that spoils a transfer the chip took part in from a chip that
        // did not answer at all; read() fills the buffer only in the first case.
        BusReply reply;
        bool injected = false;
    };
    std::optional<Refusal> refusal(Time now, TransferKind kind);
    void log(Transaction entry);
    void resetAt(Time now);
    void overlayReplay(Time now, uint8_t reg, uint8_t* out, std::size_t n) const;

    // The interrupt engines see the registers as they are now and catch up to `now`;
    // changes of the INT line are queued for the listener.
    InterruptSettings interruptSettings(Time now) const;
    void advanceInterrupts(Time now);
    // Only queues the level. The listener runs later, from deliverLineChanges(), because the lock
    // is held here.
    void lineChanged(bool high) { line_changes.push_back(high); }
    // Hands the queued line changes to the listener, in order, without the chip's lock.
    // One thread delivers at a time; changes queued meanwhile (also by the listener's own
    // transfers) are delivered by it too. Call with `lock` holding `mutex`.
    void deliverLineChanges(std::unique_lock<std::mutex>& lock);

    // Declared before registers and faults because their initialisers read options, and members
    // are built in declaration order.
    const ChipOptions options;
    const TimeSource time;
    mutable std::mutex mutex;
    RegisterModel registers;
    Time boot_done{};
    FaultInjector faults;
    FaultCounts counts;
    bool silent = false;
    bool link_present = true;
    Time busy_until{};
    // Empty until the first drawn error status, so no pause applies before one has happened.
    std::optional<Time> last_error_status;
    std::deque<Transaction> transactions;
    std::shared_ptr<const ReplayPlayer> replay;
    Time replay_start{};
    MotionInterrupts interrupts;
    Mounting mounting;
    std::function<void(bool)> interrupt_listener;
    std::deque<bool> line_changes;
    std::optional<std::thread::id> delivering_thread;
    std::condition_variable delivery_done;
};

InterruptSettings VirtualChip::State::interruptSettings(Time now) const {
    // Peeks page 1 directly, so the settings are found whichever page the host has selected.
    const auto page1 = [&](uint8_t reg) { return registers.peek(now, 1, reg); };
    InterruptSettings s;
    s.int_msk = page1(p1::INT_MSK);
    s.int_en = page1(p1::INT_EN);
    s.acc_am_thres = page1(p1::ACC_AM_THRES);
    s.acc_int_settings = page1(p1::ACC_INT_SETTINGS);
    s.acc_hg_duration = page1(p1::ACC_HG_DURATION);
    s.acc_hg_thres = page1(p1::ACC_HG_THRES);
    s.acc_nm_thres = page1(p1::ACC_NM_THRES);
    s.acc_nm_set = page1(p1::ACC_NM_SET);
    s.gyr_int_setting = page1(p1::GYR_INT_SETTING);
    const uint8_t high_rate[3][2] = {{p1::GYR_HR_X_SET, p1::GYR_DUR_X},
                                     {p1::GYR_HR_Y_SET, p1::GYR_DUR_Y},
                                     {p1::GYR_HR_Z_SET, p1::GYR_DUR_Z}};
    for (int axis = 0; axis < 3; ++axis) {
        s.gyr_hr_set[axis] = page1(high_rate[axis][0]);
        s.gyr_dur[axis] = page1(high_rate[axis][1]);
    }
    s.gyr_am_thres = page1(p1::GYR_AM_THRES);
    s.gyr_am_set = page1(p1::GYR_AM_SET);
    s.acc_config = page1(p1::ACC_CONFIG);
    s.gyr_config_0 = page1(p1::GYR_CONFIG_0);
    // The engines need their sensor running: not in CONFIGMODE, not while suspended.
    const bool awake = registers.peek(now, 0, p0::PWR_MODE) == chipmap::PWR_MODE_NORMAL;
    // Uses the mode in effect at this time, not the raw OPR_MODE register; a sensor counts as on
    // only if that mode runs it and the power mode is normal.
    const ActiveOutputs sensors = activeOutputs(registers.modeInEffect(now));
    s.accelerometer_on = awake && sensors.accel;
    s.gyroscope_on = awake && sensors.gyro;
    return s;
}

void VirtualChip::State::advanceInterrupts(Time now) {
    if (now < boot_done) return;  // a booting chip runs no engine
    // A true result is queued as a rising edge. Falling edges are queued where the line is
    // released: in resetAt() and after an interrupt reset in write().
    if (interrupts.advance(now, interruptSettings(now), registers.motion())) lineChanged(true);
}

void VirtualChip::State::deliverLineChanges(std::unique_lock<std::mutex>& lock) {
    if (delivering_thread) return;  // the thread delivering now takes these too
    delivering_thread = std::this_thread::get_id();
    while (!line_changes.empty()) {
        // The change is taken off the queue and the listener copied while the lock is held. The
        // copy keeps the callable alive during the call, even if the listener replaces itself
        // through setInterruptListener().
        const bool high = line_changes.front();
        line_changes.pop_front();
        const std::function<void(bool)> listener = interrupt_listener;
        // The listener may read or write the chip, which locks the same mutex, so it has to be
        // released during the call. The loop then tests the queue again, since such transfers may
        // have added changes.
        lock.unlock();
        if (listener) listener(high);
        lock.lock();
    }
    // Cleared under the same lock that found the queue empty, so no change can slip in between and
    // be left without a thread to deliver it. The notification wakes setInterruptListener().
    delivering_thread.reset();
    delivery_done.notify_all();
}

std::optional<VirtualChip::State::Refusal> VirtualChip::State::refusal(Time now,
                                                                       TransferKind kind) {
    // The order of the tests matters: a silent, unplugged or booting chip, a busy window and the
    // UART pause all return before faults.draw(), so such transfers do not draw a fault.
    if (silent || !link_present || now < boot_done) {
        ++counts.silent;
        return Refusal{{BusResult::Nak, 0, true}, false};
    }
    if (now < busy_until) {
        ++counts.injected;
        return Refusal{{BusResult::ErrorStatus, kOverrunStatus, true}, true};
    }
    // Only drawn faults set last_error_status, so transfers refused here do not extend the pause.
    // With a pause of 5 ms and a fault at 100 ms, a retry at 103 ms is refused and one at 105 ms
    // goes on to the next test.
    if (options.realistic_uart && last_error_status &&
        now - *last_error_status < Time(options.uart_error_pause)) {
        ++counts.injected;
        return Refusal{{BusResult::ErrorStatus, kOverrunStatus, true}, true};
    }
    if (const std::optional<Fault> fault = faults.draw(kind)) {
        ++counts.injected;
        if (fault->result == BusResult::ErrorStatus) last_error_status = now;
        return Refusal{{fault->result, fault->status, true}, true};
    }
    return std::nullopt;
}

void VirtualChip::State::log(Transaction entry) {
    // A capacity of zero turns the log off; otherwise the oldest entry makes room for the new one.
    if (options.transaction_log_capacity == 0) return;
    if (transactions.size() >= options.transaction_log_capacity) transactions.pop_front();
    transactions.push_back(std::move(entry));
}

void VirtualChip::State::resetAt(Time now) {
    ++counts.resets;
    // Transfers are refused until this moment. The interrupt engines are reset to the same moment,
    // so they do not evaluate the motion that passes during the boot.
    boot_done = now + Time(options.boot_time);
    registers.reset(now, boot_done, startLevels(options));
    // The level has to be read before the engines are reset; a listener that last saw a high line
    // is then told that it fell.
    const bool was_high = interrupts.pinHigh();
    interrupts.reset(boot_done);
    if (was_high) lineChanged(false);
}

void VirtualChip::State::overlayReplay(Time now, uint8_t reg, uint8_t* out, std::size_t n) const {
    // Recorded data replaces outputs only on page 0 and outside CONFIGMODE, whose mode bits are
    // zero; otherwise the model's bytes stay in the buffer.
    if (!replay || registers.page() != 0 ||
        (registers.peek(now, 0, chipmap::page0::OPR_MODE) & chipmap::OPR_MODE_MASK) == 0) {
        return;
    }
    // The player gets the time since setReplay(), not the clock's own value.
    replay->overlay(now - replay_start, reg, out, n);
}

VirtualChip::VirtualChip(ChipOptions options, TimeSource time) {
    // Checked before State is built, because its constructor already calls the time source.
    if (!time) throw std::invalid_argument("VirtualChip needs a time source");
    state_ = std::make_unique<State>(std::move(options), std::move(time));
}

// Defined here because destroying state_ needs the complete State type, which only this file has.
VirtualChip::~VirtualChip() = default;

const ChipOptions& VirtualChip::options() const { return state_->options; }

// One instant serves the whole transfer, so the engines, the fault decision, the registers and the
// log entry agree. A refusal that is not injected leaves the buffer untouched, and a refused read
// is logged without data.
BusReply VirtualChip::read(uint8_t reg, uint8_t* out, std::size_t n) {
    requireBuffer(out, n);
    std::unique_lock<std::mutex> lock(state_->mutex);
    State& s = *state_;
    const Time now = s.time();
    s.advanceInterrupts(now);
    Transaction entry{now, TransferKind::Read, s.registers.page(), reg, {}, BusResult::Ok};
    // Found before the block is read, since the INT_STA byte comes from the interrupt engines and
    // overwrites what the registers and the replay put there.
    const std::optional<std::size_t> status_at = interruptStatusIndex(s.registers.page(), reg, n);
    BusReply reply;
    if (const auto refused = s.refusal(now, TransferKind::Read)) {
        // A broken response still carries the registers the chip read, so a face can
        // render a truncated or mislabelled frame from them.
        if (refused->injected) {
            // Follows the same steps as a good read, except that INT_STA is taken with status()
            // instead of takeStatus(): the host did not receive the value properly, so the flags
            // must remain for its retry.
            s.registers.readBlock(now, reg, out, n);
            s.overlayReplay(now, reg, out, n);
            if (status_at) out[*status_at] = s.interrupts.status();
        }
        reply = refused->reply;
    } else {
        s.registers.readBlock(now, reg, out, n);
        s.overlayReplay(now, reg, out, n);
        // Datasheet 3.8: INT_STA clears when it is read.
        if (status_at) out[*status_at] = s.interrupts.takeStatus();
        entry.data.assign(out, out + n);
    }
    entry.result = reply.result;
    s.log(std::move(entry));
    // Last, because it releases the lock while the listener runs. This transfer is already logged
    // by then, so the listener's own transfers come after it in the log.
    s.deliverLineChanges(lock);
    return reply;
}

BusReply VirtualChip::write(uint8_t reg, const uint8_t* data, std::size_t n) {
    requireBuffer(data, n);
    std::unique_lock<std::mutex> lock(state_->mutex);
    State& s = *state_;
    const Time now = s.time();
    // Events up to now happened under the registers as they were.
    s.advanceInterrupts(now);
    // The page is noted before the write, which may itself change the selected page. The data is
    // logged even if the write is then refused.
    Transaction entry{now, TransferKind::Write, s.registers.page(), reg, {}, BusResult::Ok};
    if (n > 0) entry.data.assign(data, data + n);
    BusReply reply;
    if (const auto refused = s.refusal(now, TransferKind::Write)) {
        reply = refused->reply;  // a failed write changes nothing
    } else if (s.registers.writeBlock(now, reg, data, n)) {
        // writeBlock() returning true asks for a chip reset, which starts the boot period at the
        // instant of this write.
        s.resetAt(now);
        // Over UART the chip resets before it can send the status of this write.
        reply.answer = !s.options.realistic_uart;
    }
    // The reset request is taken first and thereby consumed; the falling edge is queued only if
    // resetInterrupt() also reports true.
    if (s.registers.takeInterruptReset() && s.interrupts.resetInterrupt()) s.lineChanged(false);
    entry.result = reply.result;
    s.log(std::move(entry));
    s.deliverLineChanges(lock);
    return reply;
}

// Looks past the bus: no fault is drawn, nothing is logged and INT_STA keeps its flags. It still
// brings the engines up to date, so it can call the listener.
uint8_t VirtualChip::peek(uint8_t page, uint8_t reg) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    State& s = *state_;
    const Time now = s.time();
    s.advanceInterrupts(now);
    uint8_t value = s.registers.peek(now, page, reg);
    // overlayReplay() judges by the selected page, so the overlay is applied only when that is the
    // page asked for. Without this test, a peek at page 1 while page 0 is selected would get
    // replayed sensor bytes.
    if (page == s.registers.page()) s.overlayReplay(now, reg, &value, 1);
    if (page == 0 && reg == p0::INT_STA) value = s.interrupts.status();
    s.deliverLineChanges(lock);
    return value;
}

// The recording starts at the moment of this call. A null player ends the replay, as
// overlayReplay() then returns at once.
void VirtualChip::setReplay(std::shared_ptr<const ReplayPlayer> player) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->replay = std::move(player);
    state_->replay_start = state_->time();
}

void VirtualChip::poke(uint8_t page, uint8_t reg, uint8_t value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // INT_STA lives in the interrupt engines, and read() and peek() take it from there, so a value
    // poked into the registers would not be seen.
    if (page == 0 && reg == p0::INT_STA) {
        state_->interrupts.setStatus(value);
    } else {
        state_->registers.poke(state_->time(), page, reg, value);
    }
}

// The bytes go straight to the register model; no fault is drawn and nothing is logged.
void VirtualChip::setOutputBytes(uint8_t reg, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.freezeOutputs(reg, bytes.data(), bytes.size());
}

void VirtualChip::holdOutputs() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.holdOutputs(state_->time());
}

void VirtualChip::unfreezeOutputs() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.unfreezeOutputs();
}

void VirtualChip::setMotion(const Motion& motion) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.motion().setMotion(motion, state_->time());
}

void VirtualChip::setMotionScript(std::vector<MotionSegment> script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.motion().setScript(std::move(script), state_->time());
}

void VirtualChip::setOrientation(double w, double x, double y, double z) {
    const Quat orientation = normalized({w, x, y, z});  // throws before anything changes
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.motion().setOrientation(orientation, state_->time());
}

void VirtualChip::holdAttitude(double roll_deg, double pitch_deg, double heading_deg) {
    // Checked before the lock and before any change, so a rejected call leaves the current motion
    // as it was. Note that the conversion below takes heading first, then roll and pitch.
    for (const double angle : {roll_deg, pitch_deg, heading_deg}) {
        if (!std::isfinite(angle)) throw std::invalid_argument("attitude angles must be finite");
    }
    const Quat body = fromChipEulerDegrees({heading_deg, roll_deg, pitch_deg});
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.motion().holdBody(body, state_->time());
}

void VirtualChip::setMounting(const Mounting& mounting) {
    // The config is tested before a placement is built from it. Using each axis once is not
    // enough: the signs can still mirror the frame, which no rotation can express, so isRotation()
    // is tested as well before the quaternion is taken.
    if (!AxisPlacement::acceptsConfig(mounting.axis_map_config)) {
        throw std::invalid_argument("a mounting uses each chip axis once");
    }
    const AxisPlacement placement(mounting.axis_map_config, mounting.axis_map_sign);
    if (!placement.isRotation()) throw std::invalid_argument("a mirrored map is no mounting");
    const Quat sensor_to_body = placement.sensorToMapped();
    const Mounting power_on{};
    // Compares with a default Mounting. In that case the model gets no quaternion at all, which
    // avoids the rounding of a multiplication by the identity.
    const bool along_the_body = mounting.axis_map_config == power_on.axis_map_config &&
                                mounting.axis_map_sign == power_on.axis_map_sign;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->mounting = mounting;
    // The chip's axes along the body's: the model computes exactly as without a mounting.
    state_->registers.motion().setMounting(along_the_body ? std::nullopt
                                                          : std::optional<Quat>(sensor_to_body));
}

Mounting VirtualChip::mounting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->mounting;
}

void VirtualChip::setTemperature(int8_t celsius) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.motion().setTemperature(celsius);
}

void VirtualChip::setMagneticDisturbance(double east_ut, double north_ut, double up_ut) {
    for (const double component : {east_ut, north_ut, up_ut}) {
        if (!std::isfinite(component)) {
            throw std::invalid_argument("a magnetic disturbance must be finite");
        }
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.motion().setFieldDisturbance({east_ut, north_ut, up_ut});
}

void VirtualChip::setCalibrationLevels(uint8_t sys, uint8_t gyro, uint8_t accel, uint8_t mag,
                                       bool hold) {
    // The levels are unsigned, so only the upper bound needs a test. One bad level rejects the
    // whole call before anything is set.
    for (uint8_t level : {sys, gyro, accel, mag}) {
        if (level > kFullyCalibrated) {
            throw std::invalid_argument("calibration levels range from 0 to 3");
        }
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.setCalibration({sys, gyro, accel, mag}, state_->time(), hold);
}

void VirtualChip::resetNow() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The same path as a reset written over the bus, so it also counts in the fault counts and
    // starts a boot period; a high line falls and the listener hears of it.
    state_->resetAt(state_->time());
    state_->deliverLineChanges(lock);
}

bool VirtualChip::booting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->time() < state_->boot_done;
}

void VirtualChip::failNext(int count, Fault fault) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults.failNext(count, fault);
}

void VirtualChip::setFaultRate(double share, Fault fault) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults.setRate(share, fault);
}

void VirtualChip::setBusyFor(std::chrono::milliseconds window) {
    // Each call replaces the previous window and does not add to it. A window of 50 ms set at 200
    // ms refuses transfers until just before 250 ms; zero ends the busy time at once.
    if (window.count() < 0) throw std::invalid_argument("a busy time cannot be negative");
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->busy_until = state_->time() + Time(window);
}

void VirtualChip::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->silent = silent;
}

// Has the same effect on transfers as setSilent(), but is a flag of its own: plugging the link
// back in does not wake a chip that was silenced, or the reverse.
void VirtualChip::setLinkPresent(bool present) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->link_present = present;
}

bool VirtualChip::linkPresent() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->link_present;
}

FaultCounts VirtualChip::faultCounts() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->counts;
}

void VirtualChip::setInterruptListener(std::function<void(bool)> listener) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    State& s = *state_;
    // Once this returns the old listener is not called any more (unless it is the caller).
    s.delivery_done.wait(lock, [&] {
        return !s.delivering_thread || *s.delivering_thread == std::this_thread::get_id();
    });
    s.interrupt_listener = std::move(listener);
}

// The engines advance only when something calls them. Without transfers, this call is what lets a
// listener learn of events as time passes.
void VirtualChip::updateInterrupts() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->advanceInterrupts(state_->time());
    state_->deliverLineChanges(lock);
}

bool VirtualChip::interruptLineHigh() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->advanceInterrupts(state_->time());
    // Taken before the delivery, which releases the lock and may let the listener change the line.
    // The result is the level at the time of the call.
    const bool high = state_->interrupts.pinHigh();
    state_->deliverLineChanges(lock);
    return high;
}

void VirtualChip::pulseInterrupt() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    State& s = *state_;
    // A line the chip holds high has no edge to give.
    if (!s.interrupts.pinHigh()) {
        s.lineChanged(true);
        s.lineChanged(false);
    }
    s.deliverLineChanges(lock);
}

std::vector<Transaction> VirtualChip::transactions() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Returns a copy made under the lock, oldest first, so the caller can go through it while
    // transfers continue.
    return {state_->transactions.begin(), state_->transactions.end()};
}

void VirtualChip::clearTransactions() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->transactions.clear();
}

}  // namespace bno055sim
