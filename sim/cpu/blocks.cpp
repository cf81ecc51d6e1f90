// Decoding straight-line blocks for the fast loop (cpu/code_cache.h).
#include "cpu/cpu.h"

#include "cpu/fast_ops.h"

namespace sim {

using namespace fast;

namespace {

// The block handler of `w`, or -1 when a block cannot hold it: the
// branches the fast loop hands to the generic path and `b .`, which idles.
// Every other instruction the fast loop hands to the generic path sits in
// a block as B_GENERIC (never in a delay slot); ERET and WAIT end their
// block.
int block_kind(uint32_t w, bool r2) {
    const uint32_t f = kFastOps[fast_index(w)];
    switch (f) {
    case F_GENERIC:
        switch (opcode(w)) {
        case SPECIAL:
            switch (funct(w)) {
            case SYNC: return B_NOP;
            case MTHI: return B_MTHI;
            case MTLO: return B_MTLO;
            default: return B_GENERIC;
            }
        case SPECIAL2:
            switch (funct(w)) {
            case MUL: return insn::rd(w) ? B_MUL : B_NOP;
            case CLZ: return insn::rd(w) ? B_CLZ : B_NOP;
            case CLO: return insn::rd(w) ? B_CLO : B_NOP;
            default: return B_GENERIC;
            }
        case REGIMM:
            switch (insn::rt(w)) {
            case BLTZ: return B_BLTZ;
            case BGEZ: return B_BGEZ;
            case BLTZAL: return B_BLTZAL;
            case BGEZAL: return B_BGEZAL;
            default: return -1;
            }
        // The other branches and jumps end blocks.
        case BEQL: case BNEL: case BLEZL: case BGTZL: return -1;
        case PREF: return B_NOP;  // a hint that never faults
        case COP0:
            // The kernel reads Status around every critical section.
            if (insn::rs(w) == MF && insn::rd(w) == 12 && insn::cp0_sel(w) == 0 && insn::rt(w)) return B_MFC0_STATUS;
            return B_GENERIC;
        default: return B_GENERIC;
        }
    case F_SRL: if (r2 && (insn::rs(w) & 1)) return B_GENERIC; break;   // ROTR
    case F_SRLV: if (r2 && (insn::sa(w) & 1)) return B_GENERIC; break;  // ROTRV
    case F_BEQ: if (w == kBranchSelf) return -1; break;
    default: break;
    }
    // Results that only $zero would receive.
    const bool to_rd = (f >= F_SLL && f <= F_SRAV) || (f >= F_MOVZ && f <= F_MFLO) || (f >= F_ADDU && f <= F_SLTU);
    const bool to_rt = f >= F_ADDIU && f <= F_LUI;
    if ((to_rd && insn::rd(w) == 0) || (to_rt && insn::rt(w) == 0)) return B_NOP;
    return int(f);
}

DecodedOp decode(uint32_t w, int kind, uint32_t pc, uint32_t idx, bool ds, const void* const* labels) {
    DecodedOp op;
    op.h = labels[kind];
    op.pc = pc;
    op.w = w;
    op.rs = uint8_t(insn::rs(w));
    op.rt = uint8_t(insn::rt(w));
    op.rd = uint8_t(insn::rd(w));
    op.sa = uint8_t(insn::sa(w));
    op.idx = uint8_t(idx);
    op.ds = ds;
    op.kind = uint8_t(kind);
    switch (kind) {
    case F_ANDI: case F_ORI: case F_XORI: op.imm = uimm(w); break;
    case F_LUI: op.imm = uimm(w) << 16; break;
    case F_J: case F_JAL: op.imm = ((pc + 4) & 0xF0000000u) | (target(w) << 2); break;
    case F_BEQ: case F_BNE: case F_BLEZ: case F_BGTZ: case B_BLTZ: case B_BGEZ:
        op.imm = pc + 4 + (simm(w) << 2);
        // A short backward branch may close a count-down loop (BEQ never
        // does: the loop skip knows none).
        op.rd = kind != F_BEQ && simm(w) + 9u < 9u;
        break;
    case B_BLTZAL: case B_BGEZAL:
        // (a call: never a count-down loop's branch)
        op.imm = pc + 4 + (simm(w) << 2);
        op.rd = 0;
        break;
    default: op.imm = simm(w); break;
    }
    return op;
}

}  // namespace

uint32_t Cpu::build_block(CodeCache::Page& p, uint32_t pc, const uint8_t* page, const void* const* labels) {
    if (p.ops.size() > CodeCache::kMaxOps) code_->reuse(p);
    if (!p.live) {
        // From now on stores to the page must see the code.
        p.live = true;
        drop_write_page(page);
        if (peer_) peer_->drop_write_page(page);
    }
    const bool r2 = cfg_.isa_r2;
    uint32_t off = pc & (CodeCache::kPageSize - 1);
    const uint32_t vbase = p.vbase;
    auto word = [&](uint32_t o) {
        uint32_t w;
        std::memcpy(&w, page + o, 4);
        return w;
    };
    // Under the cache model each line's first fetch must reach it: a block
    // entering a new line of the page holds an op that tells the model.
    auto line_op = [&](uint32_t o, uint32_t idx, bool ds) {
        if (!cm_ || (o & (CacheModel::kLine - 1))) return;
        DecodedOp op;
        op.h = labels[B_LINE];
        op.kind = B_LINE;
        op.pc = vbase + o;
        op.idx = uint8_t(idx);
        op.ds = ds;
        p.ops.push_back(op);
    };
    // The firmware's entry is reached only through the step loop's fetch.
    auto ends_here = [&](uint32_t o) { return cfg_.service_entry && vbase + o == cfg_.service_entry; };
    const uint32_t start = uint32_t(p.ops.size());
    if (jit_) {
        // Its translation, made once the block has run a few times.
        DecodedOp op;
        op.h = labels[B_NATIVE];
        op.kind = B_NATIVE;
        op.pc = vbase + off;
        op.w = 0;  // no generation: not translated yet
        p.ops.push_back(op);
    }
    uint32_t len = 0, last = off;
    bool branch = false;
    while (off < CodeCache::kPageSize && len < CodeCache::kMaxLen && !ends_here(off)) {
        const uint32_t w = word(off);
        const int k = block_kind(w, r2);
        if (k < 0) break;
        if (is_branch(uint32_t(k))) {
            // With its delay slot, or not at all.
            if (off + 4 >= CodeCache::kPageSize || len + 2 > CodeCache::kMaxLen || ends_here(off + 4)) break;
            const uint32_t slot = word(off + 4);
            const int ks = block_kind(slot, r2);
            // A CP0 read may sit there (the kernel's interrupt entry reads
            // EPC in one, every tick on each CPU); no other generic op.
            const bool cp0_read = opcode(slot) == COP0 && insn::rs(slot) == MF;
            if (ks < 0 || (ks == B_GENERIC && !cp0_read) || ks == B_MFC0_STATUS || is_branch(uint32_t(ks))) break;
            if (len) line_op(off, len, false);
            p.ops.push_back(decode(w, k, vbase + off, len, false, labels));
            line_op(off + 4, len + 1, true);
            p.ops.push_back(decode(slot, ks, vbase + off + 4, len + 1, true, labels));
            len += 2;
            last = off + 4;
            off += 8;
            branch = true;
            break;
        }
        if (len) line_op(off, len, false);
        p.ops.push_back(decode(w, k, vbase + off, len, false, labels));
        ++len;
        last = off;
        off += 4;
        // The kernel's return from every exception, interrupt and system
        // call: run_blocks goes on from where it returns to. The idle
        // loop's WAIT, every tick on each CPU, ends the batch.
        if (is_eret(w) || is_wait(w)) break;
    }
    if (!len) {
        p.ops.resize(start);
        return 0;
    }
    p.decoded(pc & (CodeCache::kPageSize - 1), last + 3);
    DecodedOp end_op;
    end_op.h = labels[branch ? B_END_BRANCH : B_END_SEQ];
    end_op.kind = branch ? B_END_BRANCH : B_END_SEQ;
    end_op.pc = vbase + last;
    end_op.imm = vbase + off;  // the next instruction, when not a branch's
    end_op.ds = branch;
    end_op.idx = uint8_t(len);
    p.ops.push_back(end_op);
    return (start << 8) | len;
}

}  // namespace sim
