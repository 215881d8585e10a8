// SPDX-License-Identifier: MIT
#include "process_usage.hpp"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

namespace soak {

namespace {

int countOpenDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(directory);
    // The open directory stream is itself listed while it is being read: descriptors 0, 1 and 2
    // plus the stream give 4 entries, reported as 3.
    return count - 1;  // the directory's own descriptor
}

}  // namespace

ProcessUsage sampleProcessUsage() {
    ProcessUsage usage;
    usage.open_fds = countOpenDescriptors();
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        // A line such as "VmRSS:  5120 kB" yields the name with its colon, then 5120; the unit is
        // left unread. A name that never appears leaves its field at 0.
        fields >> name;
        if (name == "VmRSS:") {
            fields >> usage.rss_kib;
        } else if (name == "Threads:") {
            fields >> usage.threads;
        }
    }
    return usage;
}

}  // namespace soak
