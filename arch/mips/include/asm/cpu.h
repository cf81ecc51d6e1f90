// Processor identification: PRId fields, processor types and the feature
// bits of the CPU description.
#pragma once

#include <ulvek/types.h>

// PRId: company in bits 23-16, implementation in 15-8, revision in 7-0.
constexpr u32 PRID_COMP_MASK = 0xff0000;
constexpr u32 PRID_IMP_MASK = 0xff00;
constexpr u32 PRID_REV_MASK = 0xff;

constexpr u32 PRID_COMP_LEGACY = 0x000000;
constexpr u32 PRID_COMP_MIPS = 0x010000;
constexpr u32 PRID_COMP_BROADCOM = 0x020000;

constexpr u32 PRID_IMP_BMIPS32_REV4 = 0x4000;
constexpr u32 PRID_IMP_BMIPS32_REV8 = 0x8000;
constexpr u32 PRID_IMP_BMIPS3300 = 0x9000;
constexpr u32 PRID_IMP_BMIPS3300_ALT = 0x9100;
constexpr u32 PRID_IMP_BMIPS3300_BUG = 0x0000;
constexpr u32 PRID_IMP_BMIPS43XX = 0xa000;
constexpr u32 PRID_IMP_BMIPS5000 = 0x5a00;
constexpr u32 PRID_IMP_BMIPS5200 = 0x5b00;

constexpr u32 PRID_REV_BMIPS4380_LO = 0x40;
constexpr u32 PRID_REV_BMIPS4380_HI = 0x6f;

// Processor types (`cpu_model`). Only the Broadcom rows are recognised by
// this build; every other processor stays unknown.
enum cpu_type_enum : u32 {
    CPU_UNKNOWN = 0,
    CPU_BMIPS32 = 55,
    CPU_BMIPS3300 = 56,
    CPU_BMIPS4350 = 57,
    CPU_BMIPS4380 = 58,
    CPU_BMIPS5000 = 59,
};

// Processor capabilities (`options`).
constexpr u64 CPU_OPT_TLB = 0x1;
constexpr u64 CPU_OPT_4KEX = 0x2;
constexpr u64 CPU_OPT_3K_CACHE = 0x4;
constexpr u64 CPU_OPT_4K_CACHE = 0x8;
constexpr u64 CPU_OPT_TX39_CACHE = 0x10;
constexpr u64 CPU_OPT_FPU = 0x20;
constexpr u64 CPU_OPT_32FPR = 0x40;
constexpr u64 CPU_OPT_COUNTER = 0x80;
constexpr u64 CPU_OPT_WATCH = 0x100;
constexpr u64 CPU_OPT_DIVEC = 0x200;
constexpr u64 CPU_OPT_VCE = 0x400;
constexpr u64 CPU_OPT_MCHECK = 0x2000;
constexpr u64 CPU_OPT_EJTAG = 0x4000;
constexpr u64 CPU_OPT_NOFPUEX = 0x8000;
constexpr u64 CPU_OPT_LLSC = 0x10000;
constexpr u64 CPU_OPT_PREFETCH = 0x40000;
constexpr u64 CPU_OPT_VINT = 0x80000;
constexpr u64 CPU_OPT_VEIC = 0x100000;
constexpr u64 CPU_OPT_ULRI = 0x200000;
constexpr u64 CPU_OPT_PCI = 0x400000;
constexpr u64 CPU_OPT_RIXI = 0x800000;
constexpr u64 CPU_OPT_MICROMIPS = 0x1000000;
constexpr u64 CPU_OPT_TLBINV = 0x2000000;
constexpr u64 CPU_OPT_SEGMENTS = 0x4000000;
constexpr u64 CPU_OPT_EVA = 0x80000000;
constexpr u64 CPU_OPT_HTW = 0x100000000ULL;
constexpr u64 CPU_OPT_RIXIEX = 0x200000000ULL;
constexpr u64 CPU_OPT_MAAR = 0x400000000ULL;
constexpr u64 CPU_OPT_FRE = 0x800000000ULL;
constexpr u64 CPU_OPT_RW_LLB = 0x1000000000ULL;

// Application-specific extensions (`ase_flags`).
constexpr u32 MIPS_ASE_MIPS16 = 0x1;
constexpr u32 MIPS_ASE_MDMX = 0x2;
constexpr u32 MIPS_ASE_MIPS3D = 0x4;
constexpr u32 MIPS_ASE_SMARTMIPS = 0x8;
constexpr u32 MIPS_ASE_DSP = 0x10;
constexpr u32 MIPS_ASE_MIPSMT = 0x20;
constexpr u32 MIPS_ASE_DSP2P = 0x40;
constexpr u32 MIPS_ASE_VZ = 0x80;
constexpr u32 MIPS_ASE_MSA = 0x100;

// Instruction-set levels (`isa_levels`).
constexpr u32 MIPS_CPU_ISA_II = 0x1;
constexpr u32 MIPS_CPU_ISA_III = 0x2;
constexpr u32 MIPS_CPU_ISA_IV = 0x4;
constexpr u32 MIPS_CPU_ISA_V = 0x8;
constexpr u32 MIPS_CPU_ISA_M32R1 = 0x10;
constexpr u32 MIPS_CPU_ISA_M32R2 = 0x20;
constexpr u32 MIPS_CPU_ISA_M64R1 = 0x40;
constexpr u32 MIPS_CPU_ISA_M64R2 = 0x80;
constexpr u32 MIPS_CPU_ISA_M32R6 = 0x100;
constexpr u32 MIPS_CPU_ISA_M64R6 = 0x200;
constexpr u32 MIPS_CPU_ISA_64BIT = 0x2ce;  // III, IV, V and every MIPS64 level
constexpr u32 MIPS_CPU_ISA_R6 = MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;
