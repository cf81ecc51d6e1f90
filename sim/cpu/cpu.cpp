#include "cpu/cpu.h"

#include <cstdio>

namespace sim {

Cpu::Cpu(CpuEnv& env, const CpuConfig& cfg, int id)
    : env_(env), cfg_(cfg), core_(env.core()), id_(id), cm_(env.cache_model()),
      code_(cfg.fast_dispatch && cfg.decoded_blocks ? env.code_cache() : nullptr) {
    // Under the cache model every new line fetched must reach it.
    if (cm_) fetch_mask_ = 0xFFFFFFC3u;
    if (code_ && cfg.translate) jit_ = code_->jit();
    timer_kept_ = env_.keep_event(&timer_cb_);
    uint8_t* ram;
    linear_ram_ = std::min(env_.linear_ram(ram), 0x20000000u);
    reset();
}

void Cpu::reset() {
    std::memset(gpr, 0, sizeof gpr);
    hi = lo = 0;
    c0_ = Cp0{};
    c0_.status = st::BEV | st::ERL;
    c0_.config0 = cfg_.config0;
    set_link(false);
    ll_host_ = nullptr;
    waiting = dead = false;
    nmi_pending_ = false;
    dead_why.clear();
    in_reset = false;
    if (timer_event_) env_.cancel(timer_event_);
    timer_event_ = 0;
    count_base_ = 0;
    count_epoch_ = env_.cycle_now();
    pc = 0xBFC00000;
    npc = pc + 4;
    in_ds = false;
    flush_translations();
    mode_changed();
    erl_seen_ = true;
    // Compare = 0 with Count = 0: the first match is a full Count period away.
    reschedule_timer(env_.cycle_now());
}

void Cpu::start_from_reset_vector() {
    reset();
    uint32_t r = env_.reloc(id_);
    pc = r ? reloc_base(r) : 0xBFC00000u;
    npc = pc + 4;
}

uint32_t Cpu::reloc_base(uint32_t r) {
    // Bit 11 selects a segment base (0x80000000 cached, 0xA0000000
    // uncached); otherwise the register holds the base address itself.
    return (r & 0x800) ? (r & 0xE0000000u) : (r & 0xFFFFF000u);
}

uint32_t Cpu::exception_vector(uint32_t off) const {
    uint32_t r = env_.reloc(id_);
    if (c0_.status & st::BEV) {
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
    if (u) reached_user = true;
    // The fetch window stays while fetches translate as before: the same
    // mode's page caches, and no cache model, which must see the fetch
    // after every change of Status.
    const bool same = xcache_ == &caches_[u][2] && !cm_;
    rcache_ = &caches_[u][0];
    wcache_ = &caches_[u][1];
    xcache_ = &caches_[u][2];
    if (!same) fetch_key_ = kNoFetch;
    bool erl = c0_.status & st::ERL;
    if (erl != erl_seen_) {
        // ERL unmaps kuseg: translations cached for kernel mode change.
        for (auto& c : caches_[0]) c.flush();
        erl_seen_ = erl;
        fetch_key_ = kNoFetch;
    }
}

void Cpu::drop_fetch_window() { fetch_key_ = kNoFetch; }

void Cpu::drop_write_page(const uint8_t* page) {
    const uintptr_t host = reinterpret_cast<uintptr_t>(page);
    for (auto& mode : caches_) {
        PageCache& c = mode[1];
        for (uint32_t i = 0; i < c.nused; ++i) {
            PageCache::Entry& e = c.e[c.used[i]];
            if (e.tag < PageCache::kDropped && e.base + (uintptr_t(e.tag) << 12) == host) e.drop();
        }
    }
}

void Cpu::flush_translations() {
    for (auto& mode : caches_)
        for (auto& c : mode) c.flush();
    fetch_key_ = kNoFetch;
}

void Cpu::flush_mapped_translations() {
    // User mode reaches mapped pages only.
    for (auto& c : caches_[1]) c.flush();
    for (auto& c : caches_[0]) c.flush_mapped();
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
    // The fetch window stays unless its own page went: a TLB write in the
    // refill handler (kernel code, unmapped) then leaves its block going.
    if (fetch_key_ < kNoFetch && (uint32_t(fetch_key_) >> 12) >= (va_lo >> 12) &&
        (uint32_t(fetch_key_) >> 12) <= (va_hi >> 12))
        fetch_key_ = kNoFetch;
}

void Cpu::tlb_entry_replaced(const TlbEntry& old) {
    // An entry in the unmapped window never matched anything.
    if (old.unmapped()) return;
    // The page caches' mapped pages were all found under this thread's
    // ASID (a change of it flushes them): another ASID's entry gave none.
    if (!old.g && old.asid != (c0_.entryhi & 0xFFu)) return;
    // A page of the pair that was not valid never translated an address:
    // the refill handler's entries often have one.
    const bool even = old.lo[0] & 2, odd = old.lo[1] & 2;
    if (!even && !odd) return;
    const uint32_t half = old.odd_bit();
    drop_translations(even ? old.lo_va() : old.lo_va() + half, odd ? old.hi_va() : old.lo_va() + half - 1);
}

void Cpu::end_batch() {
    limit_ = icount_;
    env_.note_interrupt_change();
}

// ---------------------------------------------------------------- time

void Cpu::write_count(uint32_t v, uint64_t cycle) {
    count_base_ = v;
    count_epoch_ = cycle;
    reschedule_timer(cycle);
}

void Cpu::write_compare(uint32_t v, uint64_t cycle) {
    c0_.compare = v;
    c0_.timer_pending = false;
    reschedule_timer(cycle);
}

void Cpu::reschedule_timer(uint64_t cycle) {
    uint64_t elapsed = (cycle - count_epoch_) / 2;
    uint32_t cnt = static_cast<uint32_t>(count_base_ + elapsed);
    uint64_t delta = static_cast<uint32_t>(c0_.compare - cnt);
    if (delta == 0) delta = 1ull << 32;
    uint64_t when = count_epoch_ + 2 * (elapsed + delta);
    timer_when_ = when;
    // Compare is rewritten twice a tick: the pending event moves.
    if (timer_event_ && (timer_event_ = env_.reschedule(timer_event_, when))) return;
    timer_event_ = env_.schedule_kept(timer_kept_, when);
}

void Cpu::timer_fired() {
    timer_event_ = 0;
    c0_.timer_pending = true;
    // This thread's own line: the other's interrupts need no new look.
    env_.note_own_interrupt_change(id_);
}

// ---------------------------------------------------------------- interrupts

void Cpu::raise_cache_error(uint32_t cacheerr) {
    cache_error_pending_ = true;
    pending_cacheerr_ = cacheerr;
    end_batch();
}

void Cpu::take_cache_error() {
    cache_error_pending_ = false;
    if (c0_.status & st::ERL) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "TP%d: cache error at 0x%08x while Status.ERL is set", id_, pc);
        env_.guest_fault(buf);
        end_batch();
        return;
    }
    c0_.cacheerr = pending_cacheerr_;
    // Restart at the branch when the next instruction is its delay slot.
    c0_.errorepc = in_ds ? pc - 4 : pc;
    c0_.status |= st::ERL;
    // Beside the other vectors, in the kernel segment 0 window (kernel
    // segment 1 may map RAM linearly under XKS01).
    uint32_t vec = exception_vector(0x100);
    pc = vec;
    npc = vec + 4;
    in_ds = false;
    waiting = false;
    mode_changed();
}

void Cpu::service_interrupts() {
    if (in_reset || dead) return;
    if (nmi_pending_) {
        take_nmi();
        return;
    }
    if (cache_error_pending_) {
        take_cache_error();
        return;
    }
    // A running thread that takes no interrupt now needs no look at the
    // lines (batches end at every Status write).
    if (!waiting && (!(c0_.status & st::IE) || (c0_.status & (st::EXL | st::ERL)))) return;
    uint32_t pend = ip() & (c0_.status >> 8) & 0xFF;
    if (waiting) {
        if (!pend) return;
        waiting = false;
    }
    if (pend && (c0_.status & st::IE) && !(c0_.status & (st::EXL | st::ERL))) {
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
    if (c0_.status & st::ERL) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "TP%d: exception %d (%s) at 0x%08x while Status.ERL is set", id_, code,
                      exception_name(code), cur_pc_);
        env_.guest_fault(buf);
        end_batch();
        return;
    }
    uint32_t off = 0x180;
    if (!(c0_.status & st::EXL)) {
        c0_.epc = cur_bd_ ? cur_pc_ - 4 : cur_pc_;
        c0_.cause = cur_bd_ ? (c0_.cause | cause::BD) : (c0_.cause & ~cause::BD);
        if (refill) off = 0;
    }
    if (code == exc::Int && (c0_.cause & cause::IV)) off = 0x200;
    c0_.cause = (c0_.cause & ~(0x7Cu | (3u << cause::CE_SHIFT))) | (uint32_t(code) << cause::EXC_SHIFT) |
             (uint32_t(ce) << cause::CE_SHIFT);
    c0_.status |= st::EXL;
    uint32_t vec = exception_vector(off);
    if (cfg_.trace) env_.trace_exception(*this, code, vec);
    pc = vec;
    npc = vec + 4;
    in_ds = false;
    mode_changed();
    // The kernel's vectors sit in kseg0 over the RAM at the bottom, which
    // XKS01 maps there as well: they always have code.
    uint64_t pa;
    if (vec - 0x80000000u >= linear_ram_ && (!debug_translate(vec, pa, true) || !env_.ram_ptr(pa))) {
        // No handler: typically an exception before the kernel replaced the
        // boot-time vectors, which point into the empty boot-ROM window.
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "TP%d: exception %d (%s) at 0x%08x%s, EPC 0x%08x, BadVAddr 0x%08x: no code at its "
                      "vector 0x%08x%s",
                      id_, code, exception_name(code), cur_pc_, cur_bd_ ? " (delay slot)" : "", c0_.epc, c0_.badvaddr,
                      vec, (c0_.status & st::BEV) ? " (Status.BEV: boot-time vectors)" : "");
        env_.guest_fault(buf);
        end_batch();
    }
}

void Cpu::address_error(uint32_t va, Access acc) {
    c0_.badvaddr = va;
    take_exception(acc == kStore ? exc::AdES : exc::AdEL);
}

void Cpu::tlb_exception(uint32_t va, Access acc, bool refill, bool mod) {
    c0_.badvaddr = va;
    c0_.context = (c0_.context & 0xFF800000u) | ((va >> 9) & 0x007FFFF0u);
    c0_.entryhi = (va & 0xFFFFE000u) | (c0_.entryhi & 0xFFu);
    take_exception(mod ? exc::Mod : (acc == kStore ? exc::TLBS : exc::TLBL), 0, refill);
}

void Cpu::bus_error(uint32_t va, Access acc) {
    if (acc == kFetch && (c0_.status & st::EXL)) {
        // The exception handler itself is missing: nothing can recover.
        char buf[128];
        std::snprintf(buf, sizeof buf, "TP%d: instruction fetch from nowhere at 0x%08x in exception context",
                      id_, va);
        env_.guest_fault(buf);
        end_batch();
        return;
    }
    take_exception(acc == kFetch ? exc::IBE : exc::DBE);
}

}  // namespace sim
