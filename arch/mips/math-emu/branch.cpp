// The branches whose delay slot the emulator may be asked to run: where
// each continues, and its link register.
#include <asm/entry_regs.h>

#include "cp1emu.h"

namespace mips_fp {

// Does not touch epc or Cause; the caller moves the PC once the slot has run. On false neither
// contpc nor a register has changed, but on true a link may be written, so light_slot saves r31
// and rd first to undo it.
bool decode_branch(entry_regs* xcp, const mips_fpu_struct* ctx, u32 ir, u32* contpc) {
    u32 pc = xcp->epc;
    // The offset counts words from the delay slot: 0xFFFE at pc 0x1000 is -2, giving 0x1004 - 8 =
    // 0xFFC.
    u32 target = pc + 4 + (u32(s32(s16(ir))) << 2);
    u32 fall = pc + 8;
    // Copied before any link is written, so a BLTZAL testing r31 sees the old value.
    s32 rs = s32(xcp->gpr[field_rs(ir)]), rt = s32(xcp->gpr[field_rt(ir)]);
    auto link = [&](unsigned reg) {
        if (reg) xcp->gpr[reg] = pc + 8;
    };
    switch (field_op(ir)) {
    case OP_SPECIAL:
        if (field_func(ir) != FUNC_JR && field_func(ir) != FUNC_JALR) return false;
        *contpc = u32(rs);  // read before a JALR link could overwrite it
        if (field_func(ir) == FUNC_JALR) link(field_rd(ir));
        return true;
    case OP_REGIMM: {
        bool taken;
        switch (field_rt(ir)) {
        case REGIMM_BLTZ:
        case REGIMM_BLTZL:
            taken = rs < 0;
            break;
        case REGIMM_BGEZ:
        case REGIMM_BGEZL:
            taken = rs >= 0;
            break;
        case REGIMM_BLTZAL:
        case REGIMM_BLTZALL:
            taken = rs < 0;
            // Linked whether or not the branch is taken.
            link(31);
            break;
        case REGIMM_BGEZAL:
        case REGIMM_BGEZALL:
            taken = rs >= 0;
            link(31);
            break;
        default:
            return false;
        }
        *contpc = taken ? target : fall;
        return true;
    }
    // The top four bits come from the delay slot's address: a jump at 0x0FFFFFFC lands in
    // 0x1xxxxxxx.
    case OP_J:
    case OP_JAL:
        if (field_op(ir) == OP_JAL) link(31);
        *contpc = ((pc + 4) & 0xF0000000) | ((ir & 0x03FFFFFF) << 2);
        return true;
    case OP_BEQ:
    case OP_BEQL:
        *contpc = rs == rt ? target : fall;
        return true;
    case OP_BNE:
    case OP_BNEL:
        *contpc = rs != rt ? target : fall;
        return true;
    case OP_BLEZ:
    case OP_BLEZL:
        *contpc = rs <= 0 ? target : fall;
        return true;
    case OP_BGTZ:
    case OP_BGTZL:
        *contpc = rs > 0 ? target : fall;
        return true;
    // Taken when the selected condition flag equals the TF bit.
    case OP_COP1:
        if (field_rs(ir) != COP1_BC) return false;
        *contpc = bool(ctx->fcsr & fpucondbit(field_bc_cc(ir))) == bool(ir & TF_BIT) ? target : fall;
        return true;
    default:
        return false;
    }
}

}  // namespace mips_fp
