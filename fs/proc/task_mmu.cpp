// /proc/<pid>/maps, smaps, pagemap and clear_refs: the memory areas of a
// process, their resident pages, one entry per virtual page, and the reset
// of referenced state.
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <asm/bitops.h>
#include <ulvek/cred.h>
#include <ulvek/ctype.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/pid.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>

#include "pid_internal.h"

namespace {

// ---- maps and smaps ----

enum class map_scope { thread = 0, process = 1 };

// State of one open maps or smaps file, made by do_maps_open and freed by proc_map_release. The mm
// reference lasts as long as the file is open, but keeps only the structure, not the address
// space. The task reference is held just from m_start to m_stop.
struct proc_maps_private {
    inode* i;
    task_struct* task;
    mm_struct* mm;
};

proc_maps_private* maps_private(seq_file* m) { return static_cast<proc_maps_private*>(m->private_data); }

// Steps over n areas from the head of the list and returns null if it runs out. version is left at
// the start of the last area skipped: with n = 2 it holds the second area's start and the third is
// returned.
vm_area_struct* nth_area(mm_struct* mm, loff_t n, seq_file* m) {
    vm_area_struct* area = mm->area_list;
    for (; area && n > 0; --n) {
        m->version = area->area_start;
        area = area->next_area;
    }
    return area;
}

// Undoes the lock and user reference of m_start. The lock goes first, because mmput may free the
// mm that contains it.
void vma_stop(mm_struct* mm) {
    up_read(&mm->mmap_sem);
    mmput(mm);
}

// Finds the area to show next. m->version carries the place between reads: 0 for the beginning,
// the start of the last area shown, or ~0 when all have been shown. A returned area means mmap_sem
// and a user reference are held; null or an error means neither is.
void* m_start(seq_file* m, loff_t* ppos) {
    proc_maps_private* priv = maps_private(m);
    unsigned long last_addr = static_cast<unsigned long>(m->version);
    if (last_addr == ~0ul) return nullptr;
    priv->task = get_proc_task(priv->i);
    if (!priv->task) return ERR_PTR<void>(-ESRCH);
    mm_struct* mm = priv->mm;
    // The open file keeps the mm structure but not its users. Once the user count has reached zero
    // the address space is being torn down, so it must not be raised again and the file reads as
    // empty.
    if (!mm || !atomic_inc_not_zero(&mm->user_count)) return nullptr;
    // Another task's map lock may be held for long (a mapping waiting on a
    // server): a reader killed meanwhile gives up.
    if (down_read_killable(&mm->mmap_sem)) {
        mmput(mm);
        return ERR_PTR<void>(-EINTR);
    }
    if (last_addr) {
        // find_vma returns the area that contains the last shown start, so its successor is next.
        // This finds the place by address, without counting through the list.
        vm_area_struct* area = find_vma(mm, last_addr);
        if (area && (area = area->next_area)) return area;
    }
    // No place was found by address, so the position is used as an area count from the head of the
    // list; nth_area sets version anew.
    m->version = 0;
    if (*ppos < mm->area_count) {
        if (vm_area_struct* area = nth_area(mm, *ppos, m)) return area;
    }
    // m_stop releases nothing for a null record, so the lock and the user reference must be
    // dropped here.
    vma_stop(mm);
    return nullptr;
}

void* m_next(seq_file* m, void* v, loff_t* ppos) {
    proc_maps_private* priv = maps_private(m);
    ++*ppos;
    vm_area_struct* next = static_cast<vm_area_struct*>(v)->next_area;
    // At the end of the list the lock is released here, as m_stop will be given null and cannot do
    // it.
    if (!next) vma_stop(priv->mm);
    return next;
}

void m_stop(seq_file* m, void* v) {
    proc_maps_private* priv = maps_private(m);
    // A real record means the lock is still held. The task reference is separate: it is dropped
    // whatever v is, since m_start may fail after taking it.
    if (!IS_ERR_OR_NULL(v)) vma_stop(priv->mm);
    if (priv->task) {
        put_task_struct(priv->task);
        priv->task = nullptr;
    }
}

// Records after the one that fitted resume at the next area.
void m_cache_vma(seq_file* m, vm_area_struct* area) {
    // A count below the buffer size means the record fitted. If it did not, version stays as it
    // was and the same area is shown again on the next pass. The last area stores ~0, which makes
    // m_start end at once.
    if (m->count < m->size) m->version = area->next_area ? area->area_start : ~0ul;
}

void show_map_vma(seq_file* m, vm_area_struct* area, map_scope scope) {
    mm_struct* mm = area->owner_space;
    file* f = area->vm_file;
    unsigned long flags = area->vm_flags;
    unsigned long ino = 0;
    unsigned long long pgoff = 0;
    dev_t dev = 0;
    if (f) {
        inode* i = file_inode(f);
        dev = i->i_sb->s_dev;
        ino = i->i_ino;
        // Widened before the shift, so that the byte offset of a page far into a large file is not
        // cut to the width of long.
        pgoff = static_cast<unsigned long long>(area->file_page) << PAGE_SHIFT;
    }
    // Only the printed start moves: with 4096-byte pages, a stack area at 0x7000 is shown from
    // 0x8000. It is not moved when the area directly below also grows down and touches it. The
    // name tests further on use the unshifted area_start.
    unsigned long start = area->area_start, end = area->area_end;
    // The guard page below a stack is not shown.
    if ((flags & AREA_GROWS_DOWN) &&
        !(area->prev_area && area->prev_area->area_end == start && (area->prev_area->vm_flags & AREA_GROWS_DOWN)))
        start += PAGE_SIZE;
    size_t line_start = m->count;
    // The device number splits into a major part above bit 20 and a minor part in the low 20 bits:
    // 0x800001 prints as 08:01.
    seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, end, flags & AREA_READ ? 'r' : '-',
               flags & AREA_WRITE ? 'w' : '-', flags & AREA_EXEC ? 'x' : '-', flags & AREA_MAY_SHARE ? 's' : 'p',
               pgoff, static_cast<unsigned>(dev >> 20), static_cast<unsigned>(dev & 0xfffff), ino);
    // Names begin at a column counted from the start of this line, not of the buffer, which may
    // already hold earlier records.
    auto pad = [&] {
        m->pad_end = line_start + 48;
        seq_pad(m, ' ');
    };
    if (f) {
        pad();
        char* buf = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
        // If the buffer or the path cannot be had, the line is still printed, just without a name.
        if (buf) {
            char* p = d_path(&f->f_path, buf, PATH_MAX);
            if (!IS_ERR(p))
                for (; *p; ++p) {
                    // A newline in a file name is written as \012, so that one area stays on one
                    // line.
                    if (*p == '\n')
                        seq_puts(m, "\\012");
                    else
                        seq_putc(m, *p);
                }
            kfree(buf);
        }
        seq_putc(m, '\n');
        return;
    }
    // For an area without a file, the first test that gives a name wins, so the order matters: the
    // area's own name method, then the vdso, the heap and last the stacks.
    const char* name = nullptr;
    if (area->vm_ops && area->vm_ops->name) name = area->vm_ops->name(area);
    if (!name && mm && mm->context.vdso && area->area_start == mm->context.vdso) name = "[vdso]";
    if (!name && !mm) name = "[vdso]";
    // Any touching of the heap range counts, not just an exact match: with a heap from 0x1000 to
    // 0x3000, an area from 0x2000 to 0x4000 is named too.
    if (!name && mm && area->area_start <= mm->heap_break && area->area_end >= mm->heap_start) name = "[heap]";
    // A stack is the one some thread's stack pointer lies in (any thread's
    // for the process file, the thread's own for its task file); a stack
    // other than the first is named for its thread in the process file.
    int stack_tid = 0;
    if (!name && mm && maps_private(m)->task) {
        // The found thread is used without a reference of its own, so its number must be read
        // inside this RCU section.
        rcu_read_guard rcu;
        if (task_struct* t = task_of_stack(maps_private(m)->task, area, scope == map_scope::process)) {
            if (scope == map_scope::thread || (area->area_start <= mm->stack_start && area->area_end >= mm->stack_start))
                name = "[stack]";
            else
                stack_tid = task_pid_nr_ns(t, &init_pid_ns);  // the namespace every /proc shows
        }
    }
    // Padding only when a name follows keeps trailing blanks off unnamed lines.
    if (name || stack_tid) pad();
    if (name)
        seq_puts(m, name);
    else if (stack_tid)
        seq_printf(m, "[stack:%d]", stack_tid);
    seq_putc(m, '\n');
}

int show_map(seq_file* m, void* v, map_scope scope) {
    auto* area = static_cast<vm_area_struct*>(v);
    show_map_vma(m, area, scope);
    // Must come after the record is written, because it judges from m->count whether the record
    // fitted.
    m_cache_vma(m, area);
    return 0;
}

// Sums for one area. The plain members are in bytes; pss is in bytes shifted left by PSS_SHIFT.
struct mem_size_stats {
    unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, anonymous, swap;
    u64 pss;
};

// Keeps fractions of a byte while shares are added up. A 4096-byte page with three mappings adds
// 16777216 / 3 = 5592405, where plain division would give 1365 and lose a third of a byte per
// page.
constexpr u64 PSS_SHIFT = 12;

// Calls fn(addr, pte) for every page-table entry of [start, end) that has a
// page-table page, under the table lock.
template <typename Fn>
void walk_ptes(mm_struct* mm, unsigned long start, unsigned long end, Fn fn) {
    while (start < end) {
        // Moves to the next page-directory boundary, so each round stays within one page table. At
        // the top of the address space the sum wraps to zero, which the next line turns into end.
        unsigned long next = (start + PGDIR_SIZE) & PGDIR_MASK;
        if (!next || next > end) next = end;
        pgd_t* pgd = pgd_offset(mm->page_dir, start);
        if (!pgd_none(*pgd)) {
            // The lock is taken per page table, not for the whole range, so that cond_resched can
            // run in between. fn runs under this spinlock and must not sleep.
            spin_lock(&mm->table_lock);
            for (unsigned long a = start; a < next; a += PAGE_SIZE) fn(a, pte_offset(pgd, a));
            spin_unlock(&mm->table_lock);
            cond_resched();
        }
        start = next;
    }
}

// Adds up the pages of one area. The caller holds mmap_sem from m_start, which keeps the area in
// place during the walk.
void smaps_account(vm_area_struct* area, mem_size_stats* mss) {
    walk_ptes(area->owner_space, area->area_start, area->area_end, [&](unsigned long addr, pte_t* ptep) {
        pte_t pte = *ptep;
        if (pte_is_swap(pte)) {
            mss->swap += PAGE_SIZE;
            return;
        }
        if (!pte_present(pte)) return;
        // Null means the mapping has no ordinary page behind it; such an entry adds to none of the
        // sums.
        page* p = vm_normal_page(area, addr, pte);
        if (!p) return;
        mss->resident += PAGE_SIZE;
        if (PageAnon(p)) mss->anonymous += PAGE_SIZE;
        // A use may be recorded in this mapping's entry or already in the page's flags, so both
        // are asked; the dirty state below works the same way.
        if (pte_young(pte) || test_bit(PG_referenced, &p->flags)) mss->referenced += PAGE_SIZE;
        bool dirty = pte_dirty(pte) || test_bit(PG_dirty, &p->flags);
        int mapcount = page_mapcount(p);
        // A page with two or more mappings is shared, and pss takes just this mapping's part: a
        // 4096-byte page with four mappings adds 1024 bytes.
        if (mapcount >= 2) {
            (dirty ? mss->shared_dirty : mss->shared_clean) += PAGE_SIZE;
            mss->pss += (static_cast<u64>(PAGE_SIZE) << PSS_SHIFT) / static_cast<u64>(mapcount);
        } else {
            (dirty ? mss->private_dirty : mss->private_clean) += PAGE_SIZE;
            mss->pss += static_cast<u64>(PAGE_SIZE) << PSS_SHIFT;
        }
    });
}

// Two letters per flag bit: bit n uses characters 2n and 2n + 1, so bit 0 prints "rd" and bit 1
// "wr". The 32 bits need 64 characters plus the ending zero, which the assertion checks. A new
// flag must replace the pair at its own place.
constexpr char mnemonics[] = "rdwrexshmrmwmemsgd??pfdw??loiosrrrdcde??acnrht??ar??dd??mmhgnhmg";
static_assert(sizeof(mnemonics) == 65);

int show_smap(seq_file* m, void* v, map_scope scope) {
    auto* area = static_cast<vm_area_struct*>(v);
    mem_size_stats mss = {};
    smaps_account(area, &mss);
    show_map_vma(m, area, scope);
    // Byte sums are shifted by 10 to give kB, and pss by 22 to remove its fraction bits as well:
    // the share 5592405 prints as 1 kB. A locked area reports its pss again as Locked.
    seq_printf(m,
               "Size:           %8lu kB\nRss:            %8lu kB\nPss:            %8lu kB\n"
               "Shared_Clean:   %8lu kB\nShared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\n"
               "Private_Dirty:  %8lu kB\nReferenced:     %8lu kB\nAnonymous:      %8lu kB\n"
               "AnonHugePages:  %8lu kB\nSwap:           %8lu kB\nKernelPageSize: %8lu kB\n"
               "MMUPageSize:    %8lu kB\nLocked:         %8lu kB\n",
               (area->area_end - area->area_start) >> 10, mss.resident >> 10,
               static_cast<unsigned long>(mss.pss >> (10 + PSS_SHIFT)), mss.shared_clean >> 10,
               mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10, mss.referenced >> 10,
               mss.anonymous >> 10, 0ul, mss.swap >> 10, PAGE_SIZE >> 10, PAGE_SIZE >> 10,
               (area->vm_flags & AREA_LOCKED) ? static_cast<unsigned long>(mss.pss >> (10 + PSS_SHIFT)) : 0ul);
    seq_puts(m, "VmFlags: ");
    for (unsigned bit = 0; bit < 32; ++bit)
        if (area->vm_flags & (1ul << bit)) seq_printf(m, "%c%c ", mnemonics[bit * 2], mnemonics[bit * 2 + 1]);
    seq_putc(m, '\n');
    m_cache_vma(m, area);
    return 0;
}

// A show method has no parameter for the scope, so each scope gets its own small function and its
// own table below.
int show_pid_map(seq_file* m, void* v) { return show_map(m, v, map_scope::process); }
int show_tid_map(seq_file* m, void* v) { return show_map(m, v, map_scope::thread); }
int show_pid_smap(seq_file* m, void* v) { return show_smap(m, v, map_scope::process); }
int show_tid_smap(seq_file* m, void* v) { return show_smap(m, v, map_scope::thread); }

// The initialisers go by position: start, stop, next, show.
constexpr seq_operations proc_pid_maps_op = {m_start, m_stop, m_next, show_pid_map};
constexpr seq_operations proc_tid_maps_op = {m_start, m_stop, m_next, show_tid_map};
constexpr seq_operations proc_pid_smaps_op = {m_start, m_stop, m_next, show_pid_smap};
constexpr seq_operations proc_tid_smaps_op = {m_start, m_stop, m_next, show_tid_smap};

int do_maps_open(inode* i, file* f, const seq_operations* ops) {
    auto* priv = static_cast<proc_maps_private*>(kzalloc(sizeof(proc_maps_private), GFP_KERNEL));
    if (!priv) return -ENOMEM;
    // Comes before the mm is looked up because it creates the seq_file that will hold priv.
    int err = seq_open(f, ops);
    if (err) {
        kfree(priv);
        return err;
    }
    auto* m = static_cast<seq_file*>(f->private_data);
    m->private_data = priv;
    priv->i = i;
    priv->mm = proc_mem_open(i, PTRACE_MODE_READ);
    // The release method does not run for a failed open, so both the seq_file and priv are undone
    // here. A null mm is not an error: m_start then shows nothing.
    if (IS_ERR(priv->mm)) {
        err = static_cast<int>(PTR_ERR(priv->mm));
        seq_release(i, f);
        kfree(priv);
        return err;
    }
    return 0;
}

int proc_map_release(inode* i, file* f) {
    auto* m = static_cast<seq_file*>(f->private_data);
    proc_maps_private* priv = maps_private(m);
    // Pairs with the reference obtained through proc_mem_open. priv was fetched first because
    // seq_release frees the seq_file that points to it.
    if (priv->mm) mmdrop(priv->mm);
    kfree(priv);
    return seq_release(i, f);
}

int pid_maps_open(inode* i, file* f) { return do_maps_open(i, f, &proc_pid_maps_op); }
int tid_maps_open(inode* i, file* f) { return do_maps_open(i, f, &proc_tid_maps_op); }
int pid_smaps_open(inode* i, file* f) { return do_maps_open(i, f, &proc_pid_smaps_op); }
int tid_smaps_open(inode* i, file* f) { return do_maps_open(i, f, &proc_tid_smaps_op); }

// ---- pagemap ----

// The format switch: set once a privileged writer clears soft-dirty bits.
constinit bool soft_dirty_cleared;

constexpr int PM_ENTRY_BYTES = 8;
// One buffer of entries takes 1024 * 8 = 8192 bytes, and pagemap_read refills it each round.
constexpr unsigned PM_ENTRIES = 1024;
// The low 55 bits hold the page frame, or the swap type and offset. In the old format the bits
// above them, 55 to 60, hold the page shift; the flags start at bit 61.
constexpr u64 PM_PFRAME_MASK = (1ull << 55) - 1;
constexpr u64 PM_PSHIFT_OLD = static_cast<u64>(PAGE_SHIFT) << 55;
constexpr u64 PM_FILE = 1ull << 61;
constexpr u64 PM_SWAP = 1ull << 62;
constexpr unsigned PM_SWAP_TYPE_BITS = 5;  // a swapped page: type, then offset
constexpr u64 PM_PRESENT = 1ull << 63;

// pos is the next free slot and goes back to 0 each round. v2 is copied once when a read starts,
// so one read does not mix the two formats.
struct pagemapread {
    unsigned pos;
    u64* buffer;
    bool v2;
};

// Returns true when this entry filled the last slot. The caller must stop then, as another call
// would write past the buffer.
bool add_to_pagemap(u64 entry, pagemapread* pm) {
    pm->buffer[pm->pos++] = entry;
    return pm->pos >= PM_ENTRIES;
}

// In the old format even an empty entry carries the page shift, so a hole is not all zero bits
// there.
u64 not_present_entry(const pagemapread* pm) { return pm->v2 ? 0 : PM_PSHIFT_OLD; }

u64 pte_to_pagemap_entry(const pagemapread* pm, vm_area_struct* area, unsigned long addr, pte_t pte) {
    u64 flags = pm->v2 ? 0 : PM_PSHIFT_OLD;
    if (pte_present(pte)) {
        u64 frame = pte_pfn(pte) & PM_PFRAME_MASK;
        page* p = vm_normal_page(area, addr, pte);
        // Set only for an ordinary page that is not anonymous; a frame without such a page is
        // reported as present without this flag.
        if (p && !PageAnon(p)) flags |= PM_FILE;
        return frame | flags | PM_PRESENT;
    }
    if (pte_is_swap(pte)) {
        swap_entry e = pte_to_swp_entry(pte);
        // The type takes the low five bits and the offset follows: type 1 with offset 3 gives 1 +
        // 3 * 32 = 97, to which the flags are added.
        return ((static_cast<u64>(swp_type(e)) | static_cast<u64>(swp_offset(e)) << PM_SWAP_TYPE_BITS) & PM_PFRAME_MASK) |
               flags | PM_SWAP;
    }
    return not_present_entry(pm);
}

// Fills entries for [addr, end); false when the buffer became full first.
bool pagemap_range(mm_struct* mm, unsigned long addr, unsigned long end, pagemapread* pm, unsigned long* done) {
    while (addr < end) {
        // find_vma returns the first area that ends above addr, so it may begin after a hole. The
        // hole is filled first, because every virtual page needs an entry for the reader's offsets
        // to hold.
        vm_area_struct* area = find_vma(mm, addr);
        if (!area || area->area_start >= end) {
            // Nothing is mapped in the rest of the range. Wherever the buffer fills up, done is
            // set one page past the last entry stored, so the caller resumes without a gap or a
            // repeat.
            for (; addr < end; addr += PAGE_SIZE)
                if (add_to_pagemap(not_present_entry(pm), pm)) {
                    *done = addr + PAGE_SIZE;
                    return false;
                }
            break;
        }
        for (; addr < area->area_start; addr += PAGE_SIZE)
            if (add_to_pagemap(not_present_entry(pm), pm)) {
                *done = addr + PAGE_SIZE;
                return false;
            }
        unsigned long stop = min(end, area->area_end);
        pgd_t* pgd = pgd_offset(mm->page_dir, addr);
        // Keeps the page tables steady while entries are read. It must be released on the early
        // return below as well.
        spin_lock(&mm->table_lock);
        for (; addr < stop; addr += PAGE_SIZE) {
            // Looked up again for each page, as the run may cross into another page-directory
            // entry.
            pgd = pgd_offset(mm->page_dir, addr);
            u64 entry = pgd_none(*pgd) ? not_present_entry(pm) : pte_to_pagemap_entry(pm, area, addr, *pte_offset(pgd, addr));
            if (add_to_pagemap(entry, pm)) {
                spin_unlock(&mm->table_lock);
                *done = addr + PAGE_SIZE;
                return false;
            }
        }
        spin_unlock(&mm->table_lock);
    }
    *done = end;
    return true;
}

int pagemap_open(inode*, file*) {
    // The privilege is tested at open, so a file opened by a privileged process can be read
    // without this test being repeated.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    static bool warned;
    if (!warned) {
        warned = true;
        pr_warn("Bits 55-60 of /proc/PID/pagemap entries are about to stop being page-shift some time soon. See the "
                "ulvek/Documentation/vm/pagemap.txt for details.\n");
    }
    return 0;
}

ssize_t pagemap_read(file* f, char* buf, size_t count, loff_t* ppos) {
    task_struct* task = get_proc_task(file_inode(f));
    if (!task) return -ESRCH;
    ssize_t ret = -EINVAL;
    mm_struct* mm = nullptr;
    pagemapread pm = {0, nullptr, soft_dirty_cleared};
    // Entry n is at byte 8n, so position and length must both be whole entries. ret is set ahead
    // of each test, so that the jumps return the right value.
    if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES)) goto out_task;
    ret = 0;
    if (!count) goto out_task;
    ret = -ENOMEM;
    pm.buffer = static_cast<u64*>(kmalloc(PM_ENTRIES * PM_ENTRY_BYTES, GFP_KERNEL));
    if (!pm.buffer) goto out_task;
    ret = 0;
    mm = mm_access(task, PTRACE_MODE_READ);
    // A task without an address space gives null, which reads as end of file with 0; an error is
    // passed on.
    if (IS_ERR_OR_NULL(mm)) {
        ret = PTR_ERR_OR_ZERO(mm);
        mm = nullptr;
        goto out_free;
    }
    {
        // The page number is taken whole: a far position must not wrap
        // around onto the low pages.
        u64 svpfn = static_cast<u64>(*ppos) / PM_ENTRY_BYTES;
        unsigned long end_vaddr = USER_SPACE_SIZE;
        // The comparison is made on page numbers, before the shift. With 4096-byte pages, position
        // 0x40240 is entry 0x8048 and so address 0x8048000; anything beyond user space becomes the
        // end address and reads nothing.
        unsigned long start_vaddr = svpfn > (end_vaddr >> PAGE_SHIFT) ? end_vaddr
                                                                      : static_cast<unsigned long>(svpfn) << PAGE_SHIFT;
        while (count && start_vaddr < end_vaddr) {
            unsigned long end = (start_vaddr + PGDIR_SIZE) & PGDIR_MASK;
            if (end < start_vaddr || end > end_vaddr) end = end_vaddr;
            pm.pos = 0;
            unsigned long done;
            // Taken anew each round and released before copy_to_user, which may fault and need the
            // same lock when a process reads its own file. If the reader is killed after some data
            // was copied, the byte count so far is returned.
            if (down_read_killable(&mm->mmap_sem)) {
                if (!ret) ret = -EINTR;
                break;
            }
            pagemap_range(mm, start_vaddr, end, &pm, &done);
            up_read(&mm->mmap_sem);
            // The result of pagemap_range is not needed: done tells how far it got, whether or not
            // the buffer became full.
            start_vaddr = done;
            // A round may produce more entries than the reader asked for; the surplus is dropped.
            size_t len = min(count, static_cast<size_t>(pm.pos) * PM_ENTRY_BYTES);
            if (copy_to_user(buf, pm.buffer, len)) {
                // This jump also passes over the position update, so after a bad buffer the file
                // position stays where the read began.
                ret = -EFAULT;
                goto out_mm;
            }
            ret += static_cast<ssize_t>(len);
            buf += len;
            count -= len;
            cond_resched();
        }
        if (ret > 0) *ppos += ret;
    }
// The labels release in reverse order of acquisition, each falling through to the next.
out_mm:
    mmput(mm);
out_free:
    kfree(pm.buffer);
out_task:
    put_task_struct(task);
    return ret;
}


// ---- clear_refs ----

enum clear_refs_types {
    // The values are the numbers a writer sends, so their order is part of the interface;
    // CLEAR_REFS_LAST only bounds the range check.
    CLEAR_REFS_ALL = 1,
    CLEAR_REFS_ANON,
    CLEAR_REFS_MAPPED,
    CLEAR_REFS_SOFT_DIRTY,
    CLEAR_REFS_MM_HIWATER_RSS,
    CLEAR_REFS_LAST,
};

ssize_t clear_refs_write(file* f, const char* buf, size_t count, loff_t*) {
    char buffer[13] = {};
    // Leaves room for the ending zero. Longer input is cut to 12 bytes, and the shortened count is
    // what the write returns.
    if (count > sizeof(buffer) - 1) count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count)) return -EFAULT;
    // Removes the newline that a shell's echo adds, so that "1\n" is read as 1.
    char* s = strim(buffer);
    int itype;
    int rv = kstrtoint(s, 10, &itype);
    if (rv < 0) return rv;
    if (itype < CLEAR_REFS_ALL || itype >= CLEAR_REFS_LAST) return -EINVAL;
    auto type = static_cast<clear_refs_types>(itype);
    if (type == CLEAR_REFS_SOFT_DIRTY) {
        // The pagemap format is system-wide: only a privileged writer may
        // change what every other reader sees.
        if (capable(CAP_SYS_ADMIN) && !soft_dirty_cleared) {
            soft_dirty_cleared = true;
            pr_warn("The pagemap bits 55-60 has changed their meaning! See the ulvek/Documentation/vm/pagemap.txt for "
                    "details.\n");
        }
    }
    task_struct* task = get_proc_task(file_inode(f));
    if (!task) return -ESRCH;
    mm_struct* mm = get_task_mm(task);
    if (mm) {
        if (type == CLEAR_REFS_MM_HIWATER_RSS) {
            down_write(&mm->mmap_sem);
            // Brings the recorded peak down to the present use, file pages plus anonymous pages,
            // so that a new peak can be measured from here.
            mm->peak_resident = static_cast<unsigned long>(atomic_read(&mm->resident_counts[RSS_FILE]) +
                                                           atomic_read(&mm->resident_counts[RSS_ANON]));
            up_write(&mm->mmap_sem);
        } else if (type != CLEAR_REFS_SOFT_DIRTY) {
            // Reading mode is enough: the area list is only walked, and the page-table entries are
            // changed under the table lock that walk_ptes takes.
            down_read(&mm->mmap_sem);
            for (vm_area_struct* area = mm->area_list; area; area = area->next_area) {
                if (area->vm_flags & AREA_RAW_FRAMES) continue;
                // Type 2 keeps to areas without a file and type 3 to areas with one; type 1 passes
                // both tests.
                if (type == CLEAR_REFS_ANON && area->vm_file) continue;
                if (type == CLEAR_REFS_MAPPED && !area->vm_file) continue;
                walk_ptes(mm, area->area_start, area->area_end, [&](unsigned long addr, pte_t* ptep) {
                    pte_t pte = *ptep;
                    if (!pte_present(pte)) return;
                    page* p = vm_normal_page(area, addr, pte);
                    if (!p) return;
                    *ptep = pte_mkold(pte);
                    // The young bit and this flag are cleared together because smaps_account
                    // counts a page as referenced if either is set.
                    clear_bit(PG_referenced, &p->flags);
                });
            }
            // A CPU may still hold the old translations and would then use a page without marking
            // its entry young again. The flush comes once, after all areas, and before the lock is
            // released.
            flush_tlb_mm(mm);
            up_read(&mm->mmap_sem);
        }
        mmput(mm);
    }
    put_task_struct(task);
    return static_cast<ssize_t>(count);
}

}  // namespace

const file_operations proc_pid_maps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = pid_maps_open, .release = proc_map_release};
const file_operations proc_tid_maps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = tid_maps_open, .release = proc_map_release};
const file_operations proc_pid_smaps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = pid_smaps_open, .release = proc_map_release};
const file_operations proc_tid_smaps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = tid_smaps_open, .release = proc_map_release};
const file_operations proc_pagemap_operations = {.llseek = mem_lseek, .read = pagemap_read, .open = pagemap_open};
const file_operations proc_clear_refs_operations = {.llseek = noop_llseek, .write = clear_refs_write};
