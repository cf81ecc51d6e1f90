// The emulator's private view of instruction words and its shared helpers.
#pragma once

#include <asm/fpu.h>
#include <ulvek/signal.h>
#include <ulvek/types.h>

struct entry_regs;

// The bodies of fpu_emulator_cop1Handler and fpu_emulator_light, free to
// clobber s0-s7: the CpU trap's light path calls cp1emu_light directly,
// everyone else goes through entry.S.
extern "C" int cp1emu_full(entry_regs* xcp, mips_fpu_struct* ctx, int has_fpu, void** fault_addr);
extern "C" int cp1emu_light(entry_regs* xcp);

namespace mips_fp {

// Signals the emulator returns: the kernel's numbers.
using ::SIGBUS;
using ::SIGFPE;
using ::SIGILL;
using ::SIGSEGV;

// Instruction fields.
constexpr unsigned field_op(u32 ir) { return ir >> 26; }
constexpr unsigned field_rs(u32 ir) { return (ir >> 21) & 31; }  // also the COP1 format
constexpr unsigned field_rt(u32 ir) { return (ir >> 16) & 31; }  // also ft
constexpr unsigned field_rd(u32 ir) { return (ir >> 11) & 31; }  // also fs
constexpr unsigned field_ft(u32 ir) { return field_rt(ir); }
constexpr unsigned field_fs(u32 ir) { return field_rd(ir); }
constexpr unsigned field_fd(u32 ir) { return (ir >> 6) & 31; }
constexpr unsigned field_func(u32 ir) { return ir & 63; }
constexpr unsigned field_cc(u32 ir) { return (ir >> 18) & 7; }     // MOVF/MOVT
constexpr unsigned field_bc_cc(u32 ir) { return (ir >> 18) & 7; }  // BC1x
constexpr u32 TF_BIT = 1u << 16;      // MOVT/BC1T versus MOVF/BC1F
constexpr u32 LIKELY_BIT = 1u << 17;  // BC1FL/BC1TL

// Major opcodes.
enum : unsigned {
    OP_SPECIAL = 0x00,
    OP_REGIMM = 0x01,
    OP_J = 0x02,
    OP_JAL = 0x03,
    OP_BEQ = 0x04,
    OP_BNE = 0x05,
    OP_BLEZ = 0x06,
    OP_BGTZ = 0x07,
    OP_ADDIU = 0x09,
    OP_LUI = 0x0F,
    OP_COP1 = 0x11,
    OP_COP1X = 0x13,
    OP_BEQL = 0x14,
    OP_BNEL = 0x15,
    OP_BLEZL = 0x16,
    OP_BGTZL = 0x17,
    OP_LW = 0x23,
    OP_SW = 0x2B,
    OP_LWC1 = 0x31,
    OP_LDC1 = 0x35,
    OP_SWC1 = 0x39,
    OP_SDC1 = 0x3D,
};

// SPECIAL functions.
enum : unsigned { FUNC_MOVCI = 0x01, FUNC_JR = 0x08, FUNC_JALR = 0x09 };

// REGIMM rt values.
enum : unsigned {
    REGIMM_BLTZ = 0x00,
    REGIMM_BGEZ = 0x01,
    REGIMM_BLTZL = 0x02,
    REGIMM_BGEZL = 0x03,
    REGIMM_BLTZAL = 0x10,
    REGIMM_BGEZAL = 0x11,
    REGIMM_BLTZALL = 0x12,
    REGIMM_BGEZALL = 0x13,
};

// COP1 rs values: moves, the branch group and the formats.
enum : unsigned {
    COP1_MF = 0x00,
    COP1_DMF = 0x01,
    COP1_CF = 0x02,
    COP1_MFH = 0x03,
    COP1_MT = 0x04,
    COP1_DMT = 0x05,
    COP1_CT = 0x06,
    COP1_MTH = 0x07,
    COP1_BC = 0x08,
    FMT_S = 0x10,
    FMT_D = 0x11,
    FMT_W = 0x14,
    FMT_L = 0x15,
};

// Functions of the S, D, W and L formats.
enum : unsigned {
    FUNC_ADD = 0,
    FUNC_SUB = 1,
    FUNC_MUL = 2,
    FUNC_DIV = 3,
    FUNC_SQRT = 4,
    FUNC_ABS = 5,
    FUNC_MOV = 6,
    FUNC_NEG = 7,
    FUNC_ROUND_W = 12,
    FUNC_TRUNC_W = 13,
    FUNC_CEIL_W = 14,
    FUNC_FLOOR_W = 15,
    FUNC_MOVCF = 17,
    FUNC_MOVZ = 18,
    FUNC_MOVN = 19,
    FUNC_CVT_S = 32,
    FUNC_CVT_D = 33,
    FUNC_CVT_W = 36,
    FUNC_C_F = 48,  // C.cond: 48-63
};

constexpr unsigned FPU_CSR_REG = 31;  // the FCSR among the control registers

// ISA levels some instructions need.
constexpr u32 ISA_II_UP = 0x20F;  // MIPS II, III, IV, V, MIPS64 release 6

// An enabled cause is set.
constexpr bool fcsr_traps(u32 fcsr) { return (fcsr >> 5) & fcsr & FPU_CSR_ENABLES; }

// The branch at the PC whose delay slot trapped: writes its link register
// and gives where execution continues. False when the word is no branch.
bool decode_branch(entry_regs* xcp, const mips_fpu_struct* ctx, u32 ir, u32* contpc);

}  // namespace mips_fp
