// MIPS32 instruction words: the fields and the names of the opcode,
// function and coprocessor-0 codes the interpreter and its helpers decode.
// Everything here is a compile-time constant.
#pragma once

#include <cstdint>

namespace sim::insn {

constexpr uint32_t opcode(uint32_t w) { return w >> 26; }
constexpr uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t sa(uint32_t w) { return (w >> 6) & 31; }
constexpr uint32_t funct(uint32_t w) { return w & 0x3F; }
constexpr uint32_t uimm(uint32_t w) { return w & 0xFFFF; }
constexpr uint32_t simm(uint32_t w) { return uint32_t(int32_t(int16_t(w))); }
constexpr uint32_t target(uint32_t w) { return w & 0x03FFFFFFu; }
constexpr uint32_t cp0_sel(uint32_t w) { return w & 7; }

// Primary opcodes (bits 31-26).
enum Op : uint32_t {
    SPECIAL = 0x00, REGIMM = 0x01, J = 0x02, JAL = 0x03, BEQ = 0x04, BNE = 0x05, BLEZ = 0x06,
    BGTZ = 0x07, ADDI = 0x08, ADDIU = 0x09, SLTI = 0x0A, SLTIU = 0x0B, ANDI = 0x0C, ORI = 0x0D,
    XORI = 0x0E, LUI = 0x0F, COP0 = 0x10, COP1 = 0x11, COP2 = 0x12, COP1X = 0x13, BEQL = 0x14,
    BNEL = 0x15, BLEZL = 0x16, BGTZL = 0x17, SPECIAL2 = 0x1C, SPECIAL3 = 0x1F, LB = 0x20,
    LH = 0x21, LWL = 0x22, LW = 0x23, LBU = 0x24, LHU = 0x25, LWR = 0x26, SB = 0x28, SH = 0x29,
    SWL = 0x2A, SW = 0x2B, SWR = 0x2E, CACHE = 0x2F, LL = 0x30, LWC1 = 0x31, LWC2 = 0x32,
    PREF = 0x33, LDC1 = 0x35, LDC2 = 0x36, SC = 0x38, SWC1 = 0x39, SWC2 = 0x3A, SDC1 = 0x3D,
    SDC2 = 0x3E,
};

// SPECIAL function codes (bits 5-0).
enum Special : uint32_t {
    SLL = 0x00, MOVCI = 0x01, SRL = 0x02, SRA = 0x03, SLLV = 0x04, SRLV = 0x06, SRAV = 0x07,
    JR = 0x08, JALR = 0x09, MOVZ = 0x0A, MOVN = 0x0B, SYSCALL = 0x0C, BREAK = 0x0D, SYNC = 0x0F,
    MFHI = 0x10, MTHI = 0x11, MFLO = 0x12, MTLO = 0x13, MULT = 0x18, MULTU = 0x19, DIV = 0x1A,
    DIVU = 0x1B, ADD = 0x20, ADDU = 0x21, SUB = 0x22, SUBU = 0x23, AND = 0x24, OR = 0x25,
    XOR = 0x26, NOR = 0x27, SLT = 0x2A, SLTU = 0x2B, TGE = 0x30, TGEU = 0x31, TLT = 0x32,
    TLTU = 0x33, TEQ = 0x34, TNE = 0x36,
};

// REGIMM rt codes (bits 20-16).
enum Regimm : uint32_t {
    BLTZ = 0x00, BGEZ = 0x01, BLTZL = 0x02, BGEZL = 0x03, TGEI = 0x08, TGEIU = 0x09, TLTI = 0x0A,
    TLTIU = 0x0B, TEQI = 0x0C, TNEI = 0x0E, BLTZAL = 0x10, BGEZAL = 0x11, BLTZALL = 0x12,
    BGEZALL = 0x13, SYNCI = 0x1F,
};

// SPECIAL2 function codes.
enum Special2 : uint32_t { MADD = 0x00, MADDU = 0x01, MUL = 0x02, MSUB = 0x04, MSUBU = 0x05, CLZ = 0x20, CLO = 0x21 };

// SPECIAL3 function codes (release 2) and the BSHFL sa codes.
enum Special3 : uint32_t { EXT = 0x00, INS = 0x04, BSHFL = 0x20 };
enum Bshfl : uint32_t { WSBH = 0x02, SEB = 0x10, SEH = 0x18 };

// COP0 rs codes, and the function codes when rs has bit 4 (CO) set.
enum Cop0Rs : uint32_t { MF = 0x00, MT = 0x04, MFMC0 = 0x0B, CO = 0x10 };
enum Cop0Fn : uint32_t { TLBR = 0x01, TLBWI = 0x02, TLBWR = 0x06, TLBP = 0x08, ERET = 0x18, WAIT = 0x20 };

// Words with a meaning of their own.
constexpr uint32_t kNop = 0x00000000u, kSsnop = 0x00000040u, kEhb = 0x000000C0u;
constexpr uint32_t kBranchSelf = 0x1000FFFFu;  // b . (beq $0, $0, .)

// CACHE operations: bits 4-2 of the op field; 4 and up look an address up.
constexpr uint32_t cache_op(uint32_t w) { return rt(w); }
constexpr bool cache_op_by_address(uint32_t op) { return (op >> 2) >= 4; }
// Bits 1-0: which cache; bits 4-2: the operation (names for I / D where they differ).
enum CacheSel : uint32_t { kCacheI = 0, kCacheD = 1 };
enum CacheKind : uint32_t {
    kIndexInvalidate = 0,       // Index_Invalidate_I / Index_Writeback_Inv_D
    kIndexLoadTag = 1,
    kIndexStoreTag = 2,
    kHitInvalidate = 4,
    kHitWritebackInvFill = 5,   // Fill_I / Hit_Writeback_Inv_D
    kHitWriteback = 6,          // D only
};

}  // namespace sim::insn

namespace sim {

// Coprocessor-0 registers as reg * 8 + select.
namespace c0reg {
constexpr int id(int reg, int sel) { return reg * 8 + sel; }
enum : int {
    Index = 0 * 8, Random = 1 * 8, EntryLo0 = 2 * 8, EntryLo1 = 3 * 8, Context = 4 * 8,
    UserLocal = 4 * 8 + 2, PageMask = 5 * 8, Wired = 6 * 8, HWREna = 7 * 8, BadVAddr = 8 * 8,
    Count = 9 * 8, EntryHi = 10 * 8, Compare = 11 * 8, Status = 12 * 8, Cause = 13 * 8,
    EPC = 14 * 8, PRId = 15 * 8, Config = 16 * 8, Config1 = 16 * 8 + 1, Config7 = 16 * 8 + 7,
    LLAddr = 17 * 8,
    // The core's registers 22.0-22.7: shared, except 22.3 (per thread).
    CoreCfg = 22 * 8, CoreRoute = 22 * 8 + 1, CoreThreadCtl = 22 * 8 + 2,
    LocalThread = 22 * 8 + 3, Core4 = 22 * 8 + 4, Core5 = 22 * 8 + 5, CoreBase = 22 * 8 + 6,
    Core7 = 22 * 8 + 7,
    ErrCtl = 26 * 8, CacheErr = 27 * 8, TagLo = 28 * 8, DataLo = 28 * 8 + 1, TagHi = 29 * 8, ErrorEPC = 30 * 8,
    DESAVE = 31 * 8,
};
}  // namespace c0reg

}  // namespace sim
