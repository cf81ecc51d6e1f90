// Task state dumps to the kernel log: one line per task (state letter,
// saved program counter, identifiers, flags), then its work item and stack.
#include "sched.h"

#include <asm/traps.h>
#include <asm/unwind.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/task_list.h>

// Filled by the workqueue code: what a worker thread is working on.
extern "C" [[gnu::weak]] void print_worker_info(const char* log_lvl, task_struct* task);

namespace {
constexpr char STATE_LETTERS[] = "RSDTtXZxKWP";
constexpr unsigned NR_STATE_LETTERS = sizeof(STATE_LETTERS) - 1;
}  // namespace

void sched_show_task(task_struct* p) {
    unsigned long state = static_cast<unsigned long>(p->state);
    // Only the lowest set bit counts: wake-kill plus uninterruptible is D.
    unsigned idx = state ? static_cast<unsigned>(__builtin_ctzl(state)) + 1 : 0;
    pr_info("%-15.15s %c", p->comm, idx < NR_STATE_LETTERS ? STATE_LETTERS[idx] : '?');
    if (idx == 0) pr_cont(" running  ");
    else pr_cont(" %08lx ", thread_saved_pc(p));
    int ppid = 0;
    {
        rcu_read_guard rcu;
        if (pid_alive(p)) ppid = read_once(p->real_parent)->pid;
    }
    pr_cont("%5lu %5d %6d 0x%08lx\n", 0ul, p->pid, ppid, static_cast<unsigned long>(task_thread_info(p)->flags));
    if (print_worker_info) print_worker_info(KERN_INFO, p);
    show_stack(p, nullptr);
}

void show_state_filter(unsigned long state_filter) {
    pr_info("  task                PC stack   pid father\n");
    read_lock(&tasklist_lock);
    task_struct* g;
    for_each_process(g) {
        task_struct* t;
        for_each_thread(g, t) {
            if (!state_filter || (static_cast<unsigned long>(t->state) & state_filter)) sched_show_task(t);
        }
    }
    read_unlock(&tasklist_lock);
}

void dump_cpu_task(int cpu) {
    pr_info("Task dump for CPU %d:\n", cpu);
    sched_show_task(read_once(cpu_rq(cpu)->curr));
}
