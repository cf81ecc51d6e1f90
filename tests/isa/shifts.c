// Shifts: every immediate amount, and variable amounts whose register holds
// more than the five bits the instruction uses.
#include "isa.h"

#define ONE(sa) show3("sa" #sa, ASM_RI("sll", a, sa), ASM_RI("srl", a, sa), ASM_RI("sra", a, sa));
#define EIGHT(b) ONE(b) ONE(b + 1) ONE(b + 2) ONE(b + 3) ONE(b + 4) ONE(b + 5) ONE(b + 6) ONE(b + 7)

static const u32 amounts[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 0x80000001, 0xffffffff, 0xffffffe0};

int main(void) {
    put_str("shifts\n");
    for (int i = 0; i < n_edge; i++) {
        u32 a = hide(edge[i]);
        show1("value", a);
        EIGHT(0) EIGHT(8) EIGHT(16) EIGHT(24)
        for (unsigned k = 0; k < sizeof amounts / sizeof amounts[0]; k++) {
            u32 n = hide(amounts[k]);
            show4("v", n, ASM_RR("sllv", a, n), ASM_RR("srlv", a, n), ASM_RR("srav", a, n));
        }
    }
    // Shift into and out of the same register.
    u32 x = hide(0x80000001u);
    __asm__ volatile("sllv %0, %0, %0" : "+r"(x));
    show1("self", x);
    put_str("done\n");
    return 0;
}
