// SPDX-License-Identifier: MIT
#include "control_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <stdexcept>
#include <vector>

#include "bno055sim/faces/face_error.hpp"
#include "control_client.hpp"

namespace bno055sim::tool {

namespace {

// Accepts clients on a Unix stream socket, cuts the bytes they send into lines and answers each
// line with what the executor returns. One thread does this for all clients in a poll loop, so
// commands run one after another in that thread, not in the one that built the server. The
// constructor checks the path, binds and listens before it starts the thread, so a failure there
// reaches the caller as an exception with no thread to stop. The destructor wakes the loop through
// an eventfd, joins it and then removes the socket file.
constexpr int kBacklog = 8;
constexpr std::size_t kMaxLine = 4096;

struct Client {
    UniqueFd fd;
    std::string pending;
};

}  // namespace

ControlServer::ControlServer(std::string path, Executor execute)
    : path_(std::move(path)), execute_(std::move(execute)) {
    const sockaddr_un address = controlSocketAddress(path_);
    struct stat existing {};
    // lstat does not follow links, so a dangling symlink also counts as existing.
    if (::lstat(path_.c_str(), &existing) == 0) {
        throw FaceError(FaceError::Kind::Failed,
                        path_ + " already exists; give a path that does not exist yet");
    }
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_.valid()) {
        throwSystemError("cannot create the control socket", errno);
    }
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
            0 ||
        ::listen(listener_.get(), kBacklog) != 0) {
        throwSystemError("cannot listen on " + path_, errno);
    }
    stop_event_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_event_.valid()) {
        ::unlink(path_.c_str());
        throwSystemError("eventfd", errno);
    }
    thread_ = std::thread([this] { serve(); });
}

ControlServer::~ControlServer() {
    const uint64_t one = 1;
    // The loop sleeps in poll without a timeout; a nonzero counter makes stop_event_ readable and
    // wakes it.
    [[maybe_unused]] const ssize_t written = ::write(stop_event_.get(), &one, sizeof(one));
    thread_.join();
    ::unlink(path_.c_str());
}

void ControlServer::serve() {
    std::list<Client> clients;
    while (true) {
        // Rebuilt each round: slots 0 and 1 are fixed, and the client at list position i has slot
        // i + 2.
        std::vector<pollfd> watched{{stop_event_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        for (const Client& client : clients) {
            watched.push_back({client.fd.get(), POLLIN, 0});
        }
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[0].revents != 0) {
            return;
        }
        if (watched[1].revents & POLLIN) {
            UniqueFd accepted(
                ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (accepted.valid()) {
                clients.push_back(Client{std::move(accepted), {}});
            }
        }
        // A client accepted in this round is last in the list and has no slot yet; the size check
        // below leaves it for the next poll.
        std::size_t index = 2;
        for (auto client = clients.begin(); client != clients.end(); ++index) {
            if (index >= watched.size() || watched[index].revents == 0) {
                ++client;
                continue;
            }
            char buffer[512];
            const ssize_t n = ::recv(client->fd.get(), buffer, sizeof(buffer), 0);
            bool keep = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
            if (n > 0) {
                client->pending.append(buffer, static_cast<std::size_t>(n));
            }
            std::size_t end;
            // One read may hold several commands or part of one: "a\nb\nc" runs a and b and keeps
            // "c" pending.
            while (keep && (end = client->pending.find('\n')) != std::string::npos) {
                std::string line = client->pending.substr(0, end);
                client->pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                keep = sendWhole(client->fd.get(), execute_(line) + "\n");
            }
            // Complete lines are already cut out here, so only an unfinished line counts against
            // the limit.
            if (client->pending.size() > kMaxLine) {
                keep = false;
            }
            client = keep ? std::next(client) : clients.erase(client);
        }
    }
}

}  // namespace bno055sim::tool
