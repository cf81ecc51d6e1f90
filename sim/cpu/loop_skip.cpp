#include "cpu/cpu.h"

#include "cpu/insn.h"

#include <algorithm>

namespace sim {

using namespace insn;

void Cpu::idle_loop_detected() {
    // `b .` with a nop in its slot: nothing changes until an interrupt, so
    // the thread idles like WAIT (or is dead when none can be taken).
    pc = cur_pc_;
    npc = pc + 4;
    in_ds = false;
    if ((c0_.status & st::IE) && !(c0_.status & (st::EXL | st::ERL)) && (c0_.status & st::IM)) {
        waiting = true;
    } else {
        dead = true;
        dead_why = "branch-to-self loop with interrupts disabled";
    }
    end_batch();
}

// ---------------------------------------------------------------- count-down loops
//
// Busy-wait loops (delays, the firmware console drain) spin billions of
// times through a few instructions that only step one register. A pure
// loop is a short backward branch on that register whose body holds only
// nops, SYNC and the step, and whose delay slot is the step, a nop or an
// instruction that recomputes a register nothing in the loop reads. Its
// remaining iterations change nothing but the register and time, so they
// run in one step, never past the end of the batch: interrupts, events
// and the other thread see exactly the run they would have seen.

namespace {

bool is_nop(uint32_t w) { return w == kNop || w == kSsnop || w == kEhb; }
bool is_sync(uint32_t w) { return opcode(w) == SPECIAL && funct(w) == SYNC; }

// A register-only instruction without side effects: its destination and
// sources (0 when unused). False for anything else.
bool pure_alu(uint32_t w, uint32_t& dst, uint32_t& s1, uint32_t& s2) {
    const uint32_t rs = insn::rs(w), rt = insn::rt(w), rd = insn::rd(w);
    s1 = s2 = 0;
    switch (opcode(w)) {
    case SPECIAL:
        switch (funct(w)) {
        case SLL: case SRL: case SRA:                          // shifts by sa
            dst = rd; s1 = rt; return true;
        case SLLV: case SRLV: case SRAV:
        case ADDU: case SUBU: case AND: case OR: case XOR: case NOR: case SLT: case SLTU:
            dst = rd; s1 = rs; s2 = rt; return true;
        default: return false;
        }
    case ADDIU: case SLTI: case SLTIU: case ANDI: case ORI: case XORI:
        dst = rt; s1 = rs; return true;
    case LUI: dst = rt; return true;
    default: return false;
    }
}

}  // namespace

void Cpu::analyse_loop(LoopInfo& e, uintptr_t host, uint32_t w) const {
    e = LoopInfo{};
    e.host = host;
    e.go_on = host;
    e.word = w;
    if (!cfg_.loop_skip) return;
    const uint32_t rs = insn::rs(w), rt = insn::rt(w);
    const uint32_t body = uint32_t(-1 - int32_t(int16_t(w)));  // instructions between target and branch
    const uint32_t len = body + 2;
    // The whole loop in the branch's page, so one fetch window holds it.
    const uint32_t off = cur_pc_ & 0xFFF;
    if (body > 8 || off < body * 4 || off + 4 > 0xFFC) return;
    uint32_t code[LoopInfo::kMaxLen];
    std::memcpy(code, reinterpret_cast<const void*>(host - body * 4), len * 4);

    // Condition: not equal to a register, or a sign test (exit values
    // below are for a step of -1 / +1).
    enum { kNe, kGtz, kLez, kLtz, kGez } kind;
    switch (opcode(w)) {
    case BNE: kind = kNe; break;
    case BLEZ: kind = kLez; break;
    case BGTZ: kind = kGtz; break;
    case REGIMM: kind = rt == BLTZ ? kLtz : kGez; break;
    default: return;
    }
    if (kind != kNe && opcode(w) != REGIMM && rt != 0) return;
    if (opcode(w) == REGIMM && rt > BGEZ) return;

    // Exactly one step, on a register the branch tests.
    int step_at = -1;
    uint32_t counter = 0;
    int8_t step = 0;
    for (uint32_t i = 0; i < len; ++i) {
        if (i == body) continue;  // the branch
        uint32_t c = code[i];
        uint32_t r = insn::rs(c);
        bool tested = r == rs || (kind == kNe && r == rt);
        if (opcode(c) == ADDIU && r != 0 && insn::rt(c) == r && tested &&
            (uimm(c) == 0xFFFF || uimm(c) == 1)) {
            if (step_at >= 0) return;
            step_at = int(i);
            counter = r;
            step = uimm(c) == 1 ? 1 : -1;
        }
    }
    if (step_at < 0) return;
    uint32_t cmp = 0, exit_bias = 0;
    if (kind == kNe) {
        cmp = counter == rs ? rt : rs;
        if (cmp == counter) return;
    } else {
        static constexpr uint32_t kExit[4][2] = {
            {0x00000000u, 0x80000000u},  // > 0
            {0x7FFFFFFFu, 0x00000001u},  // <= 0
            {0x7FFFFFFFu, 0x00000000u},  // < 0
            {0xFFFFFFFFu, 0x80000000u},  // >= 0
        };
        exit_bias = kExit[kind - kGtz][step > 0];
    }

    // The body: nops and SYNC besides the step.
    for (uint32_t i = 0; i < body; ++i)
        if (int(i) != step_at && !is_nop(code[i]) && !is_sync(code[i])) return;
    // The slot: also an instruction that recomputes a register nothing in
    // the loop reads from values the loop never changes.
    uint32_t slot = code[body + 1];
    if (int(body + 1) != step_at && !is_nop(slot) && !is_sync(slot)) {
        uint32_t d, s1, s2;
        if (!pure_alu(slot, d, s1, s2)) return;
        if (d != 0 && (d == counter || d == cmp || d == s1 || d == s2 || s1 == counter || s2 == counter))
            return;
    }

    e.pure = true;
    e.go_on = 0;
    e.len = uint8_t(len);
    e.counter = uint8_t(counter);
    e.cmp = uint8_t(cmp);
    e.step = step;
    e.exit_bias = exit_bias;
    std::memcpy(e.code, code, len * 4);
}

__attribute__((noinline)) void Cpu::loop_skip(LoopInfo& e, uintptr_t host, uint32_t w) {
    if (e.host != host || e.word != w) analyse_loop(e, host, w);
    if (!e.pure) return;
    const uint32_t len = e.len;
    // Leave the next slot to the interpreter (it sets the slot's register
    // as the skipped iterations would have), and stay inside the batch.
    const uint64_t room = limit_ - icount_;
    if (room <= len) return;
    const uintptr_t target = host - (len - 2) * 4;
    if (std::memcmp(reinterpret_cast<const void*>(target), e.code, len * 4) != 0) {
        analyse_loop(e, host, w);  // the code changed under the cached verdict
        if (!e.pure) return;
    }
    const uint32_t x = gpr[e.counter];
    const uint32_t exit = gpr[e.cmp] + e.exit_bias;
    // Iterations until the branch sees the exit value; the branch just
    // taken did not, so this is at least 1 and the ones before it loop.
    const uint32_t dist = e.step < 0 ? x - exit : exit - x;
    const uint64_t n = std::min<uint64_t>(uint64_t(dist) - 1, (room - 1) / len);
    if (dist == 0 || n == 0) return;
    gpr[e.counter] = x + uint32_t(n) * uint32_t(int32_t(e.step));
    icount_ += n * len;
    loop_skipped += n * len;
    // The fault report's last PCs as the iterations would have left them:
    // slot, target .. branch, over and over.
    const uint32_t branch_pc = cur_pc_;
    const uint64_t total = n * len, keep = std::min<uint64_t>(total, kRecentPcs);
    uint32_t k = uint32_t((total - keep) % len);
    for (uint64_t i = 0; i < keep; ++i) {
        ring_[ring_pos_++ & (kRing - 1)] = PcRun{k == 0 ? branch_pc + 4 : branch_pc - (len - 1 - k) * 4, 1};
        if (++k == len) k = 0;
    }
}

}  // namespace sim
