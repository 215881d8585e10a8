// SPDX-License-Identifier: MIT
#include "serve_report.hpp"

#include <cstdio>

#include "chip_words.hpp"

namespace bno055tool {

namespace {

Json vectorJson(const tarvik::Vector3& v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

// False before the first reading, when there is no age, and at exactly STALE_AFTER_S. The stale
// field and bno055_up both come from here, so they cannot disagree for the same Health.
bool fresh(const Health& health) { return health.age_s && *health.age_s < STALE_AFTER_S; }

// One metric family: its help, its type and its samples ("name{labels} value" lines).
struct Family {
    std::string text;

    // Writes the HELP and TYPE lines once for the family, ahead of its samples. The text is not
    // escaped, so help must hold no line break or backslash.
    Family(const char* name, const char* type, const char* help) {
        text = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Returns the object itself so that samples can be chained in one expression, and .text is
    // then read before the temporary is destroyed. Labels are passed already formatted inside the
    // name.
    Family& sample(const std::string& name_and_labels, double value) {
        char number[40];
        // Seventeen significant digits let any double be read back unchanged. Whole numbers stay
        // short, so 1 prints as "1", while 0.1 prints as 0.10000000000000001. The longest output
        // fits well within the buffer.
        std::snprintf(number, sizeof number, "%.17g", value);
        text += name_and_labels + " " + number + "\n";
        return *this;
    }
};

}  // namespace

Json readingJson(const Reading& reading) {
    const auto& d = reading.data;
    // The keys are what clients of the event stream read, so renaming one breaks them. The Euler
    // angles arrive as a vector: x is sent as roll, y as pitch and z as heading.
    Json out = {
        {"seq", reading.seq},
        {"t", reading.t},
        {"quat", {{"w", d.quat.w}, {"x", d.quat.x}, {"y", d.quat.y}, {"z", d.quat.z}}},
        {"euler", {{"roll", d.euler.x}, {"pitch", d.euler.y}, {"heading", d.euler.z}}},
        {"accel", vectorJson(d.accel)},
        {"gyro", vectorJson(d.gyro)},
        {"mag", vectorJson(d.mag)},
        {"temp", d.temp},
    };
    // When the levels could not be read, "calib" is left out altogether, so a client must test for
    // the key and not for null.
    if (reading.calibration) {
        const tarvik::CalibrationStatus& c = *reading.calibration;
        out["calib"] = {{"sys", c.sys}, {"gyro", c.gyro}, {"accel", c.accel}, {"mag", c.mag}};
    }
    return out;
}

Json healthJson(const Health& health, double asked_rate_hz) {
    const tarvik::Diagnostics& diagnostics = health.diagnostics;
    // The optional fields are sent as null when unknown, so these keys are present in each health
    // event, unlike "calib" in a reading.
    Json out = {
        {"readings", health.readings},
        {"rate", health.rate_hz},
        {"asked_rate", asked_rate_hz},
        {"age", health.age_s ? Json(*health.age_s) : Json(nullptr)},
        {"stale", !fresh(health)},
        {"read_failures", diagnostics.read_failures},
        {"write_failures", diagnostics.write_failures},
        {"reconnections", diagnostics.reconnect_attempts},
        {"resets", diagnostics.chip_resets_detected},
        {"frozen_outputs", diagnostics.frozen_outputs_detected},
        {"mode", health.mode ? Json(modeName(*health.mode)) : Json(nullptr)},
    };
    // Null before the first reading and in modes without the magnetometer; the reason is
    // null when the field passes the check.
    out["magnetic_disturbance"] = nullptr;
    out["magnetic_disturbance_reason"] = nullptr;
    // There are three outcomes: both fields null when there is no check or no field to judge, a
    // verdict with a null reason when the cause is None, and a verdict with its text for any other
    // cause.
    if (health.magnetic && health.magnetic->cause != tarvik::MagneticCause::NoField) {
        out["magnetic_disturbance"] = health.magnetic->disturbed;
        if (health.magnetic->cause != tarvik::MagneticCause::None) {
            out["magnetic_disturbance_reason"] = tarvik::magneticDisturbanceText(*health.magnetic);
        }
    }
    // Both registers are needed to name a placement. refreshHealth() sets them from a single
    // transfer, so they are either both known or both empty. A pair that matches no named
    // placement is reported as "custom".
    if (health.placement && health.axis_sign) {
        const std::string name = placementName(*health.placement, *health.axis_sign);
        out["placement"] = name.empty() ? Json("custom") : Json(name);
    } else {
        out["placement"] = nullptr;
    }
    return out;
}

// Each block builds one family as a temporary and appends its text. Values that are not known are
// left out as whole families and not written as 0, which a scraper would take for a real
// measurement.
std::string metricsText(const Health& health, const std::optional<Reading>& newest) {
    const tarvik::Diagnostics& diagnostics = health.diagnostics;
    std::string text;
    // Written even before the first reading, as 0, so that a scraper can tell a silent chip from a
    // server it cannot reach.
    text += Family("bno055_up", "gauge", "1 while readings arrive (the newest is under 1 s old).")
                .sample("bno055_up", fresh(health) ? 1 : 0)
                .text;
    // The sample is a double, which holds whole numbers exactly up to 2^53, far more readings than
    // a run at 100 Hz will reach.
    text += Family("bno055_readings_total", "counter", "Readings taken since the server started.")
                .sample("bno055_readings_total", static_cast<double>(health.readings))
                .text;
    // Reads and writes share one family and differ by label, so a query can add them up or split
    // them. The HELP and TYPE lines must appear only once for the name.
    text += Family("bno055_failures_total", "counter",
                   "Failed register transfer attempts (each retry counts).")
                .sample("bno055_failures_total{direction=\"read\"}", diagnostics.read_failures)
                .sample("bno055_failures_total{direction=\"write\"}", diagnostics.write_failures)
                .text;
    text += Family("bno055_reconnections_total", "counter",
                   "Times the driver reconnected to the chip after retries ran out.")
                .sample("bno055_reconnections_total", diagnostics.reconnect_attempts)
                .text;
    text += Family("bno055_resets_detected_total", "counter",
                   "Spontaneous chip resets the driver noticed and answered.")
                .sample("bno055_resets_detected_total", diagnostics.chip_resets_detected)
                .text;
    text += Family("bno055_frozen_outputs_total", "counter",
                   "Times the outputs stopped updating and the driver reset the chip.")
                .sample("bno055_frozen_outputs_total", diagnostics.frozen_outputs_detected)
                .text;
    // The same condition as in healthJson(): without a usable field the family is absent, so 0
    // means that the field was checked and passed.
    if (health.magnetic && health.magnetic->cause != tarvik::MagneticCause::NoField) {
        text += Family("bno055_magnetic_disturbance", "gauge",
                       "1 while the magnetic field is not the Earth's (the heading follows it).")
                    .sample("bno055_magnetic_disturbance", health.magnetic->disturbed ? 1 : 0)
                    .text;
    }
    text += Family("bno055_reading_rate_hertz", "gauge",
                   "Readings per second achieved over the last two seconds.")
                .sample("bno055_reading_rate_hertz", health.rate_hz)
                .text;
    // Needs both a reading and its levels. A reading whose calibration read failed drops this
    // family for that scrape while the temperature below still appears.
    if (newest && newest->calibration) {
        const tarvik::CalibrationStatus& c = *newest->calibration;
        text += Family("bno055_calibration_level", "gauge",
                       "The chip's calibration levels, 0 (none) to 3 (full).")
                    .sample("bno055_calibration_level{sensor=\"sys\"}", c.sys)
                    .sample("bno055_calibration_level{sensor=\"gyro\"}", c.gyro)
                    .sample("bno055_calibration_level{sensor=\"accel\"}", c.accel)
                    .sample("bno055_calibration_level{sensor=\"mag\"}", c.mag)
                    .text;
    }
    // The feed keeps its newest reading after the chip falls silent, so this can be an old
    // temperature; bno055_up tells whether it is current.
    if (newest) {
        text += Family("bno055_temperature_celsius", "gauge", "The chip's temperature.")
                    .sample("bno055_temperature_celsius", newest->data.temp)
                    .text;
    }
    return text;
}

}  // namespace bno055tool
