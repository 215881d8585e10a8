// SPDX-License-Identifier: MIT
#include "termination.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bno055sim/faces/unique_fd.hpp"
#include "exit_codes.hpp"

namespace bno055sim::tool {

namespace {

using Clock = std::chrono::steady_clock;

// How long a command may take to end after SIGTERM before it is killed.
constexpr std::chrono::seconds kGracePeriod{5};
// The longest single wait; waitpid is also checked this often.
constexpr std::chrono::milliseconds kLongestWait{500};

// Clamps to 0 to 500 ms and splits the result for sigtimedwait: 1.25 s left gives {0, 500000000},
// and a deadline already passed gives {0, 0}, which polls. A negative timespec would be refused as
// invalid.
timespec waitFor(Clock::duration duration) {
    const auto clamped =
        std::clamp<Clock::duration>(duration, Clock::duration::zero(), kLongestWait);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clamped).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// SIGCHLD is left out on purpose: it is in the blocked set too, but only serves to wake a wait
// early.
bool isTermination(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

}  // namespace

TerminationSignals::TerminationSignals() {
    sigemptyset(&blocked_);
    // sigtimedwait can only take signals reliably while they are blocked. SIGCHLD is among them so
    // that runCommand wakes as soon as its child ends.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&blocked_, signal);
    }
    // The previous mask is kept because a forked child inherits the blocked one and exec preserves
    // it; runCommand restores it in the child.
    if (::pthread_sigmask(SIG_BLOCK, &blocked_, &original_) != 0) {
        throw std::runtime_error("cannot block the termination signals");
    }
    // A control client that goes away must not end the simulator.
    ::signal(SIGPIPE, SIG_IGN);
}

// Waits in slices of at most 500 ms and recomputes what is left each time, so 1.2 s becomes about
// 500, 500 and 200 ms. A slice that expires, or a SIGCHLD, just goes round again.
std::optional<int> TerminationSignals::waitForTermination(double timeout_s) const {
    const bool bounded = timeout_s > 0.0;
    const Clock::time_point deadline = bounded ? Clock::now() + seconds(timeout_s) : Clock::now();
    while (true) {
        const Clock::duration left = bounded ? deadline - Clock::now() : kLongestWait;
        if (bounded && left <= Clock::duration::zero()) {
            return std::nullopt;
        }
        const timespec timeout = waitFor(left);
        siginfo_t info{};
        const int signal = ::sigtimedwait(&blocked_, &info, &timeout);
        if (signal > 0 && isTermination(signal)) {
            return signal;
        }
    }
}

// Forks and executes the command, learns through a pipe whether exec worked, then alternates
// between waitpid and waiting for signals until the child is reaped. The command must hold at
// least one word, since argv[0] and command.front() are used unchecked.
int TerminationSignals::runCommand(const std::vector<std::string>& command,
                                   double timeout_s) const {
    // Built before the fork because allocating memory is not allowed in the child. The pointers
    // borrow from `command`, which stays alive throughout.
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    int report[2];
    // Close-on-exec is the success report: a working exec closes the child's write end and the
    // parent reads end of file, while a failed one sends errno.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec: the faces' threads are gone
        // in the child, but their locks may not be.
        ::pthread_sigmask(SIG_SETMASK, &original_, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // The command must not outlive the simulator that holds its devices.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) {
            ::_exit(kExitFailure);
        }
        ::execvp(argv[0], argv.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof(error));
        ::_exit(kExitNotFound);
    }
    // The parent's own copy must be closed, or the read below would never see end of file.
    report_write.reset();
    int exec_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &exec_error, sizeof(exec_error));
    } while (got < 0 && errno == EINTR);
    int status = 0;
    // A whole int means exec failed. The child is about to exit, so this blocking waitpid only
    // reaps it.
    if (got == static_cast<ssize_t>(sizeof(exec_error))) {
        ::waitpid(child, &status, 0);
        std::fprintf(stderr, "bno055-sim: cannot run %s: %s\n", command.front().c_str(),
                     exec_error == ENOENT ? "command not found" : std::strerror(exec_error));
        return exec_error == ENOENT ? kExitNotFound : kExitCannotRun;
    }

    // time_point::max() stands for "never".
    const Clock::time_point deadline =
        timeout_s > 0.0 ? Clock::now() + seconds(timeout_s) : Clock::time_point::max();
    // max() means no kill is scheduled; a forwarded signal or the time-out sets it.
    Clock::time_point kill_at = Clock::time_point::max();
    bool timed_out = false;
    while (::waitpid(child, &status, WNOHANG) != child) {
        Clock::time_point wake = Clock::now() + kLongestWait;
        // Once timed out, the deadline lies in the past; counting it again would make each wait
        // zero and spin the loop.
        if (!timed_out) {
            wake = std::min(wake, deadline);
        }
        wake = std::min(wake, kill_at);
        const timespec timeout = waitFor(wake - Clock::now());
        siginfo_t info{};
        const int signal = ::sigtimedwait(&blocked_, &info, &timeout);
        if (signal > 0 && isTermination(signal)) {
            ::kill(child, signal);
            // The earlier time wins, so repeated signals do not extend the grace period: signals
            // at 10 s and 12 s still mean a kill at 15 s.
            kill_at = std::min(kill_at, Clock::now() + kGracePeriod);
        }
        const Clock::time_point now = Clock::now();
        if (!timed_out && now >= deadline) {
            timed_out = true;
            std::fprintf(stderr, "bno055-sim: %s timed out after %g s; ending it\n",
                         command.front().c_str(), timeout_s);
            ::kill(child, SIGTERM);
            kill_at = now + kGracePeriod;
        }
        if (now >= kill_at) {
            ::kill(child, SIGKILL);
            // Moved on so that SIGKILL is not sent again on each turn while the child is being
            // reaped.
            kill_at = now + kGracePeriod;
        }
    }
    // Takes precedence over the command's own status, even if it exited normally after SIGTERM.
    if (timed_out) {
        return kExitTimedOut;
    }
    if (WIFSIGNALED(status)) {
        return kSignalBase + WTERMSIG(status);
    }
    // Without WUNTRACED, waitpid reports only ended children, so what was not signalled has
    // exited.
    return WEXITSTATUS(status);
}

}  // namespace bno055sim::tool
