// Memory exhaustion: kswapd wakes at the low watermark, reclaim finds
// nothing to free, and the OOM killer kills the process its score picks
// and no other (a process marked as the first choice goes first); an
// allocation that must not fail waits for memory without spinning. Its own
// group, run once: it fills all free memory.
#undef KTEST_GROUP
#define KTEST_GROUP "mm-oom"

#include <asm/mman.h>
#include <asm/mmu_context.h>
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/oom.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

extern "C" {
long sys_wait4(int pid, int* status, int options, void* ru);
void do_exit(long code);
}

namespace {

struct hog {
    unsigned long pages;     // to fill
    short adj;               // oom_score_adj
    bool origin;             // marked as the OOM killer's first choice
    bool stay;               // wait for release once filled
    volatile bool filled;    // all pages touched
    volatile bool release;   // the runner is done looking
    volatile unsigned long touched;
};

// A process of its own (an address space, no kernel-thread mark) that
// fills `pages` anonymous pages and then waits to be released or killed.
int hog_main(void* arg) {
    auto* h = static_cast<hog*>(arg);
    // A process now, as a kernel thread that executes a program becomes.
    current->flags &= ~PF_KTHREAD;
    current->signal->oom_score_adj = h->adj;
    if (h->origin) set_current_oom_origin();
    mm_struct* mm = mm_alloc();
    if (!mm) do_exit(1);
    arch_pick_mmap_layout(mm);
    mm_struct* prev = current->active_mm;
    current->mm = mm;
    current->active_mm = mm;
    switch_mm(prev, mm);
    if (prev) mmdrop(prev);  // the reference this thread held on its borrowed space
    unsigned long a = vm_mmap(nullptr, 0, h->pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    if (IS_ERR_VALUE(a)) do_exit(2);
    for (unsigned long i = 0; i < h->pages; i++) {
        u32 v = static_cast<u32>(i);
        // A fault that found no memory fails the copy: try again until
        // the OOM killer has made room (or chose us).
        while (copy_to_user(reinterpret_cast<void*>(a + i * PAGE_SIZE), &v, 4)) {
            if (fatal_signal_pending(current)) do_exit(SIGKILL);
            schedule_timeout_uninterruptible(1);
        }
        h->touched = i + 1;
        if (fatal_signal_pending(current)) do_exit(SIGKILL);
    }
    h->filled = true;
    while (h->stay && !h->release) {
        if (fatal_signal_pending(current)) do_exit(SIGKILL);
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(1);
    }
    do_exit(0);
}

}  // namespace

KTEST_SUITE(oom_killer_picks_by_score) {
    // Memory runs out here, not the commitment: every mapping is granted.
    struct grant_all {
        int saved = sysctl_overcommit_memory;
        grant_all() { sysctl_overcommit_memory = OVERCOMMIT_ALWAYS; }
        ~grant_all() { sysctl_overcommit_memory = saved; }
    } grant;
    unsigned long free_pages = global_page_state(NR_FREE_PAGES);
    unsigned long runs_before = kswapd_runs();
    // big: the largest footprint when memory runs out; shielded: never a
    // candidate; grower: runs the system out of memory and must survive.
    // first: the smallest, marked as the one to kill first: it goes before
    // big does.
    hog big = {free_pages * 50 / 100, 0, false, true, false, false, 0};
    hog shielded = {free_pages * 30 / 100, -1000, false, true, false, false, 0};
    hog grower = {free_pages * 35 / 100, 0, false, false, false, false, 0};
    hog first = {free_pages / 100, 0, true, true, false, false, 0};
    int first_pid = kernel_thread(hog_main, &first, SIGCHLD);
    KT_ASSERT(t, first_pid > 0);
    while (!first.filled) schedule_timeout_uninterruptible(1);
    int big_pid = kernel_thread(hog_main, &big, SIGCHLD);
    KT_ASSERT(t, big_pid > 0);
    while (!big.filled) schedule_timeout_uninterruptible(1);
    int shielded_pid = kernel_thread(hog_main, &shielded, SIGCHLD);
    KT_ASSERT(t, shielded_pid > 0);
    while (!shielded.filled) schedule_timeout_uninterruptible(1);
    // 115% of what was free: the grower cannot finish unless one dies, and
    // when it runs out it holds less than big.
    int grower_pid = kernel_thread(hog_main, &grower, SIGCHLD);
    KT_ASSERT(t, grower_pid > 0);

    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(grower_pid, &status, 0, nullptr), static_cast<long>(grower_pid));
    KT_EXPECT_EQ(t, status, 0);
    KT_EXPECT(t, grower.filled);
    KT_EXPECT(t, kswapd_runs() > runs_before);
    big.release = true;
    shielded.release = true;
    first.release = true;
    KT_EXPECT_EQ(t, sys_wait4(first_pid, &status, 0, nullptr), static_cast<long>(first_pid));
    KT_EXPECT_EQ(t, status, SIGKILL);
    KT_EXPECT_EQ(t, sys_wait4(big_pid, &status, 0, nullptr), static_cast<long>(big_pid));
    KT_EXPECT_EQ(t, status, SIGKILL);
    KT_EXPECT(t, big.touched == big.pages);
    KT_EXPECT_EQ(t, sys_wait4(shielded_pid, &status, 0, nullptr), static_cast<long>(shielded_pid));
    KT_EXPECT_EQ(t, status, 0);
    // Everything came back.
    KT_EXPECT(t, static_cast<unsigned long>(global_page_state(NR_FREE_PAGES)) > free_pages * 9 / 10);
}

namespace {

// A reclaiming task (it may use every reserve) that must have a page: it
// takes all there is, then asks for one more that cannot fail. The page
// comes back from a task on its own CPU, which runs only if the waiting
// allocation gives the CPU up.
struct last_page {
    list_link taken;
    int exhausted;   // every free page is on `taken`
    int given_back;  // one page went back (1: by the CPU's own task, 2: by the rescue)
    int got;         // the must-have allocation returned
    int giver_done;
};

int take_everything_then_one_more(void* arg) {
    auto* lp = static_cast<last_page*>(arg);
    current->flags |= PF_MEMALLOC;
    while (page* p = alloc_page(gfp_kernel | gfp_no_warn)) list_add(&p->lru, &lp->taken);
    write_once(lp->exhausted, 1);
    page* p = alloc_page(gfp_kernel | gfp_no_fail);
    current->flags &= ~PF_MEMALLOC;
    if (p) __free_page(p);
    write_once(lp->got, 1);
    return 0;
}

void give_one_back(last_page* lp, int who) {
    if (cmpxchg(&lp->given_back, 0, who) != 0) return;
    page* p = list_first_entry(&lp->taken, page, lru);
    list_del(&p->lru);
    __free_page(p);
    // Out of this CPU's list, where the other CPU would not look.
    drain_local_pages(nullptr);
}

int give_back_on_cue(void* arg) {
    auto* lp = static_cast<last_page*>(arg);
    while (!read_once(lp->exhausted)) schedule_timeout_uninterruptible(1);
    give_one_back(lp, 1);
    write_once(lp->giver_done, 1);
    return 0;
}

}  // namespace

// A must-have allocation that the reserves cannot serve waits between
// tries instead of spinning: a task on the same CPU gets to free a page.
KTEST_SUITE(nofail_reserve_allocation_yields_while_it_waits) {
    KT_ASSERT(t, num_online_cpus() > 1);
    last_page lp = {};
    INIT_LIST_HEAD(&lp.taken);
    task_struct* giver = kthread_create(give_back_on_cue, &lp, "kt-giver");
    KT_ASSERT(t, !IS_ERR(giver));
    task_struct* taker = kthread_create(take_everything_then_one_more, &lp, "kt-taker");
    KT_ASSERT(t, !IS_ERR(taker));
    kthread_bind(giver, 1);
    kthread_bind(taker, 1);
    wake_up_process(giver);
    wake_up_process(taker);
    unsigned long until = jiffies + 3 * HZ;
    while (!read_once(lp.got) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
    // A spinning allocation starves its CPU: free a page from this one.
    if (!read_once(lp.got)) give_one_back(&lp, 2);
    until = jiffies + 5 * HZ;
    while (!read_once(lp.got) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
    KT_ASSERT(t, read_once(lp.got));
    KT_EXPECT_EQ(t, read_once(lp.given_back), 1);
    while (!read_once(lp.giver_done)) schedule_timeout_uninterruptible(1);
    while (!list_empty(&lp.taken)) {
        page* p = list_first_entry(&lp.taken, page, lru);
        list_del(&p->lru);
        __free_page(p);
    }
}
