// SPDX-License-Identifier: MIT
#include "sim_control.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "control_client.hpp"

namespace soak {

namespace {
// The simulator answers within microseconds; this only bounds a hung peer.
constexpr int kReplyTimeoutMs = 10000;
}  // namespace

SimControl::SimControl(const std::string& socket_path) : path_(socket_path) {
    const sockaddr_un address = bno055sim::tool::controlSocketAddress(socket_path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // errno is copied before close, which may overwrite it. The descriptor has to be closed
        // here because a constructor that throws never gets its destructor run.
        const std::string why = std::strerror(errno);
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("cannot reach the simulator at " + socket_path + ": " + why);
    }
}

SimControl::~SimControl() { ::close(fd_); }

std::string SimControl::command(const std::string& line) {
    if (!bno055sim::tool::sendWhole(fd_, line + "\n")) {
        throw std::runtime_error("cannot send to the simulator at " + path_);
    }
    // A stream socket keeps no message boundaries: a reply can arrive in pieces, or with further
    // bytes behind it. Whatever follows the newline stays in pending_ for the next command.
    std::size_t end = pending_.find('\n');
    while (end == std::string::npos) {
        pollfd readable{fd_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, kReplyTimeoutMs);
        // A signal only restarts the wait, with the full timeout again.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char buffer[512];
        // A timeout and a failed poll are folded into -1, and a closed connection gives 0, so the
        // one test below covers them all.
        const ssize_t n = ready > 0 ? ::recv(fd_, buffer, sizeof(buffer), 0) : -1;
        if (n <= 0) {
            throw std::runtime_error("no reply from the simulator to '" + line + "'");
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        end = pending_.find('\n');
    }
    std::string reply = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    if (reply.rfind("ok", 0) != 0) {
        throw std::runtime_error("the simulator refused '" + line + "': " + reply);
    }
    return reply;
}

// For the reply "ok 0x28", skipping three characters leaves "0x28", which base 16 parses with its
// prefix to 40.
uint8_t SimControl::peek(uint8_t page, uint8_t reg) {
    const std::string reply =
        command("peek " + std::to_string(page) + " " + std::to_string(static_cast<int>(reg)));
    // "ok 0xVV"
    return static_cast<uint8_t>(std::strtoul(reply.c_str() + 3, nullptr, 16));
}

}  // namespace soak
