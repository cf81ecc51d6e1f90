// Micro-assembler: emits MIPS instruction words into a buffer at run time,
// with labels and branch relocations resolved after emission.
#pragma once

#include <ulvek/types.h>

struct uasm_label {
    u32* addr;
    int lab;  // 0 ends a table
};

struct uasm_reloc {
    u32* addr;
    unsigned type;
    int lab;  // 0 ends a table
};

constexpr unsigned R_MIPS_26 = 4;
constexpr unsigned R_MIPS_PC16 = 10;

// Instruction identifiers: internal, any numbering the table agrees with.
enum uasm_insn : u32 {
    insn_invalid = 0,
    insn_addiu, insn_addu, insn_and, insn_andi, insn_bbit0, insn_bbit1, insn_beq, insn_beql,
    insn_bgez, insn_bgezl, insn_bltz, insn_bltzl, insn_bne, insn_cache, insn_daddiu, insn_daddu,
    insn_dinsm, insn_dins, insn_divu, insn_dmfc0, insn_dmtc0, insn_drotr, insn_drotr32, insn_dsll,
    insn_dsll32, insn_dsra, insn_dsrl, insn_dsrl32, insn_dsubu, insn_eret, insn_ext, insn_ins,
    insn_j, insn_jal, insn_jalr, insn_jr, insn_lb, insn_ld, insn_ldx, insn_lh, insn_ll, insn_lld,
    insn_lui, insn_lw, insn_lwx, insn_mfc0, insn_mfhc0, insn_mfhi, insn_mflo, insn_mtc0,
    insn_mthc0, insn_mul, insn_or, insn_ori, insn_pref, insn_rfe, insn_rotr, insn_sc, insn_scd,
    insn_sd, insn_sll, insn_sllv, insn_slt, insn_sltiu, insn_sltu, insn_sra, insn_srl, insn_srlv,
    insn_subu, insn_sw, insn_sync, insn_syscall, insn_tlbp, insn_tlbr, insn_tlbwi, insn_tlbwr,
    insn_wait, insn_wsbh, insn_xor, insn_xori, insn_yield,
};

extern "C" {
// Warnings raised so far (field overflows and bad branch targets).
extern unsigned uasm_warnings;

// Emits one instruction; operands in the order of the instruction's fields
// (rs, rt, rd, re, immediates...).
void uasm_build_insn(u32** buf, uasm_insn id, s32 a, s32 b, s32 c, s32 d);

void uasm_build_label(uasm_label** lab, u32* addr, int lid);
void uasm_r_mips_pc16(uasm_reloc** rel, u32* addr, int lid);
void uasm_resolve_relocs(uasm_reloc* rel, uasm_label* lab);
void uasm_move_relocs(uasm_reloc* rel, u32* first, u32* end, long off);
void uasm_move_labels(uasm_label* lab, u32* first, u32* end, long off);
void uasm_copy_handler(uasm_reloc* rel, uasm_label* lab, u32* first, u32* end, u32* target);
int uasm_insn_has_bdelay(uasm_reloc* rel, u32* addr);
}

static inline s32 uasm_rel_hi(s32 val) { return (val + 0x8000) >> 16; }
static inline s32 uasm_rel_lo(s32 val) { return static_cast<s16>(val & 0xffff); }
static inline bool uasm_in_compat_space_p(long) { return true; }

#define UASM_B(id) uasm_build_insn(p, id, 0, 0, 0, 0)
// Arithmetic with an immediate: rt, rs, imm.
#define UASM_I_RRI(name)                                                              \
    static inline void uasm_i_##name(u32** p, unsigned rt, unsigned rs, s32 imm) {    \
        uasm_build_insn(p, insn_##name, rs, rt, imm, 0);                              \
    }
// Three registers: rd, rs, rt.
#define UASM_I_RRR(name)                                                              \
    static inline void uasm_i_##name(u32** p, unsigned rd, unsigned rs, unsigned rt) { \
        uasm_build_insn(p, insn_##name, rs, rt, rd, 0);                               \
    }
// Shift by a constant: rd, rt, shift.
#define UASM_I_SHIFT(name)                                                            \
    static inline void uasm_i_##name(u32** p, unsigned rd, unsigned rt, unsigned sa) { \
        uasm_build_insn(p, insn_##name, rt, rd, sa, 0);                               \
    }
// Shift by a register: rd, rt, rs.
#define UASM_I_SHIFTV(name)                                                           \
    static inline void uasm_i_##name(u32** p, unsigned rd, unsigned rt, unsigned rs) { \
        uasm_build_insn(p, insn_##name, rs, rt, rd, 0);                               \
    }
// Memory access: rt (or cache operation, prefetch hint), offset, base.
#define UASM_I_MEM(name)                                                              \
    static inline void uasm_i_##name(u32** p, unsigned rt, s32 off, unsigned base) {  \
        uasm_build_insn(p, insn_##name, base, rt, off, 0);                            \
    }
#define UASM_I_BRANCH2(name)                                                          \
    static inline void uasm_i_##name(u32** p, unsigned rs, unsigned rt, s32 off) {    \
        uasm_build_insn(p, insn_##name, rs, rt, off, 0);                              \
    }
#define UASM_I_BRANCH1(name)                                                          \
    static inline void uasm_i_##name(u32** p, unsigned rs, s32 off) {                 \
        uasm_build_insn(p, insn_##name, rs, off, 0, 0);                               \
    }
#define UASM_I_CP0(name)                                                              \
    static inline void uasm_i_##name(u32** p, unsigned rt, unsigned rd, unsigned sel) { \
        uasm_build_insn(p, insn_##name, rt, rd, sel, 0);                              \
    }
#define UASM_I_NONE(name) \
    static inline void uasm_i_##name(u32** p) { UASM_B(insn_##name); }

UASM_I_RRI(addiu) UASM_I_RRI(daddiu) UASM_I_RRI(sltiu)
UASM_I_RRI(andi) UASM_I_RRI(ori) UASM_I_RRI(xori)
UASM_I_RRR(addu) UASM_I_RRR(and) UASM_I_RRR(or) UASM_I_RRR(xor) UASM_I_RRR(subu)
UASM_I_RRR(slt) UASM_I_RRR(sltu) UASM_I_RRR(daddu) UASM_I_RRR(dsubu) UASM_I_RRR(mul)
UASM_I_SHIFT(sll) UASM_I_SHIFT(srl) UASM_I_SHIFT(sra) UASM_I_SHIFT(rotr) UASM_I_SHIFT(dsll)
UASM_I_SHIFT(dsll32) UASM_I_SHIFT(dsra) UASM_I_SHIFT(dsrl) UASM_I_SHIFT(dsrl32)
UASM_I_SHIFT(drotr) UASM_I_SHIFT(drotr32)
UASM_I_SHIFTV(sllv) UASM_I_SHIFTV(srlv)
UASM_I_MEM(lb) UASM_I_MEM(lh) UASM_I_MEM(lw) UASM_I_MEM(ld) UASM_I_MEM(ll) UASM_I_MEM(lld)
UASM_I_MEM(sc) UASM_I_MEM(scd) UASM_I_MEM(sw) UASM_I_MEM(sd) UASM_I_MEM(cache) UASM_I_MEM(pref)
UASM_I_BRANCH2(beq) UASM_I_BRANCH2(beql) UASM_I_BRANCH2(bne)
UASM_I_BRANCH1(bgez) UASM_I_BRANCH1(bgezl) UASM_I_BRANCH1(bltz) UASM_I_BRANCH1(bltzl)
UASM_I_CP0(mfc0) UASM_I_CP0(mtc0) UASM_I_CP0(mfhc0) UASM_I_CP0(mthc0) UASM_I_CP0(dmfc0)
UASM_I_CP0(dmtc0)
UASM_I_NONE(eret) UASM_I_NONE(rfe) UASM_I_NONE(tlbp) UASM_I_NONE(tlbr) UASM_I_NONE(tlbwi)
UASM_I_NONE(tlbwr)

static inline void uasm_i_bbit0(u32** p, unsigned rs, unsigned bit, s32 off) { uasm_build_insn(p, insn_bbit0, rs, bit, off, 0); }
static inline void uasm_i_bbit1(u32** p, unsigned rs, unsigned bit, s32 off) { uasm_build_insn(p, insn_bbit1, rs, bit, off, 0); }
static inline void uasm_i_lwx(u32** p, unsigned rd, unsigned base, unsigned index) { uasm_build_insn(p, insn_lwx, base, index, rd, 0); }
static inline void uasm_i_ldx(u32** p, unsigned rd, unsigned base, unsigned index) { uasm_build_insn(p, insn_ldx, base, index, rd, 0); }
static inline void uasm_i_j(u32** p, u32 target) { uasm_build_insn(p, insn_j, static_cast<s32>(target), 0, 0, 0); }
static inline void uasm_i_jal(u32** p, u32 target) { uasm_build_insn(p, insn_jal, static_cast<s32>(target), 0, 0, 0); }
static inline void uasm_i_jr(u32** p, unsigned rs) { uasm_build_insn(p, insn_jr, rs, 0, 0, 0); }
static inline void uasm_i_jalr(u32** p, unsigned rd, unsigned rs) { uasm_build_insn(p, insn_jalr, rs, rd, 0, 0); }
static inline void uasm_i_yield(u32** p, unsigned rd, unsigned rs) { uasm_build_insn(p, insn_yield, rs, rd, 0, 0); }
static inline void uasm_i_divu(u32** p, unsigned rs, unsigned rt) { uasm_build_insn(p, insn_divu, rs, rt, 0, 0); }
static inline void uasm_i_lui(u32** p, unsigned rt, s32 imm) { uasm_build_insn(p, insn_lui, rt, imm, 0, 0); }
static inline void uasm_i_mfhi(u32** p, unsigned rd) { uasm_build_insn(p, insn_mfhi, rd, 0, 0, 0); }
static inline void uasm_i_mflo(u32** p, unsigned rd) { uasm_build_insn(p, insn_mflo, rd, 0, 0, 0); }
static inline void uasm_i_wsbh(u32** p, unsigned rd, unsigned rt) { uasm_build_insn(p, insn_wsbh, rt, rd, 0, 0); }
static inline void uasm_i_ext(u32** p, unsigned rt, unsigned rs, unsigned pos, unsigned size) {
    uasm_build_insn(p, insn_ext, rs, rt, static_cast<s32>(size - 1), pos);
}
static inline void uasm_i_ins(u32** p, unsigned rt, unsigned rs, unsigned pos, unsigned size) {
    uasm_build_insn(p, insn_ins, rs, rt, static_cast<s32>(pos + size - 1), pos);
}
static inline void uasm_i_dins(u32** p, unsigned rt, unsigned rs, unsigned pos, unsigned size) {
    uasm_build_insn(p, insn_dins, rs, rt, static_cast<s32>(pos + size - 1), pos);
}
static inline void uasm_i_dinsm(u32** p, unsigned rt, unsigned rs, unsigned pos, unsigned size) {
    uasm_build_insn(p, insn_dinsm, rs, rt, static_cast<s32>(pos + size - 33), pos);
}
static inline void uasm_i_sync(u32** p, unsigned stype) { uasm_build_insn(p, insn_sync, stype, 0, 0, 0); }
static inline void uasm_i_syscall(u32** p, u32 code) { uasm_build_insn(p, insn_syscall, static_cast<s32>(code), 0, 0, 0); }
static inline void uasm_i_wait(u32** p, u32 code) { uasm_build_insn(p, insn_wait, static_cast<s32>(code), 0, 0, 0); }

// Pseudo-instructions.
static inline void uasm_i_nop(u32** p) { uasm_i_sll(p, 0, 0, 0); }
static inline void uasm_i_move(u32** p, unsigned rd, unsigned rs) { uasm_i_addu(p, rd, rs, 0); }
static inline void uasm_i_b(u32** p, s32 off) { uasm_i_beq(p, 0, 0, off); }
static inline void UASM_i_LA_mostly(u32** p, unsigned rs, long addr) {
    uasm_i_lui(p, rs, uasm_rel_hi(static_cast<s32>(addr)));
}
static inline void UASM_i_LA(u32** p, unsigned rs, long addr) {
    UASM_i_LA_mostly(p, rs, addr);
    if (uasm_rel_lo(static_cast<s32>(addr))) uasm_i_addiu(p, rs, rs, uasm_rel_lo(static_cast<s32>(addr)));
}

// Branches to labels: the offset is filled in by uasm_resolve_relocs.
static inline void uasm_il_beq(u32** p, uasm_reloc** r, unsigned r1, unsigned r2, int lid) {
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beq(p, r1, r2, 0);
}
static inline void uasm_il_b(u32** p, uasm_reloc** r, int lid) { uasm_il_beq(p, r, 0, 0, lid); }
static inline void uasm_il_beqz(u32** p, uasm_reloc** r, unsigned reg, int lid) { uasm_il_beq(p, r, reg, 0, lid); }
static inline void uasm_il_beqzl(u32** p, uasm_reloc** r, unsigned reg, int lid) {
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beql(p, reg, 0, 0);
}
static inline void uasm_il_bne(u32** p, uasm_reloc** r, unsigned r1, unsigned r2, int lid) {
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bne(p, r1, r2, 0);
}
static inline void uasm_il_bnez(u32** p, uasm_reloc** r, unsigned reg, int lid) { uasm_il_bne(p, r, reg, 0, lid); }
static inline void uasm_il_bgez(u32** p, uasm_reloc** r, unsigned reg, int lid) {
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bgez(p, reg, 0);
}
static inline void uasm_il_bgezl(u32** p, uasm_reloc** r, unsigned reg, int lid) {
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bgezl(p, reg, 0);
}
static inline void uasm_il_bltz(u32** p, uasm_reloc** r, unsigned reg, int lid) {
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bltz(p, reg, 0);
}
static inline void uasm_il_bbit0(u32** p, uasm_reloc** r, unsigned reg, unsigned bit, int lid) {
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bbit0(p, reg, bit, 0);
}
static inline void uasm_il_bbit1(u32** p, uasm_reloc** r, unsigned reg, unsigned bit, int lid) {
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bbit1(p, reg, bit, 0);
}

// Register numbers.
enum : unsigned {
    UASM_zero = 0, UASM_at = 1, UASM_v0 = 2, UASM_v1 = 3, UASM_a0 = 4, UASM_a1 = 5, UASM_a2 = 6,
    UASM_a3 = 7, UASM_t0 = 8, UASM_t1 = 9, UASM_t2 = 10, UASM_t3 = 11, UASM_k0 = 26, UASM_k1 = 27,
    UASM_ra = 31,
};
// CP0 register numbers.
enum : unsigned {
    C0_INDEX = 0, C0_ENTRYLO0 = 2, C0_ENTRYLO1 = 3, C0_CONTEXT = 4, C0_PAGEMASK = 5,
    C0_BADVADDR = 8, C0_ENTRYHI = 10, C0_STATUS = 12, C0_EPC = 14,
};
