// The link to the chip: opening the three kinds (injected Transport, UART, i2c-dev),
// dropping it, and one transfer attempt without retry.
//
// The chip's UART register protocol, one request answered by one response:
//
//   read request   AA 01 <reg> <n>                 read response  BB <n> <n data bytes>
//   write request  AA 00 <reg> <n> <n data bytes>  write response EE <status>, 01 = written
//
// A read is accepted only when its header is exactly BB <n>, a write only when the answer is
// exactly EE 01. Any other status, length or start byte is a failed attempt: the chip uses
// the EE frame for every kind of error (bus overrun, wrong start byte, ...), so the driver
// gives no other status a meaning and simply tries again.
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
#include <cmath>

#include "bno055_impl.hpp"

namespace tarvik {

namespace {

// VTIME counts tenths of a second in one byte; 0 would make reads return at once.
constexpr double VTIME_MIN_TENTHS = 1.0;
constexpr double VTIME_MAX_TENTHS = 255.0;
// The poll limit never drops to 0 (no wait at all) and never exceeds what VTIME expresses.
constexpr double POLL_MIN_MS = 1.0;
constexpr double POLL_MAX_MS = VTIME_MAX_TENTHS * 100.0;

cc_t vtimeTenths(double timeout_s) {
    const double tenths = std::trunc(timeout_s * 10.0);
    if (std::isnan(tenths)) {
        return static_cast<cc_t>(VTIME_MIN_TENTHS);
    }
    return static_cast<cc_t>(std::clamp(tenths, VTIME_MIN_TENTHS, VTIME_MAX_TENTHS));
}

int pollLimitMs(double timeout_s) {
    const double ms = std::trunc(timeout_s * 1000.0);
    if (std::isnan(ms)) {
        return static_cast<int>(POLL_MIN_MS);
    }
    return static_cast<int>(std::clamp(ms, POLL_MIN_MS, POLL_MAX_MS));
}

speed_t lineSpeed(int32_t baud_rate) {
    constexpr int32_t SLOW_BAUD = 9600;
    return baud_rate == SLOW_BAUD ? B9600 : B115200;
}

// Waits for exactly `count` bytes, each poll bounded by `limit_ms`. A timeout, an
// interrupted poll, an error or end of file fails the wait.
bool receiveExactly(int fd, uint8_t* out, std::size_t count, int limit_ms) {
    std::size_t received = 0;
    while (received < count) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, limit_ms) <= 0) {
            return false;
        }
        const ssize_t n = ::read(fd, out + received, count - received);
        if (n <= 0) {
            return false;
        }
        received += static_cast<std::size_t>(n);
    }
    return true;
}

// A response that arrived after its request had been given up would otherwise be taken
// as the answer to the next request, and every later answer would be one behind.
bool sendRequest(int fd, const uint8_t* frame, std::size_t size) {
    ::tcflush(fd, TCIFLUSH);
    const ssize_t n = ::write(fd, frame, size);
    return n == static_cast<ssize_t>(size);
}

bool uartRead(int fd, uint8_t reg, uint8_t* buffer, uint8_t len, int limit_ms) {
    const std::array<uint8_t, uart::HEADER_LEN> request{uart::START, uart::OP_READ, reg, len};
    if (!sendRequest(fd, request.data(), request.size())) {
        return false;
    }
    std::array<uint8_t, uart::RESPONSE_HEADER_LEN> header{};
    if (!receiveExactly(fd, header.data(), header.size(), limit_ms)) {
        return false;
    }
    if (header[0] != uart::READ_RESPONSE || header[1] != len) {
        return false;
    }
    return receiveExactly(fd, buffer, len, limit_ms);
}

bool uartWrite(int fd, uint8_t reg, const uint8_t* data, uint8_t len, int limit_ms) {
    std::array<uint8_t, uart::HEADER_LEN + UINT8_MAX> request{uart::START, uart::OP_WRITE, reg,
                                                              len};
    std::copy(data, data + len, request.begin() + uart::HEADER_LEN);
    if (!sendRequest(fd, request.data(), uart::HEADER_LEN + len)) {
        return false;
    }
    std::array<uint8_t, uart::RESPONSE_HEADER_LEN> status{};
    if (!receiveExactly(fd, status.data(), status.size(), limit_ms)) {
        return false;
    }
    return status[0] == uart::STATUS_RESPONSE && status[1] == uart::STATUS_WRITE_SUCCESS;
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

}  // namespace

bool BNO055::Impl::open_i2c() {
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
            log(LogLevel::Error, "Failed to open UART port: ", uart_config.device);
            return false;
        }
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
        log(LogLevel::Error, "Failed to open I2C device: ", i2c_device);
        return false;
    }
    if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(i2c_address)) < 0) {
        log(LogLevel::Error, "Failed to set I2C slave address");
        ::close(fd);
        fd = -1;
        return false;
    }
    return true;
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
        return uartRead(fd, reg, buffer, len, pollLimitMs(uart_config.timeout_s));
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
        return uartWrite(fd, reg, data, len, pollLimitMs(uart_config.timeout_s));
    }
    return i2cWrite(fd, reg, data, len);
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
