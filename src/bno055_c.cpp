// SPDX-License-Identifier: MIT
// The C facade: each bno055_* function checks its pointers, calls one driver operation and
// turns the result into a plain C value. Every call is guarded: an exception (out of memory,
// a worker thread that could not be created, a chip that does not answer) becomes the
// function's failure result, since unwinding into C code is undefined.
#include "bno055_c.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bno055.hpp"
#include "bno055_impl.hpp"

namespace {

using tarvik::BNO055;

// The C records are copied byte for byte from the driver's records: their layouts must match.
template <typename CRecord, typename Record>
constexpr bool sameSizeAndCopyable() {
    // Equal size and trivial copying are what memcpy needs; standard layout is what makes the
    // offsetof comparisons below well defined.
    return sizeof(CRecord) == sizeof(Record) && std::is_trivially_copyable_v<Record> &&
           std::is_standard_layout_v<Record>;
}
static_assert(sameSizeAndCopyable<bno055_vector3_t, tarvik::Vector3>());
// The fixed number pins the size C callers compile against: without it, both records could grow
// together and still pass the check above.
static_assert(sizeof(bno055_vector3_t) == 12);
// Equal size says nothing about field order: if one record swapped x and z, it would still be 12
// bytes and the copy would hand out exchanged axes. The offset checks turn that into a compile
// error.
static_assert(offsetof(bno055_vector3_t, x) == offsetof(tarvik::Vector3, x));
static_assert(offsetof(bno055_vector3_t, y) == offsetof(tarvik::Vector3, y));
static_assert(offsetof(bno055_vector3_t, z) == offsetof(tarvik::Vector3, z));

static_assert(sameSizeAndCopyable<bno055_quaternion_t, tarvik::Quaternion>());
static_assert(sizeof(bno055_quaternion_t) == 16);
static_assert(offsetof(bno055_quaternion_t, w) == offsetof(tarvik::Quaternion, w));
static_assert(offsetof(bno055_quaternion_t, x) == offsetof(tarvik::Quaternion, x));
static_assert(offsetof(bno055_quaternion_t, y) == offsetof(tarvik::Quaternion, y));
static_assert(offsetof(bno055_quaternion_t, z) == offsetof(tarvik::Quaternion, z));

static_assert(sameSizeAndCopyable<bno055_raw_sensor_data_t, BNO055::RawSensorData>());
static_assert(sizeof(bno055_raw_sensor_data_t) == 36);
static_assert(offsetof(bno055_raw_sensor_data_t, accel) == offsetof(BNO055::RawSensorData, accel));
static_assert(offsetof(bno055_raw_sensor_data_t, mag) == offsetof(BNO055::RawSensorData, mag));
static_assert(offsetof(bno055_raw_sensor_data_t, gyro) == offsetof(BNO055::RawSensorData, gyro));

static_assert(sameSizeAndCopyable<bno055_calibration_status_t, tarvik::CalibrationStatus>());
// Four fields at distinct offsets in 4 bytes leave one byte for each and no padding.
static_assert(sizeof(bno055_calibration_status_t) == 4);
static_assert(offsetof(bno055_calibration_status_t, sys) ==
              offsetof(tarvik::CalibrationStatus, sys));
static_assert(offsetof(bno055_calibration_status_t, gyro) ==
              offsetof(tarvik::CalibrationStatus, gyro));
static_assert(offsetof(bno055_calibration_status_t, accel) ==
              offsetof(tarvik::CalibrationStatus, accel));
static_assert(offsetof(bno055_calibration_status_t, mag) ==
              offsetof(tarvik::CalibrationStatus, mag));

// The C record carries the first three counters; the driver's record has grown beyond them,
// so it is copied field by field.
static_assert(sizeof(bno055_diagnostics_t) == 12);
// The copy by name in bno055_get_diagnostics doesn't depend on these offsets; they keep the C
// record an exact prefix of the driver's.
static_assert(offsetof(bno055_diagnostics_t, write_failures) ==
              offsetof(tarvik::Diagnostics, write_failures));
static_assert(offsetof(bno055_diagnostics_t, read_failures) ==
              offsetof(tarvik::Diagnostics, read_failures));
static_assert(offsetof(bno055_diagnostics_t, reconnect_attempts) ==
              offsetof(tarvik::Diagnostics, reconnect_attempts));

// The C mode constants are the driver's OpMode values.
constexpr bool modeMatches(int c_value, tarvik::OpMode mode) {
    // The cast is needed because a scoped enum doesn't convert to int by itself.
    return c_value == static_cast<int>(mode);
}
// bno055_set_mode and bno055_begin cast the caller's number straight to OpMode without a lookup
// table, so a constant that drifted from the enum would silently select another mode.
static_assert(modeMatches(BNO055_MODE_CONFIG, tarvik::OpMode::Config));
static_assert(modeMatches(BNO055_MODE_ACC_ONLY, tarvik::OpMode::AccOnly));
static_assert(modeMatches(BNO055_MODE_MAG_ONLY, tarvik::OpMode::MagOnly));
static_assert(modeMatches(BNO055_MODE_GYRO_ONLY, tarvik::OpMode::GyroOnly));
static_assert(modeMatches(BNO055_MODE_ACC_MAG, tarvik::OpMode::AccMag));
static_assert(modeMatches(BNO055_MODE_ACC_GYRO, tarvik::OpMode::AccGyro));
static_assert(modeMatches(BNO055_MODE_MAG_GYRO, tarvik::OpMode::MagGyro));
static_assert(modeMatches(BNO055_MODE_AMG, tarvik::OpMode::AMG));
static_assert(modeMatches(BNO055_MODE_IMU_PLUS, tarvik::OpMode::IMUPlus));
static_assert(modeMatches(BNO055_MODE_COMPASS, tarvik::OpMode::Compass));
static_assert(modeMatches(BNO055_MODE_M4G, tarvik::OpMode::M4G));
static_assert(modeMatches(BNO055_MODE_NDOF_FMC_OFF, tarvik::OpMode::NDOF_FMC_Off));
static_assert(modeMatches(BNO055_MODE_NDOF, tarvik::OpMode::NDOF));

// Used by bno055_create_i2c when the caller passes NULL as the device.
constexpr const char* DEFAULT_I2C_DEVICE = "/dev/i2c-1";

// The C sources are the driver's InterruptSource values.
static_assert(BNO055_INT_GYRO_ANY_MOTION ==
              static_cast<unsigned>(tarvik::InterruptSource::GyroAnyMotion));
// These values cross as bare bits: the enabled and routed fields are copied unchanged, and the
// sources byte goes to the C callback as it arrives. A mismatch would report one source as
// another.
static_assert(BNO055_INT_GYRO_HIGH_RATE ==
              static_cast<unsigned>(tarvik::InterruptSource::GyroHighRate));
static_assert(BNO055_INT_ACCEL_HIGH_G ==
              static_cast<unsigned>(tarvik::InterruptSource::AccelHighG));
static_assert(BNO055_INT_ACCEL_ANY_MOTION ==
              static_cast<unsigned>(tarvik::InterruptSource::AccelAnyMotion));
static_assert(BNO055_INT_ACCEL_NO_MOTION ==
              static_cast<unsigned>(tarvik::InterruptSource::AccelNoMotion));

// The interrupt record crosses field by field: the C one has plain arrays.
void copyAxes(const uint8_t (&from)[3], std::array<uint8_t, 3>& to) {
    // The length 3 is part of both parameter types, so an array of another length fails to compile
    // instead of being overrun.
    std::copy(std::begin(from), std::end(from), to.begin());
}
// The opposite direction; overload resolution picks the right one, which lets a single
// copyInterruptFields serve both ways. Both overloads must stay above that template, because
// lookup at instantiation wouldn't find a later one for these argument types.
void copyAxes(const std::array<uint8_t, 3>& from, uint8_t (&to)[3]) {
    std::copy(from.begin(), from.end(), std::begin(to));
}

// Copies every field of one interrupt record into the other (either direction).
template <typename From, typename To>
void copyInterruptFields(const From& from, To& to) {
    // A field added to both records must be added here too, as nothing checks the list at compile
    // time. A forgotten one would reach C as zero, and would reach the driver as its default
    // rather than the caller's value.
    to.enabled = from.enabled;
    to.routed = from.routed;
    to.accel_motion_axes = from.accel_motion_axes;
    to.accel_high_g_axes = from.accel_high_g_axes;
    to.accel_any_motion_threshold = from.accel_any_motion_threshold;
    to.accel_any_motion_duration = from.accel_any_motion_duration;
    to.accel_high_g_threshold = from.accel_high_g_threshold;
    to.accel_high_g_duration = from.accel_high_g_duration;
    to.accel_no_motion_threshold = from.accel_no_motion_threshold;
    to.accel_no_motion_duration = from.accel_no_motion_duration;
    to.accel_slow_motion = from.accel_slow_motion;
    to.gyro_any_motion_axes = from.gyro_any_motion_axes;
    to.gyro_high_rate_axes = from.gyro_high_rate_axes;
    to.gyro_any_motion_threshold = from.gyro_any_motion_threshold;
    to.gyro_any_motion_samples = from.gyro_any_motion_samples;
    to.gyro_any_motion_awake = from.gyro_any_motion_awake;
    // A built-in array and a std::array can't be assigned to each other, so the three per-axis
    // settings go through copyAxes.
    copyAxes(from.gyro_high_rate_threshold, to.gyro_high_rate_threshold);
    copyAxes(from.gyro_high_rate_hysteresis, to.gyro_high_rate_hysteresis);
    copyAxes(from.gyro_high_rate_duration, to.gyro_high_rate_duration);
}

bno055_interrupt_config_t toCRecord(const tarvik::InterruptConfig& config) {
    // The empty braces zero every member, so nothing indeterminate can reach the C caller.
    bno055_interrupt_config_t record{};
    copyInterruptFields(config, record);
    return record;
}

tarvik::InterruptConfig fromCRecord(const bno055_interrupt_config_t& record) {
    // Starts from the driver's own defaults, which the copy then overwrites. Values aren't
    // range-checked here; that happens in configureInterrupts.
    tarvik::InterruptConfig config;
    copyInterruptFields(record, config);
    return config;
}

// A handle is the address of a driver object made by one of the create functions.
BNO055& deviceOf(bno055_t* handle) { return *reinterpret_cast<BNO055*>(handle); }

// Ownership passes to the C caller here: after release() nothing frees the driver until
// bno055_destroy is called with this handle. deviceOf reverses the cast and gets the same address
// back.
bno055_t* handleOf(std::unique_ptr<BNO055> device) {
    return reinterpret_cast<bno055_t*>(device.release());
}

template <typename CRecord, typename Record>
void copyRecord(const Record& record, CRecord* out) {
    // Repeated here to cover types with no checks at the top, such as the int8_t temperature.
    static_assert(sizeof(CRecord) == sizeof(Record) && std::is_trivially_copyable_v<Record>);
    // Copying bytes avoids reading one struct type through a pointer to another, which the
    // aliasing rules forbid.
    std::memcpy(out, &record, sizeof(CRecord));
}

// Runs `call` on the handle's driver; a null handle or an exception gives `failure`.
template <typename Result, typename Call>
Result guarded(bno055_t* handle, Result failure, Call call) {
    // Must come before deviceOf, which dereferences the pointer.
    if (handle == nullptr) {
        return failure;
    }
    try {
        // Result is deduced from `failure` alone: passing false makes the whole call a bool,
        // passing an int such as MODE_UNKNOWN makes it an int, and the value returned by `call` is
        // converted to that type.
        return call(deviceOf(handle));
    } catch (...) {
        // The cause is dropped, so a null handle and an exception look the same to the caller.
        return failure;
    }
}

// For operations without a result.
template <typename Call>
void guardedVoid(bno055_t* handle, Call call) {
    // The bool exists only to give guarded a result type and is discarded. A void C function
    // therefore returns normally even if its handle was null or the driver threw.
    guarded(handle, false, [&](BNO055& device) {
        call(device);
        return true;
    });
}

// A reading into a caller's record: false, with the record untouched, when the read failed.
template <typename CRecord, typename Read>
bool readInto(bno055_t* handle, CRecord* out, Read read) {
    // Tested first, so a call with nowhere to put the result never touches the chip.
    if (out == nullptr) {
        return false;
    }
    return guarded(handle, false, [&](BNO055& device) {
        const auto value = read(device);
        // The driver's reads return an optional; an empty one means no reading. Because the copy
        // comes after this test, the caller's previous values survive a failed read.
        if (!value) {
            return false;
        }
        copyRecord(*value, out);
        return true;
    });
}

// Makes a handle. A refused argument is logged on the standard error line (no handle exists
// yet to carry a logger) and, like running out of memory, gives NULL.
template <typename Make>
bno055_t* created(Make make) {
    // The driver is built inside the try block, so constructor exceptions are caught too. The
    // handle is released only once construction has succeeded, so a failure leaves nothing to
    // free.
    try {
        return handleOf(make());
    } catch (const std::invalid_argument& refused) {
        // This handler must precede the catch-all. Other exceptions, such as std::bad_alloc, give
        // NULL without a log line.
        tarvik::detail::logDefaultLine(tarvik::LogLevel::Error, refused.what());
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

bno055_t* bno055_create_i2c(uint8_t address, const char* device) {
    return created([&] {
        // The default is chosen before the string_view is built, since building one from a null
        // pointer is undefined.
        const char* path = device != nullptr ? device : DEFAULT_I2C_DEVICE;
        return std::make_unique<BNO055>(address, std::string_view(path));
    });
}

bno055_t* bno055_create_uart(const char* device, int baud_rate) {
    return created([&] {
        BNO055::UARTConfig config;
        // With NULL the device that UARTConfig is constructed with stays in place.
        if (device != nullptr) {
            config.device = device;
        }
        // Unlike the device, the baud rate has no "use the default" value: whatever the caller
        // passes, 0 included, replaces the configured one.
        config.baud_rate = baud_rate;
        return std::make_unique<BNO055>(config);
    });
}

void bno055_destroy(bno055_t* handle) {
    // The unique_ptr deletes the driver when it goes out of scope, and does nothing for NULL. The
    // handle dangles afterwards, so it must not be used or destroyed again.
    std::unique_ptr<BNO055> owned(handle != nullptr ? &deviceOf(handle) : nullptr);
}

bool bno055_begin(bno055_t* handle, uint8_t mode) {
    // False has three sources: a null handle, a begin that itself returned false, and an
    // exception.
    return guarded(handle, false,
                   [&](BNO055& device) { return device.begin(static_cast<tarvik::OpMode>(mode)); });
}

bool bno055_reset(bno055_t* handle) {
    return guarded(handle, false, [](BNO055& device) { return device.reset(); });
}

void bno055_set_mode(bno055_t* handle, uint8_t mode) {
    guardedVoid(handle, [&](BNO055& device) { device.setMode(static_cast<tarvik::OpMode>(mode)); });
}

int bno055_get_mode(bno055_t* handle) {
    // -1 is no mode value (they are 0 to 255), so a failure never reads as CONFIG (0).
    constexpr int MODE_UNKNOWN = -1;
    // The mode is widened to int so that -1 stays distinct; in a uint8_t it would turn into 255.
    return guarded(handle, MODE_UNKNOWN,
                   [](BNO055& device) { return static_cast<int>(device.getMode()); });
}

void bno055_set_ext_crystal_use(bno055_t* handle, bool use_xtal) {
    guardedVoid(handle, [&](BNO055& device) { device.setExtCrystalUse(use_xtal); });
}

bool bno055_get_accelerometer(bno055_t* handle, bno055_vector3_t* out) {
    // This and the similar getters below use the driver's Noexcept reads, whose empty result
    // readInto turns into false.
    return readInto(handle, out, [](BNO055& device) { return device.getAccelerometerNoexcept(); });
}

bool bno055_get_magnetometer(bno055_t* handle, bno055_vector3_t* out) {
    return readInto(handle, out, [](BNO055& device) { return device.getMagnetometerNoexcept(); });
}

bool bno055_get_gyroscope(bno055_t* handle, bno055_vector3_t* out) {
    return readInto(handle, out, [](BNO055& device) { return device.getGyroscopeNoexcept(); });
}

bool bno055_get_euler_angles(bno055_t* handle, bno055_vector3_t* out) {
    return readInto(handle, out, [](BNO055& device) { return device.getEulerAnglesNoexcept(); });
}

bool bno055_get_linear_acceleration(bno055_t* handle, bno055_vector3_t* out) {
    return readInto(handle, out,
                    [](BNO055& device) { return device.getLinearAccelerationNoexcept(); });
}

bool bno055_get_gravity(bno055_t* handle, bno055_vector3_t* out) {
    return readInto(handle, out, [](BNO055& device) { return device.getGravityNoexcept(); });
}

bool bno055_get_quaternion(bno055_t* handle, bno055_quaternion_t* out) {
    return readInto(handle, out, [](BNO055& device) { return device.getQuaternionNoexcept(); });
}

bool bno055_get_temperature(bno055_t* handle, int8_t* out) {
    // Here both sides of the copy are a single byte, so no record layout is involved.
    return readInto(handle, out, [](BNO055& device) { return device.getTemperatureNoexcept(); });
}

bool bno055_get_raw_sensor_data(bno055_t* handle, bno055_raw_sensor_data_t* out) {
    return readInto(handle, out, [](BNO055& device) { return device.getRawSensorDataNoexcept(); });
}

bool bno055_get_calibration_status(bno055_t* handle, bno055_calibration_status_t* out) {
    // getCalibrationStatus returns a plain status, so it is wrapped to fit readInto. The optional
    // is always filled, so false comes only from a null argument or an exception.
    return readInto(handle, out, [](BNO055& device) {
        return std::optional<tarvik::CalibrationStatus>(device.getCalibrationStatus());
    });
}

bool bno055_is_fully_calibrated(bno055_t* handle) {
    // False doesn't prove that the chip is uncalibrated: a null handle or an exception gives the
    // same answer.
    return guarded(handle, false, [](BNO055& device) {
        return device.getCalibrationStatus().isFullyCalibrated();
    });
}

bool bno055_get_diagnostics(bno055_t* handle, bno055_diagnostics_t* out) {
    if (out == nullptr) {
        return false;
    }
    // readInto can't be used here, because copyRecord insists on equal sizes and the driver's
    // record is larger.
    return guarded(handle, false, [out](BNO055& device) {
        // One snapshot supplies all three counters, and `out` is written only after it has been
        // obtained.
        const tarvik::Diagnostics diagnostics = device.getDiagnostics();
        out->write_failures = diagnostics.write_failures;
        out->read_failures = diagnostics.read_failures;
        out->reconnect_attempts = diagnostics.reconnect_attempts;
        return true;
    });
}

bool bno055_get_frozen_outputs_detected(bno055_t* handle, uint32_t* out) {
    if (out == nullptr) {
        return false;
    }
    // This counter has its own function, so bno055_diagnostics_t keeps its 12 bytes and programs
    // built against that layout keep working.
    return guarded(handle, false, [out](BNO055& device) {
        *out = device.getDiagnostics().frozen_outputs_detected;
        return true;
    });
}

bool bno055_set_frozen_output_watch(bno055_t* handle, bool enabled) {
    return guarded(handle, false, [enabled](BNO055& device) {
        device.setFrozenOutputWatch(enabled);
        // True means only that the handle was not null and the driver did not throw.
        return true;
    });
}

bool bno055_save_calibration_file(bno055_t* handle, const char* filepath) {
    if (filepath == nullptr) {
        return false;
    }
    return guarded(handle, false,
                   [&](BNO055& device) { return device.saveCalibrationFile(filepath); });
}

bool bno055_load_calibration_file(bno055_t* handle, const char* filepath) {
    if (filepath == nullptr) {
        return false;
    }
    return guarded(handle, false,
                   [&](BNO055& device) { return device.loadCalibrationFile(filepath); });
}

void bno055_enable_auto_calibration(bno055_t* handle, const char* filepath) {
    // The function has no result, so a null path is ignored without any sign to the caller.
    if (filepath == nullptr) {
        return;
    }
    guardedVoid(handle, [&](BNO055& device) { device.enableAutoCalibration(filepath); });
}

void bno055_disable_auto_calibration(bno055_t* handle) {
    guardedVoid(handle, [](BNO055& device) { device.disableAutoCalibration(); });
}

bool bno055_start_interrupt_driven_reading(bno055_t* handle, int gpio_pin,
                                           bno055_raw_data_callback_t callback, void* user_data) {
    // Checked now because the pointer is first called later, on the worker, where no result could
    // be returned to this caller.
    if (callback == nullptr) {
        return false;
    }
    return guarded(handle, false, [&](BNO055& device) {
        // The record handed to C is a copy on the worker's stack, valid during the call.
        auto forward = [callback, user_data](const BNO055::RawSensorData& data) {
            bno055_raw_sensor_data_t copy;
            copyRecord(data, &copy);
            callback(&copy, user_data);
        };
        // `forward` outlives this call inside the driver, hence its captures by value: references
        // to the parameters would dangle once the function returned. The outer lambda may capture
        // by reference because guarded runs it immediately.
        return device.startInterruptDrivenReading(gpio_pin, std::move(forward));
    });
}

void bno055_interrupt_config_init(bno055_interrupt_config_t* config) {
    if (config == nullptr) {
        return;
    }
    // The defaults come from a freshly constructed driver record, so there is no second list of
    // them to keep in step here.
    const tarvik::InterruptConfig defaults;
    *config = toCRecord(defaults);
}

bool bno055_configure_interrupts(bno055_t* handle, const bno055_interrupt_config_t* config) {
    if (config == nullptr) {
        return false;
    }
    // A value outside its field throws std::invalid_argument, which becomes false.
    return guarded(handle, false, [&](BNO055& device) {
        // The driver receives a converted temporary, so the caller's record is left unchanged and
        // can be adjusted and passed again.
        return device.configureInterrupts(fromCRecord(*config));
    });
}

int bno055_resolve_gpio_line(const char* gpio_line) {
    if (gpio_line == nullptr) {
        return -1;
    }
    // Has its own try block because no handle is involved and guarded would need one. A null name,
    // a name that doesn't resolve and an exception all give -1.
    try {
        return tarvik::resolveGpioLine(gpio_line).value_or(-1);
    } catch (...) {
        return -1;
    }
}

bool bno055_start_interrupt_reading(bno055_t* handle, const char* gpio_line,
                                    bno055_interrupt_callback_t callback, void* user_data) {
    if (gpio_line == nullptr || callback == nullptr) {
        return false;
    }
    return guarded(handle, false, [&](BNO055& device) {
        // Works like the forwarder above, with the byte of interrupt sources added; C code tests
        // it against the BNO055_INT_ constants. Only the user_data pointer is stored, so what it
        // points to must stay alive until reading has stopped.
        auto forward = [callback, user_data](const BNO055::RawSensorData& data, uint8_t sources) {
            bno055_raw_sensor_data_t copy;
            copyRecord(data, &copy);
            callback(&copy, sources, user_data);
        };
        return device.startInterruptReading(gpio_line, std::move(forward));
    });
}

void bno055_stop_interrupt_driven_reading(bno055_t* handle) {
    guardedVoid(handle, [](BNO055& device) { device.stopInterruptDrivenReading(); });
}

void bno055_enter_suspend_mode(bno055_t* handle) {
    guardedVoid(handle, [](BNO055& device) { device.enterSuspendMode(); });
}

void bno055_enter_normal_mode(bno055_t* handle) {
    guardedVoid(handle, [](BNO055& device) { device.enterNormalMode(); });
}

bno055_vector3_t bno055_to_euler_degrees(const bno055_quaternion_t* quaternion) {
    // These zeros are also the answer for a null quaternion, so a caller can't tell that case from
    // a genuine result of three zero angles.
    bno055_vector3_t degrees{0.0f, 0.0f, 0.0f};
    if (quaternion == nullptr) {
        return degrees;
    }
    // The braces fill the driver's record by position, so w must come first. No handle is needed,
    // as the conversion works on this copy alone.
    const tarvik::Quaternion copy{quaternion->w, quaternion->x, quaternion->y, quaternion->z};
    copyRecord(tarvik::toEulerDegrees(copy), &degrees);
    return degrees;
}
