// Multiply and divide through HI/LO: MULT/MULTU, MUL, MADD/MADDU,
// MSUB/MSUBU, DIV/DIVU (INT_MIN / -1 included), MTHI/MTLO. Division by zero
// neither traps nor is printed: the instruction leaves its result
// undefined. MUL's effect on HI/LO is undefined too and is never read.
#include "isa.h"

struct hilo {
    u32 hi, lo;
};

#define HILO_OP(op, a, b, h0, l0)                                                  \
    ({                                                                             \
        struct hilo r_;                                                            \
        __asm__ volatile("mthi %2\n\tmtlo %3\n\t" op " %4, %5\n\tmfhi %0\n\tmflo %1" \
                         : "=r"(r_.hi), "=r"(r_.lo)                                \
                         : "r"(h0), "r"(l0), "r"(a), "r"(b)                        \
                         : "hi", "lo");                                            \
        r_;                                                                        \
    })

static const u32 divisors[] = {1, 2, 3, 7, 10, 0x10000, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffd};

int main(void) {
    put_str("muldiv\n");
    for (int i = 0; i < n_edge; i++) {
        for (int j = 0; j < n_edge; j++) {
            u32 a = hide(edge[i]), b = hide(edge[j]);
            struct hilo m = HILO_OP("mult", a, b, 0, 0), mu = HILO_OP("multu", a, b, 0, 0);
            u32 mul;
            __asm__ volatile("mul %0, %1, %2" : "=r"(mul) : "r"(a), "r"(b) : "hi", "lo");
            show4("mult", m.hi, m.lo, mu.hi, mu.lo);
            show1("mul", mul);
            // Accumulate onto a HI/LO pair that carries across the halves.
            u32 h0 = hide(0x7fffffffu), l0 = hide(0xffffffffu);
            struct hilo ma = HILO_OP("madd", a, b, h0, l0), mau = HILO_OP("maddu", a, b, h0, l0);
            struct hilo ms = HILO_OP("msub", a, b, h0, l0), msu = HILO_OP("msubu", a, b, h0, l0);
            show4("madd", ma.hi, ma.lo, mau.hi, mau.lo);
            show4("msub", ms.hi, ms.lo, msu.hi, msu.lo);
            ms = HILO_OP("msub", a, b, 0, 0);
            msu = HILO_OP("msubu", a, b, 0, 0);
            show4("msub0", ms.hi, ms.lo, msu.hi, msu.lo);
        }
    }
    for (int i = 0; i < n_edge; i++) {
        for (unsigned j = 0; j < sizeof divisors / sizeof divisors[0]; j++) {
            u32 a = hide(edge[i]), b = hide(divisors[j]);
            struct hilo d = HILO_OP("div $0,", a, b, 0, 0), du = HILO_OP("divu $0,", a, b, 0, 0);
            show4("div", d.hi, d.lo, du.hi, du.lo);
            // What C division gives, with the compiler's own zero check
            // (INT_MIN / -1 is undefined in C, so only the instruction sees it).
            if (a != 0x80000000u || b != 0xffffffffu)
                show4("c", (u32)((s32)a / (s32)b), (u32)((s32)a % (s32)b), a / b, a % b);
        }
        // Division by zero must not trap; its result is not defined.
        u32 z = hide(0);
        HILO_OP("div $0,", edge[i], z, 0, 0);
        HILO_OP("divu $0,", edge[i], z, 0, 0);
    }
    put_str("div by zero did not trap\n");
    put_str("done\n");
    return 0;
}
