// The background workers: the AllData and raw polling workers, which read the chip at a
// fixed rate, and the interrupt worker, which reads it after each rising edge of the chip's
// INT line on a sysfs GPIO pin (or every 10 ms when the handle talks to an injected
// Transport). Every worker hands each reading to its callback on its own thread, after the
// read has released the bus lock.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bno055_impl.hpp"

namespace tarvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The sysfs GPIO interface. A pin is exported by writing its number to the export file,
// which makes the kernel create the pin's directory gpio<N> with the files below.
constexpr std::string_view GPIO_EXPORT_PATH = "/sys/class/gpio/export";
constexpr std::string_view GPIO_UNEXPORT_PATH = "/sys/class/gpio/unexport";
constexpr std::string_view GPIO_PIN_DIR_PREFIX = "/sys/class/gpio/gpio";
constexpr std::string_view GPIO_DIRECTION_FILE = "/direction";
constexpr std::string_view GPIO_EDGE_FILE = "/edge";
constexpr std::string_view GPIO_VALUE_FILE = "/value";
constexpr std::string_view GPIO_DIRECTION_INPUT = "in";
constexpr std::string_view GPIO_EDGE_RISING = "rising";

// After an export the kernel (and udev, which sets the files' permissions) needs a moment
// before the pin's directory can be used.
constexpr milliseconds GPIO_EXPORT_SETTLE_TIME{100};
// Bounds how long a stop waits for the interrupt worker when no edge comes.
constexpr int GPIO_EDGE_POLL_TIMEOUT_MS = 100;
// Cadence of the simulated interrupt over an injected Transport (which has no INT line).
constexpr milliseconds SIMULATED_INTERRUPT_INTERVAL{10};

// The running flag of the worker that owns the calling thread; null on every other thread.
// It lets a stop or start called from inside a callback recognise its own worker without
// reading the std::thread object, which the starting thread may still be assigning.
thread_local const std::atomic<bool>* running_flag_of_this_worker = nullptr;

bool calledFromOwnWorker(const std::atomic<bool>& running) {
    return running_flag_of_this_worker == &running;
}

struct PollingWorkerTexts {
    std::string_view started;
    std::string_view read_failed;
    std::string_view stopped;
};

constexpr PollingWorkerTexts ALL_DATA_WORKER_TEXTS{
    "Starting background async reading thread...",
    "Async burst read failed",
    "Background async reading thread stopped.",
};
constexpr PollingWorkerTexts RAW_WORKER_TEXTS{
    "Starting background raw async reading thread...",
    "Raw burst async read failed",
    "Background raw async reading thread stopped.",
};

constexpr std::string_view IRQ_WORKER_STARTED =
    "Starting background hardware interrupt (IRQ) waiting thread...";
constexpr std::string_view IRQ_VALUE_OPEN_FAILED =
    "Failed to open GPIO value sysfs file for interrupt monitoring";
constexpr std::string_view IRQ_WORKER_STOPPED = "Hardware interrupt waiting thread stopped.";
constexpr std::string_view SIMULATED_IRQ_WORKER_STOPPED = "Mock hardware interrupt thread stopped.";
constexpr std::string_view CALLBACK_THREW = "Reading dropped: the callback threw an exception";

// Linux lets a sleeping thread's timer fire up to its "timer slack" late (50 us by
// default) so that wake-ups can be batched. The polling workers never make up for a late
// wake-up, so at 1 kHz that slack alone would cost up to 5% of the requested rate. A slack
// of 1 ns asks the kernel to wake the worker as close to the requested time as it can.
// It applies to the calling thread only.
void reduceTimerSlackOfThisThread() {
    constexpr unsigned long MINIMAL_TIMER_SLACK_NS = 1;
    prctl(PR_SET_TIMERSLACK, MINIMAL_TIMER_SLACK_NS, 0, 0, 0);
}

// The cycle period: 1 000 000 / rate truncated to whole microseconds. Zero (no sleep at
// all) for rates that give no positive whole microsecond: zero, negative, not a number,
// or above 1 MHz. Absurdly low rates are capped so the nanosecond count cannot overflow.
nanoseconds cyclePeriod(double rate_hz) {
    const double micros = std::trunc(1'000'000.0 / rate_hz);
    if (!(micros >= 1.0) || std::isinf(micros)) {
        return nanoseconds::zero();
    }
    constexpr double MAX_MICROS = static_cast<double>(std::numeric_limits<int64_t>::max() / 1000);
    const auto whole_micros = static_cast<int64_t>(std::min(micros, MAX_MICROS));
    return nanoseconds(whole_micros * 1000);
}

// Ends a polling cycle at its deadline. A sleeping thread wakes some tens of microseconds
// after its timer expires (more on a virtual machine or a busy one), and the workers never
// make up for lateness, so at 1 kHz plain sleeping would lose about 5% of the rate. The
// pacer therefore sleeps until shortly before the deadline, by its running estimate of that
// wake-up latency, and watches the clock for the rest. The estimate follows the latency's
// 90th percentile: it grows when the thread woke after the deadline and shrinks a ninth as
// fast when it woke before it. A cycle still lasts exactly one period from its own start.
// At 1 kHz the watching costs a few per cent of one core; at 100 Hz a tenth of that.
class CyclePacer {
  public:
    explicit CyclePacer(const BNO055::Impl& impl) : impl_(impl) {}

    void waitUntil(nanoseconds deadline) {
        const nanoseconds sleep = deadline - impl_.clock->now() - wake_margin_;
        if (sleep > nanoseconds::zero()) {
            impl_.sleepFor(sleep);
            if (impl_.clock->now() > deadline) {
                wake_margin_ = std::min(wake_margin_ + LATE_WEIGHT * MARGIN_STEP, MAX_WAKE_MARGIN);
            } else {
                wake_margin_ = std::max(wake_margin_ - MARGIN_STEP, nanoseconds::zero());
            }
        }
        while (impl_.clock->now() < deadline) {
        }
    }

  private:
    static constexpr nanoseconds MARGIN_STEP = std::chrono::microseconds(1);
    static constexpr int LATE_WEIGHT = 9;
    // Bounds the time spent watching the clock, should the machine be badly overloaded.
    static constexpr nanoseconds MAX_WAKE_MARGIN = std::chrono::microseconds(200);

    const BNO055::Impl& impl_;
    nanoseconds wake_margin_{0};
};

// Hands one reading to the callback unless the worker was stopped in the meantime. A
// callback that throws loses its reading, never the worker or the process.
template <typename Record>
void deliver(const BNO055::Impl& impl, const std::atomic<bool>& running,
             const std::function<void(const Record&)>& callback, const Record& record) {
    if (!callback || !running.load()) {
        return;
    }
    try {
        callback(record);
    } catch (const std::exception& error) {
        impl.log(LogLevel::Error, std::string(CALLBACK_THREW) + ": " + error.what());
    } catch (...) {
        impl.log(LogLevel::Error, CALLBACK_THREW);
    }
}

// One polling worker's life. The cycle lasts the period measured from its own start; a
// cycle that overran is followed at once by the next, and the lost time is not made up.
template <typename Record, typename Read, typename AfterDelivery>
void runPollingWorker(BNO055::Impl& impl, std::atomic<bool>& running, double rate_hz,
                      const std::function<void(const Record&)>& callback,
                      const PollingWorkerTexts& texts, Read read, AfterDelivery after_delivery) {
    running_flag_of_this_worker = &running;
    reduceTimerSlackOfThisThread();
    impl.log(LogLevel::Info, texts.started);
    const nanoseconds period = cyclePeriod(rate_hz);
    CyclePacer pacer(impl);
    while (running.load()) {
        const nanoseconds cycle_start = impl.clock->now();
        if (const std::optional<Record> record = read()) {
            deliver(impl, running, callback, *record);
        } else {
            impl.log(LogLevel::Warning, texts.read_failed);
        }
        after_delivery();
        const nanoseconds elapsed = impl.clock->now() - cycle_start;
        if (elapsed < period && running.load()) {
            pacer.waitUntil(cycle_start + period);
        }
    }
    impl.log(LogLevel::Info, texts.stopped);
}

// Starts a worker of one kind unless one runs. A thread left over from a worker that
// stopped from inside its own callback, or that ended by itself, is joined first, so the
// settings are never replaced under a thread that may still read them.
template <typename StoreSettings, typename Body>
bool startWorker(std::atomic<bool>& running, std::thread& thread, StoreSettings store_settings,
                 Body body) {
    // From the worker's own callback (after it stopped itself) the worker is still finishing
    // its cycle and cannot replace itself.
    if (running.load() || calledFromOwnWorker(running)) {
        return false;
    }
    if (thread.joinable()) {
        thread.join();
    }
    store_settings();
    running.store(true);
    try {
        thread = std::thread(std::move(body));
    } catch (...) {
        running.store(false);
        throw;
    }
    return true;
}

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// Writes `text` (no line end) to a sysfs attribute and closes it. True when the file
// opened; a failing write is not reported (an already exported pin refuses the export).
bool writeSysfsAttribute(const std::string& path, std::string_view text) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    static_cast<void>(written);
    return true;
}

// Reading the value file acknowledges the pending edge, so the next poll waits for a new one.
void consumeValue(int value_fd) {
    char value = 0;
    const ssize_t bytes = ::read(value_fd, &value, 1);
    static_cast<void>(bytes);
}

bool injectedTransportOpen(const BNO055::Impl& impl) {
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    return impl.transport && impl.fd == BNO055::Impl::TRANSPORT_OPEN_MARKER;
}

// No INT line exists over an injected Transport: read every 10 ms instead.
void runSimulatedInterruptLoop(BNO055& device, BNO055::Impl& impl) {
    while (impl.irq_running.load()) {
        impl.sleepFor(SIMULATED_INTERRUPT_INTERVAL);
        if (const auto record = device.getRawSensorDataNoexcept()) {
            deliver(impl, impl.irq_running, impl.irq_callback, *record);
        }
    }
    impl.log(LogLevel::Info, SIMULATED_IRQ_WORKER_STOPPED);
}

void runGpioInterruptLoop(BNO055& device, BNO055::Impl& impl) {
    const std::string pin = std::to_string(impl.irq_gpio_pin);
    const std::string pin_dir = std::string(GPIO_PIN_DIR_PREFIX) + pin;

    // The export is attempted once; a pin that is already exported refuses it, and the
    // pin's files are then used as they are.
    if (writeSysfsAttribute(std::string(GPIO_EXPORT_PATH), pin)) {
        impl.sleepFor(GPIO_EXPORT_SETTLE_TIME);
    }
    writeSysfsAttribute(pin_dir + std::string(GPIO_DIRECTION_FILE), GPIO_DIRECTION_INPUT);
    writeSysfsAttribute(pin_dir + std::string(GPIO_EDGE_FILE), GPIO_EDGE_RISING);

    const std::string value_path = pin_dir + std::string(GPIO_VALUE_FILE);
    FileDescriptor value(::open(value_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!value.valid()) {
        impl.log(LogLevel::Error, IRQ_VALUE_OPEN_FAILED);
        // Ends without unexporting; the next start, stop or destruction joins this thread.
        impl.irq_running.store(false);
        return;
    }
    // A freshly opened value file reports an event until it is first read.
    consumeValue(value.get());

    while (impl.irq_running.load()) {
        pollfd edge{value.get(), POLLPRI | POLLERR, 0};
        const int ready = ::poll(&edge, 1, GPIO_EDGE_POLL_TIMEOUT_MS);
        if (ready <= 0 || (edge.revents & POLLPRI) == 0) {
            continue;
        }
        // sysfs re-arms the edge notification only after a read from the start of the file.
        ::lseek(value.get(), 0, SEEK_SET);
        consumeValue(value.get());
        if (const auto record = device.getRawSensorDataNoexcept()) {
            deliver(impl, impl.irq_running, impl.irq_callback, *record);
        }
    }

    value.reset();
    writeSysfsAttribute(std::string(GPIO_UNEXPORT_PATH), pin);
    impl.log(LogLevel::Info, IRQ_WORKER_STOPPED);
}

void runInterruptWorker(BNO055& device, BNO055::Impl& impl) {
    running_flag_of_this_worker = &impl.irq_running;
    reduceTimerSlackOfThisThread();
    impl.log(LogLevel::Info, IRQ_WORKER_STARTED);
    if (injectedTransportOpen(impl)) {
        runSimulatedInterruptLoop(device, impl);
    } else {
        runGpioInterruptLoop(device, impl);
    }
}

}  // namespace

void BNO055::Impl::stopWorker(std::atomic<bool>& running, std::thread& thread) {
    running.store(false);
    // A worker cannot join itself: a stop from inside its own callback only clears the flag,
    // and the thread is joined by the next start, stop or destruction. A stop also reclaims
    // an interrupt worker that ended by itself.
    if (!calledFromOwnWorker(running) && thread.joinable()) {
        thread.join();
    }
}

bool BNO055::startAsyncReading(double rate_hz, AllDataCallback callback) {
    Impl& state = *impl;
    return startWorker(
        state.async_running, state.async_thread,
        [&] {
            state.async_rate_hz = rate_hz;
            state.async_callback = std::move(callback);
        },
        [this, &state] {
            runPollingWorker<AllData>(
                state, state.async_running, state.async_rate_hz, state.async_callback,
                ALL_DATA_WORKER_TEXTS, [this] { return getAllDataNoexcept(); },
                [this, &state] { state.runAutoSaveStep(*this); });
        });
}

void BNO055::stopAsyncReading() { Impl::stopWorker(impl->async_running, impl->async_thread); }

bool BNO055::startRawAsyncReading(double rate_hz, RawDataCallback callback) {
    Impl& state = *impl;
    return startWorker(
        state.raw_async_running, state.raw_async_thread,
        [&] {
            state.raw_async_rate_hz = rate_hz;
            state.raw_async_callback = std::move(callback);
        },
        [this, &state] {
            runPollingWorker<RawSensorData>(
                state, state.raw_async_running, state.raw_async_rate_hz, state.raw_async_callback,
                RAW_WORKER_TEXTS, [this] { return getRawSensorDataNoexcept(); }, [] {});
        });
}

void BNO055::stopRawAsyncReading() {
    Impl::stopWorker(impl->raw_async_running, impl->raw_async_thread);
}

bool BNO055::startInterruptDrivenReading(int gpio_pin, RawDataCallback callback) {
    Impl& state = *impl;
    return startWorker(
        state.irq_running, state.irq_thread,
        [&] {
            state.irq_gpio_pin = gpio_pin;
            state.irq_callback = std::move(callback);
        },
        [this, &state] { runInterruptWorker(*this, state); });
}

void BNO055::stopInterruptDrivenReading() { Impl::stopWorker(impl->irq_running, impl->irq_thread); }

}  // namespace tarvik
