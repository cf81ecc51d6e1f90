// Guest instructions per emulated FP instruction: the emulator's share of a
// trap (decode, operands, IEEE routine, FCSR update), alone in one call and
// amortised over a run of 64 in one call. Prints figures only. Count runs at
// half the instruction rate.
#include <asm/entry_regs.h>
#include <asm/fpu_emulator.h>
#include <asm/mipsregs.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>

#include "arch/mips/math-emu/cp1emu.h"
#include "arch/mips/math-emu/ieee754.h"

using namespace mips_fp;

namespace {

constexpr u32 RUN = 64;
alignas(8) constinit u32 bench_code[RUN + 2] = {};
alignas(8) constinit u32 bench_data[2] = {};

u32 measure(ktest* t, u32 word, u32 n, int has_fpu) {
    mips_fpu_struct* ctx = &current->thread.fpu;
    for (u32 i = 0; i < n; i++) bench_code[i] = word;
    bench_code[n] = 0x00421021;  // addu v0, v0, v0: ends the run
    u32 best = ~0u;
    for (int rep = 0; rep < 3; rep++) {
        ctx->fpr[0] = 0x3FF0000000000001ull;  // operands with inexact results
        ctx->fpr[2] = 0x4008000000000000ull;
        entry_regs regs{};
        regs.epc = reinterpret_cast<u32>(bench_code);
        regs.gpr[4] = reinterpret_cast<u32>(bench_data);  // the loads' and stores' base
        void* fault = nullptr;
        u32 c0 = read_c0_count();
        int sig = fpu_emulator_cop1Handler(&regs, ctx, has_fpu, &fault);
        u32 c1 = read_c0_count();
        KT_EXPECT(t, sig == 0 && regs.epc == reinterpret_cast<u32>(&bench_code[n]));
        if (c1 - c0 < best) best = c1 - c0;
    }
    return best * 2 / n;
}

// The same run of n through the trap's light entry, the path a user trap
// outside a delay slot takes.
u32 measure_light(ktest* t, u32 word, u32 n) {
    mips_fpu_struct* ctx = &current->thread.fpu;
    for (u32 i = 0; i < n; i++) bench_code[i] = word;
    bench_code[n] = 0x00421021;  // addu v0, v0, v0: ends the run
    u32 best = ~0u;
    for (int rep = 0; rep < 3; rep++) {
        ctx->fpr[0] = 0x3FF0000000000001ull;
        ctx->fpr[2] = 0x4008000000000000ull;
        entry_regs regs{};
        regs.epc = reinterpret_cast<u32>(bench_code);
        regs.gpr[4] = reinterpret_cast<u32>(bench_data);
        u32 c0 = read_c0_count();
        int done = fpu_emulator_light(&regs);
        u32 c1 = read_c0_count();
        KT_EXPECT(t, done == 0 && regs.epc == reinterpret_cast<u32>(&bench_code[n]));
        if (c1 - c0 < best) best = c1 - c0;
    }
    return best * 2 / n;
}

}  // namespace

KTEST_SUITE(cp1emu_bench) {
    mips_fpu_struct saved = current->thread.fpu;
    // As after a program's first FP word, which the light entry leaves to
    // the full path.
    const u32 saved_flags = current->flags;
    current->flags |= PF_USED_MATH;
    struct {
        const char* name;
        u32 word;
    } const ops[] = {
        {"add.s", OP_COP1 << 26 | FMT_S << 21 | 2 << 16 | 0 << 11 | 4 << 6 | FUNC_ADD},
        {"add.d", OP_COP1 << 26 | FMT_D << 21 | 2 << 16 | 0 << 11 | 4 << 6 | FUNC_ADD},
        {"mul.d", OP_COP1 << 26 | FMT_D << 21 | 2 << 16 | 0 << 11 | 4 << 6 | FUNC_MUL},
        {"c.lt.d", OP_COP1 << 26 | FMT_D << 21 | 2 << 16 | 0 << 11 | (FUNC_C_F + 12)},
        {"cvt.d.w", OP_COP1 << 26 | FMT_W << 21 | 0 << 16 | 0 << 11 | 4 << 6 | FUNC_CVT_D},
        {"div.s", OP_COP1 << 26 | FMT_S << 21 | 2 << 16 | 0 << 11 | 4 << 6 | FUNC_DIV},
        {"div.d", OP_COP1 << 26 | FMT_D << 21 | 2 << 16 | 0 << 11 | 4 << 6 | FUNC_DIV},
        {"sqrt.d", OP_COP1 << 26 | FMT_D << 21 | 0 << 16 | 2 << 11 | 4 << 6 | FUNC_SQRT},
        {"ldc1", OP_LDC1 << 26 | 4 << 21 | 6 << 16},
        {"sdc1", OP_SDC1 << 26 | 4 << 21 | 2 << 16},
        {"mtc1", OP_COP1 << 26 | COP1_MT << 21 | 4 << 16 | 7 << 11},
        {"mfc1", OP_COP1 << 26 | COP1_MF << 21 | 3 << 16 | 7 << 11},
        {"mov.d", OP_COP1 << 26 | FMT_D << 21 | 0 << 16 | 2 << 11 | 4 << 6 | FUNC_MOV},
    };
    for (const auto& op : ops)
        printk(KERN_INFO "bench: %-6s %u instructions alone, %u each in a run of %u, %u in the light entry\n",
               op.name, measure(t, op.word, 1, 1), measure(t, op.word, RUN, 0), RUN,
               measure_light(t, op.word, RUN));
    // A trap's run as compiled code has it: moves around a conversion and
    // the arithmetic on its result, then a load; the whole light entry.
    {
        const u32 words[] = {
            OP_COP1 << 26 | COP1_MT << 21 | 5 << 16 | 0 << 11,                     // mtc1 a1, f0
            OP_COP1 << 26 | COP1_MT << 21 | 5 << 16 | 4 << 11,                     // mtc1 a1, f4
            OP_COP1 << 26 | COP1_MT << 21 | 6 << 16 | 1 << 11,                     // mtc1 a2, f1
            OP_COP1 << 26 | COP1_MT << 21 | 6 << 16 | 5 << 11,                     // mtc1 a2, f5
            OP_COP1 << 26 | FMT_D << 21 | 0 << 16 | 0 << 11 | 0 << 6 | FUNC_TRUNC_W,  // trunc.w.d f0, f0
            OP_COP1 << 26 | COP1_MF << 21 | 3 << 16 | 0 << 11,                     // mfc1 v1, f0
            OP_COP1 << 26 | FMT_W << 21 | 0 << 16 | 0 << 11 | 0 << 6 | FUNC_CVT_D,   // cvt.d.w f0, f0
            OP_COP1 << 26 | FMT_D << 21 | 0 << 16 | 4 << 11 | 0 << 6 | FUNC_SUB,     // sub.d f0, f4, f0
            OP_LDC1 << 26 | 4 << 21 | 4 << 16,                                       // ldc1 f4, 0(a0)
        };
        constexpr u32 N = sizeof(words) / sizeof(words[0]);
        for (u32 i = 0; i < N; i++) bench_code[i] = words[i];
        bench_code[N] = 0x00421021;  // addu v0, v0, v0: ends the run
        bench_data[0] = 0;
        bench_data[1] = 0x40240000;  // 10.0
        u32 best = ~0u;
        for (int rep = 0; rep < 3; rep++) {
            entry_regs regs{};
            regs.epc = reinterpret_cast<u32>(bench_code);
            regs.gpr[4] = reinterpret_cast<u32>(bench_data);
            regs.gpr[5] = 0;
            regs.gpr[6] = 0x40091EB8;  // 3.14
            u32 c0 = read_c0_count();
            int done = fpu_emulator_light(&regs);
            u32 c1 = read_c0_count();
            KT_EXPECT(t, done == 0 && regs.epc == reinterpret_cast<u32>(&bench_code[N]));
            if (c1 - c0 < best) best = c1 - c0;
        }
        printk(KERN_INFO "bench: a run of %u words (6 moves, 3 arithmetic) in the light entry: %u instructions\n",
               N, best * 2);
    }
    // The IEEE routines alone, for the emulator's share of the above.
    struct {
        const char* name;
        u64 (*fn)(u64, u64);
    } const lib[] = {
        {"ieee754dp_add", ieee754dp_add},
        {"ieee754dp_div", ieee754dp_div},
    };
    for (const auto& l : lib) {
        u64 acc = 0;
        u32 c0 = read_c0_count();
        for (u32 i = 0; i < RUN; i++) acc ^= l.fn(0x3FF0000000000001ull + i, 0x4008000000000000ull);
        u32 c1 = read_c0_count();
        KT_EXPECT(t, acc != 0);
        printk(KERN_INFO "bench: %s %u instructions a call\n", l.name, (c1 - c0) * 2 / RUN);
    }
    current->thread.fpu = saved;
    current->flags = (current->flags & ~PF_USED_MATH) | (saved_flags & PF_USED_MATH);
}
