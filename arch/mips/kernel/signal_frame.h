// The o32 signal frames, fixed to the byte: user programs read them.
#pragma once

#include <ulvek/signal.h>
#include <ulvek/types.h>

struct sigcontext {
    u32 sc_regmask;
    u32 sc_status;
    u64 sc_pc;
    u64 sc_regs[32];
    u64 sc_fpregs[32];
    u32 sc_acx;
    u32 sc_fpc_csr;
    u32 sc_fpc_eir;
    u32 sc_used_math;
    u32 sc_dsp;
    u32 sc_pad;
    u64 sc_mdhi;
    u64 sc_mdlo;
    u32 sc_hi1, sc_lo1, sc_hi2, sc_lo2, sc_hi3, sc_lo3;
};
static_assert(sizeof(sigcontext) == 592);
static_assert(__builtin_offsetof(sigcontext, sc_pc) == 8);
static_assert(__builtin_offsetof(sigcontext, sc_regs) == 16);
static_assert(__builtin_offsetof(sigcontext, sc_fpregs) == 272);
static_assert(__builtin_offsetof(sigcontext, sc_fpc_csr) == 532);
static_assert(__builtin_offsetof(sigcontext, sc_used_math) == 540);
static_assert(__builtin_offsetof(sigcontext, sc_mdhi) == 552);
static_assert(__builtin_offsetof(sigcontext, sc_hi1) == 568);

struct sigframe {
    u32 sf_ass[4];  // argument save space
    u32 sf_pad[2];
    sigcontext sf_sc;
    sigset_t sf_mask;
};
static_assert(sizeof(sigframe) == 632);
static_assert(__builtin_offsetof(sigframe, sf_sc) == 24);
static_assert(__builtin_offsetof(sigframe, sf_mask) == 616);

struct ucontext {
    u32 uc_flags;
    u32 uc_link;
    stack_t uc_stack;
    u32 uc_pad;  // the context that follows is 8-byte aligned
    sigcontext uc_mcontext;
    sigset_t uc_sigmask;
};

struct rt_sigframe {
    u32 rs_ass[4];
    u32 rs_pad[2];
    siginfo rs_info;
    ucontext rs_uc;
};
static_assert(sizeof(rt_sigframe) == 784);
static_assert(__builtin_offsetof(rt_sigframe, rs_info) == 24);
static_assert(__builtin_offsetof(rt_sigframe, rs_uc) == 152);
static_assert(__builtin_offsetof(rt_sigframe, rs_uc.uc_stack) == 160);
static_assert(__builtin_offsetof(rt_sigframe, rs_uc.uc_mcontext) == 176);
static_assert(__builtin_offsetof(rt_sigframe, rs_uc.uc_sigmask) == 768);
