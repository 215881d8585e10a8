// SPDX-License-Identifier: MIT
// File-system conditions for the calibration file tests, each undone when it goes out of
// scope: permissions that bind even root, a file-size limit that cuts a write short, and a
// small private tmpfs that can be filled or made read-only.
#pragma once

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace tarvik_test {

// Root ignores file permissions through CAP_DAC_OVERRIDE and friends. This takes them out
// of the calling thread's effective set (they stay permitted) and puts them back on
// destruction, so a mode of 0555 or 0000 binds root too. Does nothing for other users, who
// are bound anyway.
class WithoutPermissionOverrides {
  public:
    WithoutPermissionOverrides() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;  // this thread
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            reduced[capability / 32].effective &= ~(1u << (capability % 32));
        }
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutPermissionOverrides() {
        if (active_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
    }
    WithoutPermissionOverrides(const WithoutPermissionOverrides&) = delete;
    WithoutPermissionOverrides& operator=(const WithoutPermissionOverrides&) = delete;

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// Limits the size of every file this process writes; a write that crosses the limit is cut
// short and the next one fails with EFBIG (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, saved_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    sighandler_t saved_handler_ = SIG_DFL;
};

// A tmpfs mounted on an existing directory inside a private mount namespace of this
// process: nothing shows outside the test, and the mount ends with the process at the
// latest. Needs CAP_SYS_ADMIN; mount() gives null with the reason when it is not possible.
class ScratchTmpfs {
  public:
    static std::unique_ptr<ScratchTmpfs> mount(const std::string& dir, const std::string& options,
                                               std::string& why_not) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_not = std::string("cannot mount a private tmpfs here: ") + std::strerror(errno);
            return nullptr;
        }
        return std::make_unique<ScratchTmpfs>(Mounted{}, dir);
    }
    ~ScratchTmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }
    ScratchTmpfs(const ScratchTmpfs&) = delete;
    ScratchTmpfs& operator=(const ScratchTmpfs&) = delete;

    bool remountReadOnly() {
        return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

  private:
    // Only mount() makes one, once the tmpfs is in place.
    struct Mounted {
        explicit Mounted() = default;
    };

  public:
    ScratchTmpfs(Mounted, std::string dir) : dir_(std::move(dir)) {}

  private:
    std::string dir_;
};

}  // namespace tarvik_test
