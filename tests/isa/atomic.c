// LL/SC: the compiler's atomic operations on words, halfwords and bytes
// (the narrow ones mask a word inside the LL/SC loop), SYNC, and an SC
// that has no LL before it, which must fail and store nothing.
#include "isa.h"

static u32 word = 0x7ffffff0u;
static u16 halves[2] = {0xfff0, 0x1234};
static u8 bytes[4] = {0xf0, 0x11, 0x22, 0x33};
static u32 unlinked = 0x5555aaaau;

int main(void) {
    put_str("atomic\n");
    for (int i = 0; i < 40; i++) {
        u32 d = hide((u32)i * 0x01010101u);
        u32 old = __atomic_fetch_add(&word, d, __ATOMIC_SEQ_CST);
        u32 x = __atomic_exchange_n(&word, old ^ d, __ATOMIC_SEQ_CST);
        u32 expected = old;
        int swapped = __atomic_compare_exchange_n(&word, &expected, x + 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        u32 h = __atomic_fetch_or(&halves[i & 1], (u16)(d >> 3), __ATOMIC_SEQ_CST);
        u32 b = __atomic_add_fetch(&bytes[i & 3], (u8)d, __ATOMIC_SEQ_CST);
        show4("op", old, x, (u32)swapped << 31 | expected, h << 8 | b);
    }
    show3("final", word, (u32)halves[0] << 16 | halves[1], bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (u32)bytes[3] << 24);

    // A matched pair succeeds; a second SC without a new LL fails.
    u32 first, second, v;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "ll %2, 0(%3)\n\t"
                     "addiu %0, %2, 1\n\t"
                     "sc %0, 0(%3)\n\t"
                     "li %1, 0x77\n\t"
                     "sc %1, 0(%3)\n\t"
                     "sync\n\t"
                     ".set pop"
                     : "=&r"(first), "=&r"(second), "=&r"(v)
                     : "r"(&unlinked)
                     : "memory");
    show4("llsc", first, second, v, unlinked);
    put_str("done\n");
    return 0;
}
