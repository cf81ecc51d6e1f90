// Population counts by the parallel (SWAR) method: pairs, nibbles, bytes.
#include <ulvek/bitmap.h>
#include <ulvek/export.h>

// Counts set bits with masked shifts and adds instead of a loop or table; the partial sums widen
// from 2 to 4 to 8 bits and are then added together.
unsigned int __sw_hweight32(unsigned int w) {
    w -= (w >> 1) & 0x55555555;
    w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
    w = (w + (w >> 4)) & 0x0f0f0f0f;
    w += w >> 8;
    return (w + (w >> 16)) & 0xff;
}
EXPORT_SYMBOL(__sw_hweight32);

// Bits above 15 are masked out and do not count.
unsigned int __sw_hweight16(unsigned int w) {
    unsigned int r = w - ((w >> 1) & 0x5555);
    r = (r & 0x3333) + ((r >> 2) & 0x3333);
    r = (r + (r >> 4)) & 0x0f0f;
    return (r + (r >> 8)) & 0xff;
}
EXPORT_SYMBOL(__sw_hweight16);

// Bits above 7 do not count. 0xf0 becomes 0xa0, 0x40, then 4.
unsigned int __sw_hweight8(unsigned int w) {
    unsigned int r = w - ((w >> 1) & 0x55);
    r = (r & 0x33) + ((r >> 2) & 0x33);
    return (r + (r >> 4)) & 0x0f;
}
EXPORT_SYMBOL(__sw_hweight8);

unsigned long __sw_hweight64(u64 w) {
    return __sw_hweight32(static_cast<unsigned int>(w)) + __sw_hweight32(static_cast<unsigned int>(w >> 32));
}
EXPORT_SYMBOL(__sw_hweight64);
