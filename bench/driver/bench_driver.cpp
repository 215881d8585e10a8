// SPDX-License-Identifier: MIT
// CPU cost per call of the driver's two hot readings: the 45-byte burst (getAllDataNoexcept)
// and one vector (getEulerAnglesNoexcept), against the in-process virtual chip and against a
// register file that answers at once. The second isolates the driver's own cost.
//
// Usage: bench_driver [calls per case]   (default 200000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "bno055.hpp"
#include "bno055sim/virtual_chip.hpp"
#include "chip_transport.hpp"
#include "fixed_registers.hpp"

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
    double cpu_ns_per_call;
    double wall_ns_per_call;
    long failures;
};

// Runs `reading` `calls` times in batches; `between_batches` runs untimed after each batch.
Result measure(long calls, const std::function<bool()>& reading,
               const std::function<void()>& between_batches) {
    constexpr long kBatch = 10000;
    double cpu = 0.0;
    std::chrono::nanoseconds wall{0};
    long failures = 0;
    for (long done = 0; done < calls; done += kBatch) {
        const long batch = std::min(kBatch, calls - done);
        const double cpu_start = cpuSeconds();
        const auto wall_start = std::chrono::steady_clock::now();
        for (long i = 0; i < batch; ++i) {
            failures += reading() ? 0 : 1;
        }
        wall += std::chrono::steady_clock::now() - wall_start;
        cpu += cpuSeconds() - cpu_start;
        between_batches();
    }
    return {cpu * 1e9 / static_cast<double>(calls),
            static_cast<double>(wall.count()) / static_cast<double>(calls), failures};
}

void printRow(const char* link, const char* reading, long calls, const Result& result) {
    std::printf("%-22s %-24s %9ld %12.0f %12.0f %10.0f %9ld\n", link, reading, calls,
                result.cpu_ns_per_call, result.wall_ns_per_call, 1e9 / result.wall_ns_per_call,
                result.failures);
}

}  // namespace

int main(int argc, char** argv) {
    long calls = 200000;
    if (argc > 1) {
        char* end = nullptr;
        calls = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || calls <= 0) {
            std::fprintf(stderr, "usage: %s [calls per case]\n", argv[0]);
            return 2;
        }
    }

    auto chip = std::make_shared<bno055sim::VirtualChip>();
    bno055sim::Motion motion;
    motion.heading_rate_dps = 30.0;
    motion.roll_rate_dps = 5.0;
    chip->setMotion(motion);
    tarvik::BNO055 on_chip(std::make_unique<bno055sim::ChipTransport>(chip));
    if (!on_chip.begin(tarvik::OpMode::NDOF)) {
        std::fprintf(stderr, "the virtual chip did not start\n");
        return 1;
    }
    tarvik::BNO055 on_fixed(std::make_unique<tarvik_test::FixedRegisters>());
    // The chip logs every transfer; emptying the log between batches keeps its growth out
    // of the figures.
    const auto clear_chip_log = [&chip] { chip->clearTransactions(); };
    const auto nothing = [] {};

    std::printf("%-22s %-24s %9s %12s %12s %10s %9s\n", "link", "reading", "calls", "cpu ns/call",
                "wall ns/call", "calls/s", "failures");
    printRow("virtual chip", "getAllDataNoexcept", calls,
             measure(
                 calls, [&] { return on_chip.getAllDataNoexcept().has_value(); }, clear_chip_log));
    printRow(
        "virtual chip", "getEulerAnglesNoexcept", calls,
        measure(
            calls, [&] { return on_chip.getEulerAnglesNoexcept().has_value(); }, clear_chip_log));
    printRow("fixed registers", "getAllDataNoexcept", calls,
             measure(
                 calls, [&] { return on_fixed.getAllDataNoexcept().has_value(); }, nothing));
    printRow("fixed registers", "getEulerAnglesNoexcept", calls,
             measure(
                 calls, [&] { return on_fixed.getEulerAnglesNoexcept().has_value(); }, nothing));
    return 0;
}
