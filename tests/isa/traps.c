// Conditional traps in every register and immediate form. First only with
// operands that make the condition false, where any trap is fatal (an
// exception report on the box, SIGTRAP under qemu); then on every pair of
// values with both sides counting traps and resuming after them.
#include "isa.h"

#define TRAP_RR(op, a, b) __asm__ volatile(op " %0, %1" : : "r"(a), "r"(b))
#define TRAP_RI(op, a, imm) __asm__ volatile(op " %0, %1" : : "r"(a), "i"(imm))
// Sets `bit` in m when the trap in `stmt` fired.
#define FIRED(stmt, bit)             \
    do {                             \
        u32 before_ = traps_taken;   \
        stmt;                        \
        if (traps_taken != before_) m |= (bit); \
    } while (0)

// Runs each register form whose condition is false; returns the mask of
// forms run.
static u32 register_forms(u32 a, u32 b) {
    u32 ran = 0;
    if (a != b) { TRAP_RR("teq", a, b); ran |= 1; }
    if (a == b) { TRAP_RR("tne", a, b); ran |= 2; }
    if ((s32)a < (s32)b) { TRAP_RR("tge", a, b); ran |= 4; }
    if (a < b) { TRAP_RR("tgeu", a, b); ran |= 8; }
    if ((s32)a >= (s32)b) { TRAP_RR("tlt", a, b); ran |= 16; }
    if (a >= b) { TRAP_RR("tltu", a, b); ran |= 32; }
    return ran;
}

// The immediate is sign-extended, also for the unsigned comparisons.
#define IMM_FORMS(a, imm)                                                 \
    ({                                                                    \
        u32 ran_ = 0;                                                     \
        const u32 i_ = (u32)(s32)(imm);                                   \
        if ((a) != i_) { TRAP_RI("teqi", a, imm); ran_ |= 1; }                \
        if ((a) == i_) { TRAP_RI("tnei", a, imm); ran_ |= 2; }                \
        if ((s32)(a) < (s32)i_) { TRAP_RI("tgei", a, imm); ran_ |= 4; }       \
        if ((a) < i_) { TRAP_RI("tgeiu", a, imm); ran_ |= 8; }                \
        if ((s32)(a) >= (s32)i_) { TRAP_RI("tlti", a, imm); ran_ |= 16; }     \
        if ((a) >= i_) { TRAP_RI("tltiu", a, imm); ran_ |= 32; }              \
        ran_;                                                             \
    })

int main(void) {
    put_str("traps\n");
    for (int i = 0; i < n_edge; i++) {
        u32 a = hide(edge[i]);
        u32 mask = 0;
        for (int j = 0; j < n_edge; j++) mask = mask * 3 + register_forms(a, hide(edge[j]));
        show4("imm", IMM_FORMS(a, 0), IMM_FORMS(a, -1), IMM_FORMS(a, 0x7fff), IMM_FORMS(a, -0x8000));
        show2("reg", a, mask);
    }
    // A trap with a code field, not taken.
    __asm__ volatile("teq %0, $zero, 7" : : "r"(hide(1)));
    put_str("no trap fired\n");

    // Now the taken side too: every form on every pair, each trap that
    // fires counted and skipped; which ones fired is the result.
    count_traps();
    for (int i = 0; i < n_edge; i++) {
        u32 a = hide(edge[i]), fired = 0;
        for (int j = 0; j < n_edge; j++) {
            u32 b = hide(edge[j]), m = 0;
            FIRED(TRAP_RR("teq", a, b), 1);
            FIRED(TRAP_RR("tne", a, b), 2);
            FIRED(TRAP_RR("tge", a, b), 4);
            FIRED(TRAP_RR("tgeu", a, b), 8);
            FIRED(TRAP_RR("tlt", a, b), 16);
            FIRED(TRAP_RR("tltu", a, b), 32);
            fired = (fired << 6 | fired >> 26) ^ m;
        }
        u32 m = 0;
        FIRED(TRAP_RI("teqi", a, -1), 1);
        FIRED(TRAP_RI("tnei", a, 0), 2);
        FIRED(TRAP_RI("tgei", a, 0x7fff), 4);
        FIRED(TRAP_RI("tgeiu", a, -0x8000), 8);
        FIRED(TRAP_RI("tlti", a, -0x8000), 16);
        FIRED(TRAP_RI("tltiu", a, -0x8000), 32);
        FIRED(TRAP_RI("tltiu", a, 0x7fff), 64);
        FIRED(TRAP_RI("tgeiu", a, 1), 128);
        show3("fired", a, fired, m);
    }
    show1("traps", traps_taken);
    put_str("done\n");
    return 0;
}
