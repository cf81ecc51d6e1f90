// The module loader: checks a relocatable MIPS object handed in by user
// space, lays its sections out in a core and an init region, resolves its
// imports against the exported-symbol tables with their version CRCs,
// relocates it, parses its parameters, creates /sys/module/<name> and runs
// its init function.
//
// Every offset, index and size in the object is checked against the image
// before it is used: a malformed object is refused with ENOEXEC and never
// makes the loader read or write outside the image or the module's regions.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/async.h>
#include <ulvek/capability.h>
#include <ulvek/cpumask.h>
#include <ulvek/cred.h>
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kallsyms.h>
#include <ulvek/kernel.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/panic.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/range.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "module_internal.h"

extern "C" char __start_rodata[], __end_rodata[];

constinit list_link modules = LIST_HEAD_INIT(modules);
constinit DEFINE_MUTEX(module_mutex);  // guards: modules, load states, usage lists
constinit DECLARE_WAIT_QUEUE_HEAD(module_wq);
constinit blocking_notifier_chain module_notify_list = BLOCKING_NOTIFIER_INIT(module_notify_list);
constinit int modules_disabled;
const char vermagic[] = ULVEK_VERMAGIC;

namespace {

// Lowest and highest address of any region ever given to a module: a cheap
// first test for the address queries.
constinit unsigned long module_addr_min = ~0ul;
constinit unsigned long module_addr_max = 0;

constexpr unsigned long INIT_OFFSET_MASK = 0x80000000ul;
constexpr unsigned long UNPLACED = ~0ul;
constexpr long MAX_WAIT_FOR_OWNER = 30000;  // jiffies: 30 s

int nomodule_setup(char*) {
    modules_disabled = 1;
    return 1;
}
__setup("nomodule", nomodule_setup);

// Whether [off, off + size) lies within a buffer of len bytes.
bool within(unsigned long off, unsigned long size, unsigned long len) { return off <= len && size <= len - off; }

// A NUL-terminated string at off within a table of size bytes; null if not.
const char* table_string(const char* table, unsigned long size, unsigned long off) {
    if (off >= size || !memchr(table + off, '\0', size - off)) return nullptr;
    return table + off;
}

const char* section_name(const module_load_info* info, unsigned i) {
    const elf32_shdr* s = &info->sechdrs[info->hdr->e_shstrndx];
    const char* n = table_string(info->secstrings, s->sh_size, info->sechdrs[i].sh_name);
    return n ? n : "";
}

// The first allocated section of that name, or 0.
unsigned find_sec(const module_load_info* info, const char* name) {
    for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        if ((s->sh_flags & SHF_ALLOC) && strcmp(section_name(info, i), name) == 0) return i;
    }
    return 0;
}

// A table section of the object: its address (after layout) and entry count.
void* section_objs(const module_load_info* info, const char* name, size_t object_size, unsigned* num) {
    unsigned sec = find_sec(info, name);
    *num = sec ? info->sechdrs[sec].sh_size / object_size : 0;
    return sec ? reinterpret_cast<void*>(info->sechdrs[sec].sh_addr) : nullptr;
}

bool strstarts(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// --- symbol search ---

const exported_symbol* lookup_in_table(const exported_symbol* start, unsigned count, const char* name,
                                       unsigned* index) {
    unsigned lo = 0, hi = count;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        int c = strcmp(name, start[mid].name);
        if (c == 0) {
            *index = mid;
            return &start[mid];
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

}  // namespace

const exported_symbol* find_symbol(const char* name, module** owner, const u32** crc, bool) {
    unsigned idx;
    unsigned count = static_cast<unsigned>(__stop___ksymtab - __start___ksymtab);
    if (const exported_symbol* s = lookup_in_table(__start___ksymtab, count, name, &idx)) {
        if (owner) *owner = nullptr;
        if (crc) *crc = &__start___kcrctab[idx];
        return s;
    }
    for (module* mod : list_entries<&module::list>(&modules)) {
        if (mod->load_state == MODULE_STATE_UNFORMED) continue;
        if (const exported_symbol* s = lookup_in_table(mod->exports, mod->export_count, name, &idx)) {
            if (owner) *owner = mod;
            if (crc) *crc = mod->export_crcs ? &mod->export_crcs[idx] : nullptr;
            return s;
        }
    }
    return nullptr;
}

module* find_module(const char* name) {
    for (module* mod : list_entries<&module::list>(&modules))
        if (mod->load_state != MODULE_STATE_UNFORMED && strcmp(mod->name, name) == 0) return mod;
    return nullptr;
}

int register_module_notifier(notifier* nb) { return blocking_notifier_chain_register(&module_notify_list, nb); }

int unregister_module_notifier(notifier* nb) {
    return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

// The record layout the loader and modules share; its CRC is checked first.
void module_layout(module*, modversion_info*, kernel_param*, exported_symbol*, u32*, module_attribute*,
                   module_info_attribute*, mod_arch_specific*) {}
EXPORT_SYMBOL_CRC(module_layout, module_layout_crc());

// --- address queries ---

namespace {

bool within_region(unsigned long addr, const void* start, unsigned long size) {
    unsigned long s = reinterpret_cast<unsigned long>(start);
    return start && addr >= s && addr < s + size;
}

}  // namespace

module* __module_address(unsigned long addr) {
    if (addr < module_addr_min || addr > module_addr_max) return nullptr;
    for (module* mod : list_entries_rcu<&module::list>(&modules)) {
        if (mod->load_state == MODULE_STATE_UNFORMED) continue;
        if (within_region(addr, mod->core_region, mod->core_bytes) ||
            within_region(addr, mod->init_region, mod->init_bytes))
            return mod;
    }
    return nullptr;
}

module* __module_text_address(unsigned long addr) {
    module* mod = __module_address(addr);
    if (mod && !within_region(addr, mod->core_region, mod->core_text_bytes) &&
        !within_region(addr, mod->init_region, mod->init_text_bytes))
        return nullptr;
    return mod;
}

bool is_module_address(unsigned long addr) { return __module_address(addr) != nullptr; }
bool is_module_text_address(unsigned long addr) { return __module_text_address(addr) != nullptr; }

bool is_module_percpu_address(unsigned long addr) {
    for (module* mod : list_entries_rcu<&module::list>(&modules)) {
        if (mod->load_state == MODULE_STATE_UNFORMED || !mod->percpu_bytes) continue;
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
            if (!cpu_possible(cpu)) continue;
            if (within_region(addr, per_cpu_ptr(static_cast<char*>(mod->percpu_area), cpu), mod->percpu_bytes))
                return true;
        }
    }
    return false;
}

const ex_table_entry* search_module_extables(unsigned long addr) {
    for (module* mod : list_entries_rcu<&module::list>(&modules)) {
        if (mod->load_state == MODULE_STATE_UNFORMED || !mod->extable_count) continue;
        const ex_table_entry* e =
            search_extable(mod->extable_entries, mod->extable_entries + mod->extable_count - 1, addr);
        if (e) return e;
    }
    return nullptr;
}

// --- loading ---

namespace {

void force_load(module* mod, const char* reason) {
    if (!test_taint(TAINT_FORCED_MODULE)) pr_warn("%s: %s: kernel tainted.\n", mod->name, reason);
    add_taint(TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
    mod->taint_bits |= 1u << TAINT_FORCED_MODULE;
}

// The "__versions" entries, when the object has a well-formed table.
const modversion_info* versions_of(const module_load_info* info, unsigned* num) {
    *num = 0;
    if (!info->index.vers) return nullptr;
    const elf32_shdr* s = &info->sechdrs[info->index.vers];
    *num = s->sh_size / sizeof(modversion_info);
    return reinterpret_cast<const modversion_info*>(s->sh_addr);
}

bool check_version(const module_load_info* info, const char* symname, module* mod, const u32* crc) {
    if (!crc) return true;
    unsigned num;
    const modversion_info* versions = versions_of(info, &num);
    if (!versions) {
        force_load(mod, symname);
        return true;
    }
    for (unsigned i = 0; i < num; i++) {
        // Names are checked for their terminator when the object is checked.
        if (strcmp(versions[i].name, symname) != 0) continue;
        if (versions[i].crc == *crc) return true;
        pr_warn("%s: disagrees about version of symbol %s\n", mod->name, symname);
        return false;
    }
    pr_warn("%s: no symbol version for %s\n", mod->name, symname);
    return false;
}

bool check_modstruct_version(const module_load_info* info, module* mod) {
    const u32* crc;
    // module_layout is the image's own export: it always exists.
    if (!find_symbol("module_layout", nullptr, &crc, true)) BUG();
    return check_version(info, "module_layout", mod, crc);
}

// Vermagic strings equal from their first blank on (the release aside).
bool same_magic(const char* amagic, const char* bmagic, bool has_crcs) {
    if (has_crcs) {
        amagic += strcspn(amagic, " ");
        bmagic += strcspn(bmagic, " ");
    }
    return strcmp(amagic, bmagic) == 0;
}

// --- checks of the object ---

int elf_header_check(const module_load_info* info) {
    const elf32_hdr* h = info->hdr;
    if (info->len < sizeof(elf32_hdr)) return -ENOEXEC;
    if (memcmp(h->e_ident, ELFMAG, SELFMAG) != 0 || h->e_ident[EI_CLASS] != ELFCLASS32 || h->e_type != ET_REL ||
        h->e_machine != EM_MIPS || (h->e_flags & (EF_MIPS_ABI2 | 0xe000)) || (h->e_flags & EF_MIPS_FP64) ||
        h->e_shentsize != sizeof(elf32_shdr))
        return -ENOEXEC;
    if (!h->e_shnum || !within(h->e_shoff, static_cast<unsigned long>(h->e_shnum) * sizeof(elf32_shdr), info->len))
        return -ENOEXEC;
    if (h->e_shstrndx == 0 || h->e_shstrndx >= h->e_shnum) return -ENOEXEC;
    // Tables are read in place, word by word.
    if (h->e_shoff % 4) return -ENOEXEC;
    return 0;
}

// No two sections share bytes of the file, nor a section with the ELF
// header or the section table. The loader writes into the section table and
// the tables it reads in place, and a relocation table that is also another
// section's contents (or another relocation table) would be applied as
// something the file never meant.
constexpr u32 SHT_NULL = 0;

int check_overlaps(const module_load_info* info) {
    const elf32_hdr* h = info->hdr;
    auto* r = static_cast<range*>(vmalloc((h->e_shnum + 1UL) * sizeof(range)));
    if (!r) return -ENOMEM;
    int n = 0;
    r[n++] = {0, sizeof(elf32_hdr)};
    r[n++] = {h->e_shoff, h->e_shoff + static_cast<u64>(h->e_shnum) * sizeof(elf32_shdr)};
    for (unsigned i = 1; i < h->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        if (s->sh_type == SHT_NOBITS || s->sh_type == SHT_NULL || !s->sh_size) continue;
        r[n++] = {s->sh_offset, static_cast<u64>(s->sh_offset) + s->sh_size};
    }
    sort_range(r, n);
    int err = 0;
    for (int i = 1; i < n && !err; i++)
        if (r[i].start < r[i - 1].end) err = -ENOEXEC;
    vfree(r);
    if (err) pr_err("Module sections overlap\n");
    return err;
}

// Sections lie inside the image; the tables the loader reads are whole.
int check_sections(module_load_info* info) {
    const elf32_hdr* h = info->hdr;
    for (unsigned i = 1; i < h->e_shnum; i++) {
        elf32_shdr* s = &info->sechdrs[i];
        if (s->sh_type != SHT_NOBITS && !within(s->sh_offset, s->sh_size, info->len)) {
            pr_err("Module len %lu truncated\n", info->len);
            return -ENOEXEC;
        }
        if (s->sh_addralign & (s->sh_addralign - 1)) return -ENOEXEC;
        if ((s->sh_type == SHT_SYMTAB || s->sh_type == SHT_REL || s->sh_type == SHT_RELA) && s->sh_offset % 4)
            return -ENOEXEC;
        s->sh_addr = reinterpret_cast<unsigned long>(info->hdr) + s->sh_offset;
    }
    const elf32_shdr* strsec = &info->sechdrs[h->e_shstrndx];
    if (strsec->sh_type == SHT_NOBITS || !strsec->sh_size || info->secstrings[strsec->sh_size - 1] != '\0')
        return -ENOEXEC;
    // Every name lies in the table (which ends in a NUL), so the
    // architecture's look-ups can read them as they stand.
    for (unsigned i = 1; i < h->e_shnum; i++)
        if (info->sechdrs[i].sh_name >= strsec->sh_size) return -ENOEXEC;
    return check_overlaps(info);
}

int check_symtab(module_load_info* info) {
    const elf32_hdr* h = info->hdr;
    const elf32_shdr* sym = &info->sechdrs[info->index.sym];
    if (sym->sh_link == 0 || sym->sh_link >= h->e_shnum) return -ENOEXEC;
    const elf32_shdr* str = &info->sechdrs[sym->sh_link];
    if (str->sh_type == SHT_NOBITS || !str->sh_size || sym->sh_size % sizeof(elf32_sym) ||
        info->strtab[str->sh_size - 1] != '\0')
        return -ENOEXEC;
    const auto* syms = reinterpret_cast<const elf32_sym*>(sym->sh_addr);
    for (unsigned i = 0; i < sym->sh_size / sizeof(elf32_sym); i++) {
        if (syms[i].st_name >= str->sh_size) return -ENOEXEC;
        // A symbol defined in a section lies in it (or just past its end,
        // as an end marker does); the relocations take its address.
        unsigned shndx = syms[i].st_shndx;
        if (shndx != SHN_UNDEF && shndx < SHN_LORESERVE &&
            (shndx >= h->e_shnum || syms[i].st_value > info->sechdrs[shndx].sh_size))
            return -ENOEXEC;
    }
    return 0;
}

// The record section, "__versions" and ".modinfo" are whole and terminated.
int check_tables(const module_load_info* info) {
    const elf32_shdr* m = &info->sechdrs[info->index.mod];
    if (m->sh_type == SHT_NOBITS || m->sh_size != sizeof(module) || m->sh_addralign < 4) return -ENOEXEC;
    const module* rec = reinterpret_cast<const module*>(m->sh_addr);
    if (!memchr(rec->name, '\0', sizeof(rec->name)) || !rec->name[0]) return -ENOEXEC;
    // The name is a line of /proc/modules and a directory in sysfs: no
    // blanks, control bytes or slashes.
    for (const char* c = rec->name; *c; c++)
        if (*c <= ' ' || *c > '~' || *c == '/') return -ENOEXEC;
    if (info->index.vers) {
        const elf32_shdr* v = &info->sechdrs[info->index.vers];
        if (v->sh_type == SHT_NOBITS || v->sh_size % sizeof(modversion_info) || v->sh_offset % 4) return -ENOEXEC;
        unsigned num;
        const modversion_info* versions = versions_of(info, &num);
        for (unsigned i = 0; i < num; i++)
            if (!memchr(versions[i].name, '\0', sizeof(versions[i].name))) return -ENOEXEC;
    }
    if (info->index.info) {
        const elf32_shdr* s = &info->sechdrs[info->index.info];
        if (s->sh_type == SHT_NOBITS || (s->sh_size && reinterpret_cast<const char*>(s->sh_addr)[s->sh_size - 1]))
            return -ENOEXEC;
    }
    return 0;
}

unsigned find_sec_any(const module_load_info* info, const char* name) {
    for (unsigned i = 1; i < info->hdr->e_shnum; i++)
        if (strcmp(section_name(info, i), name) == 0) return i;
    return 0;
}

// Steps 2 to 7 of a load: the section table, the tables found by name and
// the record as it sits in the image.
module* setup_load_info(module_load_info* info, int flags) {
    info->sechdrs = reinterpret_cast<elf32_shdr*>(reinterpret_cast<char*>(info->hdr) + info->hdr->e_shoff);
    info->sechdrs[0].sh_addr = 0;
    info->secstrings = reinterpret_cast<char*>(info->hdr) + info->sechdrs[info->hdr->e_shstrndx].sh_offset;
    if (int err = check_sections(info)) return static_cast<module*>(ERR_PTR(err));

    info->index.vers = (flags & MODULE_INIT_IGNORE_MODVERSIONS) ? 0 : find_sec_any(info, "__versions");
    info->index.info = find_sec_any(info, ".modinfo");
    if (unsigned v = find_sec_any(info, "__versions")) info->sechdrs[v].sh_flags &= ~SHF_ALLOC;
    if (info->index.info) info->sechdrs[info->index.info].sh_flags &= ~SHF_ALLOC;

    for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
        if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
            info->index.sym = i;
            break;
        }
    }
    info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
    if (!info->index.mod) {
        pr_warn("No module found in object\n");
        return static_cast<module*>(ERR_PTR(-ENOEXEC));
    }
    if (int err = check_tables(info)) return static_cast<module*>(ERR_PTR(err));
    module* mod = reinterpret_cast<module*>(info->sechdrs[info->index.mod].sh_addr);
    if (!info->index.sym) {
        pr_warn("%s: module has no symbols (stripped?)\n", mod->name);
        return static_cast<module*>(ERR_PTR(-ENOEXEC));
    }
    info->index.str = info->sechdrs[info->index.sym].sh_link;
    if (info->index.str >= info->hdr->e_shnum) return static_cast<module*>(ERR_PTR(-ENOEXEC));
    info->strtab = reinterpret_cast<char*>(info->sechdrs[info->index.str].sh_addr);
    if (int err = check_symtab(info)) return static_cast<module*>(ERR_PTR(err));
    info->index.pcpu = find_sec(info, ".data..percpu");
    return mod;
}

int check_modinfo(module* mod, const module_load_info* info, int flags) {
    const char* modmagic = module_get_modinfo(info, "vermagic");
    if (flags & MODULE_INIT_IGNORE_VERMAGIC) modmagic = nullptr;
    if (!modmagic) {
        force_load(mod, "bad vermagic");
    } else if (!same_magic(modmagic, vermagic, info->index.vers != 0)) {
        pr_err("%s: version magic '%s' should be '%s'\n", mod->name, modmagic, vermagic);
        return -ENOEXEC;
    }
    if (!module_get_modinfo(info, "intree")) {
        add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
        mod->taint_bits |= 1u << TAINT_OOT_MODULE;
    }
    if (module_get_modinfo(info, "staging")) {
        add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
        mod->taint_bits |= 1u << TAINT_CRAP;
        pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
                mod->name);
    }
    return 0;
}

// --- layout ---

unsigned long align_up(unsigned long v, unsigned long a) { return (v + a - 1) & ~(a - 1); }

// The widest line of the box's caches.
constexpr unsigned long kModuleCacheLine = 64;

// Places a section at the end of a region: its offset, or UNPLACED when the
// region would pass 2 GiB (the bit that marks the init region).
unsigned long get_offset(unsigned* size, const elf32_shdr* s) {
    unsigned long a = s->sh_addralign ? s->sh_addralign : 1;
    unsigned long off = align_up(*size, a);
    if (off < *size || off + s->sh_size < off || off + s->sh_size >= INIT_OFFSET_MASK) return UNPLACED;
    *size = off + s->sh_size;
    return off;
}

int layout_sections(module* mod, module_load_info* info) {
    static constexpr u32 masks[][2] = {
        {SHF_EXECINSTR | SHF_ALLOC, 0},
        {SHF_ALLOC, SHF_WRITE},
        {SHF_WRITE | SHF_ALLOC, 0},
        {SHF_ALLOC, 0},
    };
    const unsigned n = info->hdr->e_shnum;
    for (unsigned i = 0; i < n; i++) info->sechdrs[i].sh_entsize = UNPLACED;
    for (int init = 0; init < 2; init++) {
        unsigned* size = init ? &mod->init_bytes : &mod->core_bytes;
        for (unsigned m = 0; m < 4; m++) {
            for (unsigned i = 0; i < n; i++) {
                elf32_shdr* s = &info->sechdrs[i];
                if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
                    s->sh_entsize != UNPLACED || strstarts(section_name(info, i), ".init") != (init != 0))
                    continue;
                unsigned long off = get_offset(size, s);
                if (off == UNPLACED) return -ENOEXEC;
                s->sh_entsize = off | (init ? INIT_OFFSET_MASK : 0);
            }
            if (m == 0) {
                (init ? mod->init_text_bytes : mod->core_text_bytes) = *size;
                // Data written later (the module record, its variables) must
                // not share a cache line with code: a fetch from a line that
                // is dirty in the data cache reads stale memory.
                *size = static_cast<unsigned>(align_up(*size, kModuleCacheLine));
            }
            if (m == 1) (init ? mod->init_ro_bytes : mod->core_ro_bytes) = *size;
        }
    }
    return 0;
}

bool is_core_symbol(const elf32_sym* src, const elf32_shdr* sechdrs, unsigned shnum) {
    if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name) return false;
    const elf32_shdr* sec = &sechdrs[src->st_shndx];
    if (!(sec->sh_flags & SHF_ALLOC) || !(sec->sh_flags & SHF_EXECINSTR) || (sec->sh_entsize & INIT_OFFSET_MASK))
        return false;
    return true;
}

// The symbol table and its names go to the init region; the core keeps a
// copy of the symbols of core text.
int layout_symtab(module* mod, module_load_info* info) {
    elf32_shdr* symsect = &info->sechdrs[info->index.sym];
    elf32_shdr* strsect = &info->sechdrs[info->index.str];
    symsect->sh_flags |= SHF_ALLOC;
    unsigned long off = get_offset(&mod->init_bytes, symsect);
    if (off == UNPLACED) return -ENOEXEC;
    symsect->sh_entsize = off | INIT_OFFSET_MASK;

    const auto* src = reinterpret_cast<const elf32_sym*>(symsect->sh_addr);
    unsigned nsrc = symsect->sh_size / sizeof(elf32_sym);
    unsigned ndst = 0;
    unsigned long strsize = 0;
    for (unsigned i = 0; i < nsrc; i++) {
        if (i == 0 || is_core_symbol(&src[i], info->sechdrs, info->hdr->e_shnum)) {
            strsize += min(strlen(&info->strtab[src[i].st_name]), size_t{KSYM_NAME_LEN - 1}) + 1;
            ndst++;
        }
    }
    unsigned long a = symsect->sh_addralign ? symsect->sh_addralign : 1;
    info->symoffs = align_up(mod->core_bytes, a);
    info->stroffs = info->symoffs + ndst * sizeof(elf32_sym);
    unsigned long end = info->stroffs + strsize;
    if (end < info->symoffs || end >= INIT_OFFSET_MASK) return -ENOEXEC;
    mod->core_bytes = end;

    strsect->sh_flags |= SHF_ALLOC;
    off = get_offset(&mod->init_bytes, strsect);
    if (off == UNPLACED) return -ENOEXEC;
    strsect->sh_entsize = off | INIT_OFFSET_MASK;
    return 0;
}

void widen_module_bounds(void* region, unsigned long size) {
    mutex_guard guard(&module_mutex);
    unsigned long s = reinterpret_cast<unsigned long>(region);
    if (s < module_addr_min) module_addr_min = s;
    if (s + size > module_addr_max) module_addr_max = s + size;
}

// Allocates the regions and copies the sections in; the record moves to
// the core region.
module* move_module(module* mod, module_load_info* info) {
    void* core = module_alloc(mod->core_bytes);
    if (!core) return static_cast<module*>(ERR_PTR(-ENOMEM));
    widen_module_bounds(core, mod->core_bytes);
    memset(core, 0, mod->core_bytes);
    void* init = nullptr;
    if (mod->init_bytes) {
        init = module_alloc(mod->init_bytes);
        if (!init) {
            module_memfree(core);
            return static_cast<module*>(ERR_PTR(-ENOMEM));
        }
        widen_module_bounds(init, mod->init_bytes);
        memset(init, 0, mod->init_bytes);
    }
    for (unsigned i = 0; i < info->hdr->e_shnum; i++) {
        elf32_shdr* s = &info->sechdrs[i];
        if (!(s->sh_flags & SHF_ALLOC) || s->sh_entsize == UNPLACED) continue;
        char* dest = (s->sh_entsize & INIT_OFFSET_MASK)
                         ? static_cast<char*>(init) + (s->sh_entsize & ~INIT_OFFSET_MASK)
                         : static_cast<char*>(core) + s->sh_entsize;
        if (s->sh_type != SHT_NOBITS) memcpy(dest, reinterpret_cast<void*>(s->sh_addr), s->sh_size);
        s->sh_addr = reinterpret_cast<unsigned long>(dest);
    }
    mod = reinterpret_cast<module*>(info->sechdrs[info->index.mod].sh_addr);
    mod->core_region = core;
    mod->init_region = init;
    return mod;
}

void free_regions(module* mod) {
    if (mod->init_region) module_memfree(mod->init_region);
    // The record lives in the core region: read nothing of it afterwards.
    module_memfree(mod->core_region);
}

// --- publishing, symbols, relocation ---

bool finished_loading(const char* name) {
    mutex_guard guard(&module_mutex);
    module* mod = nullptr;
    for (module* m : list_entries<&module::list>(&modules))
        if (strcmp(m->name, name) == 0) mod = m;
    return !mod || mod->load_state == MODULE_STATE_LIVE || mod->load_state == MODULE_STATE_GOING;
}

int add_unformed_module(module* mod) {
    mod->load_state = MODULE_STATE_UNFORMED;
    for (;;) {
        mutex_lock(&module_mutex);
        module* old = nullptr;
        for (module* m : list_entries<&module::list>(&modules))
            if (strcmp(m->name, mod->name) == 0) old = m;
        if (!old) {
            // Readers walk `modules` with pre-emption off, without the mutex.
            list_add_rcu(&mod->list, &modules);
            mutex_unlock(&module_mutex);
            return 0;
        }
        if (old->load_state == MODULE_STATE_LIVE || old->load_state == MODULE_STATE_GOING) {
            mutex_unlock(&module_mutex);
            return -EEXIST;
        }
        mutex_unlock(&module_mutex);
        int err = wait_event_interruptible(module_wq, finished_loading(mod->name));
        if (err) return err;
    }
}

int percpu_modalloc(module* mod, module_load_info* info) {
    if (!info->index.pcpu) return 0;
    const elf32_shdr* pcpusec = &info->sechdrs[info->index.pcpu];
    if (!pcpusec->sh_size) return 0;
    unsigned long align = pcpusec->sh_addralign ? pcpusec->sh_addralign : 1;
    if (align > PAGE_SIZE) {
        pr_warn("%s: per-cpu alignment %li > %li\n", mod->name, static_cast<long>(align),
                static_cast<long>(PAGE_SIZE));
        align = PAGE_SIZE;
    }
    mod->percpu_area = __alloc_reserved_percpu(pcpusec->sh_size, align);
    if (!mod->percpu_area) {
        pr_warn("%s: Could not allocate %lu bytes percpu data\n", mod->name,
                static_cast<unsigned long>(pcpusec->sh_size));
        return -ENOMEM;
    }
    mod->percpu_bytes = pcpusec->sh_size;
    return 0;
}

// The word tables the loader and the kernel read in place must be aligned.
bool tables_aligned(const module_load_info* info) {
    static constexpr const char* tables[] = {"__param", "__ksymtab", "__kcrctab", "__ex_table", "__dbe_table"};
    for (const char* name : tables) {
        unsigned sec = find_sec(info, name);
        if (sec && info->sechdrs[sec].sh_addr % 4) return false;
    }
    return true;
}

void find_module_sections(module* mod, module_load_info* info) {
    mod->params = static_cast<kernel_param*>(section_objs(info, "__param", sizeof(kernel_param), &mod->param_count));
    mod->exports =
        static_cast<exported_symbol*>(section_objs(info, "__ksymtab", sizeof(exported_symbol), &mod->export_count));
    unsigned ncrcs;
    mod->export_crcs = static_cast<u32*>(section_objs(info, "__kcrctab", sizeof(u32), &ncrcs));
    // A CRC table that does not match the symbol table entry for entry is none.
    if (mod->export_crcs && ncrcs != mod->export_count) mod->export_crcs = nullptr;
    mod->extable_entries = static_cast<ex_table_entry*>(
        section_objs(info, "__ex_table", sizeof(ex_table_entry), &mod->extable_count));
    if (find_sec(info, "__obsparm")) pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
}

// Module names the messages use for an owner.
const char* owner_name(module* owner) { return owner ? owner->name : "kernel"; }

// Resolves one import: 0 and the value, or an error (EBUSY: owner still
// coming; ENOENT: not exported).
int resolve_symbol(module* mod, const module_load_info* info, const char* name, unsigned long* value,
                   char* ownername) {
    mutex_guard guard(&module_mutex);
    module* owner;
    const u32* crc;
    const exported_symbol* sym = find_symbol(name, &owner, &crc, true);
    if (!sym) return -ENOENT;
    strlcpy(ownername, owner_name(owner), MODULE_NAME_LEN);
    if (!check_version(info, name, mod, crc)) return -EINVAL;
    int err = ref_module(mod, owner);
    if (err) return err;
    *value = sym->value;
    return 0;
}

// Whether a module of that name is still running its init (lock-free walk).
bool owner_coming(const char* name) {
    for (module* m : list_entries_rcu<&module::list>(&modules))
        if (read_once(m->load_state) == MODULE_STATE_COMING && strcmp(m->name, name) == 0) return true;
    return false;
}

// Sleeps until the owner leaves COMING, a signal or the timeout: time left.
long wait_for_owner(long timeout, const char* owner) {
    DEFINE_WAIT(w);
    long intr = prepare_to_wait_event(&module_wq, &w, TASK_INTERRUPTIBLE);
    if (!intr && owner_coming(owner)) timeout = schedule_timeout(timeout);
    finish_wait(&module_wq, &w);
    return intr ? 0 : max(timeout, 1l);
}

int resolve_symbol_wait(module* mod, const module_load_info* info, const char* name, unsigned long* value) {
    char owner[MODULE_NAME_LEN];
    int err;
    unsigned long deadline = jiffies + MAX_WAIT_FOR_OWNER;
    while ((err = resolve_symbol(mod, info, name, value, owner)) == -EBUSY) {
        long left = static_cast<long>(deadline - jiffies);
        if (signal_pending(current) || left <= 0) break;
        wait_for_owner(left, owner);
    }
    if (err == -EBUSY) pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
    return err;
}

}  // namespace

namespace {

// Step 22: every symbol gets its final value; every unknown one is reported
// before the load fails.
int simplify_symbols(module* mod, const module_load_info* info) {
    const elf32_shdr* symsec = &info->sechdrs[info->index.sym];
    auto* sym = reinterpret_cast<elf32_sym*>(symsec->sh_addr);
    const unsigned shnum = info->hdr->e_shnum;
    int ret = 0;
    for (unsigned i = 1; i < symsec->sh_size / sizeof(elf32_sym); i++) {
        const char* name = info->strtab + sym[i].st_name;
        switch (sym[i].st_shndx) {
        case SHN_COMMON:
            if (strstarts(name, "__gnu_lto")) break;
            pr_warn("%s: please compile with -fno-common\n", mod->name);
            ret = -ENOEXEC;
            break;
        case SHN_ABS:
            break;
        case SHN_UNDEF: {
            unsigned long value;
            int err = resolve_symbol_wait(mod, info, name, &value);
            if (!err) {
                sym[i].st_value = value;
                break;
            }
            if (err == -ENOENT && elf32_st_bind(sym[i].st_info) == STB_WEAK) break;
            pr_warn("%s: Unknown symbol %s (err %li)\n", mod->name, name, err == -ENOENT ? 0l : long{err});
            ret = err;
            break;
        }
        default:
            if (sym[i].st_shndx >= shnum) {
                pr_warn("%s: symbol %s in section %u of %u\n", mod->name, name, sym[i].st_shndx, shnum);
                ret = -ENOEXEC;
                break;
            }
            if (sym[i].st_shndx == info->index.pcpu && info->index.pcpu)
                sym[i].st_value += reinterpret_cast<unsigned long>(mod->percpu_area);
            else
                sym[i].st_value += info->sechdrs[sym[i].st_shndx].sh_addr;
            break;
        }
    }
    return ret;
}

// Whether a relocation may take the symbol's value: one the module defines
// must lie in a section the module keeps (or in its per-CPU data). Any other
// section's address is the image's, which is freed once the load is over,
// and the symbol and name tables are the loader's own.
bool symbol_loaded(const module_load_info* info, const elf32_sym* sym) {
    unsigned shndx = sym->st_shndx;
    // Undefined symbols were resolved, absolute ones are values; the other
    // reserved indices were refused with the symbols.
    if (shndx == SHN_UNDEF || shndx >= SHN_LORESERVE) return true;
    if (info->index.pcpu && shndx == info->index.pcpu) return true;
    if (shndx == info->index.sym || shndx == info->index.str) return false;
    const elf32_shdr* s = &info->sechdrs[shndx];
    return (s->sh_flags & SHF_ALLOC) && s->sh_entsize != UNPLACED;
}

// The words of the record a relocation may patch: those the module build
// fills in with addresses. The loader owns the rest, and the record is
// already on the module list.
bool record_word(u32 offset) { return offset == offsetof(module, init_fn) || offset == offsetof(module, exit_fn); }

int check_relocation_table(module* mod, const module_load_info* info, unsigned i, unsigned long* targets) {
    const elf32_shdr* s = &info->sechdrs[i];
    unsigned target = s->sh_info;
    // A table for a section the file lacks is malformed; skipping it
    // would leave the code it was meant for unrelocated.
    if (target >= info->hdr->e_shnum) {
        pr_warn("%s: relocation section %u for section %u of %u\n", mod->name, i, target, info->hdr->e_shnum);
        return -ENOEXEC;
    }
    // Relocations patch a section's contents: a table aimed at the file's
    // own tables (its section names, symbols or relocations) is malformed,
    // even where it would be skipped, as it stands in for the table of the
    // section it should patch.
    u32 ttype = info->sechdrs[target].sh_type;
    if (target == 0 || ttype == SHT_NULL || ttype == SHT_STRTAB || ttype == SHT_SYMTAB || ttype == SHT_REL ||
        ttype == SHT_RELA) {
        pr_warn("%s: relocation section %u for section %u of type %u\n", mod->name, i, target, ttype);
        return -ENOEXEC;
    }
    // One table per section: a second is some other section's, moved.
    unsigned long bit = 1ul << (target % BITS_PER_LONG);
    if (targets[target / BITS_PER_LONG] & bit) {
        pr_warn("%s: second relocation section %u for section %u\n", mod->name, i, target);
        return -ENOEXEC;
    }
    targets[target / BITS_PER_LONG] |= bit;
    if (!(info->sechdrs[target].sh_flags & SHF_ALLOC)) return 0;
    if (s->sh_type == SHT_RELA) return -ENOEXEC;
    // The relocations and their symbols must be the ones checked above.
    if (s->sh_link != info->index.sym || s->sh_size % sizeof(elf32_rel) ||
        info->sechdrs[target].sh_type == SHT_NOBITS) {
        pr_warn("%s: bad relocation section %u\n", mod->name, i);
        return -ENOEXEC;
    }
    const auto* rel = reinterpret_cast<const elf32_rel*>(s->sh_addr);
    const auto* syms = reinterpret_cast<const elf32_sym*>(info->sechdrs[info->index.sym].sh_addr);
    const unsigned nsyms = info->sechdrs[info->index.sym].sh_size / sizeof(elf32_sym);
    for (unsigned r = 0; r < s->sh_size / sizeof(elf32_rel); r++) {
        unsigned symidx = rel[r].r_info >> 8;
        if (symidx >= nsyms || !symbol_loaded(info, &syms[symidx])) {
            pr_warn("%s: relocation %u of section %u uses symbol %u, not in the module\n", mod->name, r, i, symidx);
            return -ENOEXEC;
        }
        if (target == info->index.mod && !record_word(rel[r].r_offset)) {
            pr_warn("%s: relocation %u of section %u patches the module record at %#x\n", mod->name, r, i,
                    rel[r].r_offset);
            return -ENOEXEC;
        }
    }
    return 0;
}

// Every table is checked before any is applied: a refused load unlinks the
// record, so nothing may have patched it yet.
int check_relocations(module* mod, const module_load_info* info) {
    const unsigned n = info->hdr->e_shnum;
    auto* targets = static_cast<unsigned long*>(kcalloc(BITS_TO_LONGS(n), sizeof(unsigned long), gfp_kernel));
    if (!targets) return -ENOMEM;
    int err = 0;
    for (unsigned i = 1; i < n && !err; i++) {
        u32 type = info->sechdrs[i].sh_type;
        if (type == SHT_REL || type == SHT_RELA) err = check_relocation_table(mod, info, i, targets);
    }
    kfree(targets);
    return err;
}

int apply_relocations(module* mod, const module_load_info* info) {
    if (int err = check_relocations(mod, info)) return err;
    for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        if (s->sh_type != SHT_REL || !(info->sechdrs[s->sh_info].sh_flags & SHF_ALLOC)) continue;
        int err = apply_relocate(info->sechdrs, info->strtab, info->index.sym, i, mod);
        if (err < 0) return err;
    }
    return 0;
}

// A name the module's tables point at, once relocated, lies in its core
// region and ends there: export names are compared under module_mutex for
// the module's whole life, parameter names when its parameters are parsed,
// given files and torn down.
bool core_string(const module* mod, const char* s) {
    unsigned long a = reinterpret_cast<unsigned long>(s);
    unsigned long start = reinterpret_cast<unsigned long>(mod->core_region), end = start + mod->core_bytes;
    return a >= start && a < end && memchr(s, '\0', end - a);
}

// A parameter's operations are a whole table of the kernel's or of the
// module's own: the loader calls them to set the parameter, its file calls
// them, and the unload calls their free.
bool param_ops_table(const module* mod, const param_ops* ops) {
    const unsigned long a = reinterpret_cast<unsigned long>(ops), n = sizeof(*ops);
    auto inside = [a, n](unsigned long start, unsigned long end) { return a >= start && a <= end && n <= end - a; };
    const unsigned long core = reinterpret_cast<unsigned long>(mod->core_region);
    return a % alignof(param_ops) == 0 &&
           (inside(reinterpret_cast<unsigned long>(__start_rodata), reinterpret_cast<unsigned long>(__end_rodata)) ||
            inside(core, core + mod->core_bytes));
}

int check_module_tables(const module* mod) {
    for (unsigned i = 0; i < mod->export_count; i++) {
        if (core_string(mod, mod->exports[i].name)) continue;
        pr_warn("%s: exported symbol %u has its name outside the module\n", mod->name, i);
        return -ENOEXEC;
    }
    for (unsigned i = 0; i < mod->param_count; i++) {
        if (!core_string(mod, mod->params[i].name)) {
            pr_warn("%s: parameter %u has its name outside the module\n", mod->name, i);
            return -ENOEXEC;
        }
        if (!param_ops_table(mod, mod->params[i].ops)) {
            pr_warn("%s: parameter %u has operations outside the kernel and the module\n", mod->name, i);
            return -ENOEXEC;
        }
    }
    return 0;
}

char elf_type(const elf32_sym* sym, const module_load_info* info) {
    const elf32_shdr* sechdrs = info->sechdrs;
    if (elf32_st_bind(sym->st_info) == STB_WEAK) return elf32_st_type(sym->st_info) == STT_OBJECT ? 'v' : 'w';
    if (sym->st_shndx == SHN_UNDEF) return 'U';
    if (sym->st_shndx == SHN_ABS) return 'a';
    if (sym->st_shndx >= SHN_LORESERVE || sym->st_shndx >= info->hdr->e_shnum) return '?';
    const elf32_shdr* sec = &sechdrs[sym->st_shndx];
    if (sec->sh_flags & SHF_EXECINSTR) return 't';
    if (sec->sh_flags & SHF_ALLOC) {
        if (sec->sh_type == SHT_NOBITS) return 'b';
        return (sec->sh_flags & SHF_WRITE) ? 'd' : 'r';
    }
    if (sec->sh_type == SHT_NOBITS) return 'b';
    if (strstarts(section_name(info, sym->st_shndx), ".debug")) return 'n';
    return '?';
}

// Symbols for kallsyms: the placed table, each symbol's st_info replaced by
// its type letter; the core copy keeps symbol 0 and those of core text.
void add_kallsyms(module* mod, const module_load_info* info) {
    const elf32_shdr* symsec = &info->sechdrs[info->index.sym];
    mod->all_symbols = reinterpret_cast<elf32_sym*>(symsec->sh_addr);
    mod->all_symbol_count = symsec->sh_size / sizeof(elf32_sym);
    mod->all_strings = reinterpret_cast<char*>(info->sechdrs[info->index.str].sh_addr);
    // The core test reads st_shndx, which the letters leave alone.
    for (unsigned i = 0; i < mod->all_symbol_count; i++) mod->all_symbols[i].st_info = elf_type(&mod->all_symbols[i], info);

    mod->core_symbols = reinterpret_cast<elf32_sym*>(static_cast<char*>(mod->core_region) + info->symoffs);
    mod->core_strings = static_cast<char*>(mod->core_region) + info->stroffs;
    char* s = mod->core_strings;
    unsigned ndst = 0;
    for (unsigned i = 0; i < mod->all_symbol_count; i++) {
        const elf32_sym* src = &mod->all_symbols[i];
        if (i != 0 && !is_core_symbol(src, info->sechdrs, info->hdr->e_shnum)) continue;
        mod->core_symbols[ndst] = *src;
        mod->core_symbols[ndst].st_name = static_cast<u32>(s - mod->core_strings);
        size_t len = min(strlen(mod->all_strings + src->st_name), size_t{KSYM_NAME_LEN - 1});
        memcpy(s, mod->all_strings + src->st_name, len);
        s[len] = '\0';
        s += len + 1;
        ndst++;
    }
    mod->core_symbol_count = ndst;
}

int post_relocation(module* mod, const module_load_info* info) {
    if (mod->extable_count)
        sort_extable(mod->extable_entries, mod->extable_entries + mod->extable_count);
    if (mod->percpu_bytes) {
        const void* from = reinterpret_cast<const void*>(info->sechdrs[info->index.pcpu].sh_addr);
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
            if (cpu_possible(cpu))
                memcpy(per_cpu_ptr(static_cast<char*>(mod->percpu_area), cpu), from, mod->percpu_bytes);
    }
    add_kallsyms(mod, info);
    return module_finalize(info->hdr, info->sechdrs, mod);
}

void flush_module_icache(const module* mod) {
    if (mod->init_region) {
        unsigned long s = reinterpret_cast<unsigned long>(mod->init_region);
        flush_icache_range(s, s + mod->init_bytes);
    }
    unsigned long s = reinterpret_cast<unsigned long>(mod->core_region);
    flush_icache_range(s, s + mod->core_bytes);
}

int verify_export_symbols(module* mod) {
    for (unsigned i = 0; i < mod->export_count; i++) {
        module* owner;
        if (find_symbol(mod->exports[i].name, &owner, nullptr, true)) {
            pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, mod->exports[i].name,
                   owner_name(owner));
            return -ENOEXEC;
        }
    }
    return 0;
}

int complete_formation(module* mod) {
    mutex_guard guard(&module_mutex);
    if (int err = verify_export_symbols(mod)) return err;
    mod->load_state = MODULE_STATE_COMING;
    return 0;
}

int unknown_module_param_cb(char* param, char* val, const char* modname) {
    if (strstr(param, "dyndbg")) {
        pr_warn("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
        return 0;
    }
    (void)val;
    pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
    return 0;
}

// The record that frees an init region after a grace period.
struct init_region_release {
    rcu_callback rcu;
    void* region;
};

void do_free_init(rcu_callback* head) {
    auto* r = container_of(head, init_region_release, rcu);
    module_memfree(r->region);
    kfree(r);
}

// Drops the init region's entries from the exception table.
void trim_init_extable(module* mod) {
    unsigned long s = reinterpret_cast<unsigned long>(mod->init_region);
    unsigned n = 0;
    for (unsigned i = 0; i < mod->extable_count; i++) {
        unsigned long a = mod->extable_entries[i].fault_addr;
        if (mod->init_region && a >= s && a < s + mod->init_bytes) continue;
        mod->extable_entries[n++] = mod->extable_entries[i];
    }
    mod->extable_count = n;
}

int do_init_module(module* mod) {
    auto* freeinit = static_cast<init_region_release*>(kmalloc(sizeof(init_region_release), gfp_kernel));
    int ret = freeinit ? 0 : -ENOMEM;
    if (freeinit) {
        freeinit->region = mod->init_region;
        // Only work this init queues is waited for below.
        current->flags &= ~PF_USED_ASYNC;
        if (mod->init_fn) ret = do_one_initcall(mod->init_fn);
    }
    if (ret < 0) {
        kfree(freeinit);
        mod->load_state = MODULE_STATE_GOING;
        synchronize_sched();
        module_put(mod);
        blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
        free_module(mod);
        wake_up_all(&module_wq);
        return ret;
    }
    if (ret > 0) {
        pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
                "%s: loading module anyway...\n",
                "do_init_module", mod->name, ret, "do_init_module");
        dump_stack();
    }
    mod->load_state = MODULE_STATE_LIVE;
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
    if (current->flags & PF_USED_ASYNC) async_synchronize_full();

    mutex_lock(&module_mutex);
    module_put(mod);
    trim_init_extable(mod);
    mod->all_symbols = mod->core_symbols;
    mod->all_symbol_count = mod->core_symbol_count;
    mod->all_strings = mod->core_strings;
    mod->init_region = nullptr;
    mod->init_bytes = mod->init_text_bytes = mod->init_ro_bytes = 0;
    if (freeinit->region)
        call_rcu_sched(&freeinit->rcu, do_free_init);
    else
        kfree(freeinit);
    mutex_unlock(&module_mutex);
    wake_up_all(&module_wq);
    return 0;
}

}  // namespace

// The whole load; the image buffer is the loader's and is freed here.
int load_module(void* image, unsigned long len, const char* uargs, int flags) {
    module_load_info info = {};
    info.hdr = static_cast<elf32_hdr*>(image);
    info.len = len;
    module* mod = nullptr;
    int err = elf_header_check(&info);
    if (err) goto free_copy;
    mod = setup_load_info(&info, flags);
    if (IS_ERR(mod)) {
        err = static_cast<int>(PTR_ERR(mod));
        goto free_copy;
    }
    if (!check_modstruct_version(&info, mod)) {
        err = -ENOEXEC;
        goto free_copy;
    }
    err = check_modinfo(mod, &info, flags);
    if (err) goto free_copy;
    err = module_frob_arch_sections(info.hdr, info.sechdrs, info.secstrings, mod);
    if (err < 0) goto free_copy;
    if (info.index.pcpu) info.sechdrs[info.index.pcpu].sh_flags &= ~SHF_ALLOC;
    // The copy in the image keeps the sizes it was laid out with. The
    // per-CPU area is the loader's: whatever the object put there is not
    // freed or copied to on the way out.
    mod->init_bytes = mod->core_bytes = 0;
    mod->percpu_area = nullptr;
    mod->percpu_bytes = 0;
    err = layout_sections(mod, &info);
    if (!err) err = layout_symtab(mod, &info);
    if (err) goto free_copy;
    mod = move_module(mod, &info);
    if (IS_ERR(mod)) {
        err = static_cast<int>(PTR_ERR(mod));
        goto free_copy;
    }

    err = add_unformed_module(mod);
    if (err) goto free_module;
    err = percpu_modalloc(mod, &info);
    if (err) goto unlink_mod;

    INIT_LIST_HEAD(&mod->users);
    INIT_LIST_HEAD(&mod->uses);
    atomic_set(&mod->ref_count, 2);  // the base reference and the one init holds

    if (!tables_aligned(&info)) {
        err = -ENOEXEC;
        goto unlink_mod;
    }
    find_module_sections(mod, &info);
    if (mod->export_count && !mod->export_crcs) force_load(mod, "no versions for exported symbols");
    module_setup_modinfo(mod, &info);

    err = simplify_symbols(mod, &info);
    if (err < 0) goto free_modinfo;
    err = apply_relocations(mod, &info);
    if (!err) err = check_module_tables(mod);
    if (err < 0) goto free_modinfo;
    err = post_relocation(mod, &info);
    if (err < 0) goto free_modinfo;
    flush_module_icache(mod);

    {
        char* args = strndup_user(uargs, ~0ul >> 1);
        if (IS_ERR(args)) {
            err = static_cast<int>(PTR_ERR(args));
            goto free_arch_cleanup;
        }
        mod->arg_string = args;
    }

    err = complete_formation(mod);
    if (err) goto ddebug_cleanup;
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);

    {
        char* after = parse_args(mod->name, mod->arg_string, mod->params, mod->param_count, -32768, 32767,
                                 unknown_module_param_cb);
        if (IS_ERR(after)) {
            err = static_cast<int>(PTR_ERR(after));
            goto bug_cleanup;
        }
        if (after) pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after);
    }

    err = mod_sysfs_setup(mod, &info, mod->params, mod->param_count);
    if (err < 0) goto bug_cleanup;

    vfree(info.hdr);
    return do_init_module(mod);

bug_cleanup:
ddebug_cleanup:
    synchronize_sched();
    kfree(mod->arg_string);
free_arch_cleanup:
    module_arch_cleanup(mod);
free_modinfo:
    module_free_modinfo(mod);
    module_unload_free(mod);
unlink_mod:
    mutex_lock(&module_mutex);
    list_del_rcu(&mod->list);  // lock-free walkers on it go on past it
    wake_up_all(&module_wq);
    mutex_unlock(&module_mutex);
    synchronize_sched();
    // Only once no lock-free walker can reach the record.
    if (mod->percpu_area) free_percpu(mod->percpu_area);
free_module:
    free_regions(mod);
free_copy:
    vfree(info.hdr);
    return err;
}

namespace {

int may_init_module() {
    if (!capable(CAP_SYS_MODULE) || modules_disabled) return -EPERM;
    return 0;
}

constexpr unsigned long COPY_CHUNK_SIZE = 65536;

}  // namespace

extern "C" long sys_init_module(void* umod, unsigned long len, const char* uargs) {
    if (int err = may_init_module()) return err;
    if (len < sizeof(elf32_hdr)) return -ENOEXEC;
    void* image = vmalloc(len);
    if (!image) return -ENOMEM;
    for (unsigned long done = 0; done < len;) {
        unsigned long n = min(len - done, COPY_CHUNK_SIZE);
        if (copy_from_user(static_cast<char*>(image) + done, static_cast<const char*>(umod) + done, n)) {
            vfree(image);
            return -EFAULT;
        }
        done += n;
        cond_resched();
    }
    return load_module(image, len, uargs, 0);
}

extern "C" long sys_finit_module(int fdnum, const char* uargs, int flags) {
    if (int err = may_init_module()) return err;
    if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC)) return -EINVAL;
    fd f = fdget(static_cast<unsigned>(fdnum));
    if (!f.f) return -ENOEXEC;
    stat_info st;
    long err = vfs_getattr(&f.f->f_path, &st);
    void* image = nullptr;
    unsigned long pos = 0;
    if (err) goto out;
    if (st.size > 0x7fffffff) {
        err = -EFBIG;
        goto out;
    }
    if (st.size == 0) {
        err = -EINVAL;
        goto out;
    }
    image = vmalloc(static_cast<unsigned long>(st.size));
    if (!image) {
        err = -ENOMEM;
        goto out;
    }
    while (pos < static_cast<unsigned long>(st.size)) {
        ssize_t n = kernel_read(f.f, pos, static_cast<char*>(image) + pos, static_cast<unsigned long>(st.size) - pos);
        if (n < 0) {
            vfree(image);
            err = n;
            goto out;
        }
        if (n == 0) break;
        pos += static_cast<unsigned long>(n);
    }
    fdput(f);
    if (pos < sizeof(elf32_hdr)) {
        vfree(image);
        return -ENOEXEC;
    }
    return load_module(image, pos, uargs, flags);
out:
    fdput(f);
    return err;
}
