// SPDX-License-Identifier: MIT
// One FUSE low-level file system mounted at a path and served by its own thread until the
// object is destroyed; destruction always unmounts (lazily, so an open file never blocks it).
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <memory>
#include <string>
#include <thread>

#include "bno055sim/faces/unique_fd.hpp"

namespace bno055sim {

class FuseMount {
  public:
    // Mounts `operations` (with `userdata`) at `mountpoint`, which must exist and have the
    // type of the file system's root (a directory, or an empty regular file). Throws
    // FaceError: Unavailable when /dev/fuse is missing or mounting is not allowed.
    FuseMount(const std::string& mountpoint, const fuse_lowlevel_ops& operations, void* userdata,
              const std::string& subtype);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // For notifications (fuse_lowlevel_notify_*) from other threads.
    fuse_session* session() const { return session_.get(); }
    const std::string& mountpoint() const { return mountpoint_; }

  private:
    struct SessionDeleter {
        void operator()(fuse_session* session) const;
    };
    void serve();

    std::string mountpoint_;
    std::unique_ptr<fuse_session, SessionDeleter> session_;
    UniqueFd stop_event_;
    std::thread thread_;
};

// Throws FaceError(Unavailable) with a clear message when /dev/fuse cannot be used.
void requireFuseDevice();

}  // namespace bno055sim
