// The kernel's exception table: sorted once at start-up, searched on every
// kernel-mode fault.
#include <ulvek/extable.h>
#include <ulvek/printk.h>

// The loaded modules' tables (kernel/module.cpp).
extern "C" const ex_table_entry* search_module_extables(unsigned long addr);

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

// Set unless the build sorted the table inside the image; this build links
// it in object order, so start-up sorts it.
[[gnu::section(".init.data")]] int main_extable_sort_needed = 1;

void sort_main_extable() {
    if (!main_extable_sort_needed || !main_table_size()) return;
    pr_notice("Sorting __ex_table...\n");
    sort_extable(main_table(), main_table() + main_table_size());
}

const ex_table_entry* search_exception_tables(unsigned long address) {
    size_t n = main_table_size();
    const ex_table_entry* e = n ? search_extable(main_table(), main_table() + (n - 1), address) : nullptr;
    return e ? e : search_module_extables(address);
}

}  // extern "C"

extern "C" {
extern const char _stext[], _etext[], _sinittext[], _einittext[], _sdata[], _edata[];
extern int system_state;
[[gnu::weak]] bool is_module_text_address(unsigned long addr);
}

namespace {
bool in_range(unsigned long a, const char* start, const char* end) {
    return a >= reinterpret_cast<unsigned long>(start) && a < reinterpret_cast<unsigned long>(end);
}
constexpr int kSystemBooting = 0;
bool in_init_text(unsigned long a) { return in_range(a, _sinittext, _einittext); }
bool module_text(unsigned long a) { return is_module_text_address && is_module_text_address(a); }
}  // namespace

extern "C" {

int core_kernel_text(unsigned long addr) {
    if (in_range(addr, _stext, _etext)) return 1;
    return system_state == kSystemBooting && in_init_text(addr);
}

int core_kernel_data(unsigned long addr) { return in_range(addr, _sdata, _edata); }

int __kernel_text_address(unsigned long addr) {
    // Saved traces may point into start-up code that is gone: still text.
    return core_kernel_text(addr) || module_text(addr) || in_init_text(addr);
}

int kernel_text_address(unsigned long addr) { return core_kernel_text(addr) || module_text(addr); }

int func_ptr_is_kernel_text(void* ptr) { return kernel_text_address(reinterpret_cast<unsigned long>(ptr)); }

}  // extern "C"
