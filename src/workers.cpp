// SPDX-License-Identifier: MIT
// The background workers: the AllData and raw polling workers, which read the chip at a
// fixed rate, and the interrupt worker, which reads it after each rising edge of the chip's
// INT line on a sysfs GPIO pin (or every 10 ms when the handle talks to an injected
// Transport). INT is latched: after each edge the interrupt worker reads INT_STA and
// clears the latch with RST_INT (interrupt_config.cpp), or the chip never raises it again. Every
// worker hands each reading to its callback on its own thread, after the read has released the bus
// lock. The bookkeeping of starts and stops is described in worker_slot.hpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "bno055_impl.hpp"
#include "cycle_pacing.hpp"
#include "gpio_line.hpp"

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
// A stop wakes the edge poll at once through the stop signal's descriptor; the time-out
// only bounds the wait should no descriptor be had.
constexpr int GPIO_EDGE_POLL_TIMEOUT_MS = 100;
// Cadence of the simulated interrupt over an injected Transport (which has no INT line).
constexpr milliseconds SIMULATED_INTERRUPT_INTERVAL{10};

// The state whose worker runs on the calling thread; null on every other thread. A stop,
// start or destruction called from a callback uses it to avoid waiting for a worker of the
// same handle, which may itself be waiting for the caller.
thread_local const BNO055::Impl* worker_of = nullptr;

bool onWorkerThreadOf(const BNO055::Impl& impl) { return worker_of == &impl; }

// The stop signal of the run on the calling thread; null on every other thread.
thread_local detail::WakeSignal* stop_signal_of_this_thread = nullptr;

// On a worker thread of any handle. Such a thread never waits for another worker thread:
// that thread may be inside a callback that waits for this one (two handles whose callbacks
// stop each other's workers), so a stop or start made here only signals, and the threads it
// would have joined are left to a caller that may wait.
bool onAnyWorkerThread() { return worker_of != nullptr; }

// A state whose handle was destroyed from inside a callback running on this thread. The
// worker releases it once its callback has returned and its loop has ended.
thread_local std::unique_ptr<BNO055::Impl> state_left_to_this_worker;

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
constexpr std::string_view IRQ_VALUE_VANISHED =
    "GPIO value sysfs file is gone (pin unexported or removed); interrupt monitoring ends";
constexpr std::string_view IRQ_WORKER_STOPPED = "Hardware interrupt waiting thread stopped.";
constexpr std::string_view SIMULATED_IRQ_WORKER_STOPPED = "Mock hardware interrupt thread stopped.";
constexpr std::string_view CALLBACK_THREW = "Reading dropped: the callback threw an exception";
constexpr std::string_view IRQ_LINE_UNRESOLVED =
    "Interrupt-driven reading not started: no GPIO line ";

// Linux lets a sleeping thread's timer fire up to its "timer slack" late (50 us by
// default) so that wake-ups can be batched. A slack of 1 ns asks the kernel to wake the
// worker as close to its deadline as it can. It applies to the calling thread only.
void reduceTimerSlackOfThisThread() {
    constexpr unsigned long MINIMAL_TIMER_SLACK_NS = 1;
    prctl(PR_SET_TIMERSLACK, MINIMAL_TIMER_SLACK_NS, 0, 0, 0);
}

// Hands one reading to the callback unless the worker was stopped in the meantime. A
// callback that throws loses its reading, never the worker or the process.
template <typename Callback, typename... Arguments>
void deliver(const BNO055::Impl& impl, const WorkerRun& run, const Callback& callback,
             const Arguments&... arguments) {
    if (!callback || !run.running()) {
        return;
    }
    try {
        callback(arguments...);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        // The thread is being ended (pthread_exit, as an exiting Python interpreter does to
        // a thread that asks for its lock): it must unwind, or the process aborts.
        throw;
#endif
    } catch (const std::exception& error) {
        impl.log(LogLevel::Error, std::string(CALLBACK_THREW) + ": " + error.what());
    } catch (...) {
        impl.log(LogLevel::Error, CALLBACK_THREW);
    }
}

// The workers reach the chip through the public operations on a handle object of their
// own, which shares the state without owning it. So a worker never touches the caller's
// handle object, which may be moved, or destroyed from inside a callback, meanwhile.
class BorrowedHandle {
  public:
    explicit BorrowedHandle(BNO055::Impl& impl) : handle_(detail::ImplAccess::borrow(impl)) {}
    ~BorrowedHandle() { detail::ImplAccess::giveBack(handle_); }
    BorrowedHandle(const BorrowedHandle&) = delete;
    BorrowedHandle& operator=(const BorrowedHandle&) = delete;
    BNO055& get() { return handle_; }

  private:
    BNO055 handle_;
};

// Marks the run finished when the worker's body is left, also by unwinding.
class FinishOnExit {
  public:
    explicit FinishOnExit(WorkerRun& run) : run_(run) {}
    ~FinishOnExit() { run_.markFinished(); }
    FinishOnExit(const FinishOnExit&) = delete;
    FinishOnExit& operator=(const FinishOnExit&) = delete;

  private:
    WorkerRun& run_;
};

// The whole life of a worker thread around its loop `body(device)`.
template <typename Body>
void runWorkerThread(BNO055::Impl& impl, const std::shared_ptr<WorkerRun>& run, Body& body) {
    worker_of = &impl;
    stop_signal_of_this_thread = &run->stopSignal();
    reduceTimerSlackOfThisThread();
    {
        FinishOnExit finish(*run);
        BorrowedHandle device(impl);
        body(device.get());
    }
    stop_signal_of_this_thread = nullptr;
    if (std::unique_ptr<BNO055::Impl> state = std::move(state_left_to_this_worker)) {
        // The handle was destroyed from this worker's callback: the state is released
        // here, which joins the other workers' threads and detaches this one.
        state.reset();
    }
}

// A worker's reading, or why there is none.
template <typename Record>
struct WorkerReading {
    std::optional<Record> record;
    // A configuration sequence ran during (part of) the read: whatever it gave is dropped.
    bool skipped = false;
    // Set when the cycle met a sequence and read once it had ended, at this time.
    std::optional<nanoseconds> read_after_sequence_at;
};

// Gives back a worker's turn between two sequences when its read is over.
class TurnHeld {
  public:
    explicit TurnHeld(detail::SequenceTurns& turns) : turns_(turns) {}
    ~TurnHeld() { turns_.giveBackTurn(); }
    TurnHeld(const TurnHeld&) = delete;
    TurnHeld& operator=(const TurnHeld&) = delete;

  private:
    detail::SequenceTurns& turns_;
};

// Reads through `read` unless a configuration sequence holds the chip out of its mode, and
// drops a reading that such a sequence may have overlapped: in CONFIGMODE every output
// register reads zero, which no worker may deliver as a measurement. The sequence epoch is
// odd while a sequence runs and moves on at its start and end, so an even value equal
// before and after the read proves that the whole read fell outside every sequence.
//
// A cycle that meets a running sequence loses its reading, but does not wait for its next
// cycle to try again: it waits for the sequence to end and reads in its turn, before the
// next sequence can begin (sequence_turns.hpp), so that back-to-back configuration calls
// cannot starve it.
template <typename Read, typename Record = typename std::invoke_result_t<Read&>::value_type>
WorkerReading<Record> readOutsideSequences(BNO055::Impl& impl, WorkerRun& run, Read read) {
    const auto countSkip = [&impl] {
        std::lock_guard<std::mutex> lock(impl.bus_mutex);
        ++impl.diagnostics.configuration_records_skipped;
    };
    detail::SequenceTurns& turns = impl.sequence_turns;
    const uint64_t before = turns.epoch();
    if (before % 2 == 0) {
        std::optional<Record> record = read();
        if (record && turns.epoch() != before) {
            countSkip();
            return WorkerReading<Record>{std::nullopt, true, std::nullopt};
        }
        return WorkerReading<Record>{std::move(record), false, std::nullopt};
    }
    countSkip();  // no read at all: the bus is the sequence's meanwhile
    if (!turns.awaitTurn(run.stopSignal())) {
        return WorkerReading<Record>{std::nullopt, true, std::nullopt};
    }
    const nanoseconds turn_began = impl.clock->now();
    const uint64_t in_turn = turns.epoch();
    std::optional<Record> record;
    bool overlapped = false;
    {
        const TurnHeld turn(turns);
        record = read();
        // Only a sequence started from this very read (by its logger) can have moved it.
        // Looked at before the turn is given back: a sequence waiting for the turn begins
        // the moment it is, and would make this reading look overlapped.
        overlapped = turns.epoch() != in_turn;
    }
    if (record && overlapped) {
        countSkip();
        return WorkerReading<Record>{std::nullopt, true, turn_began};
    }
    return WorkerReading<Record>{std::move(record), false, turn_began};
}

// The polling loop of one worker. Cycles start on a grid of one period (cycle_pacing.hpp);
// between cycles the worker sleeps for an absolute deadline that a stop cuts short. A
// reading taken late, at the end of a configuration sequence, starts the grid afresh: the
// next one follows a period later rather than at once.
template <typename Record, typename Read, typename AfterDelivery>
void runPollingWorker(BNO055::Impl& impl, WorkerRun& run, nanoseconds period,
                      const std::function<void(const Record&)>& callback,
                      const PollingWorkerTexts& texts, Read read, AfterDelivery after_delivery) {
    impl.log(LogLevel::Info, texts.started);
    nanoseconds due = impl.clock->now();
    while (run.running()) {
        const WorkerReading<Record> reading = readOutsideSequences(impl, run, read);
        if (reading.read_after_sequence_at) {
            due = *reading.read_after_sequence_at;
        }
        if (reading.record) {
            deliver(impl, run, callback, *reading.record);
        } else if (!reading.skipped) {
            impl.log(LogLevel::Warning, texts.read_failed);
        }
        if (!run.running()) {
            break;  // stopped during the cycle, maybe from its own callback: end at once
        }
        after_delivery();
        const nanoseconds now = impl.clock->now();
        const nanoseconds next = detail::nextCycleStart(due, period, now);
        if (next > now && !impl.clock->waitUntil(next, run.stopSignal())) {
            break;
        }
        due = next;
    }
    impl.log(LogLevel::Info, texts.stopped);
}

// Takes the threads that the caller may join: all of them, or on a worker thread of the
// same handle only those that have finished (they are about to end, so joining them
// cannot wait for anything). Call with the slot's lock held.
std::vector<WorkerThread> takeJoinableThreads(WorkerSlot& slot, bool on_worker_thread) {
    std::vector<WorkerThread> taken;
    std::vector<WorkerThread> kept;
    for (WorkerThread& entry : slot.threads) {
        if (!on_worker_thread || entry.run->finished()) {
            taken.push_back(std::move(entry));
        } else {
            kept.push_back(std::move(entry));
        }
    }
    slot.threads = std::move(kept);
    return taken;
}

void joinAll(std::vector<WorkerThread>& threads) {
    for (WorkerThread& entry : threads) {
        if (entry.thread.joinable()) {
            entry.thread.join();
        }
    }
}

// Starts a worker of one kind unless one runs or the handle is being destroyed.
// `make_body(run, callback)` gives the worker's loop for the new run.
template <typename Callback, typename MakeBody>
bool startWorker(BNO055::Impl& impl, WorkerKind kind, Callback callback, MakeBody make_body) {
    WorkerSlot& slot = impl.slot(kind);
    const bool on_worker_thread = onAnyWorkerThread();
    // Declared before the lock, so that callbacks released below (which may need the Python
    // interpreter's lock) are released after the slot's lock.
    auto shared_callback = std::make_shared<const Callback>(std::move(callback));
    std::shared_ptr<WorkerRun> replaced;
    std::vector<WorkerThread> to_join;
    if (!on_worker_thread) {
        // A worker told to stop finishes its cycle (and callback) before its successor runs.
        std::shared_ptr<WorkerRun> previous;
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            previous = slot.run;
        }
        if (previous && !previous->running()) {
            previous->waitUntilFinished();
        }
    }
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (impl.closing.load() || (slot.run && slot.run->running())) {
            return false;
        }
        to_join = takeJoinableThreads(slot, on_worker_thread);
        slot.threads.reserve(slot.threads.size() + 1);
        auto run = std::make_shared<WorkerRun>(shared_callback);
        std::thread thread(make_body(run, shared_callback));
        slot.threads.push_back(WorkerThread{std::move(thread), run});
        replaced = std::exchange(slot.run, std::move(run));
    }
    joinAll(to_join);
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

enum class SysfsWrite { NotOpened, Refused, Written };

// Writes `text` (no line end) to a sysfs attribute and closes it.
SysfsWrite writeSysfsAttribute(const std::string& path, std::string_view text) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.valid()) {
        return SysfsWrite::NotOpened;
    }
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    return written == static_cast<ssize_t>(text.size()) ? SysfsWrite::Written : SysfsWrite::Refused;
}

// Reading the value file from its start acknowledges the pending edge, so the next poll
// waits for a new one; gives the line's level ('0' or '1'). Empty when the file can no
// longer be read: sysfs answers ENODEV once the pin has been unexported (by someone else)
// or its chip has gone.
std::optional<char> rearmEdge(int value_fd) {
    if (::lseek(value_fd, 0, SEEK_SET) < 0) {
        return std::nullopt;
    }
    char value = 0;
    ssize_t bytes = 0;
    do {
        bytes = ::read(value_fd, &value, 1);
    } while (bytes < 0 && errno == EINTR);
    if (bytes != 1) {
        return std::nullopt;
    }
    return value;
}

constexpr char GPIO_LEVEL_HIGH = '1';

bool injectedTransportOpen(const BNO055::Impl& impl) {
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    return impl.transport && impl.fd == BNO055::Impl::TRANSPORT_OPEN_MARKER;
}

using InterruptCallback = BNO055::InterruptCallback;

// What the worker hands on for one interrupt: the sources that fired and the raw sensors.
// `acknowledge` reads INT_STA and clears the chip's latch first, so an event during the
// burst raises INT again instead of being lost behind a pin that is still high.
void handleInterrupt(BNO055& device, BNO055::Impl& impl, WorkerRun& run,
                     const InterruptCallback& callback, bool acknowledge) {
    const uint8_t sources = acknowledge ? impl.acknowledgeInterrupt().value_or(0) : 0;
    const auto reading =
        readOutsideSequences(impl, run, [&device] { return device.getRawSensorDataNoexcept(); });
    if (reading.record) {
        deliver(impl, run, callback, *reading.record, sources);
    }
}

// No INT line exists over an injected Transport: read every 10 ms instead. With
// `report_sources` INT_STA is read (and cleared) each time for the callback.
void runSimulatedInterruptLoop(BNO055& device, BNO055::Impl& impl, WorkerRun& run,
                               const InterruptCallback& callback, bool report_sources) {
    while (run.running()) {
        if (!impl.clock->waitFor(SIMULATED_INTERRUPT_INTERVAL, run.stopSignal())) {
            break;
        }
        handleInterrupt(device, impl, run, callback, report_sources);
    }
    impl.log(LogLevel::Info, SIMULATED_IRQ_WORKER_STOPPED);
}

enum class EdgeWait { Edge, Nothing, Stopped, FileGone };

EdgeWait waitForEdge(int value_fd, int stop_fd) {
    pollfd watched[2] = {{value_fd, POLLPRI | POLLERR, 0}, {stop_fd, POLLIN, 0}};
    const nfds_t count = stop_fd >= 0 ? 2 : 1;
    const int ready = ::poll(watched, count, GPIO_EDGE_POLL_TIMEOUT_MS);
    if (ready < 0) {
        // A signal ends the poll early; anything else would only repeat at once.
        return errno == EINTR || errno == EAGAIN ? EdgeWait::Nothing : EdgeWait::FileGone;
    }
    if (ready == 0 || (count == 2 && watched[1].revents != 0)) {
        return ready == 0 ? EdgeWait::Nothing : EdgeWait::Stopped;
    }
    if ((watched[0].revents & POLLNVAL) != 0) {
        return EdgeWait::FileGone;
    }
    return (watched[0].revents & (POLLPRI | POLLERR)) != 0 ? EdgeWait::Edge : EdgeWait::Nothing;
}

void runGpioInterruptLoop(BNO055& device, BNO055::Impl& impl, WorkerRun& run, int gpio_pin,
                          const InterruptCallback& callback) {
    const std::string pin = std::to_string(gpio_pin);
    const std::string pin_dir = std::string(GPIO_PIN_DIR_PREFIX) + pin;

    // The export is attempted once. A pin that is already exported (by a boot script, or
    // by another program: EBUSY) is used as it is and stays exported after the stop; only
    // a pin this worker exported is unexported again.
    const SysfsWrite exported = writeSysfsAttribute(std::string(GPIO_EXPORT_PATH), pin);
    const bool exported_here = exported == SysfsWrite::Written;
    const auto unexportIfExportedHere = [&] {
        if (exported_here) {
            writeSysfsAttribute(std::string(GPIO_UNEXPORT_PATH), pin);
        }
    };
    if (exported != SysfsWrite::NotOpened &&
        !impl.clock->waitFor(GPIO_EXPORT_SETTLE_TIME, run.stopSignal())) {
        unexportIfExportedHere();
        impl.log(LogLevel::Info, IRQ_WORKER_STOPPED);
        return;
    }
    writeSysfsAttribute(pin_dir + std::string(GPIO_DIRECTION_FILE), GPIO_DIRECTION_INPUT);
    writeSysfsAttribute(pin_dir + std::string(GPIO_EDGE_FILE), GPIO_EDGE_RISING);

    const std::string value_path = pin_dir + std::string(GPIO_VALUE_FILE);
    FileDescriptor value(::open(value_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!value.valid()) {
        impl.log(LogLevel::Error, IRQ_VALUE_OPEN_FAILED);
        unexportIfExportedHere();
        // Ends by itself; the next start, stop or destruction joins this thread.
        run.requestStop();
        return;
    }
    const int stop_fd = run.stopSignal().pollDescriptor();
    // A freshly opened value file reports an event until it is first read. A line that is
    // high already (latched before the start) or still (its RST_INT got lost) would never
    // give another rising edge: a high level counts as an interrupt to handle.
    std::optional<char> level = rearmEdge(value.get());
    bool file_gone = !level;
    while (!file_gone && run.running()) {
        if (*level == GPIO_LEVEL_HIGH) {
            handleInterrupt(device, impl, run, callback, true);
        }
        const EdgeWait waited = waitForEdge(value.get(), stop_fd);
        if (waited == EdgeWait::FileGone) {
            file_gone = true;
        } else if (waited == EdgeWait::Stopped) {
            break;
        } else {
            level = rearmEdge(value.get());
            file_gone = !level;
            if (waited == EdgeWait::Edge && !file_gone && *level != GPIO_LEVEL_HIGH) {
                // A pulse that is over already: still one interrupt.
                handleInterrupt(device, impl, run, callback, true);
            }
        }
    }
    value.reset();
    if (file_gone) {
        // One message, then the worker ends by itself instead of taking every poll that
        // reports the vanished file as an edge. The pin is not ours to unexport any more.
        impl.log(LogLevel::Error, IRQ_VALUE_VANISHED);
        run.requestStop();
    } else {
        unexportIfExportedHere();
    }
    impl.log(LogLevel::Info, IRQ_WORKER_STOPPED);
}

void runInterruptWorker(BNO055& device, BNO055::Impl& impl, WorkerRun& run, int gpio_pin,
                        const InterruptCallback& callback, bool report_sources) {
    impl.log(LogLevel::Info, IRQ_WORKER_STARTED);
    if (injectedTransportOpen(impl)) {
        runSimulatedInterruptLoop(device, impl, run, callback, report_sources);
    } else {
        runGpioInterruptLoop(device, impl, run, gpio_pin, callback);
    }
}

// Gives the thread body of a worker: its run, its callback and the loop `loop(device, run,
// callback)`.
template <typename Callback, typename Loop>
auto threadBody(BNO055::Impl& impl, Loop loop) {
    return [&impl, loop](std::shared_ptr<WorkerRun> run, std::shared_ptr<const Callback> callback) {
        return [&impl, loop, run = std::move(run), callback = std::move(callback)]() mutable {
            auto body = [&](BNO055& device) { loop(device, *run, *callback); };
            runWorkerThread(impl, run, body);
        };
    };
}

}  // namespace

detail::WakeSignal* detail::stopSignalOfThisThread() noexcept { return stop_signal_of_this_thread; }

void WorkerRun::markFinished() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    finished_changed_.notify_all();
}

bool WorkerRun::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

void WorkerRun::waitUntilFinished() const {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_changed_.wait(lock, [this] { return finished_; });
}

void BNO055::Impl::stopWorker(WorkerKind kind) {
    WorkerSlot& worker = slot(kind);
    const bool on_worker_thread = onAnyWorkerThread();
    std::shared_ptr<WorkerRun> run;
    std::vector<WorkerThread> to_join;
    {
        std::lock_guard<std::mutex> lock(worker.mutex);
        run = worker.run;
        if (run) {
            run->requestStop();
        }
        // While the handle is destroyed from a callback, the destroying worker joins every
        // other worker once its callback has returned; joining it from here could wait in
        // a circle.
        if (!(onWorkerThreadOf(*this) && closing.load())) {
            to_join = takeJoinableThreads(worker, on_worker_thread);
        }
    }
    // The worker may be waiting for its turn between two configuration sequences.
    sequence_turns.wakeWaiting();
    joinAll(to_join);
    // Another caller may have taken the thread to join it; the run still tells its end.
    if (run && !on_worker_thread) {
        run->waitUntilFinished();
    }
}

bool BNO055::Impl::workerRunning(WorkerKind kind) {
    WorkerSlot& worker = slot(kind);
    std::lock_guard<std::mutex> lock(worker.mutex);
    return worker.run && worker.run->running();
}

std::size_t BNO055::Impl::workerThreadsToJoin(WorkerKind kind) {
    WorkerSlot& worker = slot(kind);
    std::lock_guard<std::mutex> lock(worker.mutex);
    return worker.threads.size();
}

void BNO055::Impl::retire(std::unique_ptr<Impl>& owner) noexcept {
    if (!owner) {
        return;
    }
    owner->closing.store(true);
    for (const WorkerKind kind : {WorkerKind::AllData, WorkerKind::Raw, WorkerKind::Interrupt}) {
        owner->stopWorker(kind);
    }
    if (onWorkerThreadOf(*owner)) {
        // The calling worker is inside its callback; it releases the state when it ends.
        state_left_to_this_worker = std::move(owner);
    } else if (onAnyWorkerThread() && !owner->allWorkerThreadsFinished()) {
        // A callback of another handle destroys this one. This state's workers may be
        // inside callbacks that wait for the calling worker (destroying its handle in turn),
        // so they are joined, and the state released, on a thread of their own.
        releaseOnAThreadOfItsOwn(std::move(owner));
    } else {
        owner.reset();
    }
}

bool BNO055::Impl::allWorkerThreadsFinished() {
    for (WorkerSlot& worker : workers) {
        std::lock_guard<std::mutex> lock(worker.mutex);
        for (const WorkerThread& entry : worker.threads) {
            if (!entry.run->finished()) {
                return false;
            }
        }
    }
    return true;
}

void BNO055::Impl::releaseOnAThreadOfItsOwn(std::unique_ptr<Impl> state) noexcept {
    Impl* orphan = state.release();
    try {
        std::thread([orphan] { std::unique_ptr<Impl> released(orphan); }).detach();
    } catch (...) {
        // No thread to be had: the state is kept for the rest of the process rather than
        // freed under a worker that still runs, or joined from here at the risk of a hang.
    }
}

void BNO055::Impl::joinAllWorkerThreads() noexcept {
    closing.store(true);
    for (WorkerSlot& worker : workers) {
        std::vector<WorkerThread> threads;
        {
            std::lock_guard<std::mutex> lock(worker.mutex);
            if (worker.run) {
                worker.run->requestStop();
            }
            threads = std::move(worker.threads);
        }
        sequence_turns.wakeWaiting();
        for (WorkerThread& entry : threads) {
            if (entry.thread.get_id() == std::this_thread::get_id()) {
                entry.thread.detach();
            } else if (entry.thread.joinable()) {
                entry.thread.join();
            }
        }
    }
}

bool BNO055::startAsyncReading(double rate_hz, AllDataCallback callback) {
    const nanoseconds period = detail::pollingPeriod(rate_hz);
    Impl& state = *impl;
    return startWorker(
        state, WorkerKind::AllData, std::move(callback),
        threadBody<AllDataCallback>(
            state, [&state, period](BNO055& device, WorkerRun& run, const AllDataCallback& cb) {
                runPollingWorker<AllData>(
                    state, run, period, cb, ALL_DATA_WORKER_TEXTS,
                    [&device] { return device.getAllDataNoexcept(); },
                    [&state, &device] { state.runAutoSaveStep(device); });
            }));
}

void BNO055::stopAsyncReading() { impl->stopWorker(WorkerKind::AllData); }

bool BNO055::startRawAsyncReading(double rate_hz, RawDataCallback callback) {
    const nanoseconds period = detail::pollingPeriod(rate_hz);
    Impl& state = *impl;
    return startWorker(
        state, WorkerKind::Raw, std::move(callback),
        threadBody<RawDataCallback>(
            state, [&state, period](BNO055& device, WorkerRun& run, const RawDataCallback& cb) {
                runPollingWorker<RawSensorData>(
                    state, run, period, cb, RAW_WORKER_TEXTS,
                    [&device] { return device.getRawSensorDataNoexcept(); }, [] {});
            }));
}

void BNO055::stopRawAsyncReading() { impl->stopWorker(WorkerKind::Raw); }

namespace {

bool startInterruptWorker(BNO055::Impl& state, int gpio_pin, BNO055::InterruptCallback callback,
                          bool report_sources) {
    return startWorker(
        state, WorkerKind::Interrupt, std::move(callback),
        threadBody<BNO055::InterruptCallback>(
            state, [&state, gpio_pin, report_sources](BNO055& device, WorkerRun& run,
                                                      const BNO055::InterruptCallback& cb) {
                runInterruptWorker(device, state, run, gpio_pin, cb, report_sources);
            }));
}

}  // namespace

bool BNO055::startInterruptDrivenReading(int gpio_pin, RawDataCallback callback) {
    InterruptCallback forward;
    if (callback) {
        forward = [callback = std::move(callback)](const RawSensorData& data, uint8_t) {
            callback(data);
        };
    }
    return startInterruptWorker(*impl, gpio_pin, std::move(forward), false);
}

bool BNO055::startInterruptReading(std::string_view gpio_line, InterruptCallback callback) {
    const std::optional<int> pin = resolveGpioLine(gpio_line);
    if (!pin) {
        impl->log(LogLevel::Error, std::string(IRQ_LINE_UNRESOLVED) + "\"" +
                                       std::string(gpio_line) +
                                       "\" (give a sysfs GPIO number or LABEL:OFFSET of a "
                                       "chip under " +
                                       std::string(detail::SYSFS_GPIO_DIR) + ")");
        return false;
    }
    return startInterruptWorker(*impl, *pin, std::move(callback), true);
}

void BNO055::stopInterruptDrivenReading() { impl->stopWorker(WorkerKind::Interrupt); }

}  // namespace tarvik
