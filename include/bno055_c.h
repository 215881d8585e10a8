// SPDX-License-Identifier: MIT
/*
 * tarvik C API: flat bno055_* functions over an opaque handle to one BNO055 driver.
 *
 * Every function is safe to call with a null handle or null pointer arguments: it then
 * returns false, -1 (bno055_get_mode) or nothing without touching memory. No C++ exception ever
 * leaves a function: failures show only in the result. Functions that talk to the chip take the
 * handle's bus lock per transfer and may block while the driver retries or reconnects (more than a
 * second when the chip does not answer). Calls on one handle may come from several threads; the
 * driver serialises the transfers.
 *
 * Units: acceleration, linear acceleration and gravity in m/s^2, magnetic field in uT,
 * angular rate in rad/s, Euler angles in radians (degrees only from
 * bno055_to_euler_degrees), temperature in whole degrees Celsius.
 */
#ifndef TARVIK_BNO055_C_H
#define TARVIK_BNO055_C_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle to one driver object. Made by a create function, freed by bno055_destroy. */
typedef struct bno055 bno055_t;

/* Three-axis quantity. For Euler angles x is roll, y pitch, z heading. 12 bytes. */
typedef struct {
    float x;
    float y;
    float z;
} bno055_vector3_t;

/* Orientation quaternion, scalar first, dimensionless. 16 bytes. */
typedef struct {
    float w;
    float x;
    float y;
    float z;
} bno055_quaternion_t;

/* The three raw sensors from one 18-byte burst: m/s^2, uT, rad/s. 36 bytes. */
typedef struct {
    bno055_vector3_t accel;
    bno055_vector3_t mag;
    bno055_vector3_t gyro;
} bno055_raw_sensor_data_t;

/* Self-calibration levels, each 0 (uncalibrated) to 3 (fully calibrated). 4 bytes. */
typedef struct {
    uint8_t sys;
    uint8_t gyro;
    uint8_t accel;
    uint8_t mag;
} bno055_calibration_status_t;

/* Failure counters of a handle since it was created; they wrap at 2^32. 12 bytes. */
typedef struct {
    uint32_t write_failures;
    uint32_t read_failures;
    uint32_t reconnect_attempts;
} bno055_diagnostics_t;

/* Operating modes: the values taken and returned as `mode` (the byte written to OPR_MODE). */
enum {
    BNO055_MODE_CONFIG = 0,
    BNO055_MODE_ACC_ONLY = 1,
    BNO055_MODE_MAG_ONLY = 2,
    BNO055_MODE_GYRO_ONLY = 3,
    BNO055_MODE_ACC_MAG = 4,
    BNO055_MODE_ACC_GYRO = 5,
    BNO055_MODE_MAG_GYRO = 6,
    BNO055_MODE_AMG = 7,
    BNO055_MODE_IMU_PLUS = 8,
    BNO055_MODE_COMPASS = 9,
    BNO055_MODE_M4G = 10,
    BNO055_MODE_NDOF_FMC_OFF = 11,
    BNO055_MODE_NDOF = 12
};

/* Receives each interrupt-driven reading on the driver's worker thread. `data` points to a
 * copy valid only until the callback returns; `user_data` is passed through unchanged. */
typedef void (*bno055_raw_data_callback_t)(const bno055_raw_sensor_data_t* data, void* user_data);

/* The chip's motion interrupt sources (datasheet 3.8): each is its bit in
 * bno055_interrupt_config_t's `enabled` and `routed` and in the `sources` an interrupt
 * callback receives. The chip has no data-ready interrupt: INT rises only for these. */
#define BNO055_INT_GYRO_ANY_MOTION 0x04u  /* the rotation rate changes */
#define BNO055_INT_GYRO_HIGH_RATE 0x08u   /* the rotation rate exceeds a threshold */
#define BNO055_INT_ACCEL_HIGH_G 0x20u     /* the acceleration exceeds a threshold */
#define BNO055_INT_ACCEL_ANY_MOTION 0x40u /* the chip is moved or shaken */
#define BNO055_INT_ACCEL_NO_MOTION 0x80u  /* the chip has been still (or moves slowly) */

/* The motion interrupts, in the chip's register units (page 1, INT_MSK 0x0F to GYR_AM_SET
 * 0x1F), with the meaning and scales of tarvik::InterruptConfig (bno055.hpp): scales at the
 * ranges of every mode the driver sets, +-4 g and 2000 dps. Axes are masks: 1 x, 2 y, 4 z.
 * Fill it with bno055_interrupt_config_init, then change what you need. */
typedef struct {
    uint8_t enabled; /* INT_EN: the sources whose events are recorded */
    uint8_t routed;  /* INT_MSK: those of them that raise the INT pin */
    uint8_t accel_motion_axes;
    uint8_t accel_high_g_axes;
    uint8_t accel_any_motion_threshold; /* 7.81 mg per LSB */
    uint8_t accel_any_motion_duration;  /* 0-3: N + 1 samples above the threshold */
    uint8_t accel_high_g_threshold;     /* 15.63 mg per LSB */
    uint8_t accel_high_g_duration;      /* (N + 1) x 2 ms */
    uint8_t accel_no_motion_threshold;  /* 7.81 mg per LSB */
    uint8_t accel_no_motion_duration;   /* 0-63: N + 1 s up to 15, see bno055.hpp */
    bool accel_slow_motion;             /* the no-motion source fires on slow motion */
    uint8_t gyro_any_motion_axes;
    uint8_t gyro_high_rate_axes;
    uint8_t gyro_any_motion_threshold;    /* 1 dps per LSB */
    uint8_t gyro_any_motion_samples;      /* 0-3: 4 x (N + 1) samples above the threshold */
    uint8_t gyro_any_motion_awake;        /* 0-3 */
    uint8_t gyro_high_rate_threshold[3];  /* x, y, z: 0-31, (N + 1) x 62.5 dps */
    uint8_t gyro_high_rate_hysteresis[3]; /* 0-3 */
    uint8_t gyro_high_rate_duration[3];   /* (N + 1) x 2.5 ms */
} bno055_interrupt_config_t;

/* Receives each interrupt-driven reading with the sources that fired (INT_STA as read after
 * the edge: BNO055_INT_* bits, 0 when the chip reported none). `data` points to a copy
 * valid only until the callback returns; `user_data` is passed through unchanged. */
typedef void (*bno055_interrupt_callback_t)(const bno055_raw_sensor_data_t* data, uint8_t sources,
                                            void* user_data);

/* New handle for an i2c-dev device (NULL path: "/dev/i2c-1") at a 7-bit slave address.
 * Opens nothing: a missing device shows at bno055_begin. NULL when out of memory, and NULL
 * with an "[ERROR]" line on standard error for an address outside 0x08-0x77 (reserved by
 * the bus). */
bno055_t* bno055_create_i2c(uint8_t address, const char* device);

/* New handle for the chip's UART protocol (NULL path: "/dev/ttyUSB0") at 9600 or 115200
 * bit/s; response timeout 0.1 s. Opens nothing. NULL when out of memory, and NULL with an
 * "[ERROR]" line on standard error for any other baud rate. */
bno055_t* bno055_create_uart(const char* device, int baud_rate);

/* Stops a running interrupt worker, closes the device and frees the handle. NULL: no-op.
 * May be called from inside the handle's own callback: the worker then finishes that
 * callback, ends, and frees what the handle held. The handle must not be used afterwards. */
void bno055_destroy(bno055_t* handle);

/* Opens the link, detects and resets the chip once, writes the recorded configuration and
 * enters `mode`; returns as soon as the chip has booted (about 0.8 s). False, after about
 * 1 s, when no chip answers, or when the chip does not report `mode` afterwards; false at
 * once, without touching the chip, for a `mode` above 12 (no operating mode). */
bool bno055_begin(bno055_t* handle, uint8_t mode);

/* Runs bno055_begin again with the mode last set. */
bool bno055_reset(bno055_t* handle);

/* Records and writes the operating mode; blocks 7 ms (19 ms into CONFIG). Failures show
 * only in the diagnostics counters. A `mode` above 12 (no operating mode) is ignored: the
 * chip is not touched. */
void bno055_set_mode(bno055_t* handle, uint8_t mode);

/* The chip's OPR_MODE register (0 to 255; 0 is CONFIG). -1 when the register could not be
 * read or the handle is NULL. */
int bno055_get_mode(bno055_t* handle);

/* Selects the external 32 kHz crystal (true) or the internal oscillator. Switches to CONFIG
 * and back, blocking some tens of milliseconds. */
void bno055_set_ext_crystal_use(bno055_t* handle, bool use_xtal);

/* Single readings. True and `out` written on success; false with `out` untouched when the
 * read failed or an argument is NULL. */
bool bno055_get_accelerometer(bno055_t* handle, bno055_vector3_t* out);       /* m/s^2 */
bool bno055_get_magnetometer(bno055_t* handle, bno055_vector3_t* out);        /* uT */
bool bno055_get_gyroscope(bno055_t* handle, bno055_vector3_t* out);           /* rad/s */
bool bno055_get_euler_angles(bno055_t* handle, bno055_vector3_t* out);        /* rad */
bool bno055_get_linear_acceleration(bno055_t* handle, bno055_vector3_t* out); /* m/s^2 */
bool bno055_get_gravity(bno055_t* handle, bno055_vector3_t* out);             /* m/s^2 */
bool bno055_get_quaternion(bno055_t* handle, bno055_quaternion_t* out);
bool bno055_get_temperature(bno055_t* handle, int8_t* out); /* degrees Celsius */
/* Accelerometer, magnetometer and gyroscope from one 18-byte burst. */
bool bno055_get_raw_sensor_data(bno055_t* handle, bno055_raw_sensor_data_t* out);

/* The four calibration levels. False with `out` untouched when the read failed. */
bool bno055_get_calibration_status(bno055_t* handle, bno055_calibration_status_t* out);

/* True exactly when all four calibration levels are 3; false also when the read failed. */
bool bno055_is_fully_calibrated(bno055_t* handle);

/* Snapshot of the failure counters. Waits while a reconnection is in progress. */
bool bno055_get_diagnostics(bno055_t* handle, bno055_diagnostics_t* out);

/* How many times the raw sensor outputs were found frozen (bit-identical for longer than a
 * working chip's noise allows, the chip still answering) and the chip was reset with its
 * configuration and learned offsets restored. False with `out` untouched for a NULL argument. */
bool bno055_get_frozen_outputs_detected(bno055_t* handle, uint32_t* out);

/* Turns the watch for frozen outputs on or off (on by default); see
 * BNO055::setFrozenOutputWatch. False for a NULL handle. */
bool bno055_set_frozen_output_watch(bno055_t* handle, bool enabled);

/* Writes the chip's 22-byte offset block to `filepath` (the chip goes to CONFIG mode and
 * back, at least 51 ms). False when the offsets could not be read or the file written. */
bool bno055_save_calibration_file(bno055_t* handle, const char* filepath);

/* Reads 22 bytes from `filepath` and writes them to the chip's offset block. False when the
 * file is missing or shorter than 22 bytes (the chip is then not touched). */
bool bno055_load_calibration_file(bno055_t* handle, const char* filepath);

/* bno055_begin loads `filepath` from now on. The save once the chip reports full calibration
 * is made by the driver's AllData polling worker, which this API does not start: save from C
 * with bno055_save_calibration_file. The path is copied. NULL path: nothing changes. */
void bno055_enable_auto_calibration(bno055_t* handle, const char* filepath);

/* Stops loading and saving the calibration file automatically; the path is kept. */
void bno055_disable_auto_calibration(bno055_t* handle);

/* Starts a worker thread that reads the raw sensors after each rising edge of sysfs GPIO
 * `gpio_pin` and calls `callback(data, user_data)` on that thread. False when a worker
 * already runs or an argument is NULL. A GPIO value file that cannot be opened is logged
 * and ends the worker. */
bool bno055_start_interrupt_driven_reading(bno055_t* handle, int gpio_pin,
                                           bno055_raw_data_callback_t callback, void* user_data);

/* Fills `config` with the defaults: the chip's reset values, nothing enabled or routed, all
 * three axes of every source selected. NULL: no-op. */
void bno055_interrupt_config_init(bno055_interrupt_config_t* config);

/* Records the motion interrupts and writes them to the chip (CONFIG mode and back);
 * bno055_begin, a reconnection and the recovery from a chip reset write them again. True
 * when the chip reads back what was written; false also for a value outside its field
 * (nothing is then recorded) or a NULL argument. */
bool bno055_configure_interrupts(bno055_t* handle, const bno055_interrupt_config_t* config);

/* The sysfs GPIO number of a line given as "N" or as "LABEL:OFFSET" (the line OFFSET of the
 * GPIO chip whose /sys/class/gpio/gpiochipN/label reads LABEL): current kernels number
 * sysfs GPIOs from a base of 512 or more, so BCM 17 of a Raspberry Pi 4 is
 * "pinctrl-bcm2711:17" (529). -1 when it cannot be resolved or the text is NULL. */
int bno055_resolve_gpio_line(const char* gpio_line);

/* As bno055_start_interrupt_driven_reading, on a line given as bno055_resolve_gpio_line
 * takes it, handing each reading with the sources that fired. After each edge the worker
 * reads INT_STA and writes RST_INT (both start functions do): the chip's INT pin stays
 * high until then. False when a worker already runs, the line cannot be resolved (logged)
 * or an argument is NULL. */
bool bno055_start_interrupt_reading(bno055_t* handle, const char* gpio_line,
                                    bno055_interrupt_callback_t callback, void* user_data);

/* Stops the interrupt worker and waits for it (a reading in progress plus a few ms). From
 * inside the callback it only asks the worker to stop, without waiting; start and stop may
 * be called from several threads at once. The pin is unexported only if the worker
 * exported it. */
void bno055_stop_interrupt_driven_reading(bno055_t* handle);

/* CONFIG mode, then the chip's suspend power mode. Failures are not reported. */
void bno055_enter_suspend_mode(bno055_t* handle);

/* Normal power mode, then the operating mode last set. Failures are not reported. */
void bno055_enter_normal_mode(bno055_t* handle);

/* Roll, pitch and heading in degrees (heading in [0, 360)) from a quaternion; touches no
 * device. NULL gives (0, 0, 0). */
bno055_vector3_t bno055_to_euler_degrees(const bno055_quaternion_t* quaternion);

/* --- Magnetic disturbance: is the field the chip measures still the Earth's? ---
 * A check watches the field of each reading: its strength and its dip (the angle below the
 * horizontal, found with gravity) against what it learned while the magnetometer was
 * calibrated, or against the Earth's 22-67 uT before that. Thresholds, windows and what it
 * cannot see: tarvik::MagneticDisturbanceCheck in bno055.hpp. A check touches no device and
 * is not synchronised: use one per thread, or guard it. */

/* Opaque check. Made by bno055_magnetic_check_create, freed by bno055_magnetic_check_destroy. */
typedef struct bno055_magnetic_check bno055_magnetic_check_t;

/* Why a check judged a reading as it did (tarvik::MagneticCause). */
enum {
    BNO055_MAGNETIC_NONE = 0,                /* the field is the Earth's as far as seen */
    BNO055_MAGNETIC_NO_FIELD = 1,            /* no field in the reading: not judged */
    BNO055_MAGNETIC_NOT_CALIBRATED = 2,      /* magnetometer level below 3: not judged */
    BNO055_MAGNETIC_OUTSIDE_EARTH_RANGE = 3, /* nothing learned yet; strength not 22-67 uT */
    BNO055_MAGNETIC_STRENGTH_CHANGED = 4,    /* strength differs from the one learned */
    BNO055_MAGNETIC_DIP_CHANGED = 5          /* dip differs from the one learned */
};

/* The inputs of one check: field in uT; the fused gravity in m/s^2 (zero outside fusion);
 * the accelerometer in m/s^2 and the gyroscope in rad/s (zero when not read). */
typedef struct {
    bno055_vector3_t field;
    bno055_vector3_t gravity;
    bno055_vector3_t accel;
    bno055_vector3_t rate;
} bno055_magnetic_sample_t;

/* What a check found in one reading. `disturbed` is the flag (readings failed for 0.3 s;
 * it falls after 1 s of passing ones), `failed` whether this reading failed. `cause` is a
 * BNO055_MAGNETIC_* value: while disturbed what the failing readings showed, otherwise
 * what this one showed. Strengths in uT, dips in degrees below the horizontal; NAN when
 * unknown (no reference learned yet, no gravity direction). `reason` is a short fixed
 * text for the cause (static storage, never freed; "" for none). */
typedef struct {
    bool disturbed;
    bool failed;
    int cause;
    float field_ut;
    float reference_ut;
    float dip_deg;
    float reference_dip_deg;
    const char* reason;
} bno055_magnetic_disturbance_t;

/* A new check with the default windows (rise after 0.3 s of failing readings, fall after
 * 1 s of passing ones); `judge_each_reading` true makes every reading count alone (for a
 * single reading). NULL when out of memory. */
bno055_magnetic_check_t* bno055_magnetic_check_create(bool judge_each_reading);

/* Frees the check. NULL: no-op. */
void bno055_magnetic_check_destroy(bno055_magnetic_check_t* check);

/* Judges one reading taken at `time_ns` (any monotonic clock, nanoseconds; readings in time
 * order). `calibration`: the levels read with this reading, or NULL when none were (the
 * last ones given stay in force; with none ever given no reference is learned). Writes
 * the finding to `out` when it is not NULL. False for a NULL check or sample. */
bool bno055_magnetic_check_update(bno055_magnetic_check_t* check,
                                  const bno055_magnetic_sample_t* sample,
                                  const bno055_calibration_status_t* calibration, int64_t time_ns,
                                  bno055_magnetic_disturbance_t* out);

/* The same for one raw burst (no fused gravity: the accelerometer gives the dip when it
 * feels about 1 g). */
bool bno055_magnetic_check_update_raw(bno055_magnetic_check_t* check,
                                      const bno055_raw_sensor_data_t* data,
                                      const bno055_calibration_status_t* calibration,
                                      int64_t time_ns, bno055_magnetic_disturbance_t* out);

/* What the last update found (nothing judged before the first). False for a NULL argument. */
bool bno055_magnetic_check_result(const bno055_magnetic_check_t* check,
                                  bno055_magnetic_disturbance_t* out);

/* Forgets what the check learned and lowers its flag. NULL: no-op. */
void bno055_magnetic_check_reset(bno055_magnetic_check_t* check);

/* One line for people ("field 74.7 uT, learned 44.7 uT", with the micro and degree signs
 * in UTF-8), written as snprintf
 * does: at most `size` bytes with the terminating NUL. Returns the length of the whole
 * text, or -1 for a NULL finding (or a NULL buffer with a size above 0). */
int bno055_magnetic_disturbance_text(const bno055_magnetic_disturbance_t* finding, char* buffer,
                                     size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_BNO055_C_H */
