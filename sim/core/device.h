// Interfaces between the machine (CPU, buses) and the chip's block models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// A register block on the chip's register bus. Offsets are relative to the
// block's base; `size` is 1, 2 or 4 bytes (the kernel uses 32-bit accesses
// almost everywhere). Reads may have side effects (e.g. a FIFO pop).
class MmioDevice {
public:
    virtual ~MmioDevice() = default;
    virtual const char* name() const = 0;
    virtual uint32_t read(uint32_t offset, int size) = 0;
    virtual void write(uint32_t offset, uint32_t value, int size) = 0;
    // A read whose answer depends only on the block's state and the time,
    // and which raises or lowers no line, schedules nothing and writes no
    // memory: the block answers it as at `cycle`, the reading
    // instruction's own, and returns true, and the batch goes on past it.
    // False (the default): read() answers it at the time the devices see,
    // the batch's start, and the batch ends after it.
    virtual bool read_at(uint32_t offset, int size, uint64_t cycle, uint32_t& v) {
        (void)offset;
        (void)size;
        (void)cycle;
        (void)v;
        return false;
    }
    // Back to power-on state (software master reset).
    virtual void reset() {}
};

// Something that drives interrupt lines: the level-1 controller's inputs
// (lines 1..96) or a CPU's hardware lines.
class IrqLine {
public:
    virtual ~IrqLine() = default;
    virtual void set_irq(int line, bool level) = 0;
};

// Physical memory as a device or the firmware sees it (DMA, the firmware's
// control block). Returns false when the range is not RAM.
class PhysMemory {
public:
    virtual ~PhysMemory() = default;
    virtual bool read_phys(uint64_t pa, void* buf, size_t len) = 0;
    virtual bool write_phys(uint64_t pa, const void* buf, size_t len) = 0;
    // A bus master's (DMA) access: memory only, never the CPU's caches, so
    // the cache checker looks at these.
    virtual bool dma_read(uint64_t pa, void* buf, size_t len) { return read_phys(pa, buf, len); }
    virtual bool dma_write(uint64_t pa, const void* buf, size_t len) { return write_phys(pa, buf, len); }
};

// How a run ends. Exit statuses of the simulator process:
enum class ExitReason {
    PowerOff,      // power sequencer's power-down request          -> status 0
    FirmwareExit,  // firmware "exit" call                           -> its status
    Reset,         // software master reset, when not rebooting      -> 3
    Timeout,       // --timeout reached (virtual or wall time)       -> 124
    GuestFault,    // fault the simulator cannot deliver, dead loop  -> 125
    HostError,     // bad image, bad options                         -> 2
    PowerCut,      // --power-cut struck during a program or erase   -> 4
    Signal,        // SIGINT, SIGTERM or SIGHUP from the host         -> ended by it
};

// Implemented by the machine; devices call it to end the run.
class RunControl {
public:
    virtual ~RunControl() = default;
    virtual void request_exit(ExitReason why, int status, const std::string& message) = 0;
};

}  // namespace sim

namespace sim {

// Implemented by the machine's physical bus; the board maps its blocks with it.
class BusMapper {
public:
    virtual ~BusMapper() = default;
    // Maps [pa, pa + size) to dev; `size` and `pa` are multiples of 4.
    virtual void map_mmio(uint64_t pa, uint32_t size, MmioDevice* dev) = 0;
};

}  // namespace sim
