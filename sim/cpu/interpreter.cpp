#include "cpu/cpu.h"

#include <cinttypes>
#include <array>
#include <cstdio>

#include "cpu/access.h"
#include "cpu/fast_ops.h"
#include "cpu/insn.h"

namespace sim {

using namespace insn;
using namespace fast;

namespace {
inline uint32_t rotr(uint32_t x, unsigned n) {
    n &= 31;
    return n ? (x >> n) | (x << (32 - n)) : x;
}
}  // namespace

uint64_t Cpu::run(uint64_t limit, uint64_t now) {
    batch_start_ = now;
    icount_ = 0;
    return run_on(limit);
}

uint64_t Cpu::run_on(uint64_t limit) {
    const uint64_t before = icount_;
    running_ = true;
    const bool traced = cfg_.trace || env_.has_breakpoints();
    splits_ = !traced && cfg_.fast_dispatch;
    uint64_t n = traced                                    ? run_loop<true>(limit)
                 : !cfg_.fast_dispatch                     ? run_loop<false>(limit)
                 : cm_                                     ? run_fast<true>(limit)
                                                           : run_fast<false>(limit);
    running_ = splits_ = false;
    batch_end_ = batch_start_ + n * core_.cpu_div;
    instructions += n - before;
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

// One instruction, already fetched, with pc and npc advanced past it.
template <bool kSlow>
inline void Cpu::execute(uint32_t w) {
    const bool r2 = cfg_.isa_r2;
    const uint32_t rs = insn::rs(w), rt = insn::rt(w), rd = insn::rd(w), sa = insn::sa(w);
    const uint32_t simm = insn::simm(w);
    const uint32_t uimm = insn::uimm(w);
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

    switch (opcode(w)) {
    case SPECIAL:
        switch (funct(w)) {
        case SLL: r[rd] = r[rt] << sa; break;
        case MOVCI: take_exception(exc::CpU, 1); break;  // MOVF/MOVT: no FPU
        case SRL: r[rd] = (r2 && (rs & 1)) ? rotr(r[rt], sa) : r[rt] >> sa; break;
        case SRA: r[rd] = static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> sa); break;
        case SLLV: r[rd] = r[rt] << (r[rs] & 31); break;
        case SRLV: r[rd] = (r2 && (sa & 1)) ? rotr(r[rt], r[rs]) : r[rt] >> (r[rs] & 31); break;
        case SRAV: r[rd] = static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> (r[rs] & 31)); break;
        case JR: npc = r[rs]; in_ds = true; break;
        case JALR: {
            uint32_t t = r[rs];
            r[rd] = cur_pc_ + 8;
            npc = t;
            in_ds = true;
            break;
        }
        case MOVZ: if (r[rt] == 0) r[rd] = r[rs]; break;
        case MOVN: if (r[rt] != 0) r[rd] = r[rs]; break;
        case SYSCALL: take_exception(exc::Sys); break;
        case BREAK: take_exception(exc::Bp); break;
        case SYNC: break;  // SYNC: this machine is sequentially consistent
        case MFHI: r[rd] = hi; break;
        case MTHI: hi = r[rs]; break;
        case MFLO: r[rd] = lo; break;
        case MTLO: lo = r[rs]; break;
        case MULT: set_hilo(uint64_t(int64_t(int32_t(r[rs])) * int32_t(r[rt]))); break;
        case MULTU: set_hilo(uint64_t(r[rs]) * r[rt]); break;
        case DIV: {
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
        case DIVU:
            if (r[rt]) {
                lo = r[rs] / r[rt];
                hi = r[rs] % r[rt];
            }
            break;
        case ADD: { int32_t s; set_unless_overflow(__builtin_add_overflow(int32_t(r[rs]), int32_t(r[rt]), &s), r[rd], s); break; }
        case ADDU: r[rd] = r[rs] + r[rt]; break;
        case SUB: { int32_t s; set_unless_overflow(__builtin_sub_overflow(int32_t(r[rs]), int32_t(r[rt]), &s), r[rd], s); break; }
        case SUBU: r[rd] = r[rs] - r[rt]; break;
        case AND: r[rd] = r[rs] & r[rt]; break;
        case OR: r[rd] = r[rs] | r[rt]; break;
        case XOR: r[rd] = r[rs] ^ r[rt]; break;
        case NOR: r[rd] = ~(r[rs] | r[rt]); break;
        case SLT: r[rd] = int32_t(r[rs]) < int32_t(r[rt]); break;
        case SLTU: r[rd] = r[rs] < r[rt]; break;
        case TGE: TRAP_IF(int32_t(r[rs]) >= int32_t(r[rt])); break;
        case TGEU: TRAP_IF(r[rs] >= r[rt]); break;
        case TLT: TRAP_IF(int32_t(r[rs]) < int32_t(r[rt])); break;
        case TLTU: TRAP_IF(r[rs] < r[rt]); break;
        case TEQ: TRAP_IF(r[rs] == r[rt]); break;
        case TNE: TRAP_IF(r[rs] != r[rt]); break;
        default: take_exception(exc::RI); break;
        }
        break;

    case REGIMM:
        switch (rt) {
        case BLTZ: BRANCH_LOOP(int32_t(r[rs]) < 0); break;
        case BGEZ: BRANCH_LOOP(int32_t(r[rs]) >= 0); break;
        case BLTZL: BRANCH_LIKELY(int32_t(r[rs]) < 0); break;
        case BGEZL: BRANCH_LIKELY(int32_t(r[rs]) >= 0); break;
        case TGEI: TRAP_IF(int32_t(r[rs]) >= int32_t(simm)); break;
        case TGEIU: TRAP_IF(r[rs] >= simm); break;
        case TLTI: TRAP_IF(int32_t(r[rs]) < int32_t(simm)); break;
        case TLTIU: TRAP_IF(r[rs] < simm); break;
        case TEQI: TRAP_IF(r[rs] == simm); break;
        case TNEI: TRAP_IF(r[rs] != simm); break;
        case BLTZAL: { bool c = int32_t(r[rs]) < 0; r[31] = cur_pc_ + 8; BRANCH(c); break; }
        case BGEZAL: { bool c = int32_t(r[rs]) >= 0; r[31] = cur_pc_ + 8; BRANCH(c); break; }
        case BLTZALL: { bool c = int32_t(r[rs]) < 0; r[31] = cur_pc_ + 8; BRANCH_LIKELY(c); break; }
        case BGEZALL: { bool c = int32_t(r[rs]) >= 0; r[31] = cur_pc_ + 8; BRANCH_LIKELY(c); break; }
        case SYNCI:
            if (r2) break;  // SYNCI: no caches to synchronise
            take_exception(exc::RI);
            break;
        default: take_exception(exc::RI); break;
        }
        break;

    // J/JAL: the region is the delay slot's, which differs from the
    // jump's own in the last word of a region.
    case J: npc = ((cur_pc_ + 4) & 0xF0000000u) | (target(w) << 2); in_ds = true; break;
    case JAL:
        r[31] = cur_pc_ + 8;
        npc = ((cur_pc_ + 4) & 0xF0000000u) | (target(w) << 2);
        in_ds = true;
        break;
    case BEQ:
        if (w == kBranchSelf) {  // b . : idle or dead unless the slot does work
            uint32_t slot = 1;
            if (((cur_pc_ + 4) & 0xFFFFF003u) == (fetch_key_ & ~uint64_t(0xFFF)))
                std::memcpy(&slot, reinterpret_cast<const void*>(fetch_base_ + cur_pc_ + 4), 4);
            if (slot == 0) {
                idle_loop_detected();
                break;
            }
        }
        BRANCH(r[rs] == r[rt]);
        break;
    case BNE: BRANCH_LOOP(r[rs] != r[rt]); break;
    case BLEZ: BRANCH_LOOP(int32_t(r[rs]) <= 0); break;
    case BGTZ: BRANCH_LOOP(int32_t(r[rs]) > 0); break;
    case ADDI: { int32_t s; set_unless_overflow(__builtin_add_overflow(int32_t(r[rs]), int32_t(simm), &s), r[rt], s); break; }
    case ADDIU: r[rt] = r[rs] + simm; break;
    case SLTI: r[rt] = int32_t(r[rs]) < int32_t(simm); break;
    case SLTIU: r[rt] = r[rs] < simm; break;
    case ANDI: r[rt] = r[rs] & uimm; break;
    case ORI: r[rt] = r[rs] | uimm; break;
    case XORI: r[rt] = r[rs] ^ uimm; break;
    case LUI: r[rt] = uimm << 16; break;
    case COP0: op_cop0(w); break;
    case COP1:  // COP1: no FPU
    case COP1X:
    case LWC1:
    case LDC1:
    case SWC1:
    case SDC1:
        take_exception(exc::CpU, 1);
        break;
    case COP2:  // COP2 and its loads/stores: no coprocessor 2
    case LWC2:
    case LDC2:
    case SWC2:
    case SDC2:
        take_exception(exc::CpU, 2);
        break;
    case BEQL: BRANCH_LIKELY(r[rs] == r[rt]); break;
    case BNEL: BRANCH_LIKELY(r[rs] != r[rt]); break;
    case BLEZL: BRANCH_LIKELY(int32_t(r[rs]) <= 0); break;
    case BGTZL: BRANCH_LIKELY(int32_t(r[rs]) > 0); break;
    case SPECIAL2:
        switch (funct(w)) {
        case MADD: add_hilo(uint64_t(int64_t(int32_t(r[rs])) * int32_t(r[rt]))); break;
        case MADDU: add_hilo(uint64_t(r[rs]) * r[rt]); break;
        case MUL: r[rd] = uint32_t(int32_t(r[rs]) * int64_t(int32_t(r[rt]))); break;
        case MSUB: add_hilo(0 - uint64_t(int64_t(int32_t(r[rs])) * int32_t(r[rt]))); break;
        case MSUBU: add_hilo(0 - uint64_t(r[rs]) * r[rt]); break;
        case CLZ: r[rd] = r[rs] ? __builtin_clz(r[rs]) : 32; break;
        case CLO: r[rd] = ~r[rs] ? __builtin_clz(~r[rs]) : 32; break;
        default: take_exception(exc::RI); break;
        }
        break;
    case SPECIAL3:  // SPECIAL3: release 2 only; RDHWR always traps
        if (!r2) {
            take_exception(exc::RI);
            break;
        }
        switch (funct(w)) {
        case EXT: {
            uint32_t size = rd + 1;
            uint32_t v = r[rs] >> sa;
            r[rt] = size >= 32 ? v : v & ((1u << size) - 1);
            break;
        }
        case INS: {
            if (rd < sa) break;
            uint32_t size = rd - sa + 1;
            uint32_t mask = (size >= 32 ? 0xFFFFFFFFu : ((1u << size) - 1)) << sa;
            r[rt] = (r[rt] & ~mask) | ((r[rs] << sa) & mask);
            break;
        }
        case BSHFL:
            switch (sa) {
            case WSBH: r[rd] = ((r[rt] & 0x00FF00FFu) << 8) | ((r[rt] >> 8) & 0x00FF00FFu); break;
            case SEB: r[rd] = uint32_t(int32_t(int8_t(r[rt]))); break;
            case SEH: r[rd] = uint32_t(int32_t(int16_t(r[rt]))); break;
            default: take_exception(exc::RI); break;
            }
            break;
        default: take_exception(exc::RI); break;
        }
        break;

    case LB: { int8_t v; if (load(r[rs] + simm, v)) r[rt] = uint32_t(int32_t(v)); break; }
    case LH: { int16_t v; if (load(r[rs] + simm, v)) r[rt] = uint32_t(int32_t(v)); break; }
    case LW: { uint32_t v; if (load(r[rs] + simm, v)) r[rt] = v; break; }
    case LBU: { uint8_t v; if (load(r[rs] + simm, v)) r[rt] = v; break; }
    case LHU: { uint16_t v; if (load(r[rs] + simm, v)) r[rt] = v; break; }
    case LWL:
    case LWR: {
        uint32_t va = r[rs] + simm;
        uint32_t word;
        // The aligned word; exceptions report the unaligned address.
        const PageCache::Entry& e = rcache_->e[(va >> 12) & (PageCache::kSize - 1)];
        if (e.tag == (va >> 12)) {
            std::memcpy(&word, reinterpret_cast<const void*>(e.base + (va & ~3u)), 4);
            if (cm_) cm_->load(id_, cur_pc_, va, reinterpret_cast<const uint8_t*>(e.base + va));
        } else if (!load_slow(va & ~3u, 4, word)) {
            if (c0_.badvaddr == (va & ~3u)) c0_.badvaddr = va;
            break;
        }
        uint32_t b = va & 3;
        if (opcode(w) == LWL) {
            uint32_t sh = 8 * (3 - b);
            r[rt] = (word << sh) | (sh ? (r[rt] & ((1u << sh) - 1)) : 0);
        } else {
            uint32_t sh = 8 * b;
            r[rt] = (word >> sh) | (sh ? (r[rt] & ~(0xFFFFFFFFu >> sh)) : 0);
        }
        break;
    }
    case SB: store<uint8_t>(r[rs] + simm, uint8_t(r[rt])); break;
    case SH: store<uint16_t>(r[rs] + simm, uint16_t(r[rt])); break;
    case SW: store<uint32_t>(r[rs] + simm, r[rt]); break;
    case SWL:
    case SWR: {
        uint32_t va = r[rs] + simm;
        uint32_t word;
        if (!load_for_partial_store(va, word)) break;
        uint32_t b = va & 3;
        uint32_t mask, val;
        if (opcode(w) == SWL) {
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
    case CACHE: op_cache(w); break;
    case LL: {
        uint32_t va = r[rs] + simm;
        uint32_t v;
        if (!load(va, v)) break;
        r[rt] = v;
        uint64_t pa = 0;
        debug_translate(va, pa);
        ll_host_ = env_.ram_ptr(pa);
        ll_pa_ = pa;
        c0_.lladdr = uint32_t(pa >> 4);
        set_link(true);
        break;
    }
    case PREF: break;  // PREF: a hint, never faults
    case SC: {
        uint32_t va = r[rs] + simm;
        if (!llbit_) {
            if (va & 3) address_error(va, kStore);
            else r[rt] = 0;
            break;
        }
        if (store<uint32_t>(va, r[rt])) {
            r[rt] = 1;
            set_link(false);
        }
        break;
    }
    default: take_exception(exc::RI); break;
    }
    gpr[0] = 0;
#undef BRANCH
#undef BRANCH_LIKELY
#undef BRANCH_LOOP
#undef TRAP_IF
}

template <bool kSlow>
uint64_t Cpu::run_loop(uint64_t limit) {
    limit_ = limit;
    while (icount_ < limit_) {
        if (kSlow && env_.has_breakpoints()) {
            // The instruction a resumed thread stands on runs once before
            // its breakpoint can stop it again.
            if (!bp_skip && env_.breakpoint_at(pc)) {
                env_.stop_for_debugger(id_);
                break;
            }
            watch_skip_ = bp_skip;
            bp_skip = false;
        }
        ++icount_;
        cur_pc_ = pc;
        cur_bd_ = in_ds;
        ring_[ring_pos_++ & (kRing - 1)] = PcRun{pc, 1};
        uint32_t w;
        if ((pc & fetch_mask_) == fetch_key_) {
            std::memcpy(&w, reinterpret_cast<const void*>(fetch_base_ + pc), 4);
        } else if (!fetch_slow(w)) {
            continue;
        }
        if (kSlow && cfg_.trace && pc >= cfg_.trace_lo && pc <= cfg_.trace_hi)
            std::fprintf(cfg_.trace, "%" PRIu64 " tp%d %08x: %08x\n", now(), id_, pc, w);
        pc = npc;
        npc += 4;
        in_ds = false;

        execute<kSlow>(w);
    }
    return icount_;
}

// Under the cache model, the step loop's fetch of the instruction at `at`
// (op index `idx` of a block run from the count `nb`, in a delay slot or
// not, with the block's branch target `tgt`) in a new line of the window's
// page: the members as that fetch sees them, then the model. True when the
// run may go on in the block. `tested`: the caller found the fetch no
// plain hit already.
bool Cpu::line_fetch(uint32_t at, uint32_t idx, bool ds, uint32_t tgt, uint64_t nb, bool tested) {
    const auto* h = reinterpret_cast<const uint8_t*>(fetch_base_ + at);
    if (!tested && fetch_cached_ && cm_->fetch_hits(at, h)) {
        // Nothing for the model to see or say.
        fetch_key_ = at & fetch_mask_ & ~3u;
        return true;
    }
    pc = at;
    npc = ds ? tgt : at + 4;
    in_ds = ds;
    icount_ = nb + idx + 1;
    cur_pc_ = at;
    cur_bd_ = ds;
    PcRun& run = ring_[(ring_pos_ - 1) & (kRing - 1)];
    const uint32_t whole = run.n;
    run.n = idx + 1;
    const uint32_t key = at & fetch_mask_ & ~3u;
    fetch_key_ = key;
    const uint64_t limit_was = limit_;
    if (fetch_cached_) cm_->fetch_missed(id_, at, h);
    else cm_->uncached_fetch(id_, at, h);
    run.n = whole;
    return limit_ == limit_was && fetch_key_ == key;
}

// What an instruction of a block run in place sees, as the step loop
// would have it: the pc past it, the count up to it. Returns the ring's
// last run, which the caller cuts at the instruction (and makes whole
// again when the block goes on).
inline Cpu::PcRun& Cpu::enter_in_place(uint32_t at, uint32_t idx, bool ds, uint32_t tgt, uint64_t nb) {
    const uint32_t next = ds ? tgt : at + 4;
    pc = next;
    npc = next + 4;
    in_ds = false;
    icount_ = nb + idx + 1;
    cur_pc_ = at;
    cur_bd_ = ds;
    return ring_[(ring_pos_ - 1) & (kRing - 1)];
}

// An instruction inside a block that its shortcut does not cover (at `at`,
// op index `idx` of a block run from the count `nb`, in a delay slot of a
// branch to `tgt` or not): an instruction of the generic path, or an access
// the page cache or the cache model's shortcut does not answer. It runs as
// the step loop would run it. True when the block may go on: the
// instruction went on to the next one and changed nothing the block relies
// on (the batch's end, the fetch window, the page's decoded code).
template <typename Run>
inline bool Cpu::run_in_place(uint32_t at, uint32_t idx, bool ds, uint32_t tgt, uint64_t nb, Run run) {
    PcRun& ring_run = enter_in_place(at, idx, ds, tgt, nb);
    const uint32_t whole = ring_run.n;
    ring_run.n = idx + 1;
    const uint32_t next = pc;
    const uint64_t key = fetch_key_, limit_was = limit_, epoch = code_->epoch();
    const uint32_t ring_was = ring_pos_;
    run();
    // (A batch split past the instruction may give it more room.)
    if (pc != next || npc != next + 4 || in_ds || limit_ < limit_was || fetch_key_ != key ||
        code_->epoch() != epoch || ring_pos_ != ring_was)
        return false;
    ring_run.n = whole;
    return true;
}

bool Cpu::block_generic(uint32_t at, uint32_t w, uint32_t idx, bool ds, uint32_t tgt, uint64_t nb) {
    // The kernel's ERET and its idle WAIT, once a tick on each CPU, end
    // their block and never let it go on (one moves the pc, the other ends
    // the batch): as run_in_place runs them, without its tests.
    if (opcode(w) == COP0 && (insn::rs(w) & CO) && (funct(w) == ERET || funct(w) == WAIT) && !user_mode()) {
        enter_in_place(at, idx, ds, tgt, nb).n = idx + 1;
        if (funct(w) == ERET) do_eret();
        else do_wait();
        return false;
    }
    return run_in_place(at, idx, ds, tgt, nb, [&] {
        // CP0 moves are most of these (the kernel's interrupt masking and
        // timer): straight to their handler, past the decoder.
        if (opcode(w) == COP0) {
            op_cop0(w);
            gpr[0] = 0;
        } else if (opcode(w) == LW) {
            // Device registers are most of the rest: the access as the
            // decoder's LW or SW, without its walk to it.
            uint32_t v;
            if (load(gpr[insn::rs(w)] + insn::simm(w), v)) gpr[insn::rt(w)] = v;
            gpr[0] = 0;
        } else if (opcode(w) == SW) {
            store<uint32_t>(gpr[insn::rs(w)] + insn::simm(w), gpr[insn::rt(w)]);
        } else {
            execute<false>(w);
        }
    });
}

bool Cpu::block_load_word(uint32_t at, uint32_t w, uint32_t idx, bool ds, uint32_t tgt, uint64_t nb) {
    // The kernel's clock and interrupt code read a device register or two
    // at every tick; the slot they use is filled by then (a miss goes
    // the generic way, which fills it).
    const uint32_t va = gpr[insn::rs(w)] + insn::simm(w);
    uint32_t pa;
    const IoSlot* s;
    // (io_direct holds only while splits are on, never with a watchpoint set.)
    if ((va & 3) || !io_direct(va, pa) || !(s = io_slot_hit(pa))) return block_generic(at, w, idx, ds, tgt, nb);
    // A read that needs only the time changes nothing the block relies on.
    if (s->read_at) {
        icount_ = nb + idx + 1;
        uint32_t v;
        if (s->read_at(s->dev, pa - s->base, 4, insn_start(), v)) {
            if (insn::rt(w)) gpr[insn::rt(w)] = v;
            return true;
        }
    }
    // As run_in_place runs it, with only the tests a device read can fail:
    // it moves no pc and adds to no ring, but it may end or shorten the
    // batch, and a device's memory write may drop decoded code or (under
    // the cache model) the fetch window.
    PcRun& ring_run = enter_in_place(at, idx, ds, tgt, nb);
    const uint32_t whole = ring_run.n;
    ring_run.n = idx + 1;
    const uint64_t key = fetch_key_, limit_was = limit_, epoch = code_->epoch();
    const uint32_t v = s->read(s->dev, pa - s->base, 4);
    if (insn::rt(w)) gpr[insn::rt(w)] = v;
    // As device_load.
    if (!split_batch()) {
        end_batch();
        return false;
    }
    if (limit_ < limit_was || fetch_key_ != key || code_->epoch() != epoch) return false;
    ring_run.n = whole;
    return true;
}

bool Cpu::model_access(bool store, const uint8_t* h, uint32_t va, uint32_t at, uint32_t idx, bool ds, uint32_t tgt,
                       uint64_t nb) {
    return run_in_place(at, idx, ds, tgt, nb, [&] {
        if (store) cm_->store(id_, at, va, h);
        else cm_->load(id_, at, va, h);
    });
}

// Decoded blocks (cpu/code_cache.h) run here, chained while the next block
// is in the same fetch window and fits in the batch: no fetch, decode or
// batch check per instruction, each op ending in its own dispatch jump. It
// returns at a block's end it cannot chain, or at an op that needs more
// than its shortcut (a page-cache miss, the cache model, a loop the loop
// skip may shorten): the step loop then runs that instruction.
// Called with a null op, it returns its handlers for the block decoder.
template <bool kCheck>
Cpu::BlockExit Cpu::run_blocks(CodeCache::Page* pg, const DecodedOp* d, uint64_t nb, uint64_t n) {
    static const void* const kBlockLabel[B_COUNT] = {
        nullptr, &&b_sll, &&b_srl, &&b_sra, &&b_sllv, &&b_srlv, &&b_srav, &&b_jr, &&b_jalr,
        &&b_movz, &&b_movn, &&b_mfhi, &&b_mflo, &&b_mult, &&b_multu, &&b_addu, &&b_subu,
        &&b_and, &&b_or, &&b_xor, &&b_nor, &&b_slt, &&b_sltu, &&b_j, &&b_jal, &&b_beq, &&b_bne,
        &&b_blez, &&b_bgtz, &&b_addiu, &&b_slti, &&b_sltiu, &&b_andi, &&b_ori, &&b_xori, &&b_lui,
        &&b_lb, &&b_lh, &&b_lw, &&b_lbu, &&b_lhu, &&b_sb, &&b_sh, &&b_sw, &&b_nop, &&b_mthi,
        &&b_mtlo, &&b_mul, &&b_bltz, &&b_bgez, &&b_bltzal, &&b_bgezal, &&b_mfc0_status, &&b_clz, &&b_clo, &&b_line, &&b_end_seq, &&b_end_branch,
        &&b_native, &&b_generic,
    };
    if (!d) return BlockExit{nullptr, 0, 0, false, kBlockLabel};
    // nb: the count before the block; n: after it.
    uint32_t* const r = gpr;
    const uint32_t fmask = kCheck ? fetch_mask_ : 0xFFFFF003u;
    uint32_t tgt = 0;
    // A translated block's unlinked chain to the block at link_pc: linked
    // when that block's translation runs next.
    const uint8_t* link = nullptr;
    const CodeCache::Page* link_page = nullptr;
    uint32_t link_pc = 0, link_gen = 0;

#define RS_ r[d->rs]
#define RT_ r[d->rt]
#define NEXT_OP()    \
    do {             \
        ++d;         \
        goto* d->h;  \
    } while (0)
#define SET_(reg, v) \
    do {             \
        reg = (v);   \
        NEXT_OP();   \
    } while (0)
// Back to the step loop, which runs this op's instruction.
#define LEAVE() return BlockExit{d, nb + d->idx + 1, tgt, true, nullptr}
// Back to the step loop after this op's instruction ran: the members say
// where the thread is.
#define LEAVE_AFTER() return BlockExit{d, icount_, tgt, false, nullptr, true}
// The op's instruction, run in place as the step loop would run it.
#define IN_PLACE_()                                                        \
    do {                                                                   \
        if (!block_generic(d->pc, d->w, d->idx, d->ds, tgt, nb)) AFTER_(); \
        NEXT_OP();                                                         \
    } while (0)
// After the op d's instruction ran in place and the block cannot go on:
// when it went elsewhere (an exception, ERET) on into the block there, as
// END_ goes on from a block's end; else back to the step loop, which goes
// on from the members.
#define AFTER_()                                                          \
    do {                                                                  \
        if (!in_ds && npc == pc + 4 && pc != (d->ds ? tgt : d->pc + 4)) { \
            tgt = pc;                                                     \
            n = icount_;                                                  \
            ON_TO_TGT_();                                                 \
        }                                                                 \
        LEAVE_AFTER();                                                    \
    } while (0)
// Where a conditional branch goes; a taken short backward one that may
// close a count-down loop leaves unless the loop is known not to be one the
// loop skip can shorten.
#define BRANCH_(cond)                                                         \
    do {                                                                      \
        if (cond) {                                                           \
            if (d->rd) {                                                      \
                const LoopInfo& li = loops_[(d->pc >> 2) & (kLoopSlots - 1)]; \
                if (li.host != fetch_base_ + d->pc || li.word != d->w || li.pure) LEAVE(); \
            }                                                                 \
            tgt = d->imm;                                                     \
        } else {                                                              \
            tgt = d->pc + 8;                                                  \
        }                                                                     \
        NEXT_OP();                                                            \
    } while (0)
#define LOAD_(T)                                                                      \
    do {                                                                              \
        const uint32_t va = RS_ + d->imm;                                             \
        const PageCache::Entry& e = rcache_->e[(va >> 12) & (PageCache::kSize - 1)]; \
        if ((sizeof(T) == 1 || !(va & (sizeof(T) - 1))) && e.tag == (va >> 12)) {     \
            if (!kCheck || cm_->load_hits(va, reinterpret_cast<const uint8_t*>(e.base + va))) { \
                T v;                                                                  \
                std::memcpy(&v, reinterpret_cast<const void*>(e.base + va), sizeof(T)); \
                RT_ = uint32_t(v);                                                    \
                r[0] = 0;                                                             \
                NEXT_OP();                                                            \
            }                                                                         \
        }                                                                             \
        IN_PLACE_();                                                                  \
    } while (0)
#define STORE_(T)                                                                     \
    do {                                                                              \
        const uint32_t va = RS_ + d->imm;                                             \
        const PageCache::Entry& e = wcache_->e[(va >> 12) & (PageCache::kSize - 1)]; \
        if ((sizeof(T) == 1 || !(va & (sizeof(T) - 1))) && e.tag == (va >> 12)) {     \
            auto h = reinterpret_cast<uint8_t*>(e.base + va);                         \
            if (!kCheck || cm_->store_hits(id_, d->pc, va, h)) {                      \
                const T v = T(RT_);                                                   \
                std::memcpy(h, &v, sizeof(T));                                        \
                if (peer_linked_) break_peer_link(h);                                \
                NEXT_OP();                                                            \
            }                                                                         \
        }                                                                             \
        IN_PLACE_();                                                                  \
    } while (0)
// A block's end: on into the block at tgt when it fits in the batch and is
// in the same fetch window (so in page pg), or, without the cache model
// (which must see each new window's fetch), in a page the fetch page cache
// knows, as the fetch would find it.
#define ENTER_(p, e)                                                       \
    do {                                                                   \
        const uint32_t len = (e) & 0xFF;                                   \
        if ((e) != CodeCache::kUnknown && len && n + len <= limit_) {      \
            nb = n;                                                        \
            n += len;                                                      \
            d = &(p)->ops[(e) >> 8];                                       \
            ring_[ring_pos_++ & (kRing - 1)] = PcRun{d->pc, len};          \
            goto* d->h;                                                    \
        }                                                                  \
    } while (0)
// Under the cache model, the step loop's fetch of the instruction at `at`
// (op index `idx` of the block counted from nb, in a delay slot or not) in
// a new line of the window's page: the members as that fetch sees them,
// then the model. True when the run may go on in the block.
#define LINE_FETCH_(at, idx, ds) line_fetch((at), (idx), (ds), tgt, nb)
#define ON_TO_TGT_()                                                                    \
    do {                                                                                \
        const uint32_t slot = (tgt & (CodeCache::kPageSize - 1)) >> 2;                  \
        if ((tgt & fmask) == fetch_key_) {                                              \
            const uint32_t e = pg->entry[slot];                                         \
            ENTER_(pg, e);                                                              \
        } else if (kCheck && (tgt >> 12) == (fetch_key_ >> 12) && !(tgt & 3) &&        \
                   tgt != cfg_.service_entry) {                                         \
            /* another line of the page */                                              \
            const uint32_t e = pg->entry[slot];                                         \
            const uint32_t len = e & 0xFF;                                              \
            if (e != CodeCache::kUnknown && len && n + len <= limit_) {                 \
                nb = n;                                                                 \
                n += len;                                                               \
                d = &pg->ops[e >> 8];                                                   \
                ring_[ring_pos_++ & (kRing - 1)] = PcRun{d->pc, len};                   \
                if (!LINE_FETCH_(tgt, 0, false)) {                                      \
                    if (d->kind == B_NATIVE) ++d; /* the block's first instruction */   \
                    LEAVE();                                                            \
                }                                                                       \
                goto* d->h;                                                             \
            }                                                                           \
        } else if (kCheck && !(tgt & 3) && tgt != cfg_.service_entry) {                 \
            /* another page the fetch page cache knows (cached, as under the */         \
            /* model it keeps only those): the step loop's fetch there */               \
            const PageCache::Entry& xe = xcache_->e[(tgt >> 12) & (PageCache::kSize - 1)]; \
            const uint32_t vpage = tgt & ~(CodeCache::kPageSize - 1);                   \
            if (xe.tag == (tgt >> 12)) {                                                \
                CodeCache::Page* np = code_->find(reinterpret_cast<const uint8_t*>(xe.base + vpage)); \
                if (np && np->vbase == vpage) {                                         \
                    const uint32_t e = np->entry[slot];                                 \
                    const uint32_t len = e & 0xFF;                                      \
                    if (e != CodeCache::kUnknown && len && n + len <= limit_) {         \
                        fetch_base_ = xe.base;                                          \
                        fetch_cached_ = true;                                           \
                        pg = np;                                                        \
                        nb = n;                                                         \
                        n += len;                                                       \
                        d = &pg->ops[e >> 8];                                           \
                        ring_[ring_pos_++ & (kRing - 1)] = PcRun{d->pc, len};           \
                        if (!LINE_FETCH_(tgt, 0, false)) {                              \
                            if (d->kind == B_NATIVE) ++d;                               \
                            LEAVE();                                                    \
                        }                                                               \
                        goto* d->h;                                                     \
                    }                                                                   \
                }                                                                       \
            }                                                                           \
        } else if (!kCheck && !(tgt & 3) && tgt != cfg_.service_entry) {                \
            const PageCache::Entry& xe = xcache_->e[(tgt >> 12) & (PageCache::kSize - 1)]; \
            const uint32_t vpage = tgt & ~(CodeCache::kPageSize - 1);                   \
            if (xe.tag == (tgt >> 12)) {                                                \
                CodeCache::Page* np = code_->find(reinterpret_cast<const uint8_t*>(xe.base + vpage)); \
                if (np && np->vbase == vpage) {                                         \
                    const uint32_t e = np->entry[slot];                                 \
                    const uint32_t len = e & 0xFF;                                      \
                    if (e != CodeCache::kUnknown && len && n + len <= limit_) {         \
                        fetch_key_ = vpage;                                             \
                        fetch_base_ = xe.base;                                          \
                        pg = np;                                                        \
                        ENTER_(pg, e);                                                  \
                    }                                                                   \
                }                                                                       \
            }                                                                           \
        }                                                                               \
    } while (0)
#define END_()                                   \
    do {                                         \
        ON_TO_TGT_();                            \
        return BlockExit{d, n, tgt, false, nullptr}; \
    } while (0)

    goto* d->h;

b_nop: NEXT_OP();
b_sll: SET_(r[d->rd], RT_ << d->sa);
b_srl: SET_(r[d->rd], RT_ >> d->sa);
b_sra: SET_(r[d->rd], uint32_t(int32_t(RT_) >> d->sa));
b_sllv: SET_(r[d->rd], RT_ << (RS_ & 31));
b_srlv: SET_(r[d->rd], RT_ >> (RS_ & 31));
b_srav: SET_(r[d->rd], uint32_t(int32_t(RT_) >> (RS_ & 31)));
b_movz:
    if (RT_ == 0) r[d->rd] = RS_;
    NEXT_OP();
b_movn:
    if (RT_ != 0) r[d->rd] = RS_;
    NEXT_OP();
b_mfhi: SET_(r[d->rd], hi);
b_mflo: SET_(r[d->rd], lo);
b_mult:
    set_hilo(uint64_t(int64_t(int32_t(RS_)) * int32_t(RT_)));
    NEXT_OP();
b_multu:
    set_hilo(uint64_t(RS_) * RT_);
    NEXT_OP();
b_addu: SET_(r[d->rd], RS_ + RT_);
b_subu: SET_(r[d->rd], RS_ - RT_);
b_and: SET_(r[d->rd], RS_ & RT_);
b_or: SET_(r[d->rd], RS_ | RT_);
b_xor: SET_(r[d->rd], RS_ ^ RT_);
b_nor: SET_(r[d->rd], ~(RS_ | RT_));
b_slt: SET_(r[d->rd], int32_t(RS_) < int32_t(RT_));
b_sltu: SET_(r[d->rd], RS_ < RT_);
b_addiu: SET_(r[d->rt], RS_ + d->imm);
b_slti: SET_(r[d->rt], int32_t(RS_) < int32_t(d->imm));
b_sltiu: SET_(r[d->rt], RS_ < d->imm);
b_andi: SET_(r[d->rt], RS_ & d->imm);
b_ori: SET_(r[d->rt], RS_ | d->imm);
b_xori: SET_(r[d->rt], RS_ ^ d->imm);
b_lui: SET_(r[d->rt], d->imm);
b_lb: LOAD_(int8_t);
b_lh: LOAD_(int16_t);
b_lw: LOAD_(uint32_t);
b_lbu: LOAD_(uint8_t);
b_lhu: LOAD_(uint16_t);
b_sb: STORE_(uint8_t);
b_sh: STORE_(uint16_t);
b_sw: STORE_(uint32_t);
b_jr:
    tgt = RS_;
    NEXT_OP();
b_jalr:
    tgt = RS_;
    r[d->rd] = d->pc + 8;
    r[0] = 0;
    NEXT_OP();
b_j:
    tgt = d->imm;
    NEXT_OP();
b_jal:
    tgt = d->imm;
    r[31] = d->pc + 8;
    NEXT_OP();
b_mthi:
    hi = RS_;
    NEXT_OP();
b_mtlo:
    lo = RS_;
    NEXT_OP();
b_mul: SET_(r[d->rd], uint32_t(int32_t(RS_) * int64_t(int32_t(RT_))));
b_mfc0_status:
    // User mode without CU0: the generic path raises the exception.
    if ((c0_.status & (st::KSU | st::EXL | st::ERL | st::CU0)) == st::UM) IN_PLACE_();
    SET_(RT_, c0_.status);
b_clz: SET_(r[d->rd], RS_ ? uint32_t(__builtin_clz(RS_)) : 32u);
b_clo: SET_(r[d->rd], ~RS_ ? uint32_t(__builtin_clz(~RS_)) : 32u);
b_bltz: BRANCH_(int32_t(RS_) < 0);
b_bgez: BRANCH_(int32_t(RS_) >= 0);
// The link whether taken or not, after the test (rs may be $ra).
b_bltzal: {
    const bool taken = int32_t(RS_) < 0;
    r[31] = d->pc + 8;
    tgt = taken ? d->imm : d->pc + 8;
    NEXT_OP();
}
b_bgezal: {
    const bool taken = int32_t(RS_) >= 0;
    r[31] = d->pc + 8;
    tgt = taken ? d->imm : d->pc + 8;
    NEXT_OP();
}
b_line:
    if (kCheck) {
        ++d;
        if (!LINE_FETCH_(d->pc, d->idx, d->ds)) LEAVE();
        goto* d->h;
    }
    NEXT_OP();
b_beq: BRANCH_(RS_ == RT_);
b_bne: BRANCH_(RS_ != RT_);
b_blez: BRANCH_(int32_t(RS_) <= 0);
b_bgtz: BRANCH_(int32_t(RS_) > 0);
b_generic:
    IN_PLACE_();
b_end_seq:
    tgt = d->imm;
    END_();
b_end_branch:
    END_();
b_native:
    {
        // The block's translation: made on its few first runs, then run
        // instead of the ops behind this one, leaving at the same op.
        DecodedOp& nat = const_cast<DecodedOp&>(*d);
        const uint32_t index = uint32_t(d - pg->ops.data());
        if (nat.w != jit_->generation()) {
            if (nat.sa < cfg_.translate_after) {
                ++nat.sa;
                link = nullptr;
                NEXT_OP();
            }
            if (!translate_block(*pg, index)) {
                nat.h = kBlockLabel[B_NOP];
                link = nullptr;
                NEXT_OP();
            }
        }
        // The translated block before this one ended here without a chain:
        // from now on its code goes on into this block's.
        if (link && link_page == pg && link_pc == nat.pc && link_gen == jit_->generation())
            jit_->link(link, jit_->at(nat.imm) + JitBuffer::kChainEntry);
        link = nullptr;
        using Native = uint64_t (*)(Cpu*);
        jit_counts_[0] = nb;
        jit_counts_[1] = n;
        jit_page_ = pg;
        const uint64_t x = reinterpret_cast<Native>(jit_->at(nat.imm))(this);
        pg = jit_page_;  // the code may have gone on into another page's
        nb = jit_counts_[0];
        n = jit_counts_[1];
        tgt = uint32_t(x >> 32);
        // The op it stopped at, in this block or one chained to it.
        d = &pg->ops[uint32_t(x) & 0x3FFFFFFFu];
        if (uint32_t(x) & 0x80000000u) LEAVE();
        if (uint32_t(x) & 0x40000000u) AFTER_();
        if (jit_link_) {
            link = jit_link_;
            jit_link_ = nullptr;
            link_page = pg;
            link_pc = tgt;
            link_gen = jit_->generation();
        }
        END_();
    }
    NEXT_OP();
#undef RS_
#undef RT_
#undef NEXT_OP
#undef SET_
#undef LEAVE
#undef LEAVE_AFTER
#undef IN_PLACE_
#undef BRANCH_
#undef LOAD_
#undef STORE_
#undef ENTER_
#undef LINE_FETCH_
#undef END_
#undef ON_TO_TGT_
#undef AFTER_
}

// Same results as run_loop<false>, faster: the thread's pc, npc, delay-slot
// flag and instruction count live in locals (written back around every call
// out of the loop), the common instructions dispatch straight to their own
// handler, and straight-line runs of them go to run_blocks when the whole
// block fits in the batch.
template <bool kCheck>
uint64_t Cpu::run_fast(uint64_t limit) {
    static const void* const kLabel[F_COUNT] = {
        &&generic, &&sll, &&srl, &&sra, &&sllv, &&srlv, &&srav, &&jr, &&jalr, &&movz, &&movn,
        &&mfhi, &&mflo, &&mult, &&multu, &&addu, &&subu, &&and_, &&or_, &&xor_, &&nor, &&slt,
        &&sltu, &&j, &&jal, &&beq, &&bne, &&blez, &&bgtz, &&addiu, &&slti, &&sltiu, &&andi,
        &&ori, &&xori, &&lui, &&lb, &&lh, &&lw, &&lbu, &&lhu, &&sb, &&sh, &&sw,
    };
    static const void* const* const kBlockLabel = run_blocks<kCheck>(nullptr, nullptr, 0, 0).labels;
    limit_ = limit;
    uint32_t* const r = gpr;
    const bool r2 = cfg_.isa_r2;
    uint32_t w;
    const uint32_t fmask = kCheck ? fetch_mask_ : 0xFFFFF003u;
    uint32_t lpc, lnpc, cur = cur_pc_, ring;
    bool lds, cbd = cur_bd_;
    uint64_t n;
    CodeCache::Page* pg = nullptr;     // decoded code of the fetch window's page
    const uint8_t* pg_host = nullptr;  // the host page pg is for

#define SAVE_STATE()     \
    do {                 \
        pc = lpc;        \
        npc = lnpc;      \
        in_ds = lds;     \
        icount_ = n;     \
        cur_pc_ = cur;   \
        cur_bd_ = cbd;   \
        ring_pos_ = ring; \
    } while (0)
#define LOAD_STATE()      \
    do {                  \
        lpc = pc;         \
        lnpc = npc;       \
        lds = in_ds;      \
        n = icount_;      \
        ring = ring_pos_; \
    } while (0)
// Calls out of the loop see and change the members.
#define CALL_OUT(...)  \
    do {               \
        SAVE_STATE();  \
        __VA_ARGS__;   \
        LOAD_STATE();  \
    } while (0)
#define NEXT() goto next
#define RD r[insn::rd(w)]
#define RS r[insn::rs(w)]
#define RT r[insn::rt(w)]
#define SIMM insn::simm(w)
#define SET(reg, v) \
    do {            \
        reg = (v);  \
        r[0] = 0;   \
        NEXT();     \
    } while (0)
#define BRANCH_TO(cond, loop)                                  \
    do {                                                       \
        if (cond) {                                            \
            lnpc = cur + 4 + (SIMM << 2);                      \
            if ((loop) && SIMM + 9u < 9u) CALL_OUT(loop_back(w)); \
        }                                                      \
        lds = true;                                            \
        NEXT();                                                \
    } while (0)
#define LOAD_TO(T, conv)                                                              \
    do {                                                                              \
        const uint32_t va = RS + SIMM;                                                \
        T v;                                                                          \
        const PageCache::Entry& e = rcache_->e[(va >> 12) & (PageCache::kSize - 1)]; \
        if ((sizeof(T) == 1 || !(va & (sizeof(T) - 1))) && e.tag == (va >> 12)) {     \
            std::memcpy(&v, reinterpret_cast<const void*>(e.base + va), sizeof(T));   \
            if (kCheck && !cm_->load_hits(va, reinterpret_cast<const uint8_t*>(e.base + va))) \
                CALL_OUT(cm_->load(id_, cur, va, reinterpret_cast<const uint8_t*>(e.base + va))); \
            SET(RT, conv(v));                                                         \
        }                                                                             \
        bool loaded;                                                                  \
        CALL_OUT(loaded = load(va, v));                                               \
        if (loaded) SET(RT, conv(v));                                                 \
        NEXT();                                                                       \
    } while (0)
#define STORE_FROM(T)                                                                 \
    do {                                                                              \
        const uint32_t va = RS + SIMM;                                                \
        const T v = T(RT);                                                            \
        const PageCache::Entry& e = wcache_->e[(va >> 12) & (PageCache::kSize - 1)]; \
        if ((sizeof(T) == 1 || !(va & (sizeof(T) - 1))) && e.tag == (va >> 12)) {     \
            auto h = reinterpret_cast<uint8_t*>(e.base + va);                         \
            std::memcpy(h, &v, sizeof(T));                                            \
            if (peer_linked_) break_peer_link(h);                                    \
            if (kCheck && !cm_->store_hits(id_, cur, va, h)) CALL_OUT(cm_->store(id_, cur, va, h)); \
            NEXT();                                                                   \
        }                                                                             \
        CALL_OUT(store<T>(va, v));                                                    \
        NEXT();                                                                       \
    } while (0)

    LOAD_STATE();
next:
    if (n >= limit_) {
        SAVE_STATE();
        return n;
    }
    if (code_ && !lds && (lpc & fmask) == fetch_key_ && uint32_t(lpc - step_from_) >= step_bytes_) {
        // A block starting here, decoded now if never looked at.
        const uint32_t vpage = lpc & ~(CodeCache::kPageSize - 1);
        const auto* page = reinterpret_cast<const uint8_t*>(fetch_base_ + vpage);
        if (page != pg_host) {
            pg = &code_->page(page);
            pg_host = page;
        }
        if (pg->vbase != vpage) {
            // Decoded for another virtual address of the page.
            code_->reuse(*pg);
            pg->vbase = vpage;
        }
        uint32_t& entry = pg->entry[(lpc & (CodeCache::kPageSize - 1)) >> 2];
        if (entry == CodeCache::kUnknown && !pg->disabled) entry = build_block(*pg, lpc, page, kBlockLabel);
        const uint32_t len = entry & 0xFF;
        if (entry != CodeCache::kUnknown && len && n + len <= limit_) {
            const DecodedOp* d = &pg->ops[entry >> 8];
            ring_[ring++ & (kRing - 1)] = PcRun{d->pc, len};
            ring_pos_ = ring;
            const BlockExit x = run_blocks<kCheck>(pg, d, n, n + len);
            if (x.after) {
                // An instruction of the generic path in the block ran and
                // asks the step loop to look again.
                LOAD_STATE();
                cur = cur_pc_;
                cbd = cur_bd_;
                NEXT();
            }
            ring = ring_pos_;
            n = x.n;
            d = x.op;
            cur = d->pc;
            cbd = d->ds;
            lpc = cbd ? x.tgt : cur + 4;
            lnpc = lpc + 4;
            lds = false;
            if (!x.leave) NEXT();  // at a block's end: on to its target
            // Run the op's instruction here, as the last of its block's run.
            ring_[(ring - 1) & (kRing - 1)].n = d->idx + 1;
            w = d->w;
            goto* kLabel[kFastOps[fast_index(w)]];
        }
        // A block the batch has no room for is stepped through, here and,
        // when the batch ends inside it, from where the next batch resumes:
        // its later instructions start no blocks of their own, which would
        // be entered only where batches end and (translated) fill the
        // translator's buffer when the thread processors switch often.
        if (entry != CodeCache::kUnknown && len) {
            step_from_ = lpc + 4;
            step_bytes_ = 4 * (len - 1);
        }
    }
    ++n;
    cur = lpc;
    cbd = lds;
    ring_[ring++ & (kRing - 1)] = PcRun{lpc, 1};
    if ((lpc & fmask) == fetch_key_) {
        std::memcpy(&w, reinterpret_cast<const void*>(fetch_base_ + lpc), 4);
    } else if (kCheck && (lpc >> 12) == (fetch_key_ >> 12) && !(lpc & 3) && fetch_cached_ &&
               lpc != cfg_.service_entry &&
               cm_->fetch_hits(lpc, reinterpret_cast<const uint8_t*>(fetch_base_ + lpc))) {
        // Another line of the window's page that the model would fetch as
        // a plain hit: fetch_slow's work without the call.
        fetch_key_ = lpc & fmask & ~3u;
        std::memcpy(&w, reinterpret_cast<const void*>(fetch_base_ + lpc), 4);
        if (code_ && !lds) {
            --n;
            --ring;
            NEXT();
        }
    } else {
        bool fetched;
        CALL_OUT(fetched = fetch_slow(w));
        if (!fetched) NEXT();
        if (code_ && !lds && (lpc & fmask) == fetch_key_) {
            // A new window: look for a block here first.
            --n;
            --ring;
            NEXT();
        }
    }
    lpc = lnpc;
    lnpc += 4;
    lds = false;
    goto* kLabel[kFastOps[fast_index(w)]];

generic:
    CALL_OUT(execute<false>(w));
    NEXT();
sll: SET(RD, RT << insn::sa(w));
srl:
    if (r2 && (insn::rs(w) & 1)) goto generic;
    SET(RD, RT >> insn::sa(w));
sra: SET(RD, uint32_t(int32_t(RT) >> insn::sa(w)));
sllv: SET(RD, RT << (RS & 31));
srlv:
    if (r2 && (insn::sa(w) & 1)) goto generic;
    SET(RD, RT >> (RS & 31));
srav: SET(RD, uint32_t(int32_t(RT) >> (RS & 31)));
jr:
    lnpc = RS;
    lds = true;
    NEXT();
jalr: {
    const uint32_t t = RS;
    RD = cur + 8;
    r[0] = 0;
    lnpc = t;
    lds = true;
    NEXT();
}
movz:
    if (RT == 0) SET(RD, RS);
    NEXT();
movn:
    if (RT != 0) SET(RD, RS);
    NEXT();
mfhi: SET(RD, hi);
mflo: SET(RD, lo);
mult:
    set_hilo(uint64_t(int64_t(int32_t(RS)) * int32_t(RT)));
    NEXT();
multu:
    set_hilo(uint64_t(RS) * RT);
    NEXT();
addu: SET(RD, RS + RT);
subu: SET(RD, RS - RT);
and_: SET(RD, RS & RT);
or_: SET(RD, RS | RT);
xor_: SET(RD, RS ^ RT);
nor: SET(RD, ~(RS | RT));
slt: SET(RD, int32_t(RS) < int32_t(RT));
sltu: SET(RD, RS < RT);
j:
    lnpc = ((cur + 4) & 0xF0000000u) | (target(w) << 2);
    lds = true;
    NEXT();
jal:
    r[31] = cur + 8;
    lnpc = ((cur + 4) & 0xF0000000u) | (target(w) << 2);
    lds = true;
    NEXT();
beq:
    if (w == kBranchSelf) goto generic;  // idle detection
    BRANCH_TO(RS == RT, false);
bne: BRANCH_TO(RS != RT, true);
blez: BRANCH_TO(int32_t(RS) <= 0, true);
bgtz: BRANCH_TO(int32_t(RS) > 0, true);
addiu: SET(RT, RS + SIMM);
slti: SET(RT, int32_t(RS) < int32_t(SIMM));
sltiu: SET(RT, RS < SIMM);
andi: SET(RT, RS & uimm(w));
ori: SET(RT, RS | uimm(w));
xori: SET(RT, RS ^ uimm(w));
lui: SET(RT, uimm(w) << 16);
lb: LOAD_TO(int8_t, uint32_t);
lh: LOAD_TO(int16_t, uint32_t);
lw: LOAD_TO(uint32_t, uint32_t);
lbu: LOAD_TO(uint8_t, uint32_t);
lhu: LOAD_TO(uint16_t, uint32_t);
sb: STORE_FROM(uint8_t);
sh: STORE_FROM(uint16_t);
sw: STORE_FROM(uint32_t);
#undef SAVE_STATE
#undef LOAD_STATE
#undef CALL_OUT
#undef NEXT
#undef RD
#undef RS
#undef RT
#undef SIMM
#undef SET
#undef BRANCH_TO
#undef LOAD_TO
#undef STORE_FROM
}

template uint64_t Cpu::run_fast<true>(uint64_t);
template uint64_t Cpu::run_fast<false>(uint64_t);
template uint64_t Cpu::run_loop<true>(uint64_t);
template uint64_t Cpu::run_loop<false>(uint64_t);

}  // namespace sim
