// The memory control group through its file system: charging with the
// per-CPU stock, limits and their failures, statistics, usage thresholds
// (one eventfd registered twice), pressure levels, and who may register.
#include <ulvek/completion.h>
#include <ulvek/cred.h>
#include <ulvek/eventfd.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/pagevec.h>
#include <ulvek/panic.h>
#include <ulvek/memcontrol.h>
#include <ulvek/printk.h>
#include <ulvek/rmap.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/workqueue.h>
#include <ulvek/writeback.h>

#include "../../block/tests/ram_disk_fixture.h"
#include "../memcontrol_internal.h"
#include "memcg_fixture.h"
#include "vm_fixture.h"

using namespace vm_test;

extern "C" {
long sys_wait4(int upid, int* stat_addr, int options, rusage* ru);
long sys_eventfd2(unsigned int count, int flags);
long sys_getpid();
}

namespace {

constexpr unsigned long P = PAGE_SIZE;

u64 eventfd_count(long efd) {
    u64 v = 0;
    return sys_read(static_cast<unsigned>(efd), reinterpret_cast<char*>(&v), 8) == 8 ? v : 0;
}

bool register_event(const char* group, long efd, long cfd, const char* arg) {
    char path[64], text[48];
    snprintf(path, sizeof(path), "%s/cgroup.event_control", group);
    snprintf(text, sizeof(text), "%ld %ld%s%s", efd, cfd, arg ? " " : "", arg ? arg : "");
    return write_file(path, text, O_WRONLY) == static_cast<long>(strlen(text));
}

mem_cgroup* group_of_current() { return mem_cgroup_from_task(current); }

// A RAM disk opened read-only, as a file whose pages can be mapped.
struct disk_file {
    ram_disk_node disk;
    long fd = -1;
    file* f = nullptr;
    disk_file(const char* name, int minor, unsigned pages) : disk(name, minor, pages * (PAGE_SIZE >> 9)) {
        if (!disk.ok()) return;
        fd = disk.open(O_RDONLY);
        if (fd >= 0) f = fget(static_cast<unsigned>(fd));
    }
    ~disk_file() {
        if (f) fput(f);
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
};

}  // namespace

KTEST_SUITE(memcg_charge_stock_and_limit) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    // No limit: "-1" reads back as the largest page count in bytes.
    KT_EXPECT_EQ(t, g.get("/cgm/a/memory.limit_in_bytes"), 8796093018112LL);
    KT_EXPECT_EQ(t, g.get("/cgm/a/memory.use_hierarchy"), 0LL);
    KT_EXPECT_EQ(t, g.stat("hierarchical_memory_limit"), 8796093018112LL);
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = map_anon(40 * P);
        // The first page charges a batch of 32: 31 wait in this CPU's stock.
        KT_ASSERT(t, put_u32(a, 1));
        KT_EXPECT_EQ(t, g.get("/cgm/a/memory.usage_in_bytes"), 32LL * 4096);
        for (unsigned long i = 1; i < 32; i++) KT_ASSERT(t, put_u32(a + i * P, 1));
        KT_EXPECT_EQ(t, g.get("/cgm/a/memory.usage_in_bytes"), 32LL * 4096);
        KT_ASSERT(t, put_u32(a + 32 * P, 1));
        KT_EXPECT_EQ(t, g.get("/cgm/a/memory.usage_in_bytes"), 64LL * 4096);
        KT_EXPECT_EQ(t, g.stat("rss"), 33LL * 4096);
        KT_EXPECT_EQ(t, g.stat("pgpgin"), 33LL);
        KT_EXPECT(t, g.stat("pgfault") >= 33);
        KT_EXPECT_EQ(t, vm_munmap(a, 40 * P), 0);
        lru_add_drain_all();
        KT_EXPECT_EQ(t, g.stat("rss"), 0LL);
        KT_EXPECT_EQ(t, g.stat("pgpgout"), 33LL);
    }
    // The root group is never charged.
    KT_EXPECT_EQ(t, page_counter_read(&root_mem_cgroup->mem_counter), 0u);
    KT_EXPECT_EQ(t, write_file("/cgm/memory.limit_in_bytes", "1M", O_WRONLY), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, write_file("/cgm/a/memory.limit_in_bytes", "12x", O_WRONLY), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, write_file("/cgm/a/memory.move_charge_at_immigrate", "4", O_WRONLY),
                 static_cast<long>(-EINVAL));

    // A fresh group with a limit of 16 pages: the 17th page cannot be
    // charged (anonymous memory without swap cannot be reclaimed).
    KT_ASSERT(t, !sys_mkdir("/cgm/b", 0755));
    KT_ASSERT(t, g.put("/cgm/b/memory.limit_in_bytes", 16 * 4096) && g.put("/cgm/b/tasks", current->pid));
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = map_anon(20 * P);
        unsigned long filled = 0;
        while (filled < 20 && put_u32(a + filled * P, 2)) filled++;
        KT_EXPECT_EQ(t, filled, 16UL);
        KT_EXPECT_EQ(t, g.get("/cgm/b/memory.usage_in_bytes"), 16LL * 4096);
        KT_EXPECT_EQ(t, g.get("/cgm/b/memory.max_usage_in_bytes"), 16LL * 4096);
        KT_EXPECT(t, g.get("/cgm/b/memory.failcnt") >= 1);
        // A limit below what cannot be reclaimed is refused, the old stays.
        KT_EXPECT_EQ(t, write_file("/cgm/b/memory.limit_in_bytes", "32K", O_WRONLY), static_cast<long>(-EBUSY));
        KT_EXPECT_EQ(t, g.get("/cgm/b/memory.limit_in_bytes"), 16LL * 4096);
    }
    lru_add_drain_all();  // the per-CPU LRU batches hold the last pages
    KT_EXPECT_EQ(t, g.get("/cgm/b/memory.usage_in_bytes"), 0LL);
    KT_EXPECT(t, g.put("/cgm/tasks", current->pid));
    KT_EXPECT_EQ(t, sys_rmdir("/cgm/b"), 0L);
}

// Thresholds are looked at every 128 charge events of a CPU: 300 pages
// cross 1 MiB once each way. One eventfd registered twice is removed
// whole by its first unregistration; the second must copy nothing.
KTEST_SUITE(memcg_thresholds_and_events) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    long twice = sys_eventfd2(0, EFD_NONBLOCK), other = sys_eventfd2(0, EFD_NONBLOCK);
    long usage = sys_openat(AT_FDCWD, "/cgm/a/memory.usage_in_bytes", O_RDONLY, 0);
    long oom = sys_openat(AT_FDCWD, "/cgm/a/memory.oom_control", O_RDONLY, 0);
    long pressure = sys_openat(AT_FDCWD, "/cgm/a/memory.pressure_level", O_RDONLY, 0);
    KT_ASSERT(t, twice >= 0 && other >= 0 && usage >= 0 && oom >= 0 && pressure >= 0);
    KT_EXPECT(t, register_event("/cgm/a", twice, usage, "1M"));
    KT_EXPECT(t, register_event("/cgm/a", twice, usage, "1M"));
    KT_EXPECT(t, register_event("/cgm/a", other, usage, "1M"));
    KT_EXPECT(t, register_event("/cgm/a", other, oom, nullptr));
    // Malformed texts and names, and the level names.
    KT_EXPECT(t, !register_event("/cgm/a", other, pressure, nullptr));
    KT_EXPECT(t, !register_event("/cgm/a", other, pressure, "Critical"));
    KT_EXPECT_EQ(t, write_file("/cgm/a/cgroup.event_control", "3x4", O_WRONLY), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, write_file("/cgm/a/cgroup.event_control", "999 4", O_WRONLY), static_cast<long>(-EBADF));

    mem_cgroup* memcg = nullptr;
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        memcg = group_of_current();
        unsigned long a = map_anon(300 * P);
        for (unsigned long i = 0; i < 300; i++) KT_ASSERT(t, put_u32(a + i * P, 3));
        KT_EXPECT_EQ(t, eventfd_count(twice), 2ULL);  // both entries fired
        KT_EXPECT_EQ(t, eventfd_count(other), 1ULL);
        // Closing the doubly registered eventfd removes its entries.
        KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(twice)), 0L);
        flush_scheduled_work();
        KT_EXPECT(t, memcg->usage_thresholds.primary && memcg->usage_thresholds.primary->size == 1);
        KT_EXPECT_EQ(t, vm_munmap(a, 300 * P), 0);
        lru_add_drain_all();
        KT_EXPECT_EQ(t, eventfd_count(other), 1ULL);  // crossed downwards
    }
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(other)), 0L);
    flush_scheduled_work();
    KT_EXPECT(t, !memcg->usage_thresholds.primary && !memcg->usage_thresholds.spare);
    KT_EXPECT(t, list_empty(&memcg->oom_notify));
    char text[64] = "";
    KT_EXPECT(t, read_file("/cgm/a/memory.oom_control", text, sizeof(text) - 1) > 0);
    KT_EXPECT_STREQ(t, text, "oom_kill_disable 0\nunder_oom 0\n");
    KT_EXPECT_EQ(t, write_file("/cgm/memory.oom_control", "1", O_WRONLY), static_cast<long>(-EINVAL));
    ignore_result(sys_close(static_cast<unsigned>(usage)));
    ignore_result(sys_close(static_cast<unsigned>(oom)));
    ignore_result(sys_close(static_cast<unsigned>(pressure)));
}

// Pressure levels from reclaim reports: 512 scanned and none reclaimed is
// critical, 1000/400 medium; a group whose only listener wants critical
// passes a medium event to its parent.
KTEST_SUITE(memcg_pressure_levels) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    // The root has a child already: its hierarchy mode is fixed.
    KT_EXPECT_EQ(t, write_file("/cgm/memory.use_hierarchy", "1", O_WRONLY), static_cast<long>(-EBUSY));
    long crit = sys_eventfd2(0, EFD_NONBLOCK), low = sys_eventfd2(0, EFD_NONBLOCK);
    long pa = sys_openat(AT_FDCWD, "/cgm/a/memory.pressure_level", O_RDONLY, 0);
    long pr = sys_openat(AT_FDCWD, "/cgm/memory.pressure_level", O_RDONLY, 0);
    KT_ASSERT(t, crit >= 0 && low >= 0 && pa >= 0 && pr >= 0);
    KT_ASSERT(t, register_event("/cgm/a", crit, pa, "critical") && register_event("/cgm", low, pr, "low"));
    mem_cgroup* a = group_of_current();
    struct {
        unsigned long scanned, reclaimed;
        u64 crit, low;
    } const cases[] = {
        {512, 0, 1, 0},     // critical: a's listener
        {1000, 400, 0, 0},  // medium: not for a, and a is not hierarchical
        {512, 1024, 0, 0},  // slab frames beyond the scanned: low, not wrapped
        {67375, 40000, 0, 0},  // 40: low, however large the totals
        {511, 0, 0, 0},     // below the window: nothing yet
        {0, 0, 0, 0},
    };
    for (auto& c : cases) {
        vmpressure(gfp_highuser_movable, a, c.scanned, c.reclaimed);
        flush_scheduled_work();
        bool ok = KT_EXPECT_EQ(t, eventfd_count(crit), c.crit);
        ok &= KT_EXPECT_EQ(t, eventfd_count(low), c.low);
        if (!ok) pr_err("ktest: pressure %lu/%lu\n", c.scanned, c.reclaimed);
    }
    // Atomic kernel reclaim says nothing about pressure.
    vmpressure(gfp_atomic, a, 4096, 0);
    flush_scheduled_work();
    KT_EXPECT_EQ(t, eventfd_count(crit), 0ULL);
    // The root's own reports (global reclaim) reach its listener.
    vmpressure(gfp_highuser_movable, nullptr, 512, 512);
    flush_scheduled_work();
    KT_EXPECT_EQ(t, eventfd_count(low), 1ULL);
    const long fds[] = {crit, low, pa, pr};
    for (long fd : fds) ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// cgroup.event_control is writable by all; registering also needs write
// access to the watched group (or owning it).
KTEST_SUITE(memcg_event_control_permission) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    long efd = sys_eventfd2(0, 0);
    long cfd = sys_openat(AT_FDCWD, "/cgm/a/memory.usage_in_bytes", O_RDONLY, 0);
    KT_ASSERT(t, efd >= 0 && cfd >= 0);
    cred* user = prepare_creds();
    KT_ASSERT(t, user);
    user->uid = user->euid = user->fsuid = user->suid = 1000;
    user->cap_effective = {};
    const cred* old = override_creds(user);
    char text[32];
    snprintf(text, sizeof(text), "%ld %ld 4096", efd, cfd);
    long refused = write_file("/cgm/a/cgroup.event_control", text, O_WRONLY);
    revert_creds(old);
    put_cred(user);
    KT_EXPECT_EQ(t, refused, static_cast<long>(-EACCES));
    KT_EXPECT_EQ(t, write_file("/cgm/a/cgroup.event_control", text, O_WRONLY), static_cast<long>(strlen(text)));
    ignore_result(sys_close(static_cast<unsigned>(efd)));
    ignore_result(sys_close(static_cast<unsigned>(cfd)));
}

// A group asking for charges to move with its tasks takes the charges of
// every anonymous page the joining task maps; the old group's counter
// gives exactly those pages back. Leaving for a group that does not ask
// moves nothing.
KTEST_SUITE(memcg_move_charge_at_immigrate) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    KT_ASSERT(t, !sys_mkdir("/cgm/b", 0755));
    KT_ASSERT(t, write_file("/cgm/b/memory.move_charge_at_immigrate", "1", O_WRONLY) == 1);
    constexpr unsigned N = 24;
    mem_cgroup* a_grp = group_of_current();
    mem_cgroup* b_grp = nullptr;
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = map_anon(N * P);
        for (unsigned k = 0; k < N; k++) KT_ASSERT(t, put_u32(a + k * P, k));
        lru_add_drain_all();
        KT_EXPECT_EQ(t, anon_pages(a_grp), static_cast<unsigned long>(N));
        auto charged_to = [&](mem_cgroup* m) {
            unsigned n = 0;
            for (unsigned k = 0; k < N; k++) n += page_memcg(pfn_to_page(pte_pfn(pte_of(us.mm, a + k * P)))) == m;
            return n;
        };
        KT_EXPECT_EQ(t, charged_to(a_grp), N);
        long long a_usage = g.get("/cgm/a/memory.usage_in_bytes");
        KT_ASSERT(t, g.put("/cgm/b/tasks", current->pid));
        b_grp = group_of_current();
        KT_EXPECT_EQ(t, charged_to(b_grp), N);
        // The pages moved to b's lists with their charges.
        lru_add_drain_all();
        KT_EXPECT_EQ(t, anon_pages(a_grp), 0UL);
        KT_EXPECT_EQ(t, anon_pages(b_grp), static_cast<unsigned long>(N));
        KT_EXPECT(t, lists_consistent(a_grp) && lists_consistent(b_grp));
        // Exactly the moved pages leave a's counter (and the charges a's
        // stock kept on this CPU, given back as b's charges took it over).
        KT_EXPECT(t, g.get("/cgm/a/memory.usage_in_bytes") <= a_usage - static_cast<long long>(N * P));
        KT_EXPECT(t, g.get("/cgm/b/memory.usage_in_bytes") >= static_cast<long long>(N * P));
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(b_grp, MEMCG_RSS), static_cast<long>(N));
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_RSS), 0L);
        KT_ASSERT(t, g.put("/cgm/a/tasks", current->pid));
        KT_EXPECT_EQ(t, charged_to(b_grp), N);
        KT_EXPECT_EQ(t, vm_munmap(a, N * P), 0);
    }
    lru_add_drain_all();
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(b_grp, MEMCG_RSS), 0L);
    KT_EXPECT(t, g.put("/cgm/tasks", current->pid));
    KT_EXPECT_EQ(t, sys_rmdir("/cgm/b"), 0L);
}

// A charge that finds its group full while charges move into it waits for
// the move instead of failing: the move's precharge is room it gives back.
// A thread holding the moved space's map lock for writing keeps the mover
// in the loop that waits for it.
namespace {

struct held_move {
    mem_cgroup* b;
    mm_struct* mm;
    unsigned long seen;  // b's usage when the lock was taken
    int holding, release;
    int moved_pid;
    long move_result;
    int moved;
    int charge_result;
    int charged;
};

int hold_map_lock_after_precharge(void* arg) {
    auto* h = static_cast<held_move*>(arg);
    // The mover drains the LRU batches and waits for a grace period
    // between its precharge and its trylock; this CPU passes neither
    // before taking the lock.
    unsigned long used;
    while ((used = page_counter_read(&h->b->mem_counter)) == 0) cond_resched();
    down_write(&h->mm->mmap_sem);
    h->seen = used;
    write_once(h->holding, 1);
    while (!read_once(h->release)) schedule_timeout_uninterruptible(1);
    up_write(&h->mm->mmap_sem);
    return 0;
}

int move_into_b(void* arg) {
    auto* h = static_cast<held_move*>(arg);
    char text[24];
    snprintf(text, sizeof(text), "%d\n", h->moved_pid);
    long n = write_file("/cgm/b/tasks", text, O_WRONLY);
    h->move_result = n == static_cast<long>(strlen(text)) ? 0 : n;
    write_once(h->moved, 1);
    return 0;
}

int charge_one_page(void* arg) {
    auto* h = static_cast<held_move*>(arg);
    h->charge_result = memcg_try_charge(h->b, gfp_kernel, 1);
    write_once(h->charged, 1);
    return 0;
}

bool wait_for_flag(int* flag, unsigned long ticks) {
    unsigned long until = jiffies + ticks;
    while (!read_once(*flag) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
    return read_once(*flag);
}

}  // namespace

KTEST_SUITE(memcg_charge_waits_for_move) {
    KT_ASSERT(t, num_online_cpus() > 1);
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    KT_ASSERT(t, !sys_mkdir("/cgm/b", 0755));
    KT_ASSERT(t, g.put("/cgm/b/tasks", current->pid));
    held_move h = {};
    h.b = group_of_current();
    h.moved_pid = current->pid;
    KT_ASSERT(t, g.put("/cgm/a/tasks", current->pid));
    constexpr unsigned N = 32, LIMIT = 64;  // N: a whole charge batch, so no stock is left over
    KT_ASSERT(t, write_file("/cgm/b/memory.limit_in_bytes", "256K", O_WRONLY) == 4);
    KT_ASSERT(t, write_file("/cgm/b/memory.move_charge_at_immigrate", "1", O_WRONLY) == 1);
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        h.mm = us.mm;
        unsigned long a = map_anon(N * P);
        for (unsigned k = 0; k < N; k++) KT_ASSERT(t, put_u32(a + k * P, k));
        lru_add_drain_all();
        task_struct* holder = kthread_create(hold_map_lock_after_precharge, &h, "kt-maplock");
        task_struct* mover = kthread_create(move_into_b, &h, "kt-mover");
        KT_ASSERT(t, !IS_ERR(holder) && !IS_ERR(mover));
        kthread_bind(holder, 1);
        kthread_bind(mover, 0);
        wake_up_process(holder);
        wake_up_process(mover);
        KT_ASSERT(t, wait_for_flag(&h.holding, 2 * HZ));
        KT_EXPECT_EQ(t, h.seen, static_cast<unsigned long>(N));
        // The mover gives its precharge back while it waits for the lock.
        unsigned long until = jiffies + 2 * HZ;
        while (page_counter_read(&h.b->mem_counter) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
        KT_ASSERT(t, !read_once(h.moved) && page_counter_read(&h.b->mem_counter) == 0);
        // b full: one more page waits for the move rather than failing.
        KT_ASSERT(t, memcg_try_charge(h.b, gfp_kernel, LIMIT) == 0);
        task_struct* charger = kthread_run(charge_one_page, &h, "kt-charger");
        KT_ASSERT(t, !IS_ERR(charger));
        KT_EXPECT(t, !wait_for_flag(&h.charged, HZ / 50));
        // Room again: the mover's next turn wakes the charger, which succeeds.
        memcg_cancel_charge(h.b, LIMIT);
        KT_EXPECT(t, wait_for_flag(&h.charged, 2 * HZ));
        KT_EXPECT_EQ(t, h.charge_result, 0);
        write_once(h.release, 1);
        KT_EXPECT(t, wait_for_flag(&h.moved, 5 * HZ));
        KT_EXPECT_EQ(t, h.move_result, 0L);
        if (h.charged && !h.charge_result) memcg_cancel_charge(h.b, 1);
        KT_ASSERT(t, g.put("/cgm/a/tasks", current->pid));
        KT_EXPECT_EQ(t, vm_munmap(a, N * P), 0);
    }
    lru_add_drain_all();
    KT_EXPECT(t, g.put("/cgm/tasks", current->pid));
    flush_scheduled_work();
    KT_EXPECT_EQ(t, sys_rmdir("/cgm/b"), 0L);
}

// Soft-limit reclaim takes pages from the group over its soft limit and
// leaves a group without one alone.
KTEST_SUITE(memcg_soft_limit_reclaim) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    ram_disk_node disk("softdisk", 71, 64 * (P >> 9)), disk_b("softdisk2", 72, 32 * (P >> 9));
    KT_ASSERT(t, disk.ok() && disk_b.ok());
    KT_ASSERT(t, write_file("/cgm/a/memory.soft_limit_in_bytes", "128K", O_WRONLY) == 4);
    KT_ASSERT(t, !sys_mkdir("/cgm/b", 0755));
    long fd = disk.open(O_RDONLY), fd_b = disk_b.open(O_RDONLY);
    KT_ASSERT(t, fd >= 0 && fd_b >= 0);
    char c;
    mem_cgroup* a_grp = group_of_current();
    mem_cgroup* b_grp = nullptr;
    {
        // Page cache is charged to the group of the reading process.
        user_space us;
        KT_ASSERT(t, us.mm);
        for (unsigned k = 0; k < 64; k++) KT_ASSERT(t, pread_at(fd, &c, 1, k * P) == 1);
        KT_ASSERT(t, g.put("/cgm/b/tasks", current->pid));
        b_grp = group_of_current();
        for (unsigned k = 0; k < 32; k++) KT_ASSERT(t, pread_at(fd_b, &c, 1, k * P) == 1);
    }
    lru_add_drain_all();
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_CACHE), 64L);
    zone* z = cached_page_zone(fd);
    KT_ASSERT(t, z);
    // What the event check does every 1024 charges of a CPU.
    mem_cgroup_update_soft_limit_tree(a_grp, z);
    mem_cgroup_update_soft_limit_tree(b_grp, z);
    unsigned long scanned = 0;
    unsigned long got = mem_cgroup_soft_limit_reclaim(z, 0, gfp_kernel, &scanned);
    KT_EXPECT(t, got >= 8);  // at least a quarter of the excess
    KT_EXPECT(t, scanned >= got);
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_CACHE), 64L - static_cast<long>(got));
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(b_grp, MEMCG_CACHE), 32L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    ignore_result(sys_close(static_cast<unsigned>(fd_b)));
    KT_EXPECT(t, g.put("/cgm/tasks", current->pid));
    KT_EXPECT_EQ(t, sys_rmdir("/cgm/b"), 0L);
}

// Groups over their soft limit whose pages cannot go (locked): one call
// tries the group furthest over and at most two more, each once.
KTEST_SUITE(memcg_soft_limit_reclaim_gives_up) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    constexpr int N = 4;
    const char* names[N] = {"a", "b", "c", "d"};
    const unsigned pages[N] = {16, 8, 4, 2};  // their excess: a furthest over
    char path[48];
    {
        disk_file d0("softgive0", 90, 16), d1("softgive1", 91, 8), d2("softgive2", 92, 4), d3("softgive3", 93, 2);
        disk_file* disks[N] = {&d0, &d1, &d2, &d3};
        mem_cgroup* grp[N] = {};
        {
            user_space us;
            KT_ASSERT(t, us.mm);
            // a last: its charge batch stays in the CPU's stock, and it
            // is the furthest over either way.
            for (int i = N - 1; i >= 0; i--) {
                snprintf(path, sizeof(path), "/cgm/%s", names[i]);
                if (i) KT_ASSERT(t, !sys_mkdir(path, 0755));
                snprintf(path, sizeof(path), "/cgm/%s/memory.soft_limit_in_bytes", names[i]);
                KT_ASSERT(t, write_file(path, "0", O_WRONLY) == 1);
                snprintf(path, sizeof(path), "/cgm/%s/tasks", names[i]);
                KT_ASSERT(t, disks[i]->f && g.put(path, current->pid));
                grp[i] = group_of_current();
                char c;
                for (unsigned k = 0; k < pages[i]; k++) KT_ASSERT(t, pread_at(disks[i]->fd, &c, 1, k * P) == 1);
            }
            KT_ASSERT(t, g.put("/cgm/tasks", current->pid));
        }
        lru_add_drain_all();
        for (int i = 1; i < N; i++) KT_ASSERT(t, page_counter_read(&grp[i]->mem_counter) == pages[i]);
        zone* z = cached_page_zone(d0.fd);
        KT_ASSERT(t, z);
        page* held[30];
        unsigned nheld = 0;
        for (int i = 0; i < N; i++)
            for (unsigned k = 0; k < pages[i]; k++) {
                page* p = find_get_page(disks[i]->f->f_mapping, k);
                KT_ASSERT(t, p && page_zone(p) == z);
                if (!trylock_page(p)) {
                    put_page(p);
                    KT_ASSERT(t, false);
                }
                held[nheld++] = p;
            }
        unsigned long before[N];
        for (int i = 0; i < N; i++) {
            mem_cgroup_update_soft_limit_tree(grp[i], z);
            before[i] = mem_cgroup_zone_lruvec(z, grp[i])->scanned_recently[1];
        }
        unsigned long scanned = 0;
        KT_EXPECT_EQ(t, mem_cgroup_soft_limit_reclaim(z, 0, gfp_kernel, &scanned), 0UL);
        // The furthest over is scanned, the fourth never (the recent counts
        // of the small groups in between may age back to where they were);
        // at most three rounds of two passes each over at most 16 pages.
        KT_EXPECT(t, mem_cgroup_zone_lruvec(z, grp[0])->scanned_recently[1] > before[0]);
        KT_EXPECT(t, scanned <= 3 * 2 * 16);
        KT_EXPECT_EQ(t, mem_cgroup_zone_lruvec(z, grp[N - 1])->scanned_recently[1], before[N - 1]);
        for (unsigned k = 0; k < nheld; k++) {
            unlock_page(held[k]);
            put_page(held[k]);
        }
    }
    for (int i = 1; i < N; i++) {
        snprintf(path, sizeof(path), "/cgm/%s", names[i]);
        KT_EXPECT_EQ(t, sys_rmdir(path), 0L);
    }
}

// A controller switched off for a subtree leaves its groups without any
// limit or boundary, the memory+swap limit too.
KTEST_SUITE(memcg_css_reset) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    mem_cgroup* m = group_of_current();
    KT_ASSERT(t, write_file("/cgm/a/memory.limit_in_bytes", "1M", O_WRONLY) == 2);
    KT_ASSERT(t, write_file("/cgm/a/memory.soft_limit_in_bytes", "512K", O_WRONLY) == 4);
    KT_ASSERT(t, mem_cgroup_resize_memsw_limit(m, 1024) == 0);
    m->low = 64;
    m->high = 128;
    memory_cgrp_subsys.css_reset(&m->css);
    KT_EXPECT_EQ(t, m->mem_counter.limit_pages, PAGE_COUNT_UNLIMITED);
    KT_EXPECT_EQ(t, m->memsw_counter.limit_pages, PAGE_COUNT_UNLIMITED);
    KT_EXPECT(t, m->low == 0 && m->high == PAGE_COUNT_UNLIMITED && m->soft_limit == PAGE_COUNT_UNLIMITED);
}

extern "C" unsigned long tainted_mask;

// Freeing a batch of pages ends each page's charge in its own group, the
// runs of one group together, with the counts of each kind and "pgpgout".
KTEST_SUITE(memcg_release_pages_uncharges_runs) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    KT_ASSERT(t, !sys_mkdir("/cgm/b", 0755));
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        mem_cgroup* a = group_of_current();
        KT_ASSERT(t, g.put("/cgm/b/tasks", current->pid));
        mem_cgroup* b = group_of_current();
        // a a b a a: two runs of a around one of b; b's page is cache.
        const bool in_a[5] = {true, true, false, true, true};
        page* pages[5];
        for (int i = 0; i < 5; i++) {
            KT_ASSERT(t, g.put(in_a[i] ? "/cgm/a/tasks" : "/cgm/b/tasks", current->pid));
            pages[i] = alloc_page(gfp_highuser_movable);
            KT_ASSERT(t, pages[i] && !mem_cgroup_charge_page(pages[i], us.mm, gfp_kernel,
                                                             in_a[i] ? memcg_kind::anon : memcg_kind::cache));
        }
        KT_ASSERT(t, g.put("/cgm/tasks", current->pid));
        u32 used_a = page_counter_read(&a->mem_counter), used_b = page_counter_read(&b->mem_counter);
        unsigned long out_a = mem_cgroup_read_events(a, MEMCG_PGPGOUT), out_b = mem_cgroup_read_events(b, MEMCG_PGPGOUT);
        KT_EXPECT(t, mem_cgroup_read_stat(a, MEMCG_RSS) == 4 && mem_cgroup_read_stat(b, MEMCG_CACHE) == 1);
        release_pages(pages, 5, false);
        KT_EXPECT_EQ(t, page_counter_read(&a->mem_counter), used_a - 4);
        KT_EXPECT_EQ(t, page_counter_read(&b->mem_counter), used_b - 1);
        KT_EXPECT(t, mem_cgroup_read_stat(a, MEMCG_RSS) == 0 && mem_cgroup_read_stat(b, MEMCG_CACHE) == 0);
        KT_EXPECT_EQ(t, mem_cgroup_read_events(a, MEMCG_PGPGOUT), out_a + 4);
        KT_EXPECT_EQ(t, mem_cgroup_read_events(b, MEMCG_PGPGOUT), out_b + 1);
    }
    flush_scheduled_work();
    KT_EXPECT_EQ(t, sys_rmdir("/cgm/b"), 0L);
}

// A page still charged when it reaches the allocator has been freed past
// the road that ends charges: it is reported and kept out of the free
// lists, and its charge stays visible. The last put of a charged page
// ends the charge without a report.
KTEST_SUITE(memcg_charged_page_freed) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    user_space us;
    KT_ASSERT(t, us.mm);
    // The bad-page taint is this test's own doing: cleared for it, restored after.
    const unsigned long taint = tainted_mask;
    tainted_mask &= ~(1ul << TAINT_BAD_PAGE);

    page* fine = alloc_page(gfp_highuser_movable);
    KT_ASSERT(t, fine && !mem_cgroup_charge_page(fine, us.mm, gfp_kernel, memcg_kind::anon));
    put_page(fine);
    KT_EXPECT(t, !test_taint(TAINT_BAD_PAGE));
    KT_EXPECT_EQ(t, g.stat("rss"), 0LL);

    page* p = alloc_page(gfp_highuser_movable);
    KT_ASSERT(t, p && !mem_cgroup_charge_page(p, us.mm, gfp_kernel, memcg_kind::anon));
    KT_EXPECT_EQ(t, g.stat("rss"), 4096LL);
    __free_page(p);
    KT_EXPECT(t, test_taint(TAINT_BAD_PAGE));
    KT_EXPECT(t, page_memcg(p) == group_of_current());
    KT_EXPECT_EQ(t, g.stat("rss"), 4096LL);
    // Undo the test's own bug: end the charge, then free it properly.
    tainted_mask &= ~(1ul << TAINT_BAD_PAGE);
    mem_cgroup_uncharge(p);
    atomic_set(&p->_count, 1);
    __free_page(p);
    KT_EXPECT(t, !test_taint(TAINT_BAD_PAGE));
    tainted_mask = taint;
    KT_EXPECT_EQ(t, g.stat("rss"), 0LL);
}

// "mapped_file" counts the group's file pages that some process maps, and
// moves with the pages when their charges move.
KTEST_SUITE(memcg_mapped_file_stat) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    KT_ASSERT(t, !sys_mkdir("/cgm/b", 0755));
    KT_ASSERT(t, write_file("/cgm/b/memory.move_charge_at_immigrate", "3", O_WRONLY) == 1);
    constexpr unsigned N = 12;
    disk_file df("mapdisk", 71, N);
    file* f = df.f;
    KT_ASSERT(t, f);
    mem_cgroup* a_grp = group_of_current();
    mem_cgroup* b_grp = nullptr;
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long addr = map_file_and_touch(f, N);
        KT_ASSERT(t, !IS_ERR_VALUE(addr));
        KT_EXPECT_EQ(t, g.stat("mapped_file"), static_cast<long long>(N * P));
        // A second mapping of the same pages counts them once.
        unsigned long again = map_file_and_touch(f, N);
        KT_ASSERT(t, !IS_ERR_VALUE(again));
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_MAPPED_FILE), static_cast<long>(N));
        KT_EXPECT_EQ(t, vm_munmap(again, N * P), 0);
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_MAPPED_FILE), static_cast<long>(N));
        // A page under writeback counts in its group, and the count moves
        // with the page.
        page* wb = find_get_page(f->f_mapping, 0);
        KT_ASSERT(t, wb);
        lock_page(wb);
        KT_EXPECT_EQ(t, __test_set_page_writeback(wb, false), 0);
        unlock_page(wb);
        KT_EXPECT_EQ(t, g.stat("writeback"), static_cast<long long>(P));

        KT_ASSERT(t, g.put("/cgm/b/tasks", current->pid));
        b_grp = group_of_current();
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_MAPPED_FILE), 0L);
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(b_grp, MEMCG_MAPPED_FILE), static_cast<long>(N));
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_WRITEBACK), 0L);
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(b_grp, MEMCG_WRITEBACK), 1L);
        end_page_writeback(wb);
        put_page(wb);
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(b_grp, MEMCG_WRITEBACK), 0L);
        KT_EXPECT_EQ(t, vm_munmap(addr, N * P), 0);
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(b_grp, MEMCG_MAPPED_FILE), 0L);
        KT_ASSERT(t, g.put("/cgm/a/tasks", current->pid));
    }
    KT_EXPECT(t, g.put("/cgm/tasks", current->pid));
    flush_scheduled_work();
    KT_EXPECT_EQ(t, sys_rmdir("/cgm/b"), 0L);
}

namespace {

// A process sharing the runner's space that touches its pages when told.
struct sharer_job {
    unsigned long addr;
    unsigned pages;
    completion ready;
    completion go;
};

int touch_shared_pages(void* arg) {
    auto* job = static_cast<sharer_job*>(arg);
    complete(&job->ready);
    wait_for_completion(&job->go);
    set_fs(KERNEL_DS);
    for (unsigned k = 0; k < job->pages; k++)
        if (!put_u32(job->addr + k * P, k)) do_exit(1 << 8);
    do_exit(0);
}

// Starts a sharer and moves it into the group at tasks (the owner stays
// behind); the pid.
int start_sharer(sharer_job* job, const char* tasks) {
    init_completion(&job->ready);
    init_completion(&job->go);
    // The runner passes for a process; its child must start as a kernel thread.
    unsigned long was = current->flags & PF_KTHREAD;
    current->flags |= PF_KTHREAD;
    int pid = kernel_thread(touch_shared_pages, job, CLONE_VM | SIGCHLD);
    current->flags = (current->flags & ~PF_KTHREAD) | was;
    if (pid <= 0) return pid;
    wait_for_completion(&job->ready);
    if (!group_a::put(tasks, pid)) pid = -EIO;
    complete(&job->go);
    return pid;
}

}  // namespace

// A space's pages and faults are the owner's group's, whichever of its
// users touched them; a user that is not the owner takes none of them
// along when it moves.
KTEST_SUITE(memcg_space_owner_is_charged) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    KT_ASSERT(t, !sys_mkdir("/cgm/b", 0755));
    KT_ASSERT(t, write_file("/cgm/b/memory.move_charge_at_immigrate", "1", O_WRONLY) == 1);
    constexpr unsigned N = 10;
    mem_cgroup* a_grp = group_of_current();
    {
        user_space us;
        KT_ASSERT(t, us.mm && us.mm->owner == current);
        unsigned long a = map_anon(2 * N * P);
        long long faults = g.stat("pgfault");
        sharer_job job = {a, N, {}, {}};
        int status = -1;
        int pid = start_sharer(&job, "/cgm/tasks");
        KT_ASSERT(t, pid > 0);
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
        KT_EXPECT_EQ(t, status, 0);
        lru_add_drain_all();
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_RSS), static_cast<long>(N));
        KT_EXPECT(t, g.stat("pgfault") >= faults + N);

        // A sharer joining b (which takes charges along) leaves them in a.
        sharer_job second = {a + N * P, N, {}, {}};
        pid = start_sharer(&second, "/cgm/b/tasks");
        KT_ASSERT(t, pid > 0);
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
        KT_EXPECT_EQ(t, status, 0);
        lru_add_drain_all();
        KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_RSS), static_cast<long>(2 * N));
        KT_EXPECT_EQ(t, vm_munmap(a, 2 * N * P), 0);
    }
    lru_add_drain_all();
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(a_grp, MEMCG_RSS), 0L);
    flush_scheduled_work();
    KT_EXPECT_EQ(t, sys_rmdir("/cgm/b"), 0L);
}

// Reclaim for a group counts only the references from spaces the group
// owns: another space's young entry is neither counted nor aged.
KTEST_SUITE(memcg_referenced_only_in_own_spaces) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    disk_file df("ownerdisk", 72, 4);
    file* f = df.f;
    KT_ASSERT(t, f);
    mem_cgroup* a_grp = group_of_current();
    {
        user_space ours;
        KT_ASSERT(t, ours.mm);
        unsigned long mine = map_file_and_touch(f, 1);
        KT_ASSERT(t, !IS_ERR_VALUE(mine));
        {
            user_space theirs;
            KT_ASSERT(t, theirs.mm);
            // A space charged to the root group: its owner is a task there.
            theirs.mm->owner = &init_task;
            KT_ASSERT(t, !IS_ERR_VALUE(map_file_and_touch(f, 1)));
            page* p = find_get_page(f->f_mapping, 0);
            KT_ASSERT(t, p && page_mapcount(p) == 2);
            unsigned long flags;
            KT_EXPECT_EQ(t, page_referenced(p, 0, a_grp, &flags), 1);
            KT_EXPECT_EQ(t, page_referenced(p, 0, a_grp, &flags), 0);
            KT_EXPECT_EQ(t, page_referenced(p, 0, nullptr, &flags), 1);  // theirs was still young
            put_page(p);
            theirs.mm->owner = current;
        }
        KT_EXPECT_EQ(t, vm_munmap(mine, P), 0);
    }
}
