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
constexpr int kExitInterrupted = 130;   // calibrate ended by Ctrl-C (128 + SIGINT)

// The text --help shows; the same table is in docs/.
constexpr const char* kExitCodeHelp =
    "Exit status: 0 done, 1 operation on the chip failed, 2 bad command line, 3 no such\n"
    "device, 4 permission denied, 5 no chip answers, 6 wrong chip id, 7 calibration timed\n"
    "out, 8 self-test failed, 9 calibration file error, 130 calibrate interrupted.";

}  // namespace bno055tool
