// SPDX-License-Identifier: MIT
// bno055-sim --realistic-uart answers what a real chip's UART answers to a line that is
// not a clean request (datasheet 4.7): a wrong start byte or noise before 0xAA gets EE 06
// (WRONG_START_BYTE), a request split by a pause gets EE 0A (RECEIVE_CHARACTER_TIMEOUT),
// and a request that begins while an answer is still going out is refused with EE 07
// (BUS_OVER_RUN_ERROR) instead of being served as if the line were idle. Without
// the option such bytes are dropped silently. Bytes are written and read on the raw pty,
// as the chip's datasheet frames them.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.hpp"
#include "system_rig.hpp"

namespace tarvik_system {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Bytes kReadChipId{0xAA, 0x01, 0x00, 0x01};
const Bytes kChipIdAnswer{0xBB, 0x01, 0xA0};
const Bytes kWrongStartByte{0xEE, 0x06};
const Bytes kBusOverRun{0xEE, 0x07};
const Bytes kReceiveCharacterTimeout{0xEE, 0x0A};

// The serial port as a driver opens it: raw, 115200 bit/s.
class RawPort {
  public:
    explicit RawPort(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        termios settings{};
        if (fd_ >= 0 && ::tcgetattr(fd_, &settings) == 0) {
            ::cfmakeraw(&settings);
            ::cfsetispeed(&settings, B115200);
            ::cfsetospeed(&settings, B115200);
            ::tcsetattr(fd_, TCSANOW, &settings);
        }
    }
    ~RawPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    bool valid() const { return fd_ >= 0; }
    void send(const Bytes& bytes) const {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything that arrives until the line has been quiet for `quiet`.
    Bytes receiveUntilQuiet(milliseconds quiet) const {
        Bytes received;
        while (true) {
            pollfd input{fd_, POLLIN, 0};
            if (::poll(&input, 1, static_cast<int>(quiet.count())) <= 0) {
                return received;
            }
            uint8_t chunk[256];
            const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
            if (n <= 0) {
                return received;
            }
            received.insert(received.end(), chunk, chunk + n);
        }
    }

  private:
    int fd_;
};

// Long enough for any answer of these tests to have gone out, on a busy machine too;
// the simulator gives up a stalled request after 100 ms.
constexpr milliseconds kQuiet{400};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

struct LineCase {
    const char* name;
    std::vector<Bytes> writes;  // written in turn, 250 ms apart (a pause splits a request)
    Bytes realistic;            // what a real chip answers
    Bytes plain;                // what the simulator answers without --realistic-uart
};

class LineNoise : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineNoise, IsAnsweredAsARealChipDoesOnlyWithRealisticUart) {
    for (const bool realistic : {true, false}) {
        SCOPED_TRACE(realistic ? "--realistic-uart" : "plain");
        SimProcess sim(specFor(Link::Uart, realistic ? std::vector<std::string>{"--realistic-uart"}
                                                     : std::vector<std::string>{}));
        REQUIRE_SIM_READY(sim);
        RawPort port(sim.uartPath());
        ASSERT_TRUE(port.valid());
        for (std::size_t i = 0; i < GetParam().writes.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(milliseconds(250));
            }
            port.send(GetParam().writes[i]);
        }
        EXPECT_EQ(port.receiveUntilQuiet(kQuiet),
                  realistic ? GetParam().realistic : GetParam().plain);
        // Whatever came before, the next clean request is served.
        port.send(kReadChipId);
        EXPECT_EQ(port.receiveUntilQuiet(kQuiet), kChipIdAnswer);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Uart, LineNoise,
    ::testing::Values(LineCase{"WrongStartByte", {{0xAB, 0x01, 0x00, 0x01}}, kWrongStartByte, {}},
                      LineCase{"NoiseBeforeARequest",
                               {concat({{0x00, 0x5A}, kReadChipId})},
                               concat({kWrongStartByte, kChipIdAnswer}),
                               kChipIdAnswer},
                      LineCase{"UnknownOperation", {{0xAA, 0x05, 0x00, 0x01}}, kWrongStartByte, {}},
                      LineCase{"RequestSplitByAPause",
                               {{0xAA, 0x01}, {0x00, 0x01}},
                               // The stalled start times out; its rest then arrives as stray bytes.
                               concat({kReceiveCharacterTimeout, kWrongStartByte}),
                               {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(RealisticUart, RefusesARequestThatBeginsWhileAnAnswerIsGoingOut) {
    SimProcess sim(specFor(Link::Uart, {"--realistic-uart"}));
    REQUIRE_SIM_READY(sim);
    RawPort port(sim.uartPath());
    ASSERT_TRUE(port.valid());
    sim.query("uart-delay 0 300");  // the data follow the header 300 ms later

    port.send({0xAA, 0x01, 0x08, 0x06});  // six registers from ACC_DATA_X_LSB
    ASSERT_EQ(port.receiveUntilQuiet(milliseconds(150)), (Bytes{0xBB, 0x06}));
    port.send(kReadChipId);  // while the data are still to come
    const Bytes rest = port.receiveUntilQuiet(kQuiet);

    ASSERT_EQ(rest.size(), 6u + kBusOverRun.size());
    EXPECT_EQ(Bytes(rest.end() - 2, rest.end()), kBusOverRun) << "not served as if idle";
    EXPECT_EQ(field(sim.query("stats"), "uart-error-answers"), "1");
    sim.query("uart-delay 0 0");
    port.send(kReadChipId);
    EXPECT_EQ(port.receiveUntilQuiet(kQuiet), kChipIdAnswer);
}

}  // namespace
}  // namespace tarvik_system
