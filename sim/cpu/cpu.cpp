#include "cpu/cpu.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "core/machine.h"
#include "soc/board.h"

namespace sim {

namespace {
constexpr uint64_t kNoFetch = 1ull << 32;  // a fetch key no PC can match

inline uint32_t rotr(uint32_t x, unsigned n) {
    n &= 31;
    return n ? (x >> n) | (x << (32 - n)) : x;
}
}  // namespace

Cpu::Cpu(Machine& m, int id) : m_(m), id_(id) { reset(); }

void Cpu::reset() {
    std::memset(gpr, 0, sizeof gpr);
    hi = lo = 0;
    status_ = st::BEV | st::ERL;
    cause_ = 0;
    epc_ = errorepc_ = badvaddr_ = 0;
    index_ = entrylo0_ = entrylo1_ = context_ = pagemask_ = entryhi_ = 0;
    compare_ = 0;
    config0_ = m_.config().config0;
    config7_ = 0;
    lladdr_ = userlocal_ = hwrena_ = taglo_ = datalo_ = taghi_ = errctl_ = desave_ = 0;
    lts_ = 0;
    xks01_ = false;
    timer_pending_ = false;
    llbit_ = false;
    ll_host_ = nullptr;
    waiting = dead = false;
    dead_why.clear();
    in_reset = false;
    if (timer_event_) m_.clock().cancel(timer_event_);
    timer_event_ = 0;
    count_base_ = 0;
    count_epoch_ = m_.clock().now();
    pc = 0xBFC00000;
    npc = pc + 4;
    in_ds = false;
    for (auto& mode : caches_)
        for (auto& c : mode) c.flush();
    mode_changed();
    erl_seen_ = true;
    // Compare = 0 with Count = 0: the first match is a full Count period away.
    reschedule_timer(m_.clock().now());
}

void Cpu::start_from_reset_vector() {
    reset();
    uint32_t r = m_.reloc(id_);
    pc = r ? reloc_base(r) : 0xBFC00000u;
    npc = pc + 4;
}

uint32_t Cpu::reloc_base(uint32_t r) {
    // Bit 11 selects a segment base (0x80000000 cached, 0xA0000000
    // uncached); otherwise the register holds the base address itself.
    return (r & 0x800) ? (r & 0xE0000000u) : (r & 0xFFFFF000u);
}

uint32_t Cpu::exception_vector(uint32_t off) const {
    uint32_t r = m_.reloc(id_);
    if (status_ & st::BEV) {
        // Boot vectors: refill +0x200, general +0x380, interrupt (IV) +0x400.
        uint32_t base = r ? reloc_base(r) : 0xBFC00000u;
        return base + off + 0x200;
    }
    if (!r) return 0x80000000u + off;
    // Relocated normal vectors sit 0x400 above the reset code. They are
    // reached through the cached window whatever segment the register
    // names, so that enabling XKS01 does not move them.
    return 0x80000000u | ((reloc_base(r) & 0x1FFFFFFFu) + 0x400 + off);
}

void Cpu::mode_changed() {
    int u = user_mode() ? 1 : 0;
    rcache_ = &caches_[u][0];
    wcache_ = &caches_[u][1];
    fetch_key_ = kNoFetch;
    bool erl = status_ & st::ERL;
    if (erl != erl_seen_) {
        // ERL unmaps kuseg: translations cached for kernel mode change.
        caches_[0][0].flush();
        caches_[0][1].flush();
        erl_seen_ = erl;
    }
}

void Cpu::flush_translations() {
    for (auto& mode : caches_)
        for (auto& c : mode) c.flush();
    fetch_key_ = kNoFetch;
}

void Cpu::drop_translations(uint32_t va_lo, uint32_t va_hi) {
    uint64_t pages = (uint64_t(va_hi) - va_lo + 1) >> 12;
    if (pages > 64) {
        flush_translations();
        return;
    }
    for (uint32_t vp = va_lo >> 12; vp <= (va_hi >> 12); ++vp)
        for (auto& mode : caches_)
            for (auto& c : mode) c.drop(vp);
    fetch_key_ = kNoFetch;
}

void Cpu::end_batch() {
    limit_ = icount_;
    m_.note_interrupt_change();
}

uint32_t Cpu::ip() const {
    return m_.sw_ip(id_) | m_.hw_ip() | (timer_pending_ ? 0x80u : 0u);
}

// ---------------------------------------------------------------- time

void Cpu::write_count(uint32_t v, uint64_t cycle) {
    count_base_ = v;
    count_epoch_ = cycle;
    reschedule_timer(cycle);
}

void Cpu::write_compare(uint32_t v, uint64_t cycle) {
    compare_ = v;
    timer_pending_ = false;
    reschedule_timer(cycle);
    m_.note_interrupt_change();
}

void Cpu::reschedule_timer(uint64_t cycle) {
    if (timer_event_) m_.clock().cancel(timer_event_);
    uint64_t elapsed = (cycle - count_epoch_) / 2;
    uint32_t cnt = static_cast<uint32_t>(count_base_ + elapsed);
    uint64_t delta = static_cast<uint32_t>(compare_ - cnt);
    if (delta == 0) delta = 1ull << 32;
    uint64_t when = count_epoch_ + 2 * (elapsed + delta);
    timer_event_ = m_.clock().schedule(when, [this] { timer_fired(); });
}

void Cpu::timer_fired() {
    timer_event_ = 0;
    timer_pending_ = true;
    m_.note_interrupt_change();
}

// ---------------------------------------------------------------- interrupts

void Cpu::service_interrupts() {
    if (in_reset || dead) return;
    uint32_t pend = ip() & (status_ >> 8) & 0xFF;
    if (waiting) {
        if (!pend) return;
        waiting = false;
    }
    if (pend && (status_ & st::IE) && !(status_ & (st::EXL | st::ERL))) {
        cur_pc_ = pc;
        cur_bd_ = in_ds;
        take_exception(exc::Int);
    }
}

namespace {
const char* exception_name(int code) {
    static const char* const kNames[] = {"Int", "Mod",  "TLBL", "TLBS", "AdEL", "AdES", "IBE",
                                         "DBE", "Sys",  "Bp",   "RI",   "CpU",  "Ov",   "Tr"};
    return code >= 0 && code < int(sizeof kNames / sizeof *kNames) ? kNames[code] : "?";
}
}  // namespace

void Cpu::take_exception(int code, int ce, bool refill) {
    if (status_ & st::ERL) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "TP%d: exception %d (%s) at 0x%08x while Status.ERL is set", id_, code,
                      exception_name(code), cur_pc_);
        m_.guest_fault(buf);
        end_batch();
        return;
    }
    uint32_t off = 0x180;
    if (!(status_ & st::EXL)) {
        epc_ = cur_bd_ ? cur_pc_ - 4 : cur_pc_;
        cause_ = cur_bd_ ? (cause_ | cause::BD) : (cause_ & ~cause::BD);
        if (refill) off = 0;
    }
    if (code == exc::Int && (cause_ & cause::IV)) off = 0x200;
    cause_ = (cause_ & ~(0x7Cu | (3u << cause::CE_SHIFT))) | (uint32_t(code) << cause::EXC_SHIFT) |
             (uint32_t(ce) << cause::CE_SHIFT);
    status_ |= st::EXL;
    uint32_t vec = exception_vector(off);
    if (m_.config().trace) m_.trace_exception(*this, code, vec);
    pc = vec;
    npc = vec + 4;
    in_ds = false;
    mode_changed();
    uint64_t pa;
    if (!debug_translate(vec, pa) || !m_.ram_ptr(pa)) {
        // No handler: typically an exception before the kernel replaced the
        // boot-time vectors, which point into the empty boot-ROM window.
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "TP%d: exception %d (%s) at 0x%08x%s, EPC 0x%08x, BadVAddr 0x%08x: no code at its "
                      "vector 0x%08x%s",
                      id_, code, exception_name(code), cur_pc_, cur_bd_ ? " (delay slot)" : "", epc_, badvaddr_,
                      vec, (status_ & st::BEV) ? " (Status.BEV: boot-time vectors)" : "");
        m_.guest_fault(buf);
        end_batch();
    }
}

void Cpu::address_error(uint32_t va, Access acc) {
    badvaddr_ = va;
    take_exception(acc == kStore ? exc::AdES : exc::AdEL);
}

void Cpu::tlb_exception(uint32_t va, Access acc, bool refill, bool mod) {
    badvaddr_ = va;
    context_ = (context_ & 0xFF800000u) | ((va >> 9) & 0x007FFFF0u);
    entryhi_ = (va & 0xFFFFE000u) | (entryhi_ & 0xFFu);
    take_exception(mod ? exc::Mod : (acc == kStore ? exc::TLBS : exc::TLBL), 0, refill);
}

void Cpu::bus_error(uint32_t va, Access acc) {
    if (acc == kFetch && (status_ & st::EXL)) {
        // The exception handler itself is missing: nothing can recover.
        char buf[128];
        std::snprintf(buf, sizeof buf, "TP%d: instruction fetch from nowhere at 0x%08x in exception context",
                      id_, va);
        m_.guest_fault(buf);
        end_batch();
        return;
    }
    take_exception(acc == kFetch ? exc::IBE : exc::DBE);
}

// ---------------------------------------------------------------- memory

bool Cpu::translate(uint32_t va, Access acc, uint64_t& pa, bool& writable) {
    writable = true;
    if (user_mode()) {
        if (va >= 0x80000000u) {
            address_error(va, acc);
            return false;
        }
    } else if (va >= 0x80000000u && va < 0xC0000000u) {
        pa = xks01_ ? va - 0x80000000u : va & 0x1FFFFFFFu;
        return true;
    } else if (va < 0x80000000u && (status_ & st::ERL)) {
        pa = va;
        return true;
    }
    int i = m_.tlb().find(va, entryhi_ & 0xFF);
    if (i < 0) {
        tlb_exception(va, acc, true, false);
        return false;
    }
    const TlbEntry& e = m_.tlb().e[i];
    uint32_t ob = e.odd_bit();
    uint32_t lo = e.lo[(va & ob) ? 1 : 0];
    if (!(lo & 2)) {
        tlb_exception(va, acc, false, false);
        return false;
    }
    if (!(lo & 4)) {
        if (acc == kStore) {
            tlb_exception(va, acc, false, true);
            return false;
        }
        writable = false;
    }
    uint64_t base = uint64_t((lo >> 6) & 0xFFFFFF) << 12;
    pa = (base & ~uint64_t(ob - 1)) | (va & (ob - 1));
    return true;
}

bool Cpu::debug_translate(uint32_t va, uint64_t& pa) const {
    if (va >= 0x80000000u && va < 0xC0000000u) {
        pa = xks01_ ? va - 0x80000000u : va & 0x1FFFFFFFu;
        return true;
    }
    if (va < 0x80000000u && (status_ & st::ERL)) {
        pa = va;
        return true;
    }
    int i = m_.tlb().find(va, entryhi_ & 0xFF);
    if (i < 0) return false;
    const TlbEntry& e = m_.tlb().e[i];
    uint32_t ob = e.odd_bit();
    uint32_t lo = e.lo[(va & ob) ? 1 : 0];
    if (!(lo & 2)) return false;
    uint64_t base = uint64_t((lo >> 6) & 0xFFFFFF) << 12;
    pa = (base & ~uint64_t(ob - 1)) | (va & (ob - 1));
    return true;
}

void Cpu::break_peer_link(const uint8_t* host) {
    auto word = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(host) & ~uintptr_t(3));
    if (peer_->ll_host_ == word) peer_->llbit_ = false;
}

template <typename T>
inline bool Cpu::load(uint32_t va, T& out) {
    if (sizeof(T) > 1 && (va & (sizeof(T) - 1))) {
        address_error(va, kLoad);
        return false;
    }
    const PageCache::Entry& e = rcache_->e[(va >> 12) & (PageCache::kSize - 1)];
    if (e.tag == (va >> 12)) {
        std::memcpy(&out, reinterpret_cast<const void*>(e.base + va), sizeof(T));
        return true;
    }
    uint32_t v;
    if (!load_slow(va, sizeof(T), v)) return false;
    out = static_cast<T>(v);
    return true;
}

template <typename T>
inline bool Cpu::store(uint32_t va, T v) {
    if (sizeof(T) > 1 && (va & (sizeof(T) - 1))) {
        address_error(va, kStore);
        return false;
    }
    const PageCache::Entry& e = wcache_->e[(va >> 12) & (PageCache::kSize - 1)];
    if (e.tag == (va >> 12)) {
        auto h = reinterpret_cast<uint8_t*>(e.base + va);
        std::memcpy(h, &v, sizeof(T));
        if (peer_->llbit_) break_peer_link(h);
        return true;
    }
    return store_slow(va, sizeof(T), v);
}

__attribute__((noinline)) bool Cpu::load_slow(uint32_t va, int size, uint32_t& out) {
    uint64_t pa;
    bool writable;
    if (!translate(va, kLoad, pa, writable)) return false;
    if (uint8_t* h = m_.ram_ptr(pa)) {
        rcache_->fill(va >> 12, m_.ram_ptr(pa & ~0xFFFull));
        out = 0;
        std::memcpy(&out, h, size);
        return true;
    }
    end_batch();  // a device access can change interrupt lines
    if (!m_.io_read(pa, size, out)) {
        bus_error(va, kLoad);
        return false;
    }
    return true;
}

__attribute__((noinline)) bool Cpu::store_slow(uint32_t va, int size, uint32_t v) {
    uint64_t pa;
    bool writable;
    if (!translate(va, kStore, pa, writable)) return false;
    if (uint8_t* h = m_.ram_ptr(pa)) {
        wcache_->fill(va >> 12, m_.ram_ptr(pa & ~0xFFFull));
        std::memcpy(h, &v, size);
        if (peer_->llbit_) break_peer_link(h);
        return true;
    }
    end_batch();
    if (!m_.io_write(pa, size, v)) {
        bus_error(va, kStore);
        return false;
    }
    return true;
}

__attribute__((noinline)) bool Cpu::fetch_slow(uint32_t& insn) {
    if (pc & 3) {
        address_error(pc, kFetch);
        return false;
    }
    if (pc == kFirmwareEntry && !user_mode() && m_.firmware_call(*this)) {
        end_batch();
        return false;
    }
    uint64_t pa;
    bool writable;
    if (!translate(pc, kFetch, pa, writable)) return false;
    uint8_t* h = m_.ram_ptr(pa);
    if (!h) {
        bus_error(pc, kFetch);
        return false;
    }
    fetch_key_ = pc & 0xFFFFF000u;
    fetch_base_ = reinterpret_cast<uintptr_t>(m_.ram_ptr(pa & ~0xFFFull)) - fetch_key_;
    std::memcpy(&insn, h, 4);
    return true;
}

// ---------------------------------------------------------------- CP0

bool Cpu::cp0_usable() {
    if (user_mode() && !(status_ & st::CU0)) {
        take_exception(exc::CpU, 0);
        return false;
    }
    return true;
}

uint32_t Cpu::read_cp0(int reg, int sel) {
    const MachineConfig& cfg = m_.config();
    CoreRegs& core = m_.core();
    switch (reg * 8 + sel) {
    case 0 * 8: return index_;
    case 1 * 8: return m_.random_index(now());
    case 2 * 8: return entrylo0_;
    case 3 * 8: return entrylo1_;
    case 4 * 8: return context_;
    case 4 * 8 + 2: return userlocal_;
    case 5 * 8: return pagemask_;
    case 6 * 8: return m_.tlb().wired;
    case 7 * 8: return hwrena_;
    case 8 * 8: return badvaddr_;
    case 9 * 8: return count_at(now());
    case 10 * 8: return entryhi_;
    case 11 * 8: return compare_;
    case 12 * 8: return status_;
    case 13 * 8: return (cause_ & ~0xFF00u) | (ip() << 8);
    case 14 * 8: return epc_;
    case 15 * 8: return cfg.prid;
    case 16 * 8: return config0_;
    case 16 * 8 + 1: return cfg.config1;
    case 16 * 8 + 7: return config7_;
    case 17 * 8: return lladdr_;
    case 22 * 8 + 0: return core.cfg0;
    case 22 * 8 + 1: return core.route;
    case 22 * 8 + 2: return core.tctl;
    case 22 * 8 + 3: return (id_ ? 0x80000000u : 0u) | lts_;
    case 22 * 8 + 4: return core.sel4;
    case 22 * 8 + 5: return core.sel5;
    case 22 * 8 + 6: return core.cbr;
    case 22 * 8 + 7: return core.sel7;
    case 26 * 8: return errctl_;
    case 28 * 8: return taglo_;
    case 28 * 8 + 1: return datalo_;
    case 29 * 8: return taghi_;
    case 30 * 8: return errorepc_;
    case 31 * 8: return desave_;
    default: return 0;
    }
}

void Cpu::write_cp0(int reg, int sel, uint32_t v) {
    CoreRegs& core = m_.core();
    switch (reg * 8 + sel) {
    case 0 * 8: index_ = v & 0x1F; break;
    case 2 * 8: entrylo0_ = v & 0x3FFFFFFFu; break;
    case 3 * 8: entrylo1_ = v & 0x3FFFFFFFu; break;
    case 4 * 8: context_ = (context_ & 0x007FFFF0u) | (v & 0xFF800000u); break;
    case 4 * 8 + 2: userlocal_ = v; break;
    case 5 * 8: pagemask_ = v & 0x1FFFE000u; break;
    case 6 * 8: m_.tlb().wired = v & 0x1F; break;
    case 7 * 8: hwrena_ = v; break;
    case 9 * 8: write_count(v, now()); break;
    case 10 * 8: {
        uint32_t nv = v & 0xFFFFE0FFu;
        if ((nv ^ entryhi_) & 0xFF) flush_translations();
        entryhi_ = nv;
        break;
    }
    case 11 * 8: write_compare(v, now()); end_batch(); break;
    case 12 * 8:
        status_ = (status_ & ~st::kWritable) | (v & st::kWritable);
        mode_changed();
        end_batch();
        break;
    case 13 * 8:
        cause_ = (cause_ & ~cause::IV) | (v & cause::IV);
        m_.write_sw_ip(id_, (v >> 8) & 3);
        end_batch();
        break;
    case 14 * 8: epc_ = v; break;
    case 16 * 8: config0_ = (config0_ & ~7u) | (v & 7u); break;
    case 16 * 8 + 7: config7_ = v; break;
    case 22 * 8 + 0: core.cfg0 = v | (1u << 6); break;
    case 22 * 8 + 1: core.route = v; m_.note_interrupt_change(); end_batch(); break;
    case 22 * 8 + 2: m_.write_thread_control(v); end_batch(); break;
    case 22 * 8 + 3: {
        lts_ = v & 0x7FFFFFFFu;
        bool x = ((v >> 4) & 0x1FF) == 0x120;
        if (x != xks01_) {
            xks01_ = x;
            flush_translations();
        }
        break;
    }
    case 22 * 8 + 4: core.sel4 = v; break;
    case 22 * 8 + 5: core.sel5 = v; break;
    case 22 * 8 + 6: core.cbr = v; break;
    case 22 * 8 + 7: core.sel7 = v; break;
    case 26 * 8: errctl_ = v; break;
    case 28 * 8: taglo_ = v; break;
    case 28 * 8 + 1: datalo_ = v; break;
    case 29 * 8: taghi_ = v; break;
    case 30 * 8: errorepc_ = v; break;
    case 31 * 8: desave_ = v; break;
    default: break;  // read-only or absent
    }
}

void Cpu::tlb_write(int i) {
    i &= Tlb::kEntries - 1;
    TlbEntry old = m_.tlb().e[i];
    TlbEntry& e = m_.tlb().e[i];
    e.mask = pagemask_ & 0x1FFFE000u;
    e.vpn2 = entryhi_ & ~(e.mask | 0x1FFFu);
    e.asid = entryhi_ & 0xFF;
    e.g = entrylo0_ & entrylo1_ & 1;
    e.lo[0] = entrylo0_ & 0x3FFFFFFEu;
    e.lo[1] = entrylo1_ & 0x3FFFFFFEu;
    m_.tlb_changed(old);
}

void Cpu::tlb_read() {
    const TlbEntry& e = m_.tlb().e[index_ & (Tlb::kEntries - 1)];
    uint32_t nv = e.vpn2 | e.asid;
    if ((nv ^ entryhi_) & 0xFF) flush_translations();
    entryhi_ = nv;
    pagemask_ = e.mask;
    entrylo0_ = e.lo[0] | (e.g ? 1 : 0);
    entrylo1_ = e.lo[1] | (e.g ? 1 : 0);
}

void Cpu::tlb_probe() {
    int i = m_.tlb().find(entryhi_ & 0xFFFFE000u, entryhi_ & 0xFF);
    index_ = i >= 0 ? uint32_t(i) : 0x80000000u;
}

void Cpu::do_eret() {
    if (status_ & st::ERL) {
        pc = errorepc_;
        status_ &= ~st::ERL;
    } else {
        pc = epc_;
        status_ &= ~st::EXL;
    }
    npc = pc + 4;
    in_ds = false;
    llbit_ = false;
    mode_changed();
    end_batch();
}

void Cpu::do_wait() {
    if (!(status_ & st::IM)) {
        dead = true;
        dead_why = "WAIT with every interrupt line masked";
    } else {
        waiting = true;
    }
    end_batch();
}

void Cpu::idle_loop_detected() {
    // `b .` with a nop in its slot: nothing changes until an interrupt, so
    // the thread idles like WAIT (or is dead when none can be taken).
    pc = cur_pc_;
    npc = pc + 4;
    in_ds = false;
    if ((status_ & st::IE) && !(status_ & (st::EXL | st::ERL)) && (status_ & st::IM)) {
        waiting = true;
    } else {
        dead = true;
        dead_why = "branch-to-self loop with interrupts disabled";
    }
    end_batch();
}

// ---------------------------------------------------------------- count-down loops
//
// Busy-wait loops (delays, the firmware console drain) spin billions of
// times through a few instructions that only step one register. A pure
// loop is a short backward branch on that register whose body holds only
// nops, SYNC and the step, and whose delay slot is the step, a nop or an
// instruction that recomputes a register nothing in the loop reads. Its
// remaining iterations change nothing but the register and time, so they
// run in one step, never past the end of the batch: interrupts, events
// and the other thread see exactly the run they would have seen.

namespace {

bool is_nop(uint32_t w) { return w == 0 || w == 0x40 || w == 0xC0; }  // nop, ssnop, ehb
bool is_sync(uint32_t w) { return (w & 0xFC00003Fu) == 0x0000000Fu; }

// A register-only instruction without side effects: its destination and
// sources (0 when unused). False for anything else.
bool pure_alu(uint32_t w, uint32_t& dst, uint32_t& s1, uint32_t& s2) {
    const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
    s1 = s2 = 0;
    switch (w >> 26) {
    case 0x00:
        switch (w & 0x3F) {
        case 0x00: case 0x02: case 0x03:                      // shifts by sa
            dst = rd; s1 = rt; return true;
        case 0x04: case 0x06: case 0x07:                      // shifts by rs
        case 0x21: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27: case 0x2A: case 0x2B:
            dst = rd; s1 = rs; s2 = rt; return true;
        default: return false;
        }
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E:  // ADDIU .. XORI
        dst = rt; s1 = rs; return true;
    case 0x0F: dst = rt; return true;                          // LUI
    default: return false;
    }
}

}  // namespace

void Cpu::analyse_loop(LoopInfo& e, uintptr_t host, uint32_t w) const {
    e = LoopInfo{};
    e.host = host;
    e.word = w;
    if (!m_.config().loop_skip) return;
    const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    const uint32_t body = uint32_t(-1 - int32_t(int16_t(w)));  // instructions between target and branch
    const uint32_t len = body + 2;
    // The whole loop in the branch's page, so one fetch window holds it.
    const uint32_t off = cur_pc_ & 0xFFF;
    if (body > 8 || off < body * 4 || off + 4 > 0xFFC) return;
    uint32_t code[LoopInfo::kMaxLen];
    std::memcpy(code, reinterpret_cast<const void*>(host - body * 4), len * 4);

    // Condition: not equal to a register, or a sign test (exit values
    // below are for a step of -1 / +1).
    enum { kNe, kGtz, kLez, kLtz, kGez } kind;
    switch (w >> 26) {
    case 0x05: kind = kNe; break;
    case 0x06: kind = kLez; break;
    case 0x07: kind = kGtz; break;
    case 0x01: kind = rt == 0 ? kLtz : kGez; break;
    default: return;
    }
    if (kind != kNe && (w >> 26) != 0x01 && rt != 0) return;
    if ((w >> 26) == 0x01 && rt > 1) return;

    // Exactly one step, on a register the branch tests.
    int step_at = -1;
    uint32_t counter = 0;
    int8_t step = 0;
    for (uint32_t i = 0; i < len; ++i) {
        if (i == body) continue;  // the branch
        uint32_t c = code[i];
        uint32_t r = (c >> 21) & 31;
        bool tested = r == rs || (kind == kNe && r == rt);
        if ((c >> 26) == 0x09 && r != 0 && ((c >> 16) & 31) == r && tested &&
            ((c & 0xFFFF) == 0xFFFF || (c & 0xFFFF) == 1)) {
            if (step_at >= 0) return;
            step_at = int(i);
            counter = r;
            step = (c & 0xFFFF) == 1 ? 1 : -1;
        }
    }
    if (step_at < 0) return;
    uint32_t cmp = 0, exit_bias = 0;
    if (kind == kNe) {
        cmp = counter == rs ? rt : rs;
        if (cmp == counter) return;
    } else {
        static constexpr uint32_t kExit[4][2] = {
            {0x00000000u, 0x80000000u},  // > 0
            {0x7FFFFFFFu, 0x00000001u},  // <= 0
            {0x7FFFFFFFu, 0x00000000u},  // < 0
            {0xFFFFFFFFu, 0x80000000u},  // >= 0
        };
        exit_bias = kExit[kind - kGtz][step > 0];
    }

    // The body: nops and SYNC besides the step.
    for (uint32_t i = 0; i < body; ++i)
        if (int(i) != step_at && !is_nop(code[i]) && !is_sync(code[i])) return;
    // The slot: also an instruction that recomputes a register nothing in
    // the loop reads from values the loop never changes.
    uint32_t slot = code[body + 1];
    if (int(body + 1) != step_at && !is_nop(slot) && !is_sync(slot)) {
        uint32_t d, s1, s2;
        if (!pure_alu(slot, d, s1, s2)) return;
        if (d != 0 && (d == counter || d == cmp || d == s1 || d == s2 || s1 == counter || s2 == counter))
            return;
    }

    e.pure = true;
    e.len = uint8_t(len);
    e.counter = uint8_t(counter);
    e.cmp = uint8_t(cmp);
    e.step = step;
    e.exit_bias = exit_bias;
    std::memcpy(e.code, code, len * 4);
}

// Called after a taken short backward branch, with its delay slot next:
// each further iteration runs the slot, the body and the branch again.
inline void Cpu::loop_back(uint32_t w) {
    const uintptr_t host = fetch_base_ + cur_pc_;
    LoopInfo& e = loops_[(cur_pc_ >> 2) & (kLoopSlots - 1)];
    if (e.host == host && e.word == w && !e.pure) return;
    loop_skip(e, host, w);
}

__attribute__((noinline)) void Cpu::loop_skip(LoopInfo& e, uintptr_t host, uint32_t w) {
    if (e.host != host || e.word != w) analyse_loop(e, host, w);
    if (!e.pure) return;
    const uint32_t len = e.len;
    // Leave the next slot to the interpreter (it sets the slot's register
    // as the skipped iterations would have), and stay inside the batch.
    const uint64_t room = limit_ - icount_;
    if (room <= len) return;
    const uintptr_t target = host - (len - 2) * 4;
    if (std::memcmp(reinterpret_cast<const void*>(target), e.code, len * 4) != 0) {
        analyse_loop(e, host, w);  // the code changed under the cached verdict
        if (!e.pure) return;
    }
    const uint32_t x = gpr[e.counter];
    const uint32_t exit = gpr[e.cmp] + e.exit_bias;
    // Iterations until the branch sees the exit value; the branch just
    // taken did not, so this is at least 1 and the ones before it loop.
    const uint32_t dist = e.step < 0 ? x - exit : exit - x;
    const uint64_t n = std::min<uint64_t>(uint64_t(dist) - 1, (room - 1) / len);
    if (dist == 0 || n == 0) return;
    gpr[e.counter] = x + uint32_t(n) * uint32_t(int32_t(e.step));
    icount_ += n * len;
    loop_skipped += n * len;
    // The fault report's last PCs as the iterations would have left them:
    // slot, target .. branch, over and over.
    const uint32_t branch_pc = cur_pc_;
    const uint64_t total = n * len, keep = std::min<uint64_t>(total, kRing);
    uint32_t k = uint32_t((total - keep) % len);
    for (uint64_t i = 0; i < keep; ++i) {
        ring_[ring_pos_++ & (kRing - 1)] = k == 0 ? branch_pc + 4 : branch_pc - (len - 1 - k) * 4;
        if (++k == len) k = 0;
    }
}

void Cpu::op_cop0(uint32_t w) {
    if (!cp0_usable()) return;
    int rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sel = w & 7;
    switch (rs) {
    case 0x00: gpr[rt] = read_cp0(rd, sel); return;
    case 0x04: write_cp0(rd, sel, gpr[rt]); return;
    case 0x0B:
        if (m_.config().isa_r2 && rd == 12 && (w & 0x7DF) == 0) {
            uint32_t old = status_;
            if (w & 0x20) status_ |= st::IE;
            else status_ &= ~st::IE;
            gpr[rt] = old;
            end_batch();
            return;
        }
        break;
    default:
        if (rs & 0x10) {
            switch (w & 0x3F) {
            case 0x01: tlb_read(); return;
            case 0x02: tlb_write(index_); return;
            case 0x06: tlb_write(m_.random_index(now())); return;
            case 0x08: tlb_probe(); return;
            case 0x18: do_eret(); return;
            case 0x20: do_wait(); return;
            default: break;
            }
        }
        break;
    }
    take_exception(exc::RI);
}

void Cpu::op_cache(uint32_t w) {
    if (!cp0_usable()) return;
    uint32_t op = (w >> 16) & 31;
    if ((op >> 2) >= 4) {
        // Hit operations look the address up like a load would.
        uint32_t va = gpr[(w >> 21) & 31] + static_cast<uint32_t>(static_cast<int16_t>(w));
        uint64_t pa;
        bool writable;
        translate(va, kLoad, pa, writable);
    }
}

// ---------------------------------------------------------------- interpreter

uint64_t Cpu::run(uint64_t limit, uint64_t now) {
    batch_start_ = now;
    uint64_t n = (m_.config().trace || !m_.breakpoints.empty()) ? run_loop<true>(limit) : run_loop<false>(limit);
    instructions += n;
    return n;
}

inline void Cpu::set_unless_overflow(bool overflow, uint32_t& dst, const int32_t& v) {
    if (overflow) take_exception(exc::Ov);
    else dst = uint32_t(v);
}

inline void Cpu::set_hilo(uint64_t v) {
    lo = uint32_t(v);
    hi = uint32_t(v >> 32);
}

inline void Cpu::add_hilo(uint64_t v) { set_hilo(((uint64_t(hi) << 32) | lo) + v); }

template <bool kSlow>
uint64_t Cpu::run_loop(uint64_t limit) {
    icount_ = 0;
    limit_ = limit;
    const bool r2 = m_.config().isa_r2;
    while (icount_ < limit_) {
        if (kSlow && !m_.breakpoints.empty()) {
            // The instruction a resumed thread stands on runs once before
            // its breakpoint can stop it again.
            if (!bp_skip && m_.breakpoints.count(pc)) {
                m_.stop_requested = true;
                m_.stop_cpu = id_;
                break;
            }
            bp_skip = false;
        }
        ++icount_;
        cur_pc_ = pc;
        cur_bd_ = in_ds;
        ring_[ring_pos_++ & (kRing - 1)] = pc;
        uint32_t w;
        if ((pc & 0xFFFFF003u) == fetch_key_) {
            std::memcpy(&w, reinterpret_cast<const void*>(fetch_base_ + pc), 4);
        } else if (!fetch_slow(w)) {
            continue;
        }
        if (kSlow && m_.config().trace && pc >= m_.config().trace_lo && pc <= m_.config().trace_hi)
            std::fprintf(m_.config().trace, "%" PRIu64 " tp%d %08x: %08x\n", now(), id_, pc, w);
        pc = npc;
        npc += 4;
        in_ds = false;

        const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
        const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w)));
        const uint32_t uimm = w & 0xFFFF;
        uint32_t* const r = gpr;

#define BRANCH(cond)                                    \
    do {                                                \
        if (cond) npc = cur_pc_ + 4 + (simm << 2);      \
        in_ds = true;                                   \
    } while (0)
#define BRANCH_LIKELY(cond)                             \
    do {                                                \
        if (cond) {                                     \
            npc = cur_pc_ + 4 + (simm << 2);            \
            in_ds = true;                               \
        } else {                                        \
            pc = cur_pc_ + 8;                           \
            npc = pc + 4;                               \
        }                                               \
    } while (0)
// Conditional branches that can close a count-down loop.
#define BRANCH_LOOP(cond)                               \
    do {                                                \
        if (cond) {                                     \
            npc = cur_pc_ + 4 + (simm << 2);            \
            if (!kSlow && simm + 9u < 9u) loop_back(w); \
        }                                               \
        in_ds = true;                                   \
    } while (0)
#define TRAP_IF(cond)                                   \
    do {                                                \
        if (cond) take_exception(exc::Tr);              \
    } while (0)

        switch (w >> 26) {
        case 0x00:  // SPECIAL
            switch (w & 0x3F) {
            case 0x00: r[rd] = r[rt] << sa; break;
            case 0x01: take_exception(exc::CpU, 1); break;  // MOVF/MOVT: no FPU
            case 0x02: r[rd] = (r2 && (rs & 1)) ? rotr(r[rt], sa) : r[rt] >> sa; break;
            case 0x03: r[rd] = static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> sa); break;
            case 0x04: r[rd] = r[rt] << (r[rs] & 31); break;
            case 0x06: r[rd] = (r2 && (sa & 1)) ? rotr(r[rt], r[rs]) : r[rt] >> (r[rs] & 31); break;
            case 0x07: r[rd] = static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> (r[rs] & 31)); break;
            case 0x08: npc = r[rs]; in_ds = true; break;
            case 0x09: {
                uint32_t t = r[rs];
                r[rd] = cur_pc_ + 8;
                npc = t;
                in_ds = true;
                break;
            }
            case 0x0A: if (r[rt] == 0) r[rd] = r[rs]; break;
            case 0x0B: if (r[rt] != 0) r[rd] = r[rs]; break;
            case 0x0C: take_exception(exc::Sys); break;
            case 0x0D: take_exception(exc::Bp); break;
            case 0x0F: break;  // SYNC: this machine is sequentially consistent
            case 0x10: r[rd] = hi; break;
            case 0x11: hi = r[rs]; break;
            case 0x12: r[rd] = lo; break;
            case 0x13: lo = r[rs]; break;
            case 0x18: set_hilo(uint64_t(int64_t(int32_t(r[rs])) * int32_t(r[rt]))); break;
            case 0x19: set_hilo(uint64_t(r[rs]) * r[rt]); break;
            case 0x1A: {
                int32_t a = int32_t(r[rs]), b = int32_t(r[rt]);
                if (b == 0) break;  // result undefined; leave HI/LO
                if (a == INT32_MIN && b == -1) {
                    lo = uint32_t(a);
                    hi = 0;
                } else {
                    lo = uint32_t(a / b);
                    hi = uint32_t(a % b);
                }
                break;
            }
            case 0x1B:
                if (r[rt]) {
                    lo = r[rs] / r[rt];
                    hi = r[rs] % r[rt];
                }
                break;
            case 0x20: { int32_t s; set_unless_overflow(__builtin_add_overflow(int32_t(r[rs]), int32_t(r[rt]), &s), r[rd], s); break; }
            case 0x21: r[rd] = r[rs] + r[rt]; break;
            case 0x22: { int32_t s; set_unless_overflow(__builtin_sub_overflow(int32_t(r[rs]), int32_t(r[rt]), &s), r[rd], s); break; }
            case 0x23: r[rd] = r[rs] - r[rt]; break;
            case 0x24: r[rd] = r[rs] & r[rt]; break;
            case 0x25: r[rd] = r[rs] | r[rt]; break;
            case 0x26: r[rd] = r[rs] ^ r[rt]; break;
            case 0x27: r[rd] = ~(r[rs] | r[rt]); break;
            case 0x2A: r[rd] = int32_t(r[rs]) < int32_t(r[rt]); break;
            case 0x2B: r[rd] = r[rs] < r[rt]; break;
            case 0x30: TRAP_IF(int32_t(r[rs]) >= int32_t(r[rt])); break;
            case 0x31: TRAP_IF(r[rs] >= r[rt]); break;
            case 0x32: TRAP_IF(int32_t(r[rs]) < int32_t(r[rt])); break;
            case 0x33: TRAP_IF(r[rs] < r[rt]); break;
            case 0x34: TRAP_IF(r[rs] == r[rt]); break;
            case 0x36: TRAP_IF(r[rs] != r[rt]); break;
            default: take_exception(exc::RI); break;
            }
            break;

        case 0x01:  // REGIMM
            switch (rt) {
            case 0x00: BRANCH_LOOP(int32_t(r[rs]) < 0); break;
            case 0x01: BRANCH_LOOP(int32_t(r[rs]) >= 0); break;
            case 0x02: BRANCH_LIKELY(int32_t(r[rs]) < 0); break;
            case 0x03: BRANCH_LIKELY(int32_t(r[rs]) >= 0); break;
            case 0x08: TRAP_IF(int32_t(r[rs]) >= int32_t(simm)); break;
            case 0x09: TRAP_IF(r[rs] >= simm); break;
            case 0x0A: TRAP_IF(int32_t(r[rs]) < int32_t(simm)); break;
            case 0x0B: TRAP_IF(r[rs] < simm); break;
            case 0x0C: TRAP_IF(r[rs] == simm); break;
            case 0x0E: TRAP_IF(r[rs] != simm); break;
            case 0x10: { bool c = int32_t(r[rs]) < 0; r[31] = cur_pc_ + 8; BRANCH(c); break; }
            case 0x11: { bool c = int32_t(r[rs]) >= 0; r[31] = cur_pc_ + 8; BRANCH(c); break; }
            case 0x12: { bool c = int32_t(r[rs]) < 0; r[31] = cur_pc_ + 8; BRANCH_LIKELY(c); break; }
            case 0x13: { bool c = int32_t(r[rs]) >= 0; r[31] = cur_pc_ + 8; BRANCH_LIKELY(c); break; }
            case 0x1F:
                if (r2) break;  // SYNCI: no caches to synchronise
                take_exception(exc::RI);
                break;
            default: take_exception(exc::RI); break;
            }
            break;

        // J/JAL: the region is the delay slot's, which differs from the
        // jump's own in the last word of a region.
        case 0x02: npc = ((cur_pc_ + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2); in_ds = true; break;
        case 0x03:
            r[31] = cur_pc_ + 8;
            npc = ((cur_pc_ + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
            in_ds = true;
            break;
        case 0x04:
            if (w == 0x1000FFFFu) {  // b . : idle or dead unless the slot does work
                uint32_t slot = 1;
                if (((cur_pc_ + 4) & 0xFFFFF003u) == fetch_key_)
                    std::memcpy(&slot, reinterpret_cast<const void*>(fetch_base_ + cur_pc_ + 4), 4);
                if (slot == 0) {
                    idle_loop_detected();
                    break;
                }
            }
            BRANCH(r[rs] == r[rt]);
            break;
        case 0x05: BRANCH_LOOP(r[rs] != r[rt]); break;
        case 0x06: BRANCH_LOOP(int32_t(r[rs]) <= 0); break;
        case 0x07: BRANCH_LOOP(int32_t(r[rs]) > 0); break;
        case 0x08: { int32_t s; set_unless_overflow(__builtin_add_overflow(int32_t(r[rs]), int32_t(simm), &s), r[rt], s); break; }
        case 0x09: r[rt] = r[rs] + simm; break;
        case 0x0A: r[rt] = int32_t(r[rs]) < int32_t(simm); break;
        case 0x0B: r[rt] = r[rs] < simm; break;
        case 0x0C: r[rt] = r[rs] & uimm; break;
        case 0x0D: r[rt] = r[rs] | uimm; break;
        case 0x0E: r[rt] = r[rs] ^ uimm; break;
        case 0x0F: r[rt] = uimm << 16; break;
        case 0x10: op_cop0(w); break;
        case 0x11:  // COP1: no FPU
        case 0x13:  // COP1X
        case 0x31:  // LWC1
        case 0x35:  // LDC1
        case 0x39:  // SWC1
        case 0x3D:  // SDC1
            take_exception(exc::CpU, 1);
            break;
        case 0x12:  // COP2 and its loads/stores: no coprocessor 2
        case 0x32:
        case 0x36:
        case 0x3A:
        case 0x3E:
            take_exception(exc::CpU, 2);
            break;
        case 0x14: BRANCH_LIKELY(r[rs] == r[rt]); break;
        case 0x15: BRANCH_LIKELY(r[rs] != r[rt]); break;
        case 0x16: BRANCH_LIKELY(int32_t(r[rs]) <= 0); break;
        case 0x17: BRANCH_LIKELY(int32_t(r[rs]) > 0); break;
        case 0x1C:  // SPECIAL2
            switch (w & 0x3F) {
            case 0x00: add_hilo(uint64_t(int64_t(int32_t(r[rs])) * int32_t(r[rt]))); break;
            case 0x01: add_hilo(uint64_t(r[rs]) * r[rt]); break;
            case 0x02: r[rd] = uint32_t(int32_t(r[rs]) * int64_t(int32_t(r[rt]))); break;
            case 0x04: add_hilo(0 - uint64_t(int64_t(int32_t(r[rs])) * int32_t(r[rt]))); break;
            case 0x05: add_hilo(0 - uint64_t(r[rs]) * r[rt]); break;
            case 0x20: r[rd] = r[rs] ? __builtin_clz(r[rs]) : 32; break;
            case 0x21: r[rd] = ~r[rs] ? __builtin_clz(~r[rs]) : 32; break;
            default: take_exception(exc::RI); break;
            }
            break;
        case 0x1F:  // SPECIAL3: release 2 only; RDHWR always traps
            if (!r2) {
                take_exception(exc::RI);
                break;
            }
            switch (w & 0x3F) {
            case 0x00: {  // EXT
                uint32_t size = rd + 1;
                uint32_t v = r[rs] >> sa;
                r[rt] = size >= 32 ? v : v & ((1u << size) - 1);
                break;
            }
            case 0x04: {  // INS
                if (rd < sa) break;
                uint32_t size = rd - sa + 1;
                uint32_t mask = (size >= 32 ? 0xFFFFFFFFu : ((1u << size) - 1)) << sa;
                r[rt] = (r[rt] & ~mask) | ((r[rs] << sa) & mask);
                break;
            }
            case 0x20:
                switch (sa) {
                case 0x02: r[rd] = ((r[rt] & 0x00FF00FFu) << 8) | ((r[rt] >> 8) & 0x00FF00FFu); break;
                case 0x10: r[rd] = uint32_t(int32_t(int8_t(r[rt]))); break;
                case 0x18: r[rd] = uint32_t(int32_t(int16_t(r[rt]))); break;
                default: take_exception(exc::RI); break;
                }
                break;
            default: take_exception(exc::RI); break;
            }
            break;

        case 0x20: { int8_t v; if (load(r[rs] + simm, v)) r[rt] = uint32_t(int32_t(v)); break; }
        case 0x21: { int16_t v; if (load(r[rs] + simm, v)) r[rt] = uint32_t(int32_t(v)); break; }
        case 0x23: { uint32_t v; if (load(r[rs] + simm, v)) r[rt] = v; break; }
        case 0x24: { uint8_t v; if (load(r[rs] + simm, v)) r[rt] = v; break; }
        case 0x25: { uint16_t v; if (load(r[rs] + simm, v)) r[rt] = v; break; }
        case 0x22:    // LWL
        case 0x26: {  // LWR
            uint32_t va = r[rs] + simm;
            uint32_t word;
            // The aligned word; exceptions report the unaligned address.
            const PageCache::Entry& e = rcache_->e[(va >> 12) & (PageCache::kSize - 1)];
            if (e.tag == (va >> 12)) {
                std::memcpy(&word, reinterpret_cast<const void*>(e.base + (va & ~3u)), 4);
            } else if (!load_slow(va & ~3u, 4, word)) {
                if (badvaddr_ == (va & ~3u)) badvaddr_ = va;
                break;
            }
            uint32_t b = va & 3;
            if ((w >> 26) == 0x22) {
                uint32_t sh = 8 * (3 - b);
                r[rt] = (word << sh) | (sh ? (r[rt] & ((1u << sh) - 1)) : 0);
            } else {
                uint32_t sh = 8 * b;
                r[rt] = (word >> sh) | (sh ? (r[rt] & ~(0xFFFFFFFFu >> sh)) : 0);
            }
            break;
        }
        case 0x28: store<uint8_t>(r[rs] + simm, uint8_t(r[rt])); break;
        case 0x29: store<uint16_t>(r[rs] + simm, uint16_t(r[rt])); break;
        case 0x2B: store<uint32_t>(r[rs] + simm, r[rt]); break;
        case 0x2A:    // SWL
        case 0x2E: {  // SWR
            uint32_t va = r[rs] + simm;
            uint32_t word;
            if (!load_for_partial_store(va, word)) break;
            uint32_t b = va & 3;
            uint32_t mask, val;
            if ((w >> 26) == 0x2A) {
                uint32_t sh = 8 * (3 - b);
                mask = 0xFFFFFFFFu >> sh;
                val = r[rt] >> sh;
            } else {
                uint32_t sh = 8 * b;
                mask = 0xFFFFFFFFu << sh;
                val = r[rt] << sh;
            }
            store<uint32_t>(va & ~3u, (word & ~mask) | (val & mask));
            break;
        }
        case 0x2F: op_cache(w); break;
        case 0x30: {  // LL
            uint32_t va = r[rs] + simm;
            uint32_t v;
            if (!load(va, v)) break;
            r[rt] = v;
            uint64_t pa = 0;
            debug_translate(va, pa);
            ll_host_ = m_.ram_ptr(pa);
            ll_pa_ = pa;
            lladdr_ = uint32_t(pa >> 4);
            llbit_ = true;
            break;
        }
        case 0x33: break;  // PREF: a hint, never faults
        case 0x38: {       // SC
            uint32_t va = r[rs] + simm;
            if (!llbit_) {
                if (va & 3) address_error(va, kStore);
                else r[rt] = 0;
                break;
            }
            if (store<uint32_t>(va, r[rt])) {
                r[rt] = 1;
                llbit_ = false;
            }
            break;
        }
        default: take_exception(exc::RI); break;
        }
        r[0] = 0;
#undef BRANCH
#undef BRANCH_LIKELY
#undef BRANCH_LOOP
#undef TRAP_IF
    }
    return icount_;
}

// SWL/SWR read-modify-write the aligned word. The read must not fault on a
// page that allows stores but that we have not touched, so translate as a
// store first: a store exception reports the instruction's own address.
bool Cpu::load_for_partial_store(uint32_t va, uint32_t& word) {
    const PageCache::Entry& e = wcache_->e[(va >> 12) & (PageCache::kSize - 1)];
    if (e.tag == (va >> 12)) {
        std::memcpy(&word, reinterpret_cast<const void*>(e.base + (va & ~3u)), 4);
        return true;
    }
    uint64_t pa;
    bool writable;
    if (!translate(va, kStore, pa, writable)) return false;
    if (uint8_t* h = m_.ram_ptr(pa & ~3ull)) {
        std::memcpy(&word, h, 4);
        return true;
    }
    end_batch();
    if (!m_.io_read(pa & ~3ull, 4, word)) {
        bus_error(va, kStore);
        return false;
    }
    return true;
}

template uint64_t Cpu::run_loop<true>(uint64_t);
template uint64_t Cpu::run_loop<false>(uint64_t);

}  // namespace sim
