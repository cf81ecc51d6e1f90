/*
 * Carries out the guest's privileged instructions: moves to and from coprocessor 0, TLB reads,
 * writes and probes, ERET, WAIT and CACHE. op_cop0 and op_cache first check that the mode may use
 * them, then pick the operation from the instruction word. A thread's own registers live in c0_,
 * while core_ and the TLB behind env_ are shared with the other thread. A write here often has to
 * undo what was derived from the old value, such as cached page translations, device slots or the
 * planned end of the batch.
 */
#include "cpu/cpu.h"

#include "cpu/insn.h"

namespace sim {

// On false the CpU exception is already taken and pc points at the vector, so the caller must
// return without touching any state. Kernel mode passes whatever CU0 says.
bool Cpu::cp0_usable() {
    if (user_mode() && !(c0_.status & st::CU0)) {
        take_exception(exc::CpU, 0);
        return false;
    }
    return true;
}

uint32_t Cpu::read_cp0(int reg, int sel) {
    CoreRegs& core = core_;
    switch (c0reg::id(reg, sel)) {
    case c0reg::Index: return c0_.index;
    case c0reg::Random: return env_.random_index(now());
    case c0reg::EntryLo0: return c0_.entrylo0;
    case c0reg::EntryLo1: return c0_.entrylo1;
    case c0reg::Context: return c0_.context;
    case c0reg::UserLocal: return c0_.userlocal;
    case c0reg::PageMask: return c0_.pagemask;
    case c0reg::Wired: return env_.tlb().wired;
    case c0reg::HWREna: return c0_.hwrena;
    case c0reg::BadVAddr: return c0_.badvaddr;
    case c0reg::Count: return count_at(now());
    case c0reg::EntryHi: return c0_.entryhi;
    case c0reg::Compare: return c0_.compare;
    case c0reg::Status: return c0_.status;
    case c0reg::Cause: return (c0_.cause & ~0xFF00u) | (ip() << 8);
    case c0reg::EPC: return c0_.epc;
    case c0reg::PRId: return cfg_.prid;
    case c0reg::Config: return c0_.config0;
    case c0reg::Config1: return cfg_.config1;
    case c0reg::Config7: return c0_.config7;
    case c0reg::LLAddr: return c0_.lladdr;
    case c0reg::CoreCfg: return core.cfg0;
    case c0reg::CoreRoute: return core.route;
    case c0reg::CoreThreadCtl: return core.tctl;
    case c0reg::LocalThread: return (id_ ? 0x80000000u : 0u) | c0_.lts;
    case c0reg::Core4: return core.sel4;
    case c0reg::Core5: return core.sel5;
    case c0reg::CoreBase: return core.cbr;
    case c0reg::Core7: return core.sel7;
    case c0reg::ErrCtl: return c0_.errctl;
    case c0reg::CacheErr: return c0_.cacheerr;
    case c0reg::TagLo: return c0_.taglo;
    case c0reg::DataLo: return c0_.datalo;
    case c0reg::TagHi: return c0_.taghi;
    case c0reg::ErrorEPC: return c0_.errorepc;
    case c0reg::DESAVE: return c0_.desave;
    default: return 0;
    }
}

void Cpu::write_cp0(int reg, int sel, uint32_t v) {
    CoreRegs& core = core_;
    switch (c0reg::id(reg, sel)) {
    case c0reg::Index: c0_.index = v & 0x1F; break;
    case c0reg::EntryLo0: c0_.entrylo0 = v & 0x3FFFFFFFu; break;
    case c0reg::EntryLo1: c0_.entrylo1 = v & 0x3FFFFFFFu; break;
    // Only bits 31:23 come from the guest. Bits 22:4 hold the faulting page, which tlb_exception
    // fills in, and must survive the write.
    case c0reg::Context: c0_.context = (c0_.context & 0x007FFFF0u) | (v & 0xFF800000u); break;
    case c0reg::UserLocal: c0_.userlocal = v; break;
    case c0reg::PageMask: c0_.pagemask = v & 0x1FFFE000u; break;
    case c0reg::Wired: env_.tlb().wired = v & 0x1F; break;
    case c0reg::HWREna: c0_.hwrena = v; break;
    case c0reg::Count: write_count(v, now()); break;
    case c0reg::EntryHi: {
        uint32_t nv = v & 0xFFFFE0FFu;
        // The low byte is the ASID. Going from 0x00402005 to 0x00600005 changes only the page
        // number and flushes nothing; a new ASID makes the mapped pages found under the old one
        // stale.
        if ((nv ^ c0_.entryhi) & 0xFF) flush_mapped_translations();
        c0_.entryhi = nv;
        break;
    }
    case c0reg::Compare:
        write_compare(v, now());
        // It lowers only this thread's timer line, which lets no
        // interrupt in: the batch need end only for the new event.
        compare_written();
        break;
    case c0reg::Status:
        c0_.status = (c0_.status & ~st::kWritable) | (v & st::kWritable);
        // Both calls read the new Status, so they must follow the store.
        mode_changed();
        own_interrupts_changed();
        break;
    case c0reg::Cause:
        c0_.cause = (c0_.cause & ~cause::IV) | (v & cause::IV);
        // The two software interrupt bits (9:8) are kept by the environment and come back through
        // ip(), so they are not stored in c0_.cause.
        env_.write_sw_ip(id_, (v >> 8) & 3);
        end_batch();
        break;
    case c0reg::EPC: c0_.epc = v; break;
    case c0reg::Config: {
        const uint32_t old = c0_.config0;
        c0_.config0 = (c0_.config0 & ~7u) | (v & 7u);
        // The page caches hold only cached pages under the cache model.
        if (cm_ && ((old ^ c0_.config0) & 7u)) flush_translations();
        break;
    }
    case c0reg::Config7: c0_.config7 = v; break;
    case c0reg::CoreCfg: core.cfg0 = v | (1u << 6); break;
    case c0reg::CoreRoute:
        core.route = v;
        env_.route_changed();
        end_batch();
        break;
    case c0reg::CoreThreadCtl: env_.write_thread_control(v); end_batch(); break;
    case c0reg::LocalThread: {
        c0_.lts = v & 0x7FFFFFFFu;
        // Bits 12:4 must be exactly 0x120, as in v = 0x1200. A change remaps the unmapped window
        // itself, so flushing only the mapped pages would not be enough.
        bool x = ((v >> 4) & 0x1FF) == 0x120;
        if (x != c0_.xks01) {
            c0_.xks01 = x;
            flush_translations();
        }
        break;
    }
    case c0reg::Core4: core.sel4 = v; break;
    case c0reg::Core5:
        core.sel5 = v;
        // Bits 30:29 are the divider's power of two: 0x50000000 gives 1 << 2 = 4. Without bit 28
        // the value is stored but the clock keeps its rate.
        if (v & (1u << 28)) set_clock_divider(1u << ((v >> 29) & 3));
        break;
    case c0reg::CoreBase:
        core.cbr = v;
        // The core block may now cover a device's page.
        io_windows_changed();
        // The register is shared, but each thread has its own device slots.
        if (peer_) peer_->io_windows_changed();
        break;
    case c0reg::Core7: core.sel7 = v; break;
    case c0reg::ErrCtl: c0_.errctl = v; break;
    case c0reg::TagLo: c0_.taglo = v; break;
    case c0reg::DataLo: c0_.datalo = v; break;
    case c0reg::TagHi: c0_.taghi = v; break;
    case c0reg::ErrorEPC: c0_.errorepc = v; break;
    case c0reg::DESAVE: c0_.desave = v; break;
    default: break;  // read-only or absent
    }
}

// The instructions already run in this batch keep the time they took; the
// rest of the batch runs at the new rate, and the machine sizes the next
// batch for it.
void Cpu::set_clock_divider(uint32_t div) {
    CoreRegs& core = core_;
    if (div == core.cpu_div) return;
    // Moves the start so that now() does not jump. With start 1000, 10 instructions run and a
    // divider going from 1 to 4, the start becomes 1000 + 10 - 40 = 970, and 970 + 10 * 4 is still
    // 1010. It needs the old divider, so it comes before the assignment.
    if (running_) batch_start_ = batch_start_ + icount_ * core.cpu_div - icount_ * div;
    core.cpu_div = div;
    end_batch();
}

void Cpu::tlb_write(int i) {
    i &= Tlb::kEntries - 1;
    TlbEntry n;
    n.mask = c0_.pagemask & 0x1FFFE000u;
    // The page number loses the bits the mask covers as well as the low 13: with PageMask 0x6000,
    // EntryHi 0x00406005 gives 0x00400000.
    n.vpn2 = c0_.entryhi & ~(n.mask | 0x1FFFu);
    n.asid = c0_.entryhi & 0xFF;
    // An entry is global only when both halves say so. The bit is kept here alone, stripped from
    // lo[], and tlb_read puts it back into both EntryLo registers.
    n.g = c0_.entrylo0 & c0_.entrylo1 & 1;
    n.lo[0] = c0_.entrylo0 & 0x3FFFFFFEu;
    n.lo[1] = c0_.entrylo1 & 0x3FFFFFFEu;
    n.writer = int8_t(id_);
    n.writer_pc = cur_pc_;
    // A write that would leave two entries matching one address is a
    // machine check on this core (Status.TS tells why); the entry is not
    // written. The machine reports it, as the cache checker reports.
    int other = env_.tlb().conflict(i, n);
    if (other >= 0) {
        env_.tlb_conflict(*this, i, other, n);
        c0_.status |= st::TS;
        take_exception(exc::MCheck);
        end_batch();
        return;
    }
    // A copy, because set() overwrites the entry and the environment must still be told what it
    // mapped.
    TlbEntry old = env_.tlb().entry(i);
    env_.tlb().set(i, n);
    env_.tlb_changed(old);
}

// Reading an entry also loads its ASID into EntryHi, so it can change the current address space
// just as a write to EntryHi does, and needs the same flush.
void Cpu::tlb_read() {
    const TlbEntry& e = env_.tlb().entry(c0_.index & (Tlb::kEntries - 1));
    uint32_t nv = e.vpn2 | e.asid;
    if ((nv ^ c0_.entryhi) & 0xFF) flush_mapped_translations();
    c0_.entryhi = nv;
    c0_.pagemask = e.mask;
    c0_.entrylo0 = e.lo[0] | (e.g ? 1 : 0);
    c0_.entrylo1 = e.lo[1] | (e.g ? 1 : 0);
}

void Cpu::tlb_probe() {
    int i = env_.tlb().find(c0_.entryhi & 0xFFFFE000u, c0_.entryhi & 0xFF);
    // A miss sets bit 31, which a guest write to Index cannot do.
    c0_.index = i >= 0 ? uint32_t(i) : 0x80000000u;
}

void Cpu::do_eret() {
    // ERL wins over EXL and leaves it set: returning from an error taken inside an exception
    // handler resumes that handler, whose own ERET then uses EPC.
    if (c0_.status & st::ERL) {
        pc = c0_.errorepc;
        c0_.status &= ~st::ERL;
    } else {
        pc = c0_.epc;
        c0_.status &= ~st::EXL;
    }
    npc = pc + 4;
    in_ds = false;
    // Breaks the LL/SC link.
    set_link(false);
    mode_changed();
    own_interrupts_changed();
}

void Cpu::do_wait() {
    // IE is not tested: service_interrupts() wakes a waiting thread on any unmasked pending line
    // and needs IE only to take the exception. A dead thread is not looked at again until reset()
    // clears the flag.
    if (!(c0_.status & st::IM)) {
        dead = true;
        dead_why = "WAIT with every interrupt line masked";
    } else {
        waiting = true;
    }
    end_batch_own();
}

// A handled case must return; whatever breaks out of the switch ends in the reserved instruction
// exception at the bottom.
void Cpu::op_cop0(uint32_t w) {
    if (!cp0_usable()) return;
    const int rs = int(insn::rs(w)), rt = int(insn::rt(w)), rd = int(insn::rd(w)), sel = int(insn::cp0_sel(w));
    switch (rs) {
    case insn::MF: gpr[rt] = read_cp0(rd, sel); return;
    case insn::MT: write_cp0(rd, sel, gpr[rt]); return;
    case insn::MFMC0:  // DI/EI (release 2)
        // The mask 0x7DF leaves out bit 5, which tells EI (set) from DI (clear); the other low
        // bits must be zero.
        if (cfg_.isa_r2 && rd == 12 && (w & 0x7DF) == 0) {
            uint32_t old = c0_.status;
            if (w & 0x20) c0_.status |= st::IE;
            else c0_.status &= ~st::IE;
            gpr[rt] = old;
            end_batch();
            return;
        }
        break;
    default:
        if (rs & insn::CO) {
            switch (insn::funct(w)) {
            case insn::TLBR: tlb_read(); return;
            case insn::TLBWI: tlb_write(c0_.index); return;
            case insn::TLBWR: tlb_write(env_.random_index(now())); return;
            case insn::TLBP: tlb_probe(); return;
            case insn::ERET: do_eret(); return;
            case insn::WAIT: do_wait(); return;
            default: break;
            }
        }
        break;
    }
    take_exception(exc::RI);
}

void Cpu::op_cache(uint32_t w) {
    if (!cp0_usable()) return;
    if (insn::cache_op_by_address(insn::cache_op(w))) {
        // Hit operations look the address up like a load would.
        uint32_t va = gpr[insn::rs(w)] + insn::simm(w);
        uint64_t pa;
        PageAttr attr;
        // Done even without a cache model, since a failed translation raises an exception the
        // guest sees.
        if (!translate(va, kLoad, pa, attr)) return;
        if (cm_) cm_->cache_op(id_, cur_pc_, insn::cache_op(w), va, env_.ram_ptr(pa));
        return;
    }
    // These operations do not translate the address, so they raise no TLB exception and pass no
    // host pointer.
    if (cm_) cm_->cache_op(id_, cur_pc_, insn::cache_op(w), gpr[insn::rs(w)] + insn::simm(w), nullptr);
}

}  // namespace sim
