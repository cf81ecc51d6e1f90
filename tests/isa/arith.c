// Register-register and immediate arithmetic and logic on edge values.
// ADD/ADDI/SUB only where they cannot overflow (an overflow would trap).
#include "isa.h"

static int add_overflows(u32 a, u32 b) { return (s32)(~(a ^ b) & (a ^ (a + b))) < 0; }
static int sub_overflows(u32 a, u32 b) { return (s32)((a ^ b) & (a ^ (a - b))) < 0; }

int main(void) {
    put_str("arith\n");
    for (int i = 0; i < n_edge; i++) {
        for (int j = 0; j < n_edge; j++) {
            u32 a = hide(edge[i]), b = hide(edge[j]);
            put_hex(a);
            put_str(" ");
            put_hex(b);
            put_str(":");
            u32 r[] = {
                ASM_RR("addu", a, b), ASM_RR("subu", a, b), ASM_RR("and", a, b),
                ASM_RR("or", a, b),   ASM_RR("xor", a, b),  ASM_RR("nor", a, b),
            };
            for (unsigned k = 0; k < sizeof r / sizeof r[0]; k++) {
                put_str(" ");
                put_hex(r[k]);
            }
            // The trapping forms must give the same sum where they do not trap.
            put_str(add_overflows(a, b) ? " -" : " +");
            if (!add_overflows(a, b)) put_hex(ASM_RR("add", a, b));
            put_str(sub_overflows(a, b) ? " -" : " +");
            if (!sub_overflows(a, b)) put_hex(ASM_RR("sub", a, b));
            put_nl();
        }
    }
    // Immediates: sign-extended for the arithmetic forms, zero-extended for
    // the logical ones.
    for (int i = 0; i < n_edge; i++) {
        u32 a = hide(edge[i]);
        show4("imm-a", ASM_RI("addiu", a, -1), ASM_RI("addiu", a, 0x7fff), ASM_RI("addiu", a, -0x8000),
              ASM_RI("addiu", a, 1));
        show4("imm-l", ASM_RI("andi", a, 0xffff), ASM_RI("ori", a, 0x8001), ASM_RI("xori", a, 0xffff),
              ASM_RI("andi", a, 0x8000));
        if (!add_overflows(a, 0xffff8000u)) show1("addi", ASM_RI("addi", a, -0x8000));
        if (!add_overflows(a, 0x7fff)) show1("addi+", ASM_RI("addi", a, 0x7fff));
    }
    u32 lui;
    __asm__ volatile("lui %0, 0x8001" : "=r"(lui));
    show1("lui", lui);
    __asm__ volatile("lui %0, 0xffff" : "=r"(lui));
    show1("lui", lui);
    put_str("done\n");
    return 0;
}
