// SPDX-License-Identifier: MIT
// FUSE plumbing of the i2c-dev file. Plain FUSE forwards an ioctl whose command has no size
// bits with its raw argument: I2C_SLAVE and I2C_PEC arrive with the value itself, I2C_RDWR,
// I2C_SMBUS and I2C_FUNCS with the caller's pointer, which is followed in the caller's
// memory.
#include "bno055sim/faces/i2c_face.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bno055sim/faces/face_error.hpp"
#include "bno055sim/faces/i2c_rdwr.hpp"
#include "bno055sim/faces/i2c_smbus.hpp"
#include "caller_memory.hpp"

namespace bno055sim {

namespace {

// The cast is unchecked, so the user data must be the I2cBus pointer that I2cFace passes to
// FuseMount.
I2cBus& busOf(fuse_req_t request) { return *static_cast<I2cBus*>(fuse_req_userdata(request)); }

// The root inode is a regular file, not a directory, which makes the whole mount appear as one
// file. It belongs to the user running the simulator.
struct stat deviceAttributes() {
    struct stat attributes {};
    attributes.st_ino = FUSE_ROOT_ID;
    attributes.st_mode = S_IFREG | 0666;
    attributes.st_nlink = 1;
    attributes.st_uid = ::getuid();
    attributes.st_gid = ::getgid();
    return attributes;
}

// An error of 0 reports success, which is how onRelease answers.
void replyError(fuse_req_t request, int error) { fuse_reply_err(request, error); }

void onGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    if (inode != FUSE_ROOT_ID) {
        replyError(request, ENOENT);
        return;
    }
    const struct stat attributes = deviceAttributes();
    // A timeout of 0.0 keeps the kernel from caching the attributes.
    fuse_reply_attr(request, &attributes, 0.0);
}

// O_TRUNC and chmod arrive here; a device file has nothing to change.
void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat*, int, fuse_file_info* file) {
    onGetattr(request, inode, file);
}

void onOpen(fuse_req_t request, fuse_ino_t, fuse_file_info* file) {
    uint64_t handle = 0;
    if (const int error = busOf(request).open(handle)) {
        replyError(request, error);
        return;
    }
    // The kernel passes fh back with later requests on this open file, which ties them to its own
    // address and PEC flag.
    file->fh = handle;
    // Bypasses the page cache, so reads reach the bus with the caller's own size. With caching,
    // the reported file size of 0 would end them at once.
    file->direct_io = 1;
    file->nonseekable = 1;
    fuse_reply_open(request, file);
}

void onRelease(fuse_req_t request, fuse_ino_t, fuse_file_info* file) {
    busOf(request).release(file->fh);
    replyError(request, 0);
}

// The offset is ignored because the bus's register pointer decides where reading starts. The reply
// is the full size or an error, never a short read.
void onRead(fuse_req_t request, fuse_ino_t, size_t size, off_t, fuse_file_info* file) {
    std::vector<uint8_t> data(size);
    if (const int error = busOf(request).plainRead(file->fh, data.data(), data.size())) {
        replyError(request, error);
        return;
    }
    fuse_reply_buf(request, reinterpret_cast<const char*>(data.data()), data.size());
}

void onWrite(fuse_req_t request, fuse_ino_t, const char* data, size_t size, off_t,
             fuse_file_info* file) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (const int error = busOf(request).plainWrite(file->fh, bytes, size)) {
        replyError(request, error);
        return;
    }
    fuse_reply_write(request, size);
}

void onIoctl(fuse_req_t request, fuse_ino_t, unsigned int command, void* argument,
             fuse_file_info* file, unsigned flags, const void*, size_t, size_t) {
    // A 32-bit caller on a 64-bit kernel lays out pointers in its structures differently from the
    // ones read here.
    if ((flags & FUSE_IOCTL_COMPAT) != 0) {
        replyError(request, ENOSYS);
        return;
    }
    I2cBus& bus = busOf(request);
    const auto value = reinterpret_cast<uintptr_t>(argument);
    // Pointer arguments are valid only in the calling process, so its pid goes to the helpers that
    // reach into its memory.
    const pid_t caller = fuse_req_ctx(request)->pid;
    int error = 0;
    int result = 0;
    switch (command) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
            // Both commands share one path, since the bus never treats an address as busy and
            // there is nothing to force.
            error = bus.setSlaveAddress(file->fh, value);
            break;
        case I2C_TENBIT:
            // Switching ten-bit mode off changes nothing and succeeds; switching it on is refused.
            error = value != 0 ? EINVAL : 0;
            break;
        case I2C_RETRIES:
        case I2C_TIMEOUT:
            // Accepted so that callers can carry on, but the value is dropped.
            break;
        case I2C_PEC:
            error = bus.setPec(file->fh, value != 0);
            break;
        case I2C_FUNCS:
            error = writeCallerMemory(caller, value, &kI2cFunctionality, sizeof(kI2cFunctionality));
            break;
        case I2C_RDWR: {
            ProcessMemory memory(caller);
            // Sets result to the number of messages, 2 for a write followed by a read, which
            // becomes the ioctl's return value. The other commands return 0.
            error = combinedTransfer(bus, memory, value, result);
            break;
        }
        case I2C_SMBUS: {
            ProcessMemory memory(caller);
            error = smbusIoctl(bus, file->fh, memory, value);
            break;
        }
        default:
            error = ENOTTY;
            break;
    }
    if (error != 0) {
        replyError(request, error);
        return;
    }
    // No output buffer is attached because the helpers have already written answers into the
    // caller's memory.
    fuse_reply_ioctl(request, result, nullptr, 0);
}

fuse_lowlevel_ops deviceOperations() {
    fuse_lowlevel_ops operations{};
    operations.getattr = onGetattr;
    operations.setattr = onSetattr;
    operations.open = onOpen;
    operations.release = onRelease;
    operations.read = onRead;
    operations.write = onWrite;
    operations.ioctl = onIoctl;
    return operations;
}

// The empty regular file a file-shaped FUSE mount needs as its mount point.
void createMountPoint(const std::string& path) {
    // O_EXCL refuses an existing file instead of taking it over, which matters because I2cFace
    // later deletes this path.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Saved at once, since building the message strings could change errno.
        const int error = errno;
        if (error == EEXIST) {
            throw FaceError(FaceError::Kind::Failed,
                            path + " already exists; give a path that does not exist yet");
        }
        throwSystemError("cannot create " + path, error);
    }
    ::close(fd);
}

}  // namespace

I2cFace::I2cFace(std::shared_ptr<VirtualChip> chip, std::string path)
    : path_(std::move(path)), bus_(std::move(chip)) {
    // Checked before the file is created, so a missing FUSE device leaves nothing behind to
    // remove.
    requireFuseDevice();
    createMountPoint(path_);
    // The destructor does not run when a constructor throws, so a failed mount has to delete the
    // mount point here.
    try {
        mount_ = std::make_unique<FuseMount>(path_, deviceOperations(), &bus_, "i2c-dev");
    } catch (...) {
        ::unlink(path_.c_str());
        throw;
    }
}

I2cFace::~I2cFace() {
    // Unmounting comes first: while the mount is up, the path leads to the FUSE file and not to
    // the mount point beneath, and requests may still use bus_.
    mount_.reset();
    ::unlink(path_.c_str());
}

}  // namespace bno055sim
