/* SPDX-License-Identifier: MIT */
/* Reads the orientation and the calibration status of a BNO055 through the C API.
 *
 *   orientation [I2C_DEVICE [ADDRESS]]     default /dev/i2c-1 0x28
 *
 * Starts the chip in NDOF fusion mode, then prints five readings a tenth of a second apart:
 * Euler angles in degrees (from the chip's quaternion) and the four calibration levels.
 * Exits with 1 when the chip cannot be started or read. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "bno055_c.h"

#define DEFAULT_DEVICE "/dev/i2c-1"
#define DEFAULT_ADDRESS 0x28
#define MAX_I2C_ADDRESS 0x7F
#define READINGS 5

static int parse_address(const char* text, uint8_t* address) {
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > MAX_I2C_ADDRESS) {
        return 0;
    }
    *address = (uint8_t)value;
    return 1;
}

int main(int argc, char** argv) {
    const char* device = argc > 1 ? argv[1] : DEFAULT_DEVICE;
    uint8_t address = DEFAULT_ADDRESS;
    if (argc > 3 || (argc > 2 && !parse_address(argv[2], &address))) {
        fprintf(stderr, "usage: %s [I2C_DEVICE [ADDRESS]]   (default %s 0x%02X)\n", argv[0],
                DEFAULT_DEVICE, DEFAULT_ADDRESS);
        return 2;
    }

    bno055_t* imu = bno055_create_i2c(address, device);
    if (imu == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    if (!bno055_begin(imu, BNO055_MODE_NDOF)) {
        fprintf(stderr, "no BNO055 at address 0x%02X on %s\n", address, device);
        bno055_destroy(imu);
        return 1;
    }

    int status = 0;
    const struct timespec pause = {0, 100 * 1000 * 1000};
    for (int i = 0; i < READINGS; ++i) {
        bno055_quaternion_t q;
        bno055_calibration_status_t calibration;
        if (!bno055_get_quaternion(imu, &q) || !bno055_get_calibration_status(imu, &calibration)) {
            fprintf(stderr, "reading %d failed\n", i + 1);
            status = 1;
            break;
        }
        const bno055_vector3_t euler = bno055_to_euler_degrees(&q);
        printf(
            "roll %7.2f  pitch %7.2f  heading %7.2f deg   calibration sys %u gyro %u "
            "accel %u mag %u\n",
            euler.x, euler.y, euler.z, (unsigned)calibration.sys, (unsigned)calibration.gyro,
            (unsigned)calibration.accel, (unsigned)calibration.mag);
        nanosleep(&pause, NULL);
    }

    bno055_destroy(imu);
    return status;
}
