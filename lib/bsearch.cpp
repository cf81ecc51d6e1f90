// Binary search of a sorted array.
#include <ulvek/bsearch.h>
#include <ulvek/export.h>

extern "C" void* bsearch(const void* key, const void* base, size_t num, size_t size,
                         int (*cmp)(const void* key, const void* element)) {
    auto* b = static_cast<const u8*>(base);
    size_t start = 0, end = num;
    while (start < end) {
        size_t mid = start + (end - start) / 2;
        int r = cmp(key, b + mid * size);
        if (r < 0)
            end = mid;
        else if (r > 0)
            start = mid + 1;
        else
            return const_cast<u8*>(b + mid * size);
    }
    return nullptr;
}
EXPORT_SYMBOL(bsearch);
