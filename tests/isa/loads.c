// Loads and stores of every width: sign and zero extension, truncation on
// store, and each byte and halfword position within a word.
#include "isa.h"

static u32 words[4] = {0x80ff7f01, 0x7fff8000, 0xffff0000, 0x00807f80};
static u32 scratch[4];

#define LOAD(op, p)                                                          \
    ({                                                                       \
        u32 r_;                                                              \
        __asm__ volatile(op " %0, 0(%1)" : "=r"(r_) : "r"(p) : "memory");    \
        r_;                                                                  \
    })
#define STORE(op, v, p) __asm__ volatile(op " %0, 0(%1)" : : "r"(v), "r"(p) : "memory")

int main(void) {
    put_str("loads\n");
    const u8 *base = (const u8 *)hide((u32)words);
    for (int off = 0; off < 16; off++) {
        const u8 *p = base + off;
        show3("byte", (u32)off, LOAD("lb", p), LOAD("lbu", p));
        if (off % 2 == 0) show3("half", (u32)off, LOAD("lh", p), LOAD("lhu", p));
        if (off % 4 == 0) show2("word", (u32)off, LOAD("lw", p));
    }
    // Loads with negative and large positive offsets.
    u32 r;
    __asm__ volatile("lh %0, -2(%1)" : "=r"(r) : "r"(base + 8) : "memory");
    show1("neg-off", r);
    __asm__ volatile("lbu %0, 15(%1)" : "=r"(r) : "r"(base) : "memory");
    show1("pos-off", r);
    for (int i = 0; i < n_edge; i++) {
        u32 v = hide(edge[i]);
        u8 *s = (u8 *)hide((u32)scratch);
        for (int k = 0; k < 4; k++) scratch[k] = 0xa5a5a5a5u;
        STORE("sb", v, s + 1);
        STORE("sb", v, s + 6);
        STORE("sh", v, s + 8);
        STORE("sh", v, s + 14);
        show4("stored", scratch[0], scratch[1], scratch[2], scratch[3]);
        // The same value back through each load, from the stored lanes.
        show4("back", LOAD("lb", s + 1), LOAD("lbu", s + 6), LOAD("lh", s + 8), LOAD("lhu", s + 14));
    }
    // A load into the register that holds its own address.
    u32 p = hide((u32)&words[1]);
    __asm__ volatile("lw %0, 0(%0)" : "+r"(p) : : "memory");
    show1("self", p);
    put_str("done\n");
    return 0;
}
