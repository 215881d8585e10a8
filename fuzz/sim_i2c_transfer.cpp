// SPDX-License-Identifier: MIT
// The virtual chip's i2c-dev request handler, driven in process: I2C_RDWR with any request
// block and message list (counts, addresses, flags, lengths, buffer pointers), I2C_SMBUS
// with any direction, command, kind and data pointer (the data block being whatever the
// arena holds there), plain reads and writes, I2C_SLAVE and I2C_PEC, mixed with chip events
// (silence, link loss, injected faults, time passing) that steer it into its error paths.
//
// The caller's memory is an arena of fuzzer bytes; a pointer outside it gives EFAULT, as
// the kernel would. The chip runs on a clock that moves only by the input, so every input
// replays exactly. Invariants: every failure is one of the errnos i2c-dev gives; a failed
// transfer writes nothing into the caller's memory and a successful one only into its
// read buffers (for SMBus: the data block of a read or process call); a transaction with a
// ten-bit or foreign address, too many messages or an oversized message never succeeds; a
// success reports every message done; an SMBus request succeeds only for the chip's
// address and a kind and direction a plain I2C adapter can emulate.
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bno055sim/faces/i2c_bus.hpp"
#include "bno055sim/faces/i2c_rdwr.hpp"
#include "bno055sim/faces/i2c_smbus.hpp"
#include "bno055sim/virtual_chip.hpp"
#include "fuzz_check.hpp"

namespace {

using bno055sim::BusResult;
using bno055sim::I2cBus;

constexpr uint16_t kChipAddress = 0x28;
constexpr std::size_t kMaxArena = 4 * I2cBus::kMaxMessageLength;
// Message counts beyond the kernel's limit are drawn up to here, so the limit is probed
// without building huge lists.
constexpr uint32_t kMaxDrawnMessages = 2 * I2cBus::kMaxMessages;

// The caller's address space: the arena, and nothing else. It sits at a fixed caller
// address, not where the heap put it, so pointers the fuzzer learns from comparisons stay
// valid when an input is replayed in another process.
class ArenaMemory final : public bno055sim::CallerMemory {
  public:
    explicit ArenaMemory(std::vector<uint8_t>& arena) : arena_(arena) {}

    static constexpr uintptr_t base() { return 0x7e5700000000; }
    // The caller's pointer for an arena offset; offsets past the end point outside it.
    uintptr_t at(std::size_t offset) const { return base() + offset; }

    int read(uintptr_t address, void* out, std::size_t size) override {
        if (!inside(address, size)) {
            return EFAULT;
        }
        if (size == 0) {
            return 0;
        }
        std::memcpy(out, arena_.data() + (address - base()), size);
        return 0;
    }
    int write(uintptr_t address, const void* data, std::size_t size) override {
        if (!inside(address, size)) {
            return EFAULT;
        }
        if (size == 0) {
            return 0;
        }
        std::memcpy(arena_.data() + (address - base()), data, size);
        return 0;
    }

  private:
    bool inside(uintptr_t address, std::size_t size) const {
        if (size == 0) {
            return true;  // like process_vm_readv: nothing to copy, nothing to fault on
        }
        return address >= base() && address - base() <= arena_.size() &&
               size <= arena_.size() - (address - base());
    }

    std::vector<uint8_t>& arena_;
};

bool knownErrno(int error) {
    return error == 0 || error == EINVAL || error == EFAULT || error == EREMOTEIO ||
           error == ENODEV || error == EBADF;
}

// The SMBus emulation adds a kind the adapter cannot do and a PEC that does not match.
bool knownSmbusErrno(int error) {
    return knownErrno(error) || error == EOPNOTSUPP || error == EBADMSG;
}

// How many bytes of the caller's i2c_smbus_data a successful SMBus request may write back:
// the byte, the word or the whole block of a read or process call; nothing for a write
// or a quick read.
std::size_t smbusAnswerSize(const i2c_smbus_ioctl_data& request) {
    const bool answers =
        (request.read_write == I2C_SMBUS_READ && request.size != I2C_SMBUS_QUICK) ||
        request.size == I2C_SMBUS_PROC_CALL;
    if (!answers) {
        return 0;
    }
    switch (request.size) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
            return 1;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            return 2;
        default:
            return I2C_SMBUS_BLOCK_MAX + 2;
    }
}

// Where a message's buffer lies in the arena, for checking what a transfer may change.
struct ReadBuffer {
    uintptr_t address;
    std::size_t length;
};

class Session {
  public:
    explicit Session(FuzzedDataProvider& input)
        : input_(input),
          now_(std::make_shared<std::chrono::nanoseconds>(0)),
          chip_(std::make_shared<bno055sim::VirtualChip>(chipOptions(),
                                                         [now = now_] { return *now; })),
          bus_(chip_),
          arena_(input.ConsumeIntegralInRange<std::size_t>(0, kMaxArena)),
          memory_(arena_) {
        const std::vector<uint8_t> fill = input_.ConsumeBytes<uint8_t>(arena_.size());
        std::copy(fill.begin(), fill.end(), arena_.begin());
        FUZZ_REQUIRE(bus_.open(handle_) == 0);
    }
    ~Session() { bus_.release(handle_); }

    void step() {
        switch (input_.ConsumeIntegralInRange<int>(0, 10)) {
            case 0:
            case 1:
            case 2:
                combined();
                break;
            case 3:
                plainWrite();
                break;
            case 4:
                plainRead();
                break;
            case 5: {
                const uint16_t address =
                    input_.ConsumeBool() ? kChipAddress : input_.ConsumeIntegral<uint16_t>();
                const int error = bus_.setSlaveAddress(handle_, address);
                FUZZ_REQUIRE(error == (address > 0x7F ? EINVAL : 0));
                if (error == 0) {
                    slave_address_ = address;
                }
                break;
            }
            case 6:
                chipEvent();
                break;
            case 7:
                smbus();
                break;
            case 8:
                FUZZ_REQUIRE(bus_.setPec(handle_, input_.ConsumeBool()) == 0);
                break;
            default:
                *now_ += std::chrono::milliseconds(input_.ConsumeIntegralInRange<int>(0, 1000));
                break;
        }
    }

  private:
    static bno055sim::ChipOptions chipOptions() {
        bno055sim::ChipOptions options;
        options.i2c_address = kChipAddress;
        options.transaction_log_capacity = 64;
        return options;
    }

    void chipEvent() {
        switch (input_.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                chip_->setSilent(input_.ConsumeBool());
                break;
            case 1:
                chip_->setLinkPresent(input_.ConsumeBool());
                break;
            case 2: {
                bno055sim::Fault fault;
                fault.result = input_.PickValueInArray(
                    {BusResult::Nak, BusResult::ErrorStatus, BusResult::WrongLength,
                     BusResult::WrongHeader, BusResult::Truncated});
                chip_->failNext(input_.ConsumeIntegralInRange<int>(0, 3), fault);
                break;
            }
            default:
                chip_->resetNow();
                break;
        }
    }

    // An arena offset drawn so that most pointers land inside and some just outside.
    uintptr_t pointer() {
        return memory_.at(input_.ConsumeIntegralInRange<std::size_t>(0, arena_.size() + 64));
    }

    // Lays the request block and the message array into the arena (where they fit) and
    // runs I2C_RDWR on them.
    void combined() {
        const bool in_range = input_.ConsumeBool();
        const uint32_t count =
            in_range ? input_.ConsumeIntegralInRange<uint32_t>(1, I2cBus::kMaxMessages)
                     : input_.ConsumeIntegralInRange<uint32_t>(0, kMaxDrawnMessages);
        std::vector<i2c_msg> messages(count);
        bool never_acknowledged = false;
        bool refused = false;
        for (i2c_msg& message : messages) {
            message.addr = input_.ConsumeBool() ? kChipAddress : input_.ConsumeIntegral<uint16_t>();
            message.flags = input_.ConsumeBool() ? (input_.ConsumeBool() ? I2C_M_RD : 0)
                                                 : input_.ConsumeIntegral<uint16_t>();
            message.len = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<uint16_t>(0, 64)
                                               : input_.ConsumeIntegral<uint16_t>();
            message.buf = reinterpret_cast<uint8_t*>(pointer());
            never_acknowledged |= (message.flags & I2C_M_TEN) != 0 || message.addr != kChipAddress;
            refused |= message.len > I2cBus::kMaxMessageLength;
        }
        refused |= count == 0 || count > I2cBus::kMaxMessages;

        const uintptr_t array_at = pointer();
        place(array_at, messages.data(), messages.size() * sizeof(i2c_msg));
        const i2c_rdwr_ioctl_data request{reinterpret_cast<i2c_msg*>(array_at), count};
        const uintptr_t request_at = pointer();
        const bool request_placed = place(request_at, &request, sizeof(request));
        // The request block may have landed on the array; then the handler reads other
        // messages than drawn, and only the generic invariants apply.
        const bool array_placed =
            arenaHolds(array_at, messages.data(), messages.size() * sizeof(i2c_msg));

        const std::vector<uint8_t> before = arena_;
        int done = -1;
        const int error = bno055sim::combinedTransfer(bus_, memory_, request_at, done);
        FUZZ_REQUIRE(knownErrno(error));
        if (error != 0) {
            FUZZ_REQUIRE(arena_ == before);
            FUZZ_REQUIRE(done == -1);
            return;
        }
        if (request_placed && array_placed) {
            FUZZ_REQUIRE(!never_acknowledged);
            FUZZ_REQUIRE(!refused);
            FUZZ_REQUIRE(done == static_cast<int>(count));
            std::vector<ReadBuffer> reads;
            for (const i2c_msg& message : messages) {
                if ((message.flags & I2C_M_RD) != 0) {
                    reads.push_back({reinterpret_cast<uintptr_t>(message.buf), message.len});
                }
            }
            requireChangedOnlyIn(before, reads);
        }
    }

    // Lays an i2c_smbus_ioctl_data into the arena (where it fits), its data pointer null,
    // in the arena or just past it, optionally with a drawn block count at the data, and
    // runs I2C_SMBUS on it.
    void smbus() {
        i2c_smbus_ioctl_data request{};
        request.read_write = input_.ConsumeBool()
                                 ? (input_.ConsumeBool() ? I2C_SMBUS_READ : I2C_SMBUS_WRITE)
                                 : input_.ConsumeIntegral<uint8_t>();
        request.command = input_.ConsumeIntegral<uint8_t>();
        request.size = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<uint32_t>(
                                                  I2C_SMBUS_QUICK, I2C_SMBUS_I2C_BLOCK_DATA)
                                            : input_.ConsumeIntegral<uint32_t>();
        const uintptr_t data_at = input_.ConsumeIntegralInRange<int>(0, 7) == 0 ? 0 : pointer();
        request.data = reinterpret_cast<i2c_smbus_data*>(data_at);
        if (data_at != 0 && input_.ConsumeBool()) {
            const auto count = input_.ConsumeIntegralInRange<uint8_t>(0, I2C_SMBUS_BLOCK_MAX + 2);
            place(data_at, &count, 1);
        }
        const uintptr_t request_at = pointer();
        const bool request_placed = place(request_at, &request, sizeof(request));

        const std::vector<uint8_t> before = arena_;
        const int error = bno055sim::smbusIoctl(bus_, handle_, memory_, request_at);
        FUZZ_REQUIRE(knownSmbusErrno(error));
        if (error != 0) {
            FUZZ_REQUIRE(arena_ == before);
            return;
        }
        if (!request_placed) {
            return;
        }
        FUZZ_REQUIRE(slave_address_ == kChipAddress);
        FUZZ_REQUIRE(request.read_write == I2C_SMBUS_READ || request.read_write == I2C_SMBUS_WRITE);
        FUZZ_REQUIRE(request.size <= I2C_SMBUS_I2C_BLOCK_DATA);
        FUZZ_REQUIRE(request.size != I2C_SMBUS_BLOCK_PROC_CALL);
        FUZZ_REQUIRE(request.size != I2C_SMBUS_BLOCK_DATA || request.read_write == I2C_SMBUS_WRITE);
        requireChangedOnlyIn(before, {{data_at, smbusAnswerSize(request)}});
    }

    void plainWrite() {
        const std::vector<uint8_t> bytes =
            input_.ConsumeBytes<uint8_t>(input_.ConsumeIntegralInRange<std::size_t>(0, 64));
        FUZZ_REQUIRE(knownErrno(bus_.plainWrite(handle_, bytes.data(), bytes.size())));
    }

    void plainRead() {
        const bool oversized = input_.ConsumeBool();
        const std::size_t size = oversized ? I2cBus::kMaxMessageLength + 1
                                           : input_.ConsumeIntegralInRange<std::size_t>(0, 64);
        std::vector<uint8_t> out(size);
        const int error = bus_.plainRead(handle_, out.data(), out.size());
        FUZZ_REQUIRE(knownErrno(error));
        FUZZ_REQUIRE(!oversized || error == EINVAL);
    }

    // Copies `size` bytes to the arena address if they fit there; false if they do not.
    bool place(uintptr_t address, const void* data, std::size_t size) {
        return memory_.write(address, data, size) == 0;
    }
    bool arenaHolds(uintptr_t address, const void* data, std::size_t size) {
        std::vector<uint8_t> held(size);
        const auto* bytes = static_cast<const uint8_t*>(data);
        return memory_.read(address, held.data(), size) == 0 &&
               std::equal(held.begin(), held.end(), bytes);
    }

    void requireChangedOnlyIn(const std::vector<uint8_t>& before,
                              const std::vector<ReadBuffer>& reads) const {
        for (std::size_t i = 0; i < arena_.size(); ++i) {
            if (arena_[i] == before[i]) {
                continue;
            }
            const uintptr_t address = memory_.at(i);
            bool in_a_read = false;
            for (const ReadBuffer& read : reads) {
                in_a_read |= address >= read.address && address - read.address < read.length;
            }
            FUZZ_REQUIRE(in_a_read);
        }
    }

    FuzzedDataProvider& input_;
    std::shared_ptr<std::chrono::nanoseconds> now_;
    std::shared_ptr<bno055sim::VirtualChip> chip_;
    I2cBus bus_;
    std::vector<uint8_t> arena_;
    ArenaMemory memory_;
    uint64_t handle_ = 0;
    uint16_t slave_address_ = 0;  // as a fresh i2c-dev file has it
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Session session(input);
    while (input.remaining_bytes() > 0) {
        session.step();
    }
    return 0;
}
