// System calls and user-mode faults, from a small program run in user mode.
#include <asm/unistd.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "user-mode.h"

using namespace user_run;

namespace {

enum reg : u32 { V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6, A3 = 7, S0 = 16, S1 = 17, S2 = 18, SP = 29, RA = 31 };

constexpr u32 kSysmips = NR_SYSCALL_BASE + 149;
constexpr u32 kSetThreadArea = __NR_set_thread_area;
constexpr u32 kUnboundSlot = NR_SYSCALL_BASE + 17;  // bound to sys_ni_syscall

struct reg_value {
    u32 n, v;
};

template <unsigned N>
entry_regs with(const reg_value (&values)[N]) {
    entry_regs r = {};
    for (const reg_value& x : values) r.gpr[x.n] = x.v;
    return r;
}

// A run ends at the program's closing break unless something else stopped it.
bool ended_at_break(const result& r, const program& p) {
    return r.info.si_signo == SIGTRAP && r.regs.epc == kCodeVa + 4 * static_cast<u32>(p.end - p.start - 1);
}

}  // namespace

KTEST_SUITE(syscall_abi) {
    // Every register a known value; the call must keep what the convention
    // keeps and clear what it does not, so no kernel value gets out.
    entry_regs in = {};
    for (u32 n = 1; n < 32; n++) in.gpr[n] = 0x1000 + n;
    in.gpr[V0] = kSetThreadArea;
    in.gpr[A0] = 0x00cafe00;
    in.gpr[SP] = kStackVa;
    in.hi = 0x4849;
    in.lo = 0x4c4f;
    program p = USER_PROGRAM(syscall);
    result r = run(p, in);
    KT_ASSERT(t, ended_at_break(r, p));
    KT_EXPECT_EQ(t, r.regs.gpr[V0], 0u);
    KT_EXPECT_EQ(t, r.regs.gpr[A3], 0u);
    KT_EXPECT_EQ(t, r.tls, 0x00cafe00u);
    static constexpr u32 kept[] = {3, 4, 5, 6, 16, 17, 18, 19, 20, 21, 22, 23, 25, 28, 29, 30, 31};
    for (u32 n : kept) KT_EXPECT_EQ(t, r.regs.gpr[n], in.gpr[n]);
    static constexpr u32 cleared[] = {1, 8, 9, 10, 11, 12, 13, 14, 15, 24};
    for (u32 n : cleared) KT_EXPECT_EQ(t, r.regs.gpr[n], 0u);
    KT_EXPECT_EQ(t, r.regs.hi, 0u);
    KT_EXPECT_EQ(t, r.regs.lo, 0u);
}

KTEST_SUITE(syscall_errors) {
    constexpr u32 data = kCodeVa + kDataOffset;
    static constexpr struct {
        const char* name;
        u32 v0, a0, a1, a2, sp;
        u32 want_v0, want_a3;
    } cases[] = {
        {"past the table", NR_SYSCALL_BASE + NR_syscalls, 0, 0, 0, 0, ENOSYS, 1},
        {"below the table", NR_SYSCALL_BASE - 1, 0, 0, 0, 0, ENOSYS, 1},
        {"unbound slot", kUnboundSlot, 0, 0, 0, 0, ENOSYS, 1},
        {"stack at the user limit", kSetThreadArea, 0, 0, 0, 0x7fffffe4, EFAULT, 1},
        {"stack unmapped", kSetThreadArea, 0, 0, 0, 0x20000000, EFAULT, 1},
        {"indirect 4000 of 4000", __NR_syscall, __NR_syscall, 0, 0, 0, ENOSYS, 1},
        {"indirect past the table", __NR_syscall, NR_SYSCALL_BASE + NR_syscalls, 0, 0, 0, ENOSYS, 1},
        {"indirect set_thread_area", __NR_syscall, kSetThreadArea, 0x1234, 0, 0, 0, 0},
        {"sysmips bad fixade", kSysmips, 7, 4, 0, 0, EINVAL, 1},
        {"sysmips fixade", kSysmips, 7, 3, 0, 0, 0, 0},
        {"sysmips unknown", kSysmips, 99, 0, 0, 0, EINVAL, 1},
        {"atomic set misaligned", kSysmips, 2001, data + 2, 5, 0, EINVAL, 1},
        {"atomic set kernel address", kSysmips, 2001, 0x80001000, 5, 0, EINVAL, 1},
    };
    program p = USER_PROGRAM(syscall);
    for (const auto& c : cases) {
        entry_regs in = with({{V0, c.v0}, {A0, c.a0}, {A1, c.a1}, {A2, c.a2}, {A3, 0x77}, {SP, c.sp}});
        result r = run(p, in);
        bool ok = KT_EXPECT(t, ended_at_break(r, p));
        ok &= KT_EXPECT_EQ(t, r.regs.gpr[V0], c.want_v0);
        ok &= KT_EXPECT_EQ(t, r.regs.gpr[A3], c.want_a3);
        // The fourth argument is kept for a restart (the break's entry,
        // which ends the run, writes no k0 slot); the indirect call keeps
        // its shifted one, the fifth word of the stack (0 here).
        if (c.v0 >= NR_SYSCALL_BASE && c.v0 < NR_SYSCALL_BASE + NR_syscalls)
            ok &= KT_EXPECT_EQ(t, r.regs.gpr[26], c.v0 == __NR_syscall && c.want_a3 == 0 ? 0u : 0x77u);
        if (!ok) pr_err("ktest: syscall case %s\n", c.name);
    }
}

KTEST_SUITE(syscall_atomic_set) {
    constexpr u32 data = kCodeVa + kDataOffset;
    program p = USER_PROGRAM(syscall);
    u32* word = reinterpret_cast<u32*>(page() + kDataOffset);
    // The old word comes back whole, even one that looks like an error.
    static constexpr u32 olds[] = {7, static_cast<u32>(-EINVAL)};
    for (u32 old : olds) {
        *word = old;
        result r = run(p, with({{V0, kSysmips}, {A0, 2001}, {A1, data}, {A2, 0x5eed}, {SP, kStackVa}}));
        KT_ASSERT(t, ended_at_break(r, p));
        KT_EXPECT_EQ(t, r.regs.gpr[V0], old);
        KT_EXPECT_EQ(t, r.regs.gpr[A3], 0u);
        KT_EXPECT_EQ(t, *word, 0x5eedu);
    }
}

KTEST_SUITE(user_faults_signal) {
    // Bad input from user mode gets a signal, never an oops.
    static constexpr struct {
        const char* name;
        program p;
        u32 a0;
        int sig;
        int code;  // 0: not checked
        u32 epc_word;  // the faulting instruction, as a word index
    } cases[] = {
        {"jump to the kernel", USER_PROGRAM(jump), 0x80001000, SIGBUS, 0, ~0u},
        {"load from the kernel", USER_PROGRAM(load_a0), 0x80001003, SIGBUS, 0, 0},
        {"misaligned load", USER_PROGRAM(load_a0), kCodeVa + kDataOffset, SIGBUS, 0, 0},
        {"unmapped load", USER_PROGRAM(load_a0), 0x20000003, SIGSEGV, SEGV_MAPERR, 0},
        {"reserved instruction", USER_PROGRAM(reserved), 0, SIGILL, 0, 0},
        {"CP0 instruction", USER_PROGRAM(cp0), 0, SIGILL, 0, 0},
        {"COP2 instruction", USER_PROGRAM(cop2), 0, SIGILL, 0, 0},
        // The FPU emulator runs it: the program goes on to its break.
        {"FPU instruction", USER_PROGRAM(fpu), 0, SIGTRAP, 0, 1},
        {"FP overflow enabled", USER_PROGRAM(fp_overflow), 0, SIGFPE, 0, 8},
        {"trap", USER_PROGRAM(trap), 0, SIGTRAP, 0, 0},
        {"divide-by-zero break", USER_PROGRAM(divzero), 0, SIGFPE, FPE_INTDIV, 0},
    };
    for (const auto& c : cases) {
        result r = run(c.p, with({{A0, c.a0}, {SP, kStackVa}}));
        bool ok = KT_EXPECT_EQ(t, r.info.si_signo, c.sig);
        if (c.code) ok &= KT_EXPECT_EQ(t, r.info.si_code, c.code);
        if (c.epc_word != ~0u) ok &= KT_EXPECT_EQ(t, r.regs.epc, kCodeVa + 4 * c.epc_word);
        if (!ok) pr_err("ktest: user fault %s\n", c.name);
    }
    // The divide-by-zero record names the break.
    result r = run(USER_PROGRAM(divzero), with({{SP, kStackVa}}));
    KT_EXPECT_EQ(t, r.info.si_addr, kCodeVa);
}

KTEST_SUITE(user_emulation) {
    // The thread pointer: the fast path, the full path from a delay slot,
    // and a register RDHWR does not know (target unchanged).
    static constexpr struct {
        const char* name;
        program p;
        u32 v1;
    } reads[] = {
        {"fast", USER_PROGRAM(rdhwr_fast), 0x7e570000},
        {"delay slot", USER_PROGRAM(rdhwr_slot), 0x7e570000},
        {"register 5", USER_PROGRAM(rdhwr_other), 0x1111},
    };
    for (const auto& c : reads) {
        program p = c.p;
        result r = run(p, with({{V1, 0x1111}, {SP, kStackVa}}));
        bool ok = KT_EXPECT(t, ended_at_break(r, p));
        ok &= KT_EXPECT_EQ(t, r.regs.gpr[V1], c.v1);
        if (!ok) pr_err("ktest: rdhwr %s\n", c.name);
    }
    // A task that asked for misaligned fix-ups gets its load done.
    u8* d = page() + kDataOffset;
    static constexpr u8 bytes[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(d, bytes, sizeof(bytes));
    program p = USER_PROGRAM(fixade_load);
    result r = run(p, with({{A0, kCodeVa + kDataOffset}, {SP, kStackVa}}));
    KT_EXPECT(t, ended_at_break(r, p));
    KT_EXPECT_EQ(t, r.regs.gpr[V1], 0x44332211u);
    // An FP run through both the light entry and the full path.
    p = USER_PROGRAM(fp_mixed);
    r = run(p, with({{SP, kStackVa}}));
    KT_EXPECT(t, ended_at_break(r, p));
    KT_EXPECT_EQ(t, r.regs.gpr[S1], 8u);
    KT_EXPECT_EQ(t, r.regs.gpr[V1], 8u);
}

KTEST_SUITE(user_null_syscall_figure) {
    // Guest instructions per null system call (user syscall to user, through
    // the table): the loop with the call less the loop without, per call;
    // CP0 Count runs at half the instruction rate.
    constexpr u32 kCalls = 200;
    entry_regs in = with({{S0, kCalls}, {S1, kSetThreadArea}, {S2, 0x1234}, {SP, kStackVa}});
    result with_calls = run(USER_PROGRAM(syscall_loop), in);
    result without = run(USER_PROGRAM(empty_loop), in);
    KT_ASSERT(t, with_calls.info.si_signo == SIGTRAP && without.info.si_signo == SIGTRAP);
    KT_EXPECT_EQ(t, with_calls.regs.gpr[S0], 0u);
    u32 per_call = 2 * (with_calls.counts - without.counts) / kCalls;
    pr_info("figure: null system call round trip: %u guest instructions\n", per_call);
    KT_EXPECT(t, per_call > 20 && per_call < 1000);
}

// The quietest of a few runs: a tick (or the work it wakes) landing in
// one run's loop would count as the loop's own cost.
static result quietest_run(program p, const entry_regs& in) {
    result best = run(p, in);
    for (int i = 0; i < 2; ++i) {
        result r = run(p, in);
        if (r.counts < best.counts) best = r;
    }
    return best;
}

KTEST_SUITE(user_fp_move_figure) {
    // Guest instructions per trapping FP move (user to user): the loop with
    // the move less the loop without. A move to a callee-saved register
    // costs what one to a temporary does.
    constexpr u32 kMoves = 200;
    entry_regs in = with({{S0, kMoves}, {SP, kStackVa}});
    result without = quietest_run(USER_PROGRAM(empty_loop), in);
    result to_s = quietest_run(USER_PROGRAM(fp_move_s_loop), in);
    result to_t = quietest_run(USER_PROGRAM(fp_move_t_loop), in);
    KT_ASSERT(t, without.info.si_signo == SIGTRAP && to_s.info.si_signo == SIGTRAP && to_t.info.si_signo == SIGTRAP);
    KT_EXPECT(t, to_s.regs.gpr[S0] == 0 && to_t.regs.gpr[S0] == 0);
    u32 per_s = 2 * (to_s.counts - without.counts) / kMoves;
    u32 per_t = 2 * (to_t.counts - without.counts) / kMoves;
    pr_info("figure: trapping FP move to s2: %u guest instructions, to a0: %u\n", per_s, per_t);
    KT_EXPECT(t, per_t > 20 && per_s < per_t + per_t / 3);
}
