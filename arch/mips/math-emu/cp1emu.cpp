// The floating-point emulator: decodes the coprocessor-1 instruction at the
// exception PC, performs it on the task's FP context with the IEEE library,
// updates the FCSR as the hardware would, and keeps going through a run of
// FP instructions so that the run costs one trap.
#include "cp1emu.h"

#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/entry_regs.h>
#include <asm/fpu_emulator.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <ulvek/sched.h>

#include "ieee754_fast.h"

DEFINE_PER_CPU(mips_fpu_emulator_stats, fpuemustats);

namespace {

using namespace mips_fp;

// A user word read or written on the emulator's hot paths, a fault going
// straight to the caller's failure branch through the exception table
// (the caller has done access_ok): __get_user's error register costs every
// word three instructions more, and a run reads several words per trap.
inline __attribute__((always_inline)) bool user_word(u32& v, const u32* p) {
    asm goto("1:	lw	%0, 0(%1)\n"
             "	.section __ex_table, \"a\"\n"
             "	.word	1b, %l[fault]\n"
             "	.previous\n"
             : "=r"(v)
             : "r"(p)
             :
             : fault);
    return true;
fault:
    return false;
}
inline __attribute__((always_inline)) bool put_user_word(u32 v, u32* p) {
    asm goto("1:	sw	%z0, 0(%1)\n"
             "	.section __ex_table, \"a\"\n"
             "	.word	1b, %l[fault]\n"
             "	.previous\n"
             :
             : "Jr"(v), "r"(p)
             : "memory"
             : fault);
    return true;
fault:
    return false;
}

// access_ok and an alignment test in one mask, for a naturally aligned
// word or pair: one that starts below the user limit ends at or below it.
// (access_ok also refuses one that ends at the limit itself; nothing is
// mapped up there, so such an access faults and is declined all the same.)
static_assert(TASK_SIZE <= USER_DS.seg - 8);
inline bool aligned_user_ok(u32 addr, u32 size) {
    return (addr & (current_thread_info()->user_limit | (size - 1))) == 0;
}

// The relation C.cond tests for condition value c & 7.
constexpr int cmptab[8] = {
    0,
    IEEE754_CUN,
    IEEE754_CEQ,
    IEEE754_CEQ | IEEE754_CUN,
    IEEE754_CLT,
    IEEE754_CLT | IEEE754_CUN,
    IEEE754_CLT | IEEE754_CEQ,
    IEEE754_CLT | IEEE754_CEQ | IEEE754_CUN,
};

bool isa_has(u32 levels) { return boot_cpu_data().isa_levels & levels; }

// Single register n: the low or high word of slot n & ~1.
u32 sp_reg(const mips_fpu_struct* ctx, unsigned n) {
    return u32(ctx->fpr[n & ~1u] >> (n & 1 ? 32 : 0));
}
void set_sp_reg(mips_fpu_struct* ctx, unsigned n, u32 v) {
    u64& slot = ctx->fpr[n & ~1u];
    if (n & 1)
        slot = (slot & 0xFFFFFFFFull) | (u64(v) << 32);
    else
        slot = (slot & ~0xFFFFFFFFull) | v;
}
u64 dp_reg(const mips_fpu_struct* ctx, unsigned n) { return ctx->fpr[n & ~1u]; }
void set_dp_reg(mips_fpu_struct* ctx, unsigned n, u64 v) { ctx->fpr[n & ~1u] = v; }

void set_gpr(entry_regs* xcp, unsigned n, u32 v) {
    if (n) xcp->gpr[n] = v;
}

bool cond_bit(const mips_fpu_struct* ctx, unsigned cc) { return ctx->fcsr & fpucondbit(cc); }

void count_causes(mips_fpu_emulator_stats& st, u32 causes) {
    if (causes & IEEE754_INEXACT) st.ieee754_inexact++;
    if (causes & IEEE754_UNDERFLOW) st.ieee754_underflow++;
    if (causes & IEEE754_OVERFLOW) st.ieee754_overflow++;
    if (causes & IEEE754_ZERO_DIVIDE) st.ieee754_zerodiv++;
    if (causes & IEEE754_INVALID_OPERATION) st.ieee754_invalidop++;
}

// Folds the causes the library left into the FCSR: the cause field is
// replaced, the flags accumulate. True when an enabled cause is set.
bool update_causes(mips_fpu_struct* ctx, u32 causes) {
    if (causes) count_causes(this_cpu(fpuemustats), causes);
    u32 fcsr = ieee754::with_causes(ctx->fcsr, causes);
    ctx->fcsr = fcsr;
    return fcsr_traps(fcsr);
}

u32 library_causes(const mips_fpu_struct* ctx) {
    return (ctx->fcsr >> FPU_CSR_CAUSE_SHIFT) & 0x1F;
}

// A result to write once the causes allow it.
struct fp_result {
    enum : u8 { NONE, SP, DP, COND } kind;
    u64 value;
};

// Folds the causes into the FCSR and, unless an enabled one traps
// (SIGFPE), writes the result to the instruction's destination.
int write_result(mips_fpu_struct* ctx, u32 ir, const fp_result& r, u32 causes) {
    if (update_causes(ctx, causes)) return SIGFPE;
    unsigned fd = field_fd(ir);
    switch (r.kind) {
    case fp_result::SP:
        set_sp_reg(ctx, fd, u32(r.value));
        break;
    case fp_result::DP:
        set_dp_reg(ctx, fd, r.value);
        break;
    default: {
        u32 bit = fpucondbit(fd >> 2);  // cc: instruction bits 8-10
        ctx->fcsr = r.value ? ctx->fcsr | bit : ctx->fcsr & ~bit;
    }
    }
    return 0;
}

// The S and D formats share their decoding; F picks the library routines.
struct sp_ops {
    using T = ieee754sp;
    static constexpr auto kind = fp_result::SP;
    static T get(const mips_fpu_struct* c, unsigned n) { return sp_reg(c, n); }
    static constexpr T (*add)(T, T) = ieee754sp_add;
    static constexpr T (*sub)(T, T) = ieee754sp_sub;
    static constexpr T (*mul)(T, T) = ieee754sp_mul;
    static constexpr T (*div)(T, T) = ieee754sp_div;
    static constexpr T (*sqrt)(T) = ieee754sp_sqrt;
    static constexpr T (*abs)(T) = ieee754sp_abs;
    static constexpr T (*neg)(T) = ieee754sp_neg;
    static constexpr s32 (*tint)(T) = ieee754sp_tint;
    static constexpr int (*cmp)(T, T, int, int) = ieee754sp_cmp;
};
struct dp_ops {
    using T = ieee754dp;
    static constexpr auto kind = fp_result::DP;
    static T get(const mips_fpu_struct* c, unsigned n) { return dp_reg(c, n); }
    static constexpr T (*add)(T, T) = ieee754dp_add;
    static constexpr T (*sub)(T, T) = ieee754dp_sub;
    static constexpr T (*mul)(T, T) = ieee754dp_mul;
    static constexpr T (*div)(T, T) = ieee754dp_div;
    static constexpr T (*sqrt)(T) = ieee754dp_sqrt;
    static constexpr T (*abs)(T) = ieee754dp_abs;
    static constexpr T (*neg)(T) = ieee754dp_neg;
    static constexpr s32 (*tint)(T) = ieee754dp_tint;
    static constexpr int (*cmp)(T, T, int, int) = ieee754dp_cmp;
};

// Converts with the rounding mode set for the duration; the library's
// causes stay, the caller's mode comes back.
template <class F>
s32 tint_in_mode(mips_fpu_struct* ctx, typename F::T x, u32 rm) {
    u32 saved = ctx->fcsr & FPU_CSR_RM;
    ctx->fcsr = (ctx->fcsr & ~FPU_CSR_RM) | rm;
    s32 r = F::tint(x);
    ctx->fcsr = (ctx->fcsr & ~FPU_CSR_RM) | saved;
    return r;
}

// One S or D instruction. Returns SIGILL for what this core does not
// provide; otherwise fills r (NONE: nothing to write, FCSR untouched).
template <class F>
int fmt_op(entry_regs* xcp, mips_fpu_struct* ctx, u32 ir, fp_result* r) {
    unsigned ft = field_ft(ir), fs = field_fs(ir), func = field_func(ir);
    auto x = F::get(ctx, fs);
    auto set = [&](auto kind, u64 v) { *r = {kind, v}; };
    if (func >= FUNC_C_F) {
        int cond = func & 15;
        int hit = F::cmp(x, F::get(ctx, ft), cmptab[cond & 7], cond & 8);
        set(fp_result::COND, hit);
        return 0;
    }
    switch (func) {
    case FUNC_ADD: set(F::kind, F::add(x, F::get(ctx, ft))); return 0;
    case FUNC_SUB: set(F::kind, F::sub(x, F::get(ctx, ft))); return 0;
    case FUNC_MUL: set(F::kind, F::mul(x, F::get(ctx, ft))); return 0;
    case FUNC_DIV: set(F::kind, F::div(x, F::get(ctx, ft))); return 0;
    case FUNC_SQRT: set(F::kind, F::sqrt(x)); return 0;
    case FUNC_ABS: set(F::kind, F::abs(x)); return 0;
    case FUNC_NEG: set(F::kind, F::neg(x)); return 0;
    case FUNC_MOV: set(F::kind, x); return 0;  // causes left as they are
    case FUNC_ROUND_W:
    case FUNC_TRUNC_W:
    case FUNC_CEIL_W:
    case FUNC_FLOOR_W:
        if (F::kind == fp_result::SP && !isa_has(ISA_II_UP)) return SIGILL;
        set(fp_result::SP, u32(tint_in_mode<F>(ctx, x, func & 3)));
        return 0;
    case FUNC_CVT_S:
        if (F::kind == fp_result::SP) return SIGILL;
        set(fp_result::SP, ieee754sp_fdp(x));
        return 0;
    case FUNC_CVT_D:
        if (F::kind == fp_result::DP) return SIGILL;
        set(fp_result::DP, ieee754dp_fsp(u32(x)));
        return 0;
    case FUNC_CVT_W:
        set(fp_result::SP, u32(F::tint(x)));
        return 0;
    case FUNC_MOVCF:
    case FUNC_MOVZ:
    case FUNC_MOVN: {
        bool copy = func == FUNC_MOVCF ? cond_bit(ctx, field_cc(ir)) == bool(ir & TF_BIT)
                    : func == FUNC_MOVZ ? xcp->gpr[field_rt(ir)] == 0
                                        : xcp->gpr[field_rt(ir)] != 0;
        if (copy) {
            ctx->fcsr &= ~FPU_CSR_CAUSES;
            set(F::kind, x);
        } else {
            *r = {fp_result::NONE, 0};
        }
        return 0;
    }
    default:
        // The 64-bit integer conversions, RECIP and RSQRT need ISA levels
        // this core lacks.
        return SIGILL;
    }
}

// The arithmetic group (S, D, W, L formats).
int fpu_emu(entry_regs* xcp, mips_fpu_struct* ctx, u32 ir) {
    this_cpu(fpuemustats).cp1ops++;
    fp_result r;
    int sig;
    switch (field_rs(ir)) {
    case FMT_S:
        sig = fmt_op<sp_ops>(xcp, ctx, ir, &r);
        break;
    case FMT_D:
        sig = fmt_op<dp_ops>(xcp, ctx, ir, &r);
        break;
    case FMT_W:
        switch (field_func(ir)) {
        case FUNC_CVT_S:
            r = {fp_result::SP, ieee754sp_fint(s32(sp_reg(ctx, field_fs(ir))))};
            sig = 0;
            break;
        case FUNC_CVT_D:
            r = {fp_result::DP, ieee754dp_fint(s32(sp_reg(ctx, field_fs(ir))))};
            sig = 0;
            break;
        default:
            sig = SIGILL;
        }
        break;
    default:  // the L format: 64-bit integers need MIPS III
        return SIGILL;
    }
    if (sig || r.kind == fp_result::NONE) return sig;
    return write_result(ctx, ir, r, library_causes(ctx));
}

// What a run of common words adds to the statistics, added once at the
// end of the run: the per-CPU record costs more to reach than a common word
// does to compute. The fast steps raise at most inexact (they decline every
// case that could raise anything else); a move carries the cause field it
// found, which may hold any cause, and those count at once.
struct fast_counts {
    u32 ops = 0;
    u32 inexact = 0;
    u32 moves = 0;  // the direct moves, loads and stores (see move_word)
    u32 loads = 0;
    u32 stores = 0;
    void count(u32 causes) {
        static_assert(IEEE754_INEXACT == 1);
        ops++;
        inexact += causes & IEEE754_INEXACT;
        if (causes & ~IEEE754_INEXACT) count_causes(this_cpu(fpuemustats), causes & ~IEEE754_INEXACT);
    }
    void add_to(mips_fpu_emulator_stats& st) const {
        st.emulated += ops + moves;
        st.cp1ops += ops;
        st.ieee754_inexact += inexact;
        st.loads += loads;
        st.stores += stores;
    }
};

// Single register n as the 32-bit word it occupies: the low (n even) or
// high (n odd) half of slot n & ~1, which on this little-endian core is
// word n + (n & ~1) of the register file. A double is words 2n, 2n + 1.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
constexpr unsigned sp_word(unsigned n) { return n + (n & ~1u); }
constexpr unsigned dp_word(unsigned n) { return 2 * (n & ~1u); }
// The byte offsets of an instruction's registers straight from its word,
// a shift and a mask or two each, for the 5-bit field at bit `at`: n * 4
// in the GPRs or as a single's word in the FP register file (sp_word(n) * 4
// is n * 4 plus (n & ~1) * 4), dp_word(n) * 4 as a double's.
template <unsigned at>
constexpr unsigned gpr_bytes(u32 ir) { return (ir >> (at - 2)) & 0x7C; }
template <unsigned at>
constexpr unsigned sp_bytes(u32 ir) { return ((ir >> (at - 2)) & 0x7C) + ((ir >> (at - 2)) & 0x78); }
template <unsigned at>
constexpr unsigned dp_bytes(u32 ir) { return (ir >> (at - 3)) & 0xF0; }
template <unsigned at>
constexpr bool field_bytes_agree() {
    for (u32 n = 0; n < 32; n++) {
        u32 ir = ~0u ^ (~n & 31) << at;  // n there, every other bit set
        if (gpr_bytes<at>(ir) != 4 * n || sp_bytes<at>(ir) != 4 * sp_word(n) || dp_bytes<at>(ir) != 4 * dp_word(n))
            return false;
    }
    return true;
}
static_assert(field_bytes_agree<11>() && field_bytes_agree<16>() && field_bytes_agree<21>());
inline u32& gpr_at(entry_regs* xcp, unsigned bytes) {
    return *reinterpret_cast<u32*>(reinterpret_cast<char*>(xcp->gpr) + bytes);
}
inline u32* fpr_at(mips_fpu_struct* ctx, unsigned bytes) {
    return reinterpret_cast<u32*>(reinterpret_cast<char*>(ctx->fpr) + bytes);
}

// The words that only carry bits (MFC1, MTC1 and the four loads and
// stores) straight between the register files and memory, a few
// instructions each: most of what a program's FP traps run. 0 when done;
// -1, with nothing changed, for any other word and for an access that
// would fault or is misaligned, which load_store then reports.
inline __attribute__((always_inline)) int move_word(entry_regs* xcp, mips_fpu_struct* ctx, u32 ir,
                                                    fast_counts* n) {
    unsigned op = field_op(ir), rt = field_rt(ir);
    if (op == OP_COP1) {
        u32& fr = *fpr_at(ctx, sp_bytes<11>(ir));
        u32& gr = gpr_at(xcp, gpr_bytes<16>(ir));
        unsigned rs = field_rs(ir);
        if (rs == COP1_MF) {
            if (rt) gr = fr;
        } else if (rs == COP1_MT) {
            fr = gr;
        } else {
            return -1;
        }
        n->moves++;
        return 0;
    }
    // The four share their opcode but for bit 3 (a store) and bit 2 (a
    // double): one test instead of four.
    static_assert(OP_LDC1 == (OP_LWC1 | 4) && OP_SWC1 == (OP_LWC1 | 8) && OP_SDC1 == (OP_LWC1 | 12));
    if ((op & ~12u) != OP_LWC1) return -1;
    bool dbl = op & 4, store = op & 8;
    u32 addr = gpr_at(xcp, gpr_bytes<21>(ir)) + u32(s32(s16(ir)));
    u32* p = reinterpret_cast<u32*>(addr);
    unsigned size = dbl ? 8 : 4;
    if (!aligned_user_ok(addr, size)) return -1;
    u32* r = fpr_at(ctx, dbl ? dp_bytes<16>(ir) : sp_bytes<16>(ir));
    if (store) {
        if (!put_user_word(r[0], p) || (dbl && !put_user_word(r[1], p + 1))) return -1;
        n->stores++;
    } else {
        u32 lo, hi = 0;
        if (!user_word(lo, p) || (dbl && !user_word(hi, p + 1))) return -1;
        r[0] = lo;
        if (dbl) r[1] = hi;
        n->loads++;
    }
    n->moves++;
    return 0;
}

// The end of a common word: the causes folded in and, unless an enabled
// one traps (SIGFPE), the result written to register fd (a single when T is
// 32 bits wide).
template <class T>
inline __attribute__((always_inline)) int fast_put(mips_fpu_struct* ctx, u32 ir, T v, u32 causes,
                                                   fast_counts* n) {
    n->count(causes);
    u32 fcsr = ieee754::with_causes(ctx->fcsr, causes);
    ctx->fcsr = fcsr;
    if (fcsr_traps(fcsr)) return SIGFPE;
    if constexpr (sizeof(T) == 4)
        set_sp_reg(ctx, field_fd(ir), v);
    else
        set_dp_reg(ctx, field_fd(ir), v);
    return 0;
}

// The common arithmetic words of one format straight through: add, sub,
// mul, the compares, mov and the conversions, when the operands and the
// result take the IEEE library's common case. -1, with nothing changed,
// for anything else; else 0 or the signal.
template <class F>
inline __attribute__((always_inline)) int fast_fmt(mips_fpu_struct* ctx, u32 ir, fast_counts* n) {
    using namespace ieee754;
    using bits = typename F::bits;
    constexpr bool single = sizeof(bits) == 4;
    auto get = [ctx](unsigned n) -> bits {
        if constexpr (single)
            return sp_reg(ctx, n);
        else
            return dp_reg(ctx, n);
    };
    u32 fcsr = ctx->fcsr, c;
    unsigned func = field_func(ir);
    bits x = get(field_fs(ir)), v;
    if (func >= FUNC_C_F) {
        int hit;
        if (!fast::cmp<F>(fcsr, &hit, &c, x, get(field_ft(ir)), cmptab[func & 7], 0)) return -1;
        n->count(0);
        u32 bit = fpucondbit(field_fd(ir) >> 2);  // cc: instruction bits 8-10
        ctx->fcsr = ieee754::with_causes(hit ? fcsr | bit : fcsr & ~bit, 0);
        return 0;
    }
    // The three commonest words by direct tests: a jump table's bounds
    // checks and load cost more than they do.
    if (func <= FUNC_MUL) {
        bool done;
        if (func == FUNC_ADD)
            done = fast::add<F>(fcsr, &v, &c, x, get(field_ft(ir)));
        else if (func == FUNC_SUB)
            done = fast::sub<F>(fcsr, &v, &c, x, get(field_ft(ir)));
        else
            done = fast::mul<F>(fcsr, &v, &c, x, get(field_ft(ir)));
        if (!done) return -1;
        return fast_put(ctx, ir, v, c, n);
    }
    switch (func) {
    case FUNC_MOV:  // the cause field stays as it is
        return fast_put(ctx, ir, x, library_causes(ctx), n);
    case FUNC_ROUND_W:
    case FUNC_TRUNC_W:
    case FUNC_CVT_W: {
        if (single && !isa_has(ISA_II_UP) && func != FUNC_CVT_W) return -1;
        u32 mode = func == FUNC_CVT_W ? fcsr : (fcsr & ~FPU_CSR_RM) | (func & 3);
        s32 w;
        if (!fast::to_w<F>(mode, &w, &c, x)) return -1;
        return fast_put(ctx, ir, u32(w), c, n);
    }
    case FUNC_CVT_S:
        if constexpr (!single) {
            ieee754sp r;
            if (!fast::sp_from_dp(fcsr, &r, &c, x)) return -1;
            return fast_put(ctx, ir, r, c, n);
        }
        return -1;
    case FUNC_CVT_D:
        if constexpr (single) {
            ieee754dp r;
            if (!fast::dp_from_sp(fcsr, &r, &c, x)) return -1;
            return fast_put(ctx, ir, r, c, n);
        }
        return -1;
    default:
        return -1;
    }
}

// A common COP1 arithmetic word (see fast_fmt) done whole: 0 or the signal
// (SIGFPE when an enabled cause traps; the destination is left alone). -1,
// with nothing changed, for any other word or case: the general path then
// runs it from the start.
inline __attribute__((always_inline)) int fast_word(mips_fpu_struct* ctx, u32 ir, fast_counts* n) {
    if (field_op(ir) != OP_COP1) return -1;
    switch (field_rs(ir)) {
    case FMT_S:
        return fast_fmt<ieee754::sp>(ctx, ir, n);
    case FMT_D:
        return fast_fmt<ieee754::dp>(ctx, ir, n);
    case FMT_W: {
        s32 w = s32(sp_reg(ctx, field_fs(ir)));
        u32 c;
        if (field_func(ir) == FUNC_CVT_D) {
            ieee754dp d;
            ieee754::fast::dp_from_w(0, &d, &c, w);
            return fast_put(ctx, ir, d, c, n);
        }
        ieee754sp s;
        if (field_func(ir) != FUNC_CVT_S || !ieee754::fast::sp_from_w(ctx->fcsr, &s, &c, w))
            return -1;
        return fast_put(ctx, ir, s, c, n);
    }
    default:
        return -1;
    }
}

// Runs the words one step takes (0 done, a signal, or -1: not its word)
// from pc on, ir the word there, counting them into n, and gives the PC of
// the first word it leaves: one it does not take, one it cannot read, or
// (with *sig set) one whose enabled cause trapped. Kept out of line so that
// each kind of word has the registers to itself instead of sharing them
// with the emulator's loop and the other kinds.
template <class Step>
__attribute__((noinline)) u32 run_words(Step step, u32 pc, u32 ir, fast_counts* n, int* sig) {
    fast_counts run;
    for (;;) {
        int r = step(ir, &run);
        if (r < 0) break;
        if (r) {
            *sig = r;
            break;
        }
        pc += 4;
        // A reschedule asked for ends the run here: the emulator's loop
        // offers it and goes on.
        if (test_thread_flag(TF_RESCHEDULE)) break;
        const u32* p = reinterpret_cast<const u32*>(pc);
        if (!access_ok(p, 4) || __get_user(ir, p)) break;
    }
    n->ops += run.ops;
    n->inexact += run.inexact;
    n->moves += run.moves;
    n->loads += run.loads;
    n->stores += run.stores;
    return pc;
}

// The common arithmetic words (see fast_word) from pc on.
u32 fast_run(mips_fpu_struct* ctx, u32 pc, u32 ir, fast_counts* n, int* sig) {
    return run_words([ctx](u32 w, fast_counts* c) { return fast_word(ctx, w, c); }, pc, ir, n, sig);
}

// fast_run when the word at pc may be one of its words; else pc.
inline u32 fast_words(mips_fpu_struct* ctx, u32 pc, fast_counts* n, int* sig) {
    const u32* p = reinterpret_cast<const u32*>(pc);
    u32 ir;
    if (!access_ok(p, 4) || __get_user(ir, p)) return pc;
    if (field_op(ir) != OP_COP1 || field_rs(ir) < FMT_S) return pc;
    return fast_run(ctx, pc, ir, n, sig);
}

// LWC1, SWC1, LDC1, SDC1.
int load_store(entry_regs* xcp, mips_fpu_struct* ctx, u32 ir, void** fault_addr) {
    unsigned op = field_op(ir), ft = field_rt(ir);
    bool dbl = op == OP_LDC1 || op == OP_SDC1;
    bool store = op == OP_SWC1 || op == OP_SDC1;
    u32 addr = xcp->gpr[field_rs(ir)] + u32(s32(s16(ir)));
    u32* p = reinterpret_cast<u32*>(addr);
    mips_fpu_emulator_stats& st = this_cpu(fpuemustats);
    if (store)
        st.stores++;
    else
        st.loads++;
    unsigned size = dbl ? 8 : 4;
    // A misaligned address faults as an address error on the hardware.
    if (!access_ok(p, size) || (addr & (size - 1))) {
        st.errors++;
        *fault_addr = p;
        return SIGBUS;
    }
    int err = 0;
    if (dbl && store) {
        u64 v = dp_reg(ctx, ft);
        err = __put_user(u32(v), p) | __put_user(u32(v >> 32), p + 1);
    } else if (dbl) {
        u32 lo, hi;
        err = __get_user(lo, p) | __get_user(hi, p + 1);
        if (!err) set_dp_reg(ctx, ft, (u64(hi) << 32) | lo);
    } else if (store) {
        err = __put_user(sp_reg(ctx, ft), p);
    } else {
        u32 v;
        err = __get_user(v, p);
        if (!err) set_sp_reg(ctx, ft, v);
    }
    if (err) {
        st.errors++;
        *fault_addr = p;
        return SIGSEGV;
    }
    return 0;
}

// The data moves and control-register accesses of COP1.
int cop1_move(entry_regs* xcp, mips_fpu_struct* ctx, u32 ir) {
    unsigned rt = field_rt(ir), fs = field_fs(ir);
    switch (field_rs(ir)) {
    case COP1_MF:
        set_gpr(xcp, rt, sp_reg(ctx, fs));
        return 0;
    case COP1_MT:
        set_sp_reg(ctx, fs, xcp->gpr[rt]);
        return 0;
    case COP1_CF:
        set_gpr(xcp, rt, fs == FPU_CSR_REG ? ctx->fcsr : 0);
        return 0;
    case COP1_CT:
        if (fs == FPU_CSR_REG) ctx->fcsr = xcp->gpr[rt] & ~FPU_CSR_NOWRITE;
        return fcsr_traps(ctx->fcsr) ? SIGFPE : 0;
    default:  // DMFC1, DMTC1 need MIPS III; MFHC1, MTHC1 are never accepted
        return SIGILL;
    }
}

// One instruction word that is an FP instruction of this core (or not:
// SIGILL). No PC change here.
int emulate_word(entry_regs* xcp, mips_fpu_struct* ctx, u32 ir, void** fault_addr) {
    switch (field_op(ir)) {
    case OP_LWC1:
    case OP_SWC1:
    case OP_LDC1:
    case OP_SDC1:
        return load_store(xcp, ctx, ir, fault_addr);
    case OP_COP1:
        if (field_rs(ir) >= FMT_S) return fpu_emu(xcp, ctx, ir);
        return cop1_move(xcp, ctx, ir);
    case OP_SPECIAL:
        if (field_func(ir) != FUNC_MOVCI) return SIGILL;
        if (cond_bit(ctx, field_cc(ir)) == bool(ir & TF_BIT))
            set_gpr(xcp, field_rd(ir), xcp->gpr[field_rs(ir)]);
        return 0;
    default:  // COP1X needs MIPS IV
        return SIGILL;
    }
}

// Words a taken FP branch's delay slot may run in the emulator itself.
bool emulated_in_slot(u32 ir) {
    switch (field_op(ir)) {
    case OP_COP1:
    case OP_LWC1:
    case OP_SWC1:
    case OP_LDC1:
    case OP_SDC1:
        return true;
    case OP_SPECIAL:
        return field_func(ir) == FUNC_MOVCI;
    default:
        return false;
    }
}

// BC1F, BC1T, BC1FL, BC1TL at pc, with the delay-slot word next.
int fp_branch(entry_regs* xcp, mips_fpu_struct* ctx, u32 ir, u32 slot, void** fault_addr) {
    if (xcp->cause & CAUSEF_BD) return SIGILL;
    xcp->cause |= CAUSEF_BD;
    u32 pc = xcp->epc;
    bool likely = ir & LIKELY_BIT;
    if (cond_bit(ctx, field_bc_cc(ir)) != bool(ir & TF_BIT)) {
        xcp->cause &= ~CAUSEF_BD;
        xcp->epc = pc + (likely ? 8 : 4);
        return 0;
    }
    u32 target = pc + 4 + (u32(s32(s16(ir))) << 2);
    if (!emulated_in_slot(slot)) return mips_dsemul(xcp, slot, target);
    int sig = emulate_word(xcp, ctx, slot, fault_addr);
    if (sig) return sig;
    xcp->cause &= ~CAUSEF_BD;
    xcp->epc = target;
    return 0;
}

// Emulates the instruction at the PC (or, in a delay slot, the one after
// the branch there) and moves the PC on.
int cop1_emulate(entry_regs* xcp, mips_fpu_struct* ctx, u32 ir, u32 next, void** fault_addr) {
    u32 contpc = xcp->epc + 4;
    if (xcp->cause & CAUSEF_BD) {
        if (decode_branch(xcp, ctx, ir, &contpc)) {
            ir = next;
        } else {
            xcp->cause &= ~CAUSEF_BD;
            contpc = xcp->epc + 4;
        }
    }
    this_cpu(fpuemustats).emulated++;
    if (field_op(ir) == OP_COP1 && field_rs(ir) == COP1_BC)
        return fp_branch(xcp, ctx, ir, next, fault_addr);
    int sig = emulate_word(xcp, ctx, ir, fault_addr);
    if (sig) return sig;
    xcp->cause &= ~CAUSEF_BD;
    xcp->epc = contpc;
    return 0;
}

}  // namespace

extern "C" int cp1emu_full(entry_regs* xcp, mips_fpu_struct* ctx, int has_fpu, void** fault_addr) {
    u32 entry_pc = xcp->epc;
    fast_counts counts;
    bool unreadable = false;
    int sig = 0;
    // A run that opens with common words takes them out of line first; a
    // call inside the loop below would cost every other word registers.
    if (!has_fpu && !(xcp->cause & CAUSEF_BD)) {
        xcp->epc = fast_words(ctx, entry_pc, &counts, &sig);
        if (sig) {
            counts.add_to(this_cpu(fpuemustats));
            return sig;
        }
    }
    for (;;) {
        u32 pc = xcp->epc;
        const u32* p = reinterpret_cast<const u32*>(pc);
        u32 ir;
        if ((pc & 3) || !access_ok(p, 4) || __get_user(ir, p)) {
            // Past the first word the task fetches it itself and takes the
            // fault the processor gives (a misaligned PC, after a jump
            // through a register, included).
            unreadable = pc == entry_pc;
            break;
        }
        bool in_slot = xcp->cause & CAUSEF_BD;
        // A word that is no FP instruction, after at least one FP one, ends
        // the run without going through the decoder: the task carries on
        // natively there.
        if (pc != entry_pc && !in_slot && ir != 0 && !emulated_in_slot(ir)) break;
        // Outside a delay slot the common words go straight through.
        int fast = in_slot                                                ? -1
                   : field_op(ir) == OP_COP1 && field_rs(ir) >= FMT_S ? fast_word(ctx, ir, &counts)
                                                                      : move_word(xcp, ctx, ir, &counts);
        if (fast >= 0) {
            sig = fast;
            if (!sig) xcp->epc = pc + 4;
        } else if (ir == 0) {
            xcp->epc = pc + 4;
        } else if (!in_slot && !(field_op(ir) == OP_COP1 && field_rs(ir) == COP1_BC)) {
            // Neither a branch nor in a delay slot: the word alone. The
            // loads, stores and moves, most of what a program's traps run,
            // go to their routines directly.
            this_cpu(fpuemustats).emulated++;
            unsigned op = field_op(ir);
            if (op == OP_LDC1 || op == OP_SDC1 || op == OP_LWC1 || op == OP_SWC1)
                sig = load_store(xcp, ctx, ir, fault_addr);
            else if (op == OP_COP1 && field_rs(ir) < FMT_S)
                sig = cop1_move(xcp, ctx, ir);
            else
                sig = emulate_word(xcp, ctx, ir, fault_addr);
            if (!sig) xcp->epc = pc + 4;
        } else {
            // A branch, or the branch whose delay slot trapped: the word
            // after it is needed too (and only then, so that an FP word at
            // the end of the mapped text runs).
            u32 next;
            if (!access_ok(p + 1, 4) || __get_user(next, p + 1)) {
                unreadable = true;
                break;
            }
            sig = cop1_emulate(xcp, ctx, ir, next, fault_addr);
        }
        if (has_fpu || sig) break;
        // Kernel code is not pre-empted: a long run gives the CPU up
        // between two instructions when another task is waiting for it.
        if (need_resched()) _cond_resched();
        if (xcp->epc <= pc) break;
    }
    mips_fpu_emulator_stats& st = this_cpu(fpuemustats);
    counts.add_to(st);
    if (unreadable) {
        st.errors++;
        return SIGBUS;
    }
    // Running into a non-FP instruction after at least one FP one ends the
    // run: the task carries on natively there.
    if (sig == SIGILL && xcp->epc != entry_pc) sig = 0;
    return sig;
}

namespace {

// A word the light entry runs besides the common ones: the other
// arithmetic, and the loads, stores and moves. False, with nothing changed,
// for any other word.
bool light_word(entry_regs* xcp, mips_fpu_struct* ctx, u32 ir, int* sig, void** fault_addr) {
    switch (field_op(ir)) {
    case OP_LWC1:
    case OP_SWC1:
    case OP_LDC1:
    case OP_SDC1:
        *sig = load_store(xcp, ctx, ir, fault_addr);
        return true;
    case OP_COP1:
        if (field_rs(ir) >= FMT_S) {
            *sig = fpu_emu(xcp, ctx, ir);
            return true;
        }
        if (field_rs(ir) == COP1_BC) return false;
        *sig = cop1_move(xcp, ctx, ir);
        return true;
    default:
        return false;
    }
}

// An FP branch at pc the light entry takes itself: one not taken, or one
// taken whose delay slot is empty or a move, load or store (see move_word)
// that runs. Gives the PC to go on from; false, with nothing changed, for
// the rest, whose slot the full path runs.
bool light_branch(entry_regs* xcp, mips_fpu_struct* ctx, u32 pc, u32 ir, fast_counts* n, u32* next) {
    if (cond_bit(ctx, field_bc_cc(ir)) != bool(ir & TF_BIT)) {
        *next = pc + (ir & LIKELY_BIT ? 8 : 4);  // a likely branch not taken skips its slot
        return true;
    }
    const u32* p = reinterpret_cast<const u32*>(pc + 4);
    u32 slot;
    if (!aligned_user_ok(pc + 4, 4) || !user_word(slot, p)) return false;
    // The branch and its slot count as one word, as on the full path.
    fast_counts in_slot;
    if (slot != 0 && move_word(xcp, ctx, slot, &in_slot) != 0) return false;
    n->loads += in_slot.loads;
    n->stores += in_slot.stores;
    *next = pc + 4 + (u32(s32(s16(ir))) << 2);
    return true;
}

// Where a branch at pc that writes no link goes on (J, JR, BEQ, BNE,
// BLEZ, BGTZ, BLTZ, BGEZ), decided on the registers as they are before its
// slot runs. False for any other word, and for a JR to a misaligned
// address (the task takes that fetch's fault itself).
inline bool unlinked_branch(const entry_regs* xcp, u32 pc, u32 ir, u32* cont) {
    s32 rs, rt;
    bool taken;
    unsigned op = field_op(ir);
    if (op == OP_SPECIAL) {
        // JR with its zero fields zero (the hint aside): a function's return.
        constexpr u32 JR_MASK = 0xFC1FF83F;
        u32 to = xcp->gpr[field_rs(ir)];
        if ((ir & JR_MASK) != FUNC_JR || (to & 3)) return false;
        *cont = to;
        return true;
    }
    if (op > OP_BGTZ || op == OP_JAL) return false;
    rs = s32(xcp->gpr[field_rs(ir)]);
    rt = s32(xcp->gpr[field_rt(ir)]);
    switch (op) {
    case OP_J:
        *cont = ((pc + 4) & 0xF0000000) | ((ir & 0x03FFFFFF) << 2);
        return true;
    case OP_BEQ:
        taken = rs == rt;
        break;
    case OP_BNE:
        taken = rs != rt;
        break;
    case OP_BLEZ:
    case OP_BGTZ:
        if (field_rt(ir)) return false;
        taken = field_op(ir) == OP_BLEZ ? rs <= 0 : rs > 0;
        break;
    case OP_REGIMM:
        if (field_rt(ir) > REGIMM_BGEZ) return false;
        taken = (rs < 0) == (field_rt(ir) == REGIMM_BLTZ);
        break;
    default:
        return false;
    }
    *cont = taken ? pc + 4 + (u32(s32(s16(ir))) << 2) : pc + 8;
    return true;
}

// A trap in the delay slot of an integer branch (Cause.BD, the branch at
// the PC): the branch decided as the full path decides it, its link
// written, and the slot run when it is a common word (see fast_word and
// move_word). Gives the continuation for the run to go on from (Cause.BD
// cleared); 0 when done (a signal, the frame on the branch as the full
// path leaves it); 1 when the full path takes the branch and its slot,
// with the frame as it was. (A PC through the result, not a
// pointer: the caller's loop keeps its PC in a register.) The slot's word
// is counted into n, for the caller to add with the run's.
[[gnu::noinline]] u32 light_slot(entry_regs* xcp, mips_fpu_struct* ctx, fast_counts* n) {
    u32 pc = xcp->epc;
    const u32* p = reinterpret_cast<const u32*>(pc);
    u32 ir, slot;
    if (!access_ok(p, 8) || !user_word(ir, p) || !user_word(slot, p + 1)) return 1;
    // FP branches trap themselves; BD on one is the full path's case.
    if (field_op(ir) == OP_COP1) return 1;
    // The commonest branches write no link and are decided here; the links
    // the others may write (31, or JALR's rd) are kept for a slot declined.
    unsigned rd = 0;
    u32 ra = xcp->gpr[31], rd_was = 0;
    u32 contpc;
    if (!unlinked_branch(xcp, pc, ir, &contpc)) {
        rd = field_rd(ir);
        rd_was = xcp->gpr[rd];
        if (!decode_branch(xcp, ctx, ir, &contpc)) return 1;
    }
    bool arith = field_op(slot) == OP_COP1 && field_rs(slot) >= FMT_S;
    int sig = arith ? fast_word(ctx, slot, n) : move_word(xcp, ctx, slot, n);
    if (sig < 0) {
        // Declined with nothing changed: the full path runs both again.
        xcp->gpr[rd] = rd_was;
        xcp->gpr[31] = ra;
        return 1;
    }
    if (sig) {
        // An enabled cause: the frame stays on the branch.
        process_fpemu_return(sig, nullptr);
        return 0;
    }
    xcp->cause &= ~CAUSEF_BD;
    // A jump to a misaligned address ends the run there: the task takes the
    // address error of that fetch itself (a read of it here would be a
    // kernel access the unaligned-access handler completes).
    if (contpc & 3) {
        xcp->epc = contpc;
        return 0;
    }
    // Back or ahead alike: the run stops at the next word the task runs
    // natively, which the branch is, so a loop round it cannot spin here.
    if (contpc > 1) return contpc;
    xcp->epc = contpc;
    return 0;
}

// Compiled FP code puts one or two loads, stores or address computations
// between its FP words more often than anything else, and a trap costs a
// few hundred instructions: the light entry runs those four integer words
// itself when an FP word it takes follows within two words.
// What the gap test asks of a word, by its major opcode: one load from a
// table instead of a chain of compares for each word it looks at.
enum : u8 { GAP_WORD = 1, FP_AHEAD = 2, BRANCH = 4 };
constexpr struct gap_classes {
    u8 of[64] = {};
    constexpr gap_classes() {
        of[OP_ADDIU] = of[OP_LUI] = of[OP_LW] = of[OP_SW] = GAP_WORD;
        of[OP_COP1] = of[OP_LWC1] = of[OP_SWC1] = of[OP_LDC1] = of[OP_SDC1] = FP_AHEAD;
        // SPECIAL for JR and JALR among its functions.
        of[OP_SPECIAL] = of[OP_REGIMM] = of[OP_J] = of[OP_JAL] = BRANCH;
        of[OP_BEQ] = of[OP_BNE] = of[OP_BLEZ] = of[OP_BGTZ] = BRANCH;
    }
} gap_class;
inline bool gap_word(u32 ir) { return gap_class.of[field_op(ir)] & GAP_WORD; }
inline bool fp_word_ahead(u32 ir) { return gap_class.of[field_op(ir)] & FP_AHEAD; }

// An integer branch or jump whose delay slot always runs (not a likely
// one, whose slot a branch not taken skips): a run may take it with an FP
// word in its slot the way a trap in that slot is taken (see light_slot).
inline bool plain_branch(u32 ir) {
    if (!(gap_class.of[field_op(ir)] & BRANCH)) return false;
    if (field_op(ir) == OP_SPECIAL) return (field_func(ir) & ~1u) == FUNC_JR;
    return field_op(ir) != OP_REGIMM || (field_rt(ir) & ~0x11u) == 0;
}

// One of the four as the processor runs it; false, with nothing changed,
// for an access it would fault on (misaligned, not the task's, or not
// mapped), which the task then makes itself.
inline __attribute__((always_inline)) bool run_gap_word(entry_regs* xcp, u32 ir) {
    unsigned op = field_op(ir);
    u32& rt = gpr_at(xcp, gpr_bytes<16>(ir));
    u32 v = gpr_at(xcp, gpr_bytes<21>(ir)) + u32(s32(s16(ir)));
    if (op == OP_LUI) {
        v = ir << 16;
    } else if (op != OP_ADDIU) {
        u32* p = reinterpret_cast<u32*>(v);
        if (!aligned_user_ok(v, 4)) return false;
        if (op == OP_SW) return put_user_word(rt, p);
        if (!user_word(v, p)) return false;
    }
    if (field_rt(ir)) rt = v;
    return true;
}

// At pc, where a run meets ir, a word the task runs natively: when it (and
// the word after it) are such words and an FP word follows, runs them and
// gives that word's PC; else the PC of the first it did not run.
inline __attribute__((always_inline)) u32 bridge_gap(entry_regs* xcp, u32 pc, u32 ir) {
    if (!gap_word(ir)) return pc;
    const u32* p = reinterpret_cast<const u32*>(pc);
    u32 w1, w2;
    // The word at pc was read through the range check, so the two after it
    // pass too while they end inside its page.
    bool near_end = (pc & (PAGE_SIZE - 1)) >= PAGE_SIZE - 12;
    if ((near_end && !access_ok(p + 1, 8)) || !user_word(w1, p + 1)) return pc;
    bool two = !fp_word_ahead(w1);
    if (two && (!gap_word(w1) || !user_word(w2, p + 2) || !fp_word_ahead(w2))) return pc;
    if (!run_gap_word(xcp, ir)) return pc;
    if (!two) return pc + 4;
    return run_gap_word(xcp, w1) ? pc + 8 : pc + 4;
}

}  // namespace

// The light entry of a user trap (see handle_cpu): the FP words from the
// PC on, or from a branch's continuation once its delay slot ran. 0: done,
// the task goes on at the new PC (or takes the signal sent here); 1: the
// full path goes on from the PC left in the frame, for a branch, a slot or
// a word that cannot be read.
extern "C" int cp1emu_light(entry_regs* xcp) {
    // A program's first FP word: the full path sets its context up.
    if (!(current->flags & PF_USED_MATH)) return 1;
    mips_fpu_struct* ctx = &current->thread.fpu;
    // One record for every kind of word: fewer counters live through the
    // run. Its moves count every word besides the arithmetic steps'
    // (branches, light_word's).
    fast_counts counts;
    u32 pc = xcp->epc;
    // After a delay slot the run goes on at the branch's continuation, and
    // every word counts as one after the first (a word the task runs
    // natively ends the run there, the branch too): the frame's PC, which
    // marks the first, holds no word's address (none is odd) until the end.
    // A run also takes up to three branches it meets (see plain_branch and
    // unlinked_branch): the frame's PC then holds the last continuation
    // plus their count, 1 to 3 (the trap's own slot counting as the first),
    // so that a loop of FP words and branches alone still goes back to the
    // task, and a branch met at the continuation itself ends the run there.
    unsigned branches;
    if (__builtin_expect(xcp->cause & CAUSEF_BD, 0)) {
        branches = 0;
    slot:
        // The branch and its slot count as one word, as on the full path.
        fast_counts first;
        pc = light_slot(xcp, ctx, &first);
        if (pc <= 1) {
            first.add_to(this_cpu(fpuemustats));
            if (!branches) return int(pc);
            // A branch met inside the run that the full path would take
            // is the task's to run: the run ends on it.
            if (pc == 1) xcp->cause &= ~CAUSEF_BD;
            return 0;
        }
        counts = first;
        xcp->epc = pc + (branches ? branches : 1);
    }
    int ret = 1, sig = 0;
    void* fault_addr = nullptr;
    // The range check once per page of text instead of once per word: a
    // word of a page whose first checked word passed passes too, but for
    // the page's last word, whose end is the next page (checked again).
    static_assert((USER_DS.seg & (PAGE_SIZE - 1)) == 0);
    // The run only moves forward, so one compare against the checked
    // page's last word finds a word past the check.
    u32 unchecked = 0;  // the first address the check does not cover
    for (;;) {
        const u32* p = reinterpret_cast<const u32*>(pc);
        u32 ir;
        if (pc >= unchecked) {
            // Once a page, a reschedule asked for ends the run: the way
            // back to the task serves it, and the task traps again here.
            if (pc != xcp->epc && test_thread_flag(TF_RESCHEDULE)) {
                ret = 0;
                break;
            }
            if (!access_ok(p, 4)) goto unreadable;
            unchecked = (pc | u32(PAGE_SIZE - 1)) - 3;
        }
        if (!user_word(ir, p)) {
        unreadable:
            // Past the first word the task fetches it itself and takes the
            // fault the processor gives; the first is the full path's to
            // report.
            if (pc != xcp->epc) ret = 0;
            break;
        }
        // The moves to and from the FP registers, a third of the words a
        // program traps on, by their top 11 bits before anything else.
        if ((ir >> 21) == (OP_COP1 << 5 | COP1_MT) || (ir >> 21) == (OP_COP1 << 5 | COP1_MF)) {
            move_word(xcp, ctx, ir, &counts);
            pc += 4;
            continue;
        }
        if (ir == 0 && pc != xcp->epc) {
            pc += 4;
            continue;
        }
        // The common words straight through: the arithmetic, and the
        // moves, loads and stores. A word neither takes, or a common one in
        // a case it declines, goes to light_word.
        bool arith = field_op(ir) == OP_COP1 && field_rs(ir) >= FMT_S;
        int r = arith ? fast_word(ctx, ir, &counts) : move_word(xcp, ctx, ir, &counts);
        u32 next = r == 0 ? pc + 4 : pc;
        if (r < 0) r = 0;
        if (!arith && field_op(ir) == OP_COP1 && field_rs(ir) == COP1_BC) {
            if (!light_branch(xcp, ctx, pc, ir, &counts, &next)) break;
            counts.moves++;
            // A loop's branch back ends the run there: the task goes on
            // natively, so that a loop of FP words alone still yields.
            if (next <= pc) {
                pc = next;
                ret = 0;
                break;
            }
        } else if (next == pc && !r) {
            if (!light_word(xcp, ctx, ir, &r, &fault_addr)) {
                if (pc == xcp->epc || emulated_in_slot(ir)) break;
                // A word the task runs natively ends the run here, unless
                // it stands in a short gap between FP words.
                next = bridge_gap(xcp, pc, ir);
                if (next != pc) {
                    pc = next;
                    continue;
                }
                ret = 0;
                // A branch whose slot is an FP word, or an ADDIU, LUI, LW
                // or SW before an FP word where it goes on: the run takes
                // it too instead of ending there.
                u32 slot_word, cont, w;
                u32 marks = xcp->epc;
                if (!plain_branch(ir) || (marks & 3) == 3 || pc == (marks & ~3u) ||
                    (pc + 4 >= unchecked && !access_ok(p + 1, 4)) || !user_word(slot_word, p + 1))
                    break;
                if (fp_word_ahead(slot_word)) {
                    branches = (marks & 3) + 1;
                    counts.add_to(this_cpu(fpuemustats));
                    // The frame as a trap in the slot leaves it.
                    xcp->epc = pc;
                    xcp->cause |= CAUSEF_BD;
                    goto slot;
                }
                if (!gap_word(slot_word) || !unlinked_branch(xcp, pc, ir, &cont)) break;
                const u32* q = reinterpret_cast<const u32*>(cont);
                if (!access_ok(q, 4) || !user_word(w, q) || !fp_word_ahead(w) || !run_gap_word(xcp, slot_word))
                    break;
                xcp->epc = cont + (marks & 3) + 1;
                // Back or ahead: the range check starts again.
                unchecked = 0;
                pc = cont;
                continue;
            }
            counts.moves++;
            if (!r) next = pc + 4;
        }
        pc = next;
        if (r) {
            sig = r;
            ret = 0;
            break;
        }
    }
    xcp->epc = pc;
    // Unconditionally: nearly every trap has counted a word by now, and
    // adding nothing is cheaper than the test on the others.
    counts.add_to(this_cpu(fpuemustats));
    if (sig) process_fpemu_return(sig, fault_addr);
    return ret;
}
