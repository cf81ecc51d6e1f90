// The out-of-memory killer: when reclaim cannot free memory for an
// allocation that may not fail, score every process by its footprint,
// report, and kill the worst (or its worst child) so that its memory
// comes back.
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/jiffies.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/oom.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/swap.h>
#include <ulvek/task_list.h>
#include <ulvek/wait.h>

#include "internal.h"
#include "memory_internal.h"

constinit int sysctl_panic_on_oom = 0;
constinit int sysctl_oom_kill_allocating_task = 0;
constinit int sysctl_oom_dump_tasks = 1;
constinit bool oom_killer_disabled = false;

namespace {

DECLARE_RWSEM(oom_sem);  // guards: oom_killer_disabled against new victims
constinit atomic_t oom_victims = {0};
DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
constinit spinlock zone_scan_lock = SPINLOCK_UNLOCKED;  // guards: the zones' OOM-locked bits
constinit raw_notifier_chain oom_notify_list = RAW_NOTIFIER_INIT;
DEFINE_MUTEX(oom_notify_lock);  // guards: oom_notify_list
constinit rate_limit_state oom_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

constexpr short OOM_SCORE_ADJ_MIN = -1000;

bool oom_unkillable_task(task_struct* p) {
    if (is_global_init(p)) return true;
    if (p->flags & PF_KTHREAD) return true;
    return false;
}

bool task_exiting_quietly(task_struct* p) {
    return (p->flags & PF_EXITING) && !(p->signal->flags & SIGNAL_GROUP_COREDUMP);
}

long swap_entries(mm_struct* mm) { return get_rss(mm, RSS_SWAP); }

void dump_tasks(mem_cgroup* memcg) {
    pr_info("[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name\n");
    rcu_read_guard rcu;
    task_struct* p;
    for_each_process(p) {
        if (oom_unkillable_task(p) || (memcg && !task_in_mem_cgroup(p, memcg))) continue;
        task_struct* t = find_lock_task_mm(p);
        if (!t) continue;
        mm_struct* mm = t->mm;
        pr_info("[%5d] %5d %5d %8lu %8lu %7ld %7ld %8lu         %5hd %s\n", t->pid, t->cred->uid, t->tgid,
                mm->total_vm, get_rss(mm, RSS_FILE) + get_rss(mm, RSS_ANON),
                static_cast<long>(atomic_read(&mm->nr_ptes)), 0L, static_cast<unsigned long>(swap_entries(mm)),
                t->signal->oom_score_adj, t->comm);
        task_unlock(t);
    }
}

void dump_header(task_struct* p, gfp_t gfp, unsigned order, mem_cgroup* memcg = nullptr) {
    task_lock(current);
    pr_warn("%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n", current->comm, gfp,
            static_cast<int>(order), current->signal->oom_score_adj);
    task_unlock(current);
    dump_stack();
    if (memcg) mem_cgroup_print_oom_info(memcg, p);
    else show_mem(SHOW_MEM_FILTER_NODES);
    if (sysctl_oom_dump_tasks) dump_tasks(memcg);
}

// "system-wide" (1) panics when the whole system is out of memory; only
// "compulsory" (2) also when a group has run into its own limit.
void check_panic_on_oom(bool group_limit, gfp_t gfp, unsigned order, mem_cgroup* memcg) {
    if (!sysctl_panic_on_oom || (group_limit && sysctl_panic_on_oom != 2)) return;
    dump_header(nullptr, gfp, order, memcg);
    panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

enum class oom_scan { cont, abort, select, ok };

oom_scan oom_scan_process_thread(task_struct* t, bool force) {
    if (oom_unkillable_task(t)) return oom_scan::cont;
    if (test_tsk_thread_flag(t, TF_MEMDIE)) return force ? oom_scan::cont : oom_scan::abort;
    if (!t->mm) return oom_scan::cont;
    if (oom_task_origin(t)) return oom_scan::select;
    if (task_exiting_quietly(t) && !force) return oom_scan::abort;
    return oom_scan::ok;
}

// The worst process, with a reference held; null when none, or the abort
// marker when a victim is already on its way out.
task_struct* const abort_marker = reinterpret_cast<task_struct*>(-1L);

task_struct* select_bad_process(unsigned long* ppoints, unsigned long totalpages, bool force,
                                mem_cgroup* memcg = nullptr) {
    task_struct* chosen = nullptr;
    unsigned long chosen_points = 0;
    rcu_read_guard rcu;
    read_lock(&tasklist_lock);
    task_struct* g;
    for_each_process(g) {
        task_struct* p;
        for_each_thread(g, p) {
            unsigned long points = 0;
            if (memcg && !task_in_mem_cgroup(p, memcg)) continue;
            switch (oom_scan_process_thread(p, force)) {
            case oom_scan::select:
                chosen = p;
                chosen_points = ~0UL;
                [[fallthrough]];
            case oom_scan::cont:
                continue;
            case oom_scan::abort:
                read_unlock(&tasklist_lock);
                return abort_marker;
            case oom_scan::ok:
                break;
            }
            points = oom_badness(p, nullptr, nullptr, totalpages);
            if (!points || points < chosen_points) continue;
            // On a tie a thread-group leader keeps its place.
            if (points == chosen_points && chosen && thread_group_leader(chosen)) continue;
            chosen = p;
            chosen_points = points;
        }
    }
    if (chosen) get_task_struct(chosen);
    read_unlock(&tasklist_lock);
    *ppoints = chosen_points * 1000 / (totalpages ? totalpages : 1);
    return chosen;
}

void oom_kill_process(task_struct* p, gfp_t gfp, unsigned order, unsigned long points, unsigned long totalpages,
                      const char* message, mem_cgroup* memcg = nullptr) {
    // Already exiting: give it the reserves, kill nothing.
    task_lock(p);
    if (p->mm && task_exiting_quietly(p)) {
        mark_tsk_oom_victim(p);
        task_unlock(p);
        put_task_struct(p);
        return;
    }
    task_unlock(p);
    if (__ratelimit(&oom_rs)) dump_header(p, gfp, order, memcg);
    task_lock(p);
    pr_err("%s: Kill process %d (%s) score %lu or sacrifice child\n", message, p->tgid, p->comm, points);
    task_unlock(p);

    // A child with its own address space dies in its parent's place.
    task_struct* victim = p;
    unsigned long victim_points = 0;
    read_lock(&tasklist_lock);
    task_struct* t = p;
    do {
        task_struct* child;
        list_for_each_entry(child, &t->children, sibling) {
            if (child->mm == p->mm) continue;
            unsigned long child_points = oom_badness(child, nullptr, nullptr, totalpages);
            if (child_points > victim_points) {
                put_task_struct(victim);
                victim = child;
                victim_points = child_points;
                get_task_struct(victim);
            }
        }
    } while_each_thread(p, t);
    read_unlock(&tasklist_lock);

    p = find_lock_task_mm(victim);
    if (!p) {
        put_task_struct(victim);
        return;
    }
    if (p != victim) {
        get_task_struct(p);
        put_task_struct(victim);
        victim = p;
    }
    mm_struct* mm = victim->mm;
    mark_tsk_oom_victim(victim);
    pr_err("Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n", victim->tgid, victim->comm,
           mm->total_vm << (PAGE_SHIFT - 10), static_cast<unsigned long>(get_rss(mm, RSS_ANON)) << (PAGE_SHIFT - 10),
           static_cast<unsigned long>(get_rss(mm, RSS_FILE)) << (PAGE_SHIFT - 10));
    task_unlock(victim);

    // Others sharing the address space die too, or it would not come back.
    {
        rcu_read_guard rcu;
        task_struct* q;
        for_each_process(q) {
            if (q->mm != mm || same_thread_group(q, victim) || (q->flags & PF_KTHREAD)) continue;
            if (q->signal->oom_score_adj == OOM_SCORE_ADJ_MIN) continue;
            task_lock(q);
            pr_err("Kill process %d (%s) sharing same memory\n", q->tgid, q->comm);
            task_unlock(q);
            ignore_result(group_send_sig_info(SIGKILL, SIGINFO_FORCED, q));
        }
    }
    ignore_result(group_send_sig_info(SIGKILL, SIGINFO_FORCED, victim));
    put_task_struct(victim);
}

}  // namespace

task_struct* find_lock_task_mm(task_struct* p) {
    rcu_read_guard rcu;
    task_struct* t = p;
    do {
        task_lock(t);
        if (t->mm) return t;
        task_unlock(t);
    } while_each_thread(p, t);
    return nullptr;
}

unsigned long oom_badness(task_struct* p, void*, void*, unsigned long totalpages) {
    if (oom_unkillable_task(p)) return 0;
    task_struct* t = find_lock_task_mm(p);
    if (!t) return 0;
    long adj = t->signal->oom_score_adj;
    if (adj == OOM_SCORE_ADJ_MIN) {
        task_unlock(t);
        return 0;
    }
    mm_struct* mm = t->mm;
    long points = get_rss(mm, RSS_FILE) + get_rss(mm, RSS_ANON) + atomic_read(&mm->nr_ptes) + swap_entries(mm);
    task_unlock(t);
    if (has_capability_noaudit(p, CAP_SYS_ADMIN)) points -= points * 3 / 100;
    points += adj * static_cast<long>(totalpages / 1000);
    return points > 0 ? static_cast<unsigned long>(points) : 1;
}

void mark_tsk_oom_victim(task_struct* t) {
    WARN_ON_AT(oom_killer_disabled, "mm/oom_kill", 419);
    if (test_and_set_bit(TF_MEMDIE, ti_flags(task_thread_info(t)))) return;
    atomic_inc(&oom_victims);
}

void unmark_oom_victim() {
    if (!test_and_clear_bit(TF_MEMDIE, ti_flags(task_thread_info(current)))) return;
    down_read(&oom_sem);
    if (!atomic_dec_return(&oom_victims) && oom_killer_disabled) wake_up_all(&oom_victims_wait);
    up_read(&oom_sem);
}

bool oom_killer_disable() {
    down_write(&oom_sem);
    if (test_tsk_thread_flag(current, TF_MEMDIE)) {
        up_write(&oom_sem);
        return false;
    }
    oom_killer_disabled = true;
    up_write(&oom_sem);
    wait_event(oom_victims_wait, !atomic_read(&oom_victims));
    return true;
}

void oom_killer_enable() {
    down_write(&oom_sem);
    oom_killer_disabled = false;
    up_write(&oom_sem);
}

int register_oom_notifier(notifier* nb) {
    mutex_guard g(&oom_notify_lock);
    return raw_notifier_chain_register(&oom_notify_list, nb);
}

int unregister_oom_notifier(notifier* nb) {
    mutex_guard g(&oom_notify_lock);
    return raw_notifier_chain_unregister(&oom_notify_list, nb);
}

bool oom_zonelist_trylock(zonelist* zl, gfp_t gfp) {
    int high = gfp_zone(gfp);
    spin_guard g(&zone_scan_lock);
    for (zoneref* zr = zl->refs; zr->z; ++zr)
        if (zr->zone_idx <= high && test_bit(ZONE_OOM_LOCKED, &zr->z->flags)) return false;
    for (zoneref* zr = zl->refs; zr->z; ++zr)
        if (zr->zone_idx <= high) set_bit(ZONE_OOM_LOCKED, &zr->z->flags);
    return true;
}

void oom_zonelist_unlock(zonelist* zl, gfp_t gfp) {
    int high = gfp_zone(gfp);
    spin_guard g(&zone_scan_lock);
    for (zoneref* zr = zl->refs; zr->z; ++zr)
        if (zr->zone_idx <= high) clear_bit(ZONE_OOM_LOCKED, &zr->z->flags);
}

bool out_of_memory(zonelist*, gfp_t gfp, unsigned order, void*, bool force) {
    down_read(&oom_sem);
    if (oom_killer_disabled) {
        up_read(&oom_sem);
        return false;
    }
    unsigned long freed = 0;
    {
        mutex_guard g(&oom_notify_lock);
        raw_notifier_call_chain(&oom_notify_list, 0, &freed);
    }
    if (freed) goto out;
    // A task on its way out frees its memory soon: let it have the reserves.
    if (current->mm && (fatal_signal_pending(current) || task_exiting_quietly(current))) {
        mark_tsk_oom_victim(current);
        goto out;
    }
    {
        unsigned long totalpages = totalram_pages + total_swap_pages;
        check_panic_on_oom(false, gfp, order, nullptr);
        if (sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
            current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
            get_task_struct(current);
            oom_kill_process(current, gfp, order, 0, totalpages, "Out of memory (oom_kill_allocating_task)");
            goto out;
        }
        unsigned long points = 0;
        task_struct* p = select_bad_process(&points, totalpages, force);
        if (!p) {
            dump_header(nullptr, gfp, order);
            panic("Out of memory and no killable processes...\n");
        }
        if (p != abort_marker) {
            oom_kill_process(p, gfp, order, points, totalpages, "Out of memory");
            up_read(&oom_sem);
            // Give the victim a moment to exit before allocations retry.
            set_current_state(TASK_KILLABLE);
            schedule_timeout(1);
            return true;
        }
    }
out:
    up_read(&oom_sem);
    return true;
}

void mem_cgroup_out_of_memory(mem_cgroup* memcg, gfp_t gfp, int order) {
    // A task on its way out frees its memory soon: let it have the reserves.
    if (fatal_signal_pending(current) || task_exiting_quietly(current)) {
        mark_tsk_oom_victim(current);
        return;
    }
    check_panic_on_oom(true, gfp, static_cast<unsigned>(order), memcg);
    unsigned long totalpages = memcg->mem_counter.limit_pages;
    if (mem_cgroup_swappiness(memcg))
        totalpages = min<unsigned long>(totalpages + total_swap_pages, memcg->memsw_counter.limit_pages);
    if (!totalpages) totalpages = 1;
    unsigned long points = 0;
    task_struct* p = select_bad_process(&points, totalpages, false, memcg);
    if (p && p != abort_marker)
        oom_kill_process(p, gfp, static_cast<unsigned>(order), points, totalpages, "Memory cgroup out of memory",
                         memcg);
}

void pagefault_out_of_memory() {
    if (mem_cgroup_oom_synchronize(true)) return;
    zonelist* zl = &contig_page_data.node_zonelists[0];
    if (!oom_zonelist_trylock(zl, gfp_kernel)) return;
    if (!oom_killer_disabled) out_of_memory(nullptr, 0, 0, nullptr, false);
    else WARN_ON_AT(test_tsk_thread_flag(current, TF_MEMDIE), "mm/oom_kill", 825);
    oom_zonelist_unlock(zl, gfp_kernel);
}

void set_current_oom_origin() { current->signal->oom_flags |= OOM_FLAG_ORIGIN; }
void clear_current_oom_origin() { current->signal->oom_flags &= ~OOM_FLAG_ORIGIN; }
bool oom_task_origin(const task_struct* t) { return t->signal->oom_flags & OOM_FLAG_ORIGIN; }
