// CPU-bound work for the simulator's throughput figure: integer mixing,
// table look-ups, multiplies and byte traffic over a small buffer, in
// rounds. On the box it also prints how much CP0 Count advanced (Count runs
// at half the instruction rate).
#include "isa.h"

#ifndef ROUNDS
#define ROUNDS 12000
#endif

static u8 data[8192];
static u32 table[256];

int main(void) {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
        table[i] = c;
    }
    u32 seed = hide(7);
    for (u32 i = 0; i < sizeof data; i++) {
        seed = seed * 1664525u + 1013904223u;
        data[i] = (u8)(seed >> 24);
    }
    u32 start = side_count();
    u32 crc = 0xffffffffu, mix = 0;
    for (u32 r = 0; r < hide(ROUNDS); r++) {
        for (u32 i = 0; i < sizeof data; i++) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
        mix = (mix ^ crc) * 0x9e3779b1u + r;
        data[r & (sizeof data - 1)] ^= (u8)mix;
    }
    u32 counted = side_count() - start;
    show2("bench", crc, mix);
    if (counted) {
        put_str("count ");
        put_udec(counted);
        put_nl();
    }
    put_str("done\n");
    return 0;
}
