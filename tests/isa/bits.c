// Bit counting (CLZ/CLO), conditional moves (MOVN/MOVZ) and set-on-less-
// than in its four forms, signed and unsigned, on edge values.
#include "isa.h"

#define COUNT(op, a)                                            \
    ({                                                          \
        u32 r_;                                                 \
        __asm__ volatile(op " %0, %1" : "=r"(r_) : "r"(a));     \
        r_;                                                     \
    })
// MOVN/MOVZ write the destination only when the condition holds.
#define MOVE_IF(op, old, src, cond)                                               \
    ({                                                                            \
        u32 r_ = (old);                                                           \
        __asm__ volatile(op " %0, %1, %2" : "+r"(r_) : "r"(src), "r"(cond));      \
        r_;                                                                       \
    })

int main(void) {
    put_str("bits\n");
    for (int b = 0; b < 32; b++) {
        u32 one = hide(1u << b), below = hide((1u << b) - 1), above = hide(~0u << b);
        show4("clz", COUNT("clz", one), COUNT("clz", below), COUNT("clz", above), COUNT("clz", ~one));
        show4("clo", COUNT("clo", one), COUNT("clo", below), COUNT("clo", above), COUNT("clo", ~one));
    }
    for (int i = 0; i < n_edge; i++) {
        u32 a = hide(edge[i]);
        show2("count", COUNT("clz", a), COUNT("clo", a));
        u32 old = hide(0x5a5a5a5au);
        show4("move", MOVE_IF("movn", old, a, a), MOVE_IF("movz", old, a, a), MOVE_IF("movn", old, 0x1234u, a),
              MOVE_IF("movz", old, 0x1234u, a));
        for (int j = 0; j < n_edge; j++) {
            u32 b = hide(edge[j]);
            show4("slt", a, b, ASM_RR("slt", a, b), ASM_RR("sltu", a, b));
        }
        // The immediate is sign-extended for both: SLTIU with a negative
        // immediate compares against a huge unsigned value.
        show4("slti", ASM_RI("slti", a, 0), ASM_RI("slti", a, -1), ASM_RI("slti", a, 0x7fff), ASM_RI("slti", a, -0x8000));
        show4("sltiu", ASM_RI("sltiu", a, 0), ASM_RI("sltiu", a, -1), ASM_RI("sltiu", a, 0x7fff), ASM_RI("sltiu", a, -0x8000));
        show2("sltiu1", ASM_RI("sltiu", a, 1), ASM_RI("sltiu", a, 0x8000 - 1));
    }
    put_str("done\n");
    return 0;
}
