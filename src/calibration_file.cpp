// SPDX-License-Identifier: MIT
#include "calibration_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace tarvik::detail {

namespace {

constexpr FileProblem NO_PROBLEM{};
constexpr FileProblem CANNOT_OPEN_FOR_READING = "Failed to open calibration file for reading: ";
constexpr FileProblem NOT_READABLE = "Calibration file is not readable (permission denied): ";
constexpr FileProblem CANNOT_READ = "Failed to read calibration file: ";
constexpr FileProblem WRONG_SIZE = "Invalid calibration file size (expected 22 bytes): ";
constexpr FileProblem CANNOT_OPEN_FOR_WRITING = "Failed to open calibration file for writing: ";
constexpr FileProblem CANNOT_WRITE = "Failed to write calibration file: ";
constexpr FileProblem IS_DIRECTORY = "Calibration file path is a directory: ";
constexpr FileProblem NOT_REGULAR =
    "Calibration file path is not a regular file (a FIFO, device or socket): ";
constexpr FileProblem DIRECTORY_NOT_FLUSHED =
    "Calibration file saved, but its directory could not be flushed to disk: ";

// Calibration files are created like fopen does (0666 less the umask).
constexpr mode_t CALIBRATION_FILE_MODE = 0666;
constexpr mode_t PERMISSION_BITS = 07777;
// Temporary names are unique per process and attempt; O_EXCL catches the rare clash.
constexpr int TEMPORARY_NAME_ATTEMPTS = 16;

// RAII descriptor so that every early return closes the file.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }

  private:
    int fd_;
};

// A path with a NUL byte inside names no file: the system would silently use only the part
// before it, and the calibration would land in (or come from) another file.
bool namesAFile(const std::string& path) { return path.find('\0') == std::string::npos; }

// What keeps a file system object from serving as a calibration file, if anything.
FileProblem kindProblem(const struct stat& status) {
    if (S_ISDIR(status.st_mode)) {
        return IS_DIRECTORY;
    }
    if (!S_ISREG(status.st_mode)) {
        return NOT_REGULAR;
    }
    return NO_PROBLEM;
}

bool writeAllAt(int fd, const uint8_t* data, std::size_t size, off_t offset) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n =
            ::pwrite(fd, data + written, size - written, offset + static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to `size` bytes; false on a read error, otherwise `received` tells how many
// arrived before the end of the file.
bool readUpTo(int fd, uint8_t* data, std::size_t size, std::size_t& received) {
    received = 0;
    while (received < size) {
        const ssize_t n = ::read(fd, data + received, size - received);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        received += static_cast<std::size_t>(n);
    }
    return true;
}

// Symbolic links followed before giving up, as the kernel does (ELOOP).
constexpr int MAX_LINK_HOPS = 40;

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names, through symbolic links. A dangling link (the usual first run, with
// a link into a configuration directory that has no calibration yet) names the file its
// last link points to, which the save then creates. Empty for a loop of links.
std::string resolvedTarget(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return current;
        }
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            return std::string();
        }
        target.resize(static_cast<std::size_t>(length));
        // A relative link is relative to the directory that holds it.
        current = target.front() == '/' ? target : directoryOf(current) + "/" + target;
    }
    return std::string();
}

// Temporary files are named ".<name>.tmp-<pid>-<nanoseconds>-<attempt>". One whose process
// is gone was left by a crash between creating and renaming it; it is removed.
void removeLeftTemporaries(const std::string& directory, const std::string& base) {
    struct CloseDirectory {
        void operator()(DIR* listing) const { ::closedir(listing); }
    };
    const std::unique_ptr<DIR, CloseDirectory> listing(::opendir(directory.c_str()));
    if (!listing) {
        return;
    }
    const std::string prefix = "." + base + ".tmp-";
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (end == name.c_str() + prefix.size() || *end != '-' || pid <= 0) {
            continue;
        }
        if (pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            ::unlinkat(::dirfd(listing.get()), name.c_str(), 0);
        }
    }
}

std::string temporaryName(const std::string& directory, const std::string& base, int attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return directory + "/." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(now.tv_nsec) + "-" + std::to_string(attempt);
}

}  // namespace

FileProblem readCalibrationFile(const std::string& path, OffsetBlock& block) {
    if (!namesAFile(path)) {
        return CANNOT_OPEN_FOR_READING;
    }
    // Looked at before opening: opening a FIFO or a device can block or have side effects.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (const FileProblem problem = kindProblem(status); !problem.empty()) {
            return problem;
        }
    }
    // O_NONBLOCK: should the path have become a FIFO since, opening it still returns at once.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        return errno == EACCES || errno == EPERM ? NOT_READABLE : CANNOT_OPEN_FOR_READING;
    }
    if (::fstat(file.get(), &status) != 0) {
        return CANNOT_READ;
    }
    if (const FileProblem problem = kindProblem(status); !problem.empty()) {
        return problem;
    }
    // One byte more than the block is asked for: a file of any other size than 22 bytes
    // is not a calibration file (a text file that happens to be longer would otherwise
    // load its first 22 bytes as offsets).
    std::array<uint8_t, std::tuple_size<OffsetBlock>::value + 1> received_bytes{};
    std::size_t received = 0;
    if (!readUpTo(file.get(), received_bytes.data(), received_bytes.size(), received)) {
        return CANNOT_READ;
    }
    if (received != block.size()) {
        return WRONG_SIZE;
    }
    std::copy_n(received_bytes.begin(), block.size(), block.begin());
    return NO_PROBLEM;
}

CalibrationFileReplacement::~CalibrationFileReplacement() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

FileProblem CalibrationFileReplacement::prepare(const std::string& path) {
    if (!namesAFile(path)) {
        return CANNOT_OPEN_FOR_WRITING;
    }
    target_ = resolvedTarget(path);
    const std::size_t slash = target_.rfind('/');
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (target_.empty() || base.empty()) {
        return CANNOT_OPEN_FOR_WRITING;
    }
    directory_ = directoryOf(target_);
    removeLeftTemporaries(directory_, base);

    // Only a regular file is replaced: renaming over a directory, a FIFO or a device node
    // would remove it, and as root even /dev/full.
    struct stat existing {};
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    if (exists) {
        if (const FileProblem problem = kindProblem(existing); !problem.empty()) {
            return problem;
        }
    } else if (errno != ENOENT) {
        return CANNOT_OPEN_FOR_WRITING;
    }

    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS && fd_ < 0; ++attempt) {
        const std::string name = temporaryName(directory_, base, attempt);
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, CALIBRATION_FILE_MODE);
        if (fd_ >= 0) {
            temporary_ = name;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (fd_ < 0) {
        return CANNOT_OPEN_FOR_WRITING;
    }
    if (exists) {
        // The replacement keeps the permissions the old file was given (best effort).
        ::fchmod(fd_, existing.st_mode & PERMISSION_BITS);
    }
    // The block's room is taken now; the real bytes later overwrite it in place.
    const OffsetBlock placeholder{};
    if (!writeAllAt(fd_, placeholder.data(), placeholder.size(), 0)) {
        return CANNOT_WRITE;
    }
    return NO_PROBLEM;
}

FileProblem CalibrationFileReplacement::commit(const OffsetBlock& block) {
    if (fd_ < 0 || temporary_.empty()) {
        return CANNOT_WRITE;
    }
    if (!writeAllAt(fd_, block.data(), block.size(), 0) || ::fsync(fd_) != 0) {
        return CANNOT_WRITE;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        return CANNOT_WRITE;
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return CANNOT_WRITE;
    }
    temporary_.clear();
    // The rename itself is safe only once the directory is on the disk too. Some file
    // systems cannot sync a directory (EINVAL); they give no stronger promise to ask for.
    // The file is in place and complete by now: a directory that cannot be flushed makes the
    // save less durable across a power cut, not failed.
    const FileDescriptor directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid() || (::fsync(directory.get()) != 0 && errno != EINVAL)) {
        warning_ = DIRECTORY_NOT_FLUSHED;
    }
    return NO_PROBLEM;
}

}  // namespace tarvik::detail
