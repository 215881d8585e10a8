// SPDX-License-Identifier: MIT
#include "control_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "bno055sim/faces/unique_fd.hpp"

namespace bno055sim::tool {

namespace {
// A peer that takes longer than this to read or to answer is given up.
constexpr int kPeerTimeoutMs = 10000;
}  // namespace

// Builds the address that sendControlCommand connects to. The structure starts zeroed, so the
// bytes after the path stay zero.
sockaddr_un controlSocketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because the copy below takes size() + 1 bytes to include the
    // terminating NUL.
    if (path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("control socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Loops because send may take only part of the text; `sent` marks where the next call resumes. The
// 10 s limit applies to each wait for room, so a slow peer that keeps reading can take longer in
// total.
bool sendWhole(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE and by default
        // end the process; with it, send fails and the caller gets false.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Reached when the socket is non-blocking and its buffer is full. A timeout leaves poll at
        // 0 and falls through to the failure return.
        if (n < 0 && errno == EAGAIN) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, kPeerTimeoutMs) > 0) {
                continue;
            }
        }
        return false;
    }
    return true;
}

std::string sendControlCommand(const std::string& path, const std::string& line) {
    const sockaddr_un address = controlSocketAddress(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("cannot reach the simulator at " + path + ": " +
                                 std::strerror(errno));
    }
    if (!sendWhole(fd.get(), line + "\n")) {
        throw std::runtime_error("cannot send to " + path);
    }
    std::string reply;
    // One deadline covers the whole reply, so a peer that trickles bytes without a newline cannot
    // prolong the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    while (reply.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{fd.get(), POLLIN, 0};
        // The test for time left comes first because poll takes a negative timeout as "wait
        // forever".
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("no reply from the simulator at " + path);
        }
        char buffer[512];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) {
            throw std::runtime_error("the simulator at " + path + " closed the connection");
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.substr(0, reply.find('\n'));
}

}  // namespace bno055sim::tool
