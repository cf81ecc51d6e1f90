// The kernel's exception table: sorted once at start-up, searched on every
// kernel-mode fault.
#include <ulvek/extable.h>

namespace {

// The linker's bounds of __ex_table, as counted ranges.
ex_table_entry* main_table() { return const_cast<ex_table_entry*>(&__start___ex_table[0]); }
size_t main_table_size() {
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(__stop___ex_table) -
                               reinterpret_cast<uintptr_t>(__start___ex_table)) /
           sizeof(ex_table_entry);
}

}  // namespace

extern "C" {

void sort_main_extable() { sort_extable(main_table(), main_table() + main_table_size()); }

const ex_table_entry* search_exception_tables(unsigned long address) {
    size_t n = main_table_size();
    if (!n) return nullptr;
    return search_extable(main_table(), main_table() + (n - 1), address);
}

}  // extern "C"
