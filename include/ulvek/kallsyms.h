// The kernel symbol table: code addresses to names with offset and size.
#pragma once

#include <ulvek/types.h>

constexpr unsigned KSYM_NAME_LEN = 128;
// Name, "+0x", offset, "/0x", size, " [" module "]" and the NUL.
constexpr unsigned KSYM_SYMBOL_LEN = KSYM_NAME_LEN + 2 * (2 + 8 + 1) + 2 + 60 + 1;

struct module;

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
// Prints the sprint_symbol text of address through fmt (one %s).
void __print_symbol(const char* fmt, unsigned long address);
// The name (and attributes: size, offset, module name, empty for the
// image) of the symbol holding addr; -ERANGE when none does.
int lookup_symbol_name(unsigned long addr, char* symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname, char* name);
// Every image symbol in table order, then every module's; a non-zero
// return of fn ends the walk and is returned.
using kallsyms_symbol_fn = int (*)(void* data, const char* name, module* mod, unsigned long addr);
int kallsyms_on_each_symbol(kallsyms_symbol_fn fn, void* data);
// The symbol of an address in a loaded module (kernel/module_kallsyms.cpp).
const char* module_address_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset,
                                  char** modname, char* namebuf);
// The index-th symbol of all loaded modules (list order); -ERANGE past the end.
int module_get_kallsym(unsigned index, unsigned long* value, char* type, char* name, char* module_name,
                       int* exported);
int lookup_module_symbol_name(unsigned long addr, char* symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname,
                               char* name);
// "module:symbol" looks in that module only; undefined symbols never match.
unsigned long module_kallsyms_lookup_name(const char* name);
int module_kallsyms_on_each_symbol(kallsyms_symbol_fn fn, void* data);
}
