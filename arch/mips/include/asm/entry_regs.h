// The register frame saved on every entry to the kernel.
#pragma once

// 46 words: 8 argument slots, 32 general registers, status, hi, lo,
// badvaddr, cause, epc. The PT_ offsets are the assembly's view of it.
#define PT_ARG4 16
#define PT_ARG5 20
#define PT_ARG6 24
#define PT_ARG7 28
#define PT_R(n) (32 + 4 * (n))
#define PT_R0 PT_R(0)
#define PT_R1 PT_R(1)
#define PT_R2 PT_R(2)
#define PT_R3 PT_R(3)
#define PT_R4 PT_R(4)
#define PT_R5 PT_R(5)
#define PT_R6 PT_R(6)
#define PT_R7 PT_R(7)
#define PT_R8 PT_R(8)
#define PT_R9 PT_R(9)
#define PT_R10 PT_R(10)
#define PT_R11 PT_R(11)
#define PT_R12 PT_R(12)
#define PT_R13 PT_R(13)
#define PT_R14 PT_R(14)
#define PT_R15 PT_R(15)
#define PT_R16 PT_R(16)
#define PT_R17 PT_R(17)
#define PT_R18 PT_R(18)
#define PT_R19 PT_R(19)
#define PT_R20 PT_R(20)
#define PT_R21 PT_R(21)
#define PT_R22 PT_R(22)
#define PT_R23 PT_R(23)
#define PT_R24 PT_R(24)
#define PT_R25 PT_R(25)
#define PT_R26 PT_R(26)
#define PT_R27 PT_R(27)
#define PT_R28 PT_R(28)
#define PT_R29 PT_R(29)
#define PT_R30 PT_R(30)
#define PT_R31 PT_R(31)
#define PT_STATUS 160
#define PT_HI 164
#define PT_LO 168
#define PT_BVADDR 172
#define PT_CAUSE 176
#define PT_EPC 180
#define ENTRY_REGS_SIZE (46 * 4)
#define PT_SIZE ENTRY_REGS_SIZE

// Status KSU value bit that marks user mode in a saved frame.
#define KSU_USER_BIT 0x10

#ifndef __ASSEMBLER__

#include <ulvek/types.h>

struct entry_regs {
    u32 arg_area[8];
    u32 gpr[32];
    u32 status;
    u32 hi;
    u32 lo;
    u32 badvaddr;
    u32 cause;
    u32 epc;
};
static_assert(sizeof(entry_regs) == ENTRY_REGS_SIZE);
static_assert(__builtin_offsetof(entry_regs, arg_area[4]) == PT_ARG4);
static_assert(__builtin_offsetof(entry_regs, gpr[0]) == PT_R0);
static_assert(__builtin_offsetof(entry_regs, status) == PT_STATUS);
static_assert(__builtin_offsetof(entry_regs, hi) == PT_HI);
static_assert(__builtin_offsetof(entry_regs, lo) == PT_LO);
static_assert(__builtin_offsetof(entry_regs, badvaddr) == PT_BVADDR);
static_assert(__builtin_offsetof(entry_regs, cause) == PT_CAUSE);
static_assert(__builtin_offsetof(entry_regs, epc) == PT_EPC);

// User mode in a saved Status: KSU = user (EXL and ERL are set by entry).
constexpr u32 KSU_MASK = 0x18;
constexpr u32 KSU_USER = 0x10;
static inline bool user_mode(const entry_regs* regs) { return (regs->status & KSU_MASK) == KSU_USER; }
// The faulting instruction: the delay slot's when Cause.BD is set.
static inline u32 exception_epc(const entry_regs* regs) {
    return regs->epc + ((regs->cause & 0x80000000u) ? 4 : 0);
}

#endif
