// One BMIPS4380 thread processor: MIPS32 interpreter, its CP0 registers,
// exceptions and interrupts. Both thread processors share the joint TLB,
// the core-level CP0 22 registers and the software interrupt lines, which
// the environment (cpu/env.h) holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "cpu/cp0.h"
#include "cpu/env.h"
#include "cpu/tlb.h"

namespace sim {

// Direct-mapped cache of virtual page -> host memory for RAM pages, so that
// most loads, stores and fetches skip the TLB and the bus entirely.
struct PageCache {
    static constexpr int kBits = 12;
    static constexpr uint32_t kSize = 1u << kBits;
    static constexpr uint32_t kInvalid = 0xFFFFFFFFu;
    // Dropped but still listed in `used`: matches no page either. Refilling
    // such a slot must not list it again, or `used` outgrows the cache and
    // a flush misses slots.
    static constexpr uint32_t kDropped = 0xFFFFFFFEu;
    struct Entry {
        uint32_t tag = kInvalid;  // virtual page number
        // The same page as its address (kInvalid with the tag): translated
        // code tests an access's address masked to its page and alignment
        // bits against it, one test for both.
        uint32_t page = kInvalid;
        uintptr_t base = 0;       // host address of the page minus its virtual address
        void drop() {
            tag = kDropped;
            page = kInvalid;
        }
    };
    Entry e[kSize];
    uint8_t mapped_listed[kSize] = {};  // the slot is in `mapped`
    uint32_t used[kSize];  // slots filled since the last flush
    uint32_t nused = 0;
    // Slots filled with a mapped page since the last flush of them: the
    // kernel's caches hold mostly the unmapped window's pages, which an
    // ASID change keeps, and it changes at every context switch.
    uint32_t mapped[kSize];
    uint32_t nmapped = 0;
    static bool is_mapped(uint32_t vpage) { return vpage < 0x80000u || vpage >= 0xC0000u; }
    // Counts the changes to the entries: what was looked up in them stays
    // true while it stands still.
    uint32_t version = 0;

    void fill(uint32_t vpage, uint8_t* host_page) {
        ++version;
        Entry& s = e[vpage & (kSize - 1)];
        if (s.tag == kInvalid) used[nused++] = vpage & (kSize - 1);
        if (is_mapped(vpage) && !mapped_listed[vpage & (kSize - 1)]) {
            mapped_listed[vpage & (kSize - 1)] = 1;
            mapped[nmapped++] = vpage & (kSize - 1);
        }
        s.tag = vpage;
        s.page = vpage << 12;
        s.base = reinterpret_cast<uintptr_t>(host_page) - (static_cast<uintptr_t>(vpage) << 12);
    }
    void flush() {
        ++version;
        for (uint32_t i = 0; i < nused; ++i) e[used[i]].tag = e[used[i]].page = kInvalid;
        nused = 0;
        for (uint32_t i = 0; i < nmapped; ++i) mapped_listed[mapped[i]] = 0;
        nmapped = 0;
    }
    // Drops the pages the TLB maps (kuseg, kseg2 and kseg3), keeping the
    // unmapped window's, which no ASID or TLB entry changes.
    void flush_mapped() {
        ++version;
        for (uint32_t i = 0; i < nmapped; ++i) {
            Entry& s = e[mapped[i]];
            mapped_listed[mapped[i]] = 0;
            if (s.tag < kDropped && is_mapped(s.tag)) s.drop();
        }
        nmapped = 0;
    }
    void drop(uint32_t vpage) {
        ++version;
        Entry& s = e[vpage & (kSize - 1)];
        if (s.tag == vpage) s.drop();
    }
};

class Cpu {
public:
    Cpu(CpuEnv& env, const CpuConfig& cfg, int id);

    // Power-on state. TP0 is then set up by the loader; TP1 waits for release.
    void reset();
    // TP1's start when released: reset vector of its relocated base, BEV=ERL=1.
    void start_from_reset_vector();

    // Runs up to `limit` instructions starting at virtual time `now`;
    // returns how many retired. Stops early when something that affects
    // interrupts or the other thread changed.
    uint64_t run(uint64_t limit, uint64_t now);
    // Goes on with the batch run() started, up to `limit` instructions of
    // it in all (an observer stopped it between two instructions, and the
    // guest sees one batch); returns the batch's count so far.
    uint64_t run_on(uint64_t limit);
    // An observer's stop inside the batch: a split never runs it past this
    // count, so the batch comes back there unless something ends it first.
    uint64_t observer_stop = UINT64_MAX;

    // Interrupt state: called between batches. Wakes a waiting thread and
    // takes a pending enabled interrupt.
    void service_interrupts();
    bool irq_pending_enabled() const { return ((ip() << 8) & c0_.status & st::IM) != 0; }

    // Exception entry for the host side (tests, gdb) and the interpreter.
    void take_exception(int code, int ce = 0, bool refill = false);

    // A cache parity/ECC error with the CacheErr value `cacheerr`: taken
    // at the next instruction boundary (between batches), whatever
    // Status.IE and EXL say, at the cache-error vector (+0x100) with ERL
    // set and ErrorEPC naming the instruction not run.
    void raise_cache_error(uint32_t cacheerr);
    // A non-maskable interrupt: taken at the next instruction boundary
    // (waking a waiting thread) at the reset vector, with Status.NMI, BEV
    // and ERL set and ErrorEPC naming the instruction not run.
    void raise_nmi();

    // Flush translation caches (TLB change, ASID change, XKS01 change).
    void flush_translations();
    // The same after an ASID change, which leaves the unmapped window's.
    void flush_mapped_translations();
    void drop_translations(uint32_t va_lo, uint32_t va_hi);  // inclusive range
    // TLB entry `old` was overwritten (by either thread): what it mapped
    // for this thread goes. The new entry needs nothing: it overlaps no
    // other, so it maps only addresses that had no translation.
    void tlb_entry_replaced(const TlbEntry& old);

    // Count/Compare.
    uint32_t count_at(uint64_t cycle) const {
        return static_cast<uint32_t>(count_base_ + (cycle - count_epoch_) / 2);
    }
    void write_count(uint32_t v, uint64_t cycle);
    void write_compare(uint32_t v, uint64_t cycle);
    // After a Compare write: the batch ends (or is sized again) only when
    // the timer's new event falls before the batch's planned end.
    void compare_written() {
        if (env_.due_in_batch(timer_when_) && !split_batch()) end_batch();
    }
    void timer_fired();

    // CP0 access (also used by gdb and tests).
    uint32_t read_cp0(int reg, int sel);
    void write_cp0(int reg, int sel, uint32_t v);

    // Virtual memory for the debugger and the fault report: translation
    // without side effects. Returns false when the address has no mapping.
    // `fetch`: as an instruction fetch would.
    bool debug_translate(uint32_t va, uint64_t& pa, bool fetch = false) const;
    // The boot ROM's window at the top of kseg1.
    static constexpr uint32_t kBootRomVa = 0xBFC00000u;

    // --- state (public for the machine, tests and the debugger) ---
    uint32_t gpr[32] = {};
    uint32_t hi = 0, lo = 0;
    uint32_t pc = 0, npc = 4;
    bool in_ds = false;  // the instruction at pc is in a branch delay slot

    int id() const { return id_; }
    // The instruction running now (or that last ran).
    uint32_t cur_pc() const { return cur_pc_; }
    bool in_reset = false;  // TP1 before release
    bool waiting = false;   // WAIT (or an idle `b .`) until an interrupt
    bool dead = false;      // can never run again (waits with nothing able to wake it)
    std::string dead_why;

    // CP0, read-only here: the guest writes it through write_cp0.
    const Cp0& cp0() const { return c0_; }

    // A device wrote [pa, pa + len): a link on a word there is broken.
    void break_link(uint64_t pa, uint64_t len) {
        if (llbit_ && ll_pa_ + 4 > pa && ll_pa_ < pa + len) set_link(false);
    }

    // Last PCs, for the fault report: runs of consecutive instructions (a
    // decoded block is one), newest at ring_pos_ - 1.
    struct PcRun {
        uint32_t pc = 0;
        uint32_t n = 0;
    };
    // 256 runs: a translated block's position in the ring is a byte that
    // wraps by itself. The fault report shows the last kRecentPcs PCs.
    static constexpr int kRing = 256;
    static constexpr uint32_t kRecentPcs = 64;
    PcRun ring_[kRing] = {};
    uint32_t ring_pos_ = 0;
    // The last n PCs, oldest first (n <= kRecentPcs).
    uint32_t recent_pc(uint32_t n, uint32_t i) const {
        uint32_t back = n - 1 - i;  // 0: the newest
        for (uint32_t k = 0; k < kRing; ++k) {
            const PcRun& r = ring_[(ring_pos_ - 1 - k) & (kRing - 1)];
            if (back < r.n) return r.pc + 4 * (r.n - 1 - back);
            back -= r.n;
        }
        return 0;
    }

    uint64_t instructions = 0;  // retired by this thread
    uint64_t loop_skipped = 0;  // of those, retired by fast-forwarding loops
    bool bp_skip = false;       // debugger: step over a breakpoint at pc
    bool reached_user = false;  // ran in user mode since the last reboot

    bool user_mode() const { return (c0_.status & (st::KSU | st::EXL | st::ERL)) == st::UM; }
    // Virtual time of the instruction being executed (inside run()), else the machine's.
    uint64_t now() const { return running_ ? batch_start_ + icount_ * core_.cpu_div : env_.cycle_now(); }
    // The cycle the last batch ended at (each instruction takes the CPU
    // clock divider's count of cycles).
    uint64_t batch_end() const { return batch_end_; }
    // Cause.IP as this thread sees it: asked at every Status write and
    // interrupt look, so the environment's lines are kept here.
    uint32_t ip() const { return lines_ | (c0_.timer_pending ? 0x80u : 0u); }
    // The environment's lines as this thread sees them (software 1:0,
    // hardware 6:2): set by it at every change of them or their routing.
    void set_lines(uint32_t lines) { lines_ = lines; }

    // Where the current instruction is; valid inside run().
    uint32_t cur_pc_ = 0;
    bool cur_bd_ = false;

    // Short count-down loops recognised so far, by branch instruction.
    struct LoopInfo {
        static constexpr int kMaxLen = 10;  // 8 body instructions, the branch, its slot
        uintptr_t host = 0;  // host address of the branch word; 0: empty slot
        // `host` while the loop is not pure, else 0: translated code tests
        // both at once.
        uintptr_t go_on = 0;
        uint32_t word = 0;   // the branch word itself
        bool pure = false;
        uint8_t len = 0;                 // instructions per iteration
        uint8_t counter = 0, cmp = 0;    // the stepped register, the one compared with
        int8_t step = 0;                 // -1 or +1
        uint32_t exit_bias = 0;          // first value leaving the loop: gpr[cmp] + exit_bias
        uint32_t code[kMaxLen] = {};     // target .. delay slot, checked before each skip
    };
    static constexpr int kLoopSlots = 256;

    void set_peer(Cpu* p) {
        peer_ = p;
        peer_linked_ = p->llbit_;
    }
    // Ends the current batch after this instruction; interrupts are re-examined.
    void end_batch();
    // The same after a change to what this thread alone takes.
    void end_batch_own() {
        limit_ = icount_;
        env_.note_own_interrupt_change(id_);
    }
    // The same after a change to this thread's Status (a write, ERET),
    // only when it takes an interrupt now. Anything else such a write
    // changes (the mode, the page caches, the fetch window) holds inside a
    // batch, and the devices' time moves on at the batch's next device
    // read or end, in every way of running alike.
    void own_interrupts_changed() {
        if (interrupt_due()) end_batch_own();
    }
    // The batch would end after this instruction only for the devices'
    // time: the fast loops let the machine move it and go on; the
    // reference interpreter, the oracle of the others, ends the batch.
    bool split_batch() {
        // (Splits are on only inside run(): now() without its test.)
        const uint64_t more = splits_ ? env_.split_batch(batch_start_ + icount_ * core_.cpu_div) : 0;
        if (more) limit_ = std::min(icount_ + more, observer_stop);
        return more != 0;
    }
    void set_clock_divider(uint32_t div);
    void mode_changed();  // Status/EXL/ERL change: pick the page caches
    // The cache model's I-cache changed: the next fetch must look again.
    void drop_fetch_window();
    // RAM page `page` now holds decoded code: stores to it must take the
    // slow path, which drops the code.
    void drop_write_page(const uint8_t* page);
    // The register bus's blocks moved (a new mapping, the core block):
    // the devices looked up for the unmapped window's accesses go.
    void io_windows_changed() {
        for (IoSlot& s : io_slots_) s.page = IoSlot::kNone;
    }

private:
    template <bool kTrace>
    uint64_t run_loop(uint64_t limit);  // the plain reference interpreter
    template <bool kCheck>
    uint64_t run_fast(uint64_t limit);  // the same, dispatched per instruction
    // How run_blocks stopped: at op `op` (leave: its instruction is still to
    // run; else the block's end op, the block done) with the count `n`, and
    // the target of the block's branch.
    struct BlockExit {
        const DecodedOp* op;
        uint64_t n;
        uint32_t tgt;
        bool leave;
        const void* const* labels;  // the handlers, when asked for them
        // An instruction of the generic path ran in the block and the step
        // loop goes on from the members (pc, npc, count, ring).
        bool after = false;
    };
    bool block_generic(uint32_t at, uint32_t w, uint32_t idx, bool ds, uint32_t tgt, uint64_t nb);
    // The step loop's pc and count at such an instruction; the ring's last run.
    PcRun& enter_in_place(uint32_t at, uint32_t idx, bool ds, uint32_t tgt, uint64_t nb);
    // block_generic for an LW: a kernel read of a device register whose
    // slot is at hand goes straight to the device, as load_slow's
    // device_load would take it; anything else the generic way.
    bool block_load_word(uint32_t at, uint32_t w, uint32_t idx, bool ds, uint32_t tgt, uint64_t nb);
    // `run` as block_generic runs its instruction.
    template <typename Run>
    bool run_in_place(uint32_t at, uint32_t idx, bool ds, uint32_t tgt, uint64_t nb, Run run);
    // A translated access the page cache answered and the model's shortcut
    // tags did not (host address `h`, address `va`): the model's part, as
    // block_generic would run the access, whose data the caller moves (a
    // store's before, a load's after).
    bool model_access(bool store, const uint8_t* h, uint32_t va, uint32_t at, uint32_t idx, bool ds, uint32_t tgt,
                      uint64_t nb);
    // The counts before and after the translated block running now, as
    // run_blocks' nb and n: the block's code keeps the room left in the
    // batch in a register and writes these out only for the calls that
    // read them and where it returns.
    uint64_t jit_counts_[2] = {};
    // `idx_ds`: the op's index, bit 8 set in a delay slot.
    static bool jit_generic(Cpu* c, uint32_t at, uint32_t w, uint32_t idx_ds, uint32_t tgt);
    // The same for an LW the page cache did not answer (block_load_word).
    static bool jit_load_word(Cpu* c, uint32_t at, uint32_t w, uint32_t idx_ds, uint32_t tgt);
    // model_access for translated code: `at_idx_ds` the instruction's
    // address, its idx_ds in the high half.
    static bool jit_model_load(Cpu* c, const uint8_t* h, uint32_t va, uint64_t at_idx_ds, uint32_t tgt);
    static bool jit_model_store(Cpu* c, const uint8_t* h, uint32_t va, uint64_t at_idx_ds, uint32_t tgt);
    template <bool kCheck>
    BlockExit run_blocks(CodeCache::Page* pg, const DecodedOp* d, uint64_t nb, uint64_t n);
    template <bool kSlow>
    void execute(uint32_t w);
    // Decodes the block starting at `pc` (in RAM page `page`) into `p`;
    // returns its entry (CodeCache). `labels`: the block handlers.
    uint32_t build_block(CodeCache::Page& p, uint32_t pc, const uint8_t* page, const void* const* labels);
    // The translator (cpu/jit.cpp): host code for the block behind the
    // native op `native`, recorded in it; false when the block has an op
    // it does not translate.
    bool translate_block(CodeCache::Page& pg, uint32_t native_index);
    // The code translated blocks call at a computed or far end: the jump
    // cache's test (JumpEntry), then jit_next when it does not answer.
    void make_jump_stub();
    // Where an unlinked chain between translated blocks jumps from (its
    // displacement), set by the block's code when it returns that way.
    const uint8_t* jit_link_ = nullptr;
    // Under the cache model, the d-line of the line a translated block's
    // last store held (the block's r14d and r15 say which and where).
    uint8_t* jit_held_dline_ = nullptr;
    // The host page each translated load last found (a slot per load, the
    // slots shared round the ring): its data then waits only on its
    // address, while the page cache's entry is tested beside it.
    static constexpr uint32_t kBaseSlots = 512;
    uint64_t jit_bases_[kBaseSlots] = {};
    uint32_t jit_next_base_ = 0;
    // The page of the translated block running now: a block's end may go
    // on into a block of another page (jit_next).
    CodeCache::Page* jit_page_ = nullptr;
    // A translated block's end that no jump of its own reaches (a computed
    // jump, another page): where the code of the block at `tgt` goes on
    // from the end (its chaining entry), when run_blocks would run that
    // block's translation next; else null, and the block returns.
    static const uint8_t* jit_next(Cpu* c, uint32_t tgt);
    // jit_next for a block's end whose one way out of the page is fixed,
    // linking the end's own test (`site`) to what it finds.
    static const uint8_t* jit_far_link(Cpu* c, uint32_t tgt, const uint8_t* site);
    // The same for a computed end (`ways`: its site and ways on, see
    // jit.cpp), linking it to its first target.
    static const uint8_t* jit_computed_link(Cpu* c, uint32_t tgt, const uint8_t* const* ways);
    static constexpr uint64_t kNoFetch = 1ull << 32;  // a fetch key no PC can match
    // Under the cache model the fetch window is one line: the key's bits
    // that name the line, with the two no PC's key sets.
    static constexpr uint32_t kWindowLine = 0xFC3;
    // The window moved to a page whose first line is still to be fetched:
    // the page in the key, with a bit no line's key has.
    static constexpr uint32_t kNoLineYet = 1;
    // The fetch window's page key (the key itself without the model).
    static uint64_t window_page(const Cpu* c);
    // A translated block's end goes on into another page's block at `tgt`
    // (host base `base`), as the step loop's fetch would find it.
    void move_window(uint32_t tgt, uintptr_t base);
    // What jit_next found for a target, kept while nothing it looked at
    // changed: the decoded code and its translations (the code cache's
    // epoch, which a new generation of the buffer moves too) and the host
    // page the target's virtual page mapped to (checked against the fetch
    // page cache when entered from another page). The jump stub that
    // translated blocks call tests these (one cache line each) and calls
    // jit_next only when they do not answer.
    struct alignas(64) JumpEntry {
        uint32_t tgt = 0;
        uint32_t len = 0;
        uint64_t epoch = 0;
        CodeCache::Page* pg = nullptr;
        uintptr_t base = 0;
        const uint8_t* code = nullptr;
        uint32_t gen = 0;  // 0: empty (the buffer's generations start at 1)
    };
    static constexpr uint32_t kJumpSlots = 8192;
    // Kernel functions sit at every offset of their pages: the page number
    // spreads targets that share an offset.
    static uint32_t jump_slot(uint32_t tgt) { return ((tgt >> 2) ^ (tgt >> 13)) & (kJumpSlots - 1); }
    JumpEntry jumps_[kJumpSlots];
    // A far link (jit.cpp's FarSite) now goes on to `code`, the block at
    // `tgt` as `j` found it.
    void fill_far_site(const uint8_t* site, uint32_t tgt, const JumpEntry& j, const uint8_t* code);
    static void jit_break_peer_link(Cpu* c, uint8_t* h);
    static void jit_link_at(Cpu* c, uint32_t va);
    // A translated block chained to from another of its page, with no room
    // in the batch: the index of the other's end op (`ring`: the ring's
    // position).
    static uint32_t jit_chained_from(Cpu* c, uint32_t ring);
    bool line_fetch(uint32_t at, uint32_t idx, bool ds, uint32_t tgt, uint64_t nb, bool tested = false);
    // The cache model's line fetch, for translated code.
    static bool jit_line_fetch(Cpu* c, uint32_t at, uint32_t idx_ds, uint32_t tgt);
    // MFC0 in translated code (kernel mode): the register `id` (reg * 8 +
    // sel), with icount_ already at the instruction's count.
    static uint32_t jit_read_cp0(Cpu* c, uint32_t id);
    static void jit_tlb_probe(Cpu* c);
    // A Status write in translated code that leaves the mode alone (or a
    // Compare write, the value `v`, made here), by
    // op `idx` of the block running (jit_counts_): true when the block goes on
    // past it (no interrupt to take now, or the batch's last instruction);
    // else the batch ends after the write (the machine then looks at this
    // thread's interrupts).
    static bool jit_own_interrupts(Cpu* c, uint32_t idx);
    static bool jit_write_compare(Cpu* c, uint32_t idx, uint32_t v);

    // Memory access. Return false after raising the exception.
    enum Access { kLoad = 0, kStore = 1, kFetch = 2 };
    template <typename T>
    bool load(uint32_t va, T& out);
    template <typename T>
    bool store(uint32_t va, T v);
    bool load_slow(uint32_t va, int size, uint32_t& out);
    // A data watchpoint covers the access: the instruction is undone (pc
    // back on it, not counted) and the debugger told; true then.
    bool watch_stop(uint32_t va, int size, bool store);
    bool watch_skip_ = false;  // the resumed instruction runs past its watchpoint once
    bool store_slow(uint32_t va, int size, uint32_t v);
    // Kernel accesses to device registers in kseg0 or kseg1, straight to the
    // device the bus would reach (io_slots_), as load_slow and store_slow
    // would make them; false when the address is not such a device's.
    bool device_load(uint32_t va, int size, uint32_t& out);
    // The cycle the running instruction started at (the machine's time
    // outside run()): where a device answers a read that needs only the
    // time (MmioDevice::read_at).
    uint64_t insn_start() const {
        return running_ && icount_ ? batch_start_ + (icount_ - 1) * core_.cpu_div : env_.cycle_now();
    }
    bool device_store(uint32_t va, int size, uint32_t v);
    struct IoSlot {
        static constexpr uint32_t kNone = 0xFFFFFFFFu;
        uint32_t page = kNone;  // physical page number
        uint32_t lo = 0, hi = 0;  // the device's part of the page
        uint32_t base = 0;        // the device's base on the bus
        void* dev = nullptr;
        uint32_t (*read)(void*, uint32_t, int) = nullptr;
        void (*write)(void*, uint32_t, uint32_t, int) = nullptr;
        bool (*read_at)(void*, uint32_t, int, uint64_t, uint32_t&) = nullptr;
    };
    static constexpr uint32_t kIoSlots = 16;
    IoSlot io_slots_[kIoSlots];
    IoSlot* io_slot(uint32_t pa);
    // The slot when it already holds the device at `pa`, else null.
    IoSlot* io_slot_hit(uint32_t pa) {
        IoSlot& s = io_slots_[(pa >> 12) & (kIoSlots - 1)];
        return s.page == (pa >> 12) && (pa & 0xFFF) - s.lo < s.hi - s.lo ? &s : nullptr;
    }
    IoSlot* io_slot_fill(IoSlot& s, uint32_t pa);  // a miss: the bus's answer
    // A kernel access to the unmapped window (kseg0 and kseg1), with the
    // physical address as translate() finds it: only there can the address
    // be a device's without a translation. The reference interpreter, the
    // oracle of the fast loops, keeps the bus's own way. (Inline: the
    // kernel's clock reads a device register through here at every tick.)
    bool io_direct(uint32_t va, uint32_t& pa) const {
        if ((va >> 30) != 2 || !splits_ || user_mode()) return false;
        pa = unmapped_data_pa(va);
        return true;
    }
    // unmapped_pa of a load or store.
    uint32_t unmapped_data_pa(uint32_t va) const { return c0_.xks01 ? va - 0x80000000u : va & 0x1FFFFFFFu; }
    bool fetch_slow(uint32_t& insn);
    // What a translation found out about the page.
    struct PageAttr {
        bool writable = true;  // stores may use the page cache
        bool cached = true;    // accesses go through the caches
    };
    // Translates; raises the exception and returns false on failure.
    bool translate(uint32_t va, Access acc, uint64_t& pa, PageAttr& attr);
    bool kseg0_cached() const { return (c0_.config0 & 7u) != kUncachedCca; }
    static constexpr uint32_t kUncachedCca = 2;
    uint64_t unmapped_pa(uint32_t va, bool fetch) const;  // 0x80000000-0xBFFFFFFF
    void address_error(uint32_t va, Access acc);
    void tlb_exception(uint32_t va, Access acc, bool refill, bool mod);
    void bus_error(uint32_t va, Access acc);
    void break_peer_link(const uint8_t* host);
    void break_peer_link_pa(uint64_t pa);

    // Instruction helpers
    void op_cop0(uint32_t w);
    void op_cache(uint32_t w);
    void tlb_write(int index);
    void tlb_read();
    void tlb_probe();
    void do_eret();
    void do_wait();
    void idle_loop_detected();
    inline void loop_back(uint32_t w);
    void loop_skip(LoopInfo& e, uintptr_t host, uint32_t w);
    void analyse_loop(LoopInfo& e, uintptr_t host, uint32_t w) const;
    bool cp0_usable();

    void reschedule_timer(uint64_t cycle);
    bool load_for_partial_store(uint32_t va, uint32_t& word);
    void set_unless_overflow(bool overflow, uint32_t& dst, const int32_t& v);
    void set_hilo(uint64_t v);
    void add_hilo(uint64_t v);

public:
    // Vector address for an offset (0x000 refill, 0x180 general, 0x200
    // interrupt) under the current BEV and relocation register.
    uint32_t exception_vector(uint32_t off) const;
    // Base address a relocation register value selects.
    static uint32_t reloc_base(uint32_t r);

private:

    CpuEnv& env_;
    const CpuConfig& cfg_;
    CoreRegs& core_;  // the environment's, read at every batch and time
    Cpu* peer_ = nullptr;
    int id_;
    Cp0 c0_;
    bool running_ = false;  // inside run()
    uint32_t lines_ = 0;    // set_lines
    bool splits_ = false;   // the batch running may go on past split_batch()
    // An interrupt this running thread takes at its next instruction boundary.
    bool interrupt_due() const {
        return (c0_.status & st::IE) && !(c0_.status & (st::EXL | st::ERL)) && irq_pending_enabled();
    }

    // LL/SC link
    bool llbit_ = false;
    // The other thread's llbit_, kept here by it (set_link), so that every
    // store tests a byte of its own thread rather than load the other's
    // address first.
    bool peer_linked_ = false;
    void set_link(bool on) {
        llbit_ = on;
        if (peer_) peer_->peer_linked_ = on;
    }
    uint8_t* ll_host_ = nullptr;  // RAM word of the link, or null for non-RAM
    uint64_t ll_pa_ = 0;

    // Count: count_at(t) = count_base_ + (t - count_epoch_) / 2
    uint64_t count_epoch_ = 0;
    uint32_t count_base_ = 0;
    uint64_t timer_event_ = 0;
    uint64_t timer_when_ = 0;  // where timer_event_ falls
    std::function<void()> timer_cb_ = [this] { timer_fired(); };
    uint32_t timer_kept_ = 0;  // timer_cb_ as the environment keeps it
    uint32_t linear_ram_ = 0;  // bytes of RAM at physical 0 (CpuEnv::linear_ram), at most kseg0's

    // Batch bookkeeping.
    uint64_t batch_start_ = 0, batch_end_ = 0;
    uint64_t icount_ = 0;
    uint64_t limit_ = 0;

    // Page caches: [user][read/write/fetch]. Fetches have their own: the
    // boot ROM window translates differently for them, and kernel code
    // leaves its page every few instructions.
    PageCache caches_[2][3];
    PageCache* rcache_ = &caches_[0][0];
    PageCache* wcache_ = &caches_[0][1];
    PageCache* xcache_ = &caches_[0][2];
    uint64_t fetch_key_ = 1ull << 32;  // virtual page (line under --cache-check) of the fetch window
    // The later instructions of the last block stepped through for want of
    // room in its batch ([step_from_, step_from_ + step_bytes_)): the fast
    // loop starts no block there.
    uint32_t step_from_ = 0, step_bytes_ = 0;
    // PC bits compared with fetch_key_: the page, or the line when every
    // line's fetch must reach the cache model.
    uint32_t fetch_mask_ = 0xFFFFF003u;
    CacheModel* cm_ = nullptr;  // --cache-check
    CodeCache* code_ = nullptr;  // decoded blocks, when the fast loop runs them
    JitBuffer* jit_ = nullptr;   // their translations, when asked for
    bool fetch_cached_ = true;  // the fetch window's page goes through the I-cache
    uintptr_t fetch_base_ = 0;
    bool erl_seen_ = true;
    bool cache_error_pending_ = false;
    bool nmi_pending_ = false;
    void take_nmi();
    uint32_t pending_cacheerr_ = 0;

    void take_cache_error();

    LoopInfo loops_[kLoopSlots];
};

}  // namespace sim
