// SPDX-License-Identifier: MIT
#include "sample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "exit_codes.hpp"

namespace bno055tool {

namespace {

// Turns a list of output fields into one reading of the chip, and that reading into columns, JSON
// or text. The list, usually from parseFields, decides which transfer readSample makes to fill a
// Sample; the formatting functions then walk the same list, which keeps names and numbers lined
// up. One static table supplies names and order, and values() extracts the numbers in the units of
// the Sample, with humanValues converting angles for the terminal forms. Read and format with the
// same list, because a field that was not read still prints whatever the Sample held.
constexpr double RAD_TO_DEG = 57.29577951308232;

struct FieldInfo {
    Field field;
    const char* name;
    // Column suffixes and JSON keys, in the order in which values() returns the numbers; empty for
    // a field that is a single number.
    std::vector<const char*> components;
};

// The entries must stand in the order of the Field enumerators, because info() uses the enumerator
// as an index. The same order becomes the column order in allFields and parseFields. A new
// enumerator also needs a case in values, readSingle, tableNames and sampleTable.
const std::vector<FieldInfo>& fieldTable() {
    static const std::vector<FieldInfo> table = {
        {Field::Euler, "euler", {"roll", "pitch", "heading"}},
        {Field::Quat, "quat", {"w", "x", "y", "z"}},
        {Field::Accel, "accel", {"x", "y", "z"}},
        {Field::Mag, "mag", {"x", "y", "z"}},
        {Field::Gyro, "gyro", {"x", "y", "z"}},
        {Field::Linear, "linear", {"x", "y", "z"}},
        {Field::Gravity, "gravity", {"x", "y", "z"}},
        {Field::Temp, "temp", {}},
        {Field::Calib, "calib", {"sys", "gyro", "accel", "mag"}},
    };
    return table;
}

// Field::Accel has the value 2 and so picks the third entry; at() throws std::out_of_range if the
// table is shorter than the enum.
const FieldInfo& info(Field field) { return fieldTable().at(static_cast<std::size_t>(field)); }

std::vector<double> vec(const tarvik::Vector3& v) { return {v.x, v.y, v.z}; }

// The order of the numbers has to match the components in fieldTable and the names in tableNames,
// since callers pair them by position.
std::vector<double> values(Field field, const Sample& s) {
    const auto& d = s.data;
    switch (field) {
        case Field::Euler:
            return vec(d.euler);
        case Field::Quat:
            return {d.quat.w, d.quat.x, d.quat.y, d.quat.z};
        case Field::Accel:
            return vec(d.accel);
        case Field::Mag:
            return vec(d.mag);
        case Field::Gyro:
            return vec(d.gyro);
        case Field::Linear:
            return vec(d.linear_accel);
        case Field::Gravity:
            return vec(d.gravity);
        case Field::Temp:
            return {static_cast<double>(d.temp)};
        case Field::Calib:
            return {static_cast<double>(s.calibration.sys), static_cast<double>(s.calibration.gyro),
                    static_cast<double>(s.calibration.accel),
                    static_cast<double>(s.calibration.mag)};
    }
    return {};
}

bool has(const std::vector<Field>& fields, Field field) {
    return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// Calib does not count because it has its own read outside the bursts: mag with calib gives 1,
// which still allows the single-vector read.
std::size_t burstFieldCount(const std::vector<Field>& fields) {
    return static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(), [](Field f) { return f != Field::Calib; }));
}

// Calib may be in the list, as it does not depend on the burst chosen. An empty list also gives
// true, so callers check the burst field count first.
bool rawSensorsOnly(const std::vector<Field>& fields) {
    return std::all_of(fields.begin(), fields.end(), [](Field f) {
        return f == Field::Accel || f == Field::Mag || f == Field::Gyro || f == Field::Calib;
    });
}

// On an empty result the target keeps its old value, so a failed read does not overwrite earlier
// data.
template <typename Value>
bool take(std::optional<Value> read, Value& into) {
    if (!read) {
        return false;
    }
    into = *read;
    return true;
}

// Writes to the same AllData member that the large burst would fill, so the formatting functions
// need not know which transfer was used.
bool readSingle(tarvik::BNO055& imu, Field field, tarvik::BNO055::AllData& d) {
    switch (field) {
        case Field::Euler:
            return take(imu.getEulerAnglesNoexcept(), d.euler);
        case Field::Quat:
            return take(imu.getQuaternionNoexcept(), d.quat);
        case Field::Accel:
            return take(imu.getAccelerometerNoexcept(), d.accel);
        case Field::Mag:
            return take(imu.getMagnetometerNoexcept(), d.mag);
        case Field::Gyro:
            return take(imu.getGyroscopeNoexcept(), d.gyro);
        case Field::Linear:
            return take(imu.getLinearAccelerationNoexcept(), d.linear_accel);
        case Field::Gravity:
            return take(imu.getGravityNoexcept(), d.gravity);
        case Field::Temp:
            return take(imu.getTemperatureNoexcept(), d.temp);
        case Field::Calib:
            // Nothing is fetched here; readSample reads the calibration levels itself after the
            // other fields.
            return true;
    }
    return false;
}

// Column names of the terminal table, short enough for one line at 80 columns with the
// default fields; the values are in degrees and dps there.
std::vector<std::string> tableNames(Field field) {
    switch (field) {
        case Field::Euler:
            return {"roll", "pitch", "heading"};
        case Field::Quat:
            return {"qw", "qx", "qy", "qz"};
        case Field::Accel:
            return {"acc_x", "acc_y", "acc_z"};
        case Field::Mag:
            return {"mag_x", "mag_y", "mag_z"};
        case Field::Gyro:
            return {"gyr_x", "gyr_y", "gyr_z"};
        case Field::Linear:
            return {"lin_x", "lin_y", "lin_z"};
        case Field::Gravity:
            return {"grav_x", "grav_y", "grav_z"};
        case Field::Temp:
            return {"temp"};
        case Field::Calib:
            return {"cal_sys", "cal_gyr", "cal_acc", "cal_mag"};
    }
    return {};
}

// Euler angles in degrees and the angular rate in dps, as people read them.
std::vector<double> humanValues(Field field, const Sample& sample) {
    std::vector<double> v = values(field, sample);
    if (field == Field::Euler || field == Field::Gyro) {
        // Works on the local copy, so the Sample stays in radians: a roll of 1.5708 is shown as
        // 90.00.
        std::transform(v.begin(), v.end(), v.begin(), [](double rad) { return rad * RAD_TO_DEG; });
    }
    return v;
}

// Pairs components and values by position, so there must be at least as many components as values.
std::string formatRow(const char* label, const std::vector<const char*>& components,
                      const std::vector<double>& values, const char* unit, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%-14s", label);
    std::string row = text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The width leaves five places besides the decimals, which keeps rows aligned: with 2
        // decimals it is 7, enough for -999.99.
        std::snprintf(text, sizeof text, "%s %*.*f  ", components[i], decimals + 5, decimals,
                      values[i]);
        row += text;
    }
    return row + unit + "\n";
}

}  // namespace

const std::vector<Field>& allFields() {
    // Built from fieldTable on the first call and kept, so the returned reference stays valid for
    // later calls.
    static const std::vector<Field> fields = [] {
        std::vector<Field> all;
        for (const FieldInfo& entry : fieldTable()) {
            all.push_back(entry.field);
        }
        return all;
    }();
    return fields;
}

const char* fieldName(Field field) { return info(field).name; }

std::string fieldNames() {
    std::string names;
    for (const FieldInfo& entry : fieldTable()) {
        names += names.empty() ? "" : ",";
        names += entry.name;
    }
    return names;
}

// Names are matched exactly, without trimming spaces or folding case, and "all" is special just
// when it is the whole text. An empty piece between two commas is reported as an unknown field.
std::vector<Field> parseFields(const std::string& text) {
    if (text == "all") {
        return allFields();
    }
    // Marking flags instead of appending names removes repeats and the user's order:
    // "mag,euler,mag" comes out as euler, mag.
    std::vector<bool> wanted(fieldTable().size(), false);
    std::stringstream list(text);
    std::string name;
    while (std::getline(list, name, ',')) {
        const auto found = std::find_if(fieldTable().begin(), fieldTable().end(),
                                        [&](const FieldInfo& entry) { return name == entry.name; });
        if (found == fieldTable().end()) {
            throw ToolError(kExitUsage,
                            "--fields: unknown field '" + name + "' (known: " + fieldNames() + ")");
        }
        wanted[static_cast<std::size_t>(found->field)] = true;
    }
    std::vector<Field> fields;
    for (const FieldInfo& entry : fieldTable()) {
        if (wanted[static_cast<std::size_t>(entry.field)]) {
            fields.push_back(entry.field);
        }
    }
    // Empty text lands here, because getline then yields no name at all.
    if (fields.empty()) {
        throw ToolError(kExitUsage, "--fields: no field given (known: " + fieldNames() + ")");
    }
    return fields;
}

// Repeats the decisions of readSample in words, so the two must change together. Mag with calib
// gives "single vector + CALIB_STAT", and accel with gyro gives "18-byte raw burst".
std::string readPlan(const std::vector<Field>& fields) {
    std::string plan;
    const std::size_t burst_fields = burstFieldCount(fields);
    if (burst_fields == 1) {
        plan = "single vector";
    } else if (burst_fields > 1) {
        plan = rawSensorsOnly(fields) ? "18-byte raw burst" : "45-byte burst";
    }
    if (has(fields, Field::Calib)) {
        plan += plan.empty() ? "CALIB_STAT" : " + CALIB_STAT";
    }
    return plan;
}

// Picks the smallest transfer that covers the list. Three raw vectors of three 16-bit axes make 18
// bytes; the full set is six such vectors (36), a quaternion (8) and the temperature (1), 45
// bytes. With calib alone no burst is made, and an empty list succeeds without a read.
bool readSample(tarvik::BNO055& imu, const std::vector<Field>& fields, Sample& out) {
    const std::size_t burst_fields = burstFieldCount(fields);
    bool ok = true;
    if (burst_fields == 1) {
        // With one burst field and no repeats the list has at most two entries, so if the first is
        // calib the last is the field to read.
        ok = readSingle(imu, fields.front() == Field::Calib ? fields.back() : fields.front(),
                        out.data);
    } else if (burst_fields > 1 && rawSensorsOnly(fields)) {
        const auto raw = imu.getRawSensorDataNoexcept();
        ok = raw.has_value();
        if (ok) {
            // Just these three vectors are replaced; the other members of out.data keep what the
            // caller had in them.
            out.data.accel = raw->accel;
            out.data.mag = raw->mag;
            out.data.gyro = raw->gyro;
        }
    } else if (burst_fields > 1) {
        ok = take(imu.getAllDataNoexcept(), out.data);
    }
    // Skipped after a failed burst, since the sample is already reported as failed.
    if (ok && has(fields, Field::Calib)) {
        // This call reports a failure by throwing, unlike the Noexcept reads above, so the
        // exception is turned into the same false result. Exceptions of other types still reach
        // the caller.
        try {
            out.calibration = imu.getCalibrationStatus();
        } catch (const tarvik::IMUError&) {
            ok = false;
        }
    }
    return ok;
}

// Gives one name per number from columnValues, in the same order: euler and temp yield euler_roll,
// euler_pitch, euler_heading, temp.
std::vector<std::string> columnNames(const std::vector<Field>& fields) {
    std::vector<std::string> names;
    for (Field field : fields) {
        const FieldInfo& entry = info(field);
        if (entry.components.empty()) {
            names.emplace_back(entry.name);
        }
        for (const char* component : entry.components) {
            names.push_back(std::string(entry.name) + "_" + component);
        }
    }
    return names;
}

std::vector<double> columnValues(const std::vector<Field>& fields, const Sample& sample) {
    std::vector<double> all;
    for (Field field : fields) {
        const std::vector<double> v = values(field, sample);
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

std::vector<std::string> tableColumnNames(const std::vector<Field>& fields) {
    std::vector<std::string> names;
    for (Field field : fields) {
        const std::vector<std::string> some = tableNames(field);
        names.insert(names.end(), some.begin(), some.end());
    }
    return names;
}

// Must yield as many numbers per field as tableNames yields names, otherwise the columns after it
// shift.
std::vector<double> tableColumnValues(const std::vector<Field>& fields, const Sample& sample) {
    std::vector<double> all;
    for (Field field : fields) {
        const std::vector<double> v = humanValues(field, sample);
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

Json nestedJson(const std::vector<Field>& fields, const Sample& sample) {
    Json out = Json::object();
    for (Field field : fields) {
        const FieldInfo& entry = info(field);
        const std::vector<double> v = values(field, sample);
        if (entry.components.empty()) {
            // A field without components has exactly one number and is stored directly, not as a
            // group.
            out[entry.name] = v.front();
            continue;
        }
        Json group = Json::object();
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Calibration levels passed through double in values(); the cast stores them as
            // integers again.
            group[entry.components[i]] =
                field == Field::Calib ? Json(static_cast<int>(v[i])) : Json(v[i]);
        }
        out[entry.name] = group;
    }
    return out;
}

// The component lists here are separate from fieldTable, so a change to the order in values() has
// to be repeated in them.
std::string sampleTable(const std::vector<Field>& fields, const Sample& sample) {
    std::string table;
    for (Field field : fields) {
        const std::vector<double> v = humanValues(field, sample);
        switch (field) {
            case Field::Euler:
                table += formatRow("euler", {"roll", "pitch", "heading"}, v, "°", 2);
                break;
            case Field::Quat:
                table += formatRow("quaternion", {"w", "x", "y", "z"}, v, "", 4);
                break;
            case Field::Accel:
                table += formatRow("acceleration", {"x", "y", "z"}, v, "m/s²", 2);
                break;
            case Field::Mag:
                table += formatRow("magnetic", {"x", "y", "z"}, v, "µT", 2);
                break;
            case Field::Gyro:
                table += formatRow("angular rate", {"x", "y", "z"}, v, "dps", 2);
                break;
            case Field::Linear:
                table += formatRow("linear accel", {"x", "y", "z"}, v, "m/s²", 2);
                break;
            case Field::Gravity:
                table += formatRow("gravity", {"x", "y", "z"}, v, "m/s²", 2);
                break;
            case Field::Temp:
                // One empty component name is still needed, because formatRow reads a component
                // for the single value.
                table += formatRow("temperature", {""}, v, "°C", 0);
                break;
            case Field::Calib:
                table += formatRow("calibration", {"sys", "gyro", "accel", "mag"}, v, "(0..3)", 0);
                break;
        }
    }
    return table;
}

bool hasField(const std::vector<Field>& fields, Field field) { return has(fields, field); }

tarvik::MagneticDisturbance checkMagneticField(tarvik::MagneticDisturbanceCheck& check,
                                               const std::vector<Field>& fields,
                                               const Sample& sample,
                                               std::chrono::nanoseconds time) {
    // Passing nullopt when calib was not read keeps the unread levels in the Sample from being
    // taken for real ones.
    const std::optional<tarvik::CalibrationStatus> levels =
        has(fields, Field::Calib) ? std::optional<tarvik::CalibrationStatus>(sample.calibration)
                                  : std::nullopt;
    return check.update(sample.data, levels, time);
}

// The %g form drops trailing zeros and switches to an exponent for large values: 0.5 stays 0.5,
// and 1234567 becomes 1.23457e+06.
std::string formatNumber(double value) {
    char text[32];
    // Six significant digits: what a float reading carries (9.81f prints as 9.81).
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace bno055tool
