// Sorting and searching exception tables.
#include <ulvek/extable.h>
#include <ulvek/sort.h>

namespace {

int cmp_ex(const void* a, const void* b) {
    u32 x = static_cast<const ex_table_entry*>(a)->fault_addr;
    u32 y = static_cast<const ex_table_entry*>(b)->fault_addr;
    return x > y ? 1 : x < y ? -1 : 0;
}

}  // namespace

extern "C" {

void sort_extable(ex_table_entry* first, ex_table_entry* last) {
    sort(first, static_cast<size_t>(last - first), sizeof(*first), cmp_ex, nullptr);
}

const ex_table_entry* search_extable(const ex_table_entry* first, const ex_table_entry* last,
                                     unsigned long address) {
    // Indices, not pointers: "last" may step to one before the table.
    long lo = 0, hi = last - first;
    while (lo <= hi) {
        long mid = lo + (hi - lo + 1) / 2;
        u32 a = first[mid].fault_addr;
        if (a < address)
            lo = mid + 1;
        else if (a > address)
            hi = mid - 1;
        else
            return &first[mid];
    }
    return nullptr;
}

}  // extern "C"
