// RCU CPU stall warnings: a grace period that lasts longer than the stall
// timeout names the CPUs that hold it up, once per interval.
#include <ulvek/bug.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/notifier.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

#include "tree.h"

constinit int rcu_cpu_stall_suppress = 0;
constinit int rcu_cpu_stall_timeout = 21;
module_param_prefixed(rcupdate, rcu_cpu_stall_suppress, rcu_cpu_stall_suppress, int, 0644);
module_param_prefixed(rcupdate, rcu_cpu_stall_timeout, rcu_cpu_stall_timeout, int, 0644);

namespace rcu {

namespace {

constexpr unsigned long STARVED_AFTER = 2000;  // jiffies without thread activity

// Stall timeout in jiffies; the parameter is held to 3..300 s.
unsigned long jiffies_till_stall_check() {
    int t = read_once(rcu_cpu_stall_timeout);
    if (t < 3) write_once(rcu_cpu_stall_timeout, t = 3);
    else if (t > 300) write_once(rcu_cpu_stall_timeout, t = 300);
    return static_cast<unsigned long>(t) * HZ;
}

unsigned long queued_on(rcu_flavor* f) {
    unsigned long q = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) q += static_cast<unsigned long>(read_once(rdp_of(f, cpu)->cb_count));
    return q;
}

void check_gp_kthread_starvation(rcu_flavor* f) {
    unsigned long j = jiffies - read_once(f->gp_last_activity);
    if (j > STARVED_AFTER) pr_err("%s kthread starved for %ld jiffies!\n", f->flavor_name, static_cast<long>(j));
}

void rcu_dump_cpu_stacks(rcu_flavor* f) {
    rcu_tree_node* leaves = f->level_first[BUILD_LEVELS - 1];
    for (rcu_tree_node* rnp = leaves; rnp < f->nodes + BUILD_NODES; rnp++) {
        unsigned long flags;
        spin_lock_irqsave(&rnp->node_lock, flags);
        u32 needed = rnp->qs_needed;
        spin_unlock_irqrestore(&rnp->node_lock, flags);
        for (int bit = 0; bit < 32; bit++)
            if (needed & (1u << bit)) dump_cpu_task(rnp->cpu_lo + bit);
    }
}

void claim_report(rcu_flavor* f) {
    unsigned long flags;
    spin_lock_irqsave(&root(f)->node_lock, flags);
    if (time_after_eq(jiffies, f->stall_check_at))
        write_once(f->stall_check_at, jiffies + 3 * jiffies_till_stall_check() + 3);
    spin_unlock_irqrestore(&root(f)->node_lock, flags);
}

void print_cpu_stall(rcu_flavor* f) {
    pr_err("INFO: %s self-detected stall on CPU", f->flavor_name);
    pr_cont(" {");
    pr_cont(" %d", smp_processor_id());
    pr_cont("} ");
    pr_cont(" (t=%lu jiffies g=%ld c=%ld q=%lu)\n", jiffies - f->gp_start_time, static_cast<long>(f->gp_started),
            static_cast<long>(f->gp_completed), queued_on(f));
    check_gp_kthread_starvation(f);
    rcu_dump_cpu_stacks(f);
    claim_report(f);
    resched_cpu(static_cast<int>(smp_processor_id()));
}

void print_other_cpu_stall(rcu_flavor* f, u32 gp_started) {
    rcu_tree_node* rnp_root = root(f);
    unsigned long flags;
    spin_lock_irqsave(&rnp_root->node_lock, flags);
    long delta = static_cast<long>(jiffies - read_once(f->stall_check_at));
    if (delta < 2 || !gp_in_progress(f)) {
        spin_unlock_irqrestore(&rnp_root->node_lock, flags);
        return;
    }
    write_once(f->stall_check_at, jiffies + 3 * jiffies_till_stall_check() + 3);
    spin_unlock_irqrestore(&rnp_root->node_lock, flags);

    pr_err("INFO: %s detected stalls on CPUs/tasks:", f->flavor_name);
    pr_cont(" {");
    int ndetected = 0;
    rcu_tree_node* leaves = f->level_first[BUILD_LEVELS - 1];
    for (rcu_tree_node* rnp = leaves; rnp < f->nodes + BUILD_NODES; rnp++) {
        spin_lock_irqsave(&rnp->node_lock, flags);
        for (int bit = 0; bit < 32; bit++) {
            if (!(rnp->qs_needed & (1u << bit))) continue;
            pr_cont(" %d", rnp->cpu_lo + bit);
            ndetected++;
        }
        spin_unlock_irqrestore(&rnp->node_lock, flags);
    }
    pr_cont("} ");
    pr_cont("(detected by %d, t=%ld jiffies, g=%ld, c=%ld, q=%lu)\n", smp_processor_id(),
            static_cast<long>(jiffies - f->gp_start_time), static_cast<long>(f->gp_started),
            static_cast<long>(f->gp_completed), queued_on(f));
    if (ndetected) {
        rcu_dump_cpu_stacks(f);
    } else if (read_once(f->gp_started) != gp_started || gp_after_eq(read_once(f->gp_completed), gp_started)) {
        pr_err("INFO: Stall ended before state dump start\n");
    } else {
        unsigned long j = jiffies, gpa = read_once(f->gp_last_activity);
        pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld\n", f->flavor_name,
               static_cast<long>(j - gpa), static_cast<long>(j), static_cast<long>(gpa),
               static_cast<long>(jiffies_till_next_fqs));
        sched_show_task(current);
    }
    check_gp_kthread_starvation(f);
    force_quiescent_state(f);
}

int rcu_panic(notifier*, unsigned long, void*) {
    rcu_cpu_stall_suppress = 1;
    return NOTIFY_DONE;
}

constinit notifier rcu_panic_block = {.notifier_call = rcu_panic, .next = nullptr, .priority = 0};

int check_cpu_stall_init() {
    atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
    return 0;
}
early_initcall(check_cpu_stall_init);

}  // namespace

void record_gp_stall_check_time(rcu_flavor* f) {
    unsigned long j = jiffies;
    f->gp_start_time = j;
    smp_wmb();
    unsigned long j1 = jiffies_till_stall_check();
    write_once(f->stall_check_at, j + j1);
    f->resched_at = j + j1 / 2;
}

void check_cpu_stall(rcu_flavor* f, rcu_cpu_data* rdp) {
    if (read_once(rcu_cpu_stall_suppress) || !gp_in_progress(f)) return;
    u32 gp_started = read_once(f->gp_started);
    smp_rmb();
    unsigned long check_at = read_once(f->stall_check_at);
    smp_rmb();
    unsigned long start = read_once(f->gp_start_time);
    smp_rmb();
    u32 gp_completed = read_once(f->gp_completed);
    if (gp_after_eq(gp_completed, gp_started) || time_before(jiffies, check_at) || time_after_eq(start, check_at))
        return;
    if (read_once(rdp->leaf->qs_needed) & rdp->leaf_bit)
        print_cpu_stall(f);
    else if (time_after_eq(jiffies, check_at + 2))
        print_other_cpu_stall(f, gp_started);
}

}  // namespace rcu

using namespace rcu;

unsigned long rcu_jiffies_till_stall_check() { return jiffies_till_stall_check(); }

void rcu_cpu_stall_reset() {
    for (rcu_flavor* f : flavors) write_once(f->stall_check_at, jiffies + 0x7FFFFFFFul);
}

void rcu_sysrq_start() {
    if (!rcu_cpu_stall_suppress) rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end() {
    if (rcu_cpu_stall_suppress == 2) rcu_cpu_stall_suppress = 0;
}

void show_rcu_gp_kthreads() {
    for (rcu_flavor* f : flavors)
        pr_info("%s: wait state: %d ->state: %#lx\n", f->flavor_name, f->gp_wait_state,
                f->gp_thread ? static_cast<unsigned long>(f->gp_thread->state) : 0ul);
}
