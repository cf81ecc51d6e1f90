// User page faults: the zero page, anonymous and file pages, copy-on-write
// after fork, pinning, teardown, and faults taken in user mode.
#include <asm/cacheflush.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "arch/mips/kernel/tests/user-mode.h"
#include "tests/kernel/log-count.h"
#include "vm_fixture.h"

using namespace vm_test;

extern "C" const u32 up_vm_store_a0[], up_vm_store_a0_end[];

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;

unsigned long pfn_at(mm_struct* mm, unsigned long addr) {
    pte_t pte = pte_of(mm, addr);
    return pte_present(pte) ? pte_pfn(pte) : 0;
}

unsigned long zero_pfn() { return page_to_pfn(zero_page); }

long page_table_pages() {
    long n = 0;
    for (zone& z : contig_page_data.node_zones) n += zone_page_state_snapshot(&z, NR_PAGETABLE);
    return n;
}

}  // namespace

// /proc/meminfo's PageTables: a user page table counts from its first
// fault to the teardown of its space.
KTEST_SUITE(vm_page_table_count) {
    long before = page_table_pages();
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = map_anon(P);
        KT_ASSERT(t, !IS_ERR_VALUE(a) && put_u32(a, 1));
        unsigned long far = map(0x10000000, P, RW, MAP_PRIVATE | MAP_FIXED);
        KT_ASSERT(t, far == 0x10000000 && put_u32(far, 2));
        KT_EXPECT_EQ(t, page_table_pages(), before + 2);
        KT_EXPECT_EQ(t, vm_munmap(far, P), 0);
        KT_EXPECT_EQ(t, page_table_pages(), before + 1);
    }
    KT_EXPECT_EQ(t, page_table_pages(), before);
}

// A user fault turns its group's OOM handling on for its length and off
// again; finding it on already (a fault inside one) is reported.
KTEST_SUITE(vm_user_fault_group_oom_window) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    unsigned long a = map_anon(2 * P);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    down_read(&mm->mmap_sem);
    int r = handle_mm_fault(mm, find_vma(mm, a), a, FR_WRITE | FR_FROM_USER);
    KT_EXPECT(t, !(r & FAULT_RES_ERROR));
    KT_EXPECT(t, !current->memcg_may_oom);
    printk(KERN_INFO "vm: oom window mark\n");
    current->memcg_may_oom = true;
    r = handle_mm_fault(mm, find_vma(mm, a + P), a + P, FR_WRITE | FR_FROM_USER);
    up_read(&mm->mmap_sem);
    KT_EXPECT(t, !(r & FAULT_RES_ERROR));
    KT_EXPECT(t, !current->memcg_may_oom);
    current->memcg_may_oom = false;
    KT_EXPECT_EQ(t, log_count(" at include/ulvek/memcontrol:134 ", "vm: oom window mark"), 1);
    KT_EXPECT_EQ(t, log_count(" at include/ulvek/memcontrol:140 ", "vm: oom window mark"), 0);
    KT_EXPECT_EQ(t, vm_munmap(a, 2 * P), 0);
}

// A forced write never reaches a shared object that was mapped read-only:
// refused, and reported once since a debugger asks it only by mistake.
KTEST_SUITE(vm_forced_write_to_shared_area) {
    user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long a = map(0, P, PROT_READ, MAP_SHARED);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    KT_ASSERT(t, find_vma(us.mm, a)->vm_flags & AREA_MAY_WRITE);
    printk(KERN_INFO "vm: forced shared mark\n");
    page* pg = nullptr;
    for (int i = 0; i < 2; i++)
        KT_EXPECT_EQ(t, get_user_pages(current, us.mm, a, 1, 1, 1, &pg, nullptr), static_cast<long>(-EFAULT));
    KT_EXPECT_EQ(t, log_count(" at mm/gup:347 ", "vm: forced shared mark"), 1);
    KT_EXPECT_EQ(t, vm_munmap(a, P), 0);
}

KTEST_SUITE(vm_zero_page_and_anon) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    unsigned long a = map_anon(4 * P);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    u32 v = 1;
    // Reads share the zero page and use no memory.
    for (unsigned long i = 0; i < 4; i++) {
        KT_EXPECT(t, get_u32(a + i * P + 8, &v) && v == 0);
        KT_EXPECT_EQ(t, pfn_at(mm, a + i * P), zero_pfn());
        KT_EXPECT(t, !pte_write(pte_of(mm, a + i * P)));
    }
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON), 0L);
    // The first write gets a private page, cleared.
    KT_EXPECT(t, put_u32(a + P + 4, 0x5a5a));
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON), 1L);
    unsigned long pfn = pfn_at(mm, a + P);
    KT_EXPECT(t, pfn && pfn != zero_pfn() && pte_write(pte_of(mm, a + P)));
    KT_EXPECT(t, get_u32(a + P, &v) && v == 0);
    KT_EXPECT(t, get_u32(a + P + 4, &v) && v == 0x5a5a);
    KT_EXPECT_EQ(t, pfn_at(mm, a + 2 * P), zero_pfn());
    // A fault taken between preparing a wait and sleeping runs, and leaves
    // the task running: its allocations may reschedule.
    down_read(&mm->mmap_sem);
    __set_current_state(TASK_INTERRUPTIBLE);
    int r = handle_mm_fault(mm, find_vma(mm, a + 2 * P), a + 2 * P, FR_WRITE);
    long state = current->state;
    __set_current_state(TASK_RUNNING);
    up_read(&mm->mmap_sem);
    KT_EXPECT_EQ(t, r, FAULT_RES_WROTE);  // the zero page was copied
    KT_EXPECT_EQ(t, state, static_cast<long>(TASK_RUNNING));
    // A fresh page for a second write, and a kernel write to a read-only
    // area fails through the fix-up.
    KT_EXPECT(t, put_u32(a + 3 * P, 7));
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON), 3L);
    unsigned long ro = map_anon(P, PROT_READ);
    KT_EXPECT(t, !put_u32(ro, 1));
    KT_EXPECT(t, !get_u32(0x7000, &v));
    // Unmapping gives the pages back.
    KT_EXPECT_EQ(t, vm_munmap(a, 4 * P), 0);
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON), 0L);
    KT_EXPECT_EQ(t, pte_of(mm, a + P), 0u);
}

KTEST_SUITE(vm_cow_after_fork) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* parent = us.mm;
    unsigned long a = map_anon(3 * P);
    KT_ASSERT(t, put_u32(a, 0xaa) && put_u32(a + P, 0xa1));
    unsigned long pfn0 = pfn_at(parent, a);
    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    // Both map the same pages, write-protected on both sides.
    KT_EXPECT_EQ(t, pfn_at(child, a), pfn0);
    KT_EXPECT(t, !pte_write(pte_of(parent, a)) && !pte_write(pte_of(child, a)));
    KT_EXPECT_EQ(t, page_mapcount(pfn_to_page(pfn0)), 2);
    KT_EXPECT_EQ(t, rss(child, RSS_ANON), 2L);
    KT_EXPECT(t, !check_areas(child));

    // The parent's write copies; the child keeps the old contents.
    KT_EXPECT(t, put_u32(a, 0xbb));
    KT_EXPECT(t, pfn_at(parent, a) != pfn0);
    u32 v = 0;
    KT_EXPECT_EQ(t, __access_remote_vm(nullptr, child, a, &v, 4, 0), 4);
    KT_EXPECT_EQ(t, v, 0xaau);
    KT_EXPECT_EQ(t, page_mapcount(pfn_to_page(pfn0)), 1);

    // In the child: the now unshared page is reused in place, the shared
    // one copied, and the parent sees none of it.
    user_space::enter(child);
    unsigned long pfn1 = pfn_at(child, a + P);
    KT_EXPECT(t, put_u32(a, 0xcc));
    KT_EXPECT_EQ(t, pfn_at(child, a), pfn0);
    KT_EXPECT(t, put_u32(a + P, 0xc1));
    KT_EXPECT(t, pfn_at(child, a + P) != pfn1);
    KT_EXPECT(t, put_u32(a + 2 * P, 0xc2));
    user_space::enter(parent);
    KT_EXPECT(t, get_u32(a, &v) && v == 0xbb);
    KT_EXPECT(t, get_u32(a + P, &v) && v == 0xa1);
    KT_EXPECT(t, get_u32(a + 2 * P, &v) && v == 0);
    KT_EXPECT_EQ(t, pfn_at(parent, a + P), pfn1);
    // Writing another process's memory goes to its own copy.
    v = 0xd1;
    KT_EXPECT_EQ(t, __access_remote_vm(nullptr, child, a + P, &v, 4, 1), 4);
    KT_EXPECT(t, get_u32(a + P, &v) && v == 0xa1);
    mmput(child);
    KT_EXPECT_EQ(t, page_mapcount(pfn_to_page(pfn1)), 1);
}

// Fork and teardown walk whole areas past runs of empty entries: pages
// after runs of every length modulo four, at both ends of a table and at
// the area's last page are copied and dropped, and no other.
KTEST_SUITE(vm_fork_sparse_area) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* parent = us.mm;
    const unsigned long len = 2 * PGDIR_SIZE;
    // Half a table below a table boundary b.
    const unsigned long b = 0x30000000, a = b - PGDIR_SIZE / 2;
    KT_ASSERT(t, map(a, len, RW, MAP_PRIVATE | MAP_FIXED) == a);
    const unsigned long touched[] = {a,         a + 1 * P, a + 3 * P, a + 8 * P,  a + 14 * P, b - P,
                                     b,         b + 2 * P, b + 7 * P, b + 11 * P, a + len - P};
    const unsigned long untouched[] = {a + 2 * P, a + 4 * P, a + 13 * P, b - 2 * P, b + P, a + len - 2 * P};
    long n = 0;
    for (unsigned long addr : touched) KT_ASSERT(t, put_u32(addr, static_cast<u32>(addr ^ 0x5a5a)) && ++n);
    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    KT_EXPECT_EQ(t, rss(child, RSS_ANON), n);
    for (unsigned long addr : touched) {
        KT_EXPECT(t, pfn_at(child, addr) && pfn_at(child, addr) == pfn_at(parent, addr));
        KT_EXPECT_EQ(t, page_mapcount(pfn_to_page(pfn_at(parent, addr))), 2);
    }
    for (unsigned long addr : untouched) KT_EXPECT_EQ(t, pte_of(child, addr), pte_of(parent, addr));
    // A partial unmap from an empty page in the child drops only the
    // child's entries in its range.
    user_space::enter(child);
    KT_EXPECT_EQ(t, vm_munmap(a + 2 * P, b + 8 * P - (a + 2 * P)), 0);
    KT_EXPECT_EQ(t, rss(child, RSS_ANON), 4L);
    u32 v = 0;
    KT_EXPECT(t, get_u32(a + P, &v) && v == static_cast<u32>((a + P) ^ 0x5a5a));
    KT_EXPECT(t, get_u32(a + len - P, &v) && v == static_cast<u32>((a + len - P) ^ 0x5a5a));
    user_space::enter(parent);
    mmput(child);
    for (unsigned long addr : touched) {
        KT_EXPECT_EQ(t, page_mapcount(pfn_to_page(pfn_at(parent, addr))), 1);
        KT_EXPECT(t, get_u32(addr, &v) && v == static_cast<u32>(addr ^ 0x5a5a));
    }
    KT_EXPECT_EQ(t, vm_munmap(a, len), 0);
    KT_EXPECT_EQ(t, rss(parent, RSS_ANON), 0L);
}

namespace {

// A small "file" of cached pages behind an area's operations.
constexpr unsigned kFilePages = 32;
struct test_file {
    page* pages[kFilePages];
    unsigned faults, map_pages_calls;
};
constinit test_file tf = {};

int tf_fault(vm_area_struct*, fault_request* req) {
    if (req->file_page >= kFilePages) return FAULT_RES_SIGBUS;
    tf.faults++;
    page* p = tf.pages[req->file_page];
    get_page(p);
    req->result_page = p;
    return 0;
}

void tf_map_pages(vm_area_struct* area, fault_request* req) {
    tf.map_pages_calls++;
    pte_t* ptep = req->entry_slot;
    unsigned long addr = req->fault_address;
    for (unsigned long off = req->file_page; off <= req->last_offset && off < kFilePages; off++, ptep++, addr += P) {
        if (!pte_none(*ptep)) continue;
        get_page(tf.pages[off]);
        do_set_pte(area, addr, tf.pages[off], ptep, false, false);
    }
}

constexpr vm_operations_struct tf_ops = {.fault = tf_fault, .map_pages = tf_map_pages};

u32 file_word(unsigned i) { return *static_cast<u32*>(page_address(tf.pages[i])); }

}  // namespace

KTEST_SUITE(vm_file_faults) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    tf = {};
    for (unsigned i = 0; i < kFilePages; i++) {
        tf.pages[i] = alloc_page(gfp_kernel);
        KT_ASSERT(t, tf.pages[i]);
        memset(page_address(tf.pages[i]), 0, P);
        *static_cast<u32*>(page_address(tf.pages[i])) = 0xf00 + i;
        flush_dcache_page(tf.pages[i]);
    }
    const unsigned long a = 0x40000000;
    KT_ASSERT(t, map(a, kFilePages * P, PROT_READ, MAP_PRIVATE | MAP_FIXED) == a);
    vm_area_struct* area = find_vma(mm, a);
    area->vm_ops = &tf_ops;
    area->file_page = 0;

    // A read maps the faulting page and its cached neighbours (16 pages).
    u32 v = 0;
    KT_EXPECT(t, get_u32(a + 5 * P, &v) && v == 0xf05);
    KT_EXPECT_EQ(t, tf.map_pages_calls, 1u);
    KT_EXPECT_EQ(t, tf.faults, 0u);
    KT_EXPECT_EQ(t, rss(mm, RSS_FILE), 16L);
    KT_EXPECT_EQ(t, pfn_at(mm, a + 15 * P), page_to_pfn(tf.pages[15]));
    KT_EXPECT_EQ(t, pfn_at(mm, a + 16 * P), 0UL);
    fault_around_bytes = P;
    KT_EXPECT(t, get_u32(a + 20 * P, &v) && v == 0xf14);
    KT_EXPECT_EQ(t, tf.faults, 1u);
    KT_EXPECT_EQ(t, pfn_at(mm, a + 21 * P), 0UL);
    fault_around_bytes = 65536;

    // A fork copies no entries of a file area without private pages: the
    // child faults them in from the file.
    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    KT_EXPECT_EQ(t, rss(child, RSS_FILE), 0L);
    mmput(child);

    // A pin counts as an access of the page, as the process's own would.
    page* pg = nullptr;
    KT_EXPECT(t, !PageFlag(tf.pages[9], PG_referenced));
    KT_EXPECT_EQ(t, get_user_pages(current, mm, a + 9 * P, 1, 0, 0, &pg, nullptr), 1L);
    KT_EXPECT(t, pg == tf.pages[9] && PageFlag(pg, PG_referenced));
    put_page(pg);

    // A forced write through get_user_pages to the read-only private
    // mapping gets a private copy; the file's page never changes.
    KT_EXPECT_EQ(t, get_user_pages(current, mm, a + 7 * P, 1, 1, 0, &pg, nullptr), static_cast<long>(-EFAULT));
    KT_EXPECT_EQ(t, get_user_pages(current, mm, a + 7 * P, 1, 1, 1, &pg, nullptr), 1L);
    KT_ASSERT(t, pg);
    KT_EXPECT(t, pg != tf.pages[7] && PageAnon(pg));
    *static_cast<u32*>(page_address(pg)) = 0xbad;
    flush_dcache_page(pg);  // as any writer through the kernel's mapping
    put_page(pg);
    KT_EXPECT_EQ(t, file_word(7), 0xf07u);
    KT_EXPECT(t, get_u32(a + 7 * P, &v) && v == 0xbad);
    // Again on a page not yet mapped: the same.
    KT_EXPECT_EQ(t, get_user_pages(current, mm, a + 30 * P, 1, 1, 1, &pg, nullptr), 1L);
    KT_EXPECT(t, pg != tf.pages[30]);
    put_page(pg);
    KT_EXPECT_EQ(t, file_word(30), 0xf1eu);
    // With private copies in it, a fork copies the area's entries.
    child = dup_mm(current);
    KT_ASSERT(t, child);
    KT_EXPECT_EQ(t, rss(child, RSS_ANON), 2L);
    KT_EXPECT_EQ(t, rss(child, RSS_FILE), rss(mm, RSS_FILE));
    mmput(child);

    // A private writable mapping copies on the first write.
    KT_EXPECT_EQ(t, sys_mprotect(a, kFilePages * P, RW), 0L);
    KT_EXPECT(t, put_u32(a + 3 * P, 0x1234));
    KT_EXPECT_EQ(t, file_word(3), 0xf03u);
    KT_EXPECT(t, pfn_at(mm, a + 3 * P) != page_to_pfn(tf.pages[3]));
    KT_EXPECT(t, put_u32(a + 25 * P, 0x4321));
    KT_EXPECT_EQ(t, file_word(25), 0xf19u);

    // Teardown drops exactly the references the entries held.
    KT_EXPECT_EQ(t, vm_munmap(a, kFilePages * P), 0);
    KT_EXPECT_EQ(t, rss(mm, RSS_FILE), 0L);
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON), 0L);
    for (unsigned i = 0; i < kFilePages; i++) {
        if (!KT_EXPECT_EQ(t, page_count(tf.pages[i]), 1) || !KT_EXPECT_EQ(t, page_mapcount(tf.pages[i]), 0))
            pr_err("ktest: file page %u\n", i);
        __free_page(tf.pages[i]);
    }
}

namespace {

// An area whose fault drops mmap_sem and asks for a retry whenever it may
// (as a fault waiting for I/O does), else hands out its page, or fails
// with the result asked for.
struct retry_file {
    page* pages[4];
    int fail;  // a fault result to return instead
    unsigned retries, second_tries, plain;
};
constinit retry_file rf = {};

int rf_fault(vm_area_struct* area, fault_request* req) {
    if (rf.fail) return rf.fail;
    if (req->request_flags & FR_MAY_RETRY) {
        rf.retries++;
        up_read(&area->owner_space->mmap_sem);
        return FAULT_RES_RETRY;
    }
    if (req->request_flags & FR_SECOND_TRY) rf.second_tries++;
    else rf.plain++;
    page* p = rf.pages[req->file_page & 3];
    get_page(p);
    req->result_page = p;
    return 0;
}

constexpr vm_operations_struct rf_ops = {.fault = rf_fault};

}  // namespace

// Pinning lets a fault drop mmap_sem where the caller allows it: the page
// it stopped at is fetched again under the re-taken lock, waiting, and
// the walk goes on; the locked form tells its caller the lock went. Fault
// errors map to their errnos; fixup_user_fault resolves one fault.
KTEST_SUITE(vm_pin_lock_drops) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    rf = {};
    for (auto& p : rf.pages) {
        p = alloc_page(gfp_kernel | gfp_zero);
        KT_ASSERT(t, p);
    }
    const unsigned long a = 0x44000000;
    KT_ASSERT(t, map(a, 8 * P, PROT_READ, MAP_SHARED | MAP_FIXED) == a);
    vm_area_struct* area = find_vma(mm, a);
    area->vm_ops = &rf_ops;
    page* got[8] = {};

    KT_EXPECT_EQ(t, get_user_pages_unlocked(current, mm, a, 3, 0, 0, got), 3L);
    KT_EXPECT_EQ(t, rf.retries, 3u);
    KT_EXPECT_EQ(t, rf.second_tries, 3u);
    for (int i = 0; i < 3; i++) KT_EXPECT(t, got[i] == rf.pages[i & 3]);
    for (int i = 0; i < 3; i++) put_page(got[i]);
    // The lock was given back.
    KT_EXPECT(t, down_write_trylock(&mm->mmap_sem));
    up_write(&mm->mmap_sem);

    // The locked form: the caller learns that the lock went, and it is
    // not held.
    down_read(&mm->mmap_sem);
    int locked = 1;
    KT_EXPECT_EQ(t, get_user_pages_locked(current, mm, a + 4 * P, 2, 0, 0, got, &locked), 2L);
    KT_EXPECT_EQ(t, locked, 0);
    KT_EXPECT(t, down_write_trylock(&mm->mmap_sem));
    up_write(&mm->mmap_sem);
    for (int i = 0; i < 2; i++) put_page(got[i]);

    // Plain get_user_pages never drops it.
    unsigned retries = rf.retries;
    down_read(&mm->mmap_sem);
    KT_EXPECT_EQ(t, get_user_pages(current, mm, a + 6 * P, 2, 0, 0, got, nullptr), 2L);
    KT_EXPECT(t, !down_write_trylock(&mm->mmap_sem));
    KT_EXPECT_EQ(t, rf.retries, retries);
    KT_EXPECT_EQ(t, rf.plain, 2u);
    for (int i = 0; i < 2; i++) put_page(got[i]);

    // Fault errors; the first page failing gives the error itself.
    const struct {
        int fault;
        long err;
    } errors[] = {{FAULT_RES_OOM, -ENOMEM}, {FAULT_RES_SIGBUS, -EFAULT}, {FAULT_RES_POISON, -EFAULT}};
    for (const auto& e : errors) {
        rf.fail = e.fault;
        KT_EXPECT_EQ(t, get_user_pages(current, mm, a + 3 * P, 1, 0, 0, got, nullptr), e.err);
        KT_EXPECT_EQ(t, fixup_user_fault(current, mm, a + 3 * P, 0),
                     static_cast<int>(e.fault == FAULT_RES_POISON ? -EHWPOISON : e.err));
    }
    rf.fail = 0;
    // fixup_user_fault: a write needs a writable area, a hole is refused.
    KT_EXPECT_EQ(t, fixup_user_fault(current, mm, a, FR_WRITE), -EFAULT);
    KT_EXPECT_EQ(t, fixup_user_fault(current, mm, a + 0x100000, 0), -EFAULT);
    up_read(&mm->mmap_sem);
    unsigned long w = map_anon(P);
    down_read(&mm->mmap_sem);
    KT_EXPECT_EQ(t, fixup_user_fault(current, mm, w, FR_WRITE), 0);
    up_read(&mm->mmap_sem);
    KT_EXPECT(t, pte_present(pte_of(mm, w)) && pte_write(pte_of(mm, w)));
    KT_EXPECT_EQ(t, vm_munmap(a, 8 * P), 0);
    for (page* p : rf.pages) put_page(p);
}

KTEST_SUITE(vm_pinning) {
    user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long a = map_anon(4 * P);
    KT_ASSERT(t, put_u32(a, 1) && put_u32(a + P, 2) && put_u32(a + 3 * P, 4));
    page* pages[4] = {};
    for (int i = 0; i < 2; i++) ClearPageFlag(pfn_to_page(pfn_at(us.mm, a + i * P)), PG_referenced);
    // The fast walk stops at the first page it cannot pin (the third); a
    // pin counts as an access, as the slow path's does.
    KT_EXPECT_EQ(t, __get_user_pages_fast(a, 4, 1, pages), 2);
    for (int i = 0; i < 2; i++) {
        KT_EXPECT(t, PageFlag(pages[i], PG_referenced));
        put_page(pages[i]);
    }
    // The slow path faults the rest in.
    KT_EXPECT_EQ(t, get_user_pages_fast(a, 4, 1, pages), 4);
    KT_EXPECT_EQ(t, *static_cast<u32*>(page_address(pages[3])), 4u);
    // A pinned page outlives its unmapping, holding only the pin.
    KT_EXPECT_EQ(t, vm_munmap(a, 4 * P), 0);
    lru_add_drain_all();  // the LRU batches hold their pages too
    KT_EXPECT_EQ(t, page_count(pages[0]), 1);
    KT_EXPECT_EQ(t, page_mapcount(pages[0]), 0);
    KT_EXPECT_EQ(t, *static_cast<u32*>(page_address(pages[1])), 2u);
    for (page* p : pages) put_page(p);
    // Nothing mapped: nothing pinned.
    KT_EXPECT_EQ(t, get_user_pages_fast(a, 1, 0, pages), -EFAULT);
}

KTEST_SUITE(vm_stack_growth) {
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    const unsigned long top = 0x50000000;
    KT_ASSERT(t, map(top - P, P, RW, MAP_PRIVATE | MAP_FIXED | MAP_STACK_DOWN) == top - P);
    // A touch 64 KiB below grows the stack, plus one guard page below it.
    KT_EXPECT(t, put_u32(top - 0x10000, 9));
    vm_area_struct* st = find_vma(mm, top - P);
    KT_EXPECT_EQ(t, st->area_start, top - 0x10000 - P);
    // A mapping two pages below: growing right up to it is refused, but
    // the fault on the lowest page still takes the guard page; once the
    // stack touches the mapping, the next fault below fails.
    unsigned long below = st->area_start - 2 * P;
    KT_ASSERT(t, map(below, P, RW, MAP_PRIVATE | MAP_FIXED) == below);
    KT_EXPECT_EQ(t, expand_stack(st, below + P), -ENOMEM);
    u32 v;
    KT_EXPECT(t, get_u32(st->area_start, &v));
    KT_EXPECT_EQ(t, st->area_start, below + P);
    KT_EXPECT(t, !get_u32(below + P, &v));
    KT_EXPECT(t, get_u32(below + P - 4, &v) && v == 0);
    KT_EXPECT(t, !check_areas(mm));

    // A locked stack grown for a lookup (get_user_pages) has its new pages
    // in memory and counted as locked at once, but for its lowest page,
    // the guard.
    const unsigned long ltop = 0x48000000;
    KT_ASSERT(t, map(ltop - P, P, RW, MAP_PRIVATE | MAP_FIXED | MAP_STACK_DOWN | MAP_LOCK_PAGES) == ltop - P);
    unsigned long locked = mm->locked_pages;
    down_read(&mm->mmap_sem);
    vm_area_struct* ls = find_extend_vma(mm, ltop - 3 * P + 8);
    up_read(&mm->mmap_sem);
    KT_ASSERT(t, ls);
    KT_EXPECT_EQ(t, ls->area_start, ltop - 3 * P);
    KT_EXPECT_EQ(t, mm->locked_pages, locked + 2);
    KT_EXPECT(t, !pte_present(pte_of(mm, ltop - 3 * P)) && pte_present(pte_of(mm, ltop - 2 * P)));
}

// Faults taken in user mode: resolved ones return to the program, the
// others become signals with the right code.
KTEST_SUITE(vm_user_mode_faults) {
    using namespace user_run;
    user_space us;
    KT_ASSERT(t, us.mm);
    mm_struct* mm = us.mm;
    const unsigned long rw = 0x60000000, ro = 0x60010000, none = 0x60020000;
    KT_ASSERT(t, map(rw, P, RW, MAP_PRIVATE | MAP_FIXED) == rw);
    KT_ASSERT(t, map(ro, P, PROT_READ, MAP_PRIVATE | MAP_FIXED) == ro);
    KT_ASSERT(t, map(none, P, PROT_NONE, MAP_PRIVATE | MAP_FIXED) == none);
    const program load = USER_PROGRAM(load_a0);  // lw v1, 1(a0)
    const program store = {up_vm_store_a0, up_vm_store_a0_end};
    struct {
        const char* name;
        program p;
        u32 a0;
        int sig, code;
        u32 v1;  // the loaded value, for completed loads
    } cases[] = {
        {"read of fresh anonymous memory", load, rw + 0x0f, SIGTRAP, 0, 0},
        {"write", store, rw + 0x10, SIGTRAP, 0, 0},
        {"read back", load, rw + 0x0f, SIGTRAP, 0, 0x600d},
        {"write to read-only", store, ro, SIGSEGV, SEGV_ACCERR, 0},
        {"read of PROT_NONE", load, none - 1, SIGSEGV, SEGV_ACCERR, 0},
        {"read of nothing", load, 0x6ffffff3, SIGSEGV, SEGV_MAPERR, 0},
        {"read at address 0", load, 0xffffffff, SIGSEGV, SEGV_MAPERR, 0},
    };
    for (auto& c : cases) {
        entry_regs in = {};
        in.gpr[4] = c.a0;
        in.gpr[5] = 0x600d;
        result r = run(c.p, in);
        bool ok = KT_EXPECT_EQ(t, r.info.si_signo, c.sig);
        if (c.code) {
            ok &= KT_EXPECT_EQ(t, r.info.si_code, c.code);
            ok &= KT_EXPECT_EQ(t, r.info.si_addr, (c.p.start == load.start ? c.a0 + 1 : c.a0));
        }
        if (c.p.start == load.start && c.sig == SIGTRAP) ok &= KT_EXPECT_EQ(t, r.regs.gpr[3], c.v1);
        if (!ok) pr_err("ktest: user fault: %s\n", c.name);
    }
    u32 v = 0;
    KT_EXPECT(t, get_u32(rw + 0x10, &v) && v == 0x600d);
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON), 1L);
}
