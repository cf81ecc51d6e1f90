// Module symbols for the kernel symbol table: the module and symbol that
// hold a code address, with the symbol's size and the offset in it.
#include <ulvek/errno.h>
#include <ulvek/kallsyms.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/preempt.h>
#include <ulvek/string.h>

namespace {

// Names the assembler gives to local labels and to mapping symbols.
bool is_mapping_symbol(const char* str) {
    if (str[0] == '.' && str[1] == 'L') return true;
    return str[0] == '$' && strchr("axtd", str[1]) && (str[2] == '\0' || str[2] == '.');
}

const char* get_ksymbol(module* mod, unsigned long addr, unsigned long* size, unsigned long* offset) {
    bool in_init = mod->init_region && addr >= reinterpret_cast<unsigned long>(mod->init_region) &&
                   addr < reinterpret_cast<unsigned long>(mod->init_region) + mod->init_bytes;
    unsigned long nextval = in_init ? reinterpret_cast<unsigned long>(mod->init_region) + mod->init_text_bytes
                                    : reinterpret_cast<unsigned long>(mod->core_region) + mod->core_text_bytes;
    unsigned best = 0;
    for (unsigned i = 1; i < mod->all_symbol_count; i++) {
        const elf32_sym* s = &mod->all_symbols[i];
        const char* name = mod->all_strings + s->st_name;
        if (s->st_shndx == SHN_UNDEF || !*name || is_mapping_symbol(name)) continue;
        if (s->st_value <= addr && s->st_value > mod->all_symbols[best].st_value) best = i;
        if (s->st_value > addr && s->st_value < nextval) nextval = s->st_value;
    }
    if (!best) return nullptr;
    if (size) *size = nextval - mod->all_symbols[best].st_value;
    if (offset) *offset = addr - mod->all_symbols[best].st_value;
    return mod->all_strings + mod->all_symbols[best].st_name;
}

}  // namespace

// The symbol of a module address, copied into namebuf (KSYM_NAME_LEN).
const char* module_address_lookup(unsigned long addr, unsigned long* size, unsigned long* offset, char** modname,
                                  char* namebuf) {
    const char* ret = nullptr;
    preempt_disable();
    module* mod = __module_address(addr);
    if (mod) {
        if (modname) *modname = mod->name;
        ret = get_ksymbol(mod, addr, size, offset);
    }
    if (ret) {
        strlcpy(namebuf, ret, KSYM_NAME_LEN);
        ret = namebuf;
    }
    preempt_enable();
    return ret;
}

// The index-th symbol over all modules in list order; ERANGE past the end.
int module_get_kallsym(unsigned index, unsigned long* value, char* type, char* name, char* module_name,
                       int* exported) {
    int ret = -ERANGE;
    preempt_disable();
    for (module* mod : list_entries<&module::list>(&modules)) {
        if (mod->load_state == MODULE_STATE_UNFORMED) continue;
        if (index >= mod->all_symbol_count) {
            index -= mod->all_symbol_count;
            continue;
        }
        const elf32_sym* s = &mod->all_symbols[index];
        *value = s->st_value;
        *type = static_cast<char>(s->st_info);
        strlcpy(name, mod->all_strings + s->st_name, KSYM_NAME_LEN);
        strlcpy(module_name, mod->name, MODULE_NAME_LEN);
        *exported = 0;
        for (unsigned i = 0; i < mod->export_count; i++)
            if (mod->exports[i].value == *value && strcmp(mod->exports[i].name, name) == 0) *exported = 1;
        ret = 0;
        break;
    }
    preempt_enable();
    return ret;
}
