// SPDX-License-Identifier: MIT
// How a Python callable receives the readings of the driver's background workers.
//
// A worker thread is a thread the interpreter does not know. Each delivery therefore
// enters the interpreter with a thread state of its own, made for that one delivery and
// deleted after it, so nothing (thread-local data, a pending exception) carries over from
// one reading to the next.
//
// Lock order: a worker takes the interpreter lock only after its read has released the bus
// lock, and the methods that wait for a worker (start, stop, destruction) release the
// interpreter lock first, so the two locks are never waited for in the opposite order.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>

#include "bno055.hpp"

namespace tarvik_python {

namespace py = pybind11;

// Owns one strong reference to a Python callable. Dropping the reference needs the
// interpreter lock; the destructor takes it when the destroying thread does not hold it
// (a worker thread, or the driver's start running while the lock is released). While the
// interpreter shuts down the reference is left alone: touching Python then is not allowed.
class OwnedCallable {
  public:
    // Takes over the object's reference without changing its count. Needs the lock.
    explicit OwnedCallable(py::object callable);
    OwnedCallable(OwnedCallable&& other) noexcept;
    OwnedCallable& operator=(OwnedCallable&&) = delete;
    OwnedCallable(const OwnedCallable&) = delete;
    OwnedCallable& operator=(const OwnedCallable&) = delete;
    ~OwnedCallable();

    PyObject* get() const { return callable_; }
    PyInterpreterState* interpreter() const { return interpreter_; }

  private:
    PyObject* callable_;
    PyInterpreterState* interpreter_;
};

// Calls the callable with a new Python copy of the record, on the calling worker thread.
// A Python exception raised by the call is discarded; so is every delivery that falls due
// while the interpreter shuts down.
void deliverAllData(const OwnedCallable& callable, const tarvik::BNO055* device,
                    const tarvik::BNO055::AllData& record);
void deliverRawSensorData(const OwnedCallable& callable, const tarvik::BNO055* device,
                          const tarvik::BNO055::RawSensorData& record);
void deliverStampedAllData(const OwnedCallable& callable, const tarvik::BNO055* device,
                           const tarvik::BNO055::StampedAllData& record);

// The driver callback: one share of the callable's holder (shared by atomic reference
// count) and the device it was started on, nothing else.
template <typename Record>
class DriverCallback {
  public:
    using Deliver = void (*)(const OwnedCallable&, const tarvik::BNO055*, const Record&);

    DriverCallback(std::shared_ptr<const OwnedCallable> holder, const tarvik::BNO055* device,
                   Deliver deliver)
        : holder_(std::move(holder)), device_(device), deliver_(deliver) {}

    void operator()(const Record& record) const { deliver_(*holder_, device_, record); }

  private:
    std::shared_ptr<const OwnedCallable> holder_;
    const tarvik::BNO055* device_;
    Deliver deliver_;
};

// Starts a worker of the driver with a Python callable. The interpreter lock is released
// for the driver's whole start, which may join a worker that finished its last cycle and
// may destroy the callback it replaces.
template <typename Record, typename Setting>
bool startWithCallable(tarvik::BNO055& device, Setting setting, py::object callable,
                       bool (tarvik::BNO055::*start)(Setting, std::function<void(const Record&)>),
                       typename DriverCallback<Record>::Deliver deliver) {
    OwnedCallable owned(std::move(callable));
    py::gil_scoped_release unlocked;
    auto holder = std::make_shared<const OwnedCallable>(std::move(owned));
    std::function<void(const Record&)> driver_callback =
        DriverCallback<Record>(std::move(holder), &device, deliver);
    return (device.*start)(setting, std::move(driver_callback));
}

// Runs a driver operation that may wait for a worker thread (a stop) without the
// interpreter lock, so a worker waiting for the lock to deliver can finish its cycle.
template <typename Operation>
void runWithoutInterpreterLock(Operation&& operation) {
    py::gil_scoped_release unlocked;
    std::forward<Operation>(operation)();
}

// Destroys a device: stops its workers without the interpreter lock, then releases the
// handle (and with it the callables) with the lock held. A device whose last reference
// goes away inside one of its own callbacks cannot join that worker from the worker
// itself; its destruction is handed to a thread of its own.
struct StopWorkersThenDestroy {
    void operator()(tarvik::BNO055* device) const noexcept;
};

// Closes deliveries for good once the interpreter starts to shut down, waiting (without
// the interpreter lock) for deliveries already in progress, 2 s at most. A delivery still
// running then (a callback blocked) gets a RuntimeWarning and is not waited for, nor are
// the workers of devices destroyed during the shutdown, so the exit never hangs.
// Registered with atexit, which runs before the interpreter refuses other threads.
void closeDeliveriesForShutdown();

}  // namespace tarvik_python
