// SPDX-License-Identifier: MIT
// How closely the polling workers hold their rate against the in-process virtual chip, what
// that costs, and how long a stop takes.
//
// For each worker (AllData, raw) and rate (100 Hz, 1 kHz) the worker runs for a few seconds
// with a callback that only stamps the time (the read takes the same time in every cycle,
// so a delivery's time is its cycle's start plus a constant):
//   achieved/requested  = (deliveries - 1) / (last - first) / rate
//   start jitter        = how late each delivery comes after the time its cycle was due on
//                         the worker's grid of one period (p50, p99, worst); after an
//                         overrun the grid starts again, as the worker's does.
//   interval p99        = the interval between two deliveries minus the period, p99
//   thread_cpu_%        = CPU time of the worker thread (its own clock, read in the
//                         callback) over the wall time between the first and last delivery
//   process_cpu_%       = CPU time of the whole process over the run's wall time
// Then the time stop() takes while the worker sleeps, at 0.01 Hz and at 1 kHz.
//
//   bench_workers [SECONDS_PER_CASE]     default 3
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
    double start_p50_us = 0.0;
    double start_p99_us = 0.0;
    double start_worst_us = 0.0;
    double interval_p99_us = 0.0;
    double thread_cpu_share = 0.0;
    double process_cpu_share = 0.0;
};

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Stamp {
    Clock::time_point wall;
    double thread_cpu_s;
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

bool startWorker(BNO055& device, const Case& c, std::function<void()> on_reading) {
    if (std::string(c.worker) == "AllData") {
        return device.startAsyncReading(c.rate_hz,
                                        [on_reading](const BNO055::AllData&) { on_reading(); });
    }
    return device.startRawAsyncReading(
        c.rate_hz, [on_reading](const BNO055::RawSensorData&) { on_reading(); });
}

void stopWorker(BNO055& device, const Case& c) {
    if (std::string(c.worker) == "AllData") {
        device.stopAsyncReading();
    } else {
        device.stopRawAsyncReading();
    }
}

std::unique_ptr<BNO055> makeDevice() {
    auto device = std::make_unique<BNO055>(
        std::make_unique<bno055sim::ChipTransport>(std::make_shared<bno055sim::VirtualChip>()));
    device->setLogger([](tarvik::LogLevel, std::string_view) {});
    device->getTemperatureNoexcept();  // opens the link before timing starts
    return device;
}

Result measure(const Case& c, std::chrono::milliseconds duration) {
    const std::unique_ptr<BNO055> device = makeDevice();
    std::vector<Stamp> stamps;
    stamps.reserve(static_cast<std::size_t>(c.rate_hz * 2 * duration.count() / 1000.0) + 16);
    std::mutex mutex;
    auto stamp = [&] {
        const Stamp now{Clock::now(), threadCpuSeconds()};
        std::lock_guard<std::mutex> lock(mutex);
        stamps.push_back(now);
    };

    const double cpu_before = cpuSeconds();
    const auto wall_before = Clock::now();
    startWorker(*device, c, stamp);
    std::this_thread::sleep_for(duration);
    stopWorker(*device, c);
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();

    Result result;
    result.deliveries = stamps.size();
    result.process_cpu_share = (cpuSeconds() - cpu_before) / wall;
    if (stamps.size() < 2) {
        return result;
    }
    const auto period = std::chrono::duration<double, std::micro>(1e6 / c.rate_hz);
    std::vector<double> start_lateness;
    std::vector<double> interval_excess;
    // The worker's own schedule: the next cycle is due one period after the last one was
    // due, or at once when the last cycle ended after that (cycle_pacing.hpp); a delivery
    // ends its cycle within microseconds, so its stamp stands for the cycle's end.
    auto slot = stamps.front().wall;
    const auto period_ticks = std::chrono::duration_cast<Clock::duration>(period);
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        slot = std::max(slot + period_ticks, stamps[i - 1].wall);
        start_lateness.push_back(
            std::chrono::duration<double, std::micro>(stamps[i].wall - slot).count());
        interval_excess.push_back(
            std::chrono::duration<double, std::micro>(stamps[i].wall - stamps[i - 1].wall).count() -
            period.count());
    }
    const double span_s =
        std::chrono::duration<double>(stamps.back().wall - stamps.front().wall).count();
    result.achieved_ratio = static_cast<double>(stamps.size() - 1) / span_s / c.rate_hz;
    result.start_p50_us = percentile(start_lateness, 0.50);
    result.start_p99_us = percentile(start_lateness, 0.99);
    result.start_worst_us = *std::max_element(start_lateness.begin(), start_lateness.end());
    result.interval_p99_us = percentile(interval_excess, 0.99);
    result.thread_cpu_share = (stamps.back().thread_cpu_s - stamps.front().thread_cpu_s) / span_s;
    return result;
}

// How long stop() takes once the worker sleeps between two cycles.
double stopMilliseconds(const Case& c) {
    const std::unique_ptr<BNO055> device = makeDevice();
    std::mutex mutex;
    std::condition_variable delivered;
    int readings = 0;
    startWorker(*device, c, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++readings;
        delivered.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        delivered.wait(lock, [&] { return readings > 0; });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    const auto began = Clock::now();
    stopWorker(*device, c);
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const Case cases[] = {{"AllData", 100.0}, {"AllData", 1000.0}, {"Raw", 100.0}, {"Raw", 1000.0}};

    std::printf("%-8s %8s %10s %9s %9s %9s %11s %12s %12s %13s\n", "worker", "rate_hz",
                "deliveries", "achieved", "start_p50", "start_p99", "start_worst", "interval_p99",
                "thread_cpu_%", "process_cpu_%");
    for (const Case& c : cases) {
        const Result r = measure(c, std::chrono::seconds(seconds));
        std::printf("%-8s %8.0f %10zu %9.4f %7.1fus %7.1fus %9.1fus %10.1fus %12.2f %13.2f\n",
                    c.worker, c.rate_hz, r.deliveries, r.achieved_ratio, r.start_p50_us,
                    r.start_p99_us, r.start_worst_us, r.interval_p99_us, 100.0 * r.thread_cpu_share,
                    100.0 * r.process_cpu_share);
    }

    std::printf("\n%-8s %8s %12s\n", "worker", "rate_hz", "stop_ms");
    const Case stop_cases[] = {{"AllData", 0.01}, {"Raw", 0.01}, {"AllData", 1000.0}};
    for (const Case& c : stop_cases) {
        std::printf("%-8s %8.2f %12.3f\n", c.worker, c.rate_hz, stopMilliseconds(c));
    }
    return 0;
}
