// SPDX-License-Identifier: MIT
#include "callback_bridge.hpp"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarvik_python {
namespace {

// Whether the interpreter has begun to shut down. The query is looked up at run time: it
// is _Py_IsFinalizing up to Python 3.12 and Py_IsFinalizing from 3.13, and a module naming
// either at link time could not even be loaded by another interpreter to report the
// version mismatch.
bool interpreterFinalizing() {
    using Query = int (*)();
    static const Query query = [] {
        for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
            if (void* symbol = dlsym(RTLD_DEFAULT, name)) {
                return reinterpret_cast<Query>(symbol);
            }
        }
        return Query{nullptr};
    }();
    return query != nullptr && query() != 0;
}

// The interpreter of the calling thread, which must hold the interpreter lock.
PyInterpreterState* currentInterpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// Admission of worker threads into the interpreter. Once the interpreter has begun to shut
// down, a thread the interpreter does not know is ended inside the lock acquisition itself
// (pthread_exit), which would unwind through the driver's worker and abort the process. So
// no thread may start to take the lock after shutdown has begun: the atexit hook closes the
// gate and waits until every thread already admitted has left, before shutdown proper.
// Process-wide because the interpreter is; it holds only atomics, so it needs no
// destruction and stays usable by workers that outlive the interpreter.
class InterpreterGate {
  public:
    // True when the caller may take the interpreter lock; it must then call leave().
    bool enter() noexcept {
        admitted_.fetch_add(1);
        if (closed_.load() || interpreterFinalizing()) {
            admitted_.fetch_sub(1);
            return false;
        }
        return true;
    }
    void leave() noexcept { admitted_.fetch_sub(1); }

    // Called without the interpreter lock, so the admitted threads can finish. Waits at most
    // `patience`; false when some thread was still inside (a callback blocked, for instance
    // on an event nobody will set). Such a thread is abandoned: exit must not hang for it.
    bool closeAndDrain(std::chrono::milliseconds patience) noexcept {
        closed_.store(true);
        constexpr std::chrono::milliseconds DRAIN_POLL_INTERVAL{1};
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (admitted_.load() != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                abandoned_.store(true);
                return false;
            }
            std::this_thread::sleep_for(DRAIN_POLL_INTERVAL);
        }
        return true;
    }

    // A delivery was still running when the interpreter exited and is not waited for.
    bool abandoned() const noexcept { return abandoned_.load(); }

  private:
    std::atomic<bool> closed_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<int> admitted_{0};
};

// How long interpreter exit waits for deliveries in progress before it goes on without them.
constexpr std::chrono::milliseconds EXIT_PATIENCE{2000};
constexpr const char* ABANDONED_AT_EXIT =
    "tarvik: a background reading callback was still running 2 s after the interpreter "
    "began to exit; exiting without waiting for it";

InterpreterGate& interpreterGate() {
    static InterpreterGate gate;
    return gate;
}

class GatePass {
  public:
    GatePass() : admitted_(interpreterGate().enter()) {}
    ~GatePass() {
        if (admitted_) {
            interpreterGate().leave();
        }
    }
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
    explicit operator bool() const { return admitted_; }

  private:
    bool admitted_;
};

// A thread state made for one delivery: created, made current and holding the interpreter
// lock for the object's lifetime, then cleared and deleted, which releases the lock.
class DeliveryThreadState {
  public:
    explicit DeliveryThreadState(PyInterpreterState* interpreter)
        : state_(PyThreadState_New(interpreter)) {
        if (state_ != nullptr) {
            PyEval_RestoreThread(state_);
        }
    }
    ~DeliveryThreadState() {
        // Without the lock this thread is being ended by an exiting interpreter (it asked for
        // the lock after shutdown began), which frees the thread state itself.
        if (state_ != nullptr && PyGILState_Check() != 0) {
            PyThreadState_Clear(state_);
            PyThreadState_DeleteCurrent();
        }
    }
    DeliveryThreadState(const DeliveryThreadState&) = delete;
    DeliveryThreadState& operator=(const DeliveryThreadState&) = delete;
    explicit operator bool() const { return state_ != nullptr; }

  private:
    PyThreadState* state_;
};

// The device whose callback this thread is running, so that a device whose last reference
// disappears inside its own callback can tell that it must not join the current thread.
thread_local const tarvik::BNO055* delivering_for = nullptr;

class DeliveringFor {
  public:
    explicit DeliveringFor(const tarvik::BNO055* device) : previous_(delivering_for) {
        delivering_for = device;
    }
    ~DeliveringFor() { delivering_for = previous_; }
    DeliveringFor(const DeliveringFor&) = delete;
    DeliveringFor& operator=(const DeliveringFor&) = delete;

  private:
    const tarvik::BNO055* previous_;
};

template <typename Record>
void deliver(const OwnedCallable& callable, const tarvik::BNO055* device, const Record& record) {
    GatePass pass;
    if (!pass) {
        return;
    }
    DeliveryThreadState thread_state(callable.interpreter());
    if (!thread_state) {
        return;
    }
    DeliveringFor marker(device);
    // Built through the caster rather than py::cast so that a failure stays a Python error
    // indicator: pybind11's exception object would need its own interpreter thread state.
    PyObject* argument =
        py::detail::make_caster<Record>::cast(record, py::return_value_policy::copy, py::handle())
            .ptr();
    if (argument == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* result = PyObject_CallFunctionObjArgs(callable.get(), argument, nullptr);
    Py_DECREF(argument);
    if (result == nullptr) {
        // The callable raised, is not callable or refused the argument: the reading is
        // dropped and the worker goes on.
        PyErr_Clear();
    } else {
        Py_DECREF(result);
    }
}

void releaseReference(PyObject* object) {
    if (object == nullptr) {
        return;
    }
    if (PyGILState_Check() != 0) {
        Py_DECREF(object);
        return;
    }
    GatePass pass;
    if (!pass) {
        // The interpreter is shutting down and frees its objects itself.
        return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(object);
    PyGILState_Release(state);
}

void stopAllWorkers(tarvik::BNO055& device) {
    device.stopAsyncReading();
    device.stopRawAsyncReading();
    device.stopInterruptDrivenReading();
}

}  // namespace

OwnedCallable::OwnedCallable(py::object callable)
    : callable_(callable.release().ptr()), interpreter_(currentInterpreter()) {}

OwnedCallable::OwnedCallable(OwnedCallable&& other) noexcept
    : callable_(std::exchange(other.callable_, nullptr)), interpreter_(other.interpreter_) {}

OwnedCallable::~OwnedCallable() { releaseReference(callable_); }

void deliverAllData(const OwnedCallable& callable, const tarvik::BNO055* device,
                    const tarvik::BNO055::AllData& record) {
    deliver(callable, device, record);
}

void deliverRawSensorData(const OwnedCallable& callable, const tarvik::BNO055* device,
                          const tarvik::BNO055::RawSensorData& record) {
    deliver(callable, device, record);
}

void deliverStampedAllData(const OwnedCallable& callable, const tarvik::BNO055* device,
                           const tarvik::BNO055::StampedAllData& record) {
    deliver(callable, device, record);
}

namespace {

// Runs the destruction of a handle on a thread of its own, which the caller does not wait
// for. Should no thread be had, the handle is kept forever rather than freed under a worker.
void destroyOnAThreadOfItsOwn(std::unique_ptr<tarvik::BNO055> owned) noexcept {
    tarvik::BNO055* orphan = owned.release();
    try {
        std::thread([orphan] { std::unique_ptr<tarvik::BNO055> handle(orphan); }).detach();
    } catch (...) {
    }
}

}  // namespace

void StopWorkersThenDestroy::operator()(tarvik::BNO055* device) const noexcept {
    std::unique_ptr<tarvik::BNO055> owned(device);
    if (interpreterGate().abandoned()) {
        // The interpreter exits while a callback of some device is blocked: waiting for that
        // worker would hang the exit. The process ends without waiting for this thread.
        destroyOnAThreadOfItsOwn(std::move(owned));
        return;
    }
    // Both paths run with the interpreter lock held (the Python object is being freed).
    {
        py::gil_scoped_release unlocked;
        // From inside a callback (of this device or another) the stops only signal: the
        // current worker waits for no other. The driver then releases the handle's state
        // once its workers have ended.
        stopAllWorkers(*owned);
    }
    if (delivering_for != device) {
        return;  // `owned` releases the handle and its callables with the lock held
    }
    // The current worker still has to return from this callback before it can be joined,
    // and the handle must outlive it: a thread of its own joins it and releases the handle.
    destroyOnAThreadOfItsOwn(std::move(owned));
}

void closeDeliveriesForShutdown() {
    bool drained = false;
    {
        py::gil_scoped_release unlocked;
        drained = interpreterGate().closeAndDrain(EXIT_PATIENCE);
    }
    if (!drained && PyErr_WarnEx(PyExc_RuntimeWarning, ABANDONED_AT_EXIT, 1) != 0) {
        // Warnings turned into errors: an exit hook has nobody to raise to.
        PyErr_WriteUnraisable(nullptr);
    }
}

}  // namespace tarvik_python
