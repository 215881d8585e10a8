// SPDX-License-Identifier: MIT
// BNO055::Impl: the private state of one handle, shared by every source file of the
// driver. Which file owns what:
//   handle.cpp        construction, moving, destruction, diagnostics
//   logging.cpp       Impl::log, the logger, folding repeated messages (log_folding.hpp)
//   link.cpp          opening the three kinds of link, pacing the tries of a missing device
//                     file (open_pacing.hpp), dropping the link, one transfer attempt
//   registers.cpp     the robust read8/readLen/write8/writeLen, the one-shot writes, reconnect
//   startup.cpp       begin, reset, modes, suspend, axis placement, crystal
//   measurements.cpp  the readings, the bursts, toEulerDegrees
//   calibration.cpp   status, offset block, calibration file, automatic calibration
//   calibration_file.cpp  the file itself: checked loading, atomic replacement
//   inspection.cpp    attaching to a running chip, raw register pages, health, self-test
//   takeover.cpp      starting a chip in a mode without a reset (offsets kept)
//   workers.cpp       the two polling workers and the interrupt worker; starting, stopping
//                     and retiring them (worker_slot.hpp), their schedule (cycle_pacing.hpp)
//                     and the signal that ends their waits (wake_signal.hpp)
//   configuration.cpp the recorded configuration written by start-up, the identity polls
//   chip_state.cpp    the check that the chip still holds what was recorded, and putting
//                     back what it lost (no chip reset), read back before it counts
//   reset_watch.cpp   noticing, from the read path, a chip that reset itself
//   frozen_outputs.cpp  noticing, from the read path, outputs that stopped updating
//                     (frozen_watch.hpp), and resetting the chip with its offsets kept
//   chip_timing.hpp   the chip's switching times, the retry policy, the mode switches
//   sequence_lock.hpp the lock that makes each configuration sequence atomic
//   sequence_turns.hpp  a worker's turn between two sequences, so it is never starved
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bno055.hpp"
#include "clock.hpp"
#include "frozen_watch.hpp"
#include "log_folding.hpp"
#include "open_pacing.hpp"
#include "register_map.hpp"
#include "sequence_turns.hpp"
#include "uart_line.hpp"
#include "worker_slot.hpp"

namespace tarvik {

// The configuration the driver last asked of the chip; a reconnection writes it back.
struct RecordedConfig {
    uint8_t current_mode = static_cast<uint8_t>(OpMode::Config);
    uint8_t axis_remap = reg::AXIS_MAP_CONFIG_P1;
    uint8_t axis_sign = reg::AXIS_MAP_SIGN_P1;
    bool ext_crystal = false;
    uint8_t unit_selection = reg::UNIT_SEL_SI_DPS_DEG_CELSIUS;
    bool saved_offsets_valid = false;
    OffsetBlock saved_offsets{};
    // begin(AMG) raised the sensors' rates on page 1; a reset loses that too.
    bool amg_sensor_settings = false;
    // The motion interrupts on page 1, written back like the rest once configured.
    bool interrupts_configured = false;
    InterruptConfig interrupts;
};

// A block of all zeros is what the chip holds after a reset: no calibration at all.
inline bool isAllZero(const OffsetBlock& block) {
    return std::all_of(block.begin(), block.end(), [](uint8_t byte) { return byte == 0; });
}

// What a successful reading looked like, for the reset watch: all its bytes zero, and (for
// a reading that carries one) a quaternion of all zeros, which no orientation has; and for
// the frozen-output watch, the raw sensor bytes it carries.
struct ReadingShape {
    bool all_zero = false;
    bool zero_quaternion = false;
    detail::RawSensorBytes raw;
};

// Outcome of a look at the chip's configuration registers against the recorded ones.
enum class ChipCheck {
    Unknown,     // the registers could not be read
    Configured,  // the chip holds the record
    // The chip left the recorded mode for CONFIGMODE outside any sequence of the driver, or
    // (recorded in CONFIGMODE) lost the offsets it held: a reset, whatever UNIT_SEL reads.
    Reset,
    // Still in an operating mode, but with other units, placement or mode: another program
    // changed it.
    ChangedOutside,
};

// The result of polling CHIP_ID: whether a BNO055 answered, and else what was seen.
struct IdentityPoll {
    bool found = false;
    bool answered = false;  // some read succeeded
    uint8_t last_id = 0;    // the last byte read from CHIP_ID
};

// The read path's watch for a chip that reset itself (a brown-out or a glitch on its reset
// line): reads keep succeeding with the chip in CONFIGMODE at its reset values.
struct ResetWatch {
    // Set by a successful begin(): from then on the chip must hold the recorded configuration.
    std::atomic<bool> armed{false};
    // A reset was noticed and the configuration is not yet back on the chip.
    std::atomic<bool> restore_pending{false};
    // Monotonic times (clock seam) of the next periodic check and of the next check that a
    // suspicious reading may trigger.
    std::atomic<int64_t> next_periodic_check_ns{0};
    std::atomic<int64_t> next_suspicion_check_ns{0};
    // The current run of all-zero readings was checked and the chip found holding its
    // configuration (a body in free fall, a chip at rest): until a non-zero reading ends the
    // run, further zeros are delivered without waiting for a check of their own.
    std::atomic<bool> zeros_confirmed{false};
    // Configuration changed outside the driver (bus lock): restored and logged once; while
    // it keeps happening, each further restore waits twice as long as the one before.
    int64_t outside_backoff_ns = 0;       // 0: no change seen lately
    int64_t outside_next_restore_ns = 0;  // no restore for an outside change before this
};

// The read path's watch for outputs that stopped updating while the chip still answers.
struct FrozenOutputs {
    // setFrozenOutputWatch(); on by default.
    std::atomic<bool> enabled{true};
    // A leaf lock: held only to feed the watch, never across a transfer or a wait.
    std::mutex mutex;
    detail::FrozenOutputWatch watch;
};

// When a failed automatic save may be tried again. Each failure doubles the wait, from one
// second up to a minute, so that a missing directory or a full disk costs one attempt (and
// one message) per wait instead of a status read, a save and its log lines every cycle.
struct SaveRetry {
    static constexpr std::chrono::nanoseconds FIRST_DELAY = std::chrono::seconds(1);
    static constexpr std::chrono::nanoseconds LONGEST_DELAY = std::chrono::minutes(1);

    std::chrono::nanoseconds delay{0};         // 0: no failure since the last success or arming
    std::chrono::nanoseconds next_attempt{0};  // on the handle's monotonic clock

    // Records a failure at `now` and returns how long the next attempt waits.
    std::chrono::nanoseconds backOff(std::chrono::nanoseconds now) {
        delay = delay.count() == 0 ? FIRST_DELAY : std::min(2 * delay, LONGEST_DELAY);
        next_attempt = now + delay;
        return delay;
    }
};

// Automatic calibration: the file loaded by begin() and saved once by the AllData worker.
struct AutoCalibration {
    std::string path;
    bool enabled = false;
    bool saved = false;
    SaveRetry retry;
};

struct BNO055::Impl {
    // fd holds this while an injected transport is open; the interrupt worker tests for it.
    static constexpr int TRANSPORT_OPEN_MARKER = 999;

    bool use_uart = false;
    UARTConfig uart_config;
    uint8_t i2c_address = 0;
    std::string i2c_device;
    int fd = -1;
    // When a device file that was found missing may be tried again (link.cpp).
    detail::OpenPacing open_pacing;
    // The UART line's own state: whether it is in step with the chip's answers. It belongs
    // to the line, not the descriptor, and survives a reopen.
    uart::Line uart_line;
    // Serialises every transfer attempt, every recovery and the diagnostics snapshot.
    mutable std::mutex bus_mutex;
    // The installed logger (null: the default line), replaced by setLogger while workers may
    // be logging. Read and swapped under logger_mutex, a leaf lock, and called after it has
    // been released.
    mutable std::mutex logger_mutex;
    std::shared_ptr<const Logger> logger;
    // Repeated warnings and errors are written once a second with their count (logging.cpp);
    // guarded by logger_mutex together with the logger, since what is folded depends on
    // what the current logger has seen.
    mutable detail::LogFolding log_folding;
    Diagnostics diagnostics;

    // The recorded configuration and the automatic-calibration settings are written on
    // the caller's thread and read by reconnection and the workers. This leaf lock guards
    // them; it is held only to copy or update them, never across a transfer, a wait or a
    // callback, and may be taken while bus_mutex is held (never the other way round).
    mutable std::mutex state_mutex;
    // Makes each configuration sequence (begin/reset, setMode, suspend and wake-up, the axis
    // and crystal setters, the offset block, calibration load and save, the automatic save)
    // atomic with respect to the others, so that the chip always ends in the recorded mode.
    // Re-entrant, because sequences are built of sequences (reset runs begin, a file load
    // writes the offsets). `sequence_owner` names the thread inside a sequence.
    //
    // Lock order: sequence_mutex, then bus_mutex, then state_mutex. The Python interpreter
    // lock comes before all three: a Python caller holds it while it waits for any of them,
    // so no thread may wait for the interpreter lock while it holds one of them. The read
    // path only ever try-locks sequence_mutex, so a reader never waits for a sequence.
    std::recursive_mutex sequence_mutex;
    std::atomic<std::thread::id> sequence_owner{};
    // Whether a sequence runs, and the turns of the workers whose readings met one
    // (sequence_turns.hpp). Its epoch is odd while a sequence runs: a worker whose reading
    // began and ended on the same even value read the chip in its mode; any other reading
    // may hold CONFIGMODE's zeros (workers.cpp). A worker waits for its turn holding none of
    // the locks above; the outermost sequence waits for the turns holding sequence_mutex
    // only, before it takes the bus lock.
    detail::SequenceTurns sequence_turns;
    ResetWatch reset_watch;
    FrozenOutputs frozen_outputs;
    RecordedConfig config;
    AutoCalibration auto_calibration;

    std::unique_ptr<Transport> transport;

    // The AllData polling, raw polling and interrupt workers (workers.cpp, worker_slot.hpp).
    std::array<WorkerSlot, WORKER_KIND_COUNT> workers;
    // Set once destruction has begun: from then on no worker starts.
    std::atomic<bool> closing{false};

    // Every wait and every monotonic time stamp of the driver goes through this.
    std::shared_ptr<detail::Clock> clock = std::make_shared<detail::SystemClock>();

    ~Impl();

    // --- logging.cpp ---
    void log(LogLevel level, std::string_view text) const;
    // The same with `suffix` (a path) appended to the text, delivered as one message.
    void log(LogLevel level, std::string_view text, std::string_view suffix) const;
    // Writes the counts of repeated messages that have not gone out yet (destruction).
    void flushLogRepeats() const;
    // Installs `replacement` (empty: the default line). The counts not yet written go to the
    // logger it replaces; the new one gets the next line of every kind at once.
    void replaceLogger(Logger replacement);

    // --- link.cpp ---
    // Opens the link if it is closed; logs why it could not. Call with bus_mutex held
    // (begin() calls it without). While a device file that was found missing may not be
    // tried again yet (open_pacing.hpp), fails at once without a message.
    bool open_i2c();
    // The same whether or not the next try of a missing device file is due: for begin() and
    // attach(), which wait for that try themselves (awaitOpenTry) and must say why they
    // failed even when another thread has just found the file missing.
    bool openLinkNow();
    // Waits, holding no lock, until a device file that was found missing may be tried again;
    // returns at once when it may. On a worker thread the worker's stop ends the wait.
    void awaitOpenTry();
    // Closes the descriptor or the transport and marks the link closed.
    void dropLink();
    // One transfer over the current link, no retry, no open, no counting.
    bool attemptRead(uint8_t reg, uint8_t* buffer, uint8_t len);
    bool attemptWrite(uint8_t reg, const uint8_t* data, uint8_t len);
    // Single-register forms: an injected transport gets its read8/write8, not a block call.
    bool attemptRead8(uint8_t reg, uint8_t& out);
    bool attemptWrite8(uint8_t reg, uint8_t value);
    // The status byte with which the chip refused the last UART attempt, once; call with
    // bus_mutex held, right after the attempt.
    std::optional<uint8_t> takeUartStatus() { return uart_line.takeStatus(); }
    // Logs the chip's refusal named, as a warning of its own beside the retry messages.
    void logUartStatus(std::optional<uint8_t> status) const;
    // A UART link on which bytes keep coming that answer nothing (takes bus_mutex).
    bool uartBusyWithOtherTraffic() const;

    // --- registers.cpp ---
    bool read8(uint8_t reg, uint8_t& out, int retries);
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t len, int retries);
    void write8(uint8_t reg, uint8_t value, int retries);
    void writeLen(uint8_t reg, const uint8_t* data, uint8_t len);
    bool write8_raw(uint8_t reg, uint8_t value);
    bool writeLen_raw(uint8_t reg, const uint8_t* data, uint8_t len);
    // With bus_mutex held, inside a recovery or a sequence: a few attempts (the link reopened
    // if it is closed), each failure counted and a UART refusal logged, but no recovery.
    bool readLocked(uint8_t reg, uint8_t* buffer, uint8_t len);
    bool writeLocked(uint8_t reg, const uint8_t* data, uint8_t len);
    bool reconnect();

    // --- configuration.cpp ---
    // Polls CHIP_ID with single attempts 10 ms apart until it reads 0xA0 or `budget` has
    // passed. With `lock_each` every attempt takes the bus lock; otherwise the caller holds it.
    IdentityPoll pollChipIdentity(std::chrono::milliseconds budget, bool lock_each);
    // Writes the recorded configuration to a chip that has just been reset by begin() (robust
    // writes), then switches into `mode`.
    void applyConfiguration(const RecordedConfig& recorded, uint8_t mode);
    // The page-1 sensor settings of AMG mode, with the bus lock held so that no other thread
    // reads page-1 registers as measurements meanwhile. Leaves the chip on page 0.
    bool writeSensorSettingsLocked();
    // Whether the chip runs in `mode` with the unit selection `units` (one read, without the
    // bus lock); a chip that does not is logged as "BNO055 <sequence> failed: ...".
    bool runsInModeWithUnits(uint8_t mode, uint8_t units, std::string_view sequence);

    // --- chip_state.cpp (bus lock held throughout) ---
    // Reads UNIT_SEL..AXIS_MAP_SIGN in one transfer (and, in CONFIGMODE, the offsets unless
    // `offsets_read` gives the block just read) and compares them with `recorded`.
    ChipCheck checkChipStateLocked(const RecordedConfig& recorded,
                                   const OffsetBlock* offsets_read = nullptr);
    // Puts back what the chip lost of `recorded`, in CONFIGMODE, writing only registers that
    // differ, reads them back, and only then enters the recorded mode; a restore that did not
    // take is tried again. True when the chip holds the record.
    bool restoreRecordLocked(const RecordedConfig& recorded, ChipCheck found);
    // Answers a check: a reset is counted and logged once per occurrence and the record put
    // back; an outside change is logged once and put back, with a growing pause while it
    // keeps happening. Returns the check's outcome.
    ChipCheck answerCheckLocked(const RecordedConfig& recorded, ChipCheck found);
    // Both: the check, then its answer.
    ChipCheck reconcileLocked(const RecordedConfig& recorded) {
        return answerCheckLocked(recorded, checkChipStateLocked(recorded));
    }

    // --- interrupt_config.cpp ---
    // The motion interrupt settings on page 1, thresholds before enables, with the bus lock
    // held; leaves the chip on page 0. Must run in CONFIGMODE.
    bool writeInterruptSettingsLocked(const InterruptConfig& settings);
    // After an edge of INT: reads INT_STA (the sources that fired, which the read clears)
    // and writes RST_INT, which lowers the latched pin. Empty when INT_STA could not be read.
    std::optional<uint8_t> acknowledgeInterrupt();

    // --- reset_watch.cpp ---
    // From now on the chip must hold the record: the read path watches for a reset of its
    // own, with a first check at the next suspicious reading.
    void armResetWatch();
    // Called by every measurement after a successful transfer. False when the reading is the
    // chip's reset state, or found its outputs frozen (admitRawOutputs), and must not be
    // delivered (it has then been counted).
    bool admitReading(const ReadingShape& shape);
    // The reset watch's part of admitReading.
    bool admitAfterResetWatch(const ReadingShape& shape);

    // --- frozen_outputs.cpp ---
    // Called by admitReading for a reading the reset watch admitted, unless all its bytes are
    // zero (the reset watch's business). False when the outputs were found frozen and the
    // chip was reset instead: the reading is stale and must not be delivered.
    bool admitRawOutputs(const detail::RawSensorBytes& raw);
    // Counts and logs frozen outputs, keeps the offsets the chip has learned, resets the chip
    // and writes the recorded configuration back (startup.cpp's restartChip).
    void recoverFrozenOutputs(std::chrono::nanoseconds unchanged_for, int samples);

    // --- startup.cpp ---
    // The common part of begin() and of a recovery by reset: CONFIGMODE, RST_SYS, the wait
    // for the boot, the recorded configuration written back and `mode` entered, read back.
    // Runs inside a sequence. Logs why it failed; `sequence` names it in that message.
    bool restartChip(uint8_t mode, std::string_view sequence);

    // --- waits and time ---
    void sleepFor(std::chrono::nanoseconds duration) const { clock->sleepFor(duration); }

    // --- recorded configuration (state_mutex) ---
    RecordedConfig snapshotConfig() const {
        std::lock_guard<std::mutex> lock(state_mutex);
        return config;
    }
    uint8_t currentMode() const {
        std::lock_guard<std::mutex> lock(state_mutex);
        return config.current_mode;
    }
    void recordMode(uint8_t mode) {
        std::lock_guard<std::mutex> lock(state_mutex);
        config.current_mode = mode;
    }

    // --- calibration.cpp ---
    // One cycle's automatic save, run by the AllData worker after its delivery. Never throws.
    void runAutoSaveStep(BNO055& device);
    // The last step of a successful begin(): while enabled, re-arms the automatic save and
    // loads the calibration file. Its outcome does not change begin()'s result.
    void runAutoLoadStep(BNO055& device);

    // --- workers.cpp ---
    WorkerSlot& slot(WorkerKind kind) { return workers[static_cast<std::size_t>(kind)]; }
    // Asks the worker of `kind` to stop and, unless called on a worker thread (of any
    // handle), waits until it has ended and joins its threads.
    void stopWorker(WorkerKind kind);
    bool workerRunning(WorkerKind kind);
    // Threads of `kind` not joined yet (a stop from a worker thread leaves them).
    std::size_t workerThreadsToJoin(WorkerKind kind);
    // Ends the workers of a state that its handle gives up (destruction, move assignment),
    // in the order AllData, raw, interrupt, then releases the state and empties `owner`.
    // On one of the state's own worker threads (the handle destroyed from inside a
    // callback) that worker cannot wait for itself: it is left the state and releases it
    // once its cycle has ended.
    // From a worker thread of another handle it waits for none of the state's workers: the
    // state is released on a thread of its own once they have ended.
    static void retire(std::unique_ptr<Impl>& owner) noexcept;
    // Every thread of the three workers has left its loop (or none exists).
    bool allWorkerThreadsFinished();
    // Joins the state's threads and releases it on a new detached thread.
    static void releaseOnAThreadOfItsOwn(std::unique_ptr<Impl> state) noexcept;
    // The state of a moved-from handle: its link never opens, so every operation fails as
    // it does on a closed link that cannot be reopened.
    static std::unique_ptr<Impl> unlinked();
    // The last step of destruction: stops every worker and joins every thread left,
    // except the calling thread's own, which is detached (it is about to end).
    void joinAllWorkerThreads() noexcept;
};

namespace detail {
// The standard-error line of a message ("[tarvik::BNO055] [ERROR] text"), for messages that
// no handle can carry (a handle that could not be made).
void logDefaultLine(LogLevel level, std::string_view text) noexcept;

// Test-only access to a handle's private state (the clock seam).
struct ImplAccess {
    static BNO055::Impl& impl(BNO055& device) { return *device.impl; }
    static void setClock(BNO055& device, std::shared_ptr<Clock> clock) {
        device.impl->clock = std::move(clock);
    }
    static void setLogFolding(BNO055& device, bool enabled) {
        device.impl->log_folding.setEnabled(enabled);
    }
    // A handle object over a state it does not own (the workers' own view of the handle);
    // giveBack must be called on it before it is destroyed.
    static BNO055 borrow(BNO055::Impl& impl) {
        return BNO055(std::unique_ptr<BNO055::Impl>(&impl));
    }
    static void giveBack(BNO055& borrowed) noexcept { static_cast<void>(borrowed.impl.release()); }
};
}  // namespace detail

}  // namespace tarvik
