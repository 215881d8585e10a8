// SPDX-License-Identifier: MIT
// Opening I2C and UART links where no hardware is needed: missing device files, a file
// that is not an I2C adapter, and a serial port played by a pseudo-terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bno055_impl.hpp"
#include "datasheet.hpp"
#include "log_capture.hpp"
#include "pseudo_terminal.hpp"
#include "virtual_clock.hpp"

namespace {

using tarvik_test::PseudoTerminal;

using tarvik::BNO055;
using tarvik::LogLevel;
using tarvik_test::LogCapture;

// Way past the public interface: the tests below use it to check the descriptor, open the link and
// send single frames without the retries of a public call.
BNO055::Impl& implOf(BNO055& device) { return tarvik::detail::ImplAccess::impl(device); }

// Catches what is logged from here on, so it has to be installed before the call under test. The
// logger and the test share the capture.
std::shared_ptr<LogCapture> captureLog(BNO055& device) {
    auto capture = std::make_shared<LogCapture>();
    device.setLogger(LogCapture::loggerFor(capture));
    return capture;
}

// The result is good for comparing two calls, not as an exact number: it includes the entries "."
// and ".." and the descriptor opendir() itself holds. With descriptors 0, 1 and 2 open it gives 6.
// If the directory cannot be opened it gives 0.
int openDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        // A directory left open would raise the next count by one and spoil the comparison.
        closedir(dir);
    }
    return count;
}

TEST(LinkOpenTest, MissingI2cDeviceIsReportedOnEveryAttemptToOpenIt) {
    const std::string path = "/nonexistent/tarvik/i2c-7";
    BNO055 device(0x28, path);
    auto clock = std::make_shared<tarvik_test::VirtualClock>();
    tarvik::detail::ImplAccess::setClock(device, clock);
    // Every line of the one call, unfolded.
    tarvik::detail::ImplAccess::setLogFolding(device, false);
    auto log = captureLog(device);

    EXPECT_FALSE(device.getTemperatureNoexcept().has_value());

    const std::string open_error = "ERROR Failed to open I2C device: " + path;
    const std::string retry = "WARNING I2C/UART read failed, retrying...";
    // Four open errors from one call: one before each of the three retry warnings, and one after
    // the reconnection is announced. The whole log is compared, so a change in the number of tries
    // or in their order shows here.
    EXPECT_EQ(tarvik_test::joinLines(log->lines()),
              tarvik_test::joinLines({
                  open_error,
                  retry,
                  open_error,
                  retry,
                  open_error,
                  retry,
                  "WARNING Attempting to reconnect I2C and reinitialize BNO055...",
                  open_error,
                  "ERROR I2C/UART read failed permanently",
              }));
    const tarvik::Diagnostics diagnostics = device.getDiagnostics();
    EXPECT_EQ(diagnostics.read_failures, 4u);
    EXPECT_EQ(diagnostics.reconnect_attempts, 1u);
    // -1 stands for no open link, so a failed open must not leave another value behind.
    EXPECT_EQ(implOf(device).fd, -1);
}

TEST(LinkOpenTest, MissingUartPortMakesBeginFailWithItsPath) {
    BNO055::UARTConfig config;
    config.device = "/nonexistent/tarvik/ttyUSB7";
    BNO055 device(config);
    auto log = captureLog(device);

    EXPECT_FALSE(device.begin(tarvik::OpMode::NDOF));

    // A single line: unlike the reading above, begin() logs no retries when the port cannot be
    // opened.
    ASSERT_EQ(log->entries().size(), 1u);
    EXPECT_EQ(log->lines()[0], "ERROR Failed to open UART port: /nonexistent/tarvik/ttyUSB7");
    EXPECT_EQ(implOf(device).fd, -1);
}

TEST(LinkOpenTest, FileThatRefusesTheSlaveAddressIsClosedAgain) {
    // A writable array, because mkstemp() replaces the X characters in place and the finished name
    // is used below.
    char path[] = "/tmp/tarvik-not-i2c-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // Closed before the count is taken, so the test's own descriptor does not enter the
    // comparison.
    close(file);
    const int descriptors_before = openDescriptorCount();
    {
        BNO055 device(0x28, path);
        auto log = captureLog(device);

        // The path is an ordinary file: opening it succeeds, and the request to set the slave
        // address is what fails. That is the case in which a descriptor is already open when the
        // error occurs.
        EXPECT_FALSE(implOf(device).open_i2c());

        EXPECT_EQ(implOf(device).fd, -1);
        ASSERT_EQ(log->entries().size(), 1u);
        EXPECT_EQ(log->lines()[0], "ERROR Failed to set I2C slave address");
        // Checked inside the block, while the device still exists, so the descriptor must have
        // been closed by the failed open and not by the destructor.
        EXPECT_EQ(openDescriptorCount(), descriptors_before);
    }
    unlink(path);
}

// The configured rate is a plain number, while termios uses its own codes such as B9600, which
// need not equal the rate. Each case therefore gives both.
struct SpeedCase {
    int32_t baud_rate;
    speed_t line_speed;
};

class UartSpeedTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(UartSpeedTest, PortRunsAtTheConfiguredRate) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ready());
    BNO055::UARTConfig config;
    config.device = pty.slavePath();
    config.baud_rate = GetParam().baud_rate;
    BNO055 device(config);
    auto log = captureLog(device);

    // Despite its name, this opens whichever link the handle was built for, here the serial port.
    ASSERT_TRUE(implOf(device).open_i2c());

    const termios settings = pty.settings();
    EXPECT_EQ(cfgetospeed(&settings), GetParam().line_speed);
    EXPECT_EQ(cfgetispeed(&settings), GetParam().line_speed);
    EXPECT_TRUE(log->entries().empty());
}

INSTANTIATE_TEST_SUITE_P(BaudRates, UartSpeedTest,
                         ::testing::Values(SpeedCase{9600, B9600}, SpeedCase{115200, B115200}));

TEST(UartSettingsTest, PortIsRawEightBitWithReadsBoundedByTheTimeout) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ready());
    BNO055::UARTConfig config;
    config.device = pty.slavePath();
    BNO055 device(config);
    ASSERT_TRUE(implOf(device).open_i2c());

    const termios settings = pty.settings();
    // With VMIN 0 a read returns as soon as some bytes are there, or with none once VTIME has run
    // out, so a silent chip cannot block the caller for good.
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 1);  // tenths of a second: 0.1 s
    EXPECT_EQ(settings.c_lflag, 0u);     // no echo of the chip's bytes, no line editing
    EXPECT_EQ(settings.c_oflag, 0u);     // request frames leave untranslated
    // With software flow control on, the bytes 0x11 and 0x13 would be taken as start and stop
    // signs and vanish from the binary data.
    EXPECT_EQ(settings.c_iflag & (IGNBRK | IXON | IXANY | IXOFF), 0u);
    // Binary responses must arrive as sent: 0x0D must not turn into 0x0A, nor the reverse.
    EXPECT_EQ(settings.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(settings.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // CREAD switches the receiver on. CLOCAL ignores the modem lines, which a plain two-wire
    // connection does not drive.
    EXPECT_EQ(settings.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
}

TEST(UartSettingsTest, TimeoutGivesVtimeInTenthsOfASecond) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ready());
    BNO055::UARTConfig config;
    config.device = pty.slavePath();
    config.timeout_s = 0.5;
    BNO055 device(config);
    ASSERT_TRUE(implOf(device).open_i2c());
    // 0.5 s is 5 tenths.
    EXPECT_EQ(pty.settings().c_cc[VTIME], 5);
}

TEST(UartSettingsTest, RefusedLowLatencyRequestWarnsAndKeepsThePortOpen) {
    PseudoTerminal pty;  // a pseudo-terminal knows no TIOCGSERIAL
    ASSERT_TRUE(pty.ready());
    BNO055::UARTConfig config;
    config.device = pty.slavePath();
    config.low_latency = true;
    BNO055 device(config);
    auto log = captureLog(device);

    // Low latency is an extra: when it is refused the open still succeeds, with one warning.
    EXPECT_TRUE(implOf(device).open_i2c());

    EXPECT_GE(implOf(device).fd, 0);
    ASSERT_EQ(log->entries().size(), 1u);
    EXPECT_EQ(log->entries()[0].level, LogLevel::Warning);
    EXPECT_EQ(log->entries()[0].text,
              "Failed to enable UART Low Latency mode (TIOCGSERIAL failed).");
}

// The chip's end of one exchange: takes a request of `request_size` bytes off the wire and
// answers `reply`. The driver's wait for the answer is made generous so that a busy machine
// cannot starve this thread past it.
class OneExchange {
  public:
    // Start this before the driver call, which blocks until the answer comes. The thread keeps a
    // reference to the pseudo-terminal, which must outlive it. If fewer than `request_size` bytes
    // arrive, nothing is sent back and the driver runs into its timeout.
    OneExchange(const PseudoTerminal& pty, std::size_t request_size, std::vector<uint8_t> reply)
        : chip_([&pty, request_size, reply = std::move(reply), this] {
              request_ = pty.receive(request_size, 10000);
              if (request_.size() == request_size) {
                  pty.send(reply);
              }
          }) {}
    // Joins when a test never asked for the request. After request() the thread is no longer
    // joinable and nothing is left to do.
    ~OneExchange() {
        if (chip_.joinable()) {
            chip_.join();
        }
    }
    // The request as the chip received it, once the exchange is over.
    std::vector<uint8_t> request() {
        // Joining first makes the thread's write to request_ visible here. It can be called once
        // per exchange, since a second join throws.
        chip_.join();
        return request_;
    }

  private:
    // Declared before the thread on purpose: members are built in this order, and the thread
    // writes here as soon as it starts.
    std::vector<uint8_t> request_;
    std::thread chip_;
};

BNO055::UARTConfig patientUart(const PseudoTerminal& pty) {
    BNO055::UARTConfig config;
    config.device = pty.slavePath();
    config.timeout_s = 5.0;
    return config;
}

// A UART handle on a fresh pseudo-terminal.
struct UartLink {
    // Must come before the device, whose initializer asks it for the path. Destruction runs the
    // other way round, so the device goes first.
    PseudoTerminal pty;
    BNO055 device{patientUart(pty)};

    BNO055::Impl& impl() { return implOf(device); }
    bool open() { return pty.ready() && impl().open_i2c(); }
};

// What the chip answers and whether the driver accepts it.
struct Answer {
    std::vector<uint8_t> reply;
    bool accepted;
};

TEST(UartFrameTest, WriteRequestIsAcceptedOnlyWithStatusOk) {
    using namespace tarvik_test::datasheet;
    const Answer answers[] = {
        {{0xEE, 0x01}, true},   // write succeeded
        {{0xEE, 0x03}, false},  // WRITE_FAIL
        {{0xEE, 0x05}, false},  // REGMAP_WRITE_DISABLED
        {{0xBB, 0x01}, false},  // not a status response at all
    };
    for (const Answer& answer : answers) {
        // The casts to int make the stream print numbers; a uint8_t would come out as a character.
        SCOPED_TRACE(::testing::Message() << "answer 0x" << std::hex << int(answer.reply[0])
                                          << " 0x" << int(answer.reply[1]));
        // A new link for each answer, so bytes left unread by a refused case cannot be taken for
        // the next reply.
        UartLink link;
        ASSERT_TRUE(link.open());

        // Five bytes: start byte, write command, register, length and the one data byte.
        OneExchange exchange(link.pty, 5, answer.reply);
        EXPECT_EQ(link.impl().write8_raw(OPR_MODE, MODE_NDOF), answer.accepted);
        EXPECT_EQ(exchange.request(),
                  (std::vector<uint8_t>{0xAA, 0x00, OPR_MODE, 0x01, MODE_NDOF}));
    }
}

TEST(UartFrameTest, OneShotBlockWriteRefusesMoreThanThirtyOneBytesWithoutSending) {
    UartLink link;
    ASSERT_TRUE(link.open());
    std::vector<uint8_t> block(32, 0x5A);
    const uint8_t first = tarvik_test::datasheet::ACC_OFFSET_X_LSB;

    EXPECT_FALSE(link.impl().writeLen_raw(first, block.data(), 32));
    // Nothing on the wire shows that the length was refused before sending, not by the chip.
    EXPECT_TRUE(link.pty.receive(1, 50).empty());

    // 4 header bytes + 31 data bytes = 35, the longest block accepted.
    OneExchange exchange(link.pty, 35, {0xEE, 0x01});
    EXPECT_TRUE(link.impl().writeLen_raw(first, block.data(), 31));
    std::vector<uint8_t> expected = {0xAA, 0x00, first, 31};
    expected.insert(expected.end(), 31, 0x5A);
    EXPECT_EQ(exchange.request(), expected);
}

TEST(UartFrameTest, ReadIsAcceptedOnlyWithTheRequestedLength) {
    using namespace tarvik_test::datasheet;
    const std::vector<uint8_t> six = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> full = {0xBB, 0x06};
    full.insert(full.end(), six.begin(), six.end());
    const Answer answers[] = {
        {full, true},
        {{0xBB, 0x05, 1, 2, 3, 4, 5}, false},  // one register short
        {{0xEE, 0x02}, false},                 // READ_FAIL, a status instead of data
    };
    for (const Answer& answer : answers) {
        SCOPED_TRACE(::testing::Message() << "answer header 0x" << std::hex << int(answer.reply[0])
                                          << " 0x" << int(answer.reply[1]));
        UartLink link;
        ASSERT_TRUE(link.open());
        std::vector<uint8_t> buffer(6, 0);

        // A read request is the four header bytes alone; the last one is the number of registers
        // wanted.
        OneExchange exchange(link.pty, 4, answer.reply);
        EXPECT_EQ(link.impl().attemptRead(EUL_HEADING_LSB, buffer.data(), 6), answer.accepted);
        EXPECT_EQ(exchange.request(), (std::vector<uint8_t>{0xAA, 0x01, EUL_HEADING_LSB, 0x06}));
        // The buffer is compared for the accepted answer only; its content after a refused one is
        // left open.
        if (answer.accepted) {
            EXPECT_EQ(buffer, six);
        }
    }
}

}  // namespace
