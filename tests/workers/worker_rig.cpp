// SPDX-License-Identifier: MIT
#include "worker_rig.hpp"

#include <thread>

#include "bno055_impl.hpp"
#include "chip_transport.hpp"

namespace tarvik_test {

using tarvik::BNO055;

namespace {

// The first output register (ACC_DATA_X_LSB): both bursts start here.
constexpr uint8_t BURST_FIRST_REGISTER = 0x08;

// Forwards each call to the wrapped transport, but lets a burst read pass the gate first. The gate
// is shared with the rig, so a test can still work it after the device has taken ownership of the
// transport.
class GatedTransport final : public tarvik::Transport {
  public:
    GatedTransport(std::unique_ptr<tarvik::Transport> inner, std::shared_ptr<ReadGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}

    bool open() override { return inner_->open(); }
    void close() override { inner_->close(); }
    bool write8(uint8_t reg, uint8_t value) override { return inner_->write8(reg, value); }
    bool writeLen(uint8_t reg, const uint8_t* data, uint8_t count) override {
        return inner_->writeLen(reg, data, count);
    }
    bool read8(uint8_t reg, uint8_t& value) override { return inner_->read8(reg, value); }
    bool readLen(uint8_t reg, uint8_t* buffer, uint8_t count) override {
        // Single-register reads, writes and blocks that start elsewhere are not held. The gate
        // comes before the inner read, so a held burst has not reached the chip yet.
        if (reg == BURST_FIRST_REGISTER) {
            gate_->pass();
        }
        return inner_->readLen(reg, buffer, count);
    }

  private:
    std::unique_ptr<tarvik::Transport> inner_;
    std::shared_ptr<ReadGate> gate_;
};

template <typename Record>
std::function<void(const Record&)> callbackFor(std::function<void()> on_reading) {
    // An empty function must stay empty. Wrapped in the lambda below it would look callable to the
    // driver and throw std::bad_function_call at the first reading.
    if (!on_reading) {
        return {};
    }
    return [on_reading = std::move(on_reading)](const Record&) { on_reading(); };
}

}  // namespace

// Needs no notification, since nothing waits for the gate to close; it affects the next pass().
void ReadGate::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

void ReadGate::open() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = false;
    }
    // Both pass() and waitUntilHolding() wait on this one variable, so notify_all is needed to be
    // sure of reaching the held reader.
    changed_.notify_all();
}

bool ReadGate::waitUntilHolding(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting, so a read that is already held returns true at
    // once, and a spurious wake-up is not mistaken for one.
    return changed_.wait_for(lock, timeout, [this] { return holding_; });
}

void ReadGate::pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!closed_) {
        return;
    }
    // Set and announced under the lock; the wait below then releases the mutex, which lets
    // waitUntilHolding() see the flag and open() clear closed_.
    holding_ = true;
    changed_.notify_all();
    // If the gate is closed again before this thread wakes, the read stays held.
    changed_.wait(lock, [this] { return !closed_; });
    holding_ = false;
}

BNO055::Impl& WorkerRig::impl() { return tarvik::detail::ImplAccess::impl(*device); }

int WorkerRig::burstReads(std::size_t length) const {
    int reads = 0;
    for (const bno055sim::Transaction& t : chip->transactions()) {
        // The length tells the bursts apart: 45 bytes for AllData, 18 for raw. The interrupt kind
        // also reads 18, so its bursts and the raw worker's count together. Failed transfers are
        // left out.
        if (t.kind == bno055sim::TransferKind::Read && t.reg == BURST_FIRST_REGISTER &&
            t.data.size() == length && t.result == bno055sim::BusResult::Ok) {
            ++reads;
        }
    }
    return reads;
}

WorkerRig makeWorkerRig(bno055sim::ChipOptions options, bool open_link) {
    WorkerRig rig;
    rig.chip = std::make_shared<bno055sim::VirtualChip>(options);
    rig.gate = std::make_shared<ReadGate>();
    rig.log = std::make_shared<LogCapture>();
    // The device owns the gated transport and, through it, the chip transport; the rig keeps
    // shared handles on the chip and the gate.
    rig.device = std::make_unique<BNO055>(std::make_unique<GatedTransport>(
        std::make_unique<bno055sim::ChipTransport>(rig.chip), rig.gate));
    // Set before the opening read, so whatever that read logs is captured too.
    rig.device->setLogger(LogCapture::loggerFor(rig.log));
    if (open_link) {
        rig.device->getTemperatureNoexcept();
    }
    return rig;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the clock, so one that already holds succeeds even with a
    // zero timeout. It runs on the caller's thread, so state shared with a worker must be atomic
    // or locked.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {

// The initialisers are matched to the WorkerKind fields by position, here and in the two functions
// below, so a field added or moved in the struct must be changed in all three.
WorkerKind allDataKind() {
    return {"AllDataPolling",
            tarvik::WorkerKind::AllData,
            [](BNO055& device, double rate, std::function<void()> on_reading) {
                return device.startAsyncReading(
                    rate, callbackFor<BNO055::AllData>(std::move(on_reading)));
            },
            [](BNO055& device) { device.stopAsyncReading(); },
            [](BNO055& device) {
                return tarvik::detail::ImplAccess::impl(device).workerRunning(
                    tarvik::WorkerKind::AllData);
            },
            "Starting background async reading thread...",
            "Background async reading thread stopped.",
            std::string("Async burst read failed"),
            45,
            true};
}

// The 18 bytes are three sensors of three axes at two bytes each, registers 0x08 to 0x19.
WorkerKind rawKind() {
    return {
        "RawPolling",
        tarvik::WorkerKind::Raw,
        [](BNO055& device, double rate, std::function<void()> on_reading) {
            return device.startRawAsyncReading(
                rate, callbackFor<BNO055::RawSensorData>(std::move(on_reading)));
        },
        [](BNO055& device) { device.stopRawAsyncReading(); },
        [](BNO055& device) {
            return tarvik::detail::ImplAccess::impl(device).workerRunning(tarvik::WorkerKind::Raw);
        },
        "Starting background raw async reading thread...",
        "Background raw async reading thread stopped.",
        std::string("Raw burst async read failed"),
        18,
        true};
}

// Over an opened injected transport the interrupt worker reads every 10 ms; no pin is used.
WorkerKind simulatedInterruptKind() {
    constexpr int NO_PIN = -1;
    // The rate parameter is unnamed because it is not used. The nullopt and the final false send
    // the shared tests down their branches for a worker without a failure line or a settable rate.
    return {"SimulatedInterrupt",
            tarvik::WorkerKind::Interrupt,
            [](BNO055& device, double, std::function<void()> on_reading) {
                return device.startInterruptDrivenReading(
                    NO_PIN, callbackFor<BNO055::RawSensorData>(std::move(on_reading)));
            },
            [](BNO055& device) { device.stopInterruptDrivenReading(); },
            [](BNO055& device) {
                return tarvik::detail::ImplAccess::impl(device).workerRunning(
                    tarvik::WorkerKind::Interrupt);
            },
            "Starting background hardware interrupt (IRQ) waiting thread...",
            "Mock hardware interrupt thread stopped.",
            std::nullopt,
            18,
            false};
}

}  // namespace

const std::vector<WorkerKind>& allWorkerKinds() {
    // Built once, on the first call; C++ makes that initialisation thread-safe, which matters
    // because one test calls this from several threads. The returned reference stays valid
    // afterwards.
    static const std::vector<WorkerKind> kinds{allDataKind(), rawKind(), simulatedInterruptKind()};
    return kinds;
}

const std::vector<WorkerKind>& pollingWorkerKinds() {
    // Leaves out the interrupt kind, which ignores the rate and so cannot be slowed down by a
    // test.
    static const std::vector<WorkerKind> kinds{allDataKind(), rawKind()};
    return kinds;
}

// The name becomes part of the test's name, so it must be unique and keep to letters and digits.
std::string kindName(const testing::TestParamInfo<WorkerKind>& info) { return info.param.name; }

void PrintTo(const WorkerKind& kind, std::ostream* out) { *out << kind.name; }

const std::vector<uint8_t>& accelExampleBytes() {
    // Low byte first, 100 counts per m/s²: E8 03 is 0x03E8 = 1000, or 10.0, and 18 FC is 0xFC18 =
    // -1000 as a signed value, or -10.0.
    static const std::vector<uint8_t> bytes{0xE8, 0x03, 0x00, 0x00, 0x18, 0xFC};
    return bytes;
}

}  // namespace tarvik_test
