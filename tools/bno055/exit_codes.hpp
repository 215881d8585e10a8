// SPDX-License-Identifier: MIT
// bno055's exit statuses. Scripts rely on them: keep the numbers, add new ones at the end.
#pragma once

namespace bno055tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;     // an operation on the chip failed (a read, a write, start-up)
constexpr int kExitUsage = 2;       // bad command line
constexpr int kExitNoDevice = 3;    // the device file does not exist
constexpr int kExitPermission = 4;  // the device file may not be opened by this user
constexpr int kExitNoChip = 5;      // nothing answers at this address / on this port
constexpr int kExitWrongChip = 6;   // something answers, but its CHIP_ID is not a BNO055's
constexpr int kExitTimeout = 7;     // calibrate: --timeout passed before full calibration
constexpr int kExitSelfTestFailed = 8;  // selftest: a sensor or the microcontroller failed
constexpr int kExitFile = 9;            // a calibration file could not be read or written
constexpr int kExitFindings = 10;       // doctor: a fault was found
constexpr int kExitInterrupted = 130;   // calibrate, placement --detect: Ctrl-C (128 + SIGINT)
constexpr int kExitTerminated = 143;    // calibrate, placement --detect: SIGTERM (128 + 15)

struct ExitStatus {
    int code;
    const char* meaning;
};

// Every status with its meaning, for --help, the manual page and docs/command-line.md.
constexpr ExitStatus kExitStatuses[] = {
    {kExitOk, "done (also a stream ended by Ctrl-C or by a closed pipe)"},
    {kExitFailure, "an operation on the chip failed; stream: a sample failed"},
    {kExitUsage, "bad command line"},
    {kExitNoDevice, "no such device"},
    {kExitPermission, "permission denied on the device file"},
    {kExitNoChip, "no chip answers (scan: none found)"},
    {kExitWrongChip, "wrong chip id"},
    {kExitTimeout, "calibrate: the timeout passed"},
    {kExitSelfTestFailed, "selftest: a part failed"},
    {kExitFile, "calibration file error (not exactly 22 bytes, unreadable, unwritable)"},
    {kExitFindings, "doctor: a fault was found"},
    {kExitInterrupted, "calibrate or placement --detect ended by Ctrl-C"},
    {kExitTerminated, "calibrate or placement --detect ended by SIGTERM"},
};

}  // namespace bno055tool
