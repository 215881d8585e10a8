// SPDX-License-Identifier: MIT
// The companion module `tarvik_ext`: what programs such as the ROS node need beyond the
// `tarvik` module's fixed surface, working on `tarvik.BNO055` objects. It carries its own
// copy of the driver, built from the same sources as `tarvik`'s in the same build, so both
// agree on every layout; `tarvik` is imported first, so that its classes are the ones
// pybind11 knows when objects cross between the two modules.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "bno055.hpp"
#include "callback_bridge.hpp"
#include "log_route.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using tarvik::BNO055;
using tarvik::ChipRevision;
using tarvik::Diagnostics;

// The holder that `tarvik` gives its BNO055 objects, so that a handle made here is a
// regular `tarvik.BNO055`.
using DeviceHolder = std::unique_ptr<BNO055, tarvik_python::StopWorkersThenDestroy>;

// The result carries the StopWorkersThenDestroy deleter, so Python's last reference to the handle
// goes through that deleter and not through a plain delete. When the constructor throws, the
// language frees the allocation itself and no holder ever exists.
DeviceHolder openUart(const std::string& device, int32_t baud_rate, double timeout_s,
                      bool low_latency) {
    // Fields not assigned below keep the values UARTConfig gives them itself, so a setting added
    // to it stays at its default here until it also becomes a parameter.
    BNO055::UARTConfig config;
    config.device = device;
    config.baud_rate = baud_rate;
    config.timeout_s = timeout_s;
    config.low_latency = low_latency;
    // Touches no hardware; refused settings raise ValueError (std::invalid_argument).
    return DeviceHolder(new BNO055(config));
}

// Pairs the member function that starts the stamped reading with the function that delivers each
// record to Python; both must work on StampedAllData, the template argument. The callable is moved
// on, so no reference to it stays here, and the returned bool is the one startWithCallable gives.
bool startStampedReading(BNO055& device, double rate_hz, py::object callback) {
    return tarvik_python::startWithCallable<BNO055::StampedAllData>(
        device, rate_hz, std::move(callback), &BNO055::startStampedAsyncReading,
        &tarvik_python::deliverStampedAllData);
}

// Every counter of the driver's Diagnostics, by name. The record holds 32-bit counters
// only; counters added after the named ones (at its end) still show, as "counter_N", until
// they are named here.
py::dict diagnosticsCounters(BNO055& device) {
    // Declared outside the unlocked block because it must outlive it: the copy is filled without
    // the interpreter lock and read after the lock is back.
    Diagnostics snapshot;
    {
        // The snapshot waits for the bus lock, which a recovery may hold for seconds.
        py::gil_scoped_release unlocked;
        // Only C++ data may be touched inside this block. The dict is built after it ends, since
        // creating Python objects needs the interpreter lock again.
        snapshot = device.getDiagnostics();
    }
    // Makes the division below exact, so COUNTERS words cover the whole record. With seven
    // counters the record is 28 bytes and COUNTERS is 7.
    static_assert(sizeof(Diagnostics) % sizeof(uint32_t) == 0,
                  "Diagnostics holds 32-bit counters only");
    constexpr std::size_t COUNTERS = sizeof(Diagnostics) / sizeof(uint32_t);
    // Position is the only link between a name and its value: entry i labels the i-th 32-bit word
    // of the record. A new name therefore goes at the index its counter has in Diagnostics.
    constexpr const char* NAMES[] = {"write_failures",         "read_failures",
                                     "reconnect_attempts",     "chip_resets_detected",
                                     "reset_records_skipped",  "configuration_records_skipped",
                                     "frozen_outputs_detected"};
    constexpr std::size_t NAMED = sizeof(NAMES) / sizeof(NAMES[0]);
    // A record with fewer words than names stops the build, while a longer one is accepted. With
    // eight words and seven names, index 7 is reported as "counter_7".
    static_assert(COUNTERS >= NAMED, "a named counter is missing from Diagnostics");
    // Pins index 4 to byte offset 16. A counter inserted ahead of this one would shift the later
    // values under the wrong names, so it breaks the build instead.
    static_assert(offsetof(Diagnostics, reset_records_skipped) == 4 * sizeof(uint32_t),
                  "the names follow the record's order");
    // Likewise pins the last name, index 6, to byte offset 24.
    static_assert(offsetof(Diagnostics, frozen_outputs_detected) == 6 * sizeof(uint32_t),
                  "the names follow the record's order");
    uint32_t values[COUNTERS];
    // Copying the bytes lets the members be walked as an array without reading the struct through
    // a pointer of another type. Both sides have the same size, as the first assertion ensures.
    std::memcpy(values, &snapshot, sizeof(values));
    py::dict counters;
    for (std::size_t i = 0; i < COUNTERS; ++i) {
        // The test against NAMED also keeps the index inside NAMES; words past it get a name made
        // from their position.
        const std::string name = i < NAMED ? NAMES[i] : "counter_" + std::to_string(i);
        counters[py::str(name)] = values[i];
    }
    return counters;
}

// The interpreter lock stays released for the whole body, which handles C++ values only. pybind11
// converts the result after the return, when the guard has taken the lock back; an empty optional
// becomes None.
std::optional<ChipRevision> chipRevision(BNO055& device) {
    py::gil_scoped_release unlocked;
    return device.getChipRevisionNoexcept();
}

// The causes as Python names them: "None" is no name an enumeration member may have.
const char* causeName(tarvik::MagneticCause cause) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a cause added later. Until it is named here, such a value falls through to "unknown". All
    // results are string literals, so the pointer stays valid without an owner.
    switch (cause) {
        case tarvik::MagneticCause::None:
            return "none";
        case tarvik::MagneticCause::NoField:
            return "no_field";
        case tarvik::MagneticCause::NotCalibrated:
            return "not_calibrated";
        case tarvik::MagneticCause::OutsideEarthRange:
            return "outside_earth_range";
        case tarvik::MagneticCause::StrengthChanged:
            return "strength_changed";
        case tarvik::MagneticCause::DipChanged:
            return "dip_changed";
    }
    return "unknown";
}

// Factory behind MagneticCheck's constructor. With the flag set, both time windows are zero, so a
// single reading can raise or lower the result at once; otherwise the check's own default windows
// apply.
tarvik::MagneticDisturbanceCheck makeMagneticCheck(bool judge_each_reading) {
    if (judge_each_reading) {
        return tarvik::MagneticDisturbanceCheck(
            {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)});
    }
    return tarvik::MagneticDisturbanceCheck();
}

// Accepts a logger or a name. A str is looked up through logging.getLogger, which returns the same
// logger for the same name. Other objects pass unchecked: one without a usable log method is not
// refused here, but each line then fails in the route's thread and is reported as unraisable.
std::unique_ptr<tarvik_ext::LogRoute> routeLogs(BNO055& device, py::object logger) {
    if (py::isinstance<py::str>(logger)) {
        logger = py::module_::import("logging").attr("getLogger")(logger);
    }
    return tarvik_ext::routeLogs(device, std::move(logger));
}

}  // namespace

// Classes are registered before the functions that use them, so that pybind11 can write their
// Python names into the generated signatures. If importing tarvik fails, the exception leaves this
// body and the import of this module fails too.
PYBIND11_MODULE(tarvik_ext, module) {
    module.doc() =
        "Companion of the tarvik module: UART handles, stamped readings, log "
        "routing, every diagnostics counter and the magnetic disturbance check, on "
        "tarvik.BNO055 objects";
    // Registers BNO055, AllData and CalibrationStatus with pybind11 before they are used here.
    py::module_::import("tarvik");

    // No constructor is bound, so Python code receives these records from the reading callback and
    // cannot make them. The data attribute refers into the record and keeps it alive, so holding
    // on to the reading alone is enough.
    py::class_<BNO055::StampedAllData>(module, "StampedReading",
                                       "One AllData reading with its read time and number")
        .def_readonly("data", &BNO055::StampedAllData::data, "The reading (tarvik.AllData)")
        .def_property_readonly(
            "read_end_ns",
            [](const BNO055::StampedAllData& reading) { return reading.read_end.count(); },
            "CLOCK_MONOTONIC nanoseconds (time.monotonic_ns()) when the transfer ended")
        .def_readonly("sequence", &BNO055::StampedAllData::sequence,
                      "0 for the first reading after a start, then one more per reading")
        .def_readonly("calibration", &BNO055::StampedAllData::calibration,
                      "tarvik.CalibrationStatus read by the worker, once a second; else None")
        .def("__repr__", [](const BNO055::StampedAllData& reading) {
            return "<StampedReading sequence=" + std::to_string(reading.sequence) +
                   " read_end_ns=" + std::to_string(reading.read_end.count()) + ">";
        });

    // Also without a constructor: instances come from chip_revision(). The ID registers are shown
    // as plain integers, and only the software revision has a formatted form as well.
    py::class_<ChipRevision>(module, "ChipRevision", "The chip's identification registers")
        .def_readonly("chip_id", &ChipRevision::chip_id)
        .def_readonly("accel_id", &ChipRevision::accel_id)
        .def_readonly("mag_id", &ChipRevision::mag_id)
        .def_readonly("gyro_id", &ChipRevision::gyro_id)
        .def_readonly("software", &ChipRevision::software, "SW_REV_ID, e.g. 0x0311 for 3.11")
        .def_readonly("bootloader", &ChipRevision::bootloader)
        .def_property_readonly(
            "firmware",
            [](const ChipRevision& revision) {
                // The revision is written in hex digits: 0x0311 is firmware 3.11.
                char text[16];
                // The high byte is printed unpadded and the low byte with two digits: 0x0311 gives
                // "3.11" and 0x0308 gives "3.08", where an unpadded form would read "3.8". The
                // casts supply the unsigned int that %x expects. Even eight hex digits, the point,
                // two more digits and the terminator take 12 of the 16 bytes.
                std::snprintf(text, sizeof text, "%x.%02x",
                              static_cast<unsigned>(revision.software >> 8),
                              static_cast<unsigned>(revision.software & 0xFF));
                return std::string(text);
            },
            "The firmware version as the datasheet writes it, e.g. 3.11");

    using tarvik::MagneticDisturbance;
    using tarvik::MagneticDisturbanceCheck;
    using Levels = std::optional<tarvik::CalibrationStatus>;
    // A result is read-only and describes one update. The attributes failed and disturbed can
    // differ: with the default windows, a field that has been wrong for 0.1 s shows failed as True
    // while disturbed is still False. Values not yet known are empty optionals, which Python sees
    // as None.
    py::class_<MagneticDisturbance>(module, "MagneticDisturbance",
                                    "What a MagneticCheck found in one reading")
        .def_readonly("disturbed", &MagneticDisturbance::disturbed,
                      "The flag: readings failed the check for 0.3 s (falls after 1 s passing)")
        .def_readonly("failed", &MagneticDisturbance::failed, "This reading failed the check")
        .def_property_readonly(
            "cause", [](const MagneticDisturbance& found) { return causeName(found.cause); },
            "none, no_field, not_calibrated, outside_earth_range, strength_changed or "
            "dip_changed: while disturbed what the failing readings showed, else this one")
        .def_readonly("field_ut", &MagneticDisturbance::field_ut, "This reading's strength, µT")
        .def_readonly("reference_ut", &MagneticDisturbance::reference_ut,
                      "The strength learned while calibrated, µT; None until learned")
        .def_readonly("dip_deg", &MagneticDisturbance::dip_deg,
                      "Degrees below the horizontal; None without a gravity direction")
        .def_readonly("reference_dip_deg", &MagneticDisturbance::reference_dip_deg,
                      "The dip learned; None until learned")
        .def_property_readonly(
            "reason", [](const MagneticDisturbance& found) { return std::string(found.reason); },
            "A short fixed text for the cause (empty for none)")
        .def_property_readonly("text", &tarvik::magneticDisturbanceText,
                               "One line for people, e.g. 'field 74.7 µT, learned 44.7 µT'")
        .def("__repr__", [](const MagneticDisturbance& found) {
            // Spells the flag as Python does, since a C++ bool would otherwise print as 1 or 0.
            // The leading std::string makes the following + operators join text, not add pointers.
            return std::string("<MagneticDisturbance disturbed=") +
                   (found.disturbed ? "True" : "False") + " " +
                   tarvik::magneticDisturbanceText(found) + ">";
        });

    // The three update methods differ only in the form of their input. All feed the same object,
    // so what was learned through one applies to readings given through another, and the time
    // order has to hold across all of them.
    py::class_<MagneticDisturbanceCheck>(
        module, "MagneticCheck",
        "Flags a magnetic disturbance: the field's strength and dip against the Earth's range "
        "and against what was learned while the magnetometer was calibrated (level 3). Feed "
        "every reading in time order. Not synchronised: one check per consumer.")
        .def(py::init(&makeMagneticCheck),
             "judge_each_reading=True judges every reading alone (no rise and fall windows), "
             "for a single reading.",
             "judge_each_reading"_a = false)
        .def(
            "update",
            [](MagneticDisturbanceCheck& check, const BNO055::AllData& reading,
               const Levels& calibration, int64_t time_ns) {
                // The integer is taken as nanoseconds without scaling. Each call should use the
                // same clock, because the windows are measured between these times; mixing
                // monotonic and wall-clock values would make the differences meaningless. None
                // arrives as an empty optional.
                return check.update(reading, calibration, std::chrono::nanoseconds(time_ns));
            },
            "Judges one tarvik.AllData taken at time_ns (monotonic nanoseconds, e.g. a "
            "StampedReading's read_end_ns). calibration: the levels read with it, or None (the "
            "last ones given stay in force; with none ever given nothing is learned).",
            "reading"_a, "calibration"_a, "time_ns"_a)
        .def(
            "update_raw",
            [](MagneticDisturbanceCheck& check, const BNO055::RawSensorData& reading,
               const Levels& calibration, int64_t time_ns) {
                // The type of the reading selects another overload of update; calibration and time
                // are passed on just as above.
                return check.update(reading, calibration, std::chrono::nanoseconds(time_ns));
            },
            "The same for a tarvik.RawSensorData (the accelerometer gives the dip when it feels "
            "about 1 g).",
            "reading"_a, "calibration"_a, "time_ns"_a)
        .def(
            "update_vectors",
            [](MagneticDisturbanceCheck& check, const tarvik::Vector3& field,
               const tarvik::Vector3& gravity, const tarvik::Vector3& accel,
               const tarvik::Vector3& rate, const Levels& calibration, int64_t time_ns) {
                // The sample is filled by position: field, gravity, accel, rate. All four are
                // Vector3, so swapping two of them would still compile and silently judge the
                // wrong vector.
                return check.update(tarvik::MagneticSample{field, gravity, accel, rate},
                                    calibration, std::chrono::nanoseconds(time_ns));
            },
            "The same from tarvik.Vector3 values: field (µT), fused gravity (m/s², zero "
            "outside fusion), accelerometer (m/s²) and gyroscope (rad/s; zero when not read).",
            "field"_a, "gravity"_a, "accel"_a, "rate"_a, "calibration"_a, "time_ns"_a)
        .def_property_readonly("result", &MagneticDisturbanceCheck::result,
                               "What the last update found")
        .def("reset", &MagneticDisturbanceCheck::reset,
             "Forget what was learned and lower the flag");

    // Dropping this object does not stop the route: the thread and the device's logger hold the
    // queue themselves. Closing the queue does, and close() then joins the thread. The join may
    // run out of time, 2 seconds by default, and returns even if the thread is still handing over
    // lines.
    py::class_<tarvik_ext::LogRoute>(module, "LogRoute", "Driver log lines on their way to logging")
        .def("close", &tarvik_ext::LogRoute::close,
             "Hand over the queued lines and stop; later lines go to standard error.",
             "timeout_s"_a = 2.0);

    // The function's DeviceHolder result transfers ownership to Python, and every parameter has a
    // default, so open_uart() works without arguments.
    module.def("open_uart", &openUart,
               "A tarvik.BNO055 on a serial port speaking the chip's UART protocol. Touches no "
               "hardware; begin() opens the port. Raises ValueError for refused settings.",
               "device"_a = "/dev/ttyUSB0", "baud_rate"_a = 115200, "timeout_s"_a = 0.1,
               "low_latency"_a = false);
    module.def("start_stamped_reading", &startStampedReading,
               "Start the background AllData reading at rate_hz Hz. callback(StampedReading) is "
               "called on the worker thread; stop it with device.stop_async_reading().",
               "device"_a, "rate_hz"_a, "callback"_a);
    // Builds a new dict on each call, so a caller can keep an earlier one and compare the two.
    module.def("diagnostics", &diagnosticsCounters,
               "Every failure counter of the driver, by name (dict of int).", "device"_a);
    module.def("chip_revision", &chipRevision,
               "The chip's identification and firmware revision, or None when unreadable.",
               "device"_a);
    // The default "tarvik" is a str and so takes the getLogger path. Routing the same device again
    // replaces its logger; once the old one is released, its queue closes and its thread ends
    // after handing over what was queued.
    module.def("route_logs", &routeLogs,
               "Send the device's log lines to a logging.Logger (or the logger of that name) "
               "from a thread of the route's own. Returns the LogRoute.",
               "device"_a, "logger"_a = "tarvik");
    // Deliveries through this module's bridge must stop before the interpreter refuses
    // foreign threads, as the tarvik module's do.
    py::module_::import("atexit").attr("register")(
        py::cpp_function(&tarvik_python::closeDeliveriesForShutdown));
}
