// CPU sets: the "cpuset" controller confines each group's tasks to a set of
// CPUs and memory nodes, marks sets exclusive, meters memory pressure and
// partitions the CPUs into scheduler load-balancing domains; it follows CPU
// hot-plug. The box has two CPUs and one memory node.
#include <asm/irqflags.h>
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/cgroup.h>
#include <ulvek/cpu.h>
#include <ulvek/cpuset.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

#include "cgroup/internal.h"

namespace {

// Keeps a tree of CPU and memory-node limits and pushes each change down to the tasks and the
// scheduler. A file write is tried on a copy of the set, checked against its children, parent and
// siblings, and then stored; the effective masks are recomputed from parent to child, and tasks
// and load-balancing domains follow. Hot-plug takes a similar path from a work item, starting at
// the top set. Changes are serialized by cpuset_mutex, and the masks are stored under
// callback_lock as well, so that the scheduler and the memory manager can read them without the
// mutex.
constexpr unsigned MAX_NUMNODES = 1;
constexpr unsigned long NODES_WITH_MEMORY = 1;  // node 0

// A decaying average of events per second, scaled by 1000. cnt gathers the events since the last
// update, val is the filtered rate, and time is the second of the last update. One event every
// second brings val to just under 1000.
struct pressure_meter {
    int cnt;
    int val;
    time64_t time;
    spinlock lock;  // guards: the three above
};

// Bit numbers for cpuset.flags, as set_bit and test_bit take them. A mask needs a shift, as in
// cpuset_init.
enum cpuset_flagbits : unsigned {
    CS_ONLINE,
    CS_CPU_EXCLUSIVE,
    CS_MEM_EXCLUSIVE,
    CS_MEM_HARDWALL,
    CS_MEMORY_MIGRATE,
    CS_SCHED_LOAD_BALANCE,
    CS_SPREAD_PAGE,
    CS_SPREAD_SLAB,
};

// The allowed masks hold what was configured, the effective ones what is left after the parent's
// limits. Once the system is up, a mask is stored with both cpuset_mutex and callback_lock held,
// so a reader needs only one of the two.
struct cpuset {
    cgroup_subsys_state css;
    unsigned long flags;
    cpumask cpus_allowed;
    unsigned long mems_allowed;
    cpumask effective_cpus;
    unsigned long effective_mems;
    unsigned long old_mems;
    pressure_meter fmeter;
    // Attaches that passed cpuset_can_attach and have not finished. While it is not zero, hot-plug
    // leaves the set's masks alone and validate_change refuses to take its last CPU or node.
    int attach_count;
    int partition_number;  // scratch while the scheduler domains are built
    int relax_level;  // scheduler domain relax level, -1: default
};

constinit cpuset top_cpuset = {};

// Null in gives null out, so parent_cs of the top set is null, and walks up the tree can test for
// that.
cpuset* css_cs(cgroup_subsys_state* css) { return css ? container_of(css, cpuset, css) : nullptr; }
cpuset* task_cs(task_struct* task) { return css_cs(task_css(task, cpuset_cgrp_id)); }
cpuset* parent_cs(cpuset* cs) { return css_cs(cs->css.parent); }

bool is_cpuset_online(const cpuset* cs) { return test_bit(CS_ONLINE, &cs->flags); }
bool is_cpu_exclusive(const cpuset* cs) { return test_bit(CS_CPU_EXCLUSIVE, &cs->flags); }
bool is_mem_exclusive(const cpuset* cs) { return test_bit(CS_MEM_EXCLUSIVE, &cs->flags); }
bool is_mem_hardwall(const cpuset* cs) { return test_bit(CS_MEM_HARDWALL, &cs->flags); }
bool is_sched_load_balance(const cpuset* cs) { return test_bit(CS_SCHED_LOAD_BALANCE, &cs->flags); }
bool is_memory_migrate(const cpuset* cs) { return test_bit(CS_MEMORY_MIGRATE, &cs->flags); }
bool is_spread_page(const cpuset* cs) { return test_bit(CS_SPREAD_PAGE, &cs->flags); }
bool is_spread_slab(const cpuset* cs) { return test_bit(CS_SPREAD_SLAB, &cs->flags); }

// guards: every cpuset change (file writes, attach, online/offline,
// hot-plug, domain rebuilds)
constinit mutex cpuset_mutex = MUTEX_INIT(cpuset_mutex);
// guards: the masks for readers outside cpuset_mutex (interrupts off)
constinit spinlock callback_lock = SPINLOCK_UNLOCKED;
constinit waitqueue_head cpuset_attach_wq = WAITQUEUE_HEAD_INIT(cpuset_attach_wq);
constinit int cpusets_enabled_key;  // cpusets beyond the top one
constinit bool cpuset_memory_pressure_enabled;
constinit bool cpuset_being_rebound;
// Scratch mask for cpuset_attach, which holds cpuset_mutex for as long as it uses it.
constinit cpumask cpus_attach;
constinit cpuset* cpuset_attach_old_cs;
// The domains went back to one default set: the next hot-plug pass must
// rebuild them even when no CPU changed (a refused take-down).
constinit bool domains_reset;

void cpuset_hotplug_workfn(work_item*);
constinit DECLARE_WORK(cpuset_hotplug_work, cpuset_hotplug_workfn);

// In this mode hot-plug leaves the configured masks of the sets alone, and a set left with nothing
// borrows its parent's effective mask. Otherwise hot-plug cuts the configured masks too.
bool is_in_v2_mode() { return cgroup_on_dfl(top_cpuset.css.cgrp); }

// Offline sets are skipped by the trailing if, which takes the statement after the macro as its
// body; an else written after that body would bind to this hidden if. The walk needs the RCU read
// lock.
#define cpuset_for_each_child(child_cs, pos_css, parent_cs)              \
    for ((pos_css) = css_next_child(nullptr, &(parent_cs)->css); (pos_css); \
         (pos_css) = css_next_child((pos_css), &(parent_cs)->css))        \
        if (((child_cs) = css_cs(pos_css)), is_cpuset_online(child_cs))

// Visits root_cs itself first and each parent before its children, so a child can be computed from
// its parent's new masks. Setting pos_css to css_rightmost_descendant and continuing skips the
// rest of a subtree.
#define cpuset_for_each_descendant_pre(des_cs, pos_css, root_cs)                    \
    for ((pos_css) = css_next_descendant_pre(nullptr, &(root_cs)->css); (pos_css); \
         (pos_css) = css_next_descendant_pre((pos_css), &(root_cs)->css))          \
        if (((des_cs) = css_cs(pos_css)), is_cpuset_online(des_cs))

// ---- memory-pressure meter ----

constexpr int FM_COEF = 933;
constexpr int FM_MAXTICKS = 99;
constexpr int FM_MAXCNT = 1000000;
constexpr int FM_SCALE = 1000;

void fmeter_init(pressure_meter* fmp) {
    fmp->cnt = 0;
    fmp->val = 0;
    fmp->time = 0;
    spin_lock_init(&fmp->lock);
}

// Each elapsed second val keeps 93.3%, then 6.7% of the gathered count is added. From zero, one
// event makes cnt 1000; an update a second later gives val 67, and another a second after that 933
// * 67 / 1000 = 62. The caller holds the meter's lock.
void fmeter_update_at(pressure_meter* fmp, time64_t now) {
    time64_t ticks = now - fmp->time;
    if (ticks == 0) return;
    if (ticks > 0) {
        // After 99 steps only about a thousandth of val is left, so the cap costs little accuracy
        // and bounds the loop run under the spinlock, above all on first use, when time is still
        // 0.
        if (ticks > FM_MAXTICKS) ticks = FM_MAXTICKS;
        while (ticks-- > 0) fmp->val = (FM_COEF * fmp->val) / FM_SCALE;
    }
    // A clock set back gives negative ticks: nothing decays, but the time is still taken over, so
    // later updates count from the new clock.
    fmp->time = now;
    fmp->val += ((FM_SCALE - FM_COEF) * fmp->cnt) / FM_SCALE;
    fmp->cnt = 0;
}

void fmeter_markevent(pressure_meter* fmp) {
    spin_lock(&fmp->lock);
    fmeter_update_at(fmp, get_seconds());
    // The update above has folded older events into val, so this one belongs to the current
    // period. The cap keeps the later product in int range: 67 * 1000000 is 67 million.
    fmp->cnt = fmp->cnt + FM_SCALE < FM_MAXCNT ? fmp->cnt + FM_SCALE : FM_MAXCNT;
    spin_unlock(&fmp->lock);
}

int fmeter_getrate(pressure_meter* fmp) {
    spin_lock(&fmp->lock);
    fmeter_update_at(fmp, get_seconds());
    int val = fmp->val;
    spin_unlock(&fmp->lock);
    return val;
}

// ---- masks of ancestors ----

// The online CPUs of cs or of its nearest ancestor that has some
// (callback_lock held).
void guarantee_online_cpus(cpuset* cs, cpumask* pmask) {
    while (!cpumask_intersects(&cs->effective_cpus, cpu_online_mask)) cs = parent_cs(cs);
    // With CPU 1 offline, a set whose effective CPUs are 0-1 gives 0, while one that has CPU 1
    // alone was passed over for its nearest ancestor with CPU 0.
    cpumask_and(pmask, &cs->effective_cpus, cpu_online_mask);
}

// The climb ends at the top set at the latest, because its effective_mems is set to include node
// 0.
void guarantee_online_mems(cpuset* cs, unsigned long* pmask) {
    while (!(cs->effective_mems & NODES_WITH_MEMORY)) cs = parent_cs(cs);
    *pmask = cs->effective_mems & NODES_WITH_MEMORY;
}

// Builds the flags from zero, so a spread bit the set no longer has is also cleared in the task.
void cpuset_update_task_spread_flag(cpuset* cs, task_struct* tsk) {
    unsigned flags = 0;
    if (is_spread_page(cs)) flags |= TASK_SPREAD_PAGE;
    if (is_spread_slab(cs)) flags |= TASK_SPREAD_SLAB;
    tsk->cpuset_spread_flags = flags;
}

// True if p fits inside q. On bools, <= means "implies": an exclusive p under a q that is not
// exclusive compares 1 <= 0 and fails.
bool is_cpuset_subset(const cpuset* p, const cpuset* q) {
    return cpumask_subset(&p->cpus_allowed, &q->cpus_allowed) && (p->mems_allowed & ~q->mems_allowed) == 0 &&
           is_cpu_exclusive(p) <= is_cpu_exclusive(q) && is_mem_exclusive(p) <= is_mem_exclusive(q);
}

// A byte copy that is never linked into the tree: a change is made on it and checked before the
// real set is touched. The caller frees it; null means no memory.
cpuset* alloc_trial_cpuset(cpuset* cs) {
    auto* trial = static_cast<cpuset*>(kmemdup(cs, sizeof(*cs), GFP_KERNEL));
    return trial;
}

// Returns 0 or the first rule broken, and changes nothing. The callers hold cpuset_mutex, so the
// masks compared here cannot change before the caller stores the new ones.
int validate_change(cpuset* cur, cpuset* trial) {
    cgroup_subsys_state* css;
    cpuset *c, *par;
    rcu_read_guard rcu;
    cpuset_for_each_child(c, css, cur) if (!is_cpuset_subset(c, trial)) return -EBUSY;
    if (cur == &top_cpuset) return 0;
    par = parent_cs(cur);
    if (!is_in_v2_mode() && !is_cpuset_subset(trial, par)) return -EACCES;
    cpuset_for_each_child(c, css, par) {
        // One exclusive side is enough to forbid an overlap. cur itself is passed over, since
        // trial started as its copy and would usually overlap it.
        if ((is_cpu_exclusive(trial) || is_cpu_exclusive(c)) && c != cur &&
            cpumask_intersects(&trial->cpus_allowed, &c->cpus_allowed))
            return -EINVAL;
        if ((is_mem_exclusive(trial) || is_mem_exclusive(c)) && c != cur && (trial->mems_allowed & c->mems_allowed))
            return -EINVAL;
    }
    // A set with tasks, or with an attach under way, must not lose its last CPU or node. One that
    // is empty already may stay empty, so its other settings can still change.
    if ((cgroup_parent(cur->css.cgrp) && cur->css.cgrp->populated_cnt) || cur->attach_count) {
        if (!cpumask_empty(&cur->cpus_allowed) && cpumask_empty(&trial->cpus_allowed)) return -ENOSPC;
        if (cur->mems_allowed && !trial->mems_allowed) return -ENOSPC;
    }
    if (is_cpu_exclusive(cur) && !cpuset_cpumask_can_shrink(&cur->cpus_allowed, &trial->cpus_allowed)) return -EBUSY;
    return 0;
}

// ---- scheduler domains ----

bool cpusets_overlap(cpuset* a, cpuset* b) { return cpumask_intersects(&a->effective_cpus, &b->effective_cpus); }

// Keeps the highest level seen. The callers start at -1, so sets left at the default change
// nothing.
void update_domain_attr(sched_domain_attr* dattr, cpuset* c) {
    if (dattr->relax_domain_level < c->relax_level) dattr->relax_domain_level = c->relax_level;
}

void update_domain_attr_tree(sched_domain_attr* dattr, cpuset* root_cs) {
    cpuset* cp;
    cgroup_subsys_state* pos_css;
    rcu_read_guard rcu;
    cpuset_for_each_descendant_pre(cp, pos_css, root_cs) {
        // Empty ones add nothing; a subtree not balanced is skipped whole.
        if (cpumask_empty(&cp->cpus_allowed)) {
            pos_css = css_rightmost_descendant(pos_css);
            continue;
        }
        if (is_sched_load_balance(cp)) update_domain_attr(dattr, cp);
    }
}

constinit int rebuild_warnings;

// The domains the cpusets call for: count, masks and attributes.
int generate_sched_domains(cpumask** domains, sched_domain_attr** attributes) {
    cpuset** csa = nullptr;
    int csn = 0, ndoms = 0;
    cpumask* doms = nullptr;
    sched_domain_attr* dattr = nullptr;
    cpumask non_isolated;
    sched_non_isolated_active(&non_isolated);

    // A balanced top set means one domain over its CPUs, whatever the sets below say. If only the
    // attributes cannot be allocated, the domain is still returned, without them.
    if (is_sched_load_balance(&top_cpuset)) {
        ndoms = 1;
        doms = alloc_sched_domains(ndoms);
        if (!doms) goto done;
        dattr = static_cast<sched_domain_attr*>(kmalloc(sizeof(sched_domain_attr), GFP_KERNEL));
        if (dattr) {
            dattr->relax_domain_level = -1;
            update_domain_attr_tree(dattr, &top_cpuset);
        }
        cpumask_and(&doms[0], &top_cpuset.effective_cpus, &non_isolated);
        goto done;
    }
    {
        // Each cpuset belongs to one group of this hierarchy, so the number of groups sizes the
        // array. csn is still compared with nr before each store.
        unsigned nr = static_cast<unsigned>(atomic_read(&top_cpuset.css.cgrp->root->nr_cgrps));
        csa = static_cast<cpuset**>(kmalloc(nr * sizeof(cpuset*), GFP_KERNEL));
        if (!csa) goto done;
        cpuset* cp;
        cgroup_subsys_state* pos_css;
        rcu_read_lock();
        cpuset_for_each_descendant_pre(cp, pos_css, &top_cpuset) {
            if (cp == &top_cpuset) continue;
            // A set whose CPUs are all isolated takes no part; one that is
            // not balanced may still have balanced children.
            if (!cpumask_empty(&cp->cpus_allowed) && !(is_sched_load_balance(cp) &&
                                                       cpumask_intersects(&cp->cpus_allowed, &non_isolated)))
                continue;
            if (is_sched_load_balance(cp) && static_cast<unsigned>(csn) < nr) csa[csn++] = cp;
            // Below a collected or empty one there is nothing more to find.
            pos_css = css_rightmost_descendant(pos_css);
        }
        rcu_read_unlock();
    }
    // Each collected set starts as a domain of its own, numbered by its index; ndoms is the count
    // of distinct numbers still in use.
    for (int i = 0; i < csn; i++) csa[i]->partition_number = i;
    ndoms = csn;
restart:
    for (int i = 0; i < csn; i++) {
        cpuset* a = csa[i];
        int apn = a->partition_number;
        for (int j = 0; j < csn; j++) {
            cpuset* b = csa[j];
            int bpn = b->partition_number;
            // Sets that share a CPU must end in one domain, also through a third set. With CPUs 0,
            // 1 and 0-1 the numbers start as 0, 1, 2; the third overlaps the first and becomes 0,
            // then the second overlaps the third and turns all into 1. ndoms goes from 3 to 1.
            if (apn != bpn && cpusets_overlap(a, b)) {
                for (int k = 0; k < csn; k++) {
                    cpuset* c = csa[k];
                    if (c->partition_number == bpn) c->partition_number = apn;
                }
                ndoms--;
                // The numbers have changed under both loops, so compare from the beginning. Each
                // merge removes one domain, which limits the restarts to csn - 1.
                goto restart;
            }
        }
    }
    // With no balanced set ndoms is 0. One mask is allocated all the same, because a null doms
    // would be taken below for a failed allocation and turned into one default domain.
    doms = alloc_sched_domains(ndoms ? static_cast<unsigned>(ndoms) : 1);
    if (!doms) goto done;
    dattr = static_cast<sched_domain_attr*>(kmalloc(sizeof(sched_domain_attr) * (ndoms ? ndoms : 1), GFP_KERNEL));
    {
        int nslot = 0;
        for (int i = 0; i < csn; i++) {
            cpuset* a = csa[i];
            int apn = a->partition_number;
            // Already merged into the slot of an earlier set with the same number.
            if (apn < 0) continue;
            if (nslot == ndoms) {
                if (rebuild_warnings++ < 10)
                    pr_warn("rebuild_sched_domains confused: nslot %d, ndoms %d, csn %d, i %d, apn %d\n", nslot,
                            ndoms, csn, i, apn);
                continue;
            }
            cpumask* dp = &doms[nslot];
            cpumask_clear(dp);
            if (dattr) dattr[nslot].relax_domain_level = -1;
            // Starting at i is enough: an earlier set with this number would have claimed the slot
            // and marked this one -1.
            for (int j = i; j < csn; j++) {
                cpuset* b = csa[j];
                if (apn == b->partition_number) {
                    cpumask tmp;
                    cpumask_and(&tmp, &b->effective_cpus, &non_isolated);
                    cpumask_or(dp, dp, &tmp);
                    if (dattr) update_domain_attr_tree(dattr + nslot, b);
                    b->partition_number = -1;
                }
            }
            nslot++;
        }
        BUG_ON(nslot != ndoms);
    }
done:
    kfree(csa);
    // Without memory: one default domain.
    if (!doms) ndoms = 1;
    *domains = doms;
    *attributes = dattr;
    return ndoms;
}

// cpuset_mutex held, hot-plug held off.
void rebuild_sched_domains_locked() {
    // The hot-plug work will come and rebuild with the right CPUs.
    if (!cpumask_equal(&top_cpuset.effective_cpus, cpu_active_mask)) return;
    cpumask* doms;
    sched_domain_attr* attr;
    int ndoms = generate_sched_domains(&doms, &attr);
    // The arrays are handed on and not freed here. doms may be null with a count of 1, which asks
    // for the default domain.
    partition_sched_domains(ndoms, doms, attr);
}

// Takes cpuset_mutex itself, so the caller must not hold it. The hot-plug read lock is taken
// inside the mutex.
void rebuild_sched_domains_cpuset() {
    mutex_lock(&cpuset_mutex);
    get_online_cpus();
    rebuild_sched_domains_locked();
    put_online_cpus();
    mutex_unlock(&cpuset_mutex);
}

// ---- updating tasks ----

void update_tasks_cpumask(cpuset* cs) {
    css_task_iter it;
    // A task whose mask cannot be changed keeps its old one; the walk goes on to the others.
    css_task_iter_start(&cs->css, &it);
    while (task_struct* task = css_task_iter_next(&it))
        ignore_result(set_cpus_allowed_ptr(task, &cs->effective_cpus));
    css_task_iter_end(&it);
}

void cpuset_change_task_nodemask(task_struct* tsk, unsigned long newmems) {
    task_lock(tsk);
    // With one node the old and new masks always overlap: readers never
    // see an empty mask.
    tsk->mems_allowed = newmems;
    task_unlock(tsk);
}

void update_tasks_nodemask(cpuset* cs) {
    cpuset_being_rebound = true;
    unsigned long newmems;
    // Tasks get the nodes of the nearest ancestor that has memory, so a set without nodes does not
    // leave its tasks with an empty mask.
    guarantee_online_mems(cs, &newmems);
    css_task_iter it;
    css_task_iter_start(&cs->css, &it);
    while (task_struct* task = css_task_iter_next(&it)) {
        // Leave alone a task on its way out or being killed for memory.
        if ((task->flags & PF_EXITING) || test_tsk_thread_flag(task, TF_MEMDIE)) continue;
        cpuset_change_task_nodemask(task, newmems);
        // Page migration between nodes has nothing to do with one node.
    }
    css_task_iter_end(&it);
    cs->old_mems = newmems;
    cpuset_being_rebound = false;
}

// Recomputes the effective CPUs of cs and of the sets below it. new_cpus is scratch space from the
// caller, who holds cpuset_mutex. cs must not be the top set, because its parent is read.
void update_cpumasks_hier(cpuset* cs, cpumask* new_cpus) {
    cpuset* cp;
    cgroup_subsys_state* pos_css;
    bool need_rebuild_sched_domains = false;
    rcu_read_lock();
    cpuset_for_each_descendant_pre(cp, pos_css, cs) {
        cpuset* parent = parent_cs(cp);
        cpumask_and(new_cpus, &cp->cpus_allowed, &parent->effective_cpus);
        // With the parent at CPU 0 and this set allowed only CPU 1, the intersection is empty: the
        // default hierarchy falls back to CPU 0, the legacy one keeps the empty mask.
        if (is_in_v2_mode() && cpumask_empty(new_cpus)) cpumask_copy(new_cpus, &parent->effective_cpus);
        if (cpumask_equal(new_cpus, &cp->effective_cpus)) {
            // The sets below depend on this one through its effective mask alone, so if that is
            // unchanged, nothing below changes either.
            pos_css = css_rightmost_descendant(pos_css);
            continue;
        }
        // The reference keeps cp, and with it the position of the walk, valid while RCU is dropped
        // to update the tasks. It is given back only after the RCU lock is taken again. A set
        // going offline cannot be pinned and is passed over.
        if (!css_tryget_online(&cp->css)) continue;
        rcu_read_unlock();
        spin_lock_irq(&callback_lock);
        cpumask_copy(&cp->effective_cpus, new_cpus);
        spin_unlock_irq(&callback_lock);
        update_tasks_cpumask(cp);
        if (!cpumask_empty(&cp->cpus_allowed) && is_sched_load_balance(cp)) need_rebuild_sched_domains = true;
        rcu_read_lock();
        css_put(&cp->css);
    }
    rcu_read_unlock();
    // Done once after the walk, so the domains are computed from the finished masks and not from a
    // half-updated tree.
    if (need_rebuild_sched_domains) rebuild_sched_domains_locked();
}

// The same walk for memory nodes. Scheduler domains are built from CPUs only, so no rebuild
// follows.
void update_nodemasks_hier(cpuset* cs) {
    cpuset* cp;
    cgroup_subsys_state* pos_css;
    rcu_read_lock();
    cpuset_for_each_descendant_pre(cp, pos_css, cs) {
        cpuset* parent = parent_cs(cp);
        unsigned long m = cp->mems_allowed & parent->effective_mems;
        if (is_in_v2_mode() && !m) m = parent->effective_mems;
        if (m == cp->effective_mems) {
            pos_css = css_rightmost_descendant(pos_css);
            continue;
        }
        if (!css_tryget_online(&cp->css)) continue;
        rcu_read_unlock();
        spin_lock_irq(&callback_lock);
        cp->effective_mems = m;
        spin_unlock_irq(&callback_lock);
        update_tasks_nodemask(cp);
        rcu_read_lock();
        css_put(&cp->css);
    }
    rcu_read_unlock();
}

int update_cpumask(cpuset* cs, cpuset* trialcs, const char* buf) {
    // The top set's mask comes from start-up, bind and hot-plug, not from a write.
    if (cs == &top_cpuset) return -EACCES;
    if (!*buf) {
        // An empty string asks for no CPUs at all; validate_change below refuses that for a set in
        // use.
        cpumask_clear(&trialcs->cpus_allowed);
    } else {
        cpumask parsed = {};
        int retval = bitmap_parselist(buf, cpumask_bits(&parsed), static_cast<int>(nr_cpu_ids));
        if (retval < 0) return retval;
        cpumask_copy(&trialcs->cpus_allowed, &parsed);
        if (!cpumask_subset(&trialcs->cpus_allowed, &top_cpuset.cpus_allowed)) return -EINVAL;
    }
    // Writing the same value succeeds without the checks or the tree walk.
    if (cpumask_equal(&cs->cpus_allowed, &trialcs->cpus_allowed)) return 0;
    int retval = validate_change(cs, trialcs);
    if (retval < 0) return retval;
    // Interrupts are off for the short store only. Updating the tasks comes afterwards, outside
    // the spinlock.
    spin_lock_irq(&callback_lock);
    cpumask_copy(&cs->cpus_allowed, &trialcs->cpus_allowed);
    spin_unlock_irq(&callback_lock);
    cpumask tmp;
    update_cpumasks_hier(cs, &tmp);
    return 0;
}

int update_nodemask(cpuset* cs, cpuset* trialcs, const char* buf) {
    if (cs == &top_cpuset) return -EACCES;
    if (!*buf) {
        trialcs->mems_allowed = 0;
    } else {
        unsigned long parsed = 0;
        // With MAX_NUMNODES at 1 the parser has a one-bit map to fill, so node 0 is the only node
        // a write can name.
        int retval = bitmap_parselist(buf, &parsed, MAX_NUMNODES);
        if (retval < 0) return retval;
        trialcs->mems_allowed = parsed;
        if (trialcs->mems_allowed & ~top_cpuset.mems_allowed) return -EINVAL;
    }
    if (cs->mems_allowed == trialcs->mems_allowed) return 0;
    int retval = validate_change(cs, trialcs);
    if (retval < 0) return retval;
    spin_lock_irq(&callback_lock);
    cs->mems_allowed = trialcs->mems_allowed;
    spin_unlock_irq(&callback_lock);
    update_nodemasks_hier(cs);
    return 0;
}

void update_tasks_flags(cpuset* cs) {
    css_task_iter it;
    css_task_iter_start(&cs->css, &it);
    while (task_struct* task = css_task_iter_next(&it)) cpuset_update_task_spread_flag(cs, task);
    css_task_iter_end(&it);
}

// The flag is flipped on a trial copy first, so a refused change leaves cs as it was. The caller
// holds cpuset_mutex.
int update_flag(cpuset_flagbits bit, cpuset* cs, bool turning_on) {
    cpuset* trialcs = alloc_trial_cpuset(cs);
    if (!trialcs) return -ENOMEM;
    if (turning_on) set_bit(bit, &trialcs->flags);
    else clear_bit(bit, &trialcs->flags);
    int err = validate_change(cs, trialcs);
    if (!err) {
        // Compared before the store below, after which cs and the trial copy have the same flags.
        bool balance_flag_changed = is_sched_load_balance(cs) != is_sched_load_balance(trialcs);
        bool spread_flag_changed =
            is_spread_slab(cs) != is_spread_slab(trialcs) || is_spread_page(cs) != is_spread_page(trialcs);
        spin_lock_irq(&callback_lock);
        cs->flags = trialcs->flags;
        spin_unlock_irq(&callback_lock);
        // A set without CPUs adds nothing to the domains, so its balance flag can change without a
        // rebuild.
        if (!cpumask_empty(&trialcs->cpus_allowed) && balance_flag_changed) rebuild_sched_domains_locked();
        if (spread_flag_changed) update_tasks_flags(cs);
    }
    kfree(trialcs);
    return err;
}

int update_relax_domain_level(cpuset* cs, s64 val) {
    // Valid levels run from -1, the default, to sched_domain_level_max - 1.
    if (val < -1 || val >= sched_domain_level_max) return -EINVAL;
    if (val != cs->relax_level) {
        cs->relax_level = static_cast<int>(val);
        if (!cpumask_empty(&cs->cpus_allowed) && is_sched_load_balance(cs)) rebuild_sched_domains_locked();
    }
    return 0;
}

// ---- files ----

enum cpuset_filetype {
    // These values sit in cftype.priv; the shared read and write handlers switch on them to tell
    // which file was used.
    FILE_MEMORY_MIGRATE,
    FILE_CPULIST,
    FILE_MEMLIST,
    FILE_EFFECTIVE_CPULIST,
    FILE_EFFECTIVE_MEMLIST,
    FILE_CPU_EXCLUSIVE,
    FILE_MEM_EXCLUSIVE,
    FILE_MEM_HARDWALL,
    FILE_SCHED_LOAD_BALANCE,
    FILE_SCHED_RELAX_DOMAIN_LEVEL,
    FILE_MEMORY_PRESSURE_ENABLED,
    FILE_MEMORY_PRESSURE,
    FILE_SPREAD_PAGE,
    FILE_SPREAD_SLAB,
};

int cpuset_write_u64(cgroup_subsys_state* css, const cftype* cft, u64 val) {
    cpuset* cs = css_cs(css);
    mutex_guard g(&cpuset_mutex);
    // cpuset_css_offline clears the bit under the same mutex, so a set that is online here stays
    // so until the write is done.
    if (!is_cpuset_online(cs)) return -ENODEV;
    switch (cft->priv) {
        // val turns into a bool on the way: 0 clears the flag, and 1 or 5 both set it.
        case FILE_CPU_EXCLUSIVE: return update_flag(CS_CPU_EXCLUSIVE, cs, val);
        case FILE_MEM_EXCLUSIVE: return update_flag(CS_MEM_EXCLUSIVE, cs, val);
        case FILE_MEM_HARDWALL: return update_flag(CS_MEM_HARDWALL, cs, val);
        case FILE_SCHED_LOAD_BALANCE: return update_flag(CS_SCHED_LOAD_BALANCE, cs, val);
        case FILE_MEMORY_MIGRATE: return update_flag(CS_MEMORY_MIGRATE, cs, val);
        // One switch for the whole system, not a property of cs.
        case FILE_MEMORY_PRESSURE_ENABLED: cpuset_memory_pressure_enabled = !!val; return 0;
        case FILE_MEMORY_PRESSURE: return -EACCES;
        case FILE_SPREAD_PAGE: return update_flag(CS_SPREAD_PAGE, cs, val);
        case FILE_SPREAD_SLAB: return update_flag(CS_SPREAD_SLAB, cs, val);
        default: return -EINVAL;
    }
}

int cpuset_write_s64(cgroup_subsys_state* css, const cftype* cft, s64 val) {
    cpuset* cs = css_cs(css);
    mutex_guard g(&cpuset_mutex);
    if (!is_cpuset_online(cs)) return -ENODEV;
    if (cft->priv == FILE_SCHED_RELAX_DOMAIN_LEVEL) return update_relax_domain_level(cs, val);
    return -EINVAL;
}

ssize_t cpuset_write_resmask(kernfs_open_file* of, char* buf, size_t nbytes, loff_t) {
    cpuset* cs = css_cs(of_css(of));
    buf = strim(buf);
    // The hot-plug work may move tasks through the core, which needs this
    // file's active protection: let go of it while waiting for the work.
    css_get(&cs->css);
    kernfs_break_active_protection(of->kn);
    // Pending hot-plug work may still cut this set's masks or move its tasks away, so it finishes
    // first and the new value is applied to the result. The wait must come before cpuset_mutex is
    // taken, because the work takes that mutex too.
    flush_work(&cpuset_hotplug_work);
    int retval = -ENODEV;
    {
        mutex_guard g(&cpuset_mutex);
        if (is_cpuset_online(cs)) {
            cpuset* trialcs = alloc_trial_cpuset(cs);
            if (!trialcs) {
                retval = -ENOMEM;
            } else {
                switch (of_cft(of)->priv) {
                    case FILE_CPULIST: retval = update_cpumask(cs, trialcs, buf); break;
                    case FILE_MEMLIST: retval = update_nodemask(cs, trialcs, buf); break;
                    default: retval = -EINVAL; break;
                }
                kfree(trialcs);
            }
        }
    }
    kernfs_unbreak_active_protection(of->kn);
    css_put(&cs->css);
    return retval ? retval : static_cast<ssize_t>(nbytes);
}

int cpuset_common_seq_show(seq_file* sf, void*) {
    auto* of = static_cast<kernfs_open_file*>(sf->private_data);
    cpuset* cs = css_cs(of_css(of));
    int ret = 0;
    // Keeps a mask from changing while it is printed.
    spin_lock_irq(&callback_lock);
    switch (of_cft(of)->priv) {
        case FILE_CPULIST: seq_printf(sf, "%*pbl\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&cs->cpus_allowed)); break;
        case FILE_MEMLIST: seq_printf(sf, "%*pbl\n", static_cast<int>(MAX_NUMNODES), &cs->mems_allowed); break;
        case FILE_EFFECTIVE_CPULIST:
            seq_printf(sf, "%*pbl\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&cs->effective_cpus));
            break;
        case FILE_EFFECTIVE_MEMLIST: seq_printf(sf, "%*pbl\n", static_cast<int>(MAX_NUMNODES), &cs->effective_mems); break;
        default: ret = -EINVAL;
    }
    spin_unlock_irq(&callback_lock);
    return ret;
}

u64 cpuset_read_u64(cgroup_subsys_state* css, const cftype* cft) {
    cpuset* cs = css_cs(css);
    switch (cft->priv) {
        case FILE_CPU_EXCLUSIVE: return is_cpu_exclusive(cs);
        case FILE_MEM_EXCLUSIVE: return is_mem_exclusive(cs);
        case FILE_MEM_HARDWALL: return is_mem_hardwall(cs);
        case FILE_SCHED_LOAD_BALANCE: return is_sched_load_balance(cs);
        case FILE_MEMORY_MIGRATE: return is_memory_migrate(cs);
        case FILE_MEMORY_PRESSURE_ENABLED: return cpuset_memory_pressure_enabled;
        // Reading is not passive: it brings the meter up to the current second, so the rate falls
        // even when no events come in.
        case FILE_MEMORY_PRESSURE: return static_cast<u64>(fmeter_getrate(&cs->fmeter));
        case FILE_SPREAD_PAGE: return is_spread_page(cs);
        case FILE_SPREAD_SLAB: return is_spread_slab(cs);
        default: return 0;
    }
}

s64 cpuset_read_s64(cgroup_subsys_state* css, const cftype* cft) {
    if (cft->priv == FILE_SCHED_RELAX_DOMAIN_LEVEL) return css_cs(css)->relax_level;
    return 0;
}

// The empty last entry ends the table. The effective masks have no write handler, since they are
// derived, and the pressure switch appears in the root group alone.
const cftype cpuset_files[] = {
    {.name = "cpus", .priv = FILE_CPULIST, .max_write_len = 100 + 6 * 2, .seq_show = cpuset_common_seq_show,
     .write = cpuset_write_resmask},
    {.name = "mems", .priv = FILE_MEMLIST, .max_write_len = 100 + 6 * MAX_NUMNODES,
     .seq_show = cpuset_common_seq_show, .write = cpuset_write_resmask},
    {.name = "effective_cpus", .priv = FILE_EFFECTIVE_CPULIST, .seq_show = cpuset_common_seq_show},
    {.name = "effective_mems", .priv = FILE_EFFECTIVE_MEMLIST, .seq_show = cpuset_common_seq_show},
    {.name = "cpu_exclusive", .priv = FILE_CPU_EXCLUSIVE, .read_u64 = cpuset_read_u64, .write_u64 = cpuset_write_u64},
    {.name = "mem_exclusive", .priv = FILE_MEM_EXCLUSIVE, .read_u64 = cpuset_read_u64, .write_u64 = cpuset_write_u64},
    {.name = "mem_hardwall", .priv = FILE_MEM_HARDWALL, .read_u64 = cpuset_read_u64, .write_u64 = cpuset_write_u64},
    {.name = "sched_load_balance", .priv = FILE_SCHED_LOAD_BALANCE, .read_u64 = cpuset_read_u64,
     .write_u64 = cpuset_write_u64},
    {.name = "sched_relax_domain_level", .priv = FILE_SCHED_RELAX_DOMAIN_LEVEL, .read_s64 = cpuset_read_s64,
     .write_s64 = cpuset_write_s64},
    {.name = "memory_migrate", .priv = FILE_MEMORY_MIGRATE, .read_u64 = cpuset_read_u64,
     .write_u64 = cpuset_write_u64},
    {.name = "memory_pressure", .priv = FILE_MEMORY_PRESSURE, .mode = 0444, .read_u64 = cpuset_read_u64,
     .write_u64 = cpuset_write_u64},
    {.name = "memory_spread_page", .priv = FILE_SPREAD_PAGE, .read_u64 = cpuset_read_u64,
     .write_u64 = cpuset_write_u64},
    {.name = "memory_spread_slab", .priv = FILE_SPREAD_SLAB, .read_u64 = cpuset_read_u64,
     .write_u64 = cpuset_write_u64},
    {.name = "memory_pressure_enabled", .priv = FILE_MEMORY_PRESSURE_ENABLED, .flags = CFTYPE_ONLY_ON_ROOT,
     .read_u64 = cpuset_read_u64, .write_u64 = cpuset_write_u64},
    {},
};

// ---- controller operations ----

cgroup_subsys_state* cpuset_css_alloc(cgroup_subsys_state* parent_css) {
    // The root group uses the static top_cpuset, which needs no allocation; cpuset_css_free must
    // therefore leave it alone.
    if (!parent_css) return &top_cpuset.css;
    auto* cs = static_cast<cpuset*>(kzalloc(sizeof(cpuset), GFP_KERNEL));
    if (!cs) return ERR_PTR<cgroup_subsys_state>(-ENOMEM);
    // Balanced by default. The masks stay zero and the set offline until cpuset_css_online.
    set_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
    fmeter_init(&cs->fmeter);
    cs->relax_level = -1;
    return &cs->css;
}

int cpuset_css_online(cgroup_subsys_state* css) {
    cpuset* cs = css_cs(css);
    cpuset* parent = parent_cs(cs);
    if (!parent) return 0;
    mutex_guard g(&cpuset_mutex);
    // From here on the tree walks, which skip offline sets, see this one.
    set_bit(CS_ONLINE, &cs->flags);
    if (is_spread_page(parent)) set_bit(CS_SPREAD_PAGE, &cs->flags);
    if (is_spread_slab(parent)) set_bit(CS_SPREAD_SLAB, &cs->flags);
    cpusets_enabled_key++;
    spin_lock_irq(&callback_lock);
    // On the legacy hierarchy the masks stay empty unless they are cloned below, and
    // cpuset_can_attach refuses tasks until both CPUs and nodes are set.
    if (is_in_v2_mode()) {
        cpumask_copy(&cs->effective_cpus, &parent->effective_cpus);
        cs->effective_mems = parent->effective_mems;
    }
    spin_unlock_irq(&callback_lock);
    if (!test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgrp->flags)) return 0;
    // Cloning the parent's masks is refused beside exclusive siblings.
    cpuset* tmp_cs;
    cgroup_subsys_state* pos_css;
    {
        rcu_read_guard rcu;
        cpuset_for_each_child(tmp_cs, pos_css, parent) if (is_mem_exclusive(tmp_cs) || is_cpu_exclusive(tmp_cs)) return 0;
    }
    spin_lock_irq(&callback_lock);
    cs->mems_allowed = parent->mems_allowed;
    cs->effective_mems = parent->mems_allowed;
    cpumask_copy(&cs->cpus_allowed, &parent->cpus_allowed);
    cpumask_copy(&cs->effective_cpus, &parent->cpus_allowed);
    spin_unlock_irq(&callback_lock);
    return 0;
}

void cpuset_css_offline(cgroup_subsys_state* css) {
    cpuset* cs = css_cs(css);
    mutex_guard g(&cpuset_mutex);
    // Done while the set is still online: for a set with CPUs, update_flag then rebuilds the
    // domains without it.
    if (is_sched_load_balance(cs)) ignore_result(update_flag(CS_SCHED_LOAD_BALANCE, cs, false));
    cpusets_enabled_key--;
    clear_bit(CS_ONLINE, &cs->flags);
}

void cpuset_css_free(cgroup_subsys_state* css) {
    cpuset* cs = css_cs(css);
    if (cs != &top_cpuset) kfree(cs);
}

int cpuset_can_attach(cgroup_subsys_state* css, cgroup_taskset* tset) {
    cpuset* cs = css_cs(css);
    task_struct* task;
    // The leader still sits in the cpuset it leaves.
    cpuset_attach_old_cs = task_cs(cgroup_taskset_first(tset));
    mutex_guard g(&cpuset_mutex);
    // Legacy sets start out empty, and a task moved into one would have nowhere to run or to
    // allocate from. On the default hierarchy an empty set uses its parent's resources.
    if (!is_in_v2_mode() && (cpumask_empty(&cs->cpus_allowed) || !cs->mems_allowed)) return -ENOSPC;
    cgroup_taskset_for_each(task, tset) {
        int ret = task_can_attach(task, &cs->cpus_allowed);
        if (ret) return ret;
        ret = cap_task_setscheduler(task);
        if (ret) return ret;
    }
    // Raised last, so a task refused above leaves no count behind to undo.
    cs->attach_count++;
    return 0;
}

void cpuset_cancel_attach(cgroup_subsys_state* css, cgroup_taskset*) {
    mutex_guard g(&cpuset_mutex);
    css_cs(css)->attach_count--;
}

void cpuset_attach(cgroup_subsys_state* css, cgroup_taskset* tset) {
    cpuset* cs = css_cs(css);
    cpuset* oldcs = cpuset_attach_old_cs;
    mutex_guard g(&cpuset_mutex);
    // Tasks of the top set may use all possible CPUs, also those now offline, so a CPU that comes
    // up later needs no change to their masks.
    if (cs == &top_cpuset) cpumask_copy(&cpus_attach, cpu_possible_mask);
    else guarantee_online_cpus(cs, &cpus_attach);
    unsigned long mems;
    guarantee_online_mems(cs, &mems);
    task_struct* task;
    cgroup_taskset_for_each(task, tset) {
        WARN_ON_ONCE(set_cpus_allowed_ptr(task, &cpus_attach));
        cpuset_change_task_nodemask(task, mems);
        cpuset_update_task_spread_flag(cs, task);
    }
    // Memory rebinding and migration: nothing to do with one node.
    (void)oldcs;
    cs->old_mems = mems;
    cs->attach_count--;
    // cpuset_hotplug_update_tasks sleeps on this queue until the count is zero.
    if (!cs->attach_count) wake_up(&cpuset_attach_wq);
}

void cpuset_bind(cgroup_subsys_state* root_css) {
    mutex_guard g(&cpuset_mutex);
    spin_lock_irq(&callback_lock);
    // On the default hierarchy the top set is configured with everything possible, and hot-plug
    // moves only its effective masks. On the legacy one the two are kept equal.
    if (cgroup_on_dfl(root_css->cgrp)) {
        cpumask_copy(&top_cpuset.cpus_allowed, cpu_possible_mask);
        top_cpuset.mems_allowed = (1ul << MAX_NUMNODES) - 1;
    } else {
        cpumask_copy(&top_cpuset.cpus_allowed, &top_cpuset.effective_cpus);
        top_cpuset.mems_allowed = top_cpuset.effective_mems;
    }
    spin_unlock_irq(&callback_lock);
}

// ---- CPU hot-plug ----

void remove_tasks_in_empty_cpuset(cpuset* cs) {
    // The nearest ancestor with CPUs and nodes takes them.
    cpuset* parent = parent_cs(cs);
    while (cpumask_empty(&parent->cpus_allowed) || !parent->mems_allowed) parent = parent_cs(parent);
    // If the move fails, the tasks stay in the empty set and the failure is only logged.
    if (cgroup_transfer_tasks(parent->css.cgrp, cs->css.cgrp)) {
        pr_err("cpuset: failed to transfer tasks out of empty cpuset ");
        pr_cont_kernfs_name(cs->css.cgrp->kn);
        pr_cont("\n");
    }
}

void cpuset_hotplug_update_tasks(cpuset* cs) {
retry:
    wait_event(cpuset_attach_wq, cs->attach_count == 0);
    mutex_lock(&cpuset_mutex);
    // An attach may start between the wait and the lock, so the count is tested again. The mutex
    // is dropped before waiting once more, because cpuset_attach needs it to finish.
    if (cs->attach_count) {
        mutex_unlock(&cpuset_mutex);
        goto retry;
    }
    cpuset* parent = parent_cs(cs);
    cpumask new_cpus;
    cpumask_and(&new_cpus, &cs->cpus_allowed, &parent->effective_cpus);
    unsigned long new_mems = cs->mems_allowed & parent->effective_mems;
    bool is_empty;
    if (is_in_v2_mode()) {
        // cpus_allowed is not touched here. A set allowed CPU 1 runs on its parent's CPUs while
        // CPU 1 is away and gets it back when it returns.
        if (cpumask_empty(&new_cpus)) cpumask_copy(&new_cpus, &parent->effective_cpus);
        if (!new_mems) new_mems = parent->effective_mems;
        bool cpus_updated = !cpumask_equal(&new_cpus, &cs->effective_cpus);
        bool mems_updated = new_mems != cs->effective_mems;
        spin_lock_irq(&callback_lock);
        cpumask_copy(&cs->effective_cpus, &new_cpus);
        cs->effective_mems = new_mems;
        spin_unlock_irq(&callback_lock);
        if (cpus_updated) update_tasks_cpumask(cs);
        if (mems_updated) update_tasks_nodemask(cs);
        mutex_unlock(&cpuset_mutex);
        return;
    }
    bool cpus_updated = !cpumask_equal(&new_cpus, &cs->effective_cpus);
    bool mems_updated = new_mems != cs->effective_mems;
    spin_lock_irq(&callback_lock);
    // The configured mask is cut as well: a set with CPUs 0-1 that loses CPU 1 is left with 0, and
    // stays at 0 when CPU 1 comes back.
    cpumask_copy(&cs->cpus_allowed, &new_cpus);
    cpumask_copy(&cs->effective_cpus, &new_cpus);
    cs->mems_allowed = new_mems;
    cs->effective_mems = new_mems;
    spin_unlock_irq(&callback_lock);
    is_empty = cpumask_empty(&cs->cpus_allowed) || !cs->mems_allowed;
    // Tasks are never given an empty mask. When the set has run out of CPUs or nodes, they are
    // moved to an ancestor below.
    if (cpus_updated && !cpumask_empty(&cs->cpus_allowed)) update_tasks_cpumask(cs);
    if (mems_updated && cs->mems_allowed) update_tasks_nodemask(cs);
    mutex_unlock(&cpuset_mutex);
    // Moving tasks takes cgroup_mutex: outside cpuset_mutex.
    if (is_empty) remove_tasks_in_empty_cpuset(cs);
}

void cpuset_hotplug_workfn(work_item*) {
    bool force_rebuild;
    mutex_lock(&cpuset_mutex);
    cpumask new_cpus;
    cpumask_copy(&new_cpus, cpu_active_mask);
    unsigned long new_mems = NODES_WITH_MEMORY;
    bool cpus_updated = !cpumask_equal(&top_cpuset.effective_cpus, &new_cpus);
    bool mems_updated = top_cpuset.effective_mems != new_mems;
    force_rebuild = domains_reset;
    domains_reset = false;
    if (cpus_updated) {
        spin_lock_irq(&callback_lock);
        // On the legacy hierarchy the top set's configured mask follows the active CPUs, so a
        // returning CPU can be given to sets again.
        if (!is_in_v2_mode()) cpumask_copy(&top_cpuset.cpus_allowed, &new_cpus);
        cpumask_copy(&top_cpuset.effective_cpus, &new_cpus);
        spin_unlock_irq(&callback_lock);
    }
    if (mems_updated) {
        spin_lock_irq(&callback_lock);
        if (!is_in_v2_mode()) top_cpuset.mems_allowed = new_mems;
        top_cpuset.effective_mems = new_mems;
        spin_unlock_irq(&callback_lock);
        update_tasks_nodemask(&top_cpuset);
    }
    // Released before the walk, since cpuset_hotplug_update_tasks takes the mutex for each set and
    // may sleep until an attach ends.
    mutex_unlock(&cpuset_mutex);
    if (cpus_updated || mems_updated) {
        cpuset* cs;
        cgroup_subsys_state* pos_css;
        rcu_read_lock();
        cpuset_for_each_descendant_pre(cs, pos_css, &top_cpuset) {
            // The top set was handled above. The reference on the others holds the position of the
            // walk while RCU is dropped.
            if (cs == &top_cpuset || !css_tryget_online(&cs->css)) continue;
            rcu_read_unlock();
            cpuset_hotplug_update_tasks(cs);
            rcu_read_lock();
            css_put(&cs->css);
        }
        rcu_read_unlock();
    }
    // A take-down the scheduler refused left the default domain behind
    // though no CPU changed: rebuild all the same.
    if (cpus_updated || force_rebuild) rebuild_sched_domains_cpuset();
}

}  // namespace

constinit cgroup_subsys cpuset_cgrp_subsys = {
    .css_alloc = cpuset_css_alloc,
    .css_online = cpuset_css_online,
    .css_offline = cpuset_css_offline,
    .css_free = cpuset_css_free,
    .can_attach = cpuset_can_attach,
    .cancel_attach = cpuset_cancel_attach,
    .attach = cpuset_attach,
    .bind = cpuset_bind,
    .early_init = true,
    .legacy_cftypes = cpuset_files,
};

void rebuild_sched_domains() { rebuild_sched_domains_cpuset(); }

void cpuset_update_active_cpus(bool) {
    // At once one default domain over the active CPUs; the work brings the
    // cpusets' domains back.
    domains_reset = true;
    partition_sched_domains(1, nullptr, nullptr);
    // The work takes the hot-plug read lock before it rebuilds, so a rebuild queued in the middle
    // of an operation waits for that operation to end.
    schedule_work(&cpuset_hotplug_work);
}

void cpuset_wait_for_hotplug() { flush_work(&cpuset_hotplug_work); }

// ---- for the scheduler and the memory manager ----

void cpuset_cpus_allowed(task_struct* tsk, cpumask* pmask) {
    unsigned long flags;
    // Saves the interrupt state instead of switching interrupts on at the end, so a caller that
    // has them off keeps them off. RCU keeps the task's cpuset from being freed during the climb.
    spin_lock_irqsave(&callback_lock, flags);
    rcu_read_lock();
    guarantee_online_cpus(task_cs(tsk), pmask);
    rcu_read_unlock();
    spin_unlock_irqrestore(&callback_lock, flags);
}

void cpuset_cpus_allowed_fallback(task_struct* tsk) {
    rcu_read_lock();
    // Uses the effective mask as it stands, without callback_lock and without looking for online
    // CPUs, unlike cpuset_cpus_allowed.
    do_set_cpus_allowed(tsk, &task_cs(tsk)->effective_cpus);
    rcu_read_unlock();
}

unsigned long cpuset_mems_allowed(task_struct* tsk) {
    unsigned long mask;
    unsigned long flags;
    spin_lock_irqsave(&callback_lock, flags);
    rcu_read_lock();
    guarantee_online_mems(task_cs(tsk), &mask);
    rcu_read_unlock();
    spin_unlock_irqrestore(&callback_lock, flags);
    return mask;
}

int cpuset_nodemask_valid_mems_allowed(unsigned long nodemask) { return (nodemask & current->mems_allowed) != 0; }

// Returns 1 if the current task may allocate on this node. The cheap tests come first; the locked
// walk up the tree is left for requests that none of them settles.
int __cpuset_node_allowed(int node, gfp_t gfp_mask) {
    if (in_interrupt() || (gfp_mask & gfp_this_node)) return 1;
    if (current->mems_allowed & (1ul << node)) return 1;
    if (unlikely(test_thread_flag(TF_MEMDIE))) return 1;
    // A hard-walled request is held to the task's own nodes, which the mask test above has already
    // ruled out.
    if (gfp_mask & gfp_hardwall) return 0;
    if (current->flags & PF_EXITING) return 1;
    // The nearest hard-walled ancestor's nodes decide.
    unsigned long flags;
    spin_lock_irqsave(&callback_lock, flags);
    rcu_read_lock();
    cpuset* cs = task_cs(current);
    while (!(is_mem_exclusive(cs) || is_mem_hardwall(cs)) && parent_cs(cs)) cs = parent_cs(cs);
    // The climb stops at the top set at the latest. Its configured nodes are read, not the
    // effective ones: with mems_allowed 1, node 0 gives 1.
    int allowed = (cs->mems_allowed >> node) & 1;
    rcu_read_unlock();
    spin_unlock_irqrestore(&callback_lock, flags);
    return allowed;
}

namespace {
// Hands out the allowed nodes in turn and remembers the last one in *rotor; -1 means not started.
// With one node the first loop has nothing to visit, since it begins at 1, and the answer is
// always 0.
int cpuset_spread_node(int* rotor) {
    unsigned long mems = current->mems_allowed;
    if (*rotor == -1) *rotor = 0;
    // Next allowed node after the rotor, wrapping to the first.
    for (unsigned n = static_cast<unsigned>(*rotor) + 1; n < MAX_NUMNODES; n++)
        if (mems & (1ul << n)) return *rotor = static_cast<int>(n);
    for (unsigned n = 0; n < MAX_NUMNODES; n++)
        if (mems & (1ul << n)) return *rotor = static_cast<int>(n);
    return *rotor = 0;
}
}  // namespace

int cpuset_mem_spread_node() { return cpuset_spread_node(&current->cpuset_mem_spread_rotor); }
int cpuset_slab_spread_node() { return cpuset_spread_node(&current->cpuset_slab_spread_rotor); }

int cpuset_mems_allowed_intersects(const task_struct* tsk1, const task_struct* tsk2) {
    return (tsk1->mems_allowed & tsk2->mems_allowed) != 0;
}

void __cpuset_memory_pressure_bump() {
    // The switch starts out off, so an ordinary call costs a single test and the meters stay idle.
    if (!cpuset_memory_pressure_enabled) return;
    rcu_read_guard rcu;
    fmeter_markevent(&task_cs(current)->fmeter);
}

int current_cpuset_is_being_rebound() {
    rcu_read_guard rcu;
    return task_cs(current) == &top_cpuset ? 0 : cpuset_being_rebound;
}

void cpuset_print_task_mems_allowed(task_struct* tsk) {
    char name[64];
    rcu_read_lock();
    cgroup* cgrp = task_cs(tsk)->css.cgrp;
    if (!cgroup_parent(cgrp)) strlcpy(name, "/", sizeof(name));
    else kernfs_name(cgrp->kn, name, sizeof(name));
    rcu_read_unlock();
    pr_info("%s cpuset=%s mems_allowed=%*pbl\n", tsk->comm, name, static_cast<int>(MAX_NUMNODES), &tsk->mems_allowed);
}

// /proc/<pid>/cpuset: the path of the task's cpuset group.
int proc_cpuset_show(seq_file* m, void*, void*, task_struct* tsk) {
    char* buf = static_cast<char*>(kmalloc(PATH_MAX_CG, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    // Stays the result when cgroup_path returns null, in which case nothing is printed.
    int retval = -ENAMETOOLONG;
    rcu_read_lock();
    cgroup_subsys_state* css = task_css(tsk, cpuset_cgrp_id);
    // p is where the path begins, which need not be the start of the buffer; buf is therefore kept
    // for kfree.
    char* p = cgroup_path(css->cgrp, buf, PATH_MAX_CG);
    rcu_read_unlock();
    if (p) {
        seq_puts(m, p);
        seq_putc(m, '\n');
        retval = 0;
    }
    kfree(buf);
    return retval;
}

void cpuset_task_status_allowed(seq_file* m, task_struct* task) {
    // The same mask in two forms, hexadecimal bits and a list: node 0 alone shows as 1 here and as
    // 0 below.
    seq_printf(m, "Mems_allowed:\t%*pb\n", static_cast<int>(MAX_NUMNODES), &task->mems_allowed);
    seq_printf(m, "Mems_allowed_list:\t%*pbl\n", static_cast<int>(MAX_NUMNODES), &task->mems_allowed);
}

// The "cpuset" file system: the cgroup one with the cpuset controller alone.
namespace {
dentry* cpuset_mount(fs_type*, int flags, const char* unused_dev_name, void*) {
    fs_type* cgroup_fs = get_fs_type("cgroup");
    if (!cgroup_fs) return ERR_PTR<dentry>(-ENODEV);
    // A local array, because the mount call takes its options through a pointer that is not const.
    // noprefix leaves the controller's name off the file names, so "cpus" appears instead of
    // "cpuset.cpus".
    char mountopts[] = "cpuset,noprefix,release_agent=/sbin/cpuset_release_agent";
    dentry* ret = cgroup_fs->mount(cgroup_fs, flags, unused_dev_name, mountopts);
    // Balances get_fs_type; the reference is kept until the mount call has returned, whether or
    // not it succeeded.
    put_filesystem(cgroup_fs);
    return ret;
}

constinit fs_type cpuset_fs_type = {
    .name = "cpuset",
    .mount = cpuset_mount,
};
}  // namespace

void cpuset_init() {
    // The top set is online from the start and exclusive, so that its
    // children may be.
    top_cpuset.flags = (1ul << CS_ONLINE) | (1ul << CS_CPU_EXCLUSIVE) | (1ul << CS_MEM_EXCLUSIVE);
    // Opens the top set to all CPUs for early start-up; cpuset_init_smp later narrows it to the
    // active ones.
    cpumask_setall(&top_cpuset.cpus_allowed);
    // A mask with one bit per node: for one node, (1 << 1) - 1 = 1.
    top_cpuset.mems_allowed = (1ul << MAX_NUMNODES) - 1;
    cpumask_setall(&top_cpuset.effective_cpus);
    top_cpuset.effective_mems = top_cpuset.mems_allowed;
    fmeter_init(&top_cpuset.fmeter);
    set_bit(CS_SCHED_LOAD_BALANCE, &top_cpuset.flags);
    top_cpuset.relax_level = -1;
    BUG_ON(register_filesystem(&cpuset_fs_type));
}

void cpuset_init_smp() {
    // Makes the configured and effective masks match the CPUs that came up.
    // rebuild_sched_domains_locked does nothing while the effective mask differs from the active
    // one.
    cpumask_copy(&top_cpuset.cpus_allowed, cpu_active_mask);
    top_cpuset.mems_allowed = NODES_WITH_MEMORY;
    top_cpuset.old_mems = top_cpuset.mems_allowed;
    cpumask_copy(&top_cpuset.effective_cpus, cpu_active_mask);
    top_cpuset.effective_mems = NODES_WITH_MEMORY;
}

void cpuset_init_current_mems_allowed() { current->mems_allowed = (1ul << MAX_NUMNODES) - 1; }
