// The boot firmware's call interface. The kernel fills a 120-byte control
// block (every field a 64-bit little-endian word) and calls the firmware
// entry with (handle, block address); the machine intercepts that call and
// hands it here. Results go back into the block and as the return value.
//
// Block: +0 function, +8 status, +16 handle, +24 flags, +32 parameter size,
// +40.. parameters (layout per function, see firmware.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/clock.h"
#include "core/device.h"
#include "soc/board.h"
#include "soc/host_console.h"

namespace sim {

// Function codes.
constexpr uint32_t kFwGetInfo = 0;
constexpr uint32_t kFwExit = 1;
constexpr uint32_t kFwCpuControl = 3;
constexpr uint32_t kFwGetTicks = 4;
constexpr uint32_t kFwEnumMem = 5;
constexpr uint32_t kFwFlushCache = 6;
constexpr uint32_t kFwGetStdHandle = 9;
constexpr uint32_t kFwOpen = 11;
constexpr uint32_t kFwInputStatus = 12;
constexpr uint32_t kFwRead = 13;
constexpr uint32_t kFwWrite = 14;
constexpr uint32_t kFwIoctl = 15;
constexpr uint32_t kFwClose = 16;
constexpr uint32_t kFwGetDevInfo = 17;
constexpr uint32_t kFwEnumEnv = 20;
constexpr uint32_t kFwGetEnv = 22;
constexpr uint32_t kFwSetEnv = 23;

// Status codes: 0 success, negative failure.
constexpr int32_t kFwOk = 0;
constexpr int32_t kFwErrBadCommand = -2;   // unknown function code
constexpr int32_t kFwErrBadParam = -3;     // malformed parameters
constexpr int32_t kFwErrBadAddress = -4;   // a pointer outside RAM
constexpr int32_t kFwErrNotFound = -5;     // no such variable / index past the end
constexpr int32_t kFwErrNoDevice = -6;     // no such device or handle
constexpr int32_t kFwErrUnsupported = -7;  // known but not offered here
constexpr int32_t kFwErrBadHandle = -8;    // the firmware handle was wrong
constexpr int32_t kFwErrNoFirmware = -9;   // booted without firmware

constexpr uint32_t kFwConsoleHandle = 0x00000C01;
constexpr uint64_t kFwTicksHz = 1000;      // getticks counts milliseconds
constexpr uint64_t kFwMemAvailable = 1;    // enummem region type: usable RAM
constexpr uint64_t kFwDevSerial = 2;       // getdevinfo class of the console

class Firmware {
public:
    // `console_in` may be null (nothing to read).
    Firmware(const BoardConfig& cfg, Clock& clock, PhysMemory& mem, RunControl& run,
             ByteSink& console, ByteSource* console_in);

    // `linear_1g`: the caller runs with XKS01 on (0x80000000-0xBFFFFFFF is a
    // cached window onto the first GiB); otherwise kseg0/kseg1 as usual.
    int32_t call(uint32_t handle, uint32_t block_va, bool linear_1g = false);

    // Back to the environment the board was started with.
    void reset();
    const std::map<std::string, std::string>& env() const { return env_; }

    // The environment the firmware offers for a config: the user's
    // variables, plus DRAM0_SIZE from the memory size unless given.
    static std::map<std::string, std::string> initial_env(const BoardConfig& cfg);

private:
    struct Block;

    int32_t dispatch(Block& b);
    int32_t get_info(Block& b);
    int32_t exit_call(Block& b);
    int32_t enum_mem(Block& b);
    int32_t get_env(Block& b);
    int32_t set_env(Block& b);
    int32_t enum_env(Block& b);
    int32_t console_call(uint32_t fn, Block& b);
    int32_t device_by_name(Block& b, uint64_t& handle);

    // Guest memory through the kernel's unmapped windows.
    bool linear_1g_ = false;  // the current caller's window (see call())
    bool read_guest(uint64_t va, void* buf, uint64_t len);
    bool write_guest(uint64_t va, const void* buf, uint64_t len);
    int32_t read_name(uint64_t va, uint64_t len, std::string& out);
    int32_t put_string(uint64_t va, uint64_t size, const std::string& s);

    const BoardConfig& cfg_;
    Clock& clock_;
    PhysMemory& mem_;
    RunControl& run_;
    ByteSink& console_;
    ByteSource* console_in_;
    int pending_in_ = ByteSource::kNone;
    std::map<std::string, std::string> env_;
};

}  // namespace sim
