// SPDX-License-Identifier: MIT
// The link to the chip: opening the three kinds (injected Transport, UART, i2c-dev), pacing
// the tries of a device file that is gone, dropping the link, and one transfer attempt
// without retry.
//
// The chip's UART register protocol, one request answered by one response:
//
//   read request   AA 01 <reg> <n>                 read response  BB <n> <n data bytes>
//   write request  AA 00 <reg> <n> <n data bytes>  write response EE <status>, 01 = written
//
// A read is accepted only when its header is exactly BB <n>, a write only when the answer is
// exactly EE 01: a BB with another length may be the answer to an earlier request, and its
// bytes are not the registers asked for. Any other status, length or start byte fails the
// attempt; the status is kept so the retry warning can name it (WRONG_START_BYTE,
// BUS_OVER_RUN_ERROR, ...). A write that resets the chip gets no status at all. The framing, and
// how the line is brought back in step after a broken answer, live in uart_protocol and uart_line.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include "bno055_impl.hpp"

namespace tarvik {

namespace {

// VTIME counts tenths of a second in one byte; 0 would make reads return at once.
constexpr double VTIME_MIN_TENTHS = 1.0;
constexpr double VTIME_MAX_TENTHS = 255.0;
cc_t vtimeTenths(double timeout_s) {
    const double tenths = std::trunc(timeout_s * 10.0);
    if (std::isnan(tenths)) {
        return static_cast<cc_t>(VTIME_MIN_TENTHS);
    }
    return static_cast<cc_t>(std::clamp(tenths, VTIME_MIN_TENTHS, VTIME_MAX_TENTHS));
}

speed_t lineSpeed(int32_t baud_rate) {
    constexpr int32_t SLOW_BAUD = 9600;
    return baud_rate == SLOW_BAUD ? B9600 : B115200;
}

// Register read as one combined transaction: write the address, then read, without a
// stop in between, so no other bus master can move the chip's address pointer.
bool i2cRead(int fd, uint8_t address, uint8_t reg, uint8_t* buffer, uint8_t len) {
    std::array<i2c_msg, 2> messages{};
    messages[0].addr = address;
    messages[0].flags = 0;
    messages[0].len = 1;
    messages[0].buf = &reg;
    messages[1].addr = address;
    messages[1].flags = I2C_M_RD;
    messages[1].len = len;
    messages[1].buf = buffer;
    i2c_rdwr_ioctl_data transfer{messages.data(), static_cast<__u32>(messages.size())};
    return ::ioctl(fd, I2C_RDWR, &transfer) >= 0;
}

// Register write: the address followed by the data in one write to the slave set at open.
bool i2cWrite(int fd, uint8_t reg, const uint8_t* data, uint8_t len) {
    std::array<uint8_t, 1 + UINT8_MAX> frame{reg};
    std::copy(data, data + len, frame.begin() + 1);
    const std::size_t size = 1 + static_cast<std::size_t>(len);
    return ::write(fd, frame.data(), size) == static_cast<ssize_t>(size);
}

// Paces the next try after an open that failed with `error` (open_pacing.hpp).
void paceAfterFailedOpen(BNO055::Impl& impl, int error) {
    if (detail::OpenPacing::isMissing(error)) {
        impl.open_pacing.missed(impl.clock->now());
    } else {
        impl.open_pacing.found();
    }
}

}  // namespace

bool BNO055::Impl::open_i2c() {
    // A device file that was missing moments ago is not tried again before its time.
    if (fd < 0 && !transport && clock->now() < open_pacing.nextTry()) {
        return false;
    }
    return openLinkNow();
}

bool BNO055::Impl::openLinkNow() {
    if (fd >= 0) {
        return true;
    }
    if (transport) {
        if (!transport->open()) {
            return false;
        }
        fd = TRANSPORT_OPEN_MARKER;
        return true;
    }
    if (use_uart) {
        // Blocking descriptor: reads are bounded by VMIN 0 / VTIME and by poll.
        fd = ::open(uart_config.device.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
        if (fd < 0) {
            paceAfterFailedOpen(*this, errno);
            log(LogLevel::Error, "Failed to open UART port: ", uart_config.device);
            return false;
        }
        open_pacing.found();
        termios tty{};
        bool configured = ::tcgetattr(fd, &tty) == 0;
        if (configured) {
            const speed_t speed = lineSpeed(uart_config.baud_rate);
            ::cfsetospeed(&tty, speed);
            ::cfsetispeed(&tty, speed);
            tty.c_cc[VMIN] = 0;
            tty.c_cc[VTIME] = vtimeTenths(uart_config.timeout_s);
            // Binary frames: no flow control and no input translation. A terminal's default
            // CR-to-NL mapping would turn a data byte 0x0D into 0x0A, and stripping would
            // clear bit 7 of the 0xBB and 0xEE headers.
            tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                                                  IGNCR | ICRNL | IXON | IXANY | IXOFF);
            tty.c_oflag = 0;
            tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB | CRTSCTS);
            tty.c_cflag |= CS8 | CREAD | CLOCAL;
            tty.c_lflag = 0;
            configured = ::tcsetattr(fd, TCSANOW, &tty) == 0;
        }
        if (!configured) {
            ::close(fd);
            fd = -1;
            return false;
        }
        if (uart_config.low_latency) {
            // Without it the serial driver may hold received bytes for several milliseconds.
            serial_struct serial{};
            if (::ioctl(fd, TIOCGSERIAL, &serial) < 0) {
                log(LogLevel::Warning,
                    "Failed to enable UART Low Latency mode (TIOCGSERIAL failed).");
            } else {
                serial.flags |= ASYNC_LOW_LATENCY;
                ::ioctl(fd, TIOCSSERIAL, &serial);
                log(LogLevel::Info, "UART Low Latency mode enabled via TIOCSSERIAL.");
            }
        }
        return true;
    }
    fd = ::open(i2c_device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        paceAfterFailedOpen(*this, errno);
        log(LogLevel::Error, "Failed to open I2C device: ", i2c_device);
        return false;
    }
    open_pacing.found();
    if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(i2c_address)) < 0) {
        log(LogLevel::Error, "Failed to set I2C slave address");
        ::close(fd);
        fd = -1;
        return false;
    }
    return true;
}

void BNO055::Impl::awaitOpenTry() {
    const std::chrono::nanoseconds next_try = open_pacing.nextTry();
    const std::chrono::nanoseconds now = clock->now();
    if (next_try <= now) {
        return;
    }
    if (detail::WakeSignal* stop = detail::stopSignalOfThisThread()) {
        clock->waitUntil(next_try, *stop);
    } else {
        sleepFor(next_try - now);
    }
}

void BNO055::Impl::dropLink() {
    if (fd < 0) {
        return;
    }
    if (transport) {
        transport->close();
    } else {
        ::close(fd);
    }
    fd = -1;
}

bool BNO055::Impl::attemptRead(uint8_t reg, uint8_t* buffer, uint8_t len) {
    if (transport) {
        return transport->readLen(reg, buffer, len);
    }
    if (fd < 0) {
        return false;
    }
    if (use_uart) {
        return uart_line.read(fd, reg, buffer, len,
                              uart::lineTiming(uart_config.baud_rate, uart_config.timeout_s));
    }
    return i2cRead(fd, i2c_address, reg, buffer, len);
}

bool BNO055::Impl::attemptWrite(uint8_t reg, const uint8_t* data, uint8_t len) {
    if (transport) {
        return transport->writeLen(reg, data, len);
    }
    if (fd < 0) {
        return false;
    }
    if (use_uart) {
        return uart_line.write(fd, reg, data, len,
                               uart::lineTiming(uart_config.baud_rate, uart_config.timeout_s));
    }
    return i2cWrite(fd, reg, data, len);
}

void BNO055::Impl::logUartStatus(std::optional<uint8_t> status) const {
    if (!status) {
        return;
    }
    constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";
    constexpr int NIBBLE = 4;
    constexpr uint8_t LOW_NIBBLE = 0x0F;
    std::string text = "UART status 0x";
    text += HEX_DIGITS[*status >> NIBBLE];
    text += HEX_DIGITS[*status & LOW_NIBBLE];
    log(LogLevel::Warning, text + ": ", uart::statusName(*status));
}

bool BNO055::Impl::uartBusyWithOtherTraffic() const {
    std::lock_guard<std::mutex> lock(bus_mutex);
    return use_uart && !transport && uart_line.busyWithOtherTraffic();
}

bool BNO055::Impl::attemptRead8(uint8_t reg, uint8_t& out) {
    if (transport) {
        return transport->read8(reg, out);
    }
    return attemptRead(reg, &out, 1);
}

bool BNO055::Impl::attemptWrite8(uint8_t reg, uint8_t value) {
    if (transport) {
        return transport->write8(reg, value);
    }
    return attemptWrite(reg, &value, 1);
}

}  // namespace tarvik
