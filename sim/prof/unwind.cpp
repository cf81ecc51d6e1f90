#include "prof/unwind.h"

namespace sim {
namespace {

constexpr uint32_t kJrRa = 0x03E00008u;
// The longest prologue looked at: a frame set up later than this is not found.
constexpr uint32_t kMaxScan = 256;
// No function of ours has a frame this large.
constexpr uint32_t kMaxFrame = 64 * 1024;

bool is_sp_adjust(uint32_t w, int32_t& imm) {
    if ((w >> 16) != 0x27BDu) return false;  // addiu sp, sp, imm
    imm = int16_t(w & 0xFFFF);
    return true;
}

}  // namespace

bool is_call(uint32_t w) {
    const uint32_t op = w >> 26;
    if (op == 3) return true;                                        // jal
    if (op == 0 && (w & 0x3F) == 9 && ((w >> 11) & 31) == 31) return true;  // jalr ra, rs
    if (op == 1) {                                                   // bltzal, bgezal (bal)
        const uint32_t rt = (w >> 16) & 31;
        return rt == 0x10 || rt == 0x11 || rt == 0x12 || rt == 0x13;
    }
    return false;
}

FrameFacts scan_prologue(const UnwindEnv& env, uint32_t start, uint32_t end, uint32_t pc) {
    FrameFacts f;
    uint32_t stop = pc < end ? pc : end;
    if (stop - start > 4 * kMaxScan) stop = start + 4 * kMaxScan;
    for (uint32_t a = start; a < stop; a += 4) {
        uint32_t w;
        if (!env.code(a, w)) break;
        int32_t imm;
        if (!f.frame && is_sp_adjust(w, imm)) {
            if (imm >= 0) break;  // an epilogue before any frame: a leaf
            f.frame = uint32_t(-imm);
        } else if (f.frame && f.ra_off < 0 && (w >> 16) == 0xAFBFu) {  // sw ra, off(sp)
            f.ra_off = int16_t(w & 0xFFFF);
            break;
        }
    }
    return f;
}

std::vector<uint32_t> unwind(const UnwindEnv& env, uint32_t pc, uint32_t sp, uint32_t ra, bool in_delay_slot,
                             size_t max_depth) {
    std::vector<uint32_t> out;
    for (size_t depth = 0; depth < max_depth; ++depth) {
        if (pc & 3) break;
        // A caller is known by its call: a call to a function that does not
        // return may be its last word, and the return address the next one's.
        const uint32_t at = depth ? pc - 8 : pc;
        uint32_t start, end;
        if (!env.func(at, start, end)) {
            if (depth == 0) out.push_back(pc);
            break;
        }
        out.push_back(at);
        if (sp & 3 || sp < env.stack_lo || sp >= env.stack_hi) break;
        FrameFacts f = scan_prologue(env, start, end, pc);
        uint32_t here, prev;
        bool returning = false;  // at the epilogue's jr ra: ra is loaded back
        if (depth == 0 && env.code(pc, here)) {
            if (here == kJrRa) {
                returning = true;
                uint32_t slot;
                int32_t imm;
                // The delay slot still to run may free the frame.
                f.frame = env.code(pc + 4, slot) && is_sp_adjust(slot, imm) && imm > 0 ? uint32_t(imm) : 0;
            } else if (in_delay_slot && env.code(pc - 4, prev) && prev == kJrRa) {
                returning = true;
                int32_t imm;
                f.frame = is_sp_adjust(here, imm) && imm > 0 ? uint32_t(imm) : 0;
            }
        }
        if (f.frame > kMaxFrame || (f.frame & 3)) break;
        uint32_t caller;
        if (returning || f.ra_off < 0) {
            // Only the innermost frame can still hold its return address in ra.
            if (depth != 0) break;
            caller = ra;
        } else {
            if (uint32_t(f.ra_off) + 4 > f.frame) break;
            if (!env.stack(sp + uint32_t(f.ra_off), caller)) break;
        }
        const uint64_t up = uint64_t(sp) + f.frame;
        if (up > env.stack_hi) break;
        // A return address follows the call and its delay slot.
        uint32_t call;
        if (caller & 3 || caller < 8 || !env.code(caller - 8, call) || !is_call(call)) break;
        sp = uint32_t(up);
        pc = caller;
    }
    return out;
}

}  // namespace sim
