// Call chains of MIPS o32 code built without frame pointers, read from
// the functions' prologues: the start of the function holding the pc (by
// symbol), its stack adjust `addiu sp,sp,-N` and its `sw ra,OFF(sp)`. A
// function that has not saved ra (a leaf, or one still in its prologue)
// returns through the ra register. The walk stops at anything that does not
// look like a frame: a word it cannot read, a stack pointer that goes down
// or leaves the stack, a return address that follows no call.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

struct UnwindEnv {
    // The function holding `pc`: its first and past-last address; false
    // when no function holds it (the walk ends).
    std::function<bool(uint32_t pc, uint32_t& start, uint32_t& end)> func;
    // An instruction word, and a word of the stack.
    std::function<bool(uint32_t va, uint32_t& w)> code, stack;
    // The stack's extent: every frame lies in [stack_lo, stack_hi).
    uint32_t stack_lo = 0, stack_hi = 0xFFFFFFFFu;
};

// What the prologue of the function starting at `start` tells for code at
// `pc`: the frame's size (0: none allocated yet) and the offset of the
// saved ra in it (-1: ra not saved yet).
struct FrameFacts {
    uint32_t frame = 0;
    int32_t ra_off = -1;
};
FrameFacts scan_prologue(const UnwindEnv& env, uint32_t start, uint32_t end, uint32_t pc);

// The pc of the frame at (pc, sp, ra) and the calls of its callers (each
// return address less 8), innermost first, at most `max_depth`. `in_delay_slot`: pc is the delay slot of the
// instruction before it (the sampled thread's state).
std::vector<uint32_t> unwind(const UnwindEnv& env, uint32_t pc, uint32_t sp, uint32_t ra, bool in_delay_slot,
                             size_t max_depth);

// Is the word a call that leaves its return address in ra (jal, jalr, bal and the linking branches)?
bool is_call(uint32_t w);

}  // namespace sim
