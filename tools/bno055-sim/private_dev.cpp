// SPDX-License-Identifier: MIT
#include "private_dev.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "bno055sim/faces/face_error.hpp"

namespace bno055sim::tool {

namespace {

constexpr const char* kDevDirectory = "/dev";

[[noreturn]] void unavailable(const std::string& what) {
    throw FaceError(FaceError::Kind::Unavailable, "cannot give the command a private /dev: " +
                                                      what + ": " + std::strerror(errno));
}

void mountOrFail(const char* source, const std::string& target, const char* type,
                 unsigned long flags, const std::string& data, const std::string& what) {
    if (::mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
        unavailable(what);
    }
}

// The names of the mounts right below `directory` (pts, shm...), from this namespace's
// mount table.
std::set<std::string> mountsBelow(const std::string& directory) {
    std::set<std::string> names;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    const std::string prefix = directory + "/";
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        if (mount_point.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string name = mount_point.substr(prefix.size());
        if (!name.empty() && name.find('/') == std::string::npos) {
            names.insert(name);
        }
    }
    return names;
}

// A scratch directory for the overlay's upper and work layers, on a tmpfs of its own; it
// is unmounted and removed once the overlay holds on to its layers.
class Scratch {
  public:
    Scratch() {
        std::string pattern = "/tmp/bno055-sim-dev.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            unavailable("creating a scratch directory in /tmp");
        }
        path_ = pattern;
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
            const int error = errno;
            ::rmdir(path_.c_str());
            errno = error;
            unavailable("mounting a tmpfs on " + path_);
        }
        mounted_ = true;
    }
    ~Scratch() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
        ::rmdir(path_.c_str());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string make(const char* name) const {
        const std::string directory = path_ + "/" + name;
        if (::mkdir(directory.c_str(), 0755) != 0) {
            unavailable("creating " + directory);
        }
        return directory;
    }

  private:
    std::string path_;
    bool mounted_ = false;
};

}  // namespace

PrivateDevDirectory::PrivateDevDirectory() {
    const Scratch scratch;
    const std::string upper = scratch.make("upper");
    const std::string work = scratch.make("work");
    // The host's /dev with its submounts, reachable once the overlay covers /dev.
    const std::string host = scratch.make("host");
    mountOrFail(kDevDirectory, host, nullptr, MS_BIND | MS_REC, "", "binding /dev");
    // New files go to the upper layer on the scratch tmpfs; device nodes come from below.
    mountOrFail("overlay", kDevDirectory, "overlay", MS_NOSUID,
                "lowerdir=" + host + ",upperdir=" + upper + ",workdir=" + work,
                "mounting an overlay on /dev");
    // An overlay shows no mounts of its lower layer: move pts, shm... back on top of it.
    for (const std::string& name : mountsBelow(host)) {
        const std::string target = std::string(kDevDirectory) + "/" + name;
        if (::mount((host + "/" + name).c_str(), target.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
            const int error = errno;
            ::umount2(kDevDirectory, MNT_DETACH);
            errno = error;
            unavailable("moving the mount " + target + " onto the overlay");
        }
    }
}

PrivateDevDirectory::~PrivateDevDirectory() { ::umount2(kDevDirectory, MNT_DETACH); }

std::string PrivateDevDirectory::busPath(unsigned number) {
    return std::string(kDevDirectory) + "/i2c-" + std::to_string(number);
}

}  // namespace bno055sim::tool
