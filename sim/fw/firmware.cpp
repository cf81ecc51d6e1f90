#include "fw/firmware.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "fw/handoff.h"

namespace sim {

namespace {

constexpr uint32_t kBlockSize = 120;
// Field offsets of the control block.
constexpr uint32_t kFunction = 0, kStatus = 8, kHandle = 16, kFlags = 24, kParamSize = 32;
constexpr uint32_t kP0 = 40, kP1 = 48, kP2 = 56, kP3 = 64, kP4 = 72, kP5 = 80, kP6 = 88;

// Names, values and console transfers longer than these are refused or cut
// rather than copied wholesale out of guest memory.
constexpr uint64_t kMaxName = 4096;
constexpr uint64_t kMaxTransfer = 1u << 20;

// Kernel addresses of RAM through the unmapped windows the caller sees (the
// firmware does not know the kernel's TLB): kseg0 and kseg1, or with XKS01
// one linear window over the first GiB.
bool to_phys(uint64_t va64, uint64_t len, bool linear_1g, uint64_t& pa) {
    uint32_t va = static_cast<uint32_t>(va64);
    uint64_t base, window;
    if (linear_1g && va >= 0x80000000u && va < 0xC0000000u) {
        base = 0x80000000u;
        window = 0x40000000u;
    } else if (va >= 0x80000000u && va < 0xA0000000u) {
        base = 0x80000000u;
        window = 0x20000000u;
    } else if (va >= 0xA0000000u && va < 0xC0000000u) {
        base = 0xA0000000u;
        window = 0x20000000u;
    } else {
        return false;
    }
    pa = va - base;
    return pa + len <= window;  // stays inside the window
}

}  // namespace

struct Firmware::Block {
    uint8_t raw[kBlockSize];
    uint64_t get(uint32_t off) const {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | raw[off + i];
        return v;
    }
    void set(uint32_t off, uint64_t v) {
        for (int i = 0; i < 8; ++i) raw[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void set_signed(uint32_t off, int64_t v) { set(off, static_cast<uint64_t>(v)); }
};

Firmware::Firmware(const BoardConfig& cfg, Clock& clock, PhysMemory& mem, RunControl& run,
                   ByteSink& console, ByteSource* console_in)
    : cfg_(cfg), clock_(clock), mem_(mem), run_(run), console_(console), console_in_(console_in) {
    reset();
}

std::map<std::string, std::string> Firmware::initial_env(const BoardConfig& cfg) {
    auto env = cfg.env;
    env.emplace("DRAM0_SIZE", std::to_string(cfg.dram0_mb));
    return env;
}

void Firmware::reset() {
    env_ = initial_env(cfg_);
    pending_in_ = ByteSource::kNone;
}

int32_t Firmware::call(uint32_t handle, uint32_t block_va, bool linear_1g) {
    if (!cfg_.firmware) return kFwErrNoFirmware;
    linear_1g_ = linear_1g;
    Block b;
    if (!read_guest(block_va, b.raw, kBlockSize)) return kFwErrBadAddress;
    int32_t status = handle == kFirmwareHandle ? dispatch(b) : kFwErrBadHandle;
    b.set_signed(kStatus, status);
    if (!write_guest(block_va, b.raw, kBlockSize)) return kFwErrBadAddress;
    return status;
}

int32_t Firmware::dispatch(Block& b) {
    uint32_t fn = static_cast<uint32_t>(b.get(kFunction));
    switch (fn) {
    case kFwGetInfo: return get_info(b);
    case kFwExit: return exit_call(b);
    case kFwCpuControl: return kFwErrUnsupported;  // the kernel starts TP1 itself
    case kFwGetTicks:
        b.set(kP0, clock_.to_ticks(clock_.now(), kFwTicksHz));
        return kFwOk;
    case kFwEnumMem: return enum_mem(b);
    case kFwFlushCache: return kFwOk;  // nothing is cached on the firmware's side
    case kFwGetStdHandle:
        if (b.get(kFlags) != 0) return kFwErrNoDevice;  // only the console
        b.set(kHandle, kFwConsoleHandle);
        return kFwOk;
    case kFwOpen: {
        uint64_t h;
        int32_t st = device_by_name(b, h);
        if (st == kFwOk) b.set(kHandle, h);
        return st;
    }
    case kFwGetDevInfo: {
        uint64_t h;
        int32_t st = device_by_name(b, h);
        if (st == kFwOk) b.set(kP4, kFwDevSerial);
        return st;
    }
    case kFwInputStatus:
    case kFwRead:
    case kFwWrite:
    case kFwIoctl:
    case kFwClose: return console_call(fn, b);
    case kFwEnumEnv: return enum_env(b);
    case kFwGetEnv: return get_env(b);
    case kFwSetEnv: return set_env(b);
    default: return kFwErrBadCommand;
    }
}

// Information: +40 version, +48 total memory (bytes), +56 flags, +64 board
// id, +72/+80/+88 boot area (none).
int32_t Firmware::get_info(Block& b) {
    if (b.get(kParamSize) < kP6 + 8 - kP0) return kFwErrBadParam;
    b.set(kP0, 0x00010000);
    b.set(kP1, static_cast<uint64_t>(cfg_.dram0_mb) << 20);
    b.set(kP2, 0);
    b.set(kP3, cfg_.chip_id >> 16);
    b.set(kP4, 0);
    b.set(kP5, 0);
    b.set(kP6, 0);
    return kFwOk;
}

// Exit: +40 status; flags bit 0 = warm start. Either way the run ends.
int32_t Firmware::exit_call(Block& b) {
    int32_t status = static_cast<int32_t>(b.get(kP0));
    bool warm = b.get(kFlags) & 1;
    console_.flush();
    run_.request_exit(ExitReason::FirmwareExit, status,
                      "firmware exit call (" + std::string(warm ? "warm" : "cold") +
                          ", status " + std::to_string(status) + ")");
    return kFwOk;
}

// Memory regions: +40 index in; +48 type, +56 start, +64 length out.
// DRAM0 is 256 MB at 0, up to 768 MB at 0x20000000 and the rest at
// 0x60000000.
int32_t Firmware::enum_mem(Block& b) {
    struct Region { uint64_t start, max; };
    static constexpr Region kRegions[] = {{0, 256u << 20}, {0x20000000, 768u << 20}, {0x60000000, ~0ull}};
    uint64_t left = static_cast<uint64_t>(cfg_.dram0_mb) << 20;
    uint64_t index = b.get(kP0);
    for (uint64_t i = 0; i < std::size(kRegions) && left; ++i) {
        uint64_t len = std::min(left, kRegions[i].max);
        if (i == index) {
            b.set(kP2, kRegions[i].start);
            b.set(kP3, len);
            b.set(kP1, kFwMemAvailable);
            return kFwOk;
        }
        left -= len;
    }
    return kFwErrNotFound;
}

// Environment: +40 index, +48 name, +56 name length, +64 value buffer,
// +72 value buffer size.
int32_t Firmware::get_env(Block& b) {
    std::string name;
    if (int32_t st = read_name(b.get(kP1), b.get(kP2), name)) return st;
    auto it = env_.find(name);
    if (it == env_.end()) return kFwErrNotFound;  // the buffer stays as it was
    return put_string(b.get(kP3), b.get(kP4), it->second);
}

// Set: the value buffer holds the value and +72 its length.
int32_t Firmware::set_env(Block& b) {
    std::string name, value;
    if (int32_t st = read_name(b.get(kP1), b.get(kP2), name)) return st;
    if (name.find('=') != std::string::npos) return kFwErrBadParam;
    uint64_t len = b.get(kP4);
    if (len > kMaxName) return kFwErrBadParam;
    value.resize(len);
    if (len && !read_guest(b.get(kP3), value.data(), len)) return kFwErrBadAddress;
    value.resize(std::strlen(value.c_str()));  // a NUL inside ends the value
    env_[name] = value;
    return kFwOk;
}

// Enumerate: +40 index; name into the +48 buffer of +56 bytes, value into
// the +64 buffer of +72 bytes, both NUL-terminated.
int32_t Firmware::enum_env(Block& b) {
    uint64_t index = b.get(kP0);
    if (index >= env_.size()) return kFwErrNotFound;
    auto it = env_.begin();
    std::advance(it, static_cast<long>(index));
    if (int32_t st = put_string(b.get(kP1), b.get(kP2), it->first)) return st;
    return put_string(b.get(kP3), b.get(kP4), it->second);
}

// Devices by name: +48 name, +56 name length. Only the console exists.
int32_t Firmware::device_by_name(Block& b, uint64_t& handle) {
    std::string name;
    if (int32_t st = read_name(b.get(kP1), b.get(kP2), name)) return st;
    if (name != "console" && name != "uart0") return kFwErrNoDevice;
    handle = kFwConsoleHandle;
    return kFwOk;
}

// Console requests: +48 buffer, +56 length, +64 returned length; input
// status in +40.
int32_t Firmware::console_call(uint32_t fn, Block& b) {
    if (b.get(kHandle) != kFwConsoleHandle) return kFwErrNoDevice;
    auto peek = [this] {
        if (pending_in_ == ByteSource::kNone && console_in_) pending_in_ = console_in_->poll();
        return pending_in_ >= 0;
    };
    switch (fn) {
    case kFwInputStatus: b.set(kP0, peek() ? 1 : 0); return kFwOk;
    case kFwRead: {
        // At most one byte, and only one already there: reads never wait.
        uint64_t got = 0;
        if (b.get(kP2) && peek()) {
            uint8_t c = static_cast<uint8_t>(pending_in_);
            if (!write_guest(b.get(kP1), &c, 1)) return kFwErrBadAddress;
            pending_in_ = ByteSource::kNone;
            got = 1;
        }
        b.set(kP3, got);
        return kFwOk;
    }
    case kFwWrite: {
        uint64_t len = std::min<uint64_t>(b.get(kP2), kMaxTransfer);
        std::vector<uint8_t> buf(len);
        if (len && !read_guest(b.get(kP1), buf.data(), len)) return kFwErrBadAddress;
        for (uint8_t c : buf) console_.put(c);
        console_.flush();
        b.set(kP3, len);
        return kFwOk;
    }
    case kFwClose: return kFwOk;
    default: return kFwErrUnsupported;  // ioctl
    }
}

bool Firmware::read_guest(uint64_t va, void* buf, uint64_t len) {
    uint64_t pa;
    return to_phys(va, len, linear_1g_, pa) && mem_.read_phys(pa, buf, len);
}

bool Firmware::write_guest(uint64_t va, const void* buf, uint64_t len) {
    uint64_t pa;
    return to_phys(va, len, linear_1g_, pa) && mem_.write_phys(pa, buf, len);
}

int32_t Firmware::read_name(uint64_t va, uint64_t len, std::string& out) {
    if (len == 0 || len > kMaxName) return kFwErrBadParam;
    out.resize(len);
    if (!read_guest(va, out.data(), len)) return kFwErrBadAddress;
    out.resize(std::strlen(out.c_str()));
    return out.empty() ? kFwErrBadParam : kFwOk;
}

// Copies `s` NUL-terminated into a buffer of `size` bytes, cut to size - 1
// characters when it does not fit.
int32_t Firmware::put_string(uint64_t va, uint64_t size, const std::string& s) {
    if (size == 0) return kFwErrBadParam;  // not even room for the terminator
    uint64_t n = std::min<uint64_t>(s.size(), size - 1);
    std::string out = s.substr(0, n);
    return write_guest(va, out.c_str(), n + 1) ? kFwOk : kFwErrBadAddress;
}

}  // namespace sim
