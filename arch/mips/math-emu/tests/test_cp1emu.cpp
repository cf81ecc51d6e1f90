// The emulator on synthetic register frames: instruction words placed in
// memory, the task's own FP context, the PC and Cause as a trap leaves them.
#include <asm/entry_regs.h>
#include <asm/fpu_emulator.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>

#include "arch/mips/lib/tests/user-pair.h"
#include "arch/mips/math-emu/cp1emu.h"
#include "lib/tests/test_rng.h"

using namespace mips_fp;

namespace {

// The light entry as a program that has used FP before meets it: its
// first FP word goes to the full path, which sets the context up.
int light_entry(entry_regs* regs) {
    current->flags |= PF_USED_MATH;
    return fpu_emulator_light(regs);
}

// Encoders for the words the suites run.
constexpr u32 cop1(u32 fmt, u32 ft, u32 fs, u32 fd, u32 func) {
    return OP_COP1 << 26 | fmt << 21 | ft << 16 | fs << 11 | fd << 6 | func;
}
constexpr u32 cop1_move(u32 rs, u32 rt, u32 fs) { return OP_COP1 << 26 | rs << 21 | rt << 16 | fs << 11; }
constexpr u32 mem(u32 op, u32 base, u32 ft, s16 off) { return op << 26 | base << 21 | ft << 16 | u16(off); }
constexpr u32 bc1(bool tf, bool likely, u32 cc, s16 off) {
    return OP_COP1 << 26 | COP1_BC << 21 | cc << 18 | u32(likely) << 17 | u32(tf) << 16 | u16(off);
}
constexpr u32 c_cond(u32 fmt, u32 cond, u32 fs, u32 ft, u32 cc) {
    return cop1(fmt, ft, fs, cc << 2, FUNC_C_F + cond);
}
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return rs << 21 | rt << 16 | rd << 11 | 0x21; }
constexpr u32 beq(u32 rs, u32 rt, s16 off) { return OP_BEQ << 26 | rs << 21 | rt << 16 | u16(off); }
constexpr u32 jr(u32 rs) { return rs << 21 | 0x08; }
constexpr u32 jal(u32 target) { return OP_JAL << 26 | ((target >> 2) & 0x03FFFFFF); }
constexpr u32 movci(u32 rd, u32 rs, u32 cc, bool tf) {
    return rs << 21 | cc << 18 | u32(tf) << 16 | rd << 11 | FUNC_MOVCI;
}
constexpr u32 COND_EQ = 2, COND_LT = 4, COND_LE = 6, COND_SEQ = 10;
constexpr u32 ONE_S = 0x3F800000, TWO_S = 0x40000000, TWO_HALF_S = 0x40200000;
constexpr u64 ONE_D = 0x3FF0000000000000ull, TWO_D = 0x4000000000000000ull;

alignas(8) constinit u32 code[32] = {};
alignas(8) constinit u32 stack_area[32] = {};
alignas(8) constinit u32 data[4] = {};

mips_fpu_struct* fpu() { return &current->thread.fpu; }

struct emu_run {
    entry_regs regs;
    void* fault;
    int sig;
};

// Places the words at code[0] and runs the emulator as the coprocessor-
// unusable trap would (has_fpu 0), or once (has_fpu 1).
template <size_t N>
emu_run run(const u32 (&words)[N], int has_fpu = 0, u32 cause = 0,
            const entry_regs& preset = {}) {
    memset(code, 0, sizeof(code));
    u32 i = 0;
    for (u32 w : words) code[i++] = w;
    code[i] = addu(2, 2, 2);  // a non-FP instruction ends every run
    emu_run r{preset, nullptr, 0};
    r.regs.epc = reinterpret_cast<u32>(code);
    r.regs.cause = cause;
    r.regs.gpr[29] = reinterpret_cast<u32>(&stack_area[32]);
    r.sig = fpu_emulator_cop1Handler(&r.regs, fpu(), has_fpu, &r.fault);
    return r;
}

u32 pc_of(u32 index) { return reinterpret_cast<u32>(&code[index]); }

void set_s(unsigned n, u32 v) {
    u64& slot = fpu()->fpr[n & ~1u];
    slot = n & 1 ? (slot & 0xFFFFFFFFull) | u64(v) << 32 : (slot & ~0xFFFFFFFFull) | v;
}
u32 get_s(unsigned n) { return u32(fpu()->fpr[n & ~1u] >> (n & 1 ? 32 : 0)); }

// Clean context for each suite, restored after it.
struct fpu_scope {
    mips_fpu_struct saved = *fpu();
    fpu_scope() { memset(fpu(), 0, sizeof(mips_fpu_struct)); }
    ~fpu_scope() { *fpu() = saved; }
};

}  // namespace

// A run of FP instructions costs one call; the first integer instruction
// ends it with result 0 and the PC on it. Arithmetic, moves, loads, stores
// and conversions in both formats.
KTEST_SUITE(cp1emu_run) {
    fpu_scope scope;
    mips_fpu_emulator_stats before = this_cpu(fpuemustats);
    fpu()->fpr[0] = ONE_D;
    fpu()->fpr[2] = TWO_D;
    data[0] = TWO_HALF_S;
    entry_regs preset{};
    preset.gpr[4] = reinterpret_cast<u32>(data);
    emu_run r = run({
        cop1(FMT_D, 2, 0, 4, FUNC_ADD),      // f4 = 1 + 2
        cop1(FMT_D, 2, 4, 6, FUNC_DIV),      // f6 = 3 / 2
        cop1(FMT_D, 0, 6, 8, FUNC_CVT_S),    // f8 = (float)1.5
        0,                                   // a NOP inside the run
        mem(OP_LWC1, 4, 9, 0),               // f9 = data[0]
        cop1(FMT_S, 9, 8, 10, FUNC_MUL),     // f10 = 1.5 * 2.5
        mem(OP_SWC1, 4, 10, 4),              // data[1] = f10
        mem(OP_SDC1, 4, 6, 8),               // data[2..3] = f6
        cop1_move(COP1_MF, 3, 10),           // v1 = f10
        cop1(FMT_S, 0, 10, 12, FUNC_CVT_W),  // f12 = (int)3.75, to nearest: 4
    }, 0, 0, preset);
    KT_EXPECT_EQ(t, r.sig, 0);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(10));
    KT_EXPECT_EQ(t, fpu()->fpr[4], 0x4008000000000000ull);
    KT_EXPECT_EQ(t, fpu()->fpr[6], 0x3FF8000000000000ull);
    KT_EXPECT_EQ(t, get_s(8), 0x3FC00000u);
    KT_EXPECT_EQ(t, get_s(9), TWO_HALF_S);
    KT_EXPECT_EQ(t, get_s(10), 0x40700000u);
    KT_EXPECT_EQ(t, data[1], 0x40700000u);
    KT_EXPECT_EQ(t, data[2] | u64(data[3]) << 32, 0x3FF8000000000000ull);
    KT_EXPECT_EQ(t, r.regs.gpr[3], 0x40700000u);
    KT_EXPECT_EQ(t, get_s(12), 4u);
    KT_EXPECT_EQ(t, fpu()->fcsr & FPU_CSR_CAUSES, u32(IEEE754_INEXACT) << FPU_CSR_CAUSE_SHIFT);
    const mips_fpu_emulator_stats& after = this_cpu(fpuemustats);
    KT_EXPECT(t, after.emulated - before.emulated >= 9);
    KT_EXPECT(t, after.loads - before.loads >= 1 && after.stores - before.stores >= 2);
    KT_EXPECT(t, after.cp1ops - before.cp1ops >= 5);
    KT_EXPECT(t, after.ieee754_inexact - before.ieee754_inexact >= 1);
    KT_EXPECT_EQ(t, fpuemu_stat_get(__builtin_offsetof(mips_fpu_emulator_stats, emulated)) > 0, true);

    // has_fpu 1 (reserved-instruction or FP-exception trap): one at a time.
    r.regs.epc = reinterpret_cast<u32>(code);
    KT_EXPECT_EQ(t, fpu_emulator_cop1Handler(&r.regs, fpu(), 1, &r.fault), 0);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(1));
}

// Single registers live in halves of the even slots; doubles use the pair.
KTEST_SUITE(cp1emu_registers) {
    fpu_scope scope;
    data[0] = 0x11111111;
    data[1] = 0x22222222;
    fpu()->fpr[2] = 0xAAAAAAAABBBBBBBBull;
    entry_regs regs{};
    regs.gpr[4] = reinterpret_cast<u32>(data);
    regs.gpr[5] = 0x33333333;
    memset(code, 0, sizeof(code));
    code[0] = mem(OP_LWC1, 4, 3, 0);       // f3: the high word of slot 2
    code[1] = cop1_move(COP1_MT, 5, 4);    // f4 = a1: low word of slot 4
    code[2] = cop1_move(COP1_MT, 0, 5);    // f5 = $0
    code[3] = cop1_move(COP1_MF, 0, 3);    // $0 is never written
    code[4] = mem(OP_LDC1, 4, 7, 0);       // odd double register: slot 6
    code[5] = addu(2, 2, 2);
    regs.epc = reinterpret_cast<u32>(code);
    void* fault = nullptr;
    KT_EXPECT_EQ(t, fpu_emulator_cop1Handler(&regs, fpu(), 0, &fault), 0);
    KT_EXPECT_EQ(t, fpu()->fpr[2], 0x11111111BBBBBBBBull);
    KT_EXPECT_EQ(t, fpu()->fpr[4], 0x0000000033333333ull);
    KT_EXPECT_EQ(t, fpu()->fpr[6], 0x2222222211111111ull);
    KT_EXPECT_EQ(t, regs.gpr[0], 0u);
    KT_EXPECT_EQ(t, fpu()->fpr[3] | fpu()->fpr[5] | fpu()->fpr[7], 0ull);
}

// Control registers: CFC1 of anything but 31 reads 0; CTC1 keeps bits
// 18-20 clear and traps on an enabled cause.
KTEST_SUITE(cp1emu_control) {
    fpu_scope scope;
    fpu()->fcsr = 0x00000003;
    emu_run r = run({cop1_move(COP1_CF, 2, 0), cop1_move(COP1_CF, 3, 31)});
    KT_EXPECT_EQ(t, r.sig, 0);
    KT_EXPECT_EQ(t, r.regs.gpr[2], 0u);
    KT_EXPECT_EQ(t, r.regs.gpr[3], 3u);

    entry_regs regs{};
    regs.gpr[8] = 0xFFFFFFFF;
    regs.epc = reinterpret_cast<u32>(code);
    code[0] = cop1_move(COP1_CT, 8, 31);
    void* fault = nullptr;
    KT_EXPECT_EQ(t, fpu_emulator_cop1Handler(&regs, fpu(), 0, &fault), int(SIGFPE));
    KT_EXPECT_EQ(t, fpu()->fcsr, 0xFFE3FFFFu);
    KT_EXPECT_EQ(t, regs.epc, reinterpret_cast<u32>(code));  // the trap reports the CTC1
    // A write to another control register changes nothing but still checks.
    fpu()->fcsr = 0;
    code[0] = cop1_move(COP1_CT, 8, 25);
    KT_EXPECT_EQ(t, fpu_emulator_cop1Handler(&regs, fpu(), 1, &fault), 0);
    KT_EXPECT_EQ(t, fpu()->fcsr, 0u);
}

// An enabled IEEE exception: SIGFPE, cause and flag set, destination kept.
KTEST_SUITE(cp1emu_ieee_trap) {
    fpu_scope scope;
    fpu()->fcsr = IEEE754_INEXACT << FPU_CSR_ENABLE_SHIFT;
    set_s(0, ONE_S);
    set_s(2, 0x30800000);  // 2^-30
    set_s(4, 0x12345678);
    emu_run r = run({cop1(FMT_S, 2, 0, 4, FUNC_ADD)});
    KT_EXPECT_EQ(t, r.sig, int(SIGFPE));
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(0));
    KT_EXPECT_EQ(t, get_s(4), 0x12345678u);
    KT_EXPECT_EQ(t, fpu()->fcsr, u32(IEEE754_INEXACT) * (1 << 12 | 1 << 7 | 1 << 2));

    // Without the enable the result is written and the flags accumulate.
    fpu()->fcsr = IEEE754_ZERO_DIVIDE << FPU_CSR_FLAG_SHIFT;
    r = run({cop1(FMT_S, 2, 0, 4, FUNC_ADD)});
    KT_EXPECT_EQ(t, r.sig, 0);
    KT_EXPECT_EQ(t, get_s(4), ONE_S);
    KT_EXPECT_EQ(t, fpu()->fcsr, u32(IEEE754_INEXACT) << 12 | u32(IEEE754_INEXACT | IEEE754_ZERO_DIVIDE) << 2);

    // A signalling compare of a NaN raises invalid; enabled, it traps and
    // leaves the condition bit alone.
    fpu()->fcsr = IEEE754_INVALID_OPERATION << FPU_CSR_ENABLE_SHIFT | FPU_CSR_COND0;
    set_s(2, 0x7F800001);  // a quiet NaN
    r = run({c_cond(FMT_S, COND_SEQ, 0, 2, 0)});
    KT_EXPECT_EQ(t, r.sig, int(SIGFPE));
    KT_EXPECT_EQ(t, fpu()->fcsr & (0x10040 | FPU_CSR_COND0), 0x10040u | FPU_CSR_COND0);
    fpu()->fcsr = FPU_CSR_COND0;
    r = run({c_cond(FMT_S, COND_EQ, 0, 2, 0)});  // quiet: no exception, false
    KT_EXPECT_EQ(t, r.sig, 0);
    KT_EXPECT_EQ(t, fpu()->fcsr, 0u);

    // Inside a run of common words: the words before it done, the PC on it.
    fpu()->fcsr = IEEE754_INEXACT << FPU_CSR_ENABLE_SHIFT;
    fpu()->fpr[0] = ONE_D;
    fpu()->fpr[2] = TWO_D;
    fpu()->fpr[6] = 0x0123456789ABCDEFull;
    fpu()->fpr[8] = 0x3C30000000000000ull;  // 2^-60
    r = run({cop1(FMT_D, 2, 0, 4, FUNC_ADD), cop1(FMT_D, 2, 0, 10, FUNC_MUL),
             cop1(FMT_D, 8, 0, 6, FUNC_ADD), cop1(FMT_D, 2, 0, 12, FUNC_ADD)});
    KT_EXPECT_EQ(t, r.sig, int(SIGFPE));
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(2));
    KT_EXPECT_EQ(t, fpu()->fpr[4], 0x4008000000000000ull);
    KT_EXPECT_EQ(t, fpu()->fpr[10], TWO_D);
    KT_EXPECT_EQ(t, fpu()->fpr[6], 0x0123456789ABCDEFull);
    KT_EXPECT_EQ(t, fpu()->fcsr, u32(IEEE754_INEXACT) * (1 << 12 | 1 << 7 | 1 << 2));
}

// ROUND/TRUNC/CEIL/FLOOR.W use their own mode and leave the caller's.
KTEST_SUITE(cp1emu_rounding) {
    fpu_scope scope;
    struct row {
        u32 func, in, out;
    };
    constexpr row rows[] = {
        {FUNC_ROUND_W, TWO_HALF_S, 2},  {FUNC_TRUNC_W, 0xC0200000, u32(-2)},
        {FUNC_CEIL_W, TWO_HALF_S, 3},   {FUNC_FLOOR_W, 0xC0200000, u32(-3)},
        {FUNC_ROUND_W, 0x40600000, 4},  {FUNC_CVT_W, TWO_HALF_S, 0},  // CVT.W: the caller's mode
    };
    for (u32 mode = 0; mode < 4; mode++) {
        for (const row& rw : rows) {
            fpu()->fcsr = mode;
            set_s(0, rw.in);
            emu_run r = run({cop1(FMT_S, 0, 0, 2, rw.func)});
            u32 want = rw.func == FUNC_CVT_W ? (mode == FPU_CSR_RU ? 3 : 2) : rw.out;
            KT_EXPECT_EQ(t, r.sig, 0);
            KT_EXPECT_EQ(t, get_s(2), want);
            KT_EXPECT_EQ(t, fpu()->fcsr & FPU_CSR_RM, mode);
        }
    }
    // The double format too, through CVT.D and back.
    fpu()->fcsr = FPU_CSR_RD;
    set_s(0, TWO_HALF_S);
    emu_run r = run({cop1(FMT_S, 0, 0, 2, FUNC_CVT_D), cop1(FMT_D, 0, 2, 4, FUNC_ROUND_W)});
    KT_EXPECT_EQ(t, r.sig, 0);
    KT_EXPECT_EQ(t, fpu()->fpr[2], 0x4004000000000000ull);
    KT_EXPECT_EQ(t, get_s(4), 2u);
}

// Compares set condition codes; conditional moves read them and the
// general registers.
KTEST_SUITE(cp1emu_conditions) {
    fpu_scope scope;
    fpu()->fpr[0] = ONE_D;
    fpu()->fpr[2] = TWO_D;
    fpu()->fpr[6] = 0x1234;
    set_s(8, 0x5555);
    entry_regs regs{};
    regs.gpr[9] = 0;
    regs.gpr[10] = 77;
    memset(code, 0, sizeof(code));
    u32 i = 0;
    code[i++] = c_cond(FMT_D, COND_LT, 0, 2, 3);              // cc3 = 1 < 2
    code[i++] = c_cond(FMT_D, COND_LE, 2, 0, 0);              // cc0 = 2 <= 1
    code[i++] = cop1(FMT_D, 3 << 2 | 1, 0, 4, FUNC_MOVCF);    // movt.d f4, f0, cc3
    code[i++] = cop1(FMT_D, 0 << 2 | 1, 2, 6, FUNC_MOVCF);    // movt.d f6, f2, cc0: no
    code[i++] = cop1(FMT_S, 9, 8, 10, FUNC_MOVZ);             // movz.s f10, f8, t1 (0)
    code[i++] = cop1(FMT_S, 9, 8, 12, FUNC_MOVN);             // movn.s f12, f8, t1: no
    code[i++] = movci(11, 10, 3, true);                       // movt t3, t2, cc3
    code[i++] = movci(12, 10, 3, false);                      // movf t4, t2, cc3: no
    code[i] = addu(2, 2, 2);
    regs.epc = reinterpret_cast<u32>(code);
    void* fault = nullptr;
    KT_EXPECT_EQ(t, fpu_emulator_cop1Handler(&regs, fpu(), 0, &fault), 0);
    KT_EXPECT_EQ(t, regs.epc, pc_of(i));
    KT_EXPECT_EQ(t, fpu()->fcsr & (FPU_CSR_COND0 | fpucondbit(3)), fpucondbit(3));
    KT_EXPECT_EQ(t, fpu()->fpr[4], ONE_D);
    KT_EXPECT_EQ(t, fpu()->fpr[6], 0x1234ull);
    KT_EXPECT_EQ(t, get_s(10), 0x5555u);
    KT_EXPECT_EQ(t, get_s(12), 0u);
    KT_EXPECT_EQ(t, regs.gpr[11], 77u);
    KT_EXPECT_EQ(t, regs.gpr[12], 0u);
}

// FP branches: taken with an FP delay slot, not taken, likely not taken,
// and an integer delay slot that runs from a frame on the user stack.
KTEST_SUITE(cp1emu_branches) {
    fpu_scope scope;
    set_s(0, ONE_S);
    fpu()->fcsr = FPU_CSR_COND0;
    // bc1t +4 words taken, with mov.s f2, f0 in its slot: one call.
    emu_run r = run({bc1(true, false, 0, 4), cop1(FMT_S, 0, 0, 2, FUNC_MOV)}, 1);
    KT_EXPECT_EQ(t, r.sig, 0);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(5));
    KT_EXPECT_EQ(t, get_s(2), ONE_S);
    KT_EXPECT_EQ(t, r.regs.cause & CAUSEF_BD, 0u);

    // Not taken: the slot runs natively next. Likely not taken: skipped.
    r = run({bc1(false, false, 0, 4)}, 1);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(1));
    r = run({bc1(false, true, 0, 4)}, 1);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(2));

    // An integer instruction in the slot of a taken branch: a frame 16
    // bytes below the stack pointer, then the break brings the task to the
    // branch target.
    r = run({bc1(true, false, 0, 6), addu(8, 9, 10)}, 0);
    KT_EXPECT_EQ(t, r.sig, 0);
    u32 frame = (reinterpret_cast<u32>(&stack_area[32]) - 16) & ~7u;
    KT_EXPECT_EQ(t, r.regs.epc, frame);
    const u32* fw = reinterpret_cast<const u32*>(frame);
    KT_EXPECT_EQ(t, fw[0], addu(8, 9, 10));
    KT_EXPECT_EQ(t, fw[1], BREAK_MATH);
    KT_EXPECT_EQ(t, fw[3], pc_of(7));
    r.regs.epc = frame + 4;  // the break after the instruction ran
    KT_EXPECT_EQ(t, do_dsemulret(&r.regs), 1);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(7));
    // A break elsewhere is no frame of ours.
    r.regs.epc = reinterpret_cast<u32>(&code[1]);
    KT_EXPECT_EQ(t, do_dsemulret(&r.regs), 0);
    KT_EXPECT_EQ(t, r.regs.epc, reinterpret_cast<u32>(&code[1]));
    // A NOP slot needs no frame.
    r = run({bc1(true, false, 0, 3), 0}, 1);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(4));
}

// A trap in a delay slot (Cause.BD): the branch at the PC is decoded (its
// link written, its target taken) and the FP word after it emulated.
KTEST_SUITE(cp1emu_delay_slot) {
    fpu_scope scope;
    set_s(0, ONE_S);
    u32 target = reinterpret_cast<u32>(&code[20]);
    emu_run r = run({jal(target), cop1(FMT_S, 0, 0, 2, FUNC_NEG)}, 1, CAUSEF_BD);
    KT_EXPECT_EQ(t, r.sig, 0);
    KT_EXPECT_EQ(t, r.regs.epc, target);
    KT_EXPECT_EQ(t, r.regs.gpr[31], pc_of(2));
    KT_EXPECT_EQ(t, get_s(2), 0xBF800000u);
    KT_EXPECT_EQ(t, r.regs.cause & CAUSEF_BD, 0u);

    // beq $0, $0 taken; bne-style fall-through via beq of unequal values.
    r = run({beq(0, 0, 9), cop1(FMT_S, 0, 0, 4, FUNC_ABS)}, 1, CAUSEF_BD);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(10));
    r = run({beq(0, 29, 9), cop1(FMT_S, 0, 0, 4, FUNC_ABS)}, 1, CAUSEF_BD);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(2));

    // An FP branch in a delay slot is refused; so is a non-FP slot word.
    r = run({beq(0, 0, 9), bc1(true, false, 0, 2)}, 1, CAUSEF_BD);
    KT_EXPECT_EQ(t, r.sig, int(SIGILL));
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(0));
    // BD set but no branch at the PC: the word itself is emulated.
    r = run({cop1(FMT_S, 0, 0, 6, FUNC_MOV)}, 1, CAUSEF_BD);
    KT_EXPECT_EQ(t, r.sig, 0);
    KT_EXPECT_EQ(t, get_s(6), ONE_S);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(1));
}

// What this core does not provide is SIGILL with the PC unchanged.
KTEST_SUITE(cp1emu_unsupported) {
    fpu_scope scope;
    constexpr u32 words[] = {
        cop1_move(COP1_DMF, 2, 0),  cop1_move(COP1_MTH, 2, 0), cop1(FMT_D, 0, 0, 2, 9),  // trunc.l.d
        cop1(FMT_S, 0, 0, 2, 21),   cop1(FMT_L, 0, 0, 2, 32),  OP_COP1X << 26 | 0x20,  // madd.s
        cop1(FMT_S, 0, 0, 2, FUNC_CVT_S),                      addu(2, 3, 4),
    };
    for (u32 w : words) {
        emu_run r = run({w});
        KT_EXPECT_EQ(t, r.sig, int(SIGILL));
        KT_EXPECT_EQ(t, r.regs.epc, pc_of(0));
    }
}

// Addresses: past the address limit SIGBUS (with the fault address for
// data), a faulting user access SIGSEGV.
KTEST_SUITE(cp1emu_faults) {
    using namespace user_pair;
    fpu_scope scope;
    mips_fpu_emulator_stats before = this_cpu(fpuemustats);
    mm_segment_t old = get_fs();
    {
        user_pair_scope pair;
        set_fs(USER_DS);
        // The code itself lies in kernel memory: beyond the limit.
        emu_run r = run({cop1(FMT_S, 0, 0, 2, FUNC_MOV)});
        KT_EXPECT_EQ(t, r.sig, int(SIGBUS));
        KT_EXPECT(t, r.fault == nullptr);

        // Code in the user page; loads from kernel memory and from the
        // invalid page after it.
        u32* ucode = reinterpret_cast<u32*>(user(0));
        entry_regs regs{};
        void* fault = nullptr;
        ucode[0] = mem(OP_LWC1, 4, 2, 0);
        ucode[1] = addu(2, 2, 2);
        for (u32 addr : values<u32>(reinterpret_cast<u32>(data), USER_PAIR + PAGE + 8, USER_PAIR + 2)) {
            regs.epc = USER_PAIR;
            regs.gpr[4] = addr;
            fault = nullptr;
            int sig = fpu_emulator_cop1Handler(&regs, fpu(), 1, &fault);
            KT_EXPECT_EQ(t, sig, int(addr == USER_PAIR + PAGE + 8 ? SIGSEGV : SIGBUS));
            KT_EXPECT_EQ(t, reinterpret_cast<u32>(fault), addr);
            KT_EXPECT_EQ(t, regs.epc, USER_PAIR);
        }
        // An instruction whose following word lies in the invalid page runs
        // (the task faults when it fetches there); a branch whose delay slot
        // lies there cannot.
        regs.epc = USER_PAIR + PAGE - 4;
        ucode[PAGE / 4 - 1] = cop1(FMT_S, 0, 0, 2, FUNC_MOV);
        fault = &regs;
        KT_EXPECT_EQ(t, fpu_emulator_cop1Handler(&regs, fpu(), 1, &fault), 0);
        KT_EXPECT_EQ(t, regs.epc, USER_PAIR + PAGE);
        regs.epc = USER_PAIR + PAGE - 4;
        ucode[PAGE / 4 - 1] = bc1(true, false, 0, 4);
        KT_EXPECT_EQ(t, fpu_emulator_cop1Handler(&regs, fpu(), 1, &fault), int(SIGBUS));
        KT_EXPECT(t, fault == &regs);
        KT_EXPECT_EQ(t, regs.epc, USER_PAIR + PAGE - 4);

        // A delay-slot frame whose break and marker end the present page:
        // its continuation is unreadable, so the task gets SIGBUS and the
        // break stays an ordinary one.
        regs.gpr[29] = USER_PAIR + 64;
        KT_EXPECT_EQ(t, mips_dsemul(&regs, addu(8, 9, 10), USER_PAIR), int(SIGILL));
        const u32* made = reinterpret_cast<const u32*>(user_page + 48);
        ucode[PAGE / 4 - 2] = made[1];
        ucode[PAGE / 4 - 1] = made[2];
        unsigned long bus_handler = current->sighand->action[SIGBUS - 1].sa_handler;
        allow_signal(SIGBUS);
        regs.epc = USER_PAIR + PAGE - 8;
        KT_EXPECT_EQ(t, do_dsemulret(&regs), 0);
        KT_EXPECT_EQ(t, regs.epc, USER_PAIR + PAGE - 8);
        spin_lock_irq(&current->sighand->siglock);
        KT_EXPECT(t, sigismember(&current->pending.signal, SIGBUS));
        sigdelset(&current->pending.signal, SIGBUS);
        recalc_sigpending();
        spin_unlock_irq(&current->sighand->siglock);
        kernel_sigaction(SIGBUS, bus_handler);
        set_fs(old);
    }
    KT_EXPECT(t, this_cpu(fpuemustats).errors - before.errors >= 5);
}

namespace {

// The emulator's direct path (a trap outside a delay slot) against its
// general path (the word in the slot of a branch not taken) on one word
// from start: result, FCSR, signal and PC must agree.
bool direct_matches_general(const char* who, u32 word, const mips_fpu_struct& start) {
    *fpu() = start;
    emu_run direct = run({word});
    mips_fpu_struct after_direct = *fpu();
    *fpu() = start;
    // beq $0, $sp: not taken, so the slot word is all that runs.
    emu_run slot = run({beq(0, 29, 9), word}, 1, CAUSEF_BD);
    bool ok = direct.sig == slot.sig &&
              direct.regs.epc == pc_of(direct.sig ? 0 : 1) &&
              slot.regs.epc == pc_of(slot.sig ? 0 : 2) &&
              after_direct.fcsr == fpu()->fcsr && after_direct.fpr[4] == fpu()->fpr[4];
    if (!ok && who)
        printk("%s: word %08x fcsr %08x f0 %llx f2 %llx: direct sig %d fcsr %08x "
               "f4 %llx, general sig %d fcsr %08x f4 %llx\n",
               who, word, start.fcsr, start.fpr[0], start.fpr[2], direct.sig, after_direct.fcsr,
               after_direct.fpr[4], slot.sig, fpu()->fcsr, fpu()->fpr[4]);
    return ok;
}

}  // namespace

// The emulator's direct path for the common words against its general
// path, which a word in a branch delay slot takes: random S, D and W
// arithmetic, compares and conversions on operands near the edges of the
// common case, under random rounding modes, stale flags, flushing and
// enabled traps. Results, FCSR, signal and PC must agree.
KTEST_SUITE(cp1emu_fast_path) {
    fpu_scope scope;
    constexpr u32 SEED = 0xC0F1EEu;
    test_rng rng(SEED);
    seed_reporter rep(t, "cp1emu_fast_path", SEED);
    struct op {
        u32 fmt, func;
    };
    static constexpr op ops[] = {
        {FMT_D, FUNC_ADD},     {FMT_D, FUNC_SUB},     {FMT_D, FUNC_MUL},    {FMT_D, FUNC_MOV},
        {FMT_D, FUNC_CVT_S},   {FMT_D, FUNC_CVT_W},   {FMT_D, FUNC_TRUNC_W}, {FMT_D, FUNC_ROUND_W},
        {FMT_D, FUNC_C_F},     {FMT_S, FUNC_ADD},     {FMT_S, FUNC_SUB},    {FMT_S, FUNC_MUL},
        {FMT_S, FUNC_MOV},     {FMT_S, FUNC_CVT_D},   {FMT_S, FUNC_CVT_W},  {FMT_S, FUNC_TRUNC_W},
        {FMT_S, FUNC_C_F},     {FMT_W, FUNC_CVT_S},   {FMT_W, FUNC_CVT_D},
    };
    // Doubles and singles mostly of like size, now and then a special.
    auto value = [&](u32 top_bits) -> u32 {
        switch (rng.below(8)) {
        case 0: return rng.next();
        case 1: return top_bits & 0x80000000u;  // a zero
        case 2: return rng.next() & 0x807FFFFFu;  // a denormal (as a single)
        default: return (top_bits & 0xFF800000u) ^ (rng.next() & 0x80FFFFFFu);
        }
    };
    unsigned bad = 0;
    for (unsigned i = 0; i < 2000; i++) {
        const op& o = ops[rng.below(sizeof(ops) / sizeof(ops[0]))];
        u32 func = o.func == FUNC_C_F ? FUNC_C_F + rng.below(16) : o.func;
        u32 fd = o.func == FUNC_C_F ? rng.below(8) << 2 : 4 + rng.below(2);
        u32 word = cop1(o.fmt, 2, 0, fd, func);
        mips_fpu_struct start{};
        u32 hi = o.fmt == FMT_S ? 0x3F800000u : 0x3FF00000u;
        start.fpr[0] = u64(value(hi)) << 32 | (o.fmt == FMT_S ? value(hi) : rng.next());
        start.fpr[2] = u64(value(hi)) << 32 | (o.fmt == FMT_S ? value(hi) : rng.next());
        if (o.fmt == FMT_W) start.fpr[0] = s32(rng.next()) >> rng.below(32);
        start.fpr[4] = 0x5555555555555555ull;
        start.fcsr = rng.below(4) | (rng.next() & (FPU_CSR_FLAGS | FPU_CSR_CAUSES | 0xFE800000u));
        if (rng.below(4) == 0) start.fcsr |= rng.next() & FPU_CSR_ENABLES;
        if (rng.below(8) == 0) start.fcsr |= FPU_CSR_FS;

        if (!direct_matches_general(bad < 4 ? "cp1emu_fast_path" : nullptr, word, start)) bad++;
    }
    KT_EXPECT_EQ(t, bad, 0u);
}

// Products with a zero operand through both paths: MUL.S and MUL.D of a
// signed zero by a normal value or a zero (a zero of the product's sign,
// no causes), by an infinity (invalid), a quiet or signalling NaN and a
// denormal, in each rounding mode, flushing, with stale flags and with
// the invalid trap enabled (SIGFPE, the destination untouched).
KTEST_SUITE(cp1emu_zero_products) {
    fpu_scope scope;
    constexpr u32 S = 0x80000000u;
    // A single's double of the same class (the same value but for a
    // denormal, which stays one); a NaN keeps its quiet bit.
    auto widen = [](u32 v) -> u64 {
        u64 sign = u64(v & S) << 32, frac = u64(v & 0x7FFFFF) << 29;
        u32 e = (v >> 23) & 0xFF;
        if (e == 0xFF) return sign | 0x7FF0000000000000ull | frac;
        if (e == 0) return sign | (v & 0x7FFFFF);
        return sign | u64(e - 127 + 1023) << 52 | frac;
    };
    struct {
        u32 x, y;  // as singles; the doubles are widen's
    } const cases[] = {
        {0, 0x40000000},  {S, 0x40000000}, {0, S | 0x3F800000}, {S, S | 0x7F7FFFFF}, {0, 0},
        {S, S},           {0, 0x7F800000}, {S | 0x7F800000, 0}, {0, 0x7FC00000},    {0x7F800001, S},
        {0, 0x00000001},
    };
    static constexpr u32 csrs[] = {FPU_CSR_RN,
                                   FPU_CSR_RD | (FPU_CSR_FLAGS | FPU_CSR_CAUSES),
                                   FPU_CSR_RZ | FPU_CSR_FS,
                                   FPU_CSR_RN | (u32(IEEE754_INVALID_OPERATION) << FPU_CSR_ENABLE_SHIFT),
                                   FPU_CSR_RU | FPU_CSR_ENABLES};
    static constexpr u32 fmts[] = {FMT_S, FMT_D};
    unsigned bad = 0, trapped = 0;
    for (const auto& c : cases)
        for (u32 csr : csrs)
            for (u32 fmt : fmts)
                for (u32 swap = 0; swap < 2; swap++) {
                    mips_fpu_struct start{};
                    u32 x = swap ? c.y : c.x, y = swap ? c.x : c.y;
                    start.fpr[0] = fmt == FMT_S ? x : widen(x);
                    start.fpr[2] = fmt == FMT_S ? y : widen(y);
                    start.fpr[4] = 0x5555555555555555ull;
                    start.fcsr = csr;
                    u32 word = cop1(fmt, 2, 0, 4, FUNC_MUL);
                    if (!direct_matches_general(bad < 4 ? "cp1emu_zero_products" : nullptr, word, start))
                        bad++;
                    trapped += fcsr_traps(fpu()->fcsr);
                }
    KT_EXPECT_EQ(t, bad, 0u);
    // The invalid products with the trap enabled: 0 * inf and inf * 0, and
    // the signalling NaN, in both formats and orders, for two settings.
    KT_EXPECT_EQ(t, trapped, 24u);
    // Worked by hand: -0 * 2 is -0 with the cause field cleared, and
    // 0 * inf, invalid enabled, is SIGFPE with f4 untouched.
    mips_fpu_struct start{};
    start.fpr[0] = u64(S) << 32;
    start.fpr[2] = TWO_D;
    start.fpr[4] = 0x5555555555555555ull;
    start.fcsr = FPU_CSR_CAUSES;
    *fpu() = start;
    emu_run r = run({cop1(FMT_D, 2, 0, 4, FUNC_MUL)});
    KT_EXPECT_EQ(t, r.sig, 0);
    KT_EXPECT_EQ(t, fpu()->fpr[4], u64(S) << 32);
    KT_EXPECT_EQ(t, fpu()->fcsr & FPU_CSR_CAUSES, 0u);
    start.fpr[2] = 0x7FF0000000000000ull;
    start.fcsr = u32(IEEE754_INVALID_OPERATION) << FPU_CSR_ENABLE_SHIFT;
    *fpu() = start;
    r = run({cop1(FMT_D, 2, 0, 4, FUNC_MUL)});
    KT_EXPECT_EQ(t, r.sig, SIGFPE);
    KT_EXPECT_EQ(t, fpu()->fpr[4], 0x5555555555555555ull);
}

namespace {

// One run of the light entry or of the general path on a frame, and what it
// left: the result, registers, FP context, data and the counters it added.
struct path_outcome {
    int ret;
    entry_regs regs;
    mips_fpu_struct fpu;
    u32 data[4];
    u32 emulated, loads, stores;
};

path_outcome run_path(bool light, const entry_regs& regs) {
    path_outcome o{};
    o.regs = regs;
    mips_fpu_emulator_stats before = this_cpu(fpuemustats);
    void* fault = nullptr;
    o.ret = light ? light_entry(&o.regs) : fpu_emulator_cop1Handler(&o.regs, fpu(), 0, &fault);
    const mips_fpu_emulator_stats& after = this_cpu(fpuemustats);
    o.fpu = *fpu();
    memcpy(o.data, data, sizeof(data));
    o.emulated = after.emulated - before.emulated;
    o.loads = after.loads - before.loads;
    o.stores = after.stores - before.stores;
    return o;
}

}  // namespace

// The trap's light entry against the general path on one mixed run: moves
// to and from odd and even singles and $0, the four loads and stores on
// both halves of a pair, arithmetic between them, a word it hands on (div)
// and a control move. Registers, memory, FCSR, PC and the counters agree.
KTEST_SUITE(cp1emu_light_entry) {
    fpu_scope scope;
    const u32 words[] = {
        cop1_move(COP1_MT, 5, 1),           // f1 = a1
        cop1_move(COP1_MT, 6, 0),           // f0 = a2
        mem(OP_LWC1, 4, 3, 4),              // f3 = data[1]
        mem(OP_LDC1, 4, 6, 8),              // f6:f7 = data[2..3]
        cop1(FMT_D, 6, 0, 8, FUNC_ADD),     // f8 = f0 + f6
        cop1(FMT_D, 0, 8, 10, FUNC_DIV),    // f10 = f8 / f0
        mem(OP_SDC1, 4, 10, 0),             // data[0..1] = f10
        mem(OP_SWC1, 4, 3, 12),             // data[3] = f3
        cop1_move(COP1_MF, 7, 3),           // a3 = f3
        cop1_move(COP1_MF, 8, 9),           // t0 = f9
        cop1_move(COP1_MF, 0, 1),           // $0 stays 0
        cop1_move(COP1_CF, 9, 31),          // t1 = FCSR
    };
    constexpr u32 N = sizeof(words) / sizeof(words[0]);
    const u32 start_data[4] = {0, 0x40490FDB, 0, 0x40080000};  // pi (single); 3.0
    entry_regs preset{};
    preset.gpr[4] = reinterpret_cast<u32>(data);
    preset.gpr[5] = 0x3FF80000;  // 1.5 as the high word of f0:f1
    preset.gpr[6] = 0;
    preset.gpr[8] = preset.gpr[9] = 0xDEADBEEF;

    auto take = [&](bool light) {
        memset(fpu(), 0, sizeof(mips_fpu_struct));
        fpu()->fpr[8] = 0x7777777788888888ull;
        memcpy(data, start_data, sizeof(data));
        memset(code, 0, sizeof(code));
        for (u32 i = 0; i < N; i++) code[i] = words[i];
        code[N] = addu(2, 2, 2);
        entry_regs regs = preset;
        regs.epc = reinterpret_cast<u32>(code);
        path_outcome o = run_path(light, regs);
        KT_EXPECT_EQ(t, o.ret, 0);
        return o;
    };
    path_outcome light = take(true), full = take(false);
    KT_EXPECT_EQ(t, light.regs.epc, pc_of(N));
    KT_EXPECT_EQ(t, full.regs.epc, pc_of(N));
    KT_EXPECT_EQ(t, memcmp(&light.fpu, &full.fpu, sizeof(mips_fpu_struct)), 0);
    KT_EXPECT_EQ(t, memcmp(light.regs.gpr, full.regs.gpr, sizeof(light.regs.gpr)), 0);
    KT_EXPECT_EQ(t, memcmp(light.data, full.data, sizeof(light.data)), 0);
    // Worked out by hand: 1.5 + 3.0 = 4.5, / 1.5 = 3.0.
    KT_EXPECT_EQ(t, light.fpu.fpr[0], 0x3FF8000000000000ull);
    KT_EXPECT_EQ(t, light.fpu.fpr[2] >> 32, u64(0x40490FDB));
    KT_EXPECT_EQ(t, light.fpu.fpr[6], 0x4008000000000000ull);
    KT_EXPECT_EQ(t, light.fpu.fpr[8], 0x4012000000000000ull);
    KT_EXPECT_EQ(t, light.fpu.fpr[10], 0x4008000000000000ull);
    KT_EXPECT_EQ(t, light.data[0] | u64(light.data[1]) << 32, 0x4008000000000000ull);
    KT_EXPECT_EQ(t, light.data[3], 0x40490FDBu);
    KT_EXPECT_EQ(t, light.regs.gpr[7], 0x40490FDBu);
    KT_EXPECT_EQ(t, light.regs.gpr[8], u32(light.fpu.fpr[8] >> 32));
    KT_EXPECT_EQ(t, light.regs.gpr[0], 0u);
    KT_EXPECT_EQ(t, light.regs.gpr[9], light.fpu.fcsr);
    KT_EXPECT_EQ(t, light.emulated, N);
    KT_EXPECT_EQ(t, full.emulated, N);
    KT_EXPECT_EQ(t, light.loads, 2u);
    KT_EXPECT_EQ(t, light.stores, 2u);
    KT_EXPECT_EQ(t, full.loads, 2u);
    KT_EXPECT_EQ(t, full.stores, 2u);
}

// FP branches in the light entry: not taken it goes on through the slot
// (a likely one skips it); taken with an empty slot or a move in it, on at
// the target; a taken branch back ends the run at its target; a taken one
// with an integer word in its slot hands the whole branch to the full path
// (1, PC and registers as they were).
KTEST_SUITE(cp1emu_light_branches) {
    fpu_scope scope;
    set_s(0, ONE_S);
    fpu()->fcsr = FPU_CSR_COND0 | FPU_CSR_COND1;
    struct {
        u32 branch, slot;
        int ret;
        u32 epc;    // index into code
        u32 moved;  // f2 after the run: f0 moved there by the slot or the word after
    } const cases[] = {
        {bc1(false, false, 0, 6), cop1_move(COP1_MT, 8, 2), 0, 3, 0x1234},    // slot runs as the next word
        {bc1(false, true, 1, 6), cop1_move(COP1_MT, 8, 2), 0, 3, 0},          // likely: slot skipped
        {bc1(true, false, 1, 6), 0, 0, 8, 0},                                 // taken, empty slot
        {bc1(true, false, 0, 6), cop1_move(COP1_MT, 8, 2), 0, 8, 0x1234},     // taken, move in the slot
        {bc1(true, false, 0, u16(-2)), cop1_move(COP1_MT, 8, 2), 0, 0, 0x1234}, // back to code[0]: ends there
        {bc1(true, false, 0, 6), addu(8, 9, 10), 1, 1, 0},                    // integer slot: full path
    };
    for (const auto& c : cases) {
        set_s(2, 0);
        memset(code, 0, sizeof(code));
        code[0] = cop1_move(COP1_MF, 0, 2);  // an FP word: a branch back to it must still end the run
        code[1] = c.branch;
        code[2] = c.slot;
        code[3] = addu(2, 2, 2);  // after the slot
        code[8] = addu(2, 2, 2);  // the target of the forward branches
        entry_regs regs{};
        regs.gpr[8] = 0x1234;
        regs.epc = pc_of(1);
        int ret = light_entry(&regs);
        KT_EXPECT_EQ(t, ret, c.ret);
        KT_EXPECT_EQ(t, regs.epc, pc_of(c.epc));
        KT_EXPECT_EQ(t, get_s(2), c.moved);
        KT_EXPECT_EQ(t, regs.cause, 0u);
    }
}

// A trap in the delay slot of an integer branch through the light entry:
// the branch decided (its link written), a common slot word run, and the
// run going on at the continuation, ahead or back, as the full path does
// it (same registers, FP context, memory, PC, Cause and counters); a
// branch to itself ends the run on it. A slot it declines (div.d, a
// misaligned load) leaves the frame as it was, links too, for the full
// path.
KTEST_SUITE(cp1emu_light_slot) {
    fpu_scope scope;
    constexpr u32 T = 25;  // t9: JALR's link
    auto jalr = [](u32 rd, u32 rs) { return rs << 21 | rd << 11 | FUNC_JALR; };
    struct {
        const char* name;
        u32 branch, slot;
        int ret;
        u32 epc;  // index into code
        bool as_full;  // the full path ends a run at a branch back
    } const cases[] = {
        {"jal, mtc1", jal(pc_of(10)), cop1_move(COP1_MT, 5, 2), 0, 12, true},
        {"beq taken, sdc1", beq(0, 0, 5), mem(OP_SDC1, 4, 2, 0), 0, 12, true},
        {"beq not taken, add.d", beq(0, 29, 5), cop1(FMT_D, 2, 2, 4, FUNC_ADD), 0, 7, true},
        {"beq to an integer word, add.d", beq(0, 0, 7), cop1(FMT_D, 2, 2, 4, FUNC_ADD), 0, 12, true},
        {"jalr, ldc1", jalr(T, 7), mem(OP_LDC1, 4, 2, 8), 0, 12, true},
        {"jr, sdc1", jr(7), mem(OP_SDC1, 4, 2, 0), 0, 12, true},
        {"beq back, mtc1", beq(0, 0, -5), cop1_move(COP1_MT, 5, 2), 0, 1, false},
        {"beq to itself, mtc1", beq(0, 0, -1), cop1_move(COP1_MT, 5, 2), 0, 4, true},
        {"jalr, div.d", jalr(T, 7), cop1(FMT_D, 2, 2, 4, FUNC_DIV), 1, 4, false},
        {"jal, misaligned ldc1", jal(pc_of(10)), mem(OP_LDC1, 4, 2, 4), 1, 4, false},
    };
    for (const auto& c : cases) {
        auto take = [&](bool light) {
            memset(fpu(), 0, sizeof(mips_fpu_struct));
            fpu()->fpr[2] = TWO_D;
            data[0] = 0;
            data[1] = 0;
            data[2] = 0;
            data[3] = 0x3FF00000;  // 1.0 at data + 8
            memset(code, 0, sizeof(code));
            code[0] = cop1_move(COP1_MT, 6, 8);  // the branch back's target
            code[1] = addu(2, 2, 2);
            code[4] = c.branch;
            code[5] = c.slot;
            code[6] = cop1_move(COP1_MT, 6, 9);  // after a branch not taken
            code[7] = addu(2, 2, 2);
            code[10] = mem(OP_LDC1, 4, 12, 8);  // the target: f12 = 1.0
            code[11] = cop1(FMT_D, 12, 12, 14, FUNC_ADD);
            code[12] = addu(2, 2, 2);
            entry_regs regs{};
            regs.gpr[4] = reinterpret_cast<u32>(data);
            regs.gpr[5] = 0x12345678;
            regs.gpr[6] = 0x9ABCDEF0;
            regs.gpr[7] = pc_of(10);
            regs.gpr[29] = reinterpret_cast<u32>(&stack_area[32]);
            regs.gpr[T] = 0x1111;
            regs.gpr[31] = 0x2222;
            regs.epc = pc_of(4);
            regs.cause = CAUSEF_BD;
            return run_path(light, regs);
        };
        path_outcome light = take(true);
        KT_EXPECT_EQ(t, light.ret, c.ret);
        KT_EXPECT_EQ(t, light.regs.epc, pc_of(c.epc));
        if (c.ret) {
            // Handed on untouched.
            KT_EXPECT_EQ(t, light.regs.cause, CAUSEF_BD);
            KT_EXPECT_EQ(t, light.regs.gpr[31], 0x2222u);
            KT_EXPECT_EQ(t, light.regs.gpr[T], 0x1111u);
            KT_EXPECT_EQ(t, light.fpu.fpr[4], 0ull);
            KT_EXPECT_EQ(t, light.emulated, 0u);
            continue;
        }
        KT_EXPECT_EQ(t, light.regs.cause, 0u);
        if (!c.as_full) {
            // The slot and then the target's word, in one call.
            KT_EXPECT_EQ(t, get_s(2), 0x12345678u);
            KT_EXPECT_EQ(t, get_s(8), 0x9ABCDEF0u);
            KT_EXPECT_EQ(t, light.emulated, 2u);
            continue;
        }
        path_outcome full = take(false);
        KT_EXPECT_EQ(t, full.ret, 0);
        KT_EXPECT_EQ(t, full.regs.epc, light.regs.epc);
        KT_EXPECT_EQ(t, full.regs.cause, light.regs.cause);
        KT_EXPECT_EQ(t, memcmp(light.regs.gpr, full.regs.gpr, sizeof(light.regs.gpr)), 0);
        KT_EXPECT_EQ(t, memcmp(&light.fpu, &full.fpu, sizeof(mips_fpu_struct)), 0);
        KT_EXPECT_EQ(t, memcmp(light.data, full.data, sizeof(light.data)), 0);
        KT_EXPECT_EQ(t, light.emulated, full.emulated);
        KT_EXPECT_EQ(t, light.loads, full.loads);
        KT_EXPECT_EQ(t, light.stores, full.stores);
    }
    // A jump through a register to a misaligned address: the slot runs, the
    // link is written, and the run ends on the target, whose fetch is the
    // task's (the bytes there, read as a word, would be an MTC1 to f8).
    for (int light = 1; light >= 0; light--) {
        memset(fpu(), 0, sizeof(mips_fpu_struct));
        memset(code, 0, sizeof(code));
        constexpr u32 HIDDEN = cop1_move(COP1_MT, 6, 8);
        code[4] = jalr(T, 7);
        code[5] = cop1_move(COP1_MT, 5, 2);
        code[10] = (HIDDEN & 0xFFFF) << 16;
        code[11] = HIDDEN >> 16;
        entry_regs regs{};
        regs.gpr[5] = 0x12345678;
        regs.gpr[6] = 0x9ABCDEF0;
        regs.gpr[7] = pc_of(10) + 2;
        regs.gpr[29] = reinterpret_cast<u32>(&stack_area[32]);
        regs.epc = pc_of(4);
        regs.cause = CAUSEF_BD;
        path_outcome o = run_path(light, regs);
        KT_EXPECT_EQ(t, o.ret, 0);
        KT_EXPECT_EQ(t, o.regs.epc, pc_of(10) + 2);
        KT_EXPECT_EQ(t, o.regs.cause, 0u);
        KT_EXPECT_EQ(t, o.regs.gpr[T], pc_of(6));
        KT_EXPECT_EQ(t, o.fpu.fpr[2], 0x12345678ull);
        KT_EXPECT_EQ(t, o.fpu.fpr[8], 0ull);
    }
    // Worked by hand for the first: ra is the word after the slot, f2 the
    // moved word, and the target's f14 = 1.0 + 1.0.
    // (Checked on a fresh run of it, the table's last being a decline.)
    memset(fpu(), 0, sizeof(mips_fpu_struct));
    memset(code, 0, sizeof(code));
    code[4] = jal(pc_of(10));
    code[5] = cop1_move(COP1_MT, 5, 2);
    code[10] = mem(OP_LDC1, 4, 12, 8);
    code[11] = cop1(FMT_D, 12, 12, 14, FUNC_ADD);
    code[12] = addu(2, 2, 2);
    data[2] = 0;
    data[3] = 0x3FF00000;
    entry_regs regs{};
    regs.gpr[4] = reinterpret_cast<u32>(data);
    regs.gpr[5] = 0x12345678;
    regs.epc = pc_of(4);
    regs.cause = CAUSEF_BD;
    KT_EXPECT_EQ(t, light_entry(&regs), 0);
    KT_EXPECT_EQ(t, regs.gpr[31], pc_of(6));
    KT_EXPECT_EQ(t, get_s(2), 0x12345678u);
    KT_EXPECT_EQ(t, fpu()->fpr[14], TWO_D);
    KT_EXPECT_EQ(t, regs.epc, pc_of(12));
}

// Integer words between FP words in the light entry: one or two loads,
// stores, ADDIUs or LUIs run there when an FP word follows, so the run
// goes on in the same call (the registers and memory as the processor
// would leave them); a longer gap, a gap before a branch and a load the
// task would fault on (misaligned: the task then takes its own fault) end
// the run at the first word not run (0, the PC on it).
KTEST_SUITE(cp1emu_light_gaps) {
    fpu_scope scope;
    auto addiu = [](u32 rt, u32 rs, s16 imm) { return mem(OP_ADDIU, rs, rt, imm); };
    auto lui = [](u32 rt, u16 imm) { return mem(OP_LUI, 0, rt, s16(imm)); };
    auto lw = [](u32 rt, u32 base, s16 off) { return mem(OP_LW, base, rt, off); };
    auto sw = [](u32 rt, u32 base, s16 off) { return mem(OP_SW, base, rt, off); };
    struct {
        u32 words[8];
        u32 epc;        // index into code where the call left the PC
        u32 t0, t1, t2;  // registers 8-10 after it
    } const cases[] = {
        // The whole run in one call.
        {{cop1_move(COP1_MT, 5, 0), lw(8, 4, 4), cop1_move(COP1_MT, 8, 1), addiu(9, 4, 8), lui(10, 0x1234),
          mem(OP_LDC1, 9, 2, 0), sw(10, 4, 0), mem(OP_SDC1, 4, 0, 8)},
         8, 0x40490FDB, 0, 0x12340000},
        // Three integer words: the run ends at the first.
        {{cop1_move(COP1_MT, 5, 0), addiu(8, 0, 1), addiu(9, 0, 2), addiu(10, 0, 3), cop1_move(COP1_MT, 8, 1),
          addu(2, 2, 2)},
         1, 0xAAAA, 0xBBBB, 0xCCCC},
        // A gap before a branch ends there too.
        {{cop1_move(COP1_MT, 5, 0), addiu(8, 0, 1), beq(0, 0, 2), cop1_move(COP1_MT, 8, 1), addu(2, 2, 2)},
         1, 0xAAAA, 0xBBBB, 0xCCCC},
        // A misaligned load in a gap: the ADDIU before it ran, the load did not.
        {{cop1_move(COP1_MT, 5, 0), addiu(9, 4, 2), lw(8, 9, 0), cop1_move(COP1_MT, 8, 1), addu(2, 2, 2)},
         2, 0xAAAA, 0, 0xCCCC},
    };
    for (const auto& c : cases) {
        memset(fpu(), 0, sizeof(mips_fpu_struct));
        const u32 start_data[4] = {0, 0x40490FDB, 0x55555555, 0x40080000};
        memcpy(data, start_data, sizeof(data));
        memset(code, 0, sizeof(code));
        for (u32 i = 0; i < 8; i++) code[i] = c.words[i];
        code[8] = addu(2, 2, 2);
        entry_regs regs{};
        regs.gpr[4] = reinterpret_cast<u32>(data);
        regs.gpr[5] = 0x3FF80000;
        regs.gpr[8] = 0xAAAA;
        regs.gpr[9] = 0xBBBB;
        regs.gpr[10] = 0xCCCC;
        regs.epc = pc_of(0);
        KT_EXPECT_EQ(t, light_entry(&regs), 0);
        KT_EXPECT_EQ(t, regs.epc, pc_of(c.epc));
        KT_EXPECT_EQ(t, regs.gpr[8], c.t0);
        KT_EXPECT_EQ(t, regs.gpr[10], c.t2);
        if (c.t1) KT_EXPECT_EQ(t, regs.gpr[9], c.t1);
        KT_EXPECT_EQ(t, get_s(0), 0x3FF80000u);
    }
    // The first case's effects in full: t1 = a0 + 8, f1 = data[1] by way of
    // t0, f2:f3 the loaded double, data[0] the stored word, data[2..3] f0:f1
    // (f0 = a1).
    memset(fpu(), 0, sizeof(mips_fpu_struct));
    const u32 start_data[4] = {0, 0x40490FDB, 0x55555555, 0x40080000};
    memcpy(data, start_data, sizeof(data));
    memset(code, 0, sizeof(code));
    for (u32 i = 0; i < 8; i++) code[i] = cases[0].words[i];
    code[8] = addu(2, 2, 2);
    entry_regs regs{};
    regs.gpr[4] = reinterpret_cast<u32>(data);
    regs.gpr[5] = 0x3FF80000;
    regs.epc = pc_of(0);
    KT_EXPECT_EQ(t, light_entry(&regs), 0);
    KT_EXPECT_EQ(t, regs.gpr[9], reinterpret_cast<u32>(data) + 8);
    KT_EXPECT_EQ(t, get_s(1), 0x40490FDBu);
    KT_EXPECT_EQ(t, fpu()->fpr[2], 0x4008000055555555ull);
    KT_EXPECT_EQ(t, data[0], 0x12340000u);
    KT_EXPECT_EQ(t, data[2], 0x3FF80000u);
    KT_EXPECT_EQ(t, data[3], 0x40490FDBu);
}

// Integer branches a run meets past its first word: one with an FP word
// in its slot is taken as a trap in that slot would take it, and one
// writing no link with an ADDIU, LUI, LW or SW in its slot is run with the
// slot when an FP word stands where it goes on; the run goes on there.
// Any other branch (an FP slot the light entry declines, a link with an
// integer slot, a likely one, an ALU slot, a slot load the task would
// fault on, an integer word where it goes on) ends the run on it with
// nothing of it done. A loop of FP words and a
// branch back still comes back after three turns.
KTEST_SUITE(cp1emu_light_run_branches) {
    fpu_scope scope;
    auto addiu = [](u32 rt, u32 rs, s16 imm) { return mem(OP_ADDIU, rs, rt, imm); };
    auto beql = [](u32 rs, u32 rt, s16 off) { return OP_BEQL << 26 | rs << 21 | rt << 16 | u16(off); };
    struct {
        const char* name;
        u32 branch, slot;
        u32 epc;       // index into code where the call left the PC
        u32 t1;        // register 9 after it
        u32 emulated;  // words counted
    } const cases[] = {
        {"beq, mtc1 slot", beq(0, 0, 3), cop1_move(COP1_MT, 5, 6), 6, 0xBBBB, 3},
        {"beq, div.d slot", beq(0, 0, 3), cop1(FMT_D, 2, 2, 4, FUNC_DIV), 1, 0xBBBB, 1},
        {"beq, addiu slot", beq(0, 0, 3), addiu(9, 0, 7), 6, 7, 2},
        {"beq not taken, addiu slot", beq(0, 29, 3), addiu(9, 0, 7), 4, 7, 2},
        {"beq to an integer word, addiu slot", beq(0, 0, 4), addiu(9, 0, 7), 1, 0xBBBB, 1},
        {"beq, addu slot", beq(0, 0, 3), addu(9, 0, 0), 1, 0xBBBB, 1},
        {"beq, misaligned lw slot", beq(0, 0, 3), mem(OP_LW, 4, 9, 2), 1, 0xBBBB, 1},
        {"jal, addiu slot", jal(pc_of(5)), addiu(9, 0, 7), 1, 0xBBBB, 1},
        {"beql, mtc1 slot", beql(0, 0, 3), cop1_move(COP1_MT, 5, 6), 1, 0xBBBB, 1},
        {"jr, addiu slot", jr(10), addiu(9, 0, 7), 6, 7, 2},
        {"jr to a misaligned address, addiu slot", jr(11), addiu(9, 0, 7), 1, 0xBBBB, 1},
        {"jr with a link field, addiu slot", jr(10) | 31 << 11, addiu(9, 0, 7), 1, 0xBBBB, 1},
        {"jalr, addiu slot", jr(10) | 31 << 11 | 1, addiu(9, 0, 7), 1, 0xBBBB, 1},
    };
    for (const auto& c : cases) {
        memset(fpu(), 0, sizeof(mips_fpu_struct));
        memset(code, 0, sizeof(code));
        code[0] = cop1_move(COP1_MT, 5, 0);  // the trap's word
        code[1] = c.branch;
        code[2] = c.slot;
        code[3] = cop1_move(COP1_MT, 8, 4);  // after a branch not taken
        code[4] = addu(2, 2, 2);
        code[5] = cop1_move(COP1_MT, 9, 2);  // the target
        code[6] = addu(2, 2, 2);
        entry_regs regs{};
        regs.gpr[4] = reinterpret_cast<u32>(data);
        regs.gpr[5] = 0x12345678;
        regs.gpr[8] = 0xAAAA;
        regs.gpr[9] = 0xBBBB;
        regs.gpr[10] = pc_of(5);
        regs.gpr[11] = pc_of(5) + 2;
        regs.gpr[29] = reinterpret_cast<u32>(&stack_area[32]);
        regs.gpr[31] = 0x2222;
        regs.epc = pc_of(0);
        path_outcome o = run_path(true, regs);
        KT_EXPECT_EQ(t, o.ret, 0);
        KT_EXPECT_EQ(t, o.regs.epc, pc_of(c.epc));
        KT_EXPECT_EQ(t, o.regs.gpr[9], c.t1);
        KT_EXPECT_EQ(t, o.regs.gpr[31], 0x2222u);
        KT_EXPECT_EQ(t, o.regs.cause, 0u);
        KT_EXPECT_EQ(t, o.emulated, c.emulated);
        KT_EXPECT_EQ(t, get_s(0), 0x12345678u);
        // What ran where it went on, and the FP slot.
        KT_EXPECT_EQ(t, get_s(2), c.epc == 6 ? c.t1 : 0u);
        KT_EXPECT_EQ(t, get_s(4), c.epc == 4 ? 0xAAAAu : 0u);
        KT_EXPECT_EQ(t, get_s(6), c.slot == cop1_move(COP1_MT, 5, 6) && c.epc != 1 ? 0x12345678u : 0u);
    }
    // A loop back over one FP word: three turns through the branch, then
    // the run ends on it.
    memset(fpu(), 0, sizeof(mips_fpu_struct));
    memset(code, 0, sizeof(code));
    code[0] = cop1_move(COP1_MT, 5, 0);
    code[1] = beq(0, 0, -2);
    code[2] = cop1_move(COP1_MT, 5, 2);
    entry_regs regs{};
    regs.gpr[5] = 0x12345678;
    regs.epc = pc_of(0);
    path_outcome o = run_path(true, regs);
    KT_EXPECT_EQ(t, o.ret, 0);
    KT_EXPECT_EQ(t, o.regs.epc, pc_of(1));
    KT_EXPECT_EQ(t, o.emulated, 7u);
    KT_EXPECT_EQ(t, get_s(2), 0x12345678u);
}

// The light entry where a user access faults: a gap load from or store to
// the invalid page ends the run on it with nothing changed (the task then
// takes its own fault there), as does a gap word whose next word lies in
// that page; a run that reaches the invalid page ends there (0) rather than
// handing the unreadable word to the full path.
KTEST_SUITE(cp1emu_light_faults) {
    using namespace user_pair;
    fpu_scope scope;
    mm_segment_t old = get_fs();
    constexpr u32 LAST = PAGE / 4 - 1;  // the page's last word
    constexpr u32 BAD = USER_PAIR + PAGE + 8;
    auto addiu = [](u32 rt, u32 rs, s16 imm) { return mem(OP_ADDIU, rs, rt, imm); };
    struct {
        u32 at;        // word index of the first word
        u32 words[4];  // from there on; 0 words stay nops
        u32 epc;       // word index where the call left the PC
        u32 t0, t2;    // registers 8 and 10 after it
    } const cases[] = {
        {0, {cop1_move(COP1_MT, 5, 0), mem(OP_LW, 6, 8, 0), cop1_move(COP1_MT, 8, 1), addu(2, 2, 2)}, 1, 0xAAAA, 0xCCCC},
        {0, {cop1_move(COP1_MT, 5, 0), mem(OP_SW, 6, 10, 0), cop1_move(COP1_MT, 8, 1), addu(2, 2, 2)}, 1, 0xAAAA, 0xCCCC},
        // A gap load that does not fault, then one that does.
        {0, {cop1_move(COP1_MT, 5, 0), mem(OP_LW, 4, 10, 0), mem(OP_LW, 6, 8, 0), cop1_move(COP1_MT, 8, 1)}, 2, 0xAAAA, 0x5555},
        // The gap word is the page's last: the word after it cannot be read.
        {LAST - 1, {cop1_move(COP1_MT, 5, 0), addiu(8, 0, 1)}, LAST, 0xAAAA, 0xCCCC},
        // Bridged up to the page's end, then the run meets the invalid page.
        {LAST - 2, {cop1_move(COP1_MT, 5, 0), addiu(8, 0, 1), cop1_move(COP1_MT, 8, 1)}, LAST + 1, 1, 0xCCCC},
        // An FP word last in the page.
        {LAST, {cop1_move(COP1_MT, 5, 0)}, LAST + 1, 0xAAAA, 0xCCCC},
    };
    {
        user_pair_scope pair;
        set_fs(USER_DS);
        u32* ucode = reinterpret_cast<u32*>(user(0));
        u32* udata = reinterpret_cast<u32*>(user(64));
        for (const auto& c : cases) {
            memset(user_page, 0, PAGE);
            for (u32 i = 0; i < 4 && c.at + i <= LAST; i++) ucode[c.at + i] = c.words[i];
            if (c.at + 4 <= LAST) ucode[c.at + 4] = addu(2, 2, 2);
            udata[0] = 0x5555;
            entry_regs regs{};
            regs.gpr[4] = USER_PAIR + 64;
            regs.gpr[5] = 0x3FF80000;
            regs.gpr[6] = BAD;
            regs.gpr[8] = 0xAAAA;
            regs.gpr[10] = 0xCCCC;
            regs.epc = USER_PAIR + 4 * c.at;
            KT_EXPECT_EQ(t, light_entry(&regs), 0);
            KT_EXPECT_EQ(t, regs.epc, USER_PAIR + 4 * c.epc);
            KT_EXPECT_EQ(t, regs.gpr[8], c.t0);
            KT_EXPECT_EQ(t, regs.gpr[10], c.t2);
            KT_EXPECT_EQ(t, get_s(0), 0x3FF80000u);
        }
        // The full path through a run too: the FP word last in the page
        // runs, the fetch after it is the task's.
        memset(user_page, 0, PAGE);
        ucode[LAST] = cop1(FMT_S, 0, 0, 2, FUNC_MOV);
        entry_regs regs{};
        regs.epc = USER_PAIR + 4 * LAST;
        void* fault = &regs;
        KT_EXPECT_EQ(t, fpu_emulator_cop1Handler(&regs, fpu(), 0, &fault), 0);
        KT_EXPECT_EQ(t, regs.epc, USER_PAIR + PAGE);
        KT_EXPECT(t, fault == &regs);
        set_fs(old);
    }
}

// A run gives the CPU up between instructions when a reschedule is asked
// for: the general path at once (schedule clears the request), the light
// entry where the range check of the next page runs (the page's last word),
// ending the run there for the way back to serve it.
KTEST_SUITE(cp1emu_resched) {
    fpu_scope scope;
    fpu()->fpr[0] = ONE_D;
    const u32 add = cop1(FMT_D, 0, 0, 2, FUNC_ADD);  // f2 = f0 + f0
    set_tsk_need_resched(current);
    emu_run r = run({add, add, add});
    KT_EXPECT_EQ(t, r.sig, 0);
    KT_EXPECT_EQ(t, r.regs.epc, pc_of(3));
    KT_EXPECT(t, !need_resched());

    unsigned long pages = __get_free_pages(gfp_kernel, 1);
    KT_ASSERT(t, pages);
    u32* w = reinterpret_cast<u32*>(pages);
    constexpr u32 FIRST = PAGE_SIZE / 4 - 2;  // two words on each page
    for (u32 i = 0; i < 4; i++) w[FIRST + i] = add;
    w[FIRST + 4] = addu(2, 2, 2);
    for (int asked = 0; asked < 2; asked++) {
        entry_regs regs{};
        regs.epc = reinterpret_cast<u32>(&w[FIRST]);
        if (asked) set_tsk_need_resched(current);
        KT_EXPECT_EQ(t, light_entry(&regs), 0);
        KT_EXPECT_EQ(t, regs.epc, reinterpret_cast<u32>(&w[asked ? FIRST + 1 : FIRST + 4]));
        clear_tsk_need_resched(current);
    }
    free_pages(pages, 1);
    KT_EXPECT_EQ(t, fpu()->fpr[2], 0x4000000000000000ull);
}
