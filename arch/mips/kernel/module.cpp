// The MIPS steps of loading a module: REL relocations (with each HI16 held
// until the LO16 that completes its address), the module's bus-error table,
// and the platform's hook over the sections.
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/extable.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

struct hi16_pending {
    hi16_pending* next;
    u32* addr;
    u32 value;
};

// The platform's hook over a module's sections; nothing sets it here.
using module_frob_fn = int (*)(elf32_hdr*, elf32_shdr*, char*, module*);
constinit module_frob_fn module_frob_sections = nullptr;

namespace {

constinit LIST_HEAD(dbe_list);
constinit DEFINE_SPINLOCK(dbe_lock);  // guards: dbe_list (taken from the bus-error handler)

enum : u32 { R_MIPS_NONE = 0, R_MIPS_32 = 2, R_MIPS_26 = 4, R_MIPS_HI16 = 5, R_MIPS_LO16 = 6 };

using reloc_handler = int (*)(module* mod, u32* location, u32 v);

int apply_r_mips_none(module*, u32*, u32) { return 0; }

int apply_r_mips_32_rel(module*, u32* location, u32 v) {
    *location += v;
    return 0;
}

int apply_r_mips_26_rel(module* mod, u32* location, u32 v) {
    if (v % 4) {
        pr_err("module %s: dangerous R_MIPS_26 REL relocation\n", mod->name);
        return -ENOEXEC;
    }
    if ((v & 0xf0000000) != ((reinterpret_cast<unsigned long>(location) + 4) & 0xf0000000)) {
        pr_err("module %s: relocation overflow\n", mod->name);
        return -ENOEXEC;
    }
    *location = (*location & ~0x03ffffffu) | ((*location + (v >> 2)) & 0x03ffffff);
    return 0;
}

int apply_r_mips_hi16_rel(module* mod, u32* location, u32 v) {
    auto* n = static_cast<hi16_pending*>(kmalloc(sizeof(hi16_pending), gfp_kernel));
    if (!n) return -ENOMEM;
    n->addr = location;
    n->value = v;
    n->next = mod->arch_data.pending_hi16_list;
    mod->arch_data.pending_hi16_list = n;
    return 0;
}

void free_pending(module* mod) {
    hi16_pending* l = mod->arch_data.pending_hi16_list;
    while (l) {
        hi16_pending* next = l->next;
        kfree(l);
        l = next;
    }
    mod->arch_data.pending_hi16_list = nullptr;
}

int apply_r_mips_lo16_rel(module* mod, u32* location, u32 v) {
    u32 vallo = v + static_cast<u32>(static_cast<s16>(*location & 0xffff));
    for (hi16_pending* l = mod->arch_data.pending_hi16_list; l;) {
        if (v != l->value) {
            free_pending(mod);
            pr_err("module %s: dangerous R_MIPS_LO16 REL relocation\n", mod->name);
            return -ENOEXEC;
        }
        // The high half carries bit 15 of the sum: the low half is signed.
        u32 val = ((*l->addr & 0xffff) << 16) + vallo;
        val = ((val >> 16) + ((val & 0x8000) != 0)) & 0xffff;
        *l->addr = (*l->addr & ~0xffffu) | val;
        hi16_pending* next = l->next;
        kfree(l);
        l = next;
        mod->arch_data.pending_hi16_list = l;
    }
    *location = (*location & ~0xffffu) | (vallo & 0xffff);
    return 0;
}

constexpr reloc_handler reloc_handlers_rel[] = {
    apply_r_mips_none, nullptr, apply_r_mips_32_rel, nullptr, apply_r_mips_26_rel, apply_r_mips_hi16_rel,
    apply_r_mips_lo16_rel,
};

}  // namespace

int module_frob_arch_sections(elf32_hdr* hdr, elf32_shdr* sechdrs, char* secstrings, module* mod) {
    if (module_frob_sections) {
        int err = module_frob_sections(hdr, sechdrs, secstrings, mod);
        if (err < 0) return err;
    }
    return 0;
}

int apply_relocate(elf32_shdr* sechdrs, const char* strtab, unsigned symindex, unsigned relsec, module* mod) {
    const elf32_shdr* rs = &sechdrs[relsec];
    const elf32_shdr* target = &sechdrs[rs->sh_info];
    const auto* rel = reinterpret_cast<const elf32_rel*>(rs->sh_addr);
    const auto* syms = reinterpret_cast<const elf32_sym*>(sechdrs[symindex].sh_addr);
    const unsigned nsyms = sechdrs[symindex].sh_size / sizeof(elf32_sym);
    mod->arch_data.pending_hi16_list = nullptr;
    for (unsigned i = 0; i < rs->sh_size / sizeof(elf32_rel); i++) {
        // Every patched word lies inside the section the relocations are for.
        if (target->sh_size < 4 || rel[i].r_offset > target->sh_size - 4 || (rel[i].r_offset & 3)) {
            pr_err("module %s: relocation %u of section %u out of range\n", mod->name, i, relsec);
            free_pending(mod);
            return -ENOEXEC;
        }
        u32* location = reinterpret_cast<u32*>(target->sh_addr + rel[i].r_offset);
        unsigned symidx = rel[i].r_info >> 8;
        u32 type = rel[i].r_info & 0xff;
        if (symidx >= nsyms) {
            pr_err("module %s: relocation %u names symbol %u of %u\n", mod->name, i, symidx, nsyms);
            free_pending(mod);
            return -ENOEXEC;
        }
        const elf32_sym* sym = &syms[symidx];
        if (IS_ERR_VALUE(static_cast<unsigned long>(sym->st_value))) {
            if (elf32_st_bind(sym->st_info) == STB_WEAK) continue;
            pr_warn("%s: Unknown symbol %s\n", mod->name, strtab + sym->st_name);
            free_pending(mod);
            return -ENOENT;
        }
        if (type >= ARRAY_SIZE(reloc_handlers_rel) || !reloc_handlers_rel[type]) {
            pr_err("module %s: unsupported relocation type %u\n", mod->name, type);
            free_pending(mod);
            return -ENOEXEC;
        }
        int err = reloc_handlers_rel[type](mod, location, sym->st_value);
        if (err) {
            free_pending(mod);
            return err;
        }
    }
    if (mod->arch_data.pending_hi16_list) {
        free_pending(mod);
        pr_err("module %s: HI16 relocation without LO16\n", mod->name);
        return -ENOEXEC;
    }
    return 0;
}

int module_finalize(const elf32_hdr* hdr, const elf32_shdr* sechdrs, module* mod) {
    INIT_LIST_HEAD(&mod->arch_data.bus_error_link);
    const elf32_shdr* names = &sechdrs[hdr->e_shstrndx];
    const char* secstrings = reinterpret_cast<const char*>(names->sh_addr);
    // The first "__dbe_table" counts; a module joins the list once.
    for (unsigned i = 1; i < hdr->e_shnum; i++) {
        if (sechdrs[i].sh_name >= names->sh_size) return -ENOEXEC;
        if (strcmp(secstrings + sechdrs[i].sh_name, "__dbe_table") != 0) continue;
        // Searched for the module's whole life: it must be loaded with the
        // module and hold whole rows.
        if (!(sechdrs[i].sh_flags & SHF_ALLOC) || sechdrs[i].sh_type == SHT_NOBITS ||
            sechdrs[i].sh_size % sizeof(ex_table_entry) || sechdrs[i].sh_addr % 4)
            return -ENOEXEC;
        mod->arch_data.bus_error_start = reinterpret_cast<const ex_table_entry*>(sechdrs[i].sh_addr);
        mod->arch_data.bus_error_end = reinterpret_cast<const ex_table_entry*>(sechdrs[i].sh_addr + sechdrs[i].sh_size);
        unsigned long flags;
        spin_lock_irqsave(&dbe_lock, flags);
        list_add(&mod->arch_data.bus_error_link, &dbe_list);
        spin_unlock_irqrestore(&dbe_lock, flags);
        break;
    }
    return 0;
}

void module_arch_cleanup(module* mod) {
    unsigned long flags;
    spin_lock_irqsave(&dbe_lock, flags);
    // Initialised (empty) by finalize, so this is safe for a module never linked.
    if (mod->arch_data.bus_error_link.next) list_del_init(&mod->arch_data.bus_error_link);
    spin_unlock_irqrestore(&dbe_lock, flags);
}

const ex_table_entry* search_module_dbetables(unsigned long addr) {
    const ex_table_entry* e = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&dbe_lock, flags);
    for (list_link* l = dbe_list.next; l != &dbe_list; l = l->next) {
        module* mod = container_of(l, module, arch_data.bus_error_link);
        if (mod->arch_data.bus_error_end <= mod->arch_data.bus_error_start) continue;
        e = search_extable(mod->arch_data.bus_error_start, mod->arch_data.bus_error_end - 1, addr);
        if (e) break;
    }
    spin_unlock_irqrestore(&dbe_lock, flags);
    return e;
}

// Module code and data: mapped kernel memory, executable.
void* module_alloc(unsigned long size) { return size ? vmalloc(size) : nullptr; }

void module_memfree(void* region) { vfree(region); }
