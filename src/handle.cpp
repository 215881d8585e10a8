// Construction, moving and destruction of a handle; the diagnostics snapshot and the logger.
#include <mutex>
#include <utility>

#include "bno055_impl.hpp"

namespace tarvik {

IMUError::IMUError(const std::string& message) : std::runtime_error(message) {}
IMUError::~IMUError() = default;

bool CalibrationStatus::isFullyCalibrated() const {
    constexpr uint8_t FULL = 3;
    return sys == FULL && gyro == FULL && accel == FULL && mag == FULL;
}

// Construction touches no hardware: a missing device shows only when the link is opened.
BNO055::BNO055(uint8_t address, std::string_view device) : impl(std::make_unique<Impl>()) {
    impl->i2c_address = address;
    impl->i2c_device = std::string(device);
}

BNO055::BNO055(const UARTConfig& config) : impl(std::make_unique<Impl>()) {
    impl->use_uart = true;
    impl->uart_config = config;
}

BNO055::BNO055(std::unique_ptr<Transport> transport) : impl(std::make_unique<Impl>()) {
    impl->transport = std::move(transport);
}

BNO055::BNO055(BNO055&& other) noexcept = default;

BNO055& BNO055::operator=(BNO055&& other) noexcept {
    if (this != &other) {
        // Take over the source's state first; the state held before dies with `previous`.
        std::unique_ptr<Impl> previous = std::exchange(impl, std::move(other.impl));
    }
    return *this;
}

BNO055::~BNO055() = default;

BNO055::Impl::~Impl() {
    // The workers read through the link, so they stop before it closes.
    stopWorker(async_running, async_thread);
    stopWorker(raw_async_running, raw_async_thread);
    stopWorker(irq_running, irq_thread);
    dropLink();
}

Diagnostics BNO055::getDiagnostics() const {
    std::lock_guard<std::mutex> lock(impl->bus_mutex);
    return impl->diagnostics;
}

void BNO055::setLogger(Logger logger) { impl->logger = std::move(logger); }

}  // namespace tarvik
