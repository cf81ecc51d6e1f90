// The o32 signal frames, fixed to the byte: user programs read them.
#pragma once

#include <ulvek/signal.h>
#include <ulvek/types.h>

struct sigcontext {
    u32 saved_reg_mask;
    u32 status;
    u64 pc;
    u64 regs[32];
    u64 fp_regs[32];
    u32 reserved_word;
    u32 fcsr_word;
    u32 fp_impl_word;
    u32 fp_in_use;
    u32 dsp;
    u32 sc_pad;
    u64 mult_hi;
    u64 mult_lo;
    u32 acc1_hi, acc1_lo, acc2_hi, acc2_lo, acc3_hi, acc3_lo;
};
static_assert(sizeof(sigcontext) == 592);
static_assert(__builtin_offsetof(sigcontext, pc) == 8);
static_assert(__builtin_offsetof(sigcontext, regs) == 16);
static_assert(__builtin_offsetof(sigcontext, fp_regs) == 272);
static_assert(__builtin_offsetof(sigcontext, fcsr_word) == 532);
static_assert(__builtin_offsetof(sigcontext, fp_in_use) == 540);
static_assert(__builtin_offsetof(sigcontext, mult_hi) == 552);
static_assert(__builtin_offsetof(sigcontext, acc1_hi) == 568);

struct signal_frame {
    u32 sf_ass[4];  // argument save space
    u32 sf_pad[2];
    sigcontext sf_sc;
    sigset_t sf_mask;
};
static_assert(sizeof(signal_frame) == 632);
static_assert(__builtin_offsetof(signal_frame, sf_sc) == 24);
static_assert(__builtin_offsetof(signal_frame, sf_mask) == 616);

struct ucontext {
    u32 uc_flags;
    u32 uc_link;
    stack_t uc_stack;
    u32 uc_pad;  // the context that follows is 8-byte aligned
    sigcontext uc_mcontext;
    sigset_t uc_sigmask;
};

struct rt_signal_frame {
    u32 rs_ass[4];
    u32 rs_pad[2];
    siginfo rs_info;
    ucontext rs_uc;
};
static_assert(sizeof(rt_signal_frame) == 784);
static_assert(__builtin_offsetof(rt_signal_frame, rs_info) == 24);
static_assert(__builtin_offsetof(rt_signal_frame, rs_uc) == 152);
static_assert(__builtin_offsetof(rt_signal_frame, rs_uc.uc_stack) == 160);
static_assert(__builtin_offsetof(rt_signal_frame, rs_uc.uc_mcontext) == 176);
static_assert(__builtin_offsetof(rt_signal_frame, rs_uc.uc_sigmask) == 768);
