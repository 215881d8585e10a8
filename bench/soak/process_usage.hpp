// SPDX-License-Identifier: MIT
// The process's own resource use, from /proc/self: open descriptors, resident memory and
// threads, sampled at the start and the end of the soak to show that nothing grows.
#pragma once

namespace soak {

struct ProcessUsage {
    int open_fds = 0;
    long rss_kib = 0;
    int threads = 0;
};

ProcessUsage sampleProcessUsage();

}  // namespace soak
