// What the module loader's files share: the load in progress, the sysfs
// directory's creation and removal, the freeing of a module.
#pragma once

#include <ulvek/module.h>
#include <ulvek/wait.h>

// The loader's working view of one object.
struct module_load_info {
    elf32_hdr* hdr;
    unsigned long len;
    elf32_shdr* sechdrs;
    char* secstrings;
    char* strtab;  // names of the symbol table's symbols
    unsigned long symoffs, stroffs;  // core copies of symbols and names in the core region
    struct {
        unsigned sym, str, mod, vers, info, pcpu;
    } index;
};

extern "C" {
extern waitqueue_head module_wq;
extern blocking_notifier_chain module_notify_list;
extern char last_unloaded_module[MODULE_NAME_LEN + 1];
}

// module_sysfs.cpp
__must_check int mod_sysfs_setup(module* mod, const module_load_info* info, kernel_param* kparam, unsigned num);
void mod_sysfs_teardown(module* mod);
void module_remove_modinfo_attrs(module* mod);
void module_free_modinfo(module* mod);
void module_setup_modinfo(module* mod, const module_load_info* info);
const char* module_get_modinfo(const module_load_info* info, const char* tag);
// The module's taint letters ("O", "F", "C") into buf; the count written.
size_t module_taint_letters(const module* mod, char* buf);

// module_refs.cpp
void free_module(module* mod);
void module_unload_free(module* mod);
