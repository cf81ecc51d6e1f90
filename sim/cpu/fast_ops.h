// The fast interpreter's handler numbers: the common instructions each have
// their own, everything else goes through the generic path. Shared by the
// fast loop and the block decoder.
#pragma once

#include <array>
#include <cstdint>

#include "cpu/insn.h"

namespace sim::fast {

using namespace insn;

// Index: the primary opcode, or 64 plus the function code for SPECIAL.
enum FastOp : uint8_t {
    F_GENERIC, F_SLL, F_SRL, F_SRA, F_SLLV, F_SRLV, F_SRAV, F_JR, F_JALR, F_MOVZ, F_MOVN, F_MFHI,
    F_MFLO, F_MULT, F_MULTU, F_ADDU, F_SUBU, F_AND, F_OR, F_XOR, F_NOR, F_SLT, F_SLTU, F_J,
    F_JAL, F_BEQ, F_BNE, F_BLEZ, F_BGTZ, F_ADDIU, F_SLTI, F_SLTIU, F_ANDI, F_ORI, F_XORI, F_LUI,
    F_LB, F_LH, F_LW, F_LBU, F_LHU, F_SB, F_SH, F_SW, F_COUNT
};
// Block handlers: one per fast handler (F_GENERIC never in a block), and:
// the instructions the step loop hands to the generic path but that a
// block can hold, and:
enum BlockOp : uint8_t {
    B_NOP = F_COUNT,  // writes only $zero, or SYNC
    B_MTHI, B_MTLO, B_MUL, B_BLTZ, B_BGEZ,
    B_BLTZAL, B_BGEZAL,  // link whether taken or not (bal: PIC code's calls)
    B_MFC0_STATUS,    // reads Status (the generic path when it would be refused)
    B_CLZ, B_CLO,
    B_LINE,           // the cache model: a fetch enters a new line here
    B_END_SEQ,        // a block's end: on to the next instruction
    B_END_BRANCH,     // a block's end after a branch and its delay slot
    B_NATIVE,         // in front of a block: its translation, once made
    B_GENERIC,        // the generic path's instruction, run in place (Cpu::block_generic)
    B_COUNT
};

constexpr std::array<uint8_t, 128> fast_ops() {
    std::array<uint8_t, 128> t{};
    auto op = [&](uint32_t primary, FastOp f) { t[primary] = f; };
    auto sp = [&](uint32_t fn, FastOp f) { t[64 + fn] = f; };
    sp(SLL, F_SLL); sp(SRL, F_SRL); sp(SRA, F_SRA); sp(SLLV, F_SLLV); sp(SRLV, F_SRLV);
    sp(SRAV, F_SRAV); sp(JR, F_JR); sp(JALR, F_JALR); sp(MOVZ, F_MOVZ); sp(MOVN, F_MOVN);
    sp(MFHI, F_MFHI); sp(MFLO, F_MFLO); sp(MULT, F_MULT); sp(MULTU, F_MULTU); sp(ADDU, F_ADDU);
    sp(SUBU, F_SUBU); sp(AND, F_AND); sp(OR, F_OR); sp(XOR, F_XOR); sp(NOR, F_NOR);
    sp(SLT, F_SLT); sp(SLTU, F_SLTU);
    op(J, F_J); op(JAL, F_JAL); op(BEQ, F_BEQ); op(BNE, F_BNE); op(BLEZ, F_BLEZ);
    op(BGTZ, F_BGTZ); op(ADDIU, F_ADDIU); op(SLTI, F_SLTI); op(SLTIU, F_SLTIU); op(ANDI, F_ANDI);
    op(ORI, F_ORI); op(XORI, F_XORI); op(LUI, F_LUI); op(LB, F_LB); op(LH, F_LH); op(LW, F_LW);
    op(LBU, F_LBU); op(LHU, F_LHU); op(SB, F_SB); op(SH, F_SH); op(SW, F_SW);
    return t;
}
inline constexpr std::array<uint8_t, 128> kFastOps = fast_ops();

inline uint32_t fast_index(uint32_t w) {
    uint32_t primary = opcode(w);
    return primary ? primary : 64 + funct(w);
}

// ERET: a block holds it as its last instruction (B_GENERIC), and goes on
// from where it returns to.
constexpr bool is_eret(uint32_t w) { return opcode(w) == COP0 && (rs(w) & CO) && funct(w) == ERET; }
// WAIT: a block holds it as its last instruction (B_GENERIC) too; the
// thread then waits, so the batch ends there.
constexpr bool is_wait(uint32_t w) { return opcode(w) == COP0 && (rs(w) & CO) && funct(w) == WAIT; }

// Branches and jumps: a block ends with one and its delay slot.
constexpr bool is_branch(uint32_t f) {
    return (f >= F_JR && f <= F_JALR) || (f >= F_J && f <= F_BGTZ) || (f >= B_BLTZ && f <= B_BGEZAL);
}

}  // namespace sim::fast
