// SPDX-License-Identifier: MIT
// The virtual host's /sys/class/gpio, served through FUSE: the GPIO chip's directory
// (gpiochip512/base, label, ngpio), export, unexport and each pin's direction, edge and
// value files behave like sysfs, including poll() on a value file, which answers
// POLLPRI|POLLERR once an edge is pending. Edges come from the chip's INT line, wired to
// one pin.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bno055sim/faces/fuse_mount.hpp"
#include "bno055sim/faces/gpio_tree.hpp"

namespace bno055sim {

struct GpioFaceOptions {
    std::string mountpoint = "/sys/class/gpio";
    // The host's GPIO controller; by default a Raspberry Pi 4 on a current kernel.
    GpioChipLayout chip;
    // The sysfs number of the GPIO that the chip's INT pin is wired to: BCM 17 by default.
    int irq_pin = 512 + 17;
    // When set, every write to the tree is appended here as one line:
    // `<file> "<exact text>"` followed by ` <ERRNO NAME>` when the write failed.
    std::string write_log;
};

class GpioFace {
  public:
    // Mounts the tree on the existing directory `options.mountpoint`. Throws FaceError.
    explicit GpioFace(GpioFaceOptions options);
    ~GpioFace();
    GpioFace(const GpioFace&) = delete;
    GpioFace& operator=(const GpioFace&) = delete;

    GpioTree& tree() { return tree_; }
    // The chip's INT line changed its level: record the edge and wake every poll()
    // waiting for it.
    void interruptLineChanged(bool high);

    // The open files of the tree, for the file system callbacks.
    struct OpenFile {
        fuse_ino_t inode = 0;
        int pin = -1;
        uint64_t generation = 0;
        uint64_t seen_events = 0;
        fuse_pollhandle* poll = nullptr;
    };
    struct Files {
        std::mutex mutex;
        std::map<uint64_t, OpenFile> open;
        uint64_t next_handle = 1;
    };

    Files& files() { return files_; }

  private:
    void logWrite(const GpioWrite& write);

    GpioFaceOptions options_;
    std::mutex log_mutex_;
    std::ofstream log_;
    GpioTree tree_;
    Files files_;
    std::unique_ptr<FuseMount> mount_;
};

}  // namespace bno055sim
