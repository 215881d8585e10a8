/* SPDX-License-Identifier: MIT */
/* The magnetic disturbance check as a C program sees it: compiled as C11, against the
 * public header only. The record layout, every NULL argument, a learned Earth's field
 * against an extra 30 uT, a single reading judged alone, the raw burst's accelerometer as
 * gravity, and the text. Prints one closing line "N passed, M failed" and exits non-zero
 * when anything failed. */
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "bno055_c.h"
#include "check.h"

#define MS 1000000LL
#define GRAVITY 9.80665f

/* A level chip facing north in the Earth's field of central Europe: 20 uT north (+y),
 * 40 uT down (-z), 44.72 uT at a dip of 63.43 degrees. */
static bno055_magnetic_sample_t level_chip(float extra_north, float extra_down) {
    bno055_magnetic_sample_t sample;
    memset(&sample, 0, sizeof sample);
    sample.field.y = 20.0f + extra_north;
    sample.field.z = -40.0f - extra_down;
    sample.gravity.z = GRAVITY;
    sample.accel.z = GRAVITY;
    return sample;
}

static bool near(float actual, float expected, float tolerance) {
    return fabsf(actual - expected) <= tolerance;
}

static void records_have_the_documented_layout(void) {
    CHECK(sizeof(bno055_magnetic_sample_t) == 48);
    CHECK(offsetof(bno055_magnetic_sample_t, field) == 0);
    CHECK(offsetof(bno055_magnetic_sample_t, gravity) == 12);
    CHECK(offsetof(bno055_magnetic_sample_t, accel) == 24);
    CHECK(offsetof(bno055_magnetic_sample_t, rate) == 36);
    CHECK(BNO055_MAGNETIC_NONE == 0 && BNO055_MAGNETIC_DIP_CHANGED == 5);
}

static void null_arguments_are_refused(void) {
    bno055_magnetic_sample_t sample = level_chip(0.0f, 0.0f);
    bno055_raw_sensor_data_t raw;
    bno055_magnetic_disturbance_t finding;
    char text[16];
    memset(&raw, 0, sizeof raw);
    bno055_magnetic_check_destroy(NULL);
    bno055_magnetic_check_reset(NULL);
    CHECK(!bno055_magnetic_check_update(NULL, &sample, NULL, 0, &finding));
    CHECK(!bno055_magnetic_check_update_raw(NULL, &raw, NULL, 0, &finding));
    CHECK(!bno055_magnetic_check_result(NULL, &finding));
    CHECK(bno055_magnetic_disturbance_text(NULL, text, sizeof text) == -1);

    bno055_magnetic_check_t* check = bno055_magnetic_check_create(false);
    CHECK(check != NULL);
    CHECK(!bno055_magnetic_check_update(check, NULL, NULL, 0, &finding));
    CHECK(!bno055_magnetic_check_update_raw(check, NULL, NULL, 0, &finding));
    CHECK(!bno055_magnetic_check_result(check, NULL));
    /* A NULL finding is allowed: the result keeps it. */
    CHECK(bno055_magnetic_check_update(check, &sample, NULL, 0, NULL));
    CHECK(bno055_magnetic_check_result(check, &finding) && finding.field_ut > 44.0f);
    CHECK(bno055_magnetic_disturbance_text(&finding, NULL, 1) == -1);
    bno055_magnetic_check_destroy(check);
}

static void a_learned_field_shows_an_extra_thirty_microtesla(void) {
    const bno055_calibration_status_t calibrated = {3, 3, 3, 3};
    bno055_magnetic_check_t* check = bno055_magnetic_check_create(false);
    bno055_magnetic_disturbance_t finding;
    bno055_magnetic_sample_t earth = level_chip(0.0f, 0.0f);
    /* 30 uT more along the field: 20 north and 40 down grow by 13.4 and 26.8. */
    bno055_magnetic_sample_t magnet = level_chip(13.416f, 26.833f);
    long long t = 0;
    long long raised_at = -1;
    char text[96];
    int length;

    /* The levels come with the first reading only: they stay in force. */
    CHECK(bno055_magnetic_check_update(check, &earth, &calibrated, t, &finding));
    CHECK(isnan(finding.reference_ut));
    for (t = 50 * MS; t < 3000 * MS; t += 50 * MS) {
        bno055_magnetic_check_update(check, &earth, NULL, t, &finding);
    }
    CHECK(!finding.disturbed && !finding.failed && finding.cause == BNO055_MAGNETIC_NONE);
    CHECK(near(finding.reference_ut, 44.72f, 0.01f));
    CHECK(near(finding.dip_deg, 63.43f, 0.01f) && near(finding.reference_dip_deg, 63.43f, 0.01f));
    CHECK(strcmp(finding.reason, "") == 0);

    for (long long start = t; t < start + 2000 * MS; t += 50 * MS) {
        bno055_magnetic_check_update(check, &magnet, NULL, t, &finding);
        if (finding.disturbed && raised_at < 0) {
            raised_at = t - start;
        }
    }
    CHECK(raised_at == 300 * MS);
    CHECK(finding.disturbed && finding.failed);
    CHECK(finding.cause == BNO055_MAGNETIC_STRENGTH_CHANGED);
    CHECK(strcmp(finding.reason, "field strength differs from the one learned") == 0);
    length = bno055_magnetic_disturbance_text(&finding, text, sizeof text);
    CHECK(strcmp(text, "field 74.7 \xC2\xB5T, learned 44.7 \xC2\xB5T") == 0);
    CHECK(length == (int)strlen(text));
    /* Cut to the buffer as snprintf does, with the whole length returned. */
    CHECK(bno055_magnetic_disturbance_text(&finding, text, 6) == length);
    CHECK(strcmp(text, "field") == 0);

    {
        bno055_magnetic_disturbance_t kept;
        CHECK(bno055_magnetic_check_result(check, &kept));
        CHECK(kept.disturbed && kept.cause == finding.cause && kept.field_ut == finding.field_ut);
    }
    bno055_magnetic_check_reset(check);
    CHECK(bno055_magnetic_check_update(check, &earth, NULL, t, &finding));
    CHECK(!finding.disturbed && isnan(finding.reference_ut));
    bno055_magnetic_check_destroy(check);
}

static void a_single_reading_is_judged_alone(void) {
    bno055_magnetic_check_t* check = bno055_magnetic_check_create(true);
    bno055_magnetic_disturbance_t finding;
    bno055_magnetic_sample_t magnet = level_chip(13.416f, 26.833f);
    CHECK(bno055_magnetic_check_update(check, &magnet, NULL, 0, &finding));
    CHECK(finding.disturbed && finding.cause == BNO055_MAGNETIC_OUTSIDE_EARTH_RANGE);
    CHECK(isnan(finding.reference_ut) && isnan(finding.reference_dip_deg));
    bno055_magnetic_check_destroy(check);
}

static void the_raw_bursts_accelerometer_gives_the_dip(void) {
    const bno055_calibration_status_t uncalibrated = {0, 3, 3, 1};
    bno055_magnetic_check_t* check = bno055_magnetic_check_create(false);
    bno055_magnetic_disturbance_t finding;
    bno055_raw_sensor_data_t raw;
    memset(&raw, 0, sizeof raw);
    raw.accel.z = GRAVITY;
    raw.mag.y = 20.0f;
    raw.mag.z = -40.0f;
    CHECK(bno055_magnetic_check_update_raw(check, &raw, NULL, 0, &finding));
    CHECK(near(finding.dip_deg, 63.43f, 0.01f));
    /* Shaken (1.5 g): no gravity direction. */
    raw.accel.z = 1.5f * GRAVITY;
    CHECK(bno055_magnetic_check_update_raw(check, &raw, NULL, 50 * MS, &finding));
    CHECK(isnan(finding.dip_deg));
    /* An uncalibrated magnetometer is not judged. */
    raw.mag.z = -400.0f;
    CHECK(bno055_magnetic_check_update_raw(check, &raw, &uncalibrated, 100 * MS, &finding));
    CHECK(!finding.failed && finding.cause == BNO055_MAGNETIC_NOT_CALIBRATED);
    bno055_magnetic_check_destroy(check);
}

int main(void) {
    records_have_the_documented_layout();
    null_arguments_are_refused();
    a_learned_field_shows_an_extra_thirty_microtesla();
    a_single_reading_is_judged_alone();
    the_raw_bursts_accelerometer_gives_the_dip();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
