// Loadable modules: the module record, references on the module that owns
// code or data, and the macros a module's source uses.
//
// A module is a relocatable MIPS object. Its record is not allocated by the
// loader: it is the object's ".gnu.linkonce.this_module" section, which the
// module build fills in (name, init and exit functions) and the loader
// copies into the module's core region with the other sections.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/elf.h>
#include <ulvek/export.h>
#include <ulvek/extable.h>
#include <ulvek/init.h>
#include <ulvek/list.h>
#include <ulvek/moduleparam.h>

struct mutex;
struct notifier;

// load_state values (also the events of the module notifier chain).
enum module_state : int {
    MODULE_STATE_LIVE = 0,
    MODULE_STATE_COMING = 1,
    MODULE_STATE_GOING = 2,
    MODULE_STATE_UNFORMED = 3,  // being formed or freed: invisible to searches
};

// The vermagic string: modules whose string differs are refused.
#define ULVEK_VERMAGIC "4.0.1 SMP mod_unload modversions BMIPS 32BIT "

// ELF symbol and relocation records of module objects.
struct elf32_sym {
    u32 st_name;
    u32 st_value;
    u32 st_size;
    u8 st_info;
    u8 st_other;
    u16 st_shndx;
};
static_assert(sizeof(elf32_sym) == 16);

struct elf32_rel {
    u32 r_offset;
    u32 r_info;
};
static_assert(sizeof(elf32_rel) == 8);

constexpr u16 ET_REL = 1;
constexpr u32 SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4, SHT_NOTE = 7, SHT_NOBITS = 8,
              SHT_REL = 9;
constexpr u32 SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr u16 SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;
constexpr u8 STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
constexpr u8 STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3;
constexpr u8 elf32_st_bind(u8 info) { return info >> 4; }
constexpr u8 elf32_st_type(u8 info) { return info & 0xf; }

// A "__versions" entry: the CRC a module was built against for one import.
struct modversion_info {
    u32 crc;
    char name[MODULE_NAME_LEN];
};
static_assert(sizeof(modversion_info) == 64);

// The architecture's part of the record (relocation state, bus-error table).
struct hi16_pending;
struct mod_arch_specific {
    list_link bus_error_link;  // on the list of module bus-error tables
    const ex_table_entry* bus_error_start;
    const ex_table_entry* bus_error_end;
    hi16_pending* pending_hi16_list;  // HI16 relocations waiting for their LO16
};

// A module information file of /sys/module/<name>.
struct module;
struct module_info_attribute {
    module_attribute mattr;
    void (*setup)(module* mod, const char* value);
    bool (*test)(module* mod);  // file created only if true
    void (*free)(module* mod);
};

struct module_sect_attrs;
struct module_notes_attrs;

// A module this one uses, or one that uses it: holds a reference on `used`.
struct module_usage {
    list_link users_link;  // on used->users
    list_link uses_link;   // on user->uses
    module* user;
    module* used;
};

struct module {
    module_state load_state;
    list_link list;  // on `modules`, newest first
    char name[MODULE_NAME_LEN];
    module_kobject sysfs_node;
    module_info_attribute* info_attrs;
    const char* version;
    const char* srcversion;
    kobject* holders_kobj;

    // Exported symbols ("__ksymtab"), their CRCs ("__kcrctab").
    const exported_symbol* exports;
    const u32* export_crcs;
    unsigned export_count;

    kernel_param* params;
    unsigned param_count;

    unsigned extable_count;
    ex_table_entry* extable_entries;

    int (*init_fn)();

    void* init_region;
    void* core_region;
    unsigned init_bytes, core_bytes;
    unsigned init_text_bytes, core_text_bytes;
    unsigned init_ro_bytes, core_ro_bytes;

    mod_arch_specific arch_data;

    unsigned taint_bits;

    // Symbols for kallsyms: the whole table until init finished, then the
    // core copy (symbol 0 and the symbols of core text).
    elf32_sym* all_symbols;
    elf32_sym* core_symbols;
    unsigned all_symbol_count, core_symbol_count;
    char* all_strings;
    char* core_strings;

    module_sect_attrs* sections_group;
    module_notes_attrs* notes_group;

    char* arg_string;

    void* percpu_area;
    unsigned percpu_bytes;

    list_link users;  // module_usage of modules using this one
    list_link uses;   // module_usage of modules this one uses

    void (*exit_fn)();

    atomic_t ref_count;  // 1: loaded, no users; 0: being unloaded
};

extern "C" {
extern list_link modules;
extern mutex module_mutex;
extern int modules_disabled;

// The module of this name that is not being formed; caller holds module_mutex.
module* find_module(const char* name);
const exported_symbol* find_symbol(const char* name, module** owner, const u32** crc, bool warn);

void __module_get(module* mod);
bool try_module_get(module* mod);
void module_put(module* mod);
unsigned long module_refcount(module* mod);
__noreturn void __module_put_and_exit(module* mod, long code);
__must_check int ref_module(module* user, module* used);

void* __symbol_get(const char* name);
void __symbol_put(const char* name);
void symbol_put_addr(void* addr);

int register_module_notifier(notifier* nb);
int unregister_module_notifier(notifier* nb);

module* __module_address(unsigned long addr);
module* __module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
bool is_module_percpu_address(unsigned long addr);
const ex_table_entry* search_module_extables(unsigned long addr);
void print_modules();

// Loads the image (a kernel buffer the loader takes over and frees) with the
// user-space argument string uargs; 0, or the error.
__must_check int load_module(void* image, unsigned long len, const char* uargs, int flags);
// finit_module's flags.
constexpr int MODULE_INIT_IGNORE_MODVERSIONS = 1;
constexpr int MODULE_INIT_IGNORE_VERMAGIC = 2;

// The architecture's steps of a load (arch/mips/kernel/module.cpp).
__must_check int module_frob_arch_sections(elf32_hdr* hdr, elf32_shdr* sechdrs, char* secstrings, module* mod);
__must_check int apply_relocate(elf32_shdr* sechdrs, const char* strtab, unsigned symindex, unsigned relsec,
                                module* mod);
__must_check int module_finalize(const elf32_hdr* hdr, const elf32_shdr* sechdrs, module* mod);
void module_arch_cleanup(module* mod);
const ex_table_entry* search_module_dbetables(unsigned long addr);
void* module_alloc(unsigned long size);
void module_memfree(void* region);

// The layout fingerprint behind module_layout's CRC.
void module_layout(module* mod, modversion_info* ver, kernel_param* kp, exported_symbol* ks, u32* crc,
                   module_attribute* ma, module_info_attribute* mia, mod_arch_specific* arch);
}

// The CRC of module_layout: changes whenever the record or the types the
// loader shares with modules change.
consteval u32 module_layout_crc() {
    u32 sizes[] = {sizeof(module),         offsetof(module, name),        offsetof(module, sysfs_node),
                   offsetof(module, exports), offsetof(module, params),   offsetof(module, init_fn),
                   offsetof(module, arch_data), offsetof(module, exit_fn), offsetof(module, ref_count),
                   sizeof(kernel_param),   sizeof(param_ops),      sizeof(module_kobject),
                   sizeof(module_attribute), sizeof(module_info_attribute), sizeof(mod_arch_specific),
                   sizeof(exported_symbol), sizeof(modversion_info),       sizeof(kobject)};
    u32 crc = export_crc<decltype(&module_layout)>("module_layout");
    for (u32 v : sizes) crc = crc * 31u + v;
    return crc;
}

#ifdef ULVEK_MODULE
// Code built into a loadable module.
extern module __this_module;
#define THIS_MODULE (&__this_module)
#define module_init(fn) \
    extern "C" __init int init_module() { return fn(); }
#define module_exit(fn) \
    extern "C" void cleanup_module() { fn(); }
// A parameter of this module, shown under /sys/module/<module>/parameters;
// its type goes into the module's information for modinfo.
#define module_param_named(name, var, type, perm)                                              \
    MODULE_INFO(parmtype, #name ":" #type);                                                     \
    [[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param  \
        __param_##name = {#name, &param_ops_##type, perm, -1, 0, &(var)}
#define module_param(var, type, perm) module_param_named(var, var, type, perm)
// Named by line too: a tag may be given more than once (several aliases).
#define __MODINFO_ID(tag, line) __UNIQUE_ID_modinfo_##tag##line
#define __MODINFO_NAME(tag, line) __MODINFO_ID(tag, line)
#define MODULE_INFO(tag, info)                                                                  \
    [[gnu::used, gnu::section(".modinfo"), gnu::aligned(1)]] static const char                \
        __MODINFO_NAME(tag, __LINE__)[] = #tag "=" info
#else
#define THIS_MODULE (static_cast<module*>(nullptr))
#define module_init(fn) device_initcall(fn)
#define module_exit(fn)
#define MODULE_INFO(tag, info)
#endif
#define MODULE_VERSION(v) MODULE_INFO(version, v)
#define MODULE_LICENSE(l) MODULE_INFO(license, l)
#define MODULE_DESCRIPTION(d) MODULE_INFO(description, d)
#define MODULE_AUTHOR(a) MODULE_INFO(author, a)
#define MODULE_ALIAS(a) MODULE_INFO(alias, a)
// What a parameter means, as modinfo shows it ("parm:").
#define MODULE_PARM_DESC(name, desc) MODULE_INFO(parm, #name ":" desc)
