/* SPDX-License-Identifier: MIT */
/* Uses the installed C header and library: a handle on a missing device reads nothing. */
#include <bno055_c.h>
#include <stdio.h>

int main(void) {
    bno055_t* imu = bno055_create_i2c(0x28, "/nonexistent/i2c-dev");
    if (imu == NULL) {
        return 1;
    }
    bno055_vector3_t accel = {1.0f, 2.0f, 3.0f};
    const bool read = bno055_get_accelerometer(imu, &accel);
    bno055_destroy(imu);
    if (read || accel.x != 1.0f) {
        return 1;
    }
    puts("consumer_c: ok");
    return 0;
}
