// Signal delivery to a handler, checked on the frame a user program gets:
// handler arguments, the siginfo and ucontext laid out to the byte, the
// saved registers zero-extended, the return address in the vdso.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>

#include "user-mode.h"

extern "C" {
extern const u32 up_kill_self[], up_kill_self_end[];
extern const u32 up_sigreturn[], up_sigreturn_end[];
int do_sigaction(int sig, k_sigaction* act, k_sigaction* oact);
}
const u32* vdso_text();

namespace {

u32 word_at(u32 va) {
    u32 w;
    memcpy(&w, user_run::page() + (va - user_run::kCodeVa), 4);
    return w;
}

struct frame_case {
    const char* name;
    u32 flags;
    u32 frame_size;
    u32 sc_offset;    // sigcontext within the frame
    u32 mask_offset;  // saved blocked mask within the frame
};

}  // namespace

KTEST_SUITE(vdso_trampolines) {
    const u32* v = vdso_text();
    KT_ASSERT(t, v != nullptr);
    KT_EXPECT_EQ(t, v[0], 0x24021017u);  // addiu v0, zero, 4119 (sigreturn)
    KT_EXPECT_EQ(t, v[1], 0x0000000cu);  // syscall
    KT_EXPECT_EQ(t, v[2], 0x24021061u);  // addiu v0, zero, 4193 (rt_sigreturn)
    KT_EXPECT_EQ(t, v[3], 0x0000000cu);
}

KTEST_SUITE(signal_frames) {
    static constexpr frame_case cases[] = {
        {"classic", 0, 632, 24, 616},
        {"siginfo", SA_SIGINFO, 784, 176, 768},
    };
    const user_run::program prog = {up_kill_self, up_kill_self_end};
    const u32 handler = user_run::kCodeVa + 4 * static_cast<u32>(up_kill_self_end - up_kill_self - 1);
    for (const auto& c : cases) {
        k_sigaction act = {c.flags, handler, {}};
        sigaddset(&act.sa_mask, SIGUSR2);
        k_sigaction old;
        sigset_t saved_blocked = current->blocked;
        KT_ASSERT(t, do_sigaction(SIGUSR1, &act, &old) == 0);
        entry_regs in = {};
        in.gpr[16] = static_cast<u32>(task_tgid_vnr(current));
        in.gpr[17] = SIGUSR1;
        user_run::result r = user_run::run(prog, in);
        ignore_result(do_sigaction(SIGUSR1, &old, nullptr));
        sigset_t handler_blocked = current->blocked;
        current->blocked = saved_blocked;

        // Stopped at the handler's break, entered with the frame's registers.
        bool ok = KT_EXPECT_EQ(t, r.regs.epc, handler);
        const u32 frame = (user_run::kStackVa - 32 - c.frame_size) & ~7u;
        ok &= KT_EXPECT_EQ(t, r.regs.gpr[29], frame);
        ok &= KT_EXPECT_EQ(t, r.regs.gpr[4], static_cast<u32>(SIGUSR1));
        ok &= KT_EXPECT_EQ(t, r.regs.gpr[25], handler);
        ok &= KT_EXPECT_EQ(t, r.regs.gpr[31], c.flags ? 8u : 0u);  // vdso offsets; no vdso mapped here
        if (c.flags) {
            ok &= KT_EXPECT_EQ(t, r.regs.gpr[5], frame + 24);
            ok &= KT_EXPECT_EQ(t, r.regs.gpr[6], frame + 152);
            ok &= KT_EXPECT_EQ(t, word_at(frame + 24), static_cast<u32>(SIGUSR1));     // si_signo
            ok &= KT_EXPECT_EQ(t, word_at(frame + 28), 0u);                          // SI_USER
            ok &= KT_EXPECT_EQ(t, word_at(frame + 36), static_cast<u32>(in.gpr[16]));  // si_pid
            ok &= KT_EXPECT_EQ(t, word_at(frame + 152), 0u);                         // uc_flags
        } else {
            ok &= KT_EXPECT_EQ(t, r.regs.gpr[5], 0u);
            ok &= KT_EXPECT_EQ(t, r.regs.gpr[6], frame + c.sc_offset);
        }
        const u32 sc = frame + c.sc_offset;
        // pc: the instruction after the syscall; regs[0] is 0; 64-bit slots zero-extended.
        ok &= KT_EXPECT_EQ(t, word_at(sc + 8), handler - 4);
        ok &= KT_EXPECT_EQ(t, word_at(sc + 12), 0u);
        ok &= KT_EXPECT_EQ(t, word_at(sc + 16), 0u);
        ok &= KT_EXPECT_EQ(t, word_at(sc + 16 + 8 * 16), in.gpr[16]);  // s0
        ok &= KT_EXPECT_EQ(t, word_at(sc + 16 + 8 * 16 + 4), 0u);
        ok &= KT_EXPECT_EQ(t, word_at(sc + 16 + 8 * 17), static_cast<u32>(SIGUSR1));  // s1
        ok &= KT_EXPECT_EQ(t, word_at(sc + 16 + 8 * 8), 0u);  // t0: not kept across a system call
        ok &= KT_EXPECT_EQ(t, word_at(sc + 16 + 8 * 2), 0u);            // v0: kill's result
        ok &= KT_EXPECT_EQ(t, word_at(sc + 540), 0u);                   // no FP context yet
        // The mask to restore is the one before delivery; the handler runs
        // with its own mask and its signal added.
        ok &= KT_EXPECT_EQ(t, word_at(frame + c.mask_offset), saved_blocked.sig[0]);
        ok &= KT_EXPECT(t, sigismember(&handler_blocked, SIGUSR1) && sigismember(&handler_blocked, SIGUSR2));
        if (!ok) printk("ktest: signal_frames: %s frame\n", c.name);
        // From entering user mode to the handler's first instruction: the
        // kill call, the dequeue and the frame (Count = instructions / 2).
        pr_info("figure: kill to %s handler: %u guest instructions\n", c.name, r.counts * 2);
    }
}

// The frame's fp_in_use word says whether the task has an FP context:
// written from the task on delivery, and taken back by sigreturn.
KTEST_SUITE(signal_frame_fp_context) {
    const user_run::program prog = {up_sigreturn, up_sigreturn_end};
    const u32 closing = user_run::kCodeVa + 4 * static_cast<u32>(up_sigreturn_end - up_sigreturn - 1);
    const u32 frame = user_run::kCodeVa + user_run::kDataOffset;
    const u32 saved_flags = current->flags;
    const sigset_t saved_blocked = current->blocked;
    for (u32 before = 0; before < 2; before++) {
        for (u32 in_frame = 0; in_frame < 2; in_frame++) {
            current->flags = (saved_flags & ~PF_USED_MATH) | (before ? PF_USED_MATH : 0);
            u8* f = user_run::page() + user_run::kDataOffset;
            memset(f, 0, 632);
            auto put = [&](u32 off, u32 v) { memcpy(f + off, &v, 4); };
            put(24 + 8, closing);                   // pc
            put(24 + 16 + 8 * 16, 0x5eed);          // s0
            put(24 + 540, in_frame);                // fp_in_use
            entry_regs in = {};
            in.gpr[16] = frame;
            user_run::result r = user_run::run(prog, in);
            const bool used = current->flags & PF_USED_MATH;
            current->flags = saved_flags;
            current->blocked = saved_blocked;
            bool ok = KT_EXPECT_EQ(t, r.regs.epc, closing);
            ok &= KT_EXPECT_EQ(t, r.regs.gpr[16], 0x5eedu);
            ok &= KT_EXPECT_EQ(t, used, in_frame != 0);
            if (!ok) printk("ktest: fp context %u before, %u in the frame\n", before, in_frame);
        }
    }
    // Delivery writes the task's state: 1 once it has an FP context.
    current->flags |= PF_USED_MATH;
    k_sigaction act = {0, user_run::kCodeVa + 4 * static_cast<u32>(up_kill_self_end - up_kill_self - 1), {}};
    k_sigaction old;
    KT_ASSERT(t, do_sigaction(SIGUSR1, &act, &old) == 0);
    entry_regs in = {};
    in.gpr[16] = static_cast<u32>(task_tgid_vnr(current));
    in.gpr[17] = SIGUSR1;
    user_run::result r = user_run::run({up_kill_self, up_kill_self_end}, in);
    ignore_result(do_sigaction(SIGUSR1, &old, nullptr));
    current->flags = saved_flags;
    current->blocked = saved_blocked;
    const u32 sc = ((user_run::kStackVa - 32 - 632) & ~7u) + 24;
    KT_EXPECT_EQ(t, r.regs.epc, act.sa_handler);
    KT_EXPECT_EQ(t, word_at(sc + 540), 1u);
}
