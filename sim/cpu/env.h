// What a thread processor needs of the machine around it: memory and the
// register bus, the joint TLB and core registers shared with the other
// thread, interrupt lines, virtual time, the firmware's entry, tracing and
// the fault report. The CPU knows nothing else of the machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "cpu/cache_model.h"
#include "cpu/code_cache.h"
#include "cpu/cp0.h"
#include "cpu/tlb.h"

namespace sim {

class Cpu;

// The CPU's settings, fixed for a run.
struct CpuConfig {
    bool isa_r2 = false;               // also execute the release-2 integer instructions
    uint32_t prid = 0x0002A044;
    // Config0: M, MT = TLB, little-endian, release 1, K0 = 3 (cacheable).
    uint32_t config0 = 0x80000083;
    // Config1: 32 TLB entries; I and D caches 32 KiB, 4-way, 64-byte lines;
    // no FPU, no watch registers, no EJTAG, no Config2.
    uint32_t config1 = (31u << 25) | (1u << 22) | (5u << 19) | (3u << 16) | (1u << 13) |
                       (5u << 10) | (3u << 7);
    // Runs pure count-down loops' remaining iterations in one step (off
    // for A/B comparisons; never while tracing or with breakpoints).
    bool loop_skip = true;
    // Dispatches the common instructions through their own handlers; off
    // runs the plain reference interpreter (same results, for comparisons).
    bool fast_dispatch = true;
    // The fast interpreter runs decoded blocks (off: it decodes every
    // instruction as it runs it; same results, for comparisons).
    bool decoded_blocks = true;
    // Decoded blocks run often are translated to host code (cpu/jit.cpp);
    // same results, with and without the cache model.
    bool translate = false;
    uint8_t translate_after = 4;  // runs of a block before it is translated
    // Cache-coherence checking (--cache-check): off, report each hazard,
    // or report the first and end the run.
    enum class CacheCheck : uint8_t { Off, Report, Stop } cache_check = CacheCheck::Off;
    bool alias_check = false;  // the cache checker also follows virtual aliases
    FILE* trace = nullptr;
    uint32_t trace_lo = 0, trace_hi = 0xFFFFFFFF;
    // A kernel-mode fetch from here calls CpuEnv::service_call (0: none).
    uint32_t service_entry = 0;
};

class CpuEnv {
public:
    virtual ~CpuEnv() = default;

    // Physical memory: host pointer for a RAM address, or null.
    virtual uint8_t* ram_ptr(uint64_t pa) const = 0;
    // The RAM at the bottom of physical memory that ram_ptr(pa) finds at
    // `base` + pa for every pa below the size returned (0: none such).
    virtual uint32_t linear_ram(uint8_t*& base) const {
        base = nullptr;
        return 0;
    }
    // The register bus; false for an address nothing answers (a bus error).
    virtual bool io_read(uint64_t pa, int size, uint32_t& v) = 0;
    virtual bool io_write(uint64_t pa, int size, uint32_t v) = 0;
    // The device io_read and io_write reach at `pa`, for a CPU to call
    // directly (`read` and `write` on `dev`, at the offset from `base`),
    // and the part of pa's 4 KiB page it answers, [lo, hi) from the page's
    // start. False where the bus answers otherwise (RAM, the core block,
    // latches, nothing). The answer stands until the CPUs hear
    // Cpu::io_windows_changed.
    struct IoWindow {
        uint32_t (*read)(void* dev, uint32_t off, int size) = nullptr;
        // The device's read_at (core/device.h), or null: none.
        bool (*read_at)(void* dev, uint32_t off, int size, uint64_t cycle, uint32_t& v) = nullptr;
        void (*write)(void* dev, uint32_t off, uint32_t v, int size) = nullptr;
        void* dev = nullptr;
        uint64_t base = 0;
        uint32_t lo = 0, hi = 0;
    };
    virtual bool io_window(uint64_t pa, IoWindow& w) {
        (void)pa;
        (void)w;
        return false;
    }

    // Shared by both threads.
    virtual Tlb& tlb() = 0;
    virtual CoreRegs& core() = 0;
    virtual void tlb_changed(const TlbEntry& old_entry) = 0;
    // `c` tried to write `cand` at `index`, which would match the same
    // addresses as entry `other` (it takes a machine check).
    virtual void tlb_conflict(const Cpu& c, int index, int other, const TlbEntry& cand) = 0;
    virtual uint32_t random_index(uint64_t cycle) const = 0;
    virtual uint32_t reloc(int thread) const = 0;     // relocation register
    virtual void write_thread_control(uint32_t v) = 0;

    // Interrupt lines: software lines 1:0 as `thread` sees them, hardware
    // 6:2. The environment tells each Cpu (set_lines) whenever they change.
    virtual uint32_t sw_ip(int thread) const = 0;
    virtual void write_sw_ip(int thread, uint32_t bits) = 0;
    virtual uint32_t hw_ip() const = 0;
    // CoreRegs::route changed: the software lines may reach other threads.
    virtual void route_changed() = 0;
    virtual void note_interrupt_change() = 0;
    // Only what `thread` itself takes changed (its Status, exception level
    // or waiting): the other thread's interrupts need no new look.
    virtual void note_own_interrupt_change(int thread) = 0;

    // The running thread's batch would end after the instruction that
    // ends at `at` only so that the devices see time move on to there (a
    // device read, a Compare write whose event falls inside the batch).
    // When nothing else was due at the batch's end (no interrupts to look
    // at, no event on the way, no end of the run), the machine moves their
    // time there itself and returns how many more instructions the batch
    // may run, as the next batch would have; 0 when the batch must end.
    virtual uint64_t split_batch(uint64_t at) {
        (void)at;
        return 0;
    }

    // An event at `when` falls before the running batch's planned end (as
    // sized at its start or last split_batch), so the batch must end or be
    // sized again for it. Where a batch ends is part of what the guest
    // sees: the answer must not depend on the way of running it.
    virtual bool due_in_batch(uint64_t when) const {
        (void)when;
        return true;
    }

    // Virtual time (CPU cycles) and events on it.
    virtual uint64_t cycle_now() const = 0;
    virtual uint64_t schedule(uint64_t when, std::function<void()> cb) = 0;
    // A callback the environment keeps a pointer to, queued at `when` as
    // often as asked (a timer rearmed at every tick): no function object
    // is made per event. The owner keeps `cb` in place as long as it lives.
    virtual uint32_t keep_event(std::function<void()>* cb) = 0;
    virtual uint64_t schedule_kept(uint32_t kept, uint64_t when) = 0;
    virtual void cancel(uint64_t event) = 0;
    // Moves a pending event to `when` with its callback, as cancel and
    // schedule of the same callback would: the new id, or 0 (the event
    // gone) when it is not pending or cannot be moved.
    virtual uint64_t reschedule(uint64_t event, uint64_t when) {
        (void)when;
        cancel(event);
        return 0;
    }

    // The caches' model under --cache-check, else null; shared by both threads.
    virtual CacheModel* cache_model() = 0;
    // Decoded code of RAM, shared by both threads; null: none kept.
    virtual CodeCache* code_cache() { return nullptr; }

    // The firmware's entry was fetched: true when serviced (v0 and pc set).
    virtual bool service_call(Cpu& c) = 0;

    // Debugging, tracing and the fault the CPU cannot deliver.
    virtual bool has_breakpoints() const = 0;
    virtual bool breakpoint_at(uint32_t pc) const = 0;
    // Data watchpoints: while any is set, has_breakpoints() is true too (the
    // reference interpreter runs) and the page caches take no pages, so
    // every load and store reaches the slow path, which asks watch_hit.
    virtual bool has_watchpoints() const { return false; }
    virtual bool watch_hit(int /*thread*/, uint32_t /*va*/, int /*size*/, bool /*store*/) { return false; }
    virtual void stop_for_debugger(int thread) = 0;
    virtual void trace_exception(const Cpu& c, int code, uint32_t vector) = 0;
    virtual void guest_fault(const std::string& why) = 0;
};

}  // namespace sim
