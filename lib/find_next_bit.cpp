// The first set or clear bit at or after an offset.
#include <ulvek/bitmap.h>
#include <ulvek/export.h>

namespace {

// invert is 0 to look for set bits, ~0 for clear ones.
unsigned long find_next(const unsigned long* map, unsigned long size, unsigned long start,
                        unsigned long invert) {
    if (start >= size) return size;
    unsigned long w = (map[BIT_WORD(start)] ^ invert) & BITMAP_FIRST_WORD_MASK(start);
    start -= start % BITS_PER_LONG;
    while (!w) {
        start += BITS_PER_LONG;
        if (start >= size) return size;
        w = map[BIT_WORD(start)] ^ invert;
    }
    unsigned long found = start + __builtin_ctz(w);
    return found < size ? found : size;
}
EXPORT_SYMBOL(find_next_bit);
EXPORT_SYMBOL(find_next_zero_bit);

}  // namespace

unsigned long find_next_bit(const unsigned long* map, unsigned long size, unsigned long offset) {
    return find_next(map, size, offset, 0);
}

unsigned long find_next_zero_bit(const unsigned long* map, unsigned long size, unsigned long offset) {
    return find_next(map, size, offset, ~0UL);
}
