// SPDX-License-Identifier: MIT
// The Python extension module `tarvik`: the chip's enumerations, the value records, the
// device class over one driver handle, and to_euler_degrees. Every method calls exactly one
// driver operation, and every one of them runs that operation without the interpreter lock:
// a call may wait out a silent chip for seconds (retries, reconnection, start-up's waits),
// and other Python threads, signal handlers (Ctrl-C) and the workers' deliveries must run
// meanwhile. The start and stop methods and the destruction of a device manage the lock
// themselves, since they may wait for a worker thread that needs it (callback_bridge.hpp).
// The order is always the interpreter lock first, then the driver's locks: a driver call
// never waits for the interpreter lock while it holds one of its own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "bno055.hpp"
#include "callback_bridge.hpp"
#include "record_text.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

using tarvik::AxisMapConfig;
using tarvik::AxisMapSign;
using tarvik::BNO055;
using tarvik::CalibrationStatus;
using tarvik::Diagnostics;
using tarvik::OffsetBlock;
using tarvik::OpMode;
using tarvik::Quaternion;
using tarvik::Vector3;

constexpr uint8_t DEFAULT_I2C_ADDRESS = 0x28;
constexpr const char* DEFAULT_I2C_DEVICE = "/dev/i2c-1";

// Arguments are converted before the lock is released and the result after it is taken
// back, so no Python object is touched without it. The driver copies what it keeps of a
// string argument; the text itself stays alive with the call's arguments.
constexpr py::call_guard<py::gil_scoped_release> WITHOUT_INTERPRETER_LOCK{};

using PythonDevice =
    py::class_<BNO055, std::unique_ptr<BNO055, tarvik_python::StopWorkersThenDestroy>>;

// --- The operations whose failure reporting differs from the driver's. ---

std::optional<CalibrationStatus> calibrationStatusOrNone(BNO055& device) {
    try {
        return device.getCalibrationStatus();
    } catch (...) {
        return std::nullopt;
    }
}

OffsetBlock sensorOffsetsOrRaise(BNO055& device) {
    OffsetBlock block{};
    if (!device.getSensorOffsets(block)) {
        throw std::runtime_error("Failed to get sensor offsets");
    }
    return block;
}

void writeSensorOffsets(BNO055& device, const OffsetBlock& data) { device.setSensorOffsets(data); }

// Suspend and wake-up report nothing to Python, not even a failure.
template <void (BNO055::*operation)()>
void ignoringFailure(BNO055& device) {
    try {
        (device.*operation)();
    } catch (...) {
    }
}

template <void (BNO055::*stop)()>
void stopWithoutInterpreterLock(BNO055& device) {
    tarvik_python::runWithoutInterpreterLock([&device] { (device.*stop)(); });
}

bool startAsyncReading(BNO055& device, double rate_hz, py::object callback) {
    return tarvik_python::startWithCallable<BNO055::AllData>(device, rate_hz, std::move(callback),
                                                             &BNO055::startAsyncReading,
                                                             &tarvik_python::deliverAllData);
}

bool startRawAsyncReading(BNO055& device, double rate_hz, py::object callback) {
    return tarvik_python::startWithCallable<BNO055::RawSensorData>(
        device, rate_hz, std::move(callback), &BNO055::startRawAsyncReading,
        &tarvik_python::deliverRawSensorData);
}

bool startInterruptDrivenReading(BNO055& device, int gpio_pin, py::object callback) {
    return tarvik_python::startWithCallable<BNO055::RawSensorData>(
        device, gpio_pin, std::move(callback), &BNO055::startInterruptDrivenReading,
        &tarvik_python::deliverRawSensorData);
}

// --- Registration, in the module's order. ---

void registerEnumerations(py::module_& module) {
    py::enum_<OpMode>(module, "OpMode")
        .value("Config", OpMode::Config)
        .value("AccOnly", OpMode::AccOnly)
        .value("MagOnly", OpMode::MagOnly)
        .value("GyroOnly", OpMode::GyroOnly)
        .value("AccMag", OpMode::AccMag)
        .value("AccGyro", OpMode::AccGyro)
        .value("MagGyro", OpMode::MagGyro)
        .value("AMG", OpMode::AMG)
        .value("IMUPlus", OpMode::IMUPlus)
        .value("Compass", OpMode::Compass)
        .value("M4G", OpMode::M4G)
        .value("NDOF_FMC_Off", OpMode::NDOF_FMC_Off)
        .value("NDOF", OpMode::NDOF)
        .export_values();

    py::enum_<AxisMapConfig>(module, "AxisMapConfig")
        .value("P0", AxisMapConfig::P0)
        .value("P1", AxisMapConfig::P1)
        .value("P2", AxisMapConfig::P2)
        .value("P3", AxisMapConfig::P3)
        .value("P4", AxisMapConfig::P4)
        .value("P5", AxisMapConfig::P5)
        .value("P6", AxisMapConfig::P6)
        .value("P7", AxisMapConfig::P7)
        .export_values();

    // Exported last, so the module attributes P0 to P7 are the sign placements.
    py::enum_<AxisMapSign>(module, "AxisMapSign")
        .value("P0", AxisMapSign::P0)
        .value("P1", AxisMapSign::P1)
        .value("P2", AxisMapSign::P2)
        .value("P3", AxisMapSign::P3)
        .value("P4", AxisMapSign::P4)
        .value("P5", AxisMapSign::P5)
        .value("P6", AxisMapSign::P6)
        .value("P7", AxisMapSign::P7)
        .export_values();
}

void registerRecords(py::module_& module) {
    py::class_<Vector3>(module, "Vector3")
        .def(py::init([](float x, float y, float z) {
                 return Vector3{x, y, z};
             }),
             "x"_a = 0.0f, "y"_a = 0.0f, "z"_a = 0.0f)
        .def_readwrite("x", &Vector3::x)
        .def_readwrite("y", &Vector3::y)
        .def_readwrite("z", &Vector3::z)
        .def("__repr__", &tarvik_python::vectorText);

    py::class_<Quaternion>(module, "Quaternion")
        .def(py::init([](float w, float x, float y, float z) {
                 return Quaternion{w, x, y, z};
             }),
             "w"_a = 1.0f, "x"_a = 0.0f, "y"_a = 0.0f, "z"_a = 0.0f)
        .def_readwrite("w", &Quaternion::w)
        .def_readwrite("x", &Quaternion::x)
        .def_readwrite("y", &Quaternion::y)
        .def_readwrite("z", &Quaternion::z)
        .def("__repr__", &tarvik_python::quaternionText);

    py::class_<CalibrationStatus>(module, "CalibrationStatus")
        .def_readwrite("sys", &CalibrationStatus::sys)
        .def_readwrite("gyro", &CalibrationStatus::gyro)
        .def_readwrite("accel", &CalibrationStatus::accel)
        .def_readwrite("mag", &CalibrationStatus::mag)
        .def("is_fully_calibrated", &CalibrationStatus::isFullyCalibrated)
        .def("__repr__", &tarvik_python::calibrationStatusText);

    py::class_<Diagnostics>(module, "Diagnostics")
        .def_readwrite("write_failures", &Diagnostics::write_failures)
        .def_readwrite("read_failures", &Diagnostics::read_failures)
        .def_readwrite("reconnect_attempts", &Diagnostics::reconnect_attempts)
        .def("__repr__", &tarvik_python::diagnosticsText);

    // def_readwrite hands out a record-valued member as a view into the containing object
    // (reference_internal), which keeps the container alive; assigning one copies it in.
    using RawSensorData = BNO055::RawSensorData;
    py::class_<RawSensorData>(module, "RawSensorData")
        .def_readwrite("accel", &RawSensorData::accel)
        .def_readwrite("mag", &RawSensorData::mag)
        .def_readwrite("gyro", &RawSensorData::gyro)
        .def("__repr__", &tarvik_python::rawSensorDataText);

    using AllData = BNO055::AllData;
    py::class_<AllData>(module, "AllData")
        .def(py::init<>())
        .def_readwrite("accel", &AllData::accel)
        .def_readwrite("mag", &AllData::mag)
        .def_readwrite("gyro", &AllData::gyro)
        .def_readwrite("euler", &AllData::euler)
        .def_readwrite("linear_accel", &AllData::linear_accel)
        .def_readwrite("gravity", &AllData::gravity)
        .def_readwrite("quat", &AllData::quat)
        .def_readwrite("temp", &AllData::temp)
        .def("__repr__", &tarvik_python::allDataText);
}

void registerDevice(py::module_& module) {
    PythonDevice(module, "BNO055")
        .def(py::init<uint8_t, std::string_view>(), "address"_a = DEFAULT_I2C_ADDRESS,
             "device"_a = DEFAULT_I2C_DEVICE)
        .def("begin", &BNO055::begin, "mode"_a = OpMode::NDOF, WITHOUT_INTERPRETER_LOCK)
        .def("reset", &BNO055::reset, WITHOUT_INTERPRETER_LOCK)
        .def("set_mode", &BNO055::setMode, "mode"_a, WITHOUT_INTERPRETER_LOCK)
        .def("get_mode", &BNO055::getMode, WITHOUT_INTERPRETER_LOCK)
        .def("set_ext_crystal_use", &BNO055::setExtCrystalUse, "use_xtal"_a,
             WITHOUT_INTERPRETER_LOCK)
        .def("set_axis_remap", &BNO055::setAxisRemap,
             "Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or "
             "will auto-switch.",
             "config"_a, WITHOUT_INTERPRETER_LOCK)
        .def("set_axis_sign", &BNO055::setAxisSign,
             "Set axis sign remapping (P0-P7 per datasheet Table 3-37).", "sign"_a,
             WITHOUT_INTERPRETER_LOCK)
        .def("get_accelerometer", &BNO055::getAccelerometerNoexcept, WITHOUT_INTERPRETER_LOCK)
        .def("get_magnetometer", &BNO055::getMagnetometerNoexcept, WITHOUT_INTERPRETER_LOCK)
        .def("get_gyroscope", &BNO055::getGyroscopeNoexcept, WITHOUT_INTERPRETER_LOCK)
        .def("get_euler_angles", &BNO055::getEulerAnglesNoexcept, WITHOUT_INTERPRETER_LOCK)
        .def("get_linear_acceleration", &BNO055::getLinearAccelerationNoexcept,
             WITHOUT_INTERPRETER_LOCK)
        .def("get_gravity", &BNO055::getGravityNoexcept, WITHOUT_INTERPRETER_LOCK)
        .def("get_quaternion", &BNO055::getQuaternionNoexcept, WITHOUT_INTERPRETER_LOCK)
        .def("get_temperature", &BNO055::getTemperatureNoexcept, WITHOUT_INTERPRETER_LOCK)
        .def("get_raw_sensor_data", &BNO055::getRawSensorDataNoexcept, WITHOUT_INTERPRETER_LOCK)
        .def("get_all_data", &BNO055::getAllDataNoexcept,
             "Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C "
             "transactions vs reading sensors individually.",
             WITHOUT_INTERPRETER_LOCK)
        .def("get_calibration_status", &calibrationStatusOrNone, WITHOUT_INTERPRETER_LOCK)
        .def("get_diagnostics", &BNO055::getDiagnostics, WITHOUT_INTERPRETER_LOCK)
        .def("save_calibration_file", &BNO055::saveCalibrationFile, "filepath"_a,
             WITHOUT_INTERPRETER_LOCK)
        .def("load_calibration_file", &BNO055::loadCalibrationFile, "filepath"_a,
             WITHOUT_INTERPRETER_LOCK)
        .def("enable_auto_calibration", &BNO055::enableAutoCalibration, "filepath"_a,
             WITHOUT_INTERPRETER_LOCK)
        .def("disable_auto_calibration", &BNO055::disableAutoCalibration, WITHOUT_INTERPRETER_LOCK)
        .def("get_sensor_offsets", &sensorOffsetsOrRaise, WITHOUT_INTERPRETER_LOCK)
        .def("set_sensor_offsets", &writeSensorOffsets, "data"_a, WITHOUT_INTERPRETER_LOCK)
        .def("enter_suspend_mode", &ignoringFailure<&BNO055::enterSuspendMode>,
             WITHOUT_INTERPRETER_LOCK)
        .def("enter_normal_mode", &ignoringFailure<&BNO055::enterNormalMode>,
             WITHOUT_INTERPRETER_LOCK)
        .def("start_async_reading", &startAsyncReading,
             "Start background async polling at rate_hz Hz. Callback(AllData) called from C++ "
             "thread with GIL held.",
             "rate_hz"_a, "callback"_a)
        .def("stop_async_reading", &stopWithoutInterpreterLock<&BNO055::stopAsyncReading>,
             "Stop the background async reading thread.")
        .def("start_raw_async_reading", &startRawAsyncReading,
             "Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) "
             "called from C++ thread.",
             "rate_hz"_a, "callback"_a)
        .def("stop_raw_async_reading", &stopWithoutInterpreterLock<&BNO055::stopRawAsyncReading>,
             "Stop the background raw async reading thread.")
        .def("start_interrupt_driven_reading", &startInterruptDrivenReading,
             "Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires "
             "on rising edge.",
             "gpio_pin"_a, "callback"_a)
        .def("stop_interrupt_driven_reading",
             &stopWithoutInterpreterLock<&BNO055::stopInterruptDrivenReading>,
             "Stop the GPIO IRQ-driven reading thread.");
}

}  // namespace

// The interpreter-version check that precedes everything else, and the translation of a
// failing registration into ImportError, are part of PYBIND11_MODULE.
PYBIND11_MODULE(tarvik, module) {
    module.doc() = "Python bindings for tarvik-linux C++ library";
    registerEnumerations(module);
    registerRecords(module);
    registerDevice(module);
    module.def("to_euler_degrees", &tarvik::toEulerDegrees,
               "Convert Quaternion to Euler angles in degrees", "q"_a);
    // Deliveries must stop before the interpreter refuses foreign threads.
    py::module_::import("atexit").attr("register")(
        py::cpp_function(&tarvik_python::closeDeliveriesForShutdown));
}
