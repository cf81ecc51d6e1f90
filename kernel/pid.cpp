// Process identifiers: the number bitmap of the one pid namespace, the
// global hash from number to pid record, attaching tasks to pids and the
// lookups.
#include <asm/bitops.h>
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/gfp.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/pid.h>
#include <ulvek/pid_namespace.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/task_list.h>

namespace {

// Hands out process numbers and keeps the record that ties a number to its tasks. alloc_pid claims
// a bit in the namespace's bitmap and then hashes a new record, which lookups find by walking the
// hash chains under RCU without taking pidmap_lock. Tasks hang off the record on one list per pid
// type, and when the last list empties __change_pid hands the record to free_pid. That unhashes
// it, gives the number back and drops the first reference after a grace period. pidhash_init and
// pidmap_init must both run before the first alloc_pid.
constexpr int BITS_PER_PAGE = 4096 * 8;
constexpr unsigned PIDHASH_MAX_SHIFT = 12;
constexpr u32 GOLDEN_RATIO_PRIME_32 = 0x9E370001;

// guards: map page installation, the hash chains and the hashed counts (interrupts off)
constinit DEFINE_SPINLOCK(pidmap_lock);
// Sized to memory at boot (16 to 4096 buckets).
constinit hash_list_head* pid_hash = nullptr;
constinit unsigned pidhash_shift = 4;

// The top bits of the product pick the bucket, as they are the best mixed. With a shift of 4 the
// value moves right by 28, giving 0 to 15, so the shift must always match the size of the table.
unsigned pid_hashfn(int nr, const pid_namespace* ns) {
    u32 v = (static_cast<u32>(nr) + reinterpret_cast<u32>(ns)) * GOLDEN_RATIO_PRIME_32;
    return v >> (32 - pidhash_shift);
}

// The last pid moves only forward from where this allocation started, so
// two CPUs allocating at once never move it back.
void set_last_pid(pid_namespace* ns, int base, int pid) {
    int prev;
    int last_write = base;
    // Distances are taken unsigned from base, so a wrapped number counts as later than one before
    // the wrap. With base 100, a CPU storing 101 that finds 102 stops (2 < 1 is false), while one
    // storing 102 that finds 101 tries again (1 < 2).
    do {
        prev = last_write;
        last_write = cmpxchg(&ns->last_pid, prev, pid);
    } while (prev != last_write && static_cast<u32>(last_write - base) < static_cast<u32>(pid - base));
}

int alloc_pidmap(pid_namespace* ns) {
    int last = ns->last_pid;
    int candidate = last + 1;
    if (candidate >= pid_max) candidate = RESERVED_PIDS;
    int offset = candidate & (BITS_PER_PAGE - 1);
    pidmap* map = &ns->pidmap[candidate / BITS_PER_PAGE];
    // A scan that starts inside a page must visit that page twice, the second time for the numbers
    // below the start. With pid_max 32768 and last 400, offset is 401 and max_scan 1, so the one
    // page gets two passes.
    int max_scan = (pid_max + BITS_PER_PAGE - 1) / BITS_PER_PAGE - !offset;
    for (int i = 0; i <= max_scan; ++i) {
        if (unlikely(!map->page)) {
            // The allocation may sleep, so it is made before the spinlock is taken. If another CPU
            // installs its page first, ours is freed, and a failed allocation does not matter when
            // the other one succeeded.
            void* page = reinterpret_cast<void*>(get_zeroed_page(GFP_KERNEL));
            unsigned long flags;
            spin_lock_irqsave(&pidmap_lock, flags);
            if (!map->page) {
                map->page = page;
                page = nullptr;
            }
            spin_unlock_irqrestore(&pidmap_lock, flags);
            if (page) free_page(reinterpret_cast<unsigned long>(page));
            if (unlikely(!map->page)) return -ENOMEM;
        }
        auto* bits = static_cast<unsigned long*>(map->page);
        if (likely(atomic_read(&map->nr_free))) {
            for (;;) {
                // The atomic test-and-set is what claims the number, with no lock held. A CPU that
                // loses the race for a bit searches on from the same offset.
                if (!test_and_set_bit(offset, bits)) {
                    atomic_dec(&map->nr_free);
                    set_last_pid(ns, last, candidate);
                    return candidate;
                }
                offset = static_cast<int>(find_next_zero_bit(bits, BITS_PER_PAGE, offset));
                if (offset >= BITS_PER_PAGE) break;
                candidate = static_cast<int>((map - ns->pidmap) * BITS_PER_PAGE + offset);
                // The page can hold more bits than pid_max allows, so a free bit beyond the limit
                // ends the search of this page.
                if (candidate >= pid_max) break;
            }
        }
        if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
            ++map;
            offset = 0;
        } else {
            map = &ns->pidmap[0];
            offset = RESERVED_PIDS;
            if (unlikely(last == offset)) break;
        }
        candidate = static_cast<int>((map - ns->pidmap) * BITS_PER_PAGE + offset);
    }
    return -EAGAIN;
}

// nr_free is changed separately from the bitmap and may briefly disagree with it. It only tells
// alloc_pidmap whether a page is worth searching.
void free_pidmap(upid* u) {
    int nr = u->nr;
    pidmap* map = u->ns->pidmap + nr / BITS_PER_PAGE;
    clear_bit(nr & (BITS_PER_PAGE - 1), static_cast<unsigned long*>(map->page));
    atomic_inc(&map->nr_free);
}

void delayed_put_pid(rcu_callback* rhp) { put_pid(container_of(rhp, pid, rcu)); }

void free_pid_record(pid* p) {
    pid_namespace* ns = p->numbers[p->level].ns;
    kmem_cache_free(ns->pid_cachep, p);
}

}  // namespace

constinit int pid_max = PID_MAX_DEFAULT;
constinit int pid_max_min = RESERVED_PIDS + 1;
constinit int pid_max_max = PID_MAX_LIMIT;

// The bitmap page and the record cache stay null until pidmap_init. nr_hashed holds a count of
// hashed numbers together with the PIDNS_HASH_ADDING flag, and starts as the flag alone.
constinit pid_namespace init_pid_ns = {
    .kref = ATOMIC_INIT(2),
    .pidmap = {{ATOMIC_INIT(BITS_PER_PAGE), nullptr}},
    .last_pid = 0,
    .nr_hashed = PIDNS_HASH_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
};

constinit pid init_struct_pid = {
    .count = ATOMIC_INIT(1),
    .level = 0,
    .tasks = {{&init_task.pids[PIDTYPE_PID].node}, {&init_task.pids[PIDTYPE_PGID].node},
              {&init_task.pids[PIDTYPE_SID].node}},
    .rcu = {},
    .numbers = {{0, &init_pid_ns, {}}},
};

void put_pid(pid* p) {
    if (!p) return;
    // A count of 1 means the caller holds the only reference, so the atomic decrement can be
    // skipped.
    if (atomic_read(&p->count) == 1 || atomic_dec_and_test(&p->count)) free_pid_record(p);
}

void free_pid(pid* p) {
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    // Every number leaves the hash before its bit is cleared below. In the other order a new
    // record could take the same number while the old one could still be found.
    for (unsigned i = 0; i <= p->level; i++) {
        upid* u = p->numbers + i;
        hlist_del_rcu(&u->pid_chain);
        u->ns->nr_hashed--;
    }
    spin_unlock_irqrestore(&pidmap_lock, flags);
    for (unsigned i = 0; i <= p->level; i++) free_pidmap(p->numbers + i);
    // Lookups may still be reading the record, so the reference set by alloc_pid is dropped only
    // after a grace period.
    call_rcu_sched(&p->rcu, delayed_put_pid);
}

pid* alloc_pid(pid_namespace* ns) {
    // The namespace's first process brings its internal /proc mount.
    if (pid_ns_prepare_proc(ns)) return nullptr;
    auto* p = static_cast<pid*>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
    if (!p) return nullptr;
    p->level = ns->level;
    int nr = alloc_pidmap(ns);
    if (nr < 0) {
        kmem_cache_free(ns->pid_cachep, p);
        return nullptr;
    }
    // Only numbers[0] is filled in, yet free_pid walks up to p->level, so this relies on a
    // namespace of level 0.
    p->numbers[0].nr = nr;
    p->numbers[0].ns = ns;
    atomic_set(&p->count, 1);
    for (auto& h : p->tasks) INIT_HLIST_HEAD(&h);
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    // Tested under the lock that disable_pid_allocation takes, so once that returns no further
    // number is hashed. The failure path gives back the bit and the record, but last_pid stays
    // advanced.
    if (!(ns->nr_hashed & PIDNS_HASH_ADDING)) {
        spin_unlock_irqrestore(&pidmap_lock, flags);
        free_pidmap(&p->numbers[0]);
        kmem_cache_free(ns->pid_cachep, p);
        return nullptr;
    }
    hlist_add_head_rcu(&p->numbers[0].pid_chain, &pid_hash[pid_hashfn(nr, ns)]);
    ns->nr_hashed++;
    spin_unlock_irqrestore(&pidmap_lock, flags);
    return p;
}

void disable_pid_allocation(pid_namespace* ns) {
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    ns->nr_hashed &= ~PIDNS_HASH_ADDING;
    spin_unlock_irqrestore(&pidmap_lock, flags);
}

// The caller must be in an RCU read section or otherwise keep the record alive, since no reference
// is taken. Chains mix numbers and namespaces, so both are compared.
pid* find_pid_ns(int nr, pid_namespace* ns) {
    hash_list_link* n;
    for (n = rcu_dereference(pid_hash[pid_hashfn(nr, ns)].first); n; n = rcu_dereference(n->next)) {
        upid* u = container_of(n, upid, pid_chain);
        if (u->nr == nr && u->ns == ns) return container_of(u, pid, numbers[0]);
    }
    return nullptr;
}

pid* find_vpid(int nr) {
    pid_namespace* ns = task_active_pid_ns(current);
    return find_pid_ns(nr, ns ? ns : &init_pid_ns);
}

pid* find_get_pid(int nr) {
    rcu_read_lock();
    pid* p = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return p;
}

// link->pid must be set beforehand, because it selects the list the task joins.
void attach_pid(task_struct* task, pid_type type) {
    pid_link* link = &task->pids[type];
    hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

namespace {
void __change_pid(task_struct* task, pid_type type, pid* nw) {
    pid_link* link = &task->pids[type];
    pid* p = link->pid;
    // The link goes first, so the test below sees only the remaining users. A record still used as
    // a group or session id survives the exit of the task that had its number.
    hlist_del_rcu(&link->node);
    link->pid = nw;
    for (int t = PIDTYPE_MAX - 1; t >= 0; --t)
        if (!hlist_empty(&p->tasks[t])) return;
    free_pid(p);
}
}  // namespace

void detach_pid(task_struct* task, pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(task_struct* task, pid_type type, pid* p) {
    __change_pid(task, type, p);
    attach_pid(task, type);
}

// The new task takes the old one's place in the list, which is never empty in between, so free_pid
// is not called.
void transfer_pid(task_struct* old, task_struct* nw, pid_type type) {
    nw->pids[type].pid = old->pids[type].pid;
    hlist_replace_rcu(&old->pids[type].node, &nw->pids[type].node);
}

task_struct* pid_task(pid* p, pid_type type) {
    if (!p) return nullptr;
    hash_list_link* first = rcu_dereference(p->tasks[type].first);
    return first ? task_of_pid_link(first, type) : nullptr;
}

task_struct* find_task_by_pid_ns(int nr, pid_namespace* ns) { return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID); }
task_struct* find_task_by_vpid(int nr) { return pid_task(find_vpid(nr), PIDTYPE_PID); }

task_struct* get_pid_task(pid* p, pid_type type) {
    rcu_read_lock();
    task_struct* t = pid_task(p, type);
    if (t) get_task_struct(t);
    rcu_read_unlock();
    return t;
}

pid* get_task_pid(task_struct* task, pid_type type) {
    rcu_read_lock();
    if (type != PIDTYPE_PID) task = task->group_leader;
    pid* p = get_pid(task->pids[type].pid);
    rcu_read_unlock();
    return p;
}

int __task_pid_nr_ns(task_struct* task, pid_type type, pid_namespace* ns) {
    rcu_read_lock();
    if (!ns) ns = task_active_pid_ns(current);
    if (!ns) ns = &init_pid_ns;
    int nr = 0;
    // detach_pid leaves a null pid pointer, so a task that has lost its pid reports 0.
    if (pid_alive(task)) {
        if (type != PIDTYPE_PID) task = task->group_leader;
        nr = pid_nr_ns(task->pids[type].pid, ns);
    }
    rcu_read_unlock();
    return nr;
}

int next_pidmap(pid_namespace* ns, unsigned int last) {
    // A negative number from find_ge_pid arrives as a huge unsigned value and ends here with -1.
    if (last >= static_cast<unsigned>(PID_MAX_LIMIT)) return -1;
    unsigned offset = (last + 1) & (BITS_PER_PAGE - 1);
    pidmap* map = &ns->pidmap[(last + 1) / BITS_PER_PAGE];
    pidmap* end = &ns->pidmap[PIDMAP_ENTRIES];
    for (; map < end; map++, offset = 0) {
        if (!map->page) continue;
        unsigned long bit = find_next_bit(static_cast<unsigned long*>(map->page), BITS_PER_PAGE, offset);
        if (bit < BITS_PER_PAGE) return static_cast<int>((map - ns->pidmap) * BITS_PER_PAGE + bit);
    }
    return -1;
}

pid* find_ge_pid(int nr, pid_namespace* ns) {
    pid* p;
    do {
        p = find_pid_ns(nr, ns);
        if (p) break;
        // A set bit may have no hashed record, as when alloc_pid is between claiming and hashing,
        // so the search moves on to the next set bit.
        nr = next_pidmap(ns, nr);
    } while (nr > 0);
    return p;
}

// The hash gets one bucket per 256 KiB of memory, between 16 and 4096,
// from the boot allocator: a small box keeps the rest of the largest table.
void pidhash_init() {
    pid_hash = static_cast<hash_list_head*>(alloc_large_system_hash("PID", sizeof(*pid_hash), 0, 18,
                                                                    HASH_EARLY | HASH_SMALL, &pidhash_shift, nullptr,
                                                                    0, 1u << PIDHASH_MAX_SHIFT));
    for (unsigned i = 0; i < (1u << pidhash_shift); i++) INIT_HLIST_HEAD(&pid_hash[i]);
}

void pidmap_init() {
    int cpus = num_possible_cpus();
    // 64 possible CPUs ask for at least 65536 numbers, capped by pid_max_max, and raise the
    // minimum to at least 512.
    pid_max = min(pid_max_max, max(pid_max, 1024 * cpus));
    pid_max_min = max(pid_max_min, 8 * cpus);
    pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);
    init_pid_ns.pidmap[0].page = reinterpret_cast<void*>(get_zeroed_page(GFP_KERNEL));
    BUG_ON(!init_pid_ns.pidmap[0].page);
    // Number 0 is marked as taken and is never handed out, which leaves it free to mean "no pid"
    // in __task_pid_nr_ns.
    set_bit(0, static_cast<unsigned long*>(init_pid_ns.pidmap[0].page));
    atomic_dec(&init_pid_ns.pidmap[0].nr_free);
    init_pid_ns.pid_cachep =
        kmem_cache_create("pid", sizeof(pid), 4, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}
