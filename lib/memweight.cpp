// Set bits of a byte area: single bytes up to word alignment, whole words
// through the bitmap weight, single bytes for the tail.
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/export.h>

size_t memweight(const void* ptr, size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(ptr);
    size_t ret = 0;
    for (; bytes > 0 && reinterpret_cast<unsigned long>(p) % sizeof(long); bytes--, p++)
        ret += __sw_hweight8(*p);
    size_t longs = bytes / sizeof(long);
    if (longs) {
        // The bitmap weight counts bits in an int.
        BUG_ON(longs >= 0x7fffffffUL / BITS_PER_LONG);
        ret += __bitmap_weight(reinterpret_cast<const unsigned long*>(p), longs * BITS_PER_LONG);
        bytes -= longs * sizeof(long);
        p += longs * sizeof(long);
    }
    for (; bytes > 0; bytes--, p++) ret += __sw_hweight8(*p);
    return ret;
}
EXPORT_SYMBOL(memweight);
