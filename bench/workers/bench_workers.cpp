// How closely the polling workers hold their rate against the in-process virtual chip.
//
// For each worker (AllData, raw) and rate (100 Hz, 1 kHz) the worker runs for a few seconds
// with a callback that only stamps the time. The interval between two deliveries is one
// cycle (the read takes the same time in every cycle), so:
//   achieved/requested  = (deliveries - 1) / (last - first) / rate
//   cycle-start jitter  = interval - period, as p50 and p99 (the workers never catch up,
//                         so every late wake-up shows here and lowers the achieved rate)
//   cpu_%               = CPU time of the process over wall time while the worker ran.
//
//   bench_workers [SECONDS_PER_CASE]     default 3
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bno055.hpp"
#include "bno055sim/virtual_chip.hpp"
#include "chip_transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarvik::BNO055;

struct Case {
    const char* worker;
    double rate_hz;
};

struct Result {
    std::size_t deliveries = 0;
    double achieved_ratio = 0.0;
    double jitter_p50_us = 0.0;
    double jitter_p99_us = 0.0;
    double worst_us = 0.0;
    double cpu_share = 0.0;  // CPU time of the process over wall time while the worker ran
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

Result measure(const Case& c, std::chrono::milliseconds duration) {
    auto chip = std::make_shared<bno055sim::VirtualChip>();
    BNO055 device(std::make_unique<bno055sim::ChipTransport>(chip));
    device.setLogger([](tarvik::LogLevel, std::string_view) {});
    device.getTemperatureNoexcept();  // opens the link before timing starts

    std::vector<Clock::time_point> stamps;
    stamps.reserve(static_cast<std::size_t>(c.rate_hz * 2 * duration.count() / 1000.0) + 16);
    std::mutex mutex;
    auto stamp = [&] {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        stamps.push_back(now);
    };

    const bool all_data = std::string(c.worker) == "AllData";
    const double cpu_before = cpuSeconds();
    const auto wall_before = Clock::now();
    if (all_data) {
        device.startAsyncReading(c.rate_hz, [&](const BNO055::AllData&) { stamp(); });
    } else {
        device.startRawAsyncReading(c.rate_hz, [&](const BNO055::RawSensorData&) { stamp(); });
    }
    std::this_thread::sleep_for(duration);
    if (all_data) {
        device.stopAsyncReading();
    } else {
        device.stopRawAsyncReading();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();

    Result result;
    result.deliveries = stamps.size();
    result.cpu_share = (cpuSeconds() - cpu_before) / wall;
    if (stamps.size() < 2) {
        return result;
    }
    const double period_us = 1e6 / c.rate_hz;
    std::vector<double> lateness;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        const double interval_us =
            std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count();
        lateness.push_back(interval_us - period_us);
    }
    const double span_s = std::chrono::duration<double>(stamps.back() - stamps.front()).count();
    result.achieved_ratio = static_cast<double>(stamps.size() - 1) / span_s / c.rate_hz;
    result.jitter_p50_us = percentile(lateness, 0.50);
    result.jitter_p99_us = percentile(lateness, 0.99);
    result.worst_us = *std::max_element(lateness.begin(), lateness.end());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const Case cases[] = {{"AllData", 100.0}, {"AllData", 1000.0}, {"Raw", 100.0}, {"Raw", 1000.0}};

    std::printf("%-8s %8s %11s %19s %14s %14s %12s %8s\n", "worker", "rate_hz", "deliveries",
                "achieved/requested", "jitter_p50_us", "jitter_p99_us", "worst_us", "cpu_%");
    for (const Case& c : cases) {
        const Result r = measure(c, std::chrono::seconds(seconds));
        std::printf("%-8s %8.0f %11zu %19.4f %14.1f %14.1f %12.1f %8.1f\n", c.worker, c.rate_hz,
                    r.deliveries, r.achieved_ratio, r.jitter_p50_us, r.jitter_p99_us, r.worst_us,
                    100.0 * r.cpu_share);
    }
    return 0;
}
