// /sys/module/<name> of a loaded module: information files, parameters,
// "holders" links of the modules that use it, section addresses and note
// contents; and the module's ".modinfo" tags.
#include <asm/page.h>
#include <ulvek/completion.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/mutex.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "module_internal.h"

// Module-wide files.
namespace {

// Writing an action name replays that event for the directory of built-in
// code; an unknown name is an error.
long store_builtin_uevent(module_attribute*, module_kobject* mk, const char* buf, size_t count) {
    kobject_action action;
    if (kobject_action_type(buf, count, &action)) return -EINVAL;
    int err = kobject_uevent(&mk->kobj, action);
    return err ? err : static_cast<long>(count);
}

// A loaded module's: an unknown action sends nothing; the write still consumes it.
long store_uevent(module_attribute*, module_kobject* mk, const char* buf, size_t count) {
    kobject_action action;
    if (kobject_action_type(buf, count, &action) == 0) ignore_result(kobject_uevent(&mk->kobj, action));
    return static_cast<long>(count);
}

}  // namespace

// The "uevent" file of the /sys/module directories of built-in code.
constinit module_attribute module_uevent = {{"uevent", 0200}, nullptr, store_builtin_uevent};

// ".modinfo": tag=value strings, possibly separated by runs of NUL bytes.
const char* module_get_modinfo(const module_load_info* info, const char* tag) {
    if (!info->index.info) return nullptr;
    const elf32_shdr* s = &info->sechdrs[info->index.info];
    const char* p = reinterpret_cast<const char*>(s->sh_addr);
    const char* end = p + s->sh_size;  // the last byte is a NUL (checked at load)
    size_t taglen = strlen(tag);
    while (p < end) {
        if (!*p) {
            p++;
            continue;
        }
        if (strncmp(p, tag, taglen) == 0 && p[taglen] == '=') return p + taglen + 1;
        p += strlen(p) + 1;
    }
    return nullptr;
}

size_t module_taint_letters(const module* mod, char* buf) {
    size_t l = 0;
    if (mod->taint_bits & (1u << TAINT_OOT_MODULE)) buf[l++] = 'O';
    if (mod->taint_bits & (1u << TAINT_FORCED_MODULE)) buf[l++] = 'F';
    if (mod->taint_bits & (1u << TAINT_CRAP)) buf[l++] = 'C';
    return l;
}

namespace {

module* mk_module(module_kobject* mk) { return mk->mod; }

const char*& version_field(module* mod, bool src) { return src ? mod->srcversion : mod->version; }

template <bool Src>
void setup_version(module* mod, const char* value) {
    version_field(mod, Src) = value ? kstrdup(value, gfp_kernel) : nullptr;
}
template <bool Src>
bool test_version(module* mod) {
    return version_field(mod, Src) != nullptr;
}
template <bool Src>
void free_version(module* mod) {
    kfree(version_field(mod, Src));
    version_field(mod, Src) = nullptr;
}
template <bool Src>
long show_version(module_attribute*, module_kobject* mk, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%s\n", version_field(mk_module(mk), Src));
}

long show_initstate(module_attribute*, module_kobject* mk, char* buf) {
    const char* state = "unknown";
    switch (mk_module(mk)->load_state) {
    case MODULE_STATE_LIVE: state = "live"; break;
    case MODULE_STATE_COMING: state = "coming"; break;
    case MODULE_STATE_GOING: state = "going"; break;
    default: break;
    }
    return sprintf(buf, "%s\n", state);
}

long show_coresize(module_attribute*, module_kobject* mk, char* buf) {
    return sprintf(buf, "%u\n", mk_module(mk)->core_bytes);
}

long show_initsize(module_attribute*, module_kobject* mk, char* buf) {
    return sprintf(buf, "%u\n", mk_module(mk)->init_bytes);
}

long show_taint(module_attribute*, module_kobject* mk, char* buf) {
    size_t l = module_taint_letters(mk_module(mk), buf);
    buf[l++] = '\n';
    buf[l] = '\0';
    return static_cast<long>(l);
}

long show_refcnt(module_attribute*, module_kobject* mk, char* buf) {
    return sprintf(buf, "%i\n", static_cast<int>(module_refcount(mk_module(mk))));
}

constinit module_info_attribute modinfo_attrs[] = {
    {{{"uevent", 0200}, nullptr, store_uevent}, nullptr, nullptr, nullptr},
    {{{"version", 0444}, show_version<false>, nullptr}, setup_version<false>, test_version<false>, free_version<false>},
    {{{"srcversion", 0444}, show_version<true>, nullptr}, setup_version<true>, test_version<true>, free_version<true>},
    {{{"initstate", 0444}, show_initstate, nullptr}, nullptr, nullptr, nullptr},
    {{{"coresize", 0444}, show_coresize, nullptr}, nullptr, nullptr, nullptr},
    {{{"initsize", 0444}, show_initsize, nullptr}, nullptr, nullptr, nullptr},
    {{{"taint", 0444}, show_taint, nullptr}, nullptr, nullptr, nullptr},
    {{{"refcnt", 0444}, show_refcnt, nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

void module_setup_modinfo(module* mod, const module_load_info* info) {
    for (module_info_attribute& a : modinfo_attrs)
        if (a.setup) a.setup(mod, module_get_modinfo(info, a.mattr.attr.name));
}

void module_free_modinfo(module* mod) {
    for (module_info_attribute& a : modinfo_attrs)
        if (a.free) a.free(mod);
}

void module_remove_modinfo_attrs(module* mod) {
    if (!mod->info_attrs) return;
    for (module_info_attribute* a = mod->info_attrs; a->mattr.attr.name; a++) {
        sysfs_remove_file(&mod->sysfs_node.kobj, &a->mattr.attr);
        if (a->free) a->free(mod);
    }
    kfree(mod->info_attrs);
    mod->info_attrs = nullptr;
}

namespace {

int module_add_modinfo_attrs(module* mod) {
    mod->info_attrs = static_cast<module_info_attribute*>(
        kzalloc(sizeof(module_info_attribute) * (ARRAY_SIZE(modinfo_attrs) + 1), gfp_kernel));
    if (!mod->info_attrs) return -ENOMEM;
    module_info_attribute* copy = mod->info_attrs;
    for (const module_info_attribute& a : modinfo_attrs) {
        if (a.test && !a.test(mod)) continue;
        *copy = a;
        if (int err = sysfs_create_file(&mod->sysfs_node.kobj, &copy->mattr.attr)) {
            copy->mattr.attr.name = nullptr;
            return err;
        }
        copy++;
    }
    return 0;
}

// --- "sections" and "notes" ---

}  // namespace

struct module_sect_attr {
    module_attribute mattr;
    char* name;
    unsigned long address;
};

struct module_sect_attrs {
    attribute_group grp;
    unsigned nsections;
    module_sect_attr attrs[];
};

struct module_notes_attrs {
    kobject* dir;
    unsigned notes;
    bin_attribute attrs[];
};

namespace {

long show_section(module_attribute* mattr, module_kobject*, char* buf) {
    auto* s = container_of(mattr, module_sect_attr, mattr);
    return sprintf(buf, "0x%pK\n", reinterpret_cast<void*>(s->address));
}

void free_sect_attrs(module_sect_attrs* sa) {
    for (unsigned i = 0; i < sa->nsections; i++) kfree(sa->attrs[i].name);
    kfree(sa->grp.attrs);
    kfree(sa);
}

bool counted_section(const elf32_shdr* s) { return (s->sh_flags & SHF_ALLOC) && s->sh_size; }

const char* sec_name(const module_load_info* info, unsigned i) {
    return info->secstrings + info->sechdrs[i].sh_name;  // checked when the object was
}

// A loaded section gets a file of its name; one without a name, or named
// like an earlier one, gets none (a directory cannot hold two).
bool listed_section(const module_load_info* info, unsigned i) {
    if (!counted_section(&info->sechdrs[i]) || !*sec_name(info, i)) return false;
    for (unsigned j = 0; j < i; j++)
        if (counted_section(&info->sechdrs[j]) && strcmp(sec_name(info, j), sec_name(info, i)) == 0) return false;
    return true;
}

void add_sect_attrs(module* mod, const module_load_info* info) {
    unsigned nloaded = 0;
    for (unsigned i = 0; i < info->hdr->e_shnum; i++)
        if (listed_section(info, i)) nloaded++;
    auto* sa = static_cast<module_sect_attrs*>(
        kzalloc(sizeof(module_sect_attrs) + nloaded * sizeof(module_sect_attr), gfp_kernel));
    if (!sa) return;
    sa->grp.name = "sections";
    sa->grp.attrs = static_cast<attribute**>(kzalloc((nloaded + 1) * sizeof(attribute*), gfp_kernel));
    if (!sa->grp.attrs) {
        kfree(sa);
        return;
    }
    for (unsigned i = 0; i < info->hdr->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        if (!listed_section(info, i)) continue;
        module_sect_attr* a = &sa->attrs[sa->nsections];
        a->address = s->sh_addr;
        a->name = kstrdup(sec_name(info, i), gfp_kernel);
        if (!a->name) {
            free_sect_attrs(sa);
            return;
        }
        a->mattr.attr.name = a->name;
        a->mattr.attr.mode = 0444;
        a->mattr.show = show_section;
        sa->grp.attrs[sa->nsections++] = &a->mattr.attr;
    }
    if (sysfs_create_group(&mod->sysfs_node.kobj, &sa->grp)) {
        free_sect_attrs(sa);
        return;
    }
    mod->sections_group = sa;
}

void remove_sect_attrs(module* mod) {
    if (!mod->sections_group) return;
    sysfs_remove_group(&mod->sysfs_node.kobj, &mod->sections_group->grp);
    free_sect_attrs(mod->sections_group);
    mod->sections_group = nullptr;
}

ssize_t read_note(file*, kobject*, bin_attribute* attr, char* buf, loff_t off, size_t count) {
    if (off >= static_cast<loff_t>(attr->size)) return 0;
    count = min(count, static_cast<size_t>(attr->size - off));
    memcpy(buf, static_cast<char*>(attr->priv) + off, count);
    return static_cast<ssize_t>(count);
}

void free_notes_attrs(module_notes_attrs* na, unsigned created) {
    if (na->dir) {
        for (unsigned i = 0; i < created; i++) sysfs_remove_bin_file(na->dir, &na->attrs[i]);
        kobject_put(na->dir);
    }
    kfree(na);
}

void add_notes_attrs(module* mod, const module_load_info* info) {
    if (!mod->sections_group) return;
    unsigned notes = 0;
    for (unsigned i = 0; i < info->hdr->e_shnum; i++)
        if (listed_section(info, i) && info->sechdrs[i].sh_type == SHT_NOTE) notes++;
    if (!notes) return;
    auto* na = static_cast<module_notes_attrs*>(
        kzalloc(sizeof(module_notes_attrs) + notes * sizeof(bin_attribute), gfp_kernel));
    if (!na) return;
    na->notes = notes;
    unsigned n = 0;
    const module_sect_attrs* sa = mod->sections_group;
    for (unsigned i = 0, loaded = 0; i < info->hdr->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        if (!listed_section(info, i)) continue;
        if (s->sh_type == SHT_NOTE) {
            bin_attribute* b = &na->attrs[n++];
            b->attr.name = sa->attrs[loaded].name;
            b->attr.mode = 0444;
            b->size = s->sh_size;
            b->priv = reinterpret_cast<void*>(s->sh_addr);
            b->read = read_note;
        }
        loaded++;
    }
    na->dir = kobject_create_and_add("notes", &mod->sysfs_node.kobj);
    if (!na->dir) {
        free_notes_attrs(na, 0);
        return;
    }
    for (unsigned i = 0; i < notes; i++) {
        if (sysfs_create_bin_file(na->dir, &na->attrs[i])) {
            free_notes_attrs(na, i);
            return;
        }
    }
    mod->notes_group = na;
}

void remove_notes_attrs(module* mod) {
    if (!mod->notes_group) return;
    free_notes_attrs(mod->notes_group, mod->notes_group->notes);
    mod->notes_group = nullptr;
}

// --- the directory ---

void add_usage_links(module* mod) {
    mutex_guard guard(&module_mutex);
    for (module_usage* u : list_entries<&module_usage::uses_link>(&mod->uses))
        ignore_result(sysfs_create_link(u->used->holders_kobj, &mod->sysfs_node.kobj, mod->name));
}

void del_usage_links(module* mod) {
    mutex_guard guard(&module_mutex);
    for (module_usage* u : list_entries<&module_usage::uses_link>(&mod->uses))
        sysfs_remove_link(u->used->holders_kobj, mod->name);
}

// Drops the directory's object and waits until it is really released.
void release_module_kobject(module* mod) {
    completion c;
    init_completion(&c);
    mod->sysfs_node.kobj_completion = &c;
    kobject_put(&mod->sysfs_node.kobj);
    wait_for_completion(&c);
}

}  // namespace

int mod_sysfs_setup(module* mod, const module_load_info* info, kernel_param* kparam, unsigned num) {
    if (!module_kset) {
        pr_err("%s: module sysfs not initialized\n", mod->name);
        return -EINVAL;
    }
    if (kobject* kobj = kset_find_obj(module_kset, mod->name)) {
        pr_err("%s: module is already loaded\n", mod->name);
        kobject_put(kobj);
        return -EINVAL;
    }
    module_kobject* mk = &mod->sysfs_node;
    mk->mod = mod;
    memset(&mk->kobj, 0, sizeof(mk->kobj));
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", mod->name);
    if (err) {
        release_module_kobject(mod);
        return err;
    }
    mod->holders_kobj = kobject_create_and_add("holders", &mk->kobj);
    if (!mod->holders_kobj) {
        release_module_kobject(mod);
        return -ENOMEM;
    }
    err = module_param_sysfs_setup(mk, kparam, num);
    if (!err) err = module_add_modinfo_attrs(mod);
    if (err) {
        module_remove_modinfo_attrs(mod);
        module_param_sysfs_remove(mk);
        kobject_put(mod->holders_kobj);
        release_module_kobject(mod);
        return err;
    }
    add_usage_links(mod);
    add_sect_attrs(mod, info);
    add_notes_attrs(mod, info);
    ignore_result(kobject_uevent(&mk->kobj, KOBJ_ADD));
    return 0;
}

void mod_sysfs_teardown(module* mod) {
    del_usage_links(mod);
    module_remove_modinfo_attrs(mod);
    module_param_sysfs_remove(&mod->sysfs_node);
    kobject_put(mod->holders_kobj);
    remove_notes_attrs(mod);
    remove_sect_attrs(mod);
    // The "drivers" folder a driver's registration made holds the module's
    // entry: it goes first, or the entry is never released.
    if (mod->sysfs_node.drivers_dir) {
        kobject_put(mod->sysfs_node.drivers_dir);
        mod->sysfs_node.drivers_dir = nullptr;
    }
    kobject_del(&mod->sysfs_node.kobj);
    release_module_kobject(mod);
}
