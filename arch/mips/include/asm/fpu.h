// The floating-point context every task carries, and the layout of the FP
// control/status register (FCSR). The core has no FPU: the emulator works on
// this record, and the switch code saves into it where hardware exists.
#pragma once

// Byte offsets within mips_fpu_struct, for assembly.
#define FPU_STRUCT_FPR 0
#define FPU_STRUCT_FCSR 256
#define FPU_STRUCT_MSA_CSR 260
#define FPU_STRUCT_SIZE 264

// FCSR fields.
#define FPU_CSR_RM 0x00000003      // rounding mode
#define FPU_CSR_FLAG_SHIFT 2       // sticky flags, bits 2-6
#define FPU_CSR_ENABLE_SHIFT 7     // trap enables, bits 7-11
#define FPU_CSR_CAUSE_SHIFT 12     // causes, bits 12-17 (17: unimplemented)
#define FPU_CSR_FLAGS 0x0000007c
#define FPU_CSR_ENABLES 0x00000f80
#define FPU_CSR_CAUSES 0x0003f000
#define FPU_CSR_UNIMPL 0x00020000  // cause bit with no flag or enable
#define FPU_CSR_NOWRITE 0x001c0000 // bits 18-20: never written by CTC1
#define FPU_CSR_COND0 0x00800000   // condition code 0
#define FPU_CSR_FS 0x01000000      // flush denormals to zero
#define FPU_CSR_COND1 0x02000000   // condition codes 1-7: bits 25-31

#ifndef __ASSEMBLER__

#include <ulvek/types.h>

// Rounding modes (FCSR bits 0-1).
enum : u32 {
    FPU_CSR_RN = 0,  // to nearest, ties to even
    FPU_CSR_RZ = 1,  // toward zero
    FPU_CSR_RU = 2,  // toward +infinity
    FPU_CSR_RD = 3,  // toward -infinity
};

// The IEEE exceptions, as bit numbers within the flag, enable and cause
// fields (flag = bit << 2, enable = bit << 7, cause = bit << 12).
enum : u32 {
    IEEE754_INEXACT = 0x01,
    IEEE754_UNDERFLOW = 0x02,
    IEEE754_OVERFLOW = 0x04,
    IEEE754_ZERO_DIVIDE = 0x08,
    IEEE754_INVALID_OPERATION = 0x10,
};

#define NUM_FPU_REGS 32

// Embedded in mips_thread_state. With 32-bit FP registers (FR=0) single
// register n lives in slot n & ~1 (low word for even n, high word for odd n)
// and a double n uses the whole slot n & ~1.
struct mips_fpu_struct {
    u64 fpr[NUM_FPU_REGS];
    u32 fcsr;
    u32 msa_csr;  // vector-unit control; unused on this core
};
static_assert(__builtin_offsetof(mips_fpu_struct, fpr) == FPU_STRUCT_FPR);
static_assert(__builtin_offsetof(mips_fpu_struct, fcsr) == FPU_STRUCT_FCSR);
static_assert(__builtin_offsetof(mips_fpu_struct, msa_csr) == FPU_STRUCT_MSA_CSR);
static_assert(sizeof(mips_fpu_struct) == FPU_STRUCT_SIZE);

// Condition code cc (0-7) as an FCSR bit.
static inline constexpr u32 fpucondbit(unsigned cc) {
    return cc == 0 ? FPU_CSR_COND0 : FPU_CSR_COND1 << (cc - 1);
}

#endif
