// SPDX-License-Identifier: MIT
// The C facade of the magnetic disturbance check: an opaque handle over one
// tarvik::MagneticDisturbanceCheck, its findings as a plain C record. As in bno055_c.cpp no
// exception leaves a function: unwinding into C code is undefined.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "bno055.hpp"
#include "bno055_c.h"

namespace {

using tarvik::MagneticCause;
using tarvik::MagneticDisturbance;
using tarvik::MagneticDisturbanceCheck;

// toCRecord and fromCRecord cast the cause to and from int with no table between them, so a
// renumbering on either side has to stop the build here.
static_assert(BNO055_MAGNETIC_NONE == static_cast<int>(MagneticCause::None));
static_assert(BNO055_MAGNETIC_NO_FIELD == static_cast<int>(MagneticCause::NoField));
static_assert(BNO055_MAGNETIC_NOT_CALIBRATED == static_cast<int>(MagneticCause::NotCalibrated));
static_assert(BNO055_MAGNETIC_OUTSIDE_EARTH_RANGE ==
              static_cast<int>(MagneticCause::OutsideEarthRange));
static_assert(BNO055_MAGNETIC_STRENGTH_CHANGED == static_cast<int>(MagneticCause::StrengthChanged));
static_assert(BNO055_MAGNETIC_DIP_CHANGED == static_cast<int>(MagneticCause::DipChanged));

// The vectors cross byte for byte, as in bno055_c.cpp.
static_assert(sizeof(bno055_vector3_t) == sizeof(tarvik::Vector3) &&
              std::is_trivially_copyable_v<tarvik::Vector3>);
static_assert(sizeof(bno055_calibration_status_t) == sizeof(tarvik::CalibrationStatus));

// A check handle is the address of a check made by bno055_magnetic_check_create.
MagneticDisturbanceCheck& checkOf(bno055_magnetic_check_t* check) {
    // Callers test for null first, since a reference cannot stand for a missing check. The cast
    // back is valid because create cast a pointer of this same type.
    return *reinterpret_cast<MagneticDisturbanceCheck*>(check);
}
const MagneticDisturbanceCheck& checkOf(const bno055_magnetic_check_t* check) {
    return *reinterpret_cast<const MagneticDisturbanceCheck*>(check);
}

tarvik::Vector3 vectorOf(const bno055_vector3_t& v) { return {v.x, v.y, v.z}; }

// Null means the caller has no levels for this reading. update() then keeps the last levels it was
// given; until some arrive, fields are judged but no reference is learned.
std::optional<tarvik::CalibrationStatus> levelsOf(const bno055_calibration_status_t* levels) {
    if (levels == nullptr) {
        return std::nullopt;
    }
    return tarvik::CalibrationStatus{levels->sys, levels->gyro, levels->accel, levels->mag};
}

// The C record has no optional, so NaN marks an absent value in both directions.
float orNan(const std::optional<float>& value) { return value.value_or(NAN); }
std::optional<float> fromNan(float value) {
    return std::isnan(value) ? std::nullopt : std::optional<float>(value);
}

// The reason is handed over as a pointer, not as a copy. update() sets it to string literals, so
// the caller must not free it, and it outlives the check.
bno055_magnetic_disturbance_t toCRecord(const MagneticDisturbance& finding) {
    bno055_magnetic_disturbance_t record{};
    record.disturbed = finding.disturbed;
    record.failed = finding.failed;
    record.cause = static_cast<int>(finding.cause);
    record.field_ut = finding.field_ut;
    record.reference_ut = orNan(finding.reference_ut);
    record.dip_deg = orNan(finding.dip_deg);
    record.reference_dip_deg = orNan(finding.reference_dip_deg);
    record.reason = finding.reason;
    return record;
}

// The cause is cast unchecked: a number outside the enumerators matches no case in
// magneticDisturbanceText, which then returns the reason. That builds a std::string, so a null
// reason becomes "" here.
MagneticDisturbance fromCRecord(const bno055_magnetic_disturbance_t& record) {
    MagneticDisturbance finding;
    finding.disturbed = record.disturbed;
    finding.failed = record.failed;
    finding.cause = static_cast<MagneticCause>(record.cause);
    finding.field_ut = record.field_ut;
    finding.reference_ut = fromNan(record.reference_ut);
    finding.dip_deg = fromNan(record.dip_deg);
    finding.reference_dip_deg = fromNan(record.reference_dip_deg);
    finding.reason = record.reason != nullptr ? record.reason : "";
    return finding;
}

// True says that the reading was taken, not that the field is undisturbed. With a null `out` the
// check still advances, and bno055_magnetic_check_result can fetch the finding later.
bool deliver(const MagneticDisturbance& finding, bno055_magnetic_disturbance_t* out) {
    if (out != nullptr) {
        *out = toCRecord(finding);
    }
    return true;
}

}  // namespace

bno055_magnetic_check_t* bno055_magnetic_check_create(bool judge_each_reading) {
    // With both times zero the flag follows each judged reading: the first failing one has waited
    // 0 ns, which already meets the rise time, and the first passing one clears it likewise.
    const MagneticDisturbanceCheck::Timing timing =
        judge_each_reading ? MagneticDisturbanceCheck::Timing{std::chrono::nanoseconds(0),
                                                              std::chrono::nanoseconds(0)}
                           : MagneticDisturbanceCheck::Timing{};
    // Running out of memory yields a null handle instead of an exception. Otherwise the caller
    // owns the check until it calls bno055_magnetic_check_destroy.
    auto check = std::unique_ptr<MagneticDisturbanceCheck>(new (std::nothrow)
                                                               MagneticDisturbanceCheck(timing));
    return reinterpret_cast<bno055_magnetic_check_t*>(check.release());
}

void bno055_magnetic_check_destroy(bno055_magnetic_check_t* check) {
    std::unique_ptr<MagneticDisturbanceCheck> owned(check != nullptr ? &checkOf(check) : nullptr);
}

bool bno055_magnetic_check_update(bno055_magnetic_check_t* check,
                                  const bno055_magnetic_sample_t* sample,
                                  const bno055_calibration_status_t* calibration, int64_t time_ns,
                                  bno055_magnetic_disturbance_t* out) {
    if (check == nullptr || sample == nullptr) {
        return false;
    }
    const tarvik::MagneticSample copy{vectorOf(sample->field), vectorOf(sample->gravity),
                                      vectorOf(sample->accel), vectorOf(sample->rate)};
    return deliver(
        checkOf(check).update(copy, levelsOf(calibration), std::chrono::nanoseconds(time_ns)), out);
}

bool bno055_magnetic_check_update_raw(bno055_magnetic_check_t* check,
                                      const bno055_raw_sensor_data_t* data,
                                      const bno055_calibration_status_t* calibration,
                                      int64_t time_ns, bno055_magnetic_disturbance_t* out) {
    if (check == nullptr || data == nullptr) {
        return false;
    }
    // Raw data has no fused gravity. The zero vector falls below the minimum length in dipDegrees,
    // which then uses the accelerometer if it reads about 9.51 to 10.10 m/s²; otherwise only the
    // strength is judged.
    const tarvik::MagneticSample copy{vectorOf(data->mag), tarvik::Vector3{}, vectorOf(data->accel),
                                      vectorOf(data->gyro)};
    return deliver(
        checkOf(check).update(copy, levelsOf(calibration), std::chrono::nanoseconds(time_ns)), out);
}

bool bno055_magnetic_check_result(const bno055_magnetic_check_t* check,
                                  bno055_magnetic_disturbance_t* out) {
    if (check == nullptr || out == nullptr) {
        return false;
    }
    *out = toCRecord(checkOf(check).result());
    return true;
}

// The timing chosen at creation survives; the learned references, the stored calibration levels
// and the flag do not.
void bno055_magnetic_check_reset(bno055_magnetic_check_t* check) {
    if (check != nullptr) {
        checkOf(check).reset();
    }
}

// Returns the full length in bytes without the terminator, even when the text is cut. "no
// disturbance" gives 14: a null buffer with size 0 learns that, 15 bytes hold it all, and 8 bytes
// receive "no dist".
int bno055_magnetic_disturbance_text(const bno055_magnetic_disturbance_t* finding, char* buffer,
                                     size_t size) {
    if (finding == nullptr || (buffer == nullptr && size > 0)) {
        return -1;
    }
    try {
        const std::string text = tarvik::magneticDisturbanceText(fromCRecord(*finding));
        return std::snprintf(buffer, size, "%s", text.c_str());
    } catch (...) {
        return -1;  // out of memory
    }
}
