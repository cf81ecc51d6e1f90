// The memory control group: charging user pages to the group of the task
// that brought them in, the per-CPU charge stock, reclaim and OOM inside a
// group at its limit, statistics, and the control-group callbacks.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/cgroup.h>
#include <ulvek/cpu.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/int_sqrt.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mm.h>
#include <ulvek/oom.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>
#include <ulvek/wait.h>

#include "memcontrol_internal.h"
#include "vmscan_internal.h"

// User pages are charged to a group's page counter, usually in batches whose surplus waits in a
// per-CPU stock, and each charged page also holds a reference on its group. A caller first
// reserves a charge, then either commits it, which writes the group into the page and counts it,
// or cancels it; freeing the page returns the charge. When a limit is hit the charger reclaims,
// drains stocks and retries, and a last failure is only noted in the task, to be handled later by
// mem_cgroup_oom_synchronize. The root group is never charged, so its usage is summed from page
// statistics. Group walks, per-CPU counts and the subsystem callbacks serve these paths.
constinit mem_cgroup* root_mem_cgroup = nullptr;
// Guards the oom_locked marks of all groups and the walk over a group's oom_notify list.
constinit spinlock memcg_oom_lock = SPINLOCK_UNLOCKED;
constinit mutex memcg_create_mutex = MUTEX_INIT(memcg_create_mutex);

namespace {

// A one-page charge that misses the stock takes 32 pages from the counter and leaves 31 behind, so
// the next 31 on this CPU need not touch the shared counter.
constexpr unsigned CHARGE_BATCH = 32;
constexpr unsigned THRESHOLDS_EVENTS_TARGET = 128;
constexpr unsigned SOFTLIMIT_EVENTS_TARGET = 1024;
constexpr int MEM_CGROUP_ID_MAX = 65535;

// Charges paid in advance for one group on one CPU. The pages are already in the counter and
// already hold group references. The owning CPU changes them with interrupts off, which takes the
// place of a lock.
struct memcg_stock_pcp {
    mem_cgroup* stock_group;
    unsigned stock_pages;
    // Runs the drain on the CPU that owns the stock, since another CPU may not touch a live one.
    work_item work;
    unsigned long flags;  // bit 0: a drain is queued
};
constexpr int FLUSHING_CACHED_CHARGE = 0;

constinit DEFINE_PER_CPU(memcg_stock_pcp, memcg_stock);
// Lets one drain_all_stock run at a time. Others do not wait for it.
constinit mutex percpu_charge_mutex = MUTEX_INIT(percpu_charge_mutex);
// One queue serves all groups, and the wake function picks out the waiters concerned.
DECLARE_WAIT_QUEUE_HEAD(memcg_oom_waitq);

// Also true until the root group exists, so hooks called early in boot do nothing.
bool disabled() { return memory_cgrp_subsys.disabled || !root_mem_cgroup; }
bool is_root(const mem_cgroup* memcg) { return memcg == root_mem_cgroup; }

// ---- statistics ----

void charge_statistics(mem_cgroup* memcg, bool anon, int nr_pages) {
    // Plain per-CPU additions, so the caller must have interrupts off.
    memcg_cpu_stat* s = this_cpu_ptr(memcg->stat);
    s->stat_count[anon ? MEMCG_RSS : MEMCG_CACHE] += nr_pages;
    if (nr_pages > 0) s->event_count[MEMCG_PGPGIN]++;
    else s->event_count[MEMCG_PGPGOUT] += static_cast<u32>(-nr_pages);
    // Charges and uncharges both raise this count. It measures activity, not usage, and paces the
    // event checks.
    s->page_event_count += static_cast<u32>(nr_pages > 0 ? nr_pages : -nr_pages);
}

// Returns true once this CPU's page count has passed the target, and then moves the target on.
// With a target of 128 a count of 128 is not yet enough, while 129 fires and sets the next one to
// 257.
bool event_ratelimit(mem_cgroup* memcg, memcg_target target) {
    memcg_cpu_stat* s = this_cpu_ptr(memcg->stat);
    u32 val = s->page_event_count, next = s->event_targets[target];
    // The signed difference survives wrapping. With next at 0x10 and val at 0xFFFFFFF0 it is 0x20,
    // so the target is still ahead, where a plain comparison would fire at once.
    if (static_cast<s32>(next - val) < 0) {
        s->event_targets[target] = val + (target == MEM_CGROUP_TARGET_THRESH ? THRESHOLDS_EVENTS_TARGET
                                                                            : SOFTLIMIT_EVENTS_TARGET);
        return true;
    }
    return false;
}

// Interrupts are off: the usage thresholds are looked at every 128
// charged or uncharged pages of this CPU, the soft-limit trees every 1024.
void memcg_check_events(mem_cgroup* memcg, page* p) {
    if (!event_ratelimit(memcg, MEM_CGROUP_TARGET_THRESH)) return;
    bool soft = event_ratelimit(memcg, MEM_CGROUP_TARGET_SOFTLIMIT);
    // A charge also raises the usage of the ancestors its counter is linked to, so their
    // thresholds are looked at too.
    for (mem_cgroup* m = memcg; m; m = parent_mem_cgroup(m)) mem_cgroup_threshold(m);
    if (soft) mem_cgroup_update_soft_limit_tree(memcg, page_zone(p));
}

// Turns interrupts off itself, for callers that have them on.
void events_add(mem_cgroup* memcg, memcg_event_index idx, u32 n) {
    unsigned long flags = arch_local_irq_save();
    this_cpu_ptr(memcg->stat)->event_count[idx] += n;
    arch_local_irq_restore(flags);
}

// ---- the per-CPU stock ----

bool consume_stock(mem_cgroup* memcg, unsigned nr_pages) {
    // A larger request would not be met by one batch, so it goes straight to the counter.
    if (nr_pages > CHARGE_BATCH) return false;
    unsigned long flags = arch_local_irq_save();
    memcg_stock_pcp* stock = &this_cpu(memcg_stock);
    bool ok = stock->stock_group == memcg && stock->stock_pages >= nr_pages;
    // The references held for these pages pass to the caller along with the charge, so neither the
    // counter nor the group is touched.
    if (ok) stock->stock_pages -= nr_pages;
    arch_local_irq_restore(flags);
    return ok;
}

// Interrupts off.
void drain_stock(memcg_stock_pcp* stock) {
    mem_cgroup* old = stock->stock_group;
    if (!old) return;
    if (stock->stock_pages) {
        // The counter lives inside the group, so the charge goes back before the references, the
        // last of which may let the group be freed.
        page_counter_uncharge(&old->mem_counter, stock->stock_pages);
        css_put_many(&old->css, stock->stock_pages);
        stock->stock_pages = 0;
    }
    stock->stock_group = nullptr;
}

void drain_local_stock(work_item* w) {
    memcg_stock_pcp* stock = container_of(w, memcg_stock_pcp, work);
    unsigned long flags = arch_local_irq_save();
    drain_stock(stock);
    // Cleared with interrupts still off, after the stock is empty. From here on a new drain may be
    // queued for this CPU.
    clear_bit(FLUSHING_CACHED_CHARGE, &stock->flags);
    arch_local_irq_restore(flags);
}

void refill_stock(mem_cgroup* memcg, unsigned nr_pages) {
    unsigned long flags = arch_local_irq_save();
    memcg_stock_pcp* stock = &this_cpu(memcg_stock);
    // A stock serves a single group at a time, so another group's pages are returned before this
    // one moves in.
    if (stock->stock_group != memcg) {
        drain_stock(stock);
        stock->stock_group = memcg;
    }
    stock->stock_pages += nr_pages;
    arch_local_irq_restore(flags);
}

// ---- charging ----

u32 margin(mem_cgroup* memcg) {
    u32 count = page_counter_read(&memcg->mem_counter);
    u32 limit = memcg->mem_counter.limit_pages;
    // Usage at or above the limit gives 0, as the plain difference would wrap to a huge margin.
    return count < limit ? limit - count : 0;
}

// Works only for a mem_counter, which is embedded in its group. The memory+swap and kernel-memory
// counters sit at other offsets.
mem_cgroup* counter_group(page_counter* c) { return container_of(c, mem_cgroup, mem_counter); }

bool task_is_dying(task_struct* t) {
    return test_tsk_thread_flag(t, TF_MEMDIE) || fatal_signal_pending(t) || (t->flags & PF_EXITING);
}

// Only records the failure in the task. The reference keeps the group alive until
// mem_cgroup_oom_synchronize has dealt with it. Outside the window opened by mem_cgroup_oom_enable
// nothing is noted.
void mem_cgroup_oom(mem_cgroup* memcg, gfp_t mask) {
    if (!current->memcg_may_oom) return;
    css_get(&memcg->css);
    current->memcg_in_oom = memcg;
    current->memcg_oom_gfp = mask;
}

// Charges nr_pages and takes as many references, or does neither. -ENOMEM means the group is full.
// -EINTR means the task should go on without a charge here, which mem_cgroup_try_charge turns into
// use of the root group.
int try_charge(mem_cgroup* memcg, gfp_t gfp, unsigned nr_pages) {
    if (is_root(memcg)) return 0;
    unsigned batch = max(CHARGE_BATCH, nr_pages);
    int retries = MEM_CGROUP_RECLAIM_RETRIES;
    bool drained = false;
    for (;;) {
        if (consume_stock(memcg, nr_pages)) return 0;
        page_counter* failing;
        // Zero means success. On failure the counter that refused is returned, and it may belong
        // to an ancestor, so the reclaim below aims at that group.
        if (!page_counter_try_charge(&memcg->mem_counter, batch, &failing)) {
            css_get_many(&memcg->css, batch);
            if (batch > nr_pages) refill_stock(memcg, batch - nr_pages);
            // Above "high": the charger pays by reclaiming.
            for (mem_cgroup* m = memcg; m; m = parent_mem_cgroup(m)) {
                if (page_counter_read(&m->mem_counter) <= m->high) continue;
                events_add(m, MEMCG_HIGH, 1);
                // The charge already stands, so the outcome of this reclaim cannot make it fail.
                ignore_result(try_to_free_mem_cgroup_pages(m, nr_pages, gfp, true));
            }
            return 0;
        }
        mem_cgroup* over = counter_group(failing);
        // A full batch may fail where the request itself would fit, for example one page with ten
        // left. The exact size is tried before any reclaim.
        if (batch > nr_pages) {
            batch = nr_pages;
            continue;
        }
        // A dying task will soon release memory, so it is let through instead of being held up in
        // reclaim.
        if (task_is_dying(current)) return -EINTR;
        // Once an out-of-memory state is noted, further charges by this task fail quickly until it
        // is handled. A caller that may not sleep cannot reclaim at all.
        if (current->memcg_in_oom || !(gfp & gfp_may_sleep)) break;
        events_add(over, MEMCG_MAX, 1);
        unsigned long reclaimed = try_to_free_mem_cgroup_pages(over, nr_pages, gfp, true);
        // The result is judged by the room there is now, since other tasks may have freed or taken
        // pages meanwhile.
        if (margin(over) >= nr_pages) continue;
        // Stocks on other CPUs can hold charges nobody is using. They are called in once per
        // request, and the charge is then tried again.
        if (!drained) {
            drain_all_stock(over);
            drained = true;
            continue;
        }
        if (gfp & gfp_no_retry) break;
        // While reclaim makes progress, small requests go round without using up a retry.
        if (reclaimed && nr_pages <= 8) continue;
        if (mem_cgroup_wait_acct_move(over)) continue;
        if (retries--) continue;
        // An allocation that must not fail gets -EINTR, so its page can be counted under the root
        // group.
        if (gfp & gfp_no_fail) return -EINTR;
        if (fatal_signal_pending(current)) return -EINTR;
        events_add(over, MEMCG_OOM, 1);
        mem_cgroup_oom(over, gfp);
        break;
    }
    return (gfp & gfp_no_fail) ? -EINTR : -ENOMEM;
}

// Undoes a charge that was never committed. The counter comes first, because dropping the
// references may free the group that contains it.
void cancel_charge(mem_cgroup* memcg, unsigned nr_pages) {
    if (is_root(memcg)) return;
    page_counter_uncharge(&memcg->mem_counter, nr_pages);
    css_put_many(&memcg->css, nr_pages);
}

mem_cgroup* get_mem_cgroup_from_mm(mm_struct* mm) {
    // The space's owner is charged, whoever touches its pages.
    if (!mm) return root_mem_cgroup;
    rcu_read_guard rcu;
    for (;;) {
        task_struct* owner = rcu_dereference(mm->owner);
        if (!owner) return root_mem_cgroup;
        mem_cgroup* memcg = mem_cgroup_from_task(owner);
        if (!memcg) return root_mem_cgroup;
        // The reference is refused for a group going offline. The owner's group is then read
        // again, so the charge goes to the group the task has moved to.
        if (css_tryget_online(&memcg->css)) return memcg;
        // The owner is moving out of a group going offline: look again.
    }
}

// ---- OOM ----

struct oom_wait_info {
    mem_cgroup* memcg;
    waitqueue_entry wait;
};

// Wakes a waiter only if its group and the waker's are the same or one lies below the other,
// because memory freed in either can then help. Returning 0 leaves the waiter queued.
int memcg_oom_wake_function(waitqueue_entry* wait, unsigned mode, int sync, void* arg) {
    auto* waker = static_cast<mem_cgroup*>(arg);
    mem_cgroup* waiter = container_of(wait, oom_wait_info, wait)->memcg;
    if (!mem_cgroup_is_descendant(waker, waiter) && !mem_cgroup_is_descendant(waiter, waker)) return 0;
    return autoremove_wake_function(wait, mode, sync, arg);
}

// Marks the whole subtree, or nothing. If a group in it is already marked, the marks set so far
// are taken back. With A, B and C in walk order and C marked, A and B are set, then cleared again,
// and the second walk stops at C.
bool oom_trylock(mem_cgroup* memcg) {
    spin_guard g(&memcg_oom_lock);  // guards: oom_locked
    mem_cgroup* failed = nullptr;
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr); iter; iter = mem_cgroup_iter(memcg, iter)) {
        if (iter->oom_locked) {
            failed = iter;
            // Leaving a walk early keeps the reference on the current group, so it has to be
            // dropped by hand.
            mem_cgroup_iter_break(memcg, iter);
            break;
        }
        iter->oom_locked = true;
    }
    if (!failed) return true;
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr); iter; iter = mem_cgroup_iter(memcg, iter)) {
        if (iter == failed) {
            mem_cgroup_iter_break(memcg, iter);
            break;
        }
        iter->oom_locked = false;
    }
    return false;
}

void oom_unlock(mem_cgroup* memcg) {
    spin_guard g(&memcg_oom_lock);  // guards: oom_locked
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr); iter; iter = mem_cgroup_iter(memcg, iter))
        iter->oom_locked = false;
}

void mark_under_oom(mem_cgroup* memcg) {
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr); iter; iter = mem_cgroup_iter(memcg, iter))
        atomic_inc(&iter->under_oom);
}

void unmark_under_oom(mem_cgroup* memcg) {
    // A group created after mark_under_oom was never counted, so its counter must not go below
    // zero.
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr); iter; iter = mem_cgroup_iter(memcg, iter))
        atomic_add_unless(&iter->under_oom, -1, 0);
}

// ---- per-CPU statistics of offline CPUs ----

int memcg_cpu_hotplug_callback(notifier*, unsigned long action, void* hcpu) {
    // The frozen bit is masked off, so a CPU taken down during suspend is handled like any other
    // dead one.
    if ((action & ~CPU_TASKS_FROZEN) != CPU_DEAD) return NOTIFY_OK;
    unsigned cpu = static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu));
    if (root_mem_cgroup) {
        for (mem_cgroup* m = mem_cgroup_iter(nullptr, nullptr); m; m = mem_cgroup_iter(nullptr, m)) {
            memcg_cpu_stat* s = per_cpu_ptr(m->stat, cpu);
            spin_guard g(&m->offline_stat_lock);  // guards: offline_cpu_stat
            for (int i = 0; i < MEMCG_NR_STAT; i++) {
                // Readers add up online CPUs only. The dead CPU's counts move to the group's
                // offline total, and clearing the source keeps them from being counted twice if
                // the CPU returns.
                m->offline_cpu_stat.stat_count[i] += s->stat_count[i];
                s->stat_count[i] = 0;
            }
            for (int i = 0; i < MEMCG_NR_EVENTS; i++) {
                m->offline_cpu_stat.event_count[i] += s->event_count[i];
                s->event_count[i] = 0;
            }
        }
    }
    // The dead CPU can no longer drain its own stock, so that is done for it here.
    memcg_stock_pcp* stock = &per_cpu(memcg_stock, cpu);
    unsigned long flags = arch_local_irq_save();
    drain_stock(stock);
    arch_local_irq_restore(flags);
    return NOTIFY_OK;
}

constinit notifier memcg_cpu_notifier = {.notifier_call = memcg_cpu_hotplug_callback};

}  // namespace

// ---- lookups ----

mem_cgroup* mem_cgroup_from_task(task_struct* task) { return mem_cgroup_from_css(task_css(task, memory_cgrp_id)); }
EXPORT_SYMBOL(mem_cgroup_from_task);

// The parent is taken from the counter, not from the control-group tree. A group under a
// non-hierarchical parent therefore has none here, and walks upwards stop at it.
mem_cgroup* parent_mem_cgroup(mem_cgroup* memcg) {
    if (!memcg->mem_counter.parent_counter) return nullptr;
    return counter_group(memcg->mem_counter.parent_counter);
}
EXPORT_SYMBOL(parent_mem_cgroup);

// A group counts as its own descendant. A flat root covers no group but itself, even if the
// control-group tree has others below it.
bool mem_cgroup_is_descendant(mem_cgroup* memcg, mem_cgroup* root) {
    if (root == memcg) return true;
    if (!root->use_hierarchy) return false;
    return cgroup_is_descendant(memcg->css.cgrp, root->css.cgrp);
}

bool task_in_mem_cgroup(task_struct* task, mem_cgroup* memcg) {
    return mem_cgroup_is_descendant(mem_cgroup_from_task(task), memcg);
}

// The root group and a switched-off controller follow the global setting, other groups their own.
int mem_cgroup_swappiness(mem_cgroup* memcg) {
    if (disabled() || !memcg || !memcg->css.parent) return vm_swappiness;
    return memcg->swappiness;
}

// A null group stands for the root. The result can still be null before the root exists.
struct vmpressure* memcg_to_vmpressure(mem_cgroup* memcg) {
    if (!memcg) memcg = root_mem_cgroup;
    return memcg ? &memcg->vmpr : nullptr;
}

cgroup_subsys_state* vmpressure_to_css(struct vmpressure* vmpr) { return &container_of(vmpr, mem_cgroup, vmpr)->css; }

namespace {

memcg_zone_info* zone_info(mem_cgroup* memcg, zone* z) { return &memcg->node_info->zones[zone_idx(z)]; }

// Where a walk with this cookie resumes: the cursor's group with a
// reference, or none. A group whose last reference is going is cleared
// from the cursor (its release would clear it anyway), and the cursor read
// again: another walk may have moved it on meanwhile.
mem_cgroup* cursor_position(memcg_reclaim_cursor* cursor) {
    for (;;) {
        mem_cgroup* pos = read_once(cursor->cursor_group);
        if (!pos || css_tryget(&pos->css)) return pos;
        ignore_result(cmpxchg(&cursor->cursor_group, pos, static_cast<mem_cgroup*>(nullptr)));
    }
}

}  // namespace

// Pre-order over root's subtree (root alone when it is not hierarchical),
// skipping groups not yet online; each result other than root is
// referenced, and the reference of prev is dropped. Removed groups that
// still hold pages are met too: reclaim must reach their pages.
mem_cgroup* mem_cgroup_iter(mem_cgroup* root, mem_cgroup* prev, memcg_reclaim_cookie* cookie) {
    if (disabled()) return nullptr;
    if (!root) root = root_mem_cgroup;
    mem_cgroup* result = nullptr;
    // A flat group is a walk of one: itself first, then the end.
    if (!root->use_hierarchy && !is_root(root)) {
        result = prev ? nullptr : root;
    } else {
        rcu_read_guard rcu;
        memcg_reclaim_cursor* cursor = nullptr;
        mem_cgroup* pos = prev;
        bool overtaken = false;
        if (cookie) {
            // With a cookie the position is shared by all walks of the same root, zone and
            // priority, so reclaimers running at once divide the groups between them.
            cursor = &zone_info(root, cookie->z)->reclaim_cursor[cookie->priority];
            // Another reclaimer finished the walk this one was part of.
            overtaken = prev && cookie->generation != read_once(cursor->cursor_gen);
            pos = overtaken ? nullptr : cursor_position(cursor);
        }
        cgroup_subsys_state* css = pos ? &pos->css : nullptr;
        while (!overtaken) {
            css = css_next_descendant_pre(css, &root->css);
            if (!css) {
                // A new walk may find the cursor at the end of the tree. It starts over from the
                // top and is sure to stop, as the root itself is always accepted.
                if (!prev) continue;  // wrapped: from the top once more
                break;
            }
            mem_cgroup* m = mem_cgroup_from_css(css);
            if (m == root) {
                result = root;
                break;
            }
            if (css_tryget(css)) {
                // A group can appear in the tree before its counters and settings are ready. The
                // read barrier pairs with the write barrier in mem_cgroup_css_online, so whoever
                // sees init_done also sees what was set before it.
                if (read_once(m->init_done)) {
                    smp_rmb();
                    result = m;
                    break;
                }
                css_put(css);
            }
        }
        if (cursor && !overtaken) {
            // The cursor moves only if it still stands where this walk found it. A walk that loses
            // the race still returns its own result.
            ignore_result(cmpxchg(&cursor->cursor_group, pos, result));
            // Reaching the end raises the generation, which tells other walks begun in the same
            // round to stop as well.
            if (!result) cursor->cursor_gen++;
            else if (!prev) cookie->generation = read_once(cursor->cursor_gen);
        }
        // Drops the reference from cursor_position. Without a cookie pos is just prev, whose
        // reference is dropped below.
        if (cookie && pos) css_put(&pos->css);
    }
    if (prev && prev != root) css_put(&prev->css);
    return result;
}

// Must be called when a loop over mem_cgroup_iter is left before it returns null, with the group
// reached last.
void mem_cgroup_iter_break(mem_cgroup* root, mem_cgroup* prev) {
    if (!root) root = root_mem_cgroup;
    if (prev && prev != root) css_put(&prev->css);
}

// The size is kept beside the lruvec in the group's zone record, so no list is walked.
unsigned long mem_cgroup_get_lru_size(lruvec* lv, lru_list lru) {
    return container_of(lv, memcg_zone_info, lruvec)->list_pages[lru];
}

mem_cgroup* mem_cgroup_of_lruvec(lruvec* lv) {
    return disabled() ? nullptr : container_of(lv, memcg_zone_info, lruvec)->memcg;
}

// An offline group can still have pages here. With the controller off there is no group, and the
// answer is true.
bool mem_cgroup_lruvec_online(lruvec* lv) {
    mem_cgroup* memcg = mem_cgroup_of_lruvec(lv);
    return !memcg || (memcg->css.flags & CSS_ONLINE) || is_root(memcg);
}

// A larger group keeps relatively fewer anonymous pages inactive.
bool mem_cgroup_inactive_anon_is_low(lruvec* lv) {
    unsigned long inactive = mem_cgroup_get_lru_size(lv, LRU_INACTIVE_ANON);
    unsigned long active = mem_cgroup_get_lru_size(lv, LRU_ACTIVE_ANON);
    // With 4 KiB pages 262144 pages are 1 GiB. At 4 GiB the ratio is int_sqrt(40), which is 6, so
    // inactive pages are low when six times their number is below the active ones. Under 1 GiB the
    // two are compared directly.
    unsigned long gb = (inactive + active) / 262144;
    unsigned long ratio = gb ? int_sqrt(10 * gb) : 1;
    return inactive * ratio < active;
}

// Adds up one list's count over all zones without the zone locks, so the result may lag behind
// running changes.
unsigned long mem_cgroup_lru_pages(mem_cgroup* memcg, int lru) {
    unsigned long n = 0;
    for (auto& zi : memcg->node_info->zones) n += read_once(zi.list_pages[lru]);
    return n;
}

void mem_cgroup_events(mem_cgroup* memcg, memcg_event_index idx, unsigned nr) { events_add(memcg, idx, nr); }

// Sums without holding CPUs online: the threshold checks read these with
// interrupts off, and an offline CPU's counts are folded in whole.
long mem_cgroup_read_stat(mem_cgroup* memcg, int idx) {
    long val = 0;
    unsigned cpu;
    // One CPU's count can be negative, as a page may be charged on one CPU and uncharged on
    // another. Only the sum has a meaning.
    for_each_online_cpu(cpu) val += per_cpu_ptr(memcg->stat, cpu)->stat_count[idx];
    spin_guard s(&memcg->offline_stat_lock);  // guards: offline_cpu_stat
    return val + memcg->offline_cpu_stat.stat_count[idx];
}

unsigned long mem_cgroup_read_events(mem_cgroup* memcg, int idx) {
    unsigned long val = 0;
    unsigned cpu;
    for_each_online_cpu(cpu) val += per_cpu_ptr(memcg->stat, cpu)->event_count[idx];
    spin_guard s(&memcg->offline_stat_lock);  // guards: offline_cpu_stat
    return val + memcg->offline_cpu_stat.event_count[idx];
}

// Pages: the counter's usage, or for the root (never charged) the sum of
// the subtree's page statistics.
unsigned long mem_cgroup_usage(mem_cgroup* memcg, bool swap) {
    // For other groups the counter includes pages still lying in per-CPU stocks.
    if (!is_root(memcg)) return page_counter_read(swap ? &memcg->memsw_counter : &memcg->mem_counter);
    long cache = 0, rss = 0, sw = 0;
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr); iter; iter = mem_cgroup_iter(memcg, iter)) {
        cache += mem_cgroup_read_stat(iter, MEMCG_CACHE);
        rss += mem_cgroup_read_stat(iter, MEMCG_RSS);
        sw += mem_cgroup_read_stat(iter, MEMCG_SWAP);
    }
    // The counts are read one after another while they change, so a sum may be briefly negative.
    // It is taken as 0 to avoid a huge unsigned value.
    unsigned long val = static_cast<unsigned long>(max(0L, cache) + max(0L, rss));
    if (swap) val += static_cast<unsigned long>(max(0L, sw));
    return val;
}

// A group is protected only while every ancestor up to the reclaim's root,
// that root included, is under its own boundary too; the root group has
// none to set and does not count.
bool mem_cgroup_low(mem_cgroup* root, mem_cgroup* memcg) {
    // The root group is never protected.
    if (disabled() || is_root(memcg)) return false;
    if (page_counter_read(&memcg->mem_counter) >= memcg->low) return false;
    for (mem_cgroup* m = memcg; m != root;) {
        m = parent_mem_cgroup(m);
        if (!m || is_root(m)) break;
        // An ancestor over its boundary removes the protection below it. A group using 800 of 1000
        // is still reclaimed if its parent uses 900 with a boundary of 500.
        if (page_counter_read(&m->mem_counter) >= m->low) return false;
    }
    return true;
}

// ---- the charge protocol ----

int mem_cgroup_try_charge(page* p, mm_struct* mm, gfp_t gfp, mem_cgroup** memcgp) {
    *memcgp = nullptr;
    // Success with a null group tells the later commit or cancel that there is nothing to do.
    if (disabled()) return 0;
    // The page already carries a group and was charged for it, so a second charge would never be
    // returned.
    if (PageFlag(p, PG_swapcache) && page_memcg(p)) return 0;
    mem_cgroup* memcg = get_mem_cgroup_from_mm(mm);
    int ret = try_charge(memcg, gfp, 1);
    // The charge took references of its own, so the one from the lookup can go.
    css_put(&memcg->css);
    // The page goes to the root group, where it costs no charge but still appears in the
    // statistics.
    if (ret == -EINTR) {
        memcg = root_mem_cgroup;
        ret = 0;
    }
    if (!ret) *memcgp = memcg;
    return ret;
}

namespace {
// Sets a page's group word. A page that may sit on an LRU list (lrucare)
// changes lists with it, under the zone's lock, so that it always lies
// on its group's lists and is counted there.
void set_page_group(page* p, void* word, bool lrucare) {
    // Without a list to change, the plain store is enough and the zone lock is avoided.
    if (!lrucare) {
        p->mem_cgroup = word;
        return;
    }
    zone* z = page_zone(p);
    unsigned long flags;
    spin_lock_irqsave(&z->lru_list_lock, flags);
    // Tested under the lock, because the page could join or leave a list just before it was taken.
    bool on_lru = PageFlag(p, PG_lru);
    // The page leaves its list while the old word still names the right group. Adding it after the
    // store puts it on the new group's list.
    if (on_lru) del_page_from_lru(p);
    p->mem_cgroup = word;
    if (on_lru) add_page_to_lru(p);
    spin_unlock_irqrestore(&z->lru_list_lock, flags);
}

void commit_charge(page* p, mem_cgroup* memcg, bool anon, bool lrucare) {
    // The anonymous mark travels in a spare bit of the group pointer. Uncharging reads it from
    // there, so a page is always subtracted from the statistic it was added to.
    set_page_group(p, reinterpret_cast<void*>(reinterpret_cast<unsigned long>(memcg) | (anon ? MEMCG_PAGE_ANON : 0)),
                   lrucare);
    // Both calls work on this CPU's counters and need interrupts off.
    unsigned long flags = arch_local_irq_save();
    charge_statistics(memcg, anon, 1);
    memcg_check_events(memcg, p);
    arch_local_irq_restore(flags);
}
}  // namespace

// Hands -EINTR back as it is, with nothing charged, so the caller must deal with it itself.
int memcg_try_charge(mem_cgroup* memcg, gfp_t gfp, unsigned nr_pages) { return try_charge(memcg, gfp, nr_pages); }
void memcg_cancel_charge(mem_cgroup* memcg, unsigned nr_pages) { cancel_charge(memcg, nr_pages); }

// Opens a section in which the page's group stays the same, to be closed by
// mem_cgroup_end_page_stat even if null is returned, because the RCU read lock is held either way.
mem_cgroup* mem_cgroup_begin_page_stat(page* p) {
    // A mover that raised moving_count waits a grace period before it
    // moves anything, so a section that saw no move in progress is done
    // before the page can change groups.
    rcu_read_lock();
    if (disabled()) return nullptr;
    for (;;) {
        mem_cgroup* memcg = page_memcg(p);
        if (!memcg) return nullptr;
        // With no move in progress RCU alone is enough, and the lock is spared.
        if (atomic_read(&memcg->moving_count) <= 0) return memcg;
        unsigned long flags;
        spin_lock_irqsave(&memcg->move_lock, flags);
        // The page may have changed groups between the read and the lock. The lock held would then
        // be the wrong one, and the lookup starts again.
        if (memcg == page_memcg(p)) {
            // The owner tells the closing call that the lock was taken, and the saved interrupt
            // state has to outlive this function.
            memcg->move_lock_owner = current;
            memcg->move_lock_irqflags = flags;
            return memcg;
        }
        spin_unlock_irqrestore(&memcg->move_lock, flags);
    }
}

void mem_cgroup_update_page_stat(mem_cgroup* memcg, memcg_stat_index idx, int delta) {
    if (!memcg) return;
    unsigned long flags = arch_local_irq_save();
    this_cpu_ptr(memcg->stat)->stat_count[idx] += delta;
    arch_local_irq_restore(flags);
}

void mem_cgroup_end_page_stat(mem_cgroup* memcg) {
    if (memcg && memcg->move_lock_owner == current) {
        // The saved state is read and the owner cleared while the lock is still held, since the
        // next holder overwrites both.
        unsigned long flags = memcg->move_lock_irqflags;
        memcg->move_lock_owner = nullptr;
        spin_unlock_irqrestore(&memcg->move_lock, flags);
    }
    rcu_read_unlock();
}

// Moves a page's group word and statistics but neither its counter charge nor its group reference;
// those are left to the caller. It does not change LRU lists either, so the page must be off them.
void memcg_move_page_account(page* p, mem_cgroup* from, mem_cgroup* to) {
    bool anon = reinterpret_cast<unsigned long>(p->mem_cgroup) & MEMCG_PAGE_ANON;
    unsigned long flags;
    // A mapped file page's count and a page's writeback count go with
    // it, under from's lock so that no statistics section sees the page
    // between the two groups.
    spin_lock_irqsave(&from->move_lock, flags);
    // The mapped count applies to file pages alone, so anonymous ones are passed over.
    if (!PageAnon(p) && page_mapped(p)) {
        this_cpu_ptr(from->stat)->stat_count[MEMCG_MAPPED_FILE]--;
        this_cpu_ptr(to->stat)->stat_count[MEMCG_MAPPED_FILE]++;
    }
    if (PageFlag(p, PG_writeback)) {
        this_cpu_ptr(from->stat)->stat_count[MEMCG_WRITEBACK]--;
        this_cpu_ptr(to->stat)->stat_count[MEMCG_WRITEBACK]++;
    }
    // The word changes last under the lock, after the counts have moved. The anonymous bit is
    // kept, so the later uncharge finds the right statistic.
    p->mem_cgroup = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(to) | (anon ? MEMCG_PAGE_ANON : 0));
    spin_unlock_irqrestore(&from->move_lock, flags);
    flags = arch_local_irq_save();
    charge_statistics(to, anon, 1);
    charge_statistics(from, anon, -1);
    memcg_check_events(to, p);
    memcg_check_events(from, p);
    arch_local_irq_restore(flags);
}

// A null group, as given for a page already charged or with the controller off, makes this a
// no-op.
void mem_cgroup_commit_charge(page* p, mem_cgroup* memcg, bool on_lru) {
    if (disabled() || !memcg) return;
    commit_charge(p, memcg, PageAnon(p), on_lru);
}

void mem_cgroup_cancel_charge(page*, mem_cgroup* memcg) {
    if (disabled() || !memcg) return;
    cancel_charge(memcg, 1);
}

// Charges and commits in one step. The kind passed in, not the page's own state, decides whether
// it counts as anonymous.
int mem_cgroup_charge_page(page* p, mm_struct* mm, gfp_t gfp, memcg_kind kind) {
    mem_cgroup* memcg;
    int err = mem_cgroup_try_charge(p, mm, gfp, &memcg);
    // A swap-cache page read back may already be on an LRU list (or join
    // one from another CPU's batch meanwhile).
    if (!err && memcg) commit_charge(p, memcg, kind == memcg_kind::anon,
                                     PageFlag(p, PG_lru) || PageFlag(p, PG_swapcache));
    return err;
}

namespace {
// The charges of nr_anon + nr_file pages of one group go at once; `last`
// is one of them, for the event check's zone.
void uncharge_batch(mem_cgroup* memcg, unsigned nr_anon, unsigned nr_file, page* last) {
    unsigned nr = nr_anon + nr_file;
    if (!is_root(memcg)) {
        page_counter_uncharge(&memcg->mem_counter, nr);
        // Room has just appeared, so tasks waiting for memory in related groups are woken.
        memcg_oom_recover(memcg);
    }
    unsigned long flags = arch_local_irq_save();
    memcg_cpu_stat* s = this_cpu_ptr(memcg->stat);
    s->stat_count[MEMCG_RSS] -= static_cast<s32>(nr_anon);
    s->stat_count[MEMCG_CACHE] -= static_cast<s32>(nr_file);
    s->event_count[MEMCG_PGPGOUT] += nr;
    s->page_event_count += nr;
    memcg_check_events(memcg, last);
    arch_local_irq_restore(flags);
    // These references may be the last ones, so they go only after the group's statistics have
    // been used.
    if (!is_root(memcg)) css_put_many(&memcg->css, nr);
}
}  // namespace

// Called as pages are freed: nobody else holds them. Runs of pages of
// one group give back their charges together.
void mem_cgroup_uncharge_list(list_link* pages) {
    if (disabled()) return;
    mem_cgroup* batch = nullptr;
    unsigned nr_anon = 0, nr_file = 0;
    page* last = nullptr;
    page* p;
    list_for_each_entry(p, pages, lru) {
        mem_cgroup* memcg = page_memcg(p);
        if (!memcg) continue;
        // A change of group ends the run. Pages of groups A, A, B, A are returned as three
        // batches: two for A, one for B and one for A.
        if (memcg != batch) {
            if (batch) uncharge_batch(batch, nr_anon, nr_file, last);
            batch = memcg;
            nr_anon = nr_file = 0;
        }
        // The mark is read before the word is cleared just below.
        if (reinterpret_cast<unsigned long>(p->mem_cgroup) & MEMCG_PAGE_ANON) nr_anon++;
        else nr_file++;
        p->mem_cgroup = nullptr;
        last = p;
    }
    // The loop returns a run only when the next one begins, so the last is still open here.
    if (batch) uncharge_batch(batch, nr_anon, nr_file, last);
}

void mem_cgroup_uncharge(page* p) {
    mem_cgroup* memcg = page_memcg(p);
    if (!memcg) return;
    bool anon = reinterpret_cast<unsigned long>(p->mem_cgroup) & MEMCG_PAGE_ANON;
    p->mem_cgroup = nullptr;
    uncharge_batch(memcg, anon, !anon, p);
}

// The new page takes over the old one's charge, reference and statistics simply by taking its
// word, so no counter changes. It does nothing if the new page already has a group or the old one
// has none.
void mem_cgroup_migrate(page* oldpage, page* newpage, bool on_lru) {
    if (disabled() || newpage->mem_cgroup || !oldpage->mem_cgroup) return;
    void* word = oldpage->mem_cgroup;
    // The old page is cleared first, so that the two never carry the same charge at once.
    set_page_group(oldpage, nullptr, on_lru);
    set_page_group(newpage, word, on_lru);
}

void drain_all_stock(mem_cgroup* root_memcg) {
    // A drain already running will do, so a second caller returns without waiting.
    if (!mutex_trylock(&percpu_charge_mutex)) return;
    // Keeps CPUs from going offline while work is being queued on them.
    get_online_cpus();
    {
        unsigned curcpu = smp_processor_id();
        unsigned cpu;
        for_each_online_cpu(cpu) {
            memcg_stock_pcp* stock = &per_cpu(memcg_stock, cpu);
            // Another CPU's stock is read without a lock and may change at any time. The values
            // only decide whether a drain is worth queuing.
            mem_cgroup* memcg = stock->stock_group;
            if (!memcg || !stock->stock_pages || !mem_cgroup_is_descendant(memcg, root_memcg)) continue;
            // The bit keeps the work item from being queued again before it has run.
            if (test_and_set_bit(FLUSHING_CACHED_CHARGE, &stock->flags)) continue;
            // The local stock is emptied at once. The others are only queued and not waited for,
            // so their pages may return after this call.
            if (cpu == curcpu) drain_local_stock(&stock->work);
            else schedule_work_on(static_cast<int>(cpu), &stock->work);
        }
    }
    put_online_cpus();
    mutex_unlock(&percpu_charge_mutex);
}

void memcg_oom_recover(mem_cgroup* memcg) {
    // Groups that are not out of memory skip the shared queue, which keeps ordinary uncharging
    // cheap. The group is passed along for the wake function's check.
    if (memcg && atomic_read(&memcg->under_oom)) {
        atomic_inc(&memcg->oom_wakeup_count);
        __wake_up(&memcg_oom_waitq, TASK_NORMAL, 0, memcg);
    }
}

// Reported where the window's rules are written down, not here.
void mem_cgroup_oom_enable() {
    // The window does not nest, so opening it twice is reported.
    if (current->memcg_may_oom) warn_slowpath_null("include/ulvek/memcontrol", 134);
    current->memcg_may_oom = true;
}

void mem_cgroup_oom_disable() {
    if (!current->memcg_may_oom) warn_slowpath_null("include/ulvek/memcontrol", 140);
    current->memcg_may_oom = false;
}

// Finishes what mem_cgroup_oom noted, at a point where the task may sleep. It returns false if
// nothing was noted. Without handle, or with the killer disabled, it only clears the note and
// drops the reference.
bool mem_cgroup_oom_synchronize(bool handle) {
    mem_cgroup* memcg = current->memcg_in_oom;
    if (!memcg) return false;
    if (handle && !oom_killer_disabled) {
        oom_wait_info owait = {memcg, {}};
        owait.wait.flags = 0;
        owait.wait.task = current;
        owait.wait.wake_fn = memcg_oom_wake_function;
        INIT_LIST_HEAD(&owait.wait.link);
        // The task is queued before it tries the lock, so a wakeup that comes between the two is
        // not lost.
        prepare_to_wait(&memcg_oom_waitq, &owait.wait, TASK_KILLABLE);
        // From now on uncharges in these groups see a nonzero under_oom and wake the queue.
        mark_under_oom(memcg);
        bool locked = oom_trylock(memcg);
        if (locked) {
            spin_guard g(&memcg_oom_lock);  // guards: oom_notify
            memcg_oom_notify(memcg);
        }
        // The task that marked the subtree runs the killer itself and must not sleep, so it leaves
        // the queue first.
        if (locked && !memcg->oom_kill_disable) {
            unmark_under_oom(memcg);
            finish_wait(&memcg_oom_waitq, &owait.wait);
            mem_cgroup_out_of_memory(memcg, current->memcg_oom_gfp, 0);
        } else {
            // Reached if another task holds the marks or if killing is disabled for the group. The
            // sleep ends with a wakeup or a fatal signal.
            schedule();
            unmark_under_oom(memcg);
            finish_wait(&memcg_oom_waitq, &owait.wait);
        }
        if (locked) {
            oom_unlock(memcg);
            // Tasks that slept because this one held the marks have to be woken to try again.
            memcg_oom_recover(memcg);
        }
    }
    current->memcg_in_oom = nullptr;
    // Matches the reference taken in mem_cgroup_oom.
    css_put(&memcg->css);
    return true;
}

void __mem_cgroup_count_vm_event(mm_struct* mm, int event) {
    if (disabled() || !mm) return;
    rcu_read_guard rcu;
    task_struct* owner = rcu_dereference(mm->owner);
    if (!owner) return;
    mem_cgroup* memcg = mem_cgroup_from_task(owner);
    if (!memcg) return;
    // Only the two fault events have a counter here, and any other one is a caller's error.
    BUG_ON(event != PGFAULT && event != PGMAJFAULT);
    events_add(memcg, event == PGFAULT ? MEMCG_PGFAULT : MEMCG_PGMAJFAULT, 1);
}
EXPORT_SYMBOL(__mem_cgroup_count_vm_event);

// ---- control-group callbacks ----

namespace {

// The root group takes over the pages that joined the zones' own lists
// before there were groups; from then on every page lies on its group's.
void adopt_zone_lists(mem_cgroup* root) {
    unsigned long flags = arch_local_irq_save();
    // All zone locks are taken together, in ascending order, so no page can join or leave a list
    // while the lists change hands.
    for (zone& z : contig_page_data.node_zones) spin_lock(&z.lru_list_lock);
    for (unsigned z = 0; z < MAX_NR_ZONES; z++) {
        lruvec* from = zone_lruvec(&contig_page_data.node_zones[z]);
        memcg_zone_info* zi = &root->node_info->zones[z];
        for (unsigned l = 0; l < NR_LRU_LISTS; l++) {
            list_link* pos;
            // The pages are counted before the splice, which leaves the source list empty.
            list_for_each(pos, &from->lists[l]) zi->list_pages[l]++;
            list_splice_init(&from->lists[l], &zi->lruvec.lists[l]);
        }
    }
    // Published while the locks are held. Whoever takes a zone lock afterwards finds both the root
    // group and its filled lists.
    root_mem_cgroup = root;
    for (unsigned z = MAX_NR_ZONES; z-- > 0;) spin_unlock(&contig_page_data.node_zones[z].lru_list_lock);
    arch_local_irq_restore(flags);
}

// A released group's place in its ancestors' reclaim walks goes with it.
void invalidate_reclaim_cursors(mem_cgroup* dead) {
    // Follows the control-group parents instead of the counter's, so flat ancestors are covered
    // too. A cursor is cleared only if it still names the dead group.
    for (cgroup_subsys_state* css = &dead->css; css; css = css->parent) {
        mem_cgroup* m = mem_cgroup_from_css(css);
        if (!m->node_info) continue;
        for (auto& zi : m->node_info->zones)
            for (auto& c : zi.reclaim_cursor) ignore_result(cmpxchg(&c.cursor_group, dead, static_cast<mem_cgroup*>(nullptr)));
    }
}

// Builds a group with no charges and no limits of its own set. Each failed step frees what the
// earlier ones allocated.
cgroup_subsys_state* mem_cgroup_css_alloc(cgroup_subsys_state* parent_css) {
    auto* memcg = static_cast<mem_cgroup*>(kzalloc(sizeof(mem_cgroup), GFP_KERNEL));
    if (!memcg) return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
    memcg->stat = alloc_percpu<memcg_cpu_stat>();
    if (!memcg->stat) {
        kfree(memcg);
        return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
    }
    memcg->node_info = static_cast<memcg_node_info*>(kzalloc(sizeof(memcg_node_info), GFP_KERNEL));
    if (!memcg->node_info) {
        free_percpu(memcg->stat);
        kfree(memcg);
        return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
    }
    for (unsigned z = 0; z < MAX_NR_ZONES; z++) {
        memcg_zone_info* zi = &memcg->node_info->zones[z];
        for (auto& l : zi->lruvec.lists) INIT_LIST_HEAD(&l);
        zi->lruvec.z = &contig_page_data.node_zones[z];
        zi->memcg = memcg;
    }
    // Only the root sets up its counters here. A child's depend on whether its parent is
    // hierarchical, which is read when it goes online.
    if (!parent_css) {
        page_counter_init(&memcg->mem_counter, nullptr);
        page_counter_init(&memcg->memsw_counter, nullptr);
        page_counter_init(&memcg->kmem_counter, nullptr);
        memcg->swappiness = vm_swappiness;
    }
    memcg->high = PAGE_COUNT_UNLIMITED;
    memcg->soft_limit = PAGE_COUNT_UNLIMITED;
    INIT_LIST_HEAD(&memcg->oom_notify);
    __mutex_init(&memcg->thresholds_lock, "&memcg->thresholds_lock", nullptr);
    spin_lock_init(&memcg->offline_stat_lock);
    spin_lock_init(&memcg->move_lock);
    spin_lock_init(&memcg->eventfd_list_lock);
    INIT_LIST_HEAD(&memcg->eventfd_list);
    vmpressure_init(&memcg->vmpr);
    for (auto& n : memcg->soft_limit_nodes) n.memcg = memcg;
    // Must follow the list set-up above, as the zones' pages are spliced onto these lists and the
    // group becomes visible.
    if (!parent_css) adopt_zone_lists(memcg);
    return &memcg->css;
}

int mem_cgroup_css_online(cgroup_subsys_state* css) {
    mem_cgroup* memcg = mem_cgroup_from_css(css);
    if (css->id > MEM_CGROUP_ID_MAX) return -ENOSPC;
    if (css->parent) {
        mem_cgroup* parent = mem_cgroup_from_css(css->parent);
        // One child at a time copies its parent's settings.
        mutex_guard g(&memcg_create_mutex);
        memcg->use_hierarchy = parent->use_hierarchy;
        memcg->oom_kill_disable = parent->oom_kill_disable;
        memcg->swappiness = mem_cgroup_swappiness(parent);
        if (parent->use_hierarchy) {
            // Linking the counters makes a charge to the child count against every hierarchical
            // ancestor, and it also gives parent_mem_cgroup its answer.
            page_counter_init(&memcg->mem_counter, &parent->mem_counter);
            page_counter_init(&memcg->memsw_counter, &parent->memsw_counter);
            page_counter_init(&memcg->kmem_counter, &parent->kmem_counter);
        } else {
            page_counter_init(&memcg->mem_counter, nullptr);
            page_counter_init(&memcg->memsw_counter, nullptr);
            page_counter_init(&memcg->kmem_counter, nullptr);
            // A flat group nested below another non-root one is limited by itself alone, and the
            // subsystem is flagged for it.
            if (parent != root_mem_cgroup) memory_cgrp_subsys.broken_hierarchy = true;
        }
        memcg->high = PAGE_COUNT_UNLIMITED;
        memcg->soft_limit = PAGE_COUNT_UNLIMITED;
    }
    // Everything above must be visible before init_done, or a walk could return a group with unset
    // counters.
    smp_wmb();
    memcg->init_done = 1;
    return 0;
}

// The group may live on after this while pages or stocks still hold references to it.
void mem_cgroup_css_offline(cgroup_subsys_state* css) {
    mem_cgroup* memcg = mem_cgroup_from_css(css);
    memcg_events_offline(memcg);
    vmpressure_cleanup(&memcg->vmpr);
}

void mem_cgroup_css_free(cgroup_subsys_state* css) {
    mem_cgroup* memcg = mem_cgroup_from_css(css);
    mem_cgroup_remove_from_soft_limit_trees(memcg);
    // The order matters: first no tree or cursor leads to the group any more, then the wait lets
    // running walks finish, and only then is the memory freed.
    invalidate_reclaim_cursors(memcg);
    // Reclaim walks under RCU may still stand on this group or have read
    // a cursor naming it.
    synchronize_rcu();
    for (auto& zi : memcg->node_info->zones)
        for (unsigned long n : zi.list_pages) WARN_ON_ONCE(n);
    kfree(memcg->node_info);
    free_percpu(memcg->stat);
    kfree(memcg);
}

void mem_cgroup_css_reset(cgroup_subsys_state* css) {
    mem_cgroup* memcg = mem_cgroup_from_css(css);
    // The memory limit may not exceed the memory+swap one: that goes first.
    ignore_result(mem_cgroup_resize_memsw_limit(memcg, PAGE_COUNT_UNLIMITED));
    // Should either resize fail, the remaining settings are still reset.
    ignore_result(mem_cgroup_resize_limit(memcg, PAGE_COUNT_UNLIMITED));
    memcg->low = 0;
    memcg->high = PAGE_COUNT_UNLIMITED;
    memcg->soft_limit = PAGE_COUNT_UNLIMITED;
}

// The unified hierarchy is always hierarchical; a legacy one starts flat
// until its root's use_hierarchy is set.
void mem_cgroup_bind(cgroup_subsys_state* root_css) {
    mem_cgroup_from_css(root_css)->use_hierarchy = cgroup_on_dfl(root_css->cgrp);
}

int mem_cgroup_init() {
    unsigned cpu;
    // Every possible CPU is prepared, not just those online, because one that comes up later uses
    // its stock without further set-up.
    for_each_possible_cpu(cpu) INIT_WORK(&per_cpu(memcg_stock, cpu).work, drain_local_stock);
    register_cpu_notifier(&memcg_cpu_notifier);
    return 0;
}
subsys_initcall(mem_cgroup_init);

}  // namespace

// A group passes through css_alloc, css_online, css_offline and css_free in that order. An online
// failure such as -ENOSPC comes after the allocation has succeeded.
constinit cgroup_subsys memory_cgrp_subsys = {
    .css_alloc = mem_cgroup_css_alloc,
    .css_online = mem_cgroup_css_online,
    .css_offline = mem_cgroup_css_offline,
    .css_free = mem_cgroup_css_free,
    .css_reset = mem_cgroup_css_reset,
    .can_attach = mem_cgroup_can_attach,
    .cancel_attach = mem_cgroup_cancel_attach,
    .attach = mem_cgroup_move_task,
    .bind = mem_cgroup_bind,
    .disabled = 0,
    .broken_hierarchy = false,
    .dfl_cftypes = memory_files,
    .legacy_cftypes = mem_cgroup_legacy_files,
};
