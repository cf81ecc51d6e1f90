// The highest set bit below the size.
#include <ulvek/bitmap.h>
#include <ulvek/export.h>

// Scans words from the top down, with bits at or beyond size masked off in the last word; size
// itself means no bit is set.
unsigned long find_last_bit(const unsigned long* map, unsigned long size) {
    if (!size) return size;
    unsigned long idx = (size - 1) / BITS_PER_LONG;
    unsigned long mask = BITMAP_LAST_WORD_MASK(size);
    for (;;) {
        unsigned long w = map[idx] & mask;
        if (w) return idx * BITS_PER_LONG + (31 - __builtin_clz(w));
        if (idx-- == 0) return size;
        mask = ~0UL;
    }
}
EXPORT_SYMBOL(find_last_bit);
