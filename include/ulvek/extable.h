// The exception table: every instruction that may fault on a user address,
// with the address where execution resumes when it does.
#pragma once

#include <ulvek/types.h>

struct ex_table_entry {
    u32 fault_addr;
    u32 fixup_addr;
};
static_assert(sizeof(ex_table_entry) == 8, "rows are two words: assembly emits them");

struct module;

extern "C" {
extern const ex_table_entry __start___ex_table[];
extern const ex_table_entry __stop___ex_table[];

// Sorts first up to last, last exclusive.
void sort_extable(ex_table_entry* first, ex_table_entry* last);
// Searches first..last, last inclusive, of a sorted table.
const ex_table_entry* search_extable(const ex_table_entry* first, const ex_table_entry* last,
                                     unsigned long address);
// The kernel's table (and, once modules exist, theirs).
const ex_table_entry* search_exception_tables(unsigned long address);
void sort_main_extable();

// Address tests: kernel code (start-up code while booting), data.
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int kernel_text_address(unsigned long addr);
// Also start-up code after it was freed, for saved backtraces.
int __kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void* ptr);
}
