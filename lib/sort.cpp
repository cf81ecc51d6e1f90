// Heap sort: O(n log n) in the worst case, in place, no recursion.
#include <ulvek/export.h>
#include <ulvek/sort.h>

namespace {

void u32_swap(void* a, void* b, int) {
    u32 t = *static_cast<u32*>(a);
    *static_cast<u32*>(a) = *static_cast<u32*>(b);
    *static_cast<u32*>(b) = t;
}

void generic_swap(void* a, void* b, int size) {
    auto* p = static_cast<u8*>(a);
    auto* q = static_cast<u8*>(b);
    for (; size > 0; size--) {
        u8 t = *p;
        *p++ = *q;
        *q++ = t;
    }
}

}  // namespace

extern "C" void sort(void* base, size_t num, size_t size, int (*cmp)(const void*, const void*),
                     void (*swap)(void*, void*, int)) {
    if (num < 2) return;
    // Word exchange only where words are aligned: an unaligned load traps.
    if (!swap) swap = size == 4 && reinterpret_cast<uintptr_t>(base) % 4 == 0 ? u32_swap : generic_swap;

    auto* b = static_cast<u8*>(base);
    const int sz = static_cast<int>(size);

    // Offsets are in bytes; the children of r are 2r + size and 2r + 2 size.
    auto sift_down = [&](size_t r, size_t limit) {
        for (size_t c; (c = 2 * r + size) < limit; r = c) {
            if (c + size < limit && cmp(b + c, b + c + size) < 0) c += size;
            if (cmp(b + r, b + c) >= 0) break;
            swap(b + r, b + c, sz);
        }
    };

    const size_t n = num * size;
    for (size_t i = (num / 2) * size; i > 0;) {
        i -= size;
        sift_down(i, n);
    }
    for (size_t i = n - size; i > 0; i -= size) {
        swap(b, b + i, sz);
        sift_down(0, i);
    }
}
EXPORT_SYMBOL(sort);
