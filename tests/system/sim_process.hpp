// SPDX-License-Identifier: MIT
// One bno055-sim process for one test: started with a fresh temporary directory for its
// device file, pty link and control socket, and always taken down again. The simulator
// runs apart from the test process (a FUSE daemon inside it could deadlock it), and a
// watchdog kills it if the test hangs, which turns a FUSE call stuck in the driver into
// an error (ENOTCONN) instead of a test that never ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik_system {

struct SimSpec {
    bool i2c = false;
    bool uart = false;
    // Extra options for bno055-sim (chip options, --irq-hz, ...).
    std::vector<std::string> options;
    // Non-empty: `bno055-sim run [--gpio] ... -- command`, with `environment` added.
    std::vector<std::string> command;
    bool gpio = false;
    std::vector<std::string> environment;
    // The watchdog kills the simulator after this long.
    std::chrono::seconds watchdog{90};
};

class SimProcess {
  public:
    enum class State { Ready, Unavailable, Failed };

    explicit SimProcess(SimSpec spec);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    State state() const { return state_; }
    // Why the simulator is not ready (its own message when it gave one).
    const std::string& problem() const { return problem_; }

    const std::string& directory() const { return directory_; }
    const std::string& i2cPath() const { return i2c_path_; }
    const std::string& uartPath() const { return uart_path_; }
    const std::string& controlPath() const { return control_path_; }
    std::string gpioLogPath() const { return directory_ + "/gpio-writes.log"; }

    // One control command; the reply line, or "error: ..." when the simulator is gone.
    std::string command(const std::string& line) const;
    // The reply of a command that must succeed, without its leading "ok" / "ok ".
    std::string query(const std::string& line) const;

    // For `run`: waits for the simulator (and so the command) to end and returns its
    // exit status; the command's output (stdout and stderr) is in output().
    int waitForExit();
    const std::string& output() const { return output_; }

  private:
    void start(const SimSpec& spec);
    bool readReadyLines(std::size_t expected);
    void stop();
    void watch(pid_t pid, std::chrono::seconds limit);
    // Ends the watchdog's watch; called before the process is reaped.
    void markDone();

    State state_ = State::Failed;
    std::string problem_;
    std::string directory_;
    std::string i2c_path_;
    std::string uart_path_;
    std::string control_path_;
    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::string output_;
    int exit_status_ = -1;

    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    bool watchdog_fired_ = false;
    std::thread watchdog_;
};

// For `run`: the command finds the control socket and the i2c-dev file in these.
constexpr const char* kControlVariable = "BNO055_SIM_CONTROL";
constexpr const char* kI2cVariable = "BNO055_SIM_I2C";

// Absolute path of the bno055-sim under test.
const char* simulatorPath();

// Fields of a reply such as "baud 115200 vmin 0": the word after `key`, or "".
std::string field(const std::string& reply, const std::string& key);

}  // namespace tarvik_system

// Skips the test when the machine offers no FUSE or no right to mount, fails it when the
// simulator could not start for another reason.
#define REQUIRE_SIM_READY(sim)                                                                  \
    do {                                                                                        \
        if ((sim).state() == ::tarvik_system::SimProcess::State::Unavailable) {                 \
            GTEST_SKIP() << "bno055-sim cannot run its faces here: " << (sim).problem();        \
        }                                                                                       \
        ASSERT_EQ((sim).state(), ::tarvik_system::SimProcess::State::Ready) << (sim).problem(); \
    } while (0)
