// Unaligned access: LWL and LWR alone (each merges part of a word into the
// register it already holds), paired as an unaligned load, SWL and SWR alone
// and paired, and the compiler's own code for packed structures.
#include "isa.h"

// All bytes differ, so a loaded word shows which addresses it came from. The furthest address used
// is 7 + 3 = 10.
static const u8 bytes[12] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb};
static u32 mem[3];

// The "+r" operand hands old to the instruction, which keeps the bytes it does not load.
#define PARTIAL_LOAD(op, old, p)                                                  \
    ({                                                                            \
        u32 r_ = (old);                                                           \
        __asm__ volatile(op " %0, 0(%1)" : "+r"(r_) : "r"(p) : "memory");         \
        r_;                                                                       \
    })
#define STORE(op, v, p) __asm__ volatile(op " %0, 0(%1)" : : "r"(v), "r"(p) : "memory")

// Packed to 13 bytes, so in an array word starts at offsets 1, 14 and 27, a different misalignment
// in each record.
struct __attribute__((packed)) record {
    u8 tag;
    u32 word;
    u16 half;
    s16 shalf;
    u32 tail;
};
static struct record recs[3];

// Needed before each store, so that bytes still holding the pattern are those this store left
// alone.
static void reset_mem(void) {
    mem[0] = 0xa0a1a2a3u;
    mem[1] = 0xb0b1b2b3u;
    mem[2] = 0xc0c1c2c3u;
}

int main(void) {
    put_str("unaligned\n");
    const u8 *b = (const u8 *)hide((u32)bytes);
    u32 old = hide(0x11223344u);
    for (u32 off = 0; off < 8; off++) {
        const u8 *p = b + off;
        u32 whole;
        // The early clobber keeps whole and p in separate registers, as lwl writes whole before
        // lwr uses the address. At off = 1 the pair gives 0x54433221.
        __asm__ volatile("lwl %0, 3(%1)\n\tlwr %0, 0(%1)" : "=&r"(whole) : "r"(p) : "memory");
        show4("load", off, PARTIAL_LOAD("lwl", old, p), PARTIAL_LOAD("lwr", old, p), whole);
    }
    u32 v = hide(0xf1e2d3c4u);
    for (u32 off = 0; off < 8; off++) {
        u8 *p = (u8 *)hide((u32)mem) + off;
        reset_mem();
        STORE("swl", v, p);
        show4("swl", off, mem[0], mem[1], mem[2]);
        reset_mem();
        STORE("swr", v, p);
        show4("swr", off, mem[0], mem[1], mem[2]);
        reset_mem();
        // At off = 1 this leaves mem[0] = 0xe2d3c4a3 and mem[1] = 0xb0b1b2f1.
        __asm__ volatile("swl %0, 3(%1)\n\tswr %0, 0(%1)" : : "r"(v), "r"(p) : "memory");
        show4("usw", off, mem[0], mem[1], mem[2]);
    }
    // Packed records: the compiler picks the unaligned sequences itself.
    for (int i = 0; i < 3; i++) {
        struct record *r = (struct record *)hide((u32)&recs[i]);
        r->tag = (u8)i;
        r->word = edge[i + 10] ^ 0x01020304u;
        r->half = (u16)edge[i + 6];
        r->shalf = (s16)edge[i + 7];
        r->tail = edge[i + 12];
    }
    for (int i = 0; i < 3; i++) {
        struct record *r = (struct record *)hide((u32)&recs[i]);
        // half is zero-extended and shalf sign-extended: 0x8000 prints as 00008000 from the one
        // and ffff8000 from the other.
        show4("rec", r->word, r->half, (u32)(s32)r->shalf, r->tail);
    }
    const u8 *raw = (const u8 *)recs;
    // The records take 39 bytes, so nine words are printed and bytes 36 to 38 fall outside the
    // loop.
    for (unsigned i = 0; i + 4 <= sizeof recs; i += 4)
        show1("raw", raw[i] | raw[i + 1] << 8 | raw[i + 2] << 16 | (u32)raw[i + 3] << 24);
    put_str("done\n");
    return 0;
}
