// SPDX-License-Identifier: MIT
// A register-level model of the BNO055, written from the chip's documented behaviour and
// independent of the driver: it shares no header or constant with it, so a wrong register
// in one cannot hide in the other.
//
// Two faces, as sensor emulators usually have:
//   - the bus face (read/write of consecutive registers), used by the in-process Transport
//     adapter, the UART pty face and the i2c-dev FUSE face;
//   - the control face, used by tests and by bno055-sim: motion, exact output bytes,
//     calibration levels, faults, the interrupt line, and the transaction log.
// Every member function is thread-safe; the time source is called with the chip's lock
// held and must not call back into the chip.
//
// What the model does, in the chip's terms:
//   - Pages 0 and 1, switched by PAGE_ID (0x07, readable on both; values other than 0 and
//     1 are ignored). Power-on values: CHIP_ID 0xA0, ACC_ID 0xFB, MAG_ID 0x32, GYR_ID 0x0F,
//     ST_RESULT 0x0F, UNIT_SEL 0x80 (or 0x00, see ChipOptions), AXIS_MAP_CONFIG 0x24; page 1 at the
//     datasheet's reset values from ACC_Config to GYR_AM_SET (ACC_Config 0x0D, MAG_Config 0x6D,
//     GYR_Config_0 0x38, ACC_AM_THRES 0x14, ACC_INT_Settings 0x03, ACC_HG_DURATION 0x0F,
//     ACC_HG_THRES 0xC0, ACC_NM_THRES 0x0A, ACC_NM_SET 0x0B, GYR_HR_x_SET 0x01,
//     GYR_DUR_x 0x19, GYR_AM_THRES 0x04, GYR_AM_SET 0x0A, the rest 0). Every other
//     register, the whole offset block 0x55..0x6A (radii included) among them, powers on
//     as 0. Unused addresses read 0 and ignore writes.
//   - Read-only registers acknowledge writes and keep their value. UNIT_SEL, TEMP_SOURCE,
//     AXIS_MAP_CONFIG/SIGN, the offset block and page 1's sensor settings (0x08..0x1F,
//     except INT_MSK and INT_EN) take writes only in CONFIGMODE once a mode switch has finished;
//     elsewhere the write is acknowledged and has no effect, as on the real chip.
//   - OPR_MODE holds a request at once; the old mode stays in effect for 7 ms (into an
//     operating mode) or 19 ms (into CONFIGMODE). Values 13..15 are ignored. Writing the
//     mode already requested starts no switch. PWR_MODE keeps 0..2 (suspend is recorded,
//     not otherwise modelled).
//   - SYS_TRIGGER keeps only CLK_SEL (bit 7); RST_INT (bit 6) lowers INT. RST_SYS (bit 5)
//     resets the chip: registers
//     back to power-on values, page 0, CONFIGMODE, calibration from the start, and then
//     boot_time of silence. Bytes of the same block write after it are dropped.
//   - Outputs 0x08..0x34 are computed from the motion model (one instant per transfer):
//     all zero in CONFIGMODE, raw sensor outputs per the sensors a mode enables,
//     Euler/quaternion/linear/gravity in the fusion modes 8..12, TEMP in every operating
//     mode. The fusion modes refresh their outputs at the datasheet's rates (Table 3-14:
//     IMU 100 Hz; COMPASS 20 Hz; M4G 50 Hz; NDOF_FMC_OFF and NDOF 100 Hz with the
//     magnetometer at 20 Hz) and a read between two updates returns the same sample;
//     the raw sensor modes follow every read. Encodings follow UNIT_SEL: 0.01 m/s² or
//     1 mg, 1/16 µT, 1/16 dps or 1/900 rad/s, 1/16 ° or 1/900 rad for Euler, 2^-14 for
//     the quaternion; temperature is always °C. Euler registers hold heading, roll, pitch.
//   - Sensor errors of a real part (chip-facts.md section 8; each can be turned off in
//     ChipOptions): raw samples carry white noise of the datasheet's typical size, drawn
//     from (seed, channel, sample instant) so a held sample reads the same; the part's
//     offsets show in the raw outputs (and LIA) until the chip has learned them (a fusion
//     mode that runs the sensor, at calibration level 3; the offset block 0x55..0x6A then
//     reads them) or the host writes them (ACC_OFFSET_Z_MSB completes the accelerometer's);
//     a reset forgets both (sim/core/sensor_offsets.hpp);
//     the fused orientation carries a small error (a fraction of the quaternion's LSB), with
//     GRV from it and LIA = ACC - GRV. TEMP is the body's temperature plus the die's
//     warm-up since power-on (+3 °C, time constant 2 minutes, not restarted by a reset), in
//     whole degrees.
//   - The orientation frame is the chip's (sim/core/chip_frame.hpp has the details): an
//     east-north-up world, the quaternion turning sensor vectors into it, heading 0 with
//     +y to magnetic north and growing clockwise, pitch about x (+-180), roll about y
//     (+-90), the Android format (UNIT_SEL bit 7) counting pitch the other way. Gravity
//     reads +9.80665 m/s² up; the field is 20 µT north and 40 µT down, plus whatever the
//     control face adds (setMagneticDisturbance), which the fused orientation ignores.
//   - AXIS_MAP_CONFIG/SIGN remap every output, the fused ones included; a remap that uses
//     an axis twice is refused and the previous one kept.
//   - CALIB_STAT (0x35): sys bits 7-6, gyro 5-4, accel 3-2, mag 1-0.
//   - Interrupts (datasheet 3.8; motion_interrupts.hpp): the accelerometer's any-motion,
//     slow/no-motion and high-g engines and the gyroscope's any-motion and high-rate
//     engines watch the motion model every 10 ms, with the thresholds, durations and axes
//     of page 1 (0x11..0x1F), while the mode in effect runs their sensor. An event of a
//     source enabled in INT_EN (page 1, 0x10) sets its bit in INT_STA (0x37; cleared by a
//     read); one also routed in INT_MSK (0x0F) raises INT, which stays high until RST_INT
//     (SYS_TRIGGER bit 6, which also clears INT_STA) or a reset. INT_EN and INT_MSK take
//     writes in every mode.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bno055sim/mounting.hpp"

namespace bno055sim {

class ReplayPlayer;

// Time as the chip sees it. Tests hand in a virtual clock shared with the driver.
using TimeSource = std::function<std::chrono::nanoseconds()>;
TimeSource steadyTimeSource();

struct ChipOptions {
    uint8_t i2c_address = 0x28;
    // UNIT_SEL after power-on and every reset. The datasheet gives both 0x80 (register
    // map) and 0x00 (register description); a driver must cope with either.
    uint8_t unit_sel_reset = 0x80;
    // How long the chip ignores the bus after a reset (power-on counts as done at creation).
    // The default is shorter than the driver's post-reset wait; the datasheet's typical is 650 ms.
    std::chrono::milliseconds boot_time{400};
    // Calibration levels start at 3 instead of climbing from 0.
    bool calibrated = false;
    // Time each calibration level takes to climb by one step.
    std::chrono::milliseconds calibration_step{1000};
    // Seed of the random share of failing transfers, and of the part's own sensor offsets
    // and noise: the same seed gives the same part, another seed another one.
    uint64_t seed = 1;
    // Imperfections of a real part (sim/core/sensor_noise.hpp, sensor_offsets.hpp,
    // die_temperature.hpp). Turn all three off for the exact values of the modelled body.
    // White noise on the raw accelerometer (about 1.2 mg rms per axis), gyroscope (0.08 dps)
    // and magnetometer (0.45 µT), and a small orientation error of the fusion, each a
    // function of the seed and the sample's instant.
    bool noise = true;
    // The part's offsets before calibration (accelerometer up to 80 mg, gyroscope up to
    // 1 dps, magnetometer up to 20 µT per axis), which the chip removes once a sensor's
    // calibration level is 3, or with the offsets the host writes to the offset block.
    bool sensor_offsets = true;
    // The die warms by 3 °C over the minutes after power-on (time constant 2 minutes).
    bool warm_up = true;
    // UART quirks of a real chip: a write of RST_SYS is answered with no status (its
    // BusReply has answer = false), and a request that comes less than uart_error_pause
    // after an injected error status is answered 0xEE 0x07 (bus overrun, counted as
    // injected); those overrun answers do not extend the pause.
    bool realistic_uart = false;
    std::chrono::microseconds uart_error_pause{2000};
    // The transaction log keeps the newest entries up to this many (0: no log), so a
    // long-running simulator does not grow without bound.
    std::size_t transaction_log_capacity = 100000;
};

// `options` with noise, sensor offsets and warm-up turned off: a part that reports the
// exact values of the modelled body, for checks against the datasheet's encodings.
inline ChipOptions exactSensors(ChipOptions options = {}) {
    options.noise = false;
    options.sensor_offsets = false;
    options.warm_up = false;
    return options;
}

// Outcome of one bus transfer. Faces map these onto their own wire: I2C answers every
// non-Ok result with a NAK (EREMOTEIO); UART sends the matching broken response.
// A transfer that is not Ok changes nothing in the chip.
enum class BusResult {
    Ok,
    Nak,          // no acknowledge (I2C) / no response at all (UART)
    ErrorStatus,  // UART: 0xEE followed by `status` (e.g. 0x07 bus overrun); I2C: NAK
    WrongLength,  // UART read: 0xBB with a length byte one less than asked; I2C: NAK
    WrongHeader,  // UART: a response starting with a byte other than 0xBB / 0xEE; I2C: NAK
    Truncated,    // UART: the response stops half-way; I2C: NAK
};

struct BusReply {
    BusResult result = BusResult::Ok;
    uint8_t status = 0x01;  // UART status byte for ErrorStatus and for a write's reply
    // false: the chip sends nothing at all. Only a successful write that triggers RST_SYS
    // with options.realistic_uart set; its result is still Ok, the reset still happens.
    bool answer = true;
};

// A fault to inject into the next transfers.
struct Fault {
    BusResult result = BusResult::Nak;
    uint8_t status = 0x07;
    enum class Applies { Any, Reads, Writes } applies = Applies::Any;
};

struct FaultCounts {
    uint64_t injected = 0;  // transfers that failed because of an injected fault
    // transfers not answered because the chip was silent, booting or its link absent
    uint64_t silent = 0;
    uint64_t resets = 0;  // software resets (SYS_TRIGGER RST_SYS) and spontaneous resets
};

enum class TransferKind { Read, Write };

// One entry of the transaction log.
struct Transaction {
    std::chrono::nanoseconds time{};  // from the chip's time source
    TransferKind kind = TransferKind::Read;
    uint8_t page = 0;
    uint8_t reg = 0;
    // Bytes written (also those of a failed write), or bytes returned by a successful
    // read (empty for a failed one).
    std::vector<uint8_t> data;
    BusResult result = BusResult::Ok;
};

// Motion of the modelled body: orientation as a rotation at a constant rate, plus linear
// acceleration, in SI units. The chip's outputs are derived from it with its encodings.
// Rates turn the body about its own axes, named as the chip names its angles: roll about
// y, pitch about x (right-handed, the Windows sign) and heading clockwise about z seen
// from above, so a level body turning at heading_rate_dps sees its heading grow at that
// rate while the gyroscope's z axis reads its negative. The linear acceleration is given
// in the body frame. Unless the chip is mounted otherwise (setMounting), the body's axes
// are the chip's sensor axes.
struct Motion {
    double roll_rate_dps = 0.0;
    double pitch_rate_dps = 0.0;
    double heading_rate_dps = 0.0;
    double linear_accel_x = 0.0;
    double linear_accel_y = 0.0;
    double linear_accel_z = 0.0;
};

// One stretch of a motion script: the body moves with `motion` for `seconds`.
struct MotionSegment {
    double seconds = 0.0;
    Motion motion;
};

class VirtualChip {
  public:
    explicit VirtualChip(ChipOptions options = {}, TimeSource time = steadyTimeSource());
    ~VirtualChip();
    VirtualChip(const VirtualChip&) = delete;
    VirtualChip& operator=(const VirtualChip&) = delete;

    // --- bus face ---
    const ChipOptions& options() const;
    // `n` consecutive registers from `reg` on the current page (auto-increment, wrapping
    // after 0xFF). A read failed by an injected fault still fills `out` with the registers,
    // so a face can render a truncated or mislabelled response; a read refused because
    // the chip is silent, booting or unlinked leaves `out` alone. Zero-length transfers
    // succeed; a null buffer with `n` > 0 throws std::invalid_argument.
    BusReply read(uint8_t reg, uint8_t* out, std::size_t n);
    // Register by register, with each register's rules; see BusReply::answer for RST_SYS.
    BusReply write(uint8_t reg, const uint8_t* data, std::size_t n);

    // --- control face: state ---
    // Register value as a read would return it now (page 0 or 1), without logging or
    // side effects. A page above 1 throws std::out_of_range.
    uint8_t peek(uint8_t page, uint8_t reg) const;
    // Sets a register directly (no side effects, not logged), bypassing the write rules.
    // PAGE_ID selects the page (0 or 1, else std::invalid_argument); an output register
    // is frozen at the value; CALIB_STAT sets and holds the levels; OPR_MODE takes the
    // byte as it is (reserved bits too) with no switching time.
    void poke(uint8_t page, uint8_t reg, uint8_t value);
    // Freezes output registers 0x08..0x34 at the given bytes from `reg` on, so tests can
    // check decoding against datasheet encodings; frozen bytes are read in every mode and
    // survive resets (std::out_of_range outside 0x08..0x34). unfreezeOutputs() returns to
    // the motion model.
    void setOutputBytes(uint8_t reg, const std::vector<uint8_t>& bytes);
    // Every output register (0x08..0x34) keeps the value it has now while the chip goes on
    // answering, in every mode, until the chip resets (RST_SYS or resetNow) or
    // unfreezeOutputs(): the frozen outputs some parts show after bus errors or in long
    // runs, which a reset brings back.
    void holdOutputs();
    // Ends both setOutputBytes() and holdOutputs().
    void unfreezeOutputs();
    // Takes effect now, from the orientation reached so far. Values must be finite
    // (else std::invalid_argument).
    void setMotion(const Motion& motion);
    // Plays the segments one after the other from now on, over and over, starting from the
    // orientation reached so far; setMotion ends the script. An empty script, a segment
    // that is not longer than zero or a non-finite value throws std::invalid_argument.
    void setMotionScript(std::vector<MotionSegment> script);
    // Orientation as a quaternion (w, x, y, z) turning sensor vectors into the east-north-up
    // world, as the chip reports it with its default placement; normalised, applied now;
    // the motion goes on from it. A zero or non-finite quaternion throws
    // std::invalid_argument.
    void setOrientation(double w, double x, double y, double z);
    // Holds the body still at this attitude in degrees, the angles named as the chip names
    // its Euler angles: roll about the body's y axis, pitch about its x axis (right-handed:
    // pitch +30 raises +y, the front, by 30 degrees), heading clockwise seen from above,
    // 0 with +y to magnetic north. A motion or script ends. Non-finite values throw
    // std::invalid_argument.
    void holdAttitude(double roll_deg, double pitch_deg, double heading_deg);
    // How the chip sits on the body (bno055sim/mounting.hpp): from now on the sensors see
    // the body through it, so that writing the mounting's placement makes the outputs
    // follow the body; the body keeps its attitude and motion. The default is P1, the
    // chip's axes along the body's. A map the chip refuses (an axis used twice) or a
    // mirrored one throws std::invalid_argument.
    void setMounting(const Mounting& mounting);
    Mounting mounting() const;
    // Motion, orientation and temperature belong to the body and survive chip resets. TEMP
    // reads the body's temperature plus the die's warm-up since power-on (ChipOptions).
    void setTemperature(int8_t celsius);
    // A magnetic field in µT, in the east-north-up world frame, added to the Earth's where
    // the body is (a motor, steel, a cable nearby): the magnetometer measures the sum from
    // its next sample on, as the body turns. The fused orientation stays the body's (a real
    // chip's heading would follow the sum). (0, 0, 0) ends it; it survives chip resets, like
    // the motion. Non-finite values throw std::invalid_argument.
    void setMagneticDisturbance(double east_ut, double north_ut, double up_ut);
    // CALIB_STAT levels (0..3, else std::invalid_argument); they then keep climbing unless
    // `hold` is set. A reset releases the hold and starts over from 0 (3 with
    // options.calibrated) when the boot ends.
    void setCalibrationLevels(uint8_t sys, uint8_t gyro, uint8_t accel, uint8_t mag,
                              bool hold = true);
    // Resets the chip now, as a brown-out would: registers to power-on values, then booting.
    // Counted in FaultCounts::resets like RST_SYS.
    void resetNow();
    bool booting() const;

    // --- control face: faults ---
    // Silence, boot and link loss come first and leave queued faults for later transfers;
    // then the `count` next transfers the fault applies to fail; then the random share.
    // A fault whose result is Ok, or a negative count, throws std::invalid_argument.
    void failNext(int count, Fault fault = {});
    // Each transfer fails with probability `share` (0 disables; outside [0, 1] throws
    // std::invalid_argument), drawn from a generator seeded with options.seed.
    void setFaultRate(double share, Fault fault = {});
    // The chip's processor is busy for `window` from now (the fusion, as a magnetometer
    // sample comes in): every request in that time is refused with 0xEE 0x07
    // (BUS_OVER_RUN_ERROR) over the UART, a NAK over I2C, and counted as injected. A zero
    // window ends a busy time at once; a negative one throws std::invalid_argument.
    void setBusyFor(std::chrono::milliseconds window);
    // A silent chip answers nothing (I2C NAK, UART no response) until made talkative again.
    void setSilent(bool silent);
    // Link presence: while absent the device file / adapter cannot be opened, and
    // transfers are not answered (counted as silent).
    void setLinkPresent(bool present);
    bool linkPresent() const;
    FaultCounts faultCounts() const;

    // --- control face: interrupt line (no data-ready interrupt: motion events only) ---
    // Called with the new level on every change of INT, in the order of the changes, on
    // the thread whose transfer or control call made it and without the chip's lock, so
    // it may talk to the chip. An empty listener disconnects; once this returns the old
    // listener is not called any more.
    void setInterruptListener(std::function<void(bool high)> listener);
    // The interrupt engines look at the sensors every 10 ms of the chip's time. They catch
    // up at every transfer and peek; a host that only waits for INT needs something that
    // calls this regularly (bno055-sim does, every 10 ms).
    void updateInterrupts();
    bool interruptLineHigh() const;
    // Test control: one short pulse on INT (up, then down) whatever the registers say,
    // unless the chip holds the line high. It sets no INT_STA bit.
    void pulseInterrupt();

    // --- control face: replay of a recording ---
    // Plays the player's recording from now on: reads of the recorded page-0 registers
    // return the recorded bytes while the chip is in an operating mode (CONFIGMODE keeps
    // its zero outputs); faults still apply on top. An empty pointer ends the replay.
    void setReplay(std::shared_ptr<const ReplayPlayer> player);

    // --- transaction log ---
    // Every bus transfer, failed ones too, oldest first (up to the log capacity).
    std::vector<Transaction> transactions() const;
    void clearTransactions();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bno055sim
