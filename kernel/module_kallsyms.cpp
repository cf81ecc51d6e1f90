// Module symbols for the kernel symbol table: the module and symbol that
// hold a code address, with the symbol's size and the offset in it.
#include <ulvek/errno.h>
#include <ulvek/kallsyms.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/preempt.h>
#include <ulvek/string.h>

namespace {

// Names the assembler gives to local labels and to mapping symbols.
bool is_mapping_symbol(const char* str) {
    if (str[0] == '.' && str[1] == 'L') return true;
    return str[0] == '$' && str[1] && strchr("axtd", str[1]) && (str[2] == '\0' || str[2] == '.');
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
    for (module* mod : list_entries_rcu<&module::list>(&modules)) {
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

int lookup_module_symbol_name(unsigned long addr, char* symname) {
    int ret = -ERANGE;
    preempt_disable();
    if (module* mod = __module_address(addr)) {
        if (const char* name = get_ksymbol(mod, addr, nullptr, nullptr)) {
            strlcpy(symname, name, KSYM_NAME_LEN);
            ret = 0;
        }
    }
    preempt_enable();
    return ret;
}

int lookup_module_symbol_attrs(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname,
                               char* name) {
    int ret = -ERANGE;
    preempt_disable();
    if (module* mod = __module_address(addr)) {
        if (const char* sym = get_ksymbol(mod, addr, size, offset)) {
            if (modname) strlcpy(modname, mod->name, MODULE_NAME_LEN);
            if (name) strlcpy(name, sym, KSYM_NAME_LEN);
            ret = 0;
        }
    }
    preempt_enable();
    return ret;
}

namespace {

unsigned long mod_find_symname(module* mod, const char* name) {
    for (unsigned i = 0; i < mod->all_symbol_count; i++) {
        const elf32_sym* s = &mod->all_symbols[i];
        if (s->st_info != 'U' && strcmp(name, mod->all_strings + s->st_name) == 0) return s->st_value;
    }
    return 0;
}

}  // namespace

// "module:symbol" searches that module only; a plain name every module.
unsigned long module_kallsyms_lookup_name(const char* name) {
    unsigned long ret = 0;
    const char* colon = strchr(name, ':');
    preempt_disable();
    for (module* mod : list_entries_rcu<&module::list>(&modules)) {
        if (mod->load_state == MODULE_STATE_UNFORMED) continue;
        if (colon) {
            size_t n = size_t(colon - name);
            if (strncmp(mod->name, name, n) || mod->name[n]) continue;
            ret = mod_find_symname(mod, colon + 1);
            break;
        }
        if ((ret = mod_find_symname(mod, name))) break;
    }
    preempt_enable();
    return ret;
}

int module_kallsyms_on_each_symbol(kallsyms_symbol_fn fn, void* data) {
    // Under module_mutex: the walk calls out and may sleep, so no module
    // may go while it runs.
    mutex_lock(&module_mutex);
    int ret = 0;
    for (module* mod : list_entries<&module::list>(&modules)) {
        if (mod->load_state == MODULE_STATE_UNFORMED) continue;
        for (unsigned i = 0; i < mod->all_symbol_count && !ret; i++) {
            const elf32_sym* s = &mod->all_symbols[i];
            ret = fn(data, mod->all_strings + s->st_name, mod, s->st_value);
        }
        if (ret) break;
    }
    mutex_unlock(&module_mutex);
    return ret;
}
