// /proc/kcore: the kernel's memory as an ELF core file for debuggers. The
// header (ELF header, program headers, notes) is built at each read; memory
// follows at offsets that come from the kernel virtual addresses.
#include <asm/uaccess.h>
#include <ulvek/bootmem.h>
#include <ulvek/cred.h>
#include <ulvek/elf.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/ioport.h>
#include <ulvek/list.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "internal.h"

namespace {

enum kcore_kind : int { KCORE_TEXT, KCORE_VMALLOC, KCORE_RAM, KCORE_VMEMMAP, KCORE_OTHER };

struct kcore_area {
    list_link link;
    unsigned long addr;
    size_t size;
    kcore_kind kind;
};

constexpr u32 kKernelBase = 0x80000000u;  // offset 0 of memory: the direct map's start
constexpr u32 kVmallocStart = 0xe0000000u;
constexpr size_t kNoteHead = sizeof(elf32_note) + 8;  // the header and "CORE" padded
constexpr size_t kPrstatusSize = 256, kPrpsinfoSize = 128, kTaskNoteSize = 1432;
constexpr size_t kNotesSize = 3 * kNoteHead + kPrstatusSize + kPrpsinfoSize + kTaskNoteSize;
static_assert(kNotesSize == 1876);

constinit DEFINE_RWLOCK(kclist_lock);  // guards: kclist_head, kcore_need_update, the entry's size
LIST_HEAD(kclist_head);
bool kcore_need_update = true;
constinit kcore_area kcore_vmalloc{};
proc_dir_entry* proc_root_kcore;

void kclist_add(kcore_area* a, unsigned long addr, size_t size, kcore_kind kind) {
    a->addr = addr;
    a->size = size;
    a->kind = kind;
    write_lock(&kclist_lock);
    list_add_tail(&a->link, &kclist_head);
    write_unlock(&kclist_lock);
}

// Caller holds kclist_lock. nphdr counts the note header and one load
// header per area.
size_t header_size(int* nphdr) {
    int n = 1;
    for (kcore_area* a : list_entries<&kcore_area::link>(&kclist_head)) {
        (void)a;
        n++;
    }
    *nphdr = n;
    size_t size = sizeof(elf32_hdr) + (n + 2) * sizeof(elf32_phdr) + kNotesSize;
    return (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
}

// Caller holds kclist_lock.
loff_t file_size(size_t hdr) {
    u32 last = 0;
    for (kcore_area* a : list_entries<&kcore_area::link>(&kclist_head)) {
        u32 end = static_cast<u32>(a->addr + a->size - kKernelBase);
        if (end > last) last = end;
    }
    return last ? static_cast<loff_t>(hdr) + last : PAGE_SIZE;
}

u32 offset_of(unsigned long addr, size_t hdr) { return static_cast<u32>(addr - kKernelBase + hdr); }

// Writes a note's header and name; returns where its descriptor goes.
char* note_at(char* at, u32 type, size_t size) {
    elf32_note n = {5, static_cast<u32>(size), type};
    memcpy(at, &n, sizeof n);
    memcpy(at + sizeof n, "CORE", 5);
    return at + kNoteHead;
}

// Caller holds kclist_lock; buf is zeroed and hdr bytes long.
void build_header(char* buf, int nphdr, size_t hdr) {
    elf32_hdr* eh = reinterpret_cast<elf32_hdr*>(buf);
    memcpy(eh->e_ident, ELFMAG, SELFMAG);
    eh->e_ident[EI_CLASS] = ELFCLASS32;
    eh->e_ident[EI_DATA] = ELFDATA2LSB;
    eh->e_ident[6] = EV_CURRENT;
    eh->e_type = ET_CORE;
    eh->e_machine = EM_MIPS;
    eh->e_version = EV_CURRENT;
    eh->e_phoff = sizeof(elf32_hdr);
    eh->e_ehsize = sizeof(elf32_hdr);
    eh->e_phentsize = sizeof(elf32_phdr);
    eh->e_phnum = static_cast<u16>(nphdr);

    elf32_phdr* ph = reinterpret_cast<elf32_phdr*>(buf + sizeof(elf32_hdr));
    u32 notes_at = sizeof(elf32_hdr) + nphdr * sizeof(elf32_phdr);
    ph->p_type = PT_NOTE;
    ph->p_offset = notes_at;
    ph->p_filesz = kNotesSize;
    for (kcore_area* a : list_entries<&kcore_area::link>(&kclist_head)) {
        ++ph;
        ph->p_type = PT_LOAD;
        ph->p_offset = offset_of(a->addr, hdr);
        ph->p_vaddr = static_cast<u32>(a->addr);
        ph->p_filesz = ph->p_memsz = static_cast<u32>(a->size);
        ph->p_flags = PF_R | PF_W | PF_X;
        ph->p_align = PAGE_SIZE;
    }

    // Process status (empty), process information, the reader's task.
    char* at = buf + notes_at;
    note_at(at, 1, kPrstatusSize);
    at += kNoteHead + kPrstatusSize;
    char* info = note_at(at, NT_PRPSINFO, kPrpsinfoSize);
    info[1] = 'R';
    strlcpy(info + 32, "vmulvek", 16);
    strlcpy(info + 48, saved_command_line ? saved_command_line : "", 80);
    at += kNoteHead + kPrpsinfoSize;
    // The task record is cut or zero-padded to the note's fixed size.
    memcpy(note_at(at, 4, kTaskNoteSize), current, min(sizeof(task_struct), kTaskNoteSize));
}

struct ram_walk {
    list_link* list;
    int err;
};

// Only the directly mapped low memory is readable through its kernel
// address; RAM above it has no such address.
int add_ram_range(unsigned long pfn, unsigned long nr_pages, void* arg) {
    ram_walk* w = static_cast<ram_walk*>(arg);
    if (pfn >= max_low_pfn) return 0;
    nr_pages = min(nr_pages, max_low_pfn - pfn);
    kcore_area* a = static_cast<kcore_area*>(kmalloc(sizeof *a, gfp_kernel));
    if (!a) {
        w->err = -ENOMEM;
        return 1;
    }
    a->addr = kKernelBase + (pfn << PAGE_SHIFT);
    a->size = nr_pages << PAGE_SHIFT;
    a->kind = KCORE_RAM;
    list_add_tail(&a->link, w->list);
    return 0;
}

void kcore_update_ram() {
    LIST_HEAD(fresh);
    LIST_HEAD(garbage);
    ram_walk w = {&fresh, 0};
    unsigned long end = contig_page_data.node_first_frame + contig_page_data.node_spanned_frames;
    ignore_result(walk_system_ram_range(0, end, &w, add_ram_range));
    write_lock(&kclist_lock);
    if (!w.err && kcore_need_update) {
        for (kcore_area* a : list_entries_safe<&kcore_area::link>(&kclist_head))
            if (a->kind == KCORE_RAM || a->kind == KCORE_VMEMMAP) list_move_tail(&a->link, &garbage);
        list_splice_tail_init(&fresh, &kclist_head);
        kcore_need_update = false;
        int n;
        proc_set_size(proc_root_kcore, file_size(header_size(&n)));
    } else {
        list_splice_tail_init(&fresh, &garbage);
    }
    write_unlock(&kclist_lock);
    for (kcore_area* a : list_entries_safe<&kcore_area::link>(&garbage)) kfree(a);
}

int open_kcore(inode* i, file*) {
    if (!capable(CAP_SYS_RAWIO)) return -EPERM;
    if (kcore_need_update) kcore_update_ram();
    if (i_size_read(i) != proc_root_kcore->size) {
        mutex_lock(&i->i_mutex);
        i_size_write(i, proc_root_kcore->size);
        mutex_unlock(&i->i_mutex);
    }
    return 0;
}

ssize_t read_kcore(file*, char* buffer, size_t buflen, loff_t* fpos) {
    read_lock(&kclist_lock);
    int nphdr;
    size_t hdr = header_size(&nphdr);
    loff_t size = file_size(hdr);
    if (buflen == 0 || *fpos >= size) {
        read_unlock(&kclist_lock);
        return 0;
    }
    if (static_cast<loff_t>(buflen) > size - *fpos) buflen = static_cast<size_t>(size - *fpos);
    ssize_t acc = 0;
    if (*fpos < static_cast<loff_t>(hdr)) {
        char* elf = static_cast<char*>(kzalloc(hdr, gfp_atomic));
        if (!elf) {
            read_unlock(&kclist_lock);
            return -ENOMEM;
        }
        build_header(elf, nphdr, hdr);
        read_unlock(&kclist_lock);
        size_t n = min(buflen, static_cast<size_t>(hdr - *fpos));
        unsigned long left = copy_to_user(buffer, elf + *fpos, n);
        kfree(elf);
        if (left) return -EFAULT;
        buflen -= n;
        *fpos += n;
        buffer += n;
        acc += n;
        if (!buflen) return acc;
    } else {
        read_unlock(&kclist_lock);
    }

    unsigned long addr = static_cast<u32>(*fpos - hdr + kKernelBase);
    size_t piece = min<size_t>(buflen, PAGE_SIZE - (addr & (PAGE_SIZE - 1)));
    while (buflen) {
        kcore_kind kind = KCORE_OTHER;
        bool found = false;
        read_lock(&kclist_lock);
        for (kcore_area* a : list_entries<&kcore_area::link>(&kclist_head))
            if (addr >= a->addr && addr < a->addr + a->size) {
                kind = a->kind;
                found = true;
                break;
            }
        read_unlock(&kclist_lock);
        if (!found) {
            if (clear_user(buffer, piece)) return -EFAULT;
        } else if (kind == KCORE_VMALLOC) {
            char* bounce = static_cast<char*>(kzalloc(piece, gfp_kernel));
            if (!bounce) return -ENOMEM;
            vread(bounce, reinterpret_cast<const char*>(addr), piece);
            unsigned long left = copy_to_user(buffer, bounce, piece);
            kfree(bounce);
            if (left) return -EFAULT;
        } else {
            unsigned long left = copy_to_user(buffer, reinterpret_cast<const void*>(addr), piece);
            if (left && clear_user(buffer + piece - left, left)) return -EFAULT;
        }
        buflen -= piece;
        *fpos += piece;
        buffer += piece;
        acc += piece;
        addr += piece;
        piece = min<size_t>(buflen, PAGE_SIZE);
    }
    return acc;
}

const file_operations proc_kcore_operations = {.llseek = default_llseek, .read = read_kcore, .open = open_kcore};

int __init proc_kcore_init() {
    proc_root_kcore = proc_create("kcore", S_IRUSR, nullptr, &proc_kcore_operations);
    if (!proc_root_kcore) {
        pr_err("couldn't create /proc/kcore\n");
        return 0;
    }
    kclist_add(&kcore_vmalloc, kVmallocStart, vmalloc_area_end - kVmallocStart, KCORE_VMALLOC);
    kcore_update_ram();
    return 0;
}
fs_initcall(proc_kcore_init);

}  // namespace
