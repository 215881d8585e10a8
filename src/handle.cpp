// SPDX-License-Identifier: MIT
// Construction, moving and destruction of a handle; the diagnostics snapshot and the logger.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "bno055_impl.hpp"

namespace tarvik {

namespace {

// 7-bit addresses 0x00-0x07 and 0x78-0x7F are reserved by the I2C bus itself (general
// call, CBUS, high-speed master codes, 10-bit addressing); no device answers there, so a
// handle for one would only spend its whole recovery budget on silence.
constexpr uint8_t FIRST_DEVICE_ADDRESS = 0x08;
constexpr uint8_t LAST_DEVICE_ADDRESS = 0x77;

// The line speeds the port is really set to.
constexpr int32_t SLOW_BAUD = 9600;
constexpr int32_t FAST_BAUD = 115200;

// Every wait for a response byte is bounded by the timeout; the port's VTIME holds at most
// 255 tenths of a second.
constexpr double LONGEST_UART_TIMEOUT_S = 25.5;

std::string hexByte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

// "0.1", "inf", "nan", "-2".
std::string shortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The system would silently use only the part of the path before a NUL byte and open
// another device than the one named.
std::string devicePath(std::string_view path, const char* what) {
    if (path.find('\0') != std::string_view::npos) {
        throw std::invalid_argument(std::string(what) + " device path contains a NUL byte");
    }
    return std::string(path);
}

uint8_t deviceAddress(uint8_t address) {
    if (address < FIRST_DEVICE_ADDRESS || address > LAST_DEVICE_ADDRESS) {
        throw std::invalid_argument("I2C address " + hexByte(address) +
                                    " is outside the device range 0x08-0x77");
    }
    return address;
}

BNO055::UARTConfig checkedUartConfig(const BNO055::UARTConfig& config) {
    BNO055::UARTConfig checked = config;
    checked.device = devicePath(config.device, "UART");
    if (config.baud_rate != SLOW_BAUD && config.baud_rate != FAST_BAUD) {
        throw std::invalid_argument("UART baud rate " + std::to_string(config.baud_rate) +
                                    " is not supported: use 9600 or 115200");
    }
    // Written so that NaN fails the test too.
    if (!(config.timeout_s > 0.0 && config.timeout_s <= LONGEST_UART_TIMEOUT_S)) {
        throw std::invalid_argument(
            "UART timeout_s must be above 0 and at most 25.5 seconds, got " +
            shortNumber(config.timeout_s));
    }
    return checked;
}

}  // namespace

IMUError::IMUError(const std::string& message) : std::runtime_error(message) {}
IMUError::~IMUError() = default;

bool CalibrationStatus::isFullyCalibrated() const {
    constexpr uint8_t FULL = 3;
    return sys == FULL && gyro == FULL && accel == FULL && mag == FULL;
}

// Construction touches no hardware: a missing device shows only when the link is opened.
// Arguments that can never name a working link are refused here, before anything exists.
BNO055::BNO055(uint8_t address, std::string_view device) {
    const uint8_t checked_address = deviceAddress(address);
    std::string checked_device = devicePath(device, "I2C");
    impl = std::make_unique<Impl>();
    impl->i2c_address = checked_address;
    impl->i2c_device = std::move(checked_device);
}

BNO055::BNO055(const UARTConfig& config) {
    UARTConfig checked = checkedUartConfig(config);
    impl = std::make_unique<Impl>();
    impl->use_uart = true;
    impl->uart_config = std::move(checked);
}

BNO055::BNO055(std::unique_ptr<Transport> transport) : impl(std::make_unique<Impl>()) {
    impl->transport = std::move(transport);
}

BNO055::BNO055(std::unique_ptr<Impl> state) noexcept : impl(std::move(state)) {}

// The source is left a fresh state of its own rather than none, so that a call on it fails
// like any call on a closed link instead of following a null pointer.
BNO055::BNO055(BNO055&& other) noexcept : impl(std::exchange(other.impl, Impl::unlinked())) {}

BNO055& BNO055::operator=(BNO055&& other) noexcept {
    if (this != &other) {
        std::unique_ptr<Impl> fresh = Impl::unlinked();
        Impl::retire(impl);
        impl = std::exchange(other.impl, std::move(fresh));
    }
    return *this;
}

// The workers end in the destructor's body, while the state is whole and still reachable
// through the handle (a callback that stops another worker meanwhile finds it).
BNO055::~BNO055() { Impl::retire(impl); }

namespace {

// The link of a moved-from handle. It never opens, and the driver calls nothing else on
// a link that is not open.
class NeverOpeningLink final : public Transport {
  public:
    bool open() override { return false; }
    void close() override {}
    bool write8(uint8_t, uint8_t) override { return false; }
    bool writeLen(uint8_t, const uint8_t*, uint8_t) override { return false; }
    bool read8(uint8_t, uint8_t&) override { return false; }
    bool readLen(uint8_t, uint8_t*, uint8_t) override { return false; }
};

}  // namespace

std::unique_ptr<BNO055::Impl> BNO055::Impl::unlinked() {
    auto state = std::make_unique<Impl>();
    state->transport = std::make_unique<NeverOpeningLink>();
    return state;
}

BNO055::Impl::~Impl() {
    // Normally retire() has ended every worker already. A state left to its own worker
    // (destroyed from inside a callback) still has the other workers' threads to join.
    joinAllWorkerThreads();
    dropLink();
    // The last counts of repeated messages, which would otherwise wait for a next message.
    flushLogRepeats();
}

Diagnostics BNO055::getDiagnostics() const {
    std::lock_guard<std::mutex> lock(impl->bus_mutex);
    return impl->diagnostics;
}

void BNO055::setLogger(Logger logger) { impl->replaceLogger(std::move(logger)); }

}  // namespace tarvik
