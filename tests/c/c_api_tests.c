/* SPDX-License-Identifier: MIT */
/* The C API as a C program sees it: compiled as C11, against the public header only.
 * Checks the records' layout, every null-argument case, and that a failed call leaves the
 * caller's records as they were (on a handle whose device does not exist). Prints one
 * closing line "N passed, M failed" and exits non-zero when anything failed. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "bno055_c.h"
#include "check.h"

/* Runs each group of C functions from bno055_c.h through a test of its own and records every
   outcome with CHECK, which adds to the two counters that main prints and turns into the exit
   status. The handles point at a device path that does not exist or at no path at all, so creating
   one works without hardware while a call that needs the chip fails. A test that needs a handle
   creates and destroys its own, so the counters are the only state the tests share and their order
   does not matter. CHECK goes on after a failure, which is why tests return by themselves when no
   handle came back. */
#define NO_SUCH_DEVICE "/nonexistent/tarvik-test/i2c-9"
#define NO_SUCH_FILE "/nonexistent/tarvik-test/calibration.bin"

/* Callers are compiled against these sizes and offsets, so a reordered, widened or padded field
   would break programs already built. Both size and offsets are checked, because swapping two
   fields of the same type leaves the size unchanged. */
static void records_have_the_documented_layout(void) {
    CHECK(sizeof(bno055_vector3_t) == 12);
    CHECK(offsetof(bno055_vector3_t, x) == 0);
    CHECK(offsetof(bno055_vector3_t, y) == 4);
    CHECK(offsetof(bno055_vector3_t, z) == 8);

    CHECK(sizeof(bno055_quaternion_t) == 16);
    CHECK(offsetof(bno055_quaternion_t, w) == 0);
    CHECK(offsetof(bno055_quaternion_t, x) == 4);
    CHECK(offsetof(bno055_quaternion_t, y) == 8);
    CHECK(offsetof(bno055_quaternion_t, z) == 12);

    /* Three 12-byte vectors back to back: accel at 0, mag at 12, gyro at 24, 36 bytes with no
       padding. */
    CHECK(sizeof(bno055_raw_sensor_data_t) == 36);
    CHECK(offsetof(bno055_raw_sensor_data_t, accel) == 0);
    CHECK(offsetof(bno055_raw_sensor_data_t, mag) == 12);
    CHECK(offsetof(bno055_raw_sensor_data_t, gyro) == 24);

    CHECK(sizeof(bno055_calibration_status_t) == 4);
    CHECK(offsetof(bno055_calibration_status_t, sys) == 0);
    CHECK(offsetof(bno055_calibration_status_t, gyro) == 1);
    CHECK(offsetof(bno055_calibration_status_t, accel) == 2);
    CHECK(offsetof(bno055_calibration_status_t, mag) == 3);

    CHECK(sizeof(bno055_diagnostics_t) == 12);
    CHECK(offsetof(bno055_diagnostics_t, write_failures) == 0);
    CHECK(offsetof(bno055_diagnostics_t, read_failures) == 4);
    CHECK(offsetof(bno055_diagnostics_t, reconnect_attempts) == 8);

    /* The mode constants end up in callers as plain numbers, so renumbering one would change the
       mode an already built program asks for. */
    CHECK(BNO055_MODE_CONFIG == 0);
    CHECK(BNO055_MODE_IMU_PLUS == 8);
    CHECK(BNO055_MODE_NDOF == 12);
}

/* A real callback for the start calls, so that a refusal cannot be put down to a missing callback. */
static void ignore_reading(const bno055_raw_sensor_data_t* data, void* user_data) {
    (void)data;
    (void)user_data;
}

/* Functions that return nothing are tested by coming back at all: a crash would end the program
   before its closing line. The records stay uninitialised because nothing reads them after the
   refused calls. */
static void null_handle_is_refused_everywhere(void) {
    bno055_vector3_t v;
    bno055_quaternion_t q;
    bno055_raw_sensor_data_t raw;
    bno055_calibration_status_t status;
    bno055_diagnostics_t diagnostics;
    int8_t temperature = 0;

    bno055_destroy(NULL);
    CHECK(!bno055_begin(NULL, BNO055_MODE_NDOF));
    CHECK(!bno055_reset(NULL));
    bno055_set_mode(NULL, BNO055_MODE_NDOF);
    CHECK(bno055_get_mode(NULL) == -1);
    bno055_set_ext_crystal_use(NULL, true);
    CHECK(!bno055_get_accelerometer(NULL, &v));
    CHECK(!bno055_get_magnetometer(NULL, &v));
    CHECK(!bno055_get_gyroscope(NULL, &v));
    CHECK(!bno055_get_euler_angles(NULL, &v));
    CHECK(!bno055_get_linear_acceleration(NULL, &v));
    CHECK(!bno055_get_gravity(NULL, &v));
    CHECK(!bno055_get_quaternion(NULL, &q));
    CHECK(!bno055_get_temperature(NULL, &temperature));
    CHECK(!bno055_get_raw_sensor_data(NULL, &raw));
    CHECK(!bno055_get_calibration_status(NULL, &status));
    CHECK(!bno055_is_fully_calibrated(NULL));
    CHECK(!bno055_get_diagnostics(NULL, &diagnostics));
    uint32_t frozen = 0;
    CHECK(!bno055_get_frozen_outputs_detected(NULL, &frozen));
    CHECK(!bno055_set_frozen_output_watch(NULL, false));
    CHECK(!bno055_save_calibration_file(NULL, NO_SUCH_FILE));
    CHECK(!bno055_load_calibration_file(NULL, NO_SUCH_FILE));
    bno055_enable_auto_calibration(NULL, NO_SUCH_FILE);
    bno055_disable_auto_calibration(NULL);
    /* The pin and the callback are usable values and the last NULL is only user data, which leaves
       the handle as the argument at fault. */
    CHECK(!bno055_start_interrupt_driven_reading(NULL, 17, ignore_reading, NULL));
    bno055_stop_interrupt_driven_reading(NULL);
    bno055_enter_suspend_mode(NULL);
    bno055_enter_normal_mode(NULL);
}

/* Creation succeeds although the device path does not exist, so a bad path shows only when the
   link is used. The counters read at the end prove that the argument check comes before any use of
   the bus. */
static void null_arguments_of_a_valid_handle_are_refused(void) {
    bno055_t* handle = bno055_create_i2c(0x28, NO_SUCH_DEVICE);
    CHECK(handle != NULL);
    /* With a NULL handle the checks below would still see false, but for the wrong reason, so the
       test stops here. */
    if (handle == NULL) {
        return;
    }
    CHECK(!bno055_get_accelerometer(handle, NULL));
    CHECK(!bno055_get_magnetometer(handle, NULL));
    CHECK(!bno055_get_gyroscope(handle, NULL));
    CHECK(!bno055_get_euler_angles(handle, NULL));
    CHECK(!bno055_get_linear_acceleration(handle, NULL));
    CHECK(!bno055_get_gravity(handle, NULL));
    CHECK(!bno055_get_quaternion(handle, NULL));
    CHECK(!bno055_get_temperature(handle, NULL));
    CHECK(!bno055_get_raw_sensor_data(handle, NULL));
    CHECK(!bno055_get_calibration_status(handle, NULL));
    CHECK(!bno055_get_diagnostics(handle, NULL));
    CHECK(!bno055_get_frozen_outputs_detected(handle, NULL));
    CHECK(!bno055_save_calibration_file(handle, NULL));
    CHECK(!bno055_load_calibration_file(handle, NULL));
    bno055_enable_auto_calibration(handle, NULL);
    CHECK(!bno055_start_interrupt_driven_reading(handle, 17, NULL, NULL));

    /* No read was attempted for any of them: no failure has been counted. */
    bno055_diagnostics_t diagnostics;
    CHECK(bno055_get_diagnostics(handle, &diagnostics));
    CHECK(diagnostics.read_failures == 0);
    CHECK(diagnostics.write_failures == 0);
    /* Starts from a non-zero pattern, so a result of 0 proves that the call wrote it. */
    uint32_t frozen = 0xA5A5A5A5u;
    CHECK(bno055_get_frozen_outputs_detected(handle, &frozen) && frozen == 0);
    /* The false is the setting being passed; the call itself has to report true for a valid
       handle. */
    CHECK(bno055_set_frozen_output_watch(handle, false));
    bno055_destroy(handle);
}

/* The bytes of `record` still all equal `sentinel`. */
static bool untouched(const void* record, size_t size, unsigned char sentinel) {
    /* Any object may be read through unsigned char, so one function serves all the record types
       and compares padding too. */
    const unsigned char* bytes = (const unsigned char*)record;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != sentinel) {
            return false;
        }
    }
    return true;
}

/* Non-zero, so a record cleared to zeros by a failed call is noticed as well. Filled into a
   four-byte counter it reads 0xA5A5A5A5, the value the diagnostics are compared with below. */
#define SENTINEL 0xA5

static void failed_calls_leave_records_untouched(void) {
    bno055_t* handle = bno055_create_i2c(0x28, NO_SUCH_DEVICE);
    CHECK(handle != NULL);
    if (handle == NULL) {
        return;
    }
    bno055_vector3_t v;
    bno055_quaternion_t q;
    bno055_raw_sensor_data_t raw;
    bno055_calibration_status_t status;
    int8_t temperature;
    memset(&v, SENTINEL, sizeof v);
    memset(&q, SENTINEL, sizeof q);
    memset(&raw, SENTINEL, sizeof raw);
    memset(&status, SENTINEL, sizeof status);
    /* As a signed byte the pattern is -91, which could pass for a temperature; only the bytes are
       compared, so its meaning does not matter. */
    memset(&temperature, SENTINEL, sizeof temperature);

    /* Six getters share one vector that is checked once after the last of them: a write by any of
       them would remain visible. */
    CHECK(!bno055_get_accelerometer(handle, &v));
    CHECK(!bno055_get_magnetometer(handle, &v));
    CHECK(!bno055_get_gyroscope(handle, &v));
    CHECK(!bno055_get_euler_angles(handle, &v));
    CHECK(!bno055_get_linear_acceleration(handle, &v));
    CHECK(!bno055_get_gravity(handle, &v));
    CHECK(untouched(&v, sizeof v, SENTINEL));
    CHECK(!bno055_get_quaternion(handle, &q));
    CHECK(untouched(&q, sizeof q, SENTINEL));
    CHECK(!bno055_get_temperature(handle, &temperature));
    CHECK(untouched(&temperature, sizeof temperature, SENTINEL));
    CHECK(!bno055_get_raw_sensor_data(handle, &raw));
    CHECK(untouched(&raw, sizeof raw, SENTINEL));
    /* The driver throws for a failed status read; the facade turns it into false. */
    CHECK(!bno055_get_calibration_status(handle, &status));
    CHECK(untouched(&status, sizeof status, SENTINEL));
    CHECK(!bno055_is_fully_calibrated(handle));
    /* -1, never 0: a failed read must not pass for CONFIG mode. */
    CHECK(bno055_get_mode(handle) == -1);

    CHECK(!bno055_begin(handle, BNO055_MODE_NDOF));
    CHECK(!bno055_save_calibration_file(handle, NO_SUCH_FILE));
    CHECK(!bno055_load_calibration_file(handle, NO_SUCH_FILE));
    /* These calls have no result to check. They must come back although the device cannot be
       reached, and their failures can only show in the counters read below. */
    bno055_set_mode(handle, BNO055_MODE_NDOF);
    bno055_set_ext_crystal_use(handle, true);
    bno055_enter_suspend_mode(handle);
    bno055_enter_normal_mode(handle);
    bno055_enable_auto_calibration(handle, NO_SUCH_FILE);
    bno055_disable_auto_calibration(handle);

    /* Every failed attempt was counted. */
    bno055_diagnostics_t diagnostics;
    memset(&diagnostics, SENTINEL, sizeof diagnostics);
    CHECK(bno055_get_diagnostics(handle, &diagnostics));
    /* The pattern left by memset is itself greater than zero, so it is ruled out by name;
       otherwise a call that filled nothing would pass. */
    CHECK(diagnostics.read_failures > 0 && diagnostics.read_failures != 0xA5A5A5A5u);
    CHECK(diagnostics.write_failures > 0 && diagnostics.write_failures != 0xA5A5A5A5u);
    bno055_destroy(handle);
}

/* The first start must succeed even with an unusable pin, because the worker finds that out by
   itself later. When it has ended is not known here, so the second start is retried until it is
   accepted. */
static void interrupt_worker_starts_once_and_is_reclaimed(void) {
    bno055_t* handle = bno055_create_i2c(0x28, NO_SUCH_DEVICE);
    CHECK(handle != NULL);
    if (handle == NULL) {
        return;
    }
    /* Pin -1 has no value file: the worker logs an error and ends by itself; the next start
     * reclaims it. */
    CHECK(bno055_start_interrupt_driven_reading(handle, -1, ignore_reading, NULL));
    bool restarted = false;
    /* 0.1 s, given in nanoseconds since tv_nsec must stay below 1,000,000,000. With at most 100
       tries the wait is bounded at roughly ten seconds. */
    const struct timespec pause = {0, 100 * 1000 * 1000};
    for (int tries = 0; tries < 100 && !restarted; ++tries) {
        nanosleep(&pause, NULL);
        restarted = bno055_start_interrupt_driven_reading(handle, -1, ignore_reading, NULL);
    }
    CHECK(restarted);
    /* The worker may already have ended by itself, and the second stop finds nothing left to stop;
       both must simply return. */
    bno055_stop_interrupt_driven_reading(handle);
    bno055_stop_interrupt_driven_reading(handle);
    bno055_destroy(handle);
}

static void ignore_interrupt(const bno055_raw_sensor_data_t* data, uint8_t sources,
                             void* user_data) {
    (void)data;
    (void)sources;
    (void)user_data;
}

/* Checks the defaults first, since the later steps reuse the same record, then the refusals of a
   configuration, of a line name and of a start. */
static void interrupt_configuration_and_gpio_lines(void) {
    bno055_interrupt_config_init(NULL);
    bno055_interrupt_config_t config;
    /* Garbage is put in first, so the values checked below must have been set by the init call and
       cannot be zeros that happened to be on the stack. */
    memset(&config, 0xA5, sizeof config);
    bno055_interrupt_config_init(&config);
    /* The chip's reset values (datasheet 4.4), every axis selected, nothing enabled. */
    CHECK(config.enabled == 0 && config.routed == 0);
    /* 7 is binary 111, one bit for each of the three axes. */
    CHECK(config.accel_motion_axes == 7 && config.accel_high_g_axes == 7);
    CHECK(config.accel_any_motion_threshold == 0x14 && config.accel_any_motion_duration == 3);
    CHECK(config.accel_high_g_threshold == 0xC0 && config.accel_high_g_duration == 0x0F);
    CHECK(config.accel_no_motion_threshold == 0x0A && config.accel_no_motion_duration == 5);
    CHECK(!config.accel_slow_motion);
    CHECK(config.gyro_any_motion_axes == 7 && config.gyro_high_rate_axes == 7);
    CHECK(config.gyro_any_motion_threshold == 4 && config.gyro_any_motion_samples == 2 &&
          config.gyro_any_motion_awake == 2);
    for (int axis = 0; axis < 3; ++axis) {
        CHECK(config.gyro_high_rate_threshold[axis] == 1);
        CHECK(config.gyro_high_rate_hysteresis[axis] == 0);
        CHECK(config.gyro_high_rate_duration[axis] == 0x19);
    }
    /* 0xEC is 1110 1100: five bits set for five interrupt sources. */
    CHECK((BNO055_INT_ACCEL_ANY_MOTION | BNO055_INT_ACCEL_NO_MOTION | BNO055_INT_ACCEL_HIGH_G |
           BNO055_INT_GYRO_ANY_MOTION | BNO055_INT_GYRO_HIGH_RATE) == 0xECu);

    bno055_t* handle = bno055_create_i2c(0x28, NO_SUCH_DEVICE);
    CHECK(handle != NULL);
    CHECK(!bno055_configure_interrupts(NULL, &config));
    CHECK(!bno055_configure_interrupts(handle, NULL));
    config.accel_motion_axes = 8; /* no such axis: refused before the chip is asked */
    CHECK(!bno055_configure_interrupts(handle, &config));

    /* A plain decimal stands for the line itself. Since "-1" is refused, a result of -1 can only
       mean failure. */
    CHECK(bno055_resolve_gpio_line("529") == 529);
    CHECK(bno055_resolve_gpio_line(NULL) == -1);
    CHECK(bno055_resolve_gpio_line("") == -1);
    CHECK(bno055_resolve_gpio_line("-1") == -1);
    /* Here the part after the colon is not a number; in the next call the number is fine but no
       chip has that name. */
    CHECK(bno055_resolve_gpio_line("pinctrl-bcm2711:x") == -1);
    CHECK(bno055_resolve_gpio_line("no-such-gpio-chip:17") == -1);

    /* One argument is wrong in each of these four calls: the handle, the line, the callback, and
       last a line name that cannot be resolved. */
    CHECK(!bno055_start_interrupt_reading(NULL, "529", ignore_interrupt, NULL));
    CHECK(!bno055_start_interrupt_reading(handle, NULL, ignore_interrupt, NULL));
    CHECK(!bno055_start_interrupt_reading(handle, "529", NULL, NULL));
    CHECK(!bno055_start_interrupt_reading(handle, "no-such-gpio-chip:17", ignore_interrupt, NULL));
    bno055_destroy(handle);
}

/* Allows for the rounding of the quaternion constants. It does not wrap angles: 359.9999 is not
   near 0. */
static bool near(float actual, float expected) { return fabsf(actual - expected) < 1e-3f; }

static void euler_degrees_from_a_quaternion(void) {
    /* The vector is returned by value with no success flag, so NULL input gives three zeros. */
    bno055_vector3_t zero = bno055_to_euler_degrees(NULL);
    CHECK(zero.x == 0.0f && zero.y == 0.0f && zero.z == 0.0f);

    bno055_quaternion_t identity = {1.0f, 0.0f, 0.0f, 0.0f};
    bno055_vector3_t level = bno055_to_euler_degrees(&identity);
    CHECK(level.x == 0.0f && level.y == 0.0f && level.z == 0.0f);

    /* A quarter turn about -z: heading 270, never -90. */
    bno055_quaternion_t turned = {0.7071068f, 0.0f, 0.0f, -0.7071068f};
    /* w = cos 45 and z = -sin 45 describe a turn of -90 degrees, which becomes -90 + 360 = 270.
       The heading is in z, while roll is in x. */
    bno055_vector3_t heading = bno055_to_euler_degrees(&turned);
    CHECK(near(heading.z, 270.0f));
    CHECK(near(heading.x, 0.0f) && near(heading.y, 0.0f));

    bno055_quaternion_t rolled = {0.7071068f, 0.7071068f, 0.0f, 0.0f};
    CHECK(near(bno055_to_euler_degrees(&rolled).x, 90.0f));
}

/* The address and the rate are valid, so only the path is missing, and that is accepted at
   creation. Counters still at zero show that no link was tried. */
static void create_with_null_paths_opens_nothing(void) {
    bno055_t* i2c = bno055_create_i2c(0x28, NULL);
    bno055_t* uart = bno055_create_uart(NULL, 9600);
    CHECK(i2c != NULL);
    CHECK(uart != NULL);
    bno055_diagnostics_t diagnostics;
    CHECK(bno055_get_diagnostics(i2c, &diagnostics));
    CHECK(diagnostics.read_failures == 0 && diagnostics.write_failures == 0 &&
          diagnostics.reconnect_attempts == 0);
    bno055_destroy(uart);
    bno055_destroy(i2c);
}

/* Addresses the bus reserves and line speeds the port cannot run give no handle at all. */
static void create_refuses_what_no_link_can_use(void) {
    /* Both ends of the two reserved ranges of 7-bit addresses, 0x00 to 0x07 and 0x78 to 0x7F. */
    const uint8_t reserved[] = {0x00, 0x07, 0x78, 0x7F};
    for (size_t i = 0; i < sizeof reserved; ++i) {
        /* The same missing device gives a handle at 0x28, so the NULL here comes from the address. */
        CHECK(bno055_create_i2c(reserved[i], NO_SUCH_DEVICE) == NULL);
    }
    /* Zero, a negative rate and two real rates the driver does not take. The NULL path is not the
       cause: with 9600 it is accepted. */
    const int rates[] = {0, -9600, 57600, 230400};
    for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
        CHECK(bno055_create_uart(NULL, rates[i]) == NULL);
    }
}

int main(void) {
    records_have_the_documented_layout();
    null_handle_is_refused_everywhere();
    null_arguments_of_a_valid_handle_are_refused();
    failed_calls_leave_records_untouched();
    interrupt_worker_starts_once_and_is_reclaimed();
    interrupt_configuration_and_gpio_lines();
    euler_degrees_from_a_quaternion();
    create_with_null_paths_opens_nothing();
    create_refuses_what_no_link_can_use();
    printf("%d passed, %d failed\n", passed, failed);
    /* Returns 1 and not the number of failures, because only the low eight bits of an exit status
       reach the parent: 256 failures would look like success. */
    return failed == 0 ? 0 : 1;
}
