// The kernel symbol table: code addresses to names with offset and size.
#pragma once

#include <ulvek/types.h>

constexpr unsigned KSYM_NAME_LEN = 128;
// Name, "+0x", offset, "/0x", size, " [" module "]" and the NUL.
constexpr unsigned KSYM_SYMBOL_LEN = KSYM_NAME_LEN + 2 * (2 + 8 + 1) + 2 + 60 + 1;

extern "C" {
// The name (in namebuf) of the symbol holding addr, with its size and
// addr's offset in it; null when no symbol covers addr.
const char* kallsyms_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset, char** modname,
                            char* namebuf);
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long* symbolsize, unsigned long* offset);
unsigned long kallsyms_lookup_name(const char* name);
int sprint_symbol(char* buffer, unsigned long address);
int sprint_symbol_no_offset(char* buffer, unsigned long address);
int sprint_backtrace(char* buffer, unsigned long address);
// The symbol of an address in a loaded module (kernel/module_kallsyms.cpp).
const char* module_address_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset,
                                  char** modname, char* namebuf);
// The index-th symbol of all loaded modules (list order); -ERANGE past the end.
int module_get_kallsym(unsigned index, unsigned long* value, char* type, char* name, char* module_name,
                       int* exported);
}
