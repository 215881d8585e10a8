// SPDX-License-Identifier: MIT
// tarvik: Linux user-space driver for the Bosch BNO055 nine-axis orientation sensor.
//
// One BNO055 handle drives one chip over an i2c-dev character device, over the
// chip's UART register protocol, or through a caller-supplied Transport. Every
// register transfer is retried, counted and, when retries run out, recovered by
// reopening the link or by a full reconnection that resets the chip and restores
// the configuration the driver last applied.
//
// Thread safety: every register transfer takes the handle's bus lock, so reads
// from the caller's threads and the background workers may overlap freely. The
// configuration operations (begin, reset, setMode, suspend and wake-up, the setters,
// the offset block, calibration load and save, the automatic save) run one at a time:
// each ends with the chip in the recorded mode. Readers on other threads may see the
// chip in CONFIGMODE (zero outputs) while one of them runs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvik {

// One three-axis quantity. For Euler angles x is roll, y pitch, z heading.
struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Orientation quaternion, scalar first. Default is the identity.
struct Quaternion {
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// The chip's four self-calibration levels, each 0 (uncalibrated) to 3 (fully calibrated).
struct CalibrationStatus {
    uint8_t sys = 0;
    uint8_t gyro = 0;
    uint8_t accel = 0;
    uint8_t mag = 0;

    // True exactly when all four levels equal 3 (a level above 3 is not calibrated).
    bool isFullyCalibrated() const;
};

// Failure counters of a handle since it was created; they wrap at 2^32.
struct Diagnostics {
    uint32_t write_failures = 0;
    uint32_t read_failures = 0;
    uint32_t reconnect_attempts = 0;
    // Chip resets the driver did not ask for (brown-out, reset line), noticed after begin()
    // as a chip found in CONFIGMODE against the recorded mode; each one was logged once and
    // answered by writing back what the chip lost of the recorded configuration.
    uint32_t chip_resets_detected = 0;
    // Readings that held the chip's reset state (outputs zeroed in CONFIGMODE, or a fusion
    // quaternion of all zeros) and were therefore not delivered.
    uint32_t reset_records_skipped = 0;
    // Readings a background worker took while a configuration call (mode change, offset
    // block, placement, crystal, calibration file, start-up) held the chip out of its mode,
    // where its outputs read zero; they were not delivered.
    uint32_t configuration_records_skipped = 0;
    // Times the raw sensor outputs stayed bit-identical, in an operating mode, for longer
    // than a working chip's noise allows (the chip still answering): each one was logged
    // and answered by a reset with the configuration and learned offsets written back.
    uint32_t frozen_outputs_detected = 0;
};

// Structured form of the chip's 22-byte offset block, in block order. Field k is
// stored little-endian in block bytes 2k and 2k+1. Values are the chip's raw units.
struct Offsets {
    int16_t accel_offset_x = 0;
    int16_t accel_offset_y = 0;
    int16_t accel_offset_z = 0;
    int16_t mag_offset_x = 0;
    int16_t mag_offset_y = 0;
    int16_t mag_offset_z = 0;
    int16_t gyro_offset_x = 0;
    int16_t gyro_offset_y = 0;
    int16_t gyro_offset_z = 0;
    int16_t accel_radius = 0;
    int16_t mag_radius = 0;
};

// The chip's 22-byte offset block (registers 0x55 to 0x6A), also the calibration file's content.
using OffsetBlock = std::array<uint8_t, 22>;

// Identification of the chip and its sensors (registers 0x00 to 0x06 of page 0).
struct ChipRevision {
    uint8_t chip_id = 0;    // 0xA0 for a BNO055
    uint8_t accel_id = 0;   // 0xFB
    uint8_t mag_id = 0;     // 0x32
    uint8_t gyro_id = 0;    // 0x0F
    uint16_t software = 0;  // SW_REV_ID, MSB and LSB
    uint8_t bootloader = 0;
};

// The chip's own health report, as the registers hold it.
struct SystemStatus {
    // SYS_STATUS: 0 idle, 1 system error, 2 initialising peripherals, 3 system
    // initialisation, 4 executing self-test, 5 fusion algorithm running, 6 running
    // without fusion algorithm.
    uint8_t status = 0;
    // SYS_ERR, meaningful while `status` is 1: 0 no error, 1 peripheral initialisation,
    // 2 system initialisation, 3 self-test failed, 4 register value out of range, 5 register
    // address out of range, 6 register write error, 7 low power mode not available, 8
    // accelerometer power mode not available, 9 fusion configuration, 10 sensor configuration.
    uint8_t error = 0;
    // ST_RESULT: bit 0 accelerometer, 1 magnetometer, 2 gyroscope, 3 microcontroller; a set
    // bit is a passed self-test.
    uint8_t self_test = 0;
    // SYS_CLK_STATUS bit 0: set while the main clock is still being configured.
    uint8_t clock_status = 0;
};

// The two register pages selected through PAGE_ID.
enum class RegisterPage : uint8_t {
    Page0 = 0,
    Page1 = 1,
};

// Operating modes; each value is the byte written to OPR_MODE.
enum class OpMode : uint8_t {
    Config = 0,
    AccOnly = 1,
    MagOnly = 2,
    GyroOnly = 3,
    AccMag = 4,
    AccGyro = 5,
    MagGyro = 6,
    AMG = 7,
    IMUPlus = 8,
    Compass = 9,
    M4G = 10,
    NDOF_FMC_Off = 11,
    NDOF = 12,
};

// AXIS_MAP_CONFIG bytes of the datasheet's mounting placements P0 to P7. Placements
// share values; a placement is selected by writing both its config and its sign.
enum class AxisMapConfig : uint8_t {
    P0 = 0x21,
    P1 = 0x24,
    P2 = 0x24,
    P3 = 0x21,
    P4 = 0x24,
    P5 = 0x21,
    P6 = 0x21,
    P7 = 0x24,
};

// AXIS_MAP_SIGN bytes of the same placements.
enum class AxisMapSign : uint8_t {
    P0 = 0x04,
    P1 = 0x00,
    P2 = 0x06,
    P3 = 0x02,
    P4 = 0x03,
    P5 = 0x01,
    P6 = 0x07,
    P7 = 0x05,
};

// The chip's motion interrupt sources (datasheet 3.8). Each value is the source's bit in
// InterruptConfig::enabled and ::routed and in the sources an interrupt callback receives.
// The chip has no data-ready interrupt: its INT pin rises only for these.
enum class InterruptSource : uint8_t {
    GyroAnyMotion = 0x04,   // the rotation rate changes (not a steady rotation)
    GyroHighRate = 0x08,    // the rotation rate exceeds a threshold
    AccelHighG = 0x20,      // the acceleration exceeds a threshold
    AccelAnyMotion = 0x40,  // the acceleration changes: the chip is moved or shaken
    AccelNoMotion = 0x80,   // the chip has been still for a while (or moves slowly)
};

// The motion interrupts of the chip: which sources fire, which of them raise the INT pin,
// and their thresholds, durations and axes, in the chip's register units (page 1,
// INT_MSK 0x0F to GYR_AM_SET 0x1F; datasheet 3.8, 4.4). Scales are given for the ranges
// the chip runs at in every mode the driver sets: ±4 g and 2000 dps. Except for the axes,
// the defaults are the chip's reset values. Axes are bit masks: 1 x, 2 y, 4 z.
struct InterruptConfig {
    uint8_t enabled = 0;  // INT_EN: OR of InterruptSource values whose events are recorded
    uint8_t routed = 0;   // INT_MSK: those of them that raise the INT pin

    // Any-, slow- and no-motion look at the change between successive accelerometer
    // samples; high-g at the acceleration itself (gravity included). All three axes by
    // default: the chip's reset value enables none, so no motion source would ever fire.
    uint8_t accel_motion_axes = 0x07;
    uint8_t accel_high_g_axes = 0x07;
    uint8_t accel_any_motion_threshold = 0x14;  // 7.81 mg per LSB at ±4 g
    uint8_t accel_any_motion_duration = 0x03;   // 0-3: fires after N + 1 samples above
    uint8_t accel_high_g_threshold = 0xC0;      // 15.63 mg per LSB at ±4 g
    uint8_t accel_high_g_duration = 0x0F;       // (N + 1) x 2 ms
    uint8_t accel_no_motion_threshold = 0x0A;   // 7.81 mg per LSB at ±4 g
    // 0-63: N + 1 s up to 15, 20 + 4 (N - 16) s up to 31, then 88 + 8 (N - 32) s; in slow-
    // motion mode, N & 3 gives the N + 1 samples above the threshold that fire.
    uint8_t accel_no_motion_duration = 0x05;
    bool accel_slow_motion = false;  // AccelNoMotion fires on slow motion instead of stillness

    uint8_t gyro_any_motion_axes = 0x07;
    uint8_t gyro_high_rate_axes = 0x07;
    uint8_t gyro_any_motion_threshold = 0x04;  // 1 dps per LSB at 2000 dps
    uint8_t gyro_any_motion_samples = 0x02;    // 0-3: 4 x (N + 1) samples above
    uint8_t gyro_any_motion_awake = 0x02;      // 0-3: awake duration, 8 x 2^N samples
    // Per axis (x, y, z): threshold 0-31, (N + 1) x 62.5 dps; hysteresis 0-3; duration
    // 0-255, (N + 1) x 2.5 ms.
    std::array<uint8_t, 3> gyro_high_rate_threshold{0x01, 0x01, 0x01};
    std::array<uint8_t, 3> gyro_high_rate_hysteresis{0, 0, 0};
    std::array<uint8_t, 3> gyro_high_rate_duration{0x19, 0x19, 0x19};
};

// A GPIO line given as "N" (its sysfs number, as /sys/class/gpio/export takes it) or as
// "LABEL:OFFSET", a line of the GPIO chip whose /sys/class/gpio/gpiochip*/label reads LABEL,
// resolved to that chip's base + OFFSET. Current kernels number sysfs GPIOs from a base of
// 512 or more, so BCM 17 of a Raspberry Pi 4 is "pinctrl-bcm2711:17" (sysfs GPIO 529).
// Empty when the text is neither form, no chip has the label, or OFFSET is not below its
// ngpio. Reads a few sysfs files; does not block otherwise.
std::optional<int> resolveGpioLine(std::string_view line);

// Severity of a driver message.
enum class LogLevel : uint8_t {
    Info = 1,
    Warning = 2,
    Error = 3,
};

// Receives every driver message: the level and the bare text (no prefix, no tag, no
// newline). The view is valid only during the call. Called from the caller's thread
// and from worker threads, sometimes with the bus lock held: it must be thread-safe
// and must not call back into the same handle.
using Logger = std::function<void(LogLevel, std::string_view)>;

// Thrown by the reading operations without a Noexcept or OrDefault suffix.
class IMUError : public std::runtime_error {
  public:
    explicit IMUError(const std::string& message);
    ~IMUError() override;
};

// A link supplied by the caller. The handle owns it and deletes it through the virtual
// destructor. Block operations cover `count` consecutive registers from the first one,
// as the chip's auto-increment does; the transport does no paging of its own. Failures
// are reported by the result, never by exceptions. After open() returned true the link
// counts as open until the driver calls close(); close() follows a successful open() only.
class Transport {
  public:
    virtual ~Transport() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool write8(uint8_t reg, uint8_t value) = 0;
    virtual bool writeLen(uint8_t reg, const uint8_t* data, uint8_t count) = 0;
    virtual bool read8(uint8_t reg, uint8_t& value) = 0;
    virtual bool readLen(uint8_t reg, uint8_t* buffer, uint8_t count) = 0;
};

namespace detail {
struct ImplAccess;
}

// Handle for one BNO055. Movable, not copyable. The workers follow the state, so a handle
// may be moved while they run. A moved-from handle holds a fresh state whose link never
// opens: every call on it fails as on a closed link (false, an empty optional, IMUError,
// zero counters), none crashes; it may also be assigned to or destroyed. The handle may be
// destroyed or move-assigned from inside one of its own worker callbacks: that worker then
// finishes its cycle and frees the state when it ends.
class BNO055 {
  public:
    // Serial settings of a UART handle. baud_rate must be 9600 or 115200 bit/s, the two
    // speeds the port is set to. timeout_s bounds every wait for a response and must lie in
    // (0, 25.5] seconds (the port's VTIME holds at most 25.5 s); the constructor refuses
    // any other rate or timeout (zero, negative, NaN, infinite, too long) with
    // std::invalid_argument rather than silently running with another value.
    struct UARTConfig {
        std::string device = "/dev/ttyUSB0";
        int32_t baud_rate = 115200;
        double timeout_s = 0.1;
        bool low_latency = false;
    };

    // The three raw sensors from one 18-byte burst: m/s², µT, rad/s.
    struct RawSensorData {
        Vector3 accel;
        Vector3 mag;
        Vector3 gyro;
    };

    // Every output from one 45-byte burst. Euler angles in radians (x roll, y pitch,
    // z heading), accelerations in m/s², field in µT, rate in rad/s, temperature in °C.
    struct AllData {
        Vector3 accel;
        Vector3 mag;
        Vector3 gyro;
        Vector3 euler;
        Vector3 linear_accel;
        Vector3 gravity;
        Quaternion quat;
        int8_t temp = 0;
    };

    // One AllData reading with the monotonic time (CLOCK_MONOTONIC, as steady_clock reads
    // it) taken as the worker hands it over, right after its transfer ended, and its number
    // in the stream: 0 for the first reading after a start, one more for each reading
    // delivered since, so a consumer that queues readings can tell order and loss.
    // `calibration` holds the chip's levels in the first reading after a start and then in
    // one reading per second (the worker reads CALIB_STAT after those transfers); it is
    // empty in the readings between and when that read failed.
    struct StampedAllData {
        AllData data;
        std::chrono::nanoseconds read_end{0};
        uint64_t sequence = 0;
        std::optional<CalibrationStatus> calibration;
    };

    using AllDataCallback = std::function<void(const AllData&)>;
    using StampedAllDataCallback = std::function<void(const StampedAllData&)>;
    using RawDataCallback = std::function<void(const RawSensorData&)>;
    // An interrupt-driven reading with the sources that fired: INT_STA as read after the
    // edge, an OR of InterruptSource values (0 when the chip reported none).
    using InterruptCallback = std::function<void(const RawSensorData&, uint8_t sources)>;

    struct Impl;

    // I2C handle on an i2c-dev device. Touches no hardware: a missing device shows at begin().
    // Throws std::invalid_argument for an address outside the device range 0x08-0x77 (the
    // bus reserves the others) and for a device path with an embedded NUL byte.
    BNO055(uint8_t address, std::string_view device);
    // UART handle speaking the chip's register protocol. Touches no hardware. Throws
    // std::invalid_argument for settings UARTConfig refuses or a device path with a NUL byte.
    explicit BNO055(const UARTConfig& config);
    // Handle on a caller-supplied link; takes ownership and leaves the caller's pointer empty.
    explicit BNO055(std::unique_ptr<Transport> transport);

    BNO055(const BNO055&) = delete;
    BNO055& operator=(const BNO055&) = delete;
    // The source keeps a fresh state that never opens its link (see above).
    BNO055(BNO055&& other) noexcept;
    // Stops this handle's workers, then takes over the source's state (and its workers).
    BNO055& operator=(BNO055&& other) noexcept;
    // Stops the workers (AllData polling, raw polling, interrupt), waiting for each to end,
    // then closes the link. From inside a callback of this handle it waits for the other
    // workers only; the calling worker releases the state once its callback has returned.
    ~BNO055();

    // --- Start-up and configuration. All block for the chip's switching times. ---

    // Detects the chip (false within about 1 s, with one error, if none answers), resets it
    // once, writes the whole recorded configuration (placement, crystal, offsets) and enters
    // `mode`. Returns as soon as the chip has booted; true only when OPR_MODE reads `mode`.
    // Throws std::invalid_argument, touching nothing, for a value that is no operating mode
    // (above NDOF, e.g. cast from a number).
    bool begin(OpMode mode);
    // Runs begin() again with the recorded mode (a software reset).
    bool reset();
    // Records and writes the operating mode; waits 7 ms (19 ms into Config). Throws
    // std::invalid_argument, touching nothing, for a value that is no operating mode.
    void setMode(OpMode mode);
    // Reads OPR_MODE unchanged; throws IMUError "Failed to get OPR_MODE".
    OpMode getMode();
    // Config mode, then suspend power; the recorded mode becomes Config.
    void enterSuspendMode();
    // Normal power, then the recorded mode again.
    void enterNormalMode();
    // These switch to Config mode, write the setting and return to the recorded mode.
    void setAxisRemap(AxisMapConfig config);
    void setAxisSign(AxisMapSign sign);
    void setExtCrystalUse(bool use_xtal);
    // Records the motion interrupts and writes them to the chip (CONFIGMODE and back, at
    // least 26 ms); begin(), a reconnection and the recovery from a chip reset write them
    // again. True when the chip reads back what was written. Throws std::invalid_argument
    // for a value outside its field (an axis mask above 7, a bit of `enabled` or `routed`
    // that is no source, ...), changing nothing.
    bool configureInterrupts(const InterruptConfig& config);
    // The motion interrupts last configured (the defaults until then).
    InterruptConfig getInterruptConfig() const;

    // --- Measurements. Callable from any thread; a successful read never allocates. ---

    Vector3 getAccelerometer();
    std::optional<Vector3> getAccelerometerNoexcept() noexcept;
    Vector3 getAccelerometerOrDefault() noexcept;
    Vector3 getMagnetometer();
    std::optional<Vector3> getMagnetometerNoexcept() noexcept;
    Vector3 getMagnetometerOrDefault() noexcept;
    Vector3 getGyroscope();
    std::optional<Vector3> getGyroscopeNoexcept() noexcept;
    Vector3 getGyroscopeOrDefault() noexcept;
    Vector3 getEulerAngles();
    std::optional<Vector3> getEulerAnglesNoexcept() noexcept;
    Vector3 getEulerAnglesOrDefault() noexcept;
    Vector3 getLinearAcceleration();
    std::optional<Vector3> getLinearAccelerationNoexcept() noexcept;
    Vector3 getLinearAccelerationOrDefault() noexcept;
    Vector3 getGravity();
    std::optional<Vector3> getGravityNoexcept() noexcept;
    Vector3 getGravityOrDefault() noexcept;
    Quaternion getQuaternion();
    std::optional<Quaternion> getQuaternionNoexcept() noexcept;
    Quaternion getQuaternionOrDefault() noexcept;
    int8_t getTemperature();
    std::optional<int8_t> getTemperatureNoexcept() noexcept;
    int8_t getTemperatureOrDefault() noexcept;
    RawSensorData getRawSensorData();
    std::optional<RawSensorData> getRawSensorDataNoexcept() noexcept;
    std::optional<AllData> getAllDataNoexcept() noexcept;

    // --- Calibration. ---

    // Reads CALIB_STAT; throws IMUError "Failed to get calibration status".
    CalibrationStatus getCalibrationStatus();
    // Read the offset block (the chip goes to Config mode and back, at least 51 ms).
    bool getSensorOffsets(OffsetBlock& block);
    bool getSensorOffsets(Offsets& offsets);
    // Write the offset block (also kept for restore after a reconnection).
    void setSensorOffsets(const OffsetBlock& block);
    void setSensorOffsets(const Offsets& offsets);
    // The calibration file holds exactly the 22 bytes of the offset block.
    bool saveCalibrationFile(std::string_view filepath);
    bool loadCalibrationFile(std::string_view filepath);
    // begin() loads this file; the AllData worker saves it once full calibration is reached.
    void enableAutoCalibration(std::string_view filepath);
    void disableAutoCalibration();

    // --- Background workers. Callbacks run on the worker thread without the bus lock. ---
    //
    // Start and stop may be called from any thread, also at the same time and from inside
    // any callback of the handle. Outside callbacks, stop waits until the worker has ended
    // (one transfer in progress plus a few milliseconds at any rate; a recovery of the
    // link in progress runs to its end first), and start first waits for a worker of the
    // kind that was told to stop. Inside a callback of the same handle neither waits for a
    // worker: stop only tells it to end, and the thread is joined by the next start, stop
    // or destruction called elsewhere. A worker stopped from its own callback may be
    // started again from that callback; the new worker gets a new thread.

    // Polls all outputs (45-byte burst) at rate_hz. The cycle starts are on a fixed grid of
    // 1 000 000 / rate_hz whole microseconds (a late wake-up is absorbed; an overrun is
    // followed at once by the next cycle and not made up). Rates above 1 MHz read back to
    // back. Throws std::invalid_argument for a rate that is not a finite number of at
    // least 1e-9 Hz. False when a worker of the kind already runs (the new callback is
    // then discarded).
    bool startAsyncReading(double rate_hz, AllDataCallback callback);
    // The same worker, with each reading stamped: the stamp is taken before the callback
    // runs, so time spent waiting to deliver (a busy consumer, an interpreter lock) does not
    // shift it. Stopped by stopAsyncReading().
    bool startStampedAsyncReading(double rate_hz, StampedAllDataCallback callback);
    void stopAsyncReading();
    // The same for the raw sensors (18-byte burst).
    bool startRawAsyncReading(double rate_hz, RawDataCallback callback);
    void stopRawAsyncReading();
    // Reads the raw sensors after each rising edge of sysfs GPIO `gpio_pin` (every 10 ms
    // over an opened injected Transport). The pin is unexported at stop only if this worker
    // exported it. If the pin's value file disappears, the worker logs one error and ends.
    bool startInterruptDrivenReading(int gpio_pin, RawDataCallback callback);
    // The same on a line given as resolveGpioLine() takes it ("529", "pinctrl-bcm2711:17"),
    // handing each reading with the sources that fired. After each edge the worker reads
    // INT_STA and writes RST_INT, as it does for startInterruptDrivenReading: the chip's
    // INT pin stays high until then, and rises again only for the next event. False when
    // an interrupt worker already runs, or when the line cannot be resolved (logged).
    bool startInterruptReading(std::string_view gpio_line, InterruptCallback callback);
    void stopInterruptDrivenReading();

    // --- Inspection: attach to a running chip, raw registers, health, self-test. ---

    // Opens the link and takes over the chip as it runs, without resetting it: checks
    // CHIP_ID, returns the chip to page 0 if it was left on page 1, and records its
    // operating mode, axis placement and clock source as the handle's configuration (what
    // the offset operations return to and a reconnection restores). False when the link
    // cannot be opened, no chip answers, or CHIP_ID is not 0xA0. Blocks for a few transfers.
    bool attach();
    // Starts a chip in `mode` without resetting it: attach(), then, in CONFIGMODE, the unit
    // selection the readings assume and the switch into `mode` (read back). The offsets,
    // the placement and the clock source stay as the chip holds them, and the offsets are
    // recorded so that a reconnection restores them. For a chip just powered on, or left in
    // CONFIGMODE after its calibration profile was written. False when attach() fails or
    // the chip does not run in `mode` afterwards.
    bool takeOver(OpMode mode);
    // Reads `count` consecutive registers from `first` on `page` into `buffer`; false when
    // the read failed (the buffer is then unspecified) or the range passes 0xFF. Page 1 is
    // read with the bus lock held from selecting the page until page 0 is selected again,
    // so no other reader of this handle ever sees page-1 bytes, and the chip stays in its
    // mode. Callable from any thread.
    bool readRegisters(RegisterPage page, uint8_t first, uint8_t* buffer, std::size_t count);
    // The identification registers; empty when the read failed.
    std::optional<ChipRevision> getChipRevisionNoexcept() noexcept;
    // SYS_STATUS, SYS_ERR, ST_RESULT and SYS_CLK_STATUS; empty when the read failed.
    std::optional<SystemStatus> getSystemStatusNoexcept() noexcept;
    // Runs the chip's built-in self-test: CONFIGMODE, the self-test trigger, a wait until
    // SYS_STATUS leaves "executing self-test" (at most about 2 s, and no longer than one
    // failed read when the chip does not answer), the result, then the recorded mode again.
    // Empty when the result could not be read.
    std::optional<SystemStatus> runSelfTest();

    // --- Diagnostics and logging. ---

    // Copy of the failure counters, taken under the bus lock (waits for a recovery in progress).
    Diagnostics getDiagnostics() const;
    // The watch for frozen outputs (on by default): after begin(), in an operating mode,
    // raw sensor outputs that stay bit-identical over 20 samples at least 50 ms apart (a
    // working chip's noise changes them) are logged, counted in the diagnostics and answered
    // by a reset that restores the recorded configuration and the offsets the chip held; the
    // reading that found them is not delivered. Turn it off for a source whose outputs are
    // legitimately constant (a test fixture with fixed output bytes).
    void setFrozenOutputWatch(bool enabled) noexcept;
    bool frozenOutputWatch() const noexcept;
    // Replaces the logger; an empty one brings back the standard-error line. Repeated lines
    // are folded per logger: the new one gets the next line of every kind at once, and the
    // counts of copies not yet written go to the one replaced, from this call. May be
    // called while workers run; a line already on its way may still reach the old logger.
    void setLogger(Logger logger);

  private:
    friend struct detail::ImplAccess;
    explicit BNO055(std::unique_ptr<Impl> state) noexcept;
    std::unique_ptr<Impl> impl;
};

// Roll, pitch and heading in degrees (heading in [0, 360)) from a quaternion.
Vector3 toEulerDegrees(const Quaternion& q) noexcept;

// --- Magnetic disturbance: is the field the chip measures still the Earth's? ---
//
// Near motors, steel and power lines the magnetometer measures the Earth's field plus
// another one, and the fused heading follows the sum while every calibration level still
// reads 3. MagneticDisturbanceCheck watches the field of each reading: its strength, and
// its dip (the angle by which it points below the horizontal, found with gravity), against
// what it learned while the magnetometer was calibrated.

// Why a check judged a reading as it did.
enum class MagneticCause : uint8_t {
    None = 0,               // the field is the Earth's as far as the check can tell
    NoField = 1,            // the reading holds no field (a mode without magnetometer): not judged
    NotCalibrated = 2,      // the magnetometer's calibration level is below 3: not judged
    OutsideEarthRange = 3,  // nothing learned yet, and the strength is not an Earth's field
    StrengthChanged = 4,    // the strength differs from the one learned
    DipChanged = 5,         // the dip differs from the one learned
};

// What a check found in one reading.
struct MagneticDisturbance {
    // The flag: the field failed the check for a while (see MagneticDisturbanceCheck).
    bool disturbed = false;
    // This reading failed the check (the flag rises once readings have failed for a while).
    bool failed = false;
    // While disturbed, what the failing readings showed (the latest of them); otherwise what
    // this reading showed (a failing cause here means "failing, not for long enough yet").
    MagneticCause cause = MagneticCause::None;
    float field_ut = 0.0f;  // strength of this reading's field, µT
    // The strength learned while the magnetometer was calibrated; empty until then.
    std::optional<float> reference_ut;
    // Dip of this reading's field in degrees, positive below the horizontal (about 63 in
    // central Europe); empty without a gravity direction (see update()).
    std::optional<float> dip_deg;
    std::optional<float> reference_dip_deg;  // the dip learned; empty until then
    // A short fixed text for `cause` (static storage, never freed); "" for None.
    const char* reason = "";
};

// One line for people: "field 74.7 µT, learned 44.7 µT", "dip 48.2°, learned 63.4°",
// "field 12.0 µT, outside the Earth's 22-67 µT", "no disturbance", ...; "clearing: " goes
// before it while the flag is up but the reading passes. Allocates the string.
std::string magneticDisturbanceText(const MagneticDisturbance& finding);

// The inputs of one check, in the units of the readings.
struct MagneticSample {
    Vector3 field;    // µT
    Vector3 gravity;  // m/s², the fused gravity; zero in modes without fusion
    Vector3 accel;    // m/s², the accelerometer; zero when not read
    Vector3 rate;     // rad/s, the gyroscope; zero when not read
};

// Judges the magnetic field of each reading, fed one at a time in time order.
//
// A reading fails when, with a reference learned, its strength is more than
// kStrengthToleranceUt from the reference or its dip more than kDipToleranceDeg (plus the
// turn in one magnetometer period, 0.1 s, at the gyroscope's rate) from the reference; before a
// reference exists, when its strength lies outside the Earth's kEarthMinUt..kEarthMaxUt.
// The flag rises once readings have failed for Timing::rise without a passing one between,
// and falls once they have passed for Timing::fall. Readings whose magnetometer is not
// calibrated (level below 3), or which hold no field, are not judged and lower the flag.
//
// The reference forms from the first second of readings that pass, with the magnetometer
// at level 3, and agree with each other within the tolerances; then it follows passing
// readings slowly (time constant one minute), so that a slow change of place or
// temperature does not raise the flag. It never learns from a failing reading or while the
// flag is up. Learn it in a clean place: a disturbance present from the start is taken for
// the Earth's field unless it puts the strength outside the Earth's range.
//
// What it cannot see: a disturbance across the field's direction that leaves strength and
// dip within the tolerances still turns the heading (10 µT to the east of a 20 µT
// horizontal field turns it by about 27 degrees).
//
// Not synchronised: use one check per consumer thread, or guard it. update() does not
// allocate and never throws.
class MagneticDisturbanceCheck {
  public:
    // The Earth's field is 22-67 µT everywhere at the surface (about 25 at the magnetic
    // equator near South America, 65 near the magnetic poles).
    static constexpr float kEarthMinUt = 22.0f;
    static constexpr float kEarthMaxUt = 67.0f;
    // The magnetometer's noise is 0.3-0.6 µT rms per axis (datasheet, typical), so the
    // strength of a still chip's field scatters by at most about 0.6 µT rms: 6 µT is ten
    // times that, and leaves room for the few µT by which a calibrated real part's strength
    // still changes with its orientation. An extra 30 µT changes the strength of a 45 µT
    // field by +30 along it, -30 against it and +9 across it.
    static constexpr float kStrengthToleranceUt = 6.0f;
    // The dip of a still chip scatters by the field's noise across its direction over its
    // strength (0.6 / 22 µT at worst: 1.6 degrees rms) and the accelerometer's 1.2 mg
    // (0.07 degrees): 8 degrees is five times the worst of that. An extra 30 µT across a
    // 45 µT field with a 63 degree dip turns the dip by 15 to 34 degrees.
    static constexpr float kDipToleranceDeg = 8.0f;

    struct Timing {
        // Readings fail this long before the flag rises: a single noisy reading never
        // raises it, and at the fusion's 20 Hz magnetometer rate it takes 6 samples.
        std::chrono::nanoseconds rise{std::chrono::milliseconds(300)};
        // Readings pass this long before the flag falls.
        std::chrono::nanoseconds fall{std::chrono::seconds(1)};
    };

    MagneticDisturbanceCheck() = default;
    // Zero times judge each reading alone: for a single reading, e.g. a one-shot read.
    explicit MagneticDisturbanceCheck(Timing timing) : timing_(timing) {}

    // `calibration`: the levels read with this reading, or empty when none were read with
    // it (the last levels given then stay in force; with none ever given the check never
    // learns a reference and judges the Earth's range only). `time`: when the reading was
    // taken, on any monotonic clock (StampedAllData::read_end). The dip uses the fused
    // gravity when the reading has one, else the accelerometer when its magnitude is within
    // 3 % of 1 g (no other acceleration to speak of).
    MagneticDisturbance update(const MagneticSample& sample,
                               std::optional<CalibrationStatus> calibration,
                               std::chrono::nanoseconds time) noexcept;
    MagneticDisturbance update(const BNO055::AllData& reading,
                               std::optional<CalibrationStatus> calibration,
                               std::chrono::nanoseconds time) noexcept;
    MagneticDisturbance update(const BNO055::RawSensorData& reading,
                               std::optional<CalibrationStatus> calibration,
                               std::chrono::nanoseconds time) noexcept;
    // What the last update() returned (nothing judged before the first).
    const MagneticDisturbance& result() const noexcept { return result_; }
    // Forgets the references, the levels and the flag, as a new check.
    void reset() noexcept;

  private:
    // A value learned from agreeing readings, then followed slowly.
    struct Reference {
        double mean = 0.0;
        long count = 0;
        std::chrono::nanoseconds since{0};
        std::chrono::nanoseconds last{0};
        bool established = false;
    };
    static void learn(Reference& reference, double value, double tolerance,
                      std::chrono::nanoseconds time) noexcept;

    Timing timing_{};
    Reference strength_{};
    Reference dip_{};
    std::optional<CalibrationStatus> calibration_;
    std::optional<std::chrono::nanoseconds> failing_since_;
    std::optional<std::chrono::nanoseconds> passing_since_;
    std::optional<std::chrono::nanoseconds> last_time_;
    bool disturbed_ = false;
    MagneticCause flag_cause_ = MagneticCause::None;
    MagneticDisturbance result_{};
};

}  // namespace tarvik
