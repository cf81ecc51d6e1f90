// Page waits that a fatal signal or a timeout ends, the fault-time page
// lock that gives the map lock back, and replacing a cached page in place.
#include <ulvek/delay.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>

#include "ram_disk_fixture.h"

extern "C" {
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
long sys_kill(int pid, int sig);
}

namespace {

constexpr int DISK_MINOR = 44;

page* contended;     // the page the waiters wait on
int waiter_result;   // what the wait returned; 1 while still waiting

int lock_waiter(void*) {
    write_once(waiter_result, lock_page_killable(contended));
    do_exit(0);
}

int unlock_waiter(void*) {
    write_once(waiter_result, wait_on_page_locked_killable(contended));
    do_exit(0);
}

int late_unlocker(void*) {
    msleep(10);
    unlock_page(contended);
    do_exit(0);
}

// Runs fn in a child that blocks on the locked page, kills it and
// returns what its wait returned.
int killed_wait(int (*fn)(void*)) {
    write_once(waiter_result, 1);
    int pid = kernel_thread(fn, nullptr, SIGCHLD);
    if (pid <= 0) return pid;
    msleep(5);
    int still_waiting = read_once(waiter_result) == 1;
    ignore_result(sys_kill(pid, SIGKILL));
    int status;
    ignore_result(sys_wait4(pid, &status, 0, nullptr));
    return still_waiting ? read_once(waiter_result) : 1;
}

}  // namespace

KTEST_SUITE(killable_page_waits) {
    page* p = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, p != nullptr);
    contended = p;
    KT_ASSERT(t, trylock_page(p));
    KT_EXPECT_EQ(t, killed_wait(lock_waiter), -EINTR);
    KT_EXPECT_EQ(t, killed_wait(unlock_waiter), -EINTR);
    // The killed locker did not take the lock.
    KT_EXPECT(t, PageFlag(p, PG_locked));
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, wait_on_page_bit_killable_timeout(p, PG_locked, 5), -EAGAIN);
    KT_EXPECT(t, static_cast<long>(jiffies - start) >= 5);
    unlock_page(p);
    KT_EXPECT_EQ(t, wait_on_page_bit_killable_timeout(p, PG_locked, 5), 0);
    KT_EXPECT_EQ(t, wait_on_page_locked_killable(p), 0);

    // The fault-time lock: without waiting it keeps the map lock; with a
    // retry allowed it waits for the unlock without it and without the page.
    mm_struct* mm = mm_alloc();
    KT_ASSERT(t, mm != nullptr);
    KT_ASSERT(t, trylock_page(p));
    down_read(&mm->mmap_sem);
    KT_EXPECT_EQ(t, __lock_page_or_retry(p, mm, FR_MAY_RETRY | FR_RETRY_NO_WAIT), 0);
    KT_EXPECT(t, !down_write_trylock(&mm->mmap_sem));
    int pid = kernel_thread(late_unlocker, nullptr, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    KT_EXPECT_EQ(t, __lock_page_or_retry(p, mm, FR_MAY_RETRY | FR_KILLABLE), 0);
    KT_EXPECT(t, !PageFlag(p, PG_locked));
    KT_EXPECT(t, down_write_trylock(&mm->mmap_sem));
    up_write(&mm->mmap_sem);
    int status;
    ignore_result(sys_wait4(pid, &status, 0, nullptr));
    // Without a retry it takes the lock and keeps the map lock.
    down_read(&mm->mmap_sem);
    KT_EXPECT_EQ(t, __lock_page_or_retry(p, mm, FR_KILLABLE), 1);
    KT_EXPECT(t, PageFlag(p, PG_locked));
    up_read(&mm->mmap_sem);
    unlock_page(p);
    mmput(mm);
    put_page(p);
}

KTEST_SUITE(replace_page_cache_page_in_place) {
    kernel_ds_scope ds;
    ram_disk_node d("pcrepl", DISK_MINOR, 64);
    KT_ASSERT(t, d.ok());
    memset(d.data() + 4096, 0x11, 4096);
    long fd = d.open();
    KT_ASSERT(t, fd >= 0);
    bdev* b = lookup_bdev(d.path());
    KT_ASSERT(t, !IS_ERR(b));
    address_space* mapping = b->bd_inode->i_mapping;
    page* old = read_mapping_page(mapping, 1, nullptr);
    KT_ASSERT(t, !IS_ERR(old));
    unsigned long cached = mapping->nrpages;
    page* np = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, np != nullptr);
    memset(page_address(np), 0x22, PAGE_SIZE);
    SetPageFlag(np, PG_uptodate);
    lock_page(old);
    KT_ASSERT(t, trylock_page(np));
    KT_EXPECT_EQ(t, replace_page_cache_page(old, np, GFP_KERNEL), 0);
    KT_EXPECT(t, old->mapping == nullptr);
    KT_EXPECT(t, np->mapping == mapping);
    KT_EXPECT_EQ(t, np->index, 1ul);
    KT_EXPECT_EQ(t, mapping->nrpages, cached);
    page* found = find_get_page(mapping, 1);
    KT_EXPECT(t, found == np);
    if (found) put_page(found);
    unlock_page(np);
    unlock_page(old);
    put_page(old);
    put_page(np);
    // Readers see the new page's bytes, not the disk's.
    char buf[8];
    KT_EXPECT_EQ(t, pread_at(fd, buf, sizeof(buf), 4096 + 100), 8);
    KT_EXPECT_EQ(t, buf[0], 0x22);
    bdput(b);
    ignore_result(sys_close(fd));
}

// A page made by a lookup is handed back locked even to a caller that did
// not ask for the lock (with a warning): it is not up to date, and whoever
// made it is the one to fill it.
KTEST_SUITE(created_page_comes_back_locked) {
    kernel_ds_scope ds;
    ram_disk_node d("pcmade", DISK_MINOR + 1, 64);
    KT_ASSERT(t, d.ok());
    long fd = d.open();
    KT_ASSERT(t, fd >= 0);
    bdev* b = lookup_bdev(d.path());
    KT_ASSERT(t, !IS_ERR(b));
    address_space* mapping = b->bd_inode->i_mapping;
    KT_EXPECT(t, pagecache_get_page(mapping, 5, PCGET_ACCESSED, GFP_KERNEL) == nullptr);
    page* p = pagecache_get_page(mapping, 5, PCGET_CREATE | PCGET_ACCESSED, GFP_KERNEL);
    KT_ASSERT(t, p != nullptr);
    KT_EXPECT(t, PageFlag(p, PG_locked));
    KT_EXPECT(t, PageFlag(p, PG_referenced));
    KT_EXPECT(t, !PageFlag(p, PG_uptodate));
    // Found again, it comes unlocked as asked; a try-lock on it fails.
    page* again = pagecache_get_page(mapping, 5, 0, 0);
    KT_EXPECT(t, again == p);
    if (again) put_page(again);
    KT_EXPECT(t, pagecache_get_page(mapping, 5, PCGET_LOCK | PCGET_NOWAIT, 0) == nullptr);
    delete_from_page_cache(p);
    unlock_page(p);
    put_page(p);
    KT_EXPECT(t, find_get_entry(mapping, 5) == nullptr);
    bdput(b);
    ignore_result(sys_close(fd));
}
