// SPDX-License-Identifier: MIT
// The bus face and control face around the register model: serialisation, the boot
// period after a reset, injected faults, the transaction log and the interrupt line.
#include "bno055sim/virtual_chip.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "bno055sim/replay.hpp"
#include "fault_injector.hpp"
#include "register_model.hpp"

namespace bno055sim {
namespace {
using Time = std::chrono::nanoseconds;

// datasheet 4.7: 0x07 BUS_OVER_RUN_ERROR, the chip's processor is busy.
constexpr uint8_t kOverrunStatus = 0x07;

CalibrationLevels startLevels(const ChipOptions& options) {
    const uint8_t level = options.calibrated ? kFullyCalibrated : 0;
    return {level, level, level, level};
}

void requireBuffer(const void* buffer, std::size_t n) {
    if (buffer == nullptr && n > 0) throw std::invalid_argument("a transfer needs a buffer");
}

}  // namespace

TimeSource steadyTimeSource() {
    return [] {
        return std::chrono::duration_cast<Time>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
}

struct VirtualChip::State {
    State(ChipOptions chip_options, TimeSource time_source)
        : options(std::move(chip_options)),
          time(std::move(time_source)),
          registers(startLevels(options), Time(options.calibration_step), options.unit_sel_reset),
          faults(options.seed) {
        const Time now = time();
        // Power-on counts as done at creation: no boot period.
        registers.reset(now, now, startLevels(options));
    }

    // Why the chip does not take part in a transfer, or the fault that breaks it.
    struct Refusal {
        BusReply reply;
        bool injected = false;
    };
    std::optional<Refusal> refusal(Time now, TransferKind kind);
    void log(Transaction entry);
    void resetAt(Time now);
    void overlayReplay(Time now, uint8_t reg, uint8_t* out, std::size_t n) const;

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
    std::optional<Time> last_error_status;
    std::deque<Transaction> transactions;
    std::function<void()> interrupt_listener;
    std::shared_ptr<const ReplayPlayer> replay;
    Time replay_start{};
};

std::optional<VirtualChip::State::Refusal> VirtualChip::State::refusal(Time now,
                                                                       TransferKind kind) {
    if (silent || !link_present || now < boot_done) {
        ++counts.silent;
        return Refusal{{BusResult::Nak, 0, true}, false};
    }
    if (now < busy_until) {
        ++counts.injected;
        return Refusal{{BusResult::ErrorStatus, kOverrunStatus, true}, true};
    }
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
    if (options.transaction_log_capacity == 0) return;
    if (transactions.size() >= options.transaction_log_capacity) transactions.pop_front();
    transactions.push_back(std::move(entry));
}

void VirtualChip::State::resetAt(Time now) {
    ++counts.resets;
    boot_done = now + Time(options.boot_time);
    registers.reset(now, boot_done, startLevels(options));
}

void VirtualChip::State::overlayReplay(Time now, uint8_t reg, uint8_t* out,
                                       std::size_t n) const {
    if (!replay || registers.page() != 0 ||
        (registers.peek(now, 0, chipmap::page0::OPR_MODE) & chipmap::OPR_MODE_MASK) == 0) {
        return;
    }
    replay->overlay(now - replay_start, reg, out, n);
}

VirtualChip::VirtualChip(ChipOptions options, TimeSource time) {
    if (!time) throw std::invalid_argument("VirtualChip needs a time source");
    state_ = std::make_unique<State>(std::move(options), std::move(time));
}

VirtualChip::~VirtualChip() = default;

const ChipOptions& VirtualChip::options() const { return state_->options; }

BusReply VirtualChip::read(uint8_t reg, uint8_t* out, std::size_t n) {
    requireBuffer(out, n);
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    const Time now = s.time();
    Transaction entry{now, TransferKind::Read, s.registers.page(), reg, {}, BusResult::Ok};
    BusReply reply;
    if (const auto refused = s.refusal(now, TransferKind::Read)) {
        // A broken response still carries the registers the chip read, so a face can
        // render a truncated or mislabelled frame from them.
        if (refused->injected) {
            s.registers.readBlock(now, reg, out, n);
            s.overlayReplay(now, reg, out, n);
        }
        reply = refused->reply;
    } else {
        s.registers.readBlock(now, reg, out, n);
        s.overlayReplay(now, reg, out, n);
        entry.data.assign(out, out + n);
    }
    entry.result = reply.result;
    s.log(std::move(entry));
    return reply;
}

BusReply VirtualChip::write(uint8_t reg, const uint8_t* data, std::size_t n) {
    requireBuffer(data, n);
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    const Time now = s.time();
    Transaction entry{now, TransferKind::Write, s.registers.page(), reg, {}, BusResult::Ok};
    if (n > 0) entry.data.assign(data, data + n);
    BusReply reply;
    if (const auto refused = s.refusal(now, TransferKind::Write)) {
        reply = refused->reply;  // a failed write changes nothing
    } else if (s.registers.writeBlock(now, reg, data, n)) {
        s.resetAt(now);
        // Over UART the chip resets before it can send the status of this write.
        reply.answer = !s.options.realistic_uart;
    }
    entry.result = reply.result;
    s.log(std::move(entry));
    return reply;
}

uint8_t VirtualChip::peek(uint8_t page, uint8_t reg) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const Time now = state_->time();
    uint8_t value = state_->registers.peek(now, page, reg);
    if (page == state_->registers.page()) state_->overlayReplay(now, reg, &value, 1);
    return value;
}

void VirtualChip::setReplay(std::shared_ptr<const ReplayPlayer> player) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->replay = std::move(player);
    state_->replay_start = state_->time();
}

void VirtualChip::poke(uint8_t page, uint8_t reg, uint8_t value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.poke(state_->time(), page, reg, value);
}

void VirtualChip::setOutputBytes(uint8_t reg, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.freezeOutputs(reg, bytes.data(), bytes.size());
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

void VirtualChip::setTemperature(int8_t celsius) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.motion().setTemperature(celsius);
}

void VirtualChip::setCalibrationLevels(uint8_t sys, uint8_t gyro, uint8_t accel, uint8_t mag,
                                       bool hold) {
    for (uint8_t level : {sys, gyro, accel, mag}) {
        if (level > kFullyCalibrated) {
            throw std::invalid_argument("calibration levels range from 0 to 3");
        }
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->registers.setCalibration({sys, gyro, accel, mag}, state_->time(), hold);
}

void VirtualChip::resetNow() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->resetAt(state_->time());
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
    if (window.count() < 0) throw std::invalid_argument("a busy time cannot be negative");
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->busy_until = state_->time() + Time(window);
}

void VirtualChip::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->silent = silent;
}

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

void VirtualChip::setInterruptListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->interrupt_listener = std::move(listener);
}

void VirtualChip::pulseInterrupt() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        listener = state_->interrupt_listener;
    }
    // Called without the lock, so the listener may talk to the chip.
    if (listener) listener();
}

std::vector<Transaction> VirtualChip::transactions() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return {state_->transactions.begin(), state_->transactions.end()};
}

void VirtualChip::clearTransactions() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->transactions.clear();
}

}  // namespace bno055sim
