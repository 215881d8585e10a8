// A register-level model of the BNO055, written from the chip's documented behaviour and
// independent of the driver: it shares no header or constant with it, so a wrong register
// in one cannot hide in the other.
//
// Two faces, as sensor emulators usually have:
//   - the bus face (read/write of consecutive registers), used by the in-process Transport
//     adapter, the UART pty face and the i2c-dev FUSE face;
//   - the control face, used by tests and by bno055-sim: motion, exact output bytes,
//     calibration levels, faults, the interrupt line, and the transaction log.
// Every member function is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bno055sim {

// Time as the chip sees it. Tests hand in a virtual clock shared with the driver.
using TimeSource = std::function<std::chrono::nanoseconds()>;
TimeSource steadyTimeSource();

struct ChipOptions {
    uint8_t i2c_address = 0x28;
    // How long the chip ignores the bus after a reset (power-on counts as done at creation).
    // The default is shorter than the driver's post-reset wait; the datasheet's typical is 650 ms.
    std::chrono::milliseconds boot_time{400};
    // Calibration levels start at 3 instead of climbing from 0.
    bool calibrated = false;
    // Time each calibration level takes to climb by one step.
    std::chrono::milliseconds calibration_step{1000};
    // Seed for the random share of failing transfers.
    uint64_t seed = 1;
    // UART quirks of a real chip: a write of RST_SYS is answered with no status, and a
    // request that follows an error status too closely is answered 0xEE 0x07 (bus overrun).
    bool realistic_uart = false;
};

// Outcome of one bus transfer. Faces map these onto their own wire: I2C answers every
// non-Ok result with a NAK (EREMOTEIO); UART sends the matching broken response.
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
    bool answer = true;     // false: the chip sends nothing at all (realistic RST_SYS write)
};

// A fault to inject into the next transfers.
struct Fault {
    BusResult result = BusResult::Nak;
    uint8_t status = 0x07;
    enum class Applies { Any, Reads, Writes } applies = Applies::Any;
};

struct FaultCounts {
    uint64_t injected = 0;  // transfers that failed because of an injected fault
    uint64_t silent = 0;    // transfers not answered because the chip was silent or booting
    uint64_t resets = 0;    // software resets (SYS_TRIGGER RST_SYS) and spontaneous resets
};

enum class TransferKind { Read, Write };

// One entry of the transaction log.
struct Transaction {
    std::chrono::nanoseconds time{};  // from the chip's time source
    TransferKind kind = TransferKind::Read;
    uint8_t page = 0;
    uint8_t reg = 0;
    std::vector<uint8_t> data;  // bytes written, or bytes returned by a read
    BusResult result = BusResult::Ok;
};

// Motion of the modelled body: orientation as a rotation at a constant rate, plus linear
// acceleration, in SI units. The chip's outputs are derived from it with its encodings.
struct Motion {
    double roll_rate_dps = 0.0;
    double pitch_rate_dps = 0.0;
    double heading_rate_dps = 0.0;
    double linear_accel_x = 0.0;
    double linear_accel_y = 0.0;
    double linear_accel_z = 0.0;
};

class VirtualChip {
  public:
    explicit VirtualChip(ChipOptions options = {}, TimeSource time = steadyTimeSource());
    ~VirtualChip();
    VirtualChip(const VirtualChip&) = delete;
    VirtualChip& operator=(const VirtualChip&) = delete;

    // --- bus face ---
    const ChipOptions& options() const;
    // `n` consecutive registers from `reg` on the current page (auto-increment).
    BusReply read(uint8_t reg, uint8_t* out, std::size_t n);
    BusReply write(uint8_t reg, const uint8_t* data, std::size_t n);

    // --- control face: state ---
    // Register value as it stands (page 0 or 1), without logging or side effects.
    uint8_t peek(uint8_t page, uint8_t reg) const;
    // Sets a register directly (no side effects, not logged).
    void poke(uint8_t page, uint8_t reg, uint8_t value);
    // Freezes output registers 0x08..0x34 at the given bytes from `reg` on, so tests can
    // check decoding against datasheet encodings. unfreezeOutputs() returns to the motion model.
    void setOutputBytes(uint8_t reg, const std::vector<uint8_t>& bytes);
    void unfreezeOutputs();
    void setMotion(const Motion& motion);
    // Orientation as a unit quaternion (w, x, y, z), applied at the current time.
    void setOrientation(double w, double x, double y, double z);
    void setTemperature(int8_t celsius);
    // CALIB_STAT levels; they then keep climbing unless `hold` is set.
    void setCalibrationLevels(uint8_t sys, uint8_t gyro, uint8_t accel, uint8_t mag, bool hold = true);
    // Resets the chip now, as a brown-out would: registers to power-on values, then booting.
    void resetNow();
    bool booting() const;

    // --- control face: faults ---
    void failNext(int count, Fault fault = {});
    // Each transfer fails with probability `share` (0 disables).
    void setFaultRate(double share, Fault fault = {});
    // A silent chip answers nothing (I2C NAK, UART no response) until made talkative again.
    void setSilent(bool silent);
    // Link presence: while absent the device file / adapter cannot be opened.
    void setLinkPresent(bool present);
    bool linkPresent() const;
    FaultCounts faultCounts() const;

    // --- control face: interrupt line (no data-ready interrupt: motion events only) ---
    // Called on every rising edge of INT.
    void setInterruptListener(std::function<void()> listener);
    void pulseInterrupt();

    // --- transaction log ---
    std::vector<Transaction> transactions() const;
    void clearTransactions();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bno055sim
