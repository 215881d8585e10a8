// SPDX-License-Identifier: MIT
#include "sim_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "control_client.hpp"

// Runs the simulator as a child process for one test and talks to it. The constructor makes a
// private temporary directory, forks the simulator and waits on its stdout pipe until each
// requested interface has announced itself, then starts a thread that kills the child if it
// outlives its limit. Tests send commands through the control socket, or wait for the child's exit
// and collect its output. The watchdog and the test thread share two flags under one mutex, and
// the done flag has to be set before the child is reaped. The destructor ends the child and
// removes the directory.
extern char** environ;

namespace tarvik_system {

namespace {

// bno055-sim's status for "no FUSE here / not allowed to mount".
constexpr int kSimUnavailable = 3;
constexpr std::chrono::seconds kReadyLimit{20};
constexpr std::chrono::seconds kStopLimit{10};
constexpr std::chrono::milliseconds kReapPause{10};

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The pointers lead into the strings of `words`, so the vector must neither change nor go away
// while they are in use. The closing null is what execve needs to find the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// rfind with position 0 matches at the start of the line only, so a face name later in a message
// does not count.
bool isReadyLine(const std::string& line) {
    for (const char* face : {"i2c ", "uart ", "gpio ", "control "}) {
        if (line.rfind(face, 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

const char* simulatorPath() { return BNO055_SIM_PATH; }

// Returns the word that follows `key`: field("vmin 0 vtime 5", "vtime") gives "5". A missing key
// gives an empty string.
std::string field(const std::string& reply, const std::string& key) {
    std::istringstream words(reply);
    for (std::string word; words >> word;) {
        if (word == key) {
            std::string value;
            words >> value;
            return value;
        }
    }
    return {};
}

// The thread gets its own copy of the pid because pid_ changes when the child is reaped. After a
// failed start pid_ is not positive, and no watchdog runs.
SimProcess::SimProcess(SimSpec spec) {
    start(spec);
    if (pid_ > 0) {
        watchdog_ = std::thread([this, pid = pid_, limit = spec.watchdog] { watch(pid, limit); });
    }
}

SimProcess::~SimProcess() { stop(); }

void SimProcess::start(const SimSpec& spec) {
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real path afterwards.
    std::string pattern = "/tmp/bno055-system-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        problem_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    directory_ = pattern;
    control_path_ = directory_ + "/control.sock";
    const bool run = !spec.command.empty();
    // The simulator's limit is 30 seconds longer than the watchdog's, so the watchdog in this
    // process acts first: 60 seconds here become 90 there.
    std::vector<std::string> argv{simulatorPath(), run ? "run" : "serve", "--control",
                                  control_path_};
    // The simulator's own dead-man limit, should this process die without stopping it.
    argv.insert(argv.end(), {"--timeout", std::to_string(spec.watchdog.count() + 30)});
    // The control socket's line is always expected, and each face adds one: I2C plus UART make
    // three.
    std::size_t expected_lines = 1;
    if (spec.i2c) {
        i2c_path_ = directory_ + "/i2c-1";
        argv.insert(argv.end(), {"--i2c", i2c_path_});
        ++expected_lines;
    }
    if (spec.uart) {
        uart_path_ = directory_ + "/ttyBNO055";
        argv.insert(argv.end(), {"--uart", uart_path_});
        ++expected_lines;
    }
    if (spec.gpio) {
        argv.insert(argv.end(), {"--gpio", "--gpio-log", gpioLogPath()});
        ++expected_lines;
    }
    // Extra options must come before "--", since what follows it is the command to run.
    argv.insert(argv.end(), spec.options.begin(), spec.options.end());
    if (run) {
        argv.push_back("--");
        argv.insert(argv.end(), spec.command.begin(), spec.command.end());
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), spec.environment.begin(), spec.environment.end());
    if (run) {
        // Where the command finds the simulator it runs under.
        environment.push_back(std::string(kControlVariable) + "=" + control_path_);
        if (spec.i2c) {
            environment.push_back(std::string(kI2cVariable) + "=" + i2c_path_);
        }
    }
    // Built only once both lists are complete, as a later push_back could move the strings, and
    // before the fork, so that the child need not allocate memory.
    std::vector<char*> argv_pointers = pointersTo(argv);
    std::vector<char*> environment_pointers = pointersTo(environment);

    // Close-on-exec keeps both ends out of other programs this process starts; a stray write end
    // there would hold back end-of-file. The copies dup2 makes in the child lack the flag and
    // survive execve.
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        problem_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::string error_path = directory_ + "/sim.err";
    const int error_fd = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(error_fd, STDERR_FILENO);
        // The simulator must not outlive a test process that dies.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::execve(argv_pointers[0], argv_pointers.data(), environment_pointers.data());
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(error_fd);
    output_fd_ = output[0];
    if (pid_ < 0) {
        problem_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    if (readReadyLines(expected_lines)) {
        state_ = State::Ready;
        return;
    }
    // The simulator ended (or hung) before it was ready: say why.
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    const std::string message = readFile(error_path);
    // A simulator that hung was ended by SIGKILL, so WIFEXITED is false and the state is Failed,
    // not Unavailable.
    state_ = WIFEXITED(status) && WEXITSTATUS(status) == kSimUnavailable ? State::Unavailable
                                                                         : State::Failed;
    problem_ = message.empty() ? "bno055-sim did not get ready" : message;
}

// One deadline covers all the lines. Text may arrive in pieces, so line_start stays at the first
// unfinished line until its newline comes. A timeout, a poll error or end-of-file gives false.
bool SimProcess::readReadyLines(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    std::size_t ready = 0;
    std::size_t line_start = 0;
    while (ready < expected) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{output_fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[256];
        const ssize_t n = ::read(output_fd_, buffer, sizeof(buffer));
        if (n <= 0) {
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = output_.find('\n', line_start)) != std::string::npos) {
            if (isReadyLine(output_.substr(line_start, end - line_start))) {
                ++ready;
            }
            line_start = end + 1;
        }
    }
    return true;
}

void SimProcess::watch(pid_t pid, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns false only if the limit passed with done_ still unset.
    if (!finished_.wait_for(lock, limit, [this] { return done_; })) {
        watchdog_fired_ = true;
        // Under the lock: the process is reaped only after done_ is set, so `pid` is
        // still ours here.
        ::kill(pid, SIGKILL);
    }
}

void SimProcess::markDone() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
}

// Reads to end-of-file before waiting, because a child blocked on a full pipe would never exit. A
// death by signal is reported as 128 plus its number, so SIGKILL gives 137.
int SimProcess::waitForExit() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(output_fd_, buffer, sizeof(buffer))) != 0) {
        if (n > 0) {
            output_.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    markDone();
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    output_ += readFile(directory_ + "/sim.err");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (watchdog_fired_) {
            output_ += "\n(the watchdog killed bno055-sim)\n";
        }
    }
    return exit_status_;
}

// The watchdog is joined before the child is reaped, so it cannot signal a pid that has been
// reused. After waitForExit has reaped the child, pid_ is -1 and only the cleanup is left.
void SimProcess::stop() {
    markDone();
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(kReapPause);
        }
        pid_ = -1;
    }
    if (output_fd_ >= 0) {
        ::close(output_fd_);
    }
    if (!directory_.empty()) {
        // A simulator that was killed leaves its FUSE file mounted (and dead).
        if (!i2c_path_.empty()) {
            ::umount2(i2c_path_.c_str(), MNT_DETACH);
        }
        // The error_code overload reports failure without throwing, which matters in a call made
        // from the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

// Turns an exception into an "error: " reply, which query then rejects like any other reply that
// does not begin with "ok".
std::string SimProcess::command(const std::string& line) const {
    try {
        return bno055sim::tool::sendControlCommand(control_path_, line);
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
}

std::string SimProcess::query(const std::string& line) const {
    const std::string reply = command(line);
    if (reply.rfind("ok", 0) != 0) {
        throw std::runtime_error("bno055-sim refused '" + line + "': " + reply);
    }
    // Drops "ok" and the separator after it: "ok 12" gives "12", a bare "ok" an empty string.
    return reply.size() > 3 ? reply.substr(3) : std::string();
}

}  // namespace tarvik_system
