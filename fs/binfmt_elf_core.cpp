// The ELF core file: a header, one note segment (process and per-thread
// records) and one loadable segment per memory area, then the memory that
// the process's core filter selects, written page by page.
#include <asm/cacheflush.h>
#include <asm/regset.h>
#include <asm/uaccess.h>
#include <ulvek/binfmts.h>
#include <ulvek/coredump.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/elf.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

namespace {

constexpr unsigned ELF_PRARGSZ = 80;
constexpr u32 ELF_EXEC_PAGESIZE = PAGE_SIZE;

struct core_timeval {
    s32 tv_sec, tv_usec;
};

struct elf_siginfo_rec {
    s32 si_signo, si_code, si_errno;
};

// Thread status note.
struct elf_prstatus {
    elf_siginfo_rec pr_info;
    s16 pr_cursig;
    u16 pad;
    u32 pr_sigpend, pr_sighold;
    s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    core_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
    u32 pr_reg[ELF_NGREG];
    s32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 256);
static_assert(__builtin_offsetof(elf_prstatus, pr_cursig) == 12);
static_assert(__builtin_offsetof(elf_prstatus, pr_reg) == 72);

// Process status note.
struct elf_prpsinfo {
    char pr_state, pr_sname, pr_zomb;
    s8 pr_nice;
    u32 pr_flag;
    u32 pr_uid, pr_gid;
    s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    char pr_fname[16];
    char pr_psargs[ELF_PRARGSZ];
};
static_assert(sizeof(elf_prpsinfo) == 128);

struct memelfnote {
    const char* name;
    u32 type;
    u32 datasz;
    const void* data;
};

u32 notesize(const memelfnote& n) {
    return sizeof(elf32_note) + ALIGN_UP(strlen(n.name) + 1, 4) + ALIGN_UP(n.datasz, 4);
}

bool writenote(const memelfnote& n, coredump_request* cprm) {
    elf32_note en = {static_cast<u32>(strlen(n.name) + 1), n.datasz, n.type};
    return dump_emit(cprm, &en, sizeof en) && dump_emit(cprm, n.name, en.n_namesz) && dump_align(cprm, 4) &&
           dump_emit(cprm, n.data, n.datasz) && dump_align(cprm, 4);
}

struct thread_core {
    thread_core* next;
    task_struct* task;
    elf_prstatus prstatus;
    u64 fpregs[ELF_NFPREG];
    memelfnote notes[2];  // status, floating point
    unsigned nnotes;
};

// What one dump collects before it writes.
struct core_notes {
    thread_core* threads;  // the dumper first
    elf_prpsinfo psinfo;
    u8 siginfo_user[sizeof(siginfo)];
    memelfnote psinfo_note, signote, auxv_note, files_note;
    bool have_files;
    void* files_data;
    u32 size;
};

void fill_time(core_timeval* tv, u32 ticks) {
    timeval t;
    jiffies_to_timeval(ticks, &t);
    tv->tv_sec = static_cast<s32>(t.tv_sec);
    tv->tv_usec = static_cast<s32>(t.tv_usec);
}

void fill_prstatus(elf_prstatus* s, task_struct* p, int signr) {
    s->pr_info.si_signo = s->pr_cursig = static_cast<s16>(signr);
    s->pr_sigpend = p->pending.signal.sig[0];
    s->pr_sighold = p->blocked.sig[0];
    rcu_read_lock();
    s->pr_ppid = task_tgid_vnr(rcu_dereference(p->real_parent));
    rcu_read_unlock();
    s->pr_pid = task_pid_vnr(p);
    s->pr_pgrp = task_pgrp_vnr(p);
    s->pr_sid = task_session_vnr(p);
    if (thread_group_leader(p)) {
        task_cputime t;
        thread_group_cputime(p, &t);
        fill_time(&s->pr_utime, t.utime);
        fill_time(&s->pr_stime, t.stime);
    } else {
        fill_time(&s->pr_utime, p->utime);
        fill_time(&s->pr_stime, p->stime);
    }
    fill_time(&s->pr_cutime, p->signal->cutime);
    fill_time(&s->pr_cstime, p->signal->cstime);
}

void fill_psinfo(elf_prpsinfo* ps, task_struct* p, mm_struct* mm) {
    // The first bytes of the argument area, NULs shown as blanks.
    unsigned long len = mm->args_end - mm->args_start;
    if (len >= ELF_PRARGSZ) len = ELF_PRARGSZ - 1;
    if (copy_from_user(ps->pr_psargs, reinterpret_cast<const void*>(mm->args_start), len)) len = 0;
    for (unsigned i = 0; i < len; i++)
        if (!ps->pr_psargs[i]) ps->pr_psargs[i] = ' ';
    ps->pr_psargs[len] = '\0';

    rcu_read_lock();
    ps->pr_ppid = task_tgid_vnr(rcu_dereference(p->real_parent));
    const cred* c = p->real_cred;
    ps->pr_uid = shown_id(c->uid);
    ps->pr_gid = shown_gid(c->gid);
    rcu_read_unlock();
    ps->pr_pid = task_tgid_vnr(p);
    ps->pr_pgrp = task_pgrp_vnr(p);
    ps->pr_sid = task_session_vnr(p);

    long state = p->state;
    int i = state ? __builtin_ctzl(static_cast<unsigned long>(state)) + 1 : 0;
    ps->pr_state = static_cast<char>(i);
    ps->pr_sname = i > 5 ? '.' : "RSDTZW"[i];
    ps->pr_zomb = ps->pr_sname == 'Z';
    ps->pr_nice = static_cast<s8>(task_nice(p));
    ps->pr_flag = p->flags;
    strncpy(ps->pr_fname, p->comm, sizeof ps->pr_fname);
}

// The mapped-files note: count, page size, (start, end, file page) per
// file-backed area, then their paths. Null when it cannot be built.
void* fill_files_note(mm_struct* mm, u32* size_out) {
    u32 count = 0;
    for (vm_area_struct* a = mm->area_list; a; a = a->next_area)
        if (a->vm_file) count++;
    if (!count) return nullptr;
    u32 size = count * 64;
    for (;;) {
        size = PAGE_ALIGN(size);
        if (size >= 4 * 1024 * 1024) return nullptr;
        auto* data = static_cast<u32*>(vmalloc(size));
        if (!data) return nullptr;
        u32* start_end_ofs = data + 2;
        char* name_base = reinterpret_cast<char*>(start_end_ofs + 3 * count);
        char* name_cur = name_base;
        u32 remaining = size - (name_base - reinterpret_cast<char*>(data));
        u32 n = 0;
        bool grow = false;
        for (vm_area_struct* a = mm->area_list; a; a = a->next_area) {
            if (!a->vm_file) continue;
            char* filename = d_path(&a->vm_file->f_path, name_cur, remaining);
            if (IS_ERR(filename)) {
                if (PTR_ERR(filename) == -ENAMETOOLONG) {
                    grow = true;
                    break;
                }
                continue;  // a path that cannot be rendered is left out
            }
            u32 len = strlen(filename) + 1;
            memmove(name_cur, filename, len);
            name_cur += len;
            remaining -= len;
            *start_end_ofs++ = a->area_start;
            *start_end_ofs++ = a->area_end;
            *start_end_ofs++ = a->file_page;
            n++;
        }
        if (grow) {
            vfree(data);
            size = size * 5 / 4;
            continue;
        }
        data[0] = n;
        data[1] = PAGE_SIZE;
        // Areas left out leave a gap between the triples and the names.
        if (n != count) {
            u32 shift = (count - n) * 3 * sizeof(u32);
            memmove(name_base - shift, name_base, name_cur - name_base);
            name_cur -= shift;
        }
        *size_out = name_cur - reinterpret_cast<char*>(data);
        return data;
    }
}

unsigned long aux_vector_bytes(mm_struct* mm) {
    unsigned i = 0;
    while (i + 2 <= AUX_VECTOR_WORDS && mm->aux_vector[i] != AT_NULL) i += 2;
    return (i + 2 <= AUX_VECTOR_WORDS ? i + 2 : i) * sizeof(unsigned long);
}

thread_core* new_thread_core(task_struct* t, int signr) {
    auto* tc = static_cast<thread_core*>(kzalloc(sizeof(thread_core), gfp_kernel));
    if (!tc) return nullptr;
    tc->task = t;
    const user_regset_view* view = task_user_regset_view(t);
    fill_prstatus(&tc->prstatus, t, signr);
    const user_regset& gpr = view->regsets[REGSET_GPR];
    ignore_result(gpr.get(t, 0, sizeof tc->prstatus.pr_reg, tc->prstatus.pr_reg));
    tc->notes[0] = {"CORE", NT_PRSTATUS, sizeof tc->prstatus, &tc->prstatus};
    tc->nnotes = 1;
    if (view->n > REGSET_FPR) {
        const user_regset& fpr = view->regsets[REGSET_FPR];
        if (fpr.get(t, 0, sizeof tc->fpregs, tc->fpregs) == 0) {
            tc->prstatus.pr_fpvalid = 1;
            tc->notes[1] = {"CORE", fpr.core_note_type, sizeof tc->fpregs, tc->fpregs};
            tc->nnotes = 2;
        }
    }
    return tc;
}

void free_notes(core_notes* cn) {
    while (thread_core* t = cn->threads) {
        cn->threads = t->next;
        kfree(t);
    }
    if (cn->files_data) vfree(cn->files_data);
}

bool fill_notes(core_notes* cn, coredump_request* cprm) {
    mm_struct* mm = current->mm;
    int signr = cprm->info->si_signo;
    // The dumper first, then the threads that stopped for the dump.
    thread_core** tail = &cn->threads;
    for (core_thread* ct = &mm->core_state->dumper; ct; ct = ct->next) {
        thread_core* tc = new_thread_core(ct->task, signr);
        if (!tc) return false;
        *tail = tc;
        tail = &tc->next;
    }
    fill_psinfo(&cn->psinfo, current->group_leader, mm);
    cn->psinfo_note = {"CORE", NT_PRPSINFO, sizeof cn->psinfo, &cn->psinfo};

    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    ignore_result(copy_siginfo_to_user(reinterpret_cast<siginfo*>(cn->siginfo_user), cprm->info));
    set_fs(old);
    cn->signote = {"CORE", NT_SIGINFO, sizeof cn->siginfo_user, cn->siginfo_user};
    cn->auxv_note = {"CORE", NT_AUXV, static_cast<u32>(aux_vector_bytes(mm)), mm->aux_vector};

    u32 files_size = 0;
    down_read(&mm->mmap_sem);
    cn->files_data = fill_files_note(mm, &files_size);
    up_read(&mm->mmap_sem);
    cn->have_files = cn->files_data != nullptr;
    if (cn->have_files) cn->files_note = {"CORE", NT_FILE, files_size, cn->files_data};

    cn->size = notesize(cn->psinfo_note) + notesize(cn->signote) + notesize(cn->auxv_note) +
               (cn->have_files ? notesize(cn->files_note) : 0);
    for (thread_core* t = cn->threads; t; t = t->next)
        for (unsigned i = 0; i < t->nnotes; i++) cn->size += notesize(t->notes[i]);
    return true;
}

bool write_notes(core_notes* cn, coredump_request* cprm) {
    for (thread_core* t = cn->threads; t; t = t->next) {
        if (!writenote(t->notes[0], cprm)) return false;
        if (t == cn->threads) {
            if (!writenote(cn->psinfo_note, cprm) || !writenote(cn->signote, cprm) ||
                !writenote(cn->auxv_note, cprm))
                return false;
            if (cn->have_files && !writenote(cn->files_note, cprm)) return false;
        }
        if (t->nnotes > 1 && !writenote(t->notes[1], cprm)) return false;
    }
    return true;
}

bool starts_with_elf_header(vm_area_struct* area) {
    u32 word;
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    bool fault = __copy_from_user(&word, reinterpret_cast<const void*>(area->area_start), sizeof word) != 0;
    set_fs(old);
    return !fault && memcmp(&word, ELFMAG, SELFMAG) == 0;
}

// How much of an area the dump holds, by the core filter.
unsigned long vma_dump_size(vm_area_struct* area, unsigned long mm_flags) {
    const unsigned long whole = area->area_end - area->area_start;
    unsigned long f = area->vm_flags;
    if ((area->vm_ops && area->vm_ops->name && area->vm_ops->name(area)) || arch_vma_name(area)) return whole;
    if (f & AREA_NO_DUMP) return 0;
    if (f & AREA_HUGE_PAGES) {
        unsigned long bit = f & AREA_SHARED ? MMF_DUMP_HUGETLB_SHARED : MMF_DUMP_HUGETLB_PRIVATE;
        return mm_flags & bit ? whole : 0;
    }
    if (f & AREA_IO) return 0;
    if (f & AREA_SHARED) {
        bool anonymous = !area->vm_file || file_inode(area->vm_file)->i_nlink == 0;
        return mm_flags & (anonymous ? MMF_DUMP_ANON_SHARED : MMF_DUMP_MAPPED_SHARED) ? whole : 0;
    }
    if ((mm_flags & MMF_DUMP_ANON_PRIVATE) && vma_has_anon_pages(area)) return whole;
    if (!area->vm_file) return 0;
    if (mm_flags & MMF_DUMP_MAPPED_PRIVATE) return whole;
    if ((mm_flags & MMF_DUMP_ELF_HEADERS) && area->file_page == 0 && (f & AREA_READ) &&
        starts_with_elf_header(area))
        return PAGE_SIZE;
    return 0;
}

bool dump_area_pages(coredump_request* cprm, mm_struct* mm, unsigned long start, unsigned long size) {
    for (unsigned long addr = start; addr < start + size; addr += PAGE_SIZE) {
        down_read(&mm->mmap_sem);
        page* p = get_dump_page(addr);
        up_read(&mm->mmap_sem);
        bool ok;
        if (p) {
            ok = dump_emit(cprm, page_address(p), PAGE_SIZE);
            put_page(p);
        } else {
            ok = dump_skip(cprm, PAGE_SIZE);
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int elf_core_dump(coredump_request* cprm) {
    mm_struct* mm = current->mm;
    core_notes cn = {};

    // The area list does not change: every other user of it has stopped.
    u32 nareas = static_cast<u32>(mm->area_count);
    // The notes, the areas and the architecture's own segments.
    u32 segs = nareas + 1 + static_cast<u32>(elf_core_extra_phdrs());
    u16 e_phnum = segs > PN_XNUM ? PN_XNUM : static_cast<u16>(segs);

    auto* sizes = static_cast<unsigned long*>(kmalloc_array(nareas ? nareas : 1, sizeof(unsigned long), gfp_kernel));
    if (!sizes) return 0;
    if (!fill_notes(&cn, cprm)) {
        free_notes(&cn);
        kfree(sizes);
        return 0;
    }

    elf32_hdr h = {};
    memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS32;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[6] = EV_CURRENT;
    h.e_type = ET_CORE;
    h.e_machine = task_user_regset_view(current)->e_machine;
    h.e_version = EV_CURRENT;
    h.e_phoff = sizeof(elf32_hdr);
    h.e_flags = task_user_regset_view(current)->e_flags;
    h.e_ehsize = sizeof(elf32_hdr);
    h.e_phentsize = sizeof(elf32_phdr);
    h.e_phnum = e_phnum;

    u32 offset = sizeof(elf32_hdr) + segs * sizeof(elf32_phdr);
    elf32_phdr note_ph = {PT_NOTE, offset, 0, 0, cn.size, 0, 0, 0};
    offset += cn.size;
    const u32 dataoff = PAGE_ALIGN(offset);

    unsigned long data_size = 0;
    {
        unsigned i = 0;
        for (vm_area_struct* a = mm->area_list; a && i < nareas; a = a->next_area, i++) {
            sizes[i] = vma_dump_size(a, cprm->mm_flags);
            data_size += sizes[i];
        }
    }
    elf32_shdr shdr = {};
    const u32 extra_at = static_cast<u32>(dataoff + data_size);
    if (e_phnum == PN_XNUM) {
        h.e_shoff = extra_at + static_cast<u32>(elf_core_extra_data_size());
        h.e_shentsize = sizeof(elf32_shdr);
        h.e_shnum = 1;
        h.e_shstrndx = 0;
        shdr.sh_size = 1;  // the section count
        shdr.sh_info = segs;
    }

    // Once the header goes out the dump counts as written, however far it gets.
    bool ok = dump_emit(cprm, &h, sizeof h) && dump_emit(cprm, &note_ph, sizeof note_ph);
    u32 data_at = dataoff;
    unsigned i = 0;
    for (vm_area_struct* a = mm->area_list; ok && a && i < nareas; a = a->next_area, i++) {
        u32 fl = (a->vm_flags & AREA_READ ? PF_R : 0) | (a->vm_flags & AREA_WRITE ? PF_W : 0) |
                 (a->vm_flags & AREA_EXEC ? PF_X : 0);
        elf32_phdr ph = {PT_LOAD, data_at, a->area_start, 0, static_cast<u32>(sizes[i]),
                         a->area_end - a->area_start, fl, ELF_EXEC_PAGESIZE};
        data_at += sizes[i];
        ok = dump_emit(cprm, &ph, sizeof ph);
    }
    ok = ok && elf_core_write_extra_phdrs(cprm, extra_at) && write_notes(&cn, cprm) && dump_skip(cprm, dataoff - cprm->written);
    i = 0;
    for (vm_area_struct* a = mm->area_list; ok && a && i < nareas; a = a->next_area, i++)
        ok = dump_area_pages(cprm, mm, a->area_start, sizes[i]);
    ok = ok && elf_core_write_extra_data(cprm);
    if (ok && e_phnum == PN_XNUM) ignore_result(dump_emit(cprm, &shdr, sizeof shdr));

    free_notes(&cn);
    kfree(sizes);
    return 1;
}
