// SPDX-License-Identifier: MIT
#include "bno055sim/faces/fuse_mount.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bno055sim/faces/face_error.hpp"

namespace bno055sim {

namespace {

// Mounts a low-level FUSE session and serves its requests on one background thread. The
// constructor checks the device, creates and mounts the session, makes an eventfd and only then
// starts the thread. serve() waits on the session and the eventfd together, so the destructor can
// wake it by writing to the eventfd. It then joins the thread before it unmounts.
constexpr const char* kFuseDevice = "/dev/fuse";

std::string mountOptions(const std::string& subtype) {
    std::string options = "fsname=bno055-sim,subtype=" + subtype;
    // Lets a driver running as another user reach the files; only root may ask for it
    // without /etc/fuse.conf's user_allow_other.
    if (::geteuid() == 0) {
        options += ",allow_other";
    }
    return options;
}

}  // namespace

void requireFuseDevice() {
    if (::access(kFuseDevice, R_OK | W_OK) == 0) {
        return;
    }
    const int error = errno;
    if (error == ENOENT) {
        throw FaceError(FaceError::Kind::Unavailable,
                        "/dev/fuse is missing: the i2c-dev file and the GPIO tree need FUSE "
                        "(load the fuse module, or give a container the device)");
    }
    throw FaceError(FaceError::Kind::Unavailable,
                    std::string("cannot use /dev/fuse: ") + std::strerror(error));
}

// Frees the session only. The unmount comes earlier, in the destructor's body, since members are
// destroyed after that body has run.
void FuseMount::SessionDeleter::operator()(fuse_session* session) const {
    fuse_session_destroy(session);
}

FuseMount::FuseMount(const std::string& mountpoint, const fuse_lowlevel_ops& operations,
                     void* userdata, const std::string& subtype)
    : mountpoint_(mountpoint) {
    requireFuseDevice();
    std::string program = "bno055-sim";
    std::string option_flag = "-o";
    std::string options = mountOptions(subtype);
    // fuse_args wants writable char pointers, so the three strings are named locals that must
    // outlive the fuse_session_new call.
    std::vector<char*> argv{program.data(), option_flag.data(), options.data()};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    session_.reset(fuse_session_new(&args, &operations, sizeof(operations), userdata));
    // Done before the null check so that whatever libfuse allocated while parsing is released on
    // the failure path too.
    fuse_opt_free_args(&args);
    if (!session_) {
        throw FaceError(FaceError::Kind::Failed, "cannot create a FUSE session for " + mountpoint);
    }
    if (fuse_session_mount(session_.get(), mountpoint.c_str()) != 0) {
        throw FaceError(FaceError::Kind::Unavailable,
                        "not allowed to mount " + mountpoint +
                            " (FUSE mounts need root, or fusermount3 and the right to use it)");
    }
    stop_event_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_event_.valid()) {
        // errno is saved first because the unmount may overwrite it. The unmount is explicit since
        // ~FuseMount does not run when the constructor throws.
        const int error = errno;
        fuse_session_unmount(session_.get());
        throwSystemError("eventfd", error);
    }
    // Started last: serve() uses session_ and stop_event_, and a throw after this point would
    // destroy a joinable thread, which terminates the program.
    thread_ = std::thread([this] { serve(); });
}

FuseMount::~FuseMount() {
    const uint64_t one = 1;
    if (::write(stop_event_.get(), &one, sizeof(one)) < 0) {
        // Cannot happen for an eventfd below its limit; the session exit below still holds.
        fuse_session_exit(session_.get());
    }
    thread_.join();
    // Lazy unmount: clients that still hold the file get ENOTCONN instead of blocking us.
    fuse_session_unmount(session_.get());
}

void FuseMount::serve() {
    fuse_session* session = session_.get();
    // Starts zeroed, so libfuse allocates the memory on the first receive and reuses it for later
    // ones.
    fuse_buf buffer{};
    std::array<pollfd, 2> watched{
        {{fuse_session_fd(session), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}}};
    while (!fuse_session_exited(session)) {
        // Waiting here instead of in the receive call lets the stop event end an otherwise endless
        // wait.
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Tested before the session, so a stop request wins over requests still queued.
        if (watched[1].revents != 0) {
            break;
        }
        const int received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR || received == -EAGAIN) {
            continue;
        }
        if (received <= 0) {
            break;  // unmounted from outside, or the connection was aborted
        }
        fuse_session_process_buf(session, &buffer);
    }
    // libfuse allocated the receive buffer with malloc.
    std::free(buffer.mem);
}

}  // namespace bno055sim
