// SPDX-License-Identifier: MIT
// Wire-level timings of bno055-sim's faces, each simulator its own process as in the tests:
//   - one I2C register read (I2C_RDWR, write 1 + read 1) through the FUSE i2c-dev file,
//     and the 45-register burst the same way;
//   - one 45-register UART burst (AA 01 08 2D answered by BB 2D + 45 bytes) at 115200 bit/s,
//     against its wire time of 51 bytes x 10 bits = 4.43 ms (goal: within 10 %);
//   - the same burst with the simulator's pacing off (--unpaced): the pty's own cost;
//   - getAllDataNoexcept() of the driver over both links, for the whole path.
//
//   - a busy chip: the time of a driver call (a single-register read, the 45-register
//     burst) that meets three BUS_OVER_RUN_ERROR answers in a row (goal: under 50 ms, with
//     no reconnection).
//
// Usage: bench_faces [round trips per case]   (default 2000; UART cases use a tenth, the
//        wire-time ratio half)
//        bench_faces ROUNDS uart-ratio          (only the wire-time ratio, ROUNDS each)
//        bench_faces ROUNDS uart-busy           (only the busy chip, ROUNDS calls each)
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bno055.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 0x28;
constexpr uint8_t kChipIdRegister = 0x00;
constexpr uint8_t kBurstFirst = 0x08;
constexpr std::size_t kBurstLength = 45;
constexpr double kWireBytes = 4 + 2 + kBurstLength;  // request, header, data
constexpr double kBitsPerByte = 10;
constexpr double kBaud = 115200;

// A bno055-sim serving one face, stopped with SIGTERM when the object goes.
class Simulator {
  public:
    explicit Simulator(std::vector<std::string> arguments) {
        int output[2];
        if (::pipe(output) != 0) {
            throw std::runtime_error("pipe");
        }
        arguments.insert(arguments.begin(), {BNO055_SIM_PATH, "serve"});
        std::vector<char*> argv;
        for (std::string& word : arguments) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(output[1]);
        char ready[512] = {};
        pollfd readable{output[0], POLLIN, 0};
        if (::poll(&readable, 1, 10000) <= 0 || ::read(output[0], ready, sizeof(ready) - 1) <= 0) {
            throw std::runtime_error("bno055-sim did not start (is FUSE available?)");
        }
        ::close(output[0]);
    }
    ~Simulator() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

  private:
    pid_t pid_ = -1;
};

struct Figures {
    double median_us;
    double p90_us;
    double mean_us;
    double p99_us;
};

double timed(const std::function<void()>& round_trip) {
    const Clock::time_point start = Clock::now();
    round_trip();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

Figures figuresOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (const double sample : samples) {
        sum += sample;
    }
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10],
            sum / static_cast<double>(samples.size()), samples[samples.size() * 99 / 100]};
}

Figures measure(int rounds, const std::function<void()>& round_trip) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        samples.push_back(timed(round_trip));
    }
    return figuresOf(std::move(samples));
}

// Each round trip against its wire time, median and 99th percentile.
void reportWire(const char* name, const Figures& figures, double wire_us) {
    std::printf("%-44s median %8.1f us = %.3f x wire  p99 %8.1f us = %.3f x wire\n", name,
                figures.median_us, figures.median_us / wire_us, figures.p99_us,
                figures.p99_us / wire_us);
}

void report(const char* name, const Figures& figures, double reference_us = 0) {
    std::printf("%-44s median %8.1f us  p90 %8.1f us  mean %8.1f us", name, figures.median_us,
                figures.p90_us, figures.mean_us);
    if (reference_us > 0) {
        std::printf("  (%+.1f %% of %.0f us)",
                    100.0 * (figures.median_us - reference_us) / reference_us, reference_us);
    }
    std::printf("\n");
}

void i2cRead(int fd, uint8_t reg, uint8_t* out, uint16_t length) {
    std::array<i2c_msg, 2> messages{{{kAddress, 0, 1, &reg}, {kAddress, I2C_M_RD, length, out}}};
    i2c_rdwr_ioctl_data transfer{messages.data(), 2};
    if (::ioctl(fd, I2C_RDWR, &transfer) < 0) {
        throw std::runtime_error("I2C_RDWR failed");
    }
}

void benchI2c(const std::string& directory, int rounds) {
    const std::string path = directory + "/i2c";
    Simulator simulator({"--i2c", path});
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, I2C_SLAVE, kAddress) < 0) {
        throw std::runtime_error("cannot open the i2c-dev file");
    }
    std::array<uint8_t, kBurstLength> buffer{};
    report("I2C register read (FUSE i2c-dev)",
           measure(rounds, [&] { i2cRead(fd, kChipIdRegister, buffer.data(), 1); }));
    report("I2C 45-register burst (FUSE i2c-dev)",
           measure(rounds, [&] { i2cRead(fd, kBurstFirst, buffer.data(), kBurstLength); }));
    ::close(fd);
    tarvik::BNO055 device(kAddress, path);
    report("driver getAllDataNoexcept over I2C",
           measure(rounds, [&] { device.getAllDataNoexcept(); }));
}

int openRawPort(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    if (fd < 0 || ::tcgetattr(fd, &settings) != 0) {
        throw std::runtime_error("cannot open the pty");
    }
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 1;
    ::tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

void uartBurst(int fd) {
    const std::array<uint8_t, 4> request{0xAA, 0x01, kBurstFirst, kBurstLength};
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("short write");
    }
    std::array<uint8_t, 2 + kBurstLength> response{};
    std::size_t received = 0;
    while (received < response.size()) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 1000) <= 0) {
            throw std::runtime_error("no UART response");
        }
        const ssize_t n = ::read(fd, response.data() + received, response.size() - received);
        if (n <= 0) {
            throw std::runtime_error("UART read failed");
        }
        received += static_cast<std::size_t>(n);
    }
    if (response[0] != 0xBB || response[1] != kBurstLength) {
        throw std::runtime_error("unexpected UART response");
    }
}

// The driver's full-state burst and a bare request/response on the same paced pty, taken
// in turn in one run, so both see the same machine load; each against the wire time.
void benchUartWireRatio(const std::string& directory, int rounds) {
    const std::string link = directory + "/tty-ratio";
    Simulator simulator({"--uart", link});
    const double wire_us = 1e6 * kWireBytes * kBitsPerByte / kBaud;
    tarvik::BNO055::UARTConfig config;
    config.device = link;
    tarvik::BNO055 device(config);
    if (!device.getAllDataNoexcept()) {
        throw std::runtime_error("the driver's burst failed");
    }
    const int fd = openRawPort(link);
    std::vector<double> bare;
    std::vector<double> driver;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        bare.push_back(timed([&] { uartBurst(fd); }));
        driver.push_back(timed([&] { failures += device.getAllDataNoexcept() ? 0 : 1; }));
    }
    ::close(fd);
    std::printf("full-state burst at 115200 bit/s, %d rounds each, wire time %.0f us:\n", rounds,
                wire_us);
    reportWire("  bare request/response", figuresOf(bare), wire_us);
    reportWire("  driver getAllDataNoexcept", figuresOf(driver), wire_us);
    if (failures > 0) {
        std::printf("  %d driver bursts failed\n", failures);
    }
}

void benchUart(const std::string& directory, int rounds, bool paced) {
    const std::string link = directory + (paced ? "/tty-paced" : "/tty-unpaced");
    std::vector<std::string> arguments{"--uart", link};
    if (!paced) {
        arguments.push_back("--unpaced");
    }
    Simulator simulator(arguments);
    const double wire_us = 1e6 * kWireBytes * kBitsPerByte / kBaud;
    const int fd = openRawPort(link);
    report(paced ? "UART 45-register burst, paced at 115200" : "UART 45-register burst, unpaced",
           measure(rounds, [&] { uartBurst(fd); }), paced ? wire_us : 0);
    ::close(fd);
    tarvik::BNO055::UARTConfig config;
    config.device = link;
    tarvik::BNO055 device(config);
    report(paced ? "driver getAllDataNoexcept over UART, paced"
                 : "driver getAllDataNoexcept over UART, unpaced",
           measure(rounds, [&] { device.getAllDataNoexcept(); }), paced ? wire_us : 0);
}

// One command on the simulator's control socket; its reply. Throws unless it is "ok...".
std::string control(const std::string& socket_path, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot reach the control socket");
    }
    const std::string command = line + "\n";
    std::string reply;
    char byte = 0;
    const bool sent =
        ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    while (sent && ::read(fd, &byte, 1) == 1 && byte != '\n') {
        reply += byte;
    }
    ::close(fd);
    if (reply.rfind("ok", 0) != 0) {
        throw std::runtime_error("control command '" + line + "' answered '" + reply + "'");
    }
    return reply;
}

// The count of injected faults in a "counts" reply ("ok injected N silent N resets N").
long injectedFaults(const std::string& socket_path) {
    const std::string reply = control(socket_path, "counts");
    const std::size_t at = reply.find("injected ");
    return at == std::string::npos ? -1 : std::atol(reply.c_str() + at + 9);
}

// A started driver on a chip that answers the next three requests 0xEE 0x07, call after
// call; the simulator behaves as a real chip's UART (--realistic-uart).
void benchUartBusy(const std::string& directory, int rounds) {
    const std::string link = directory + "/tty-busy";
    const std::string socket_path = directory + "/busy.ctl";
    Simulator simulator({"--uart", link, "--realistic-uart", "--control", socket_path});
    tarvik::BNO055::UARTConfig config;
    config.device = link;
    tarvik::BNO055 device(config);
    device.setLogger([](tarvik::LogLevel, std::string_view) {});
    if (!device.begin(tarvik::OpMode::NDOF)) {
        throw std::runtime_error("begin failed on the simulator");
    }
    struct Call {
        const char* name;
        std::function<bool()> run;
    };
    const Call calls[] = {
        {"  single-register read (getTemperature)",
         [&] { return device.getTemperatureNoexcept().has_value(); }},
        {"  45-register burst (getAllData)",
         [&] { return device.getAllDataNoexcept().has_value(); }},
    };
    std::printf("a call that meets three 0xEE 0x07 in a row, %d calls each:\n", rounds);
    for (const Call& call : calls) {
        const tarvik::Diagnostics before = device.getDiagnostics();
        const long injected_before = injectedFaults(socket_path);
        std::vector<double> samples;
        int failures = 0;
        for (int i = 0; i < rounds; ++i) {
            control(socket_path, "uart-status 0x07 3");
            samples.push_back(timed([&] { failures += call.run() ? 0 : 1; }));
        }
        const tarvik::Diagnostics after = device.getDiagnostics();
        // Three injected per call, and any the chip adds for a request in its pause.
        const double busy_per_call =
            static_cast<double>(injectedFaults(socket_path) - injected_before) / rounds;
        const Figures figures = figuresOf(samples);
        std::printf("%-44s median %8.1f us  p90 %8.1f us  p99 %8.1f us  max %8.1f us\n", call.name,
                    figures.median_us, figures.p90_us, figures.p99_us,
                    *std::max_element(samples.begin(), samples.end()));
        std::printf("%-44s busy answers per call %.2f, failed calls %d, failed attempts %u, "
                    "reconnections %u\n",
                    "", busy_per_call, failures, after.read_failures - before.read_failures,
                    after.reconnect_attempts - before.reconnect_attempts);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    std::string directory = "/tmp/bench-faces-XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    int status = 0;
    const std::string only = argc > 2 ? argv[2] : "";
    try {
        if (only == "uart-ratio") {
            benchUartWireRatio(directory, rounds);
            ::rmdir(directory.c_str());
            return 0;
        }
        if (only == "uart-busy") {
            benchUartBusy(directory, rounds);
            ::rmdir(directory.c_str());
            return 0;
        }
        benchI2c(directory, rounds);
        benchUart(directory, std::max(10, rounds / 10), true);
        benchUart(directory, std::max(10, rounds / 10), false);
        benchUartWireRatio(directory, std::max(10, rounds / 2));
        benchUartBusy(directory, std::max(10, rounds / 20));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_faces: %s\n", error.what());
        status = 1;
    }
    ::rmdir(directory.c_str());
    return status;
}
