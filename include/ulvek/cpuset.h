// CPU sets: the cpuset controller's services to the scheduler, the memory
// manager and /proc.
#pragma once

#include <ulvek/cpumask.h>
#include <ulvek/gfp.h>

struct seq_file;
struct task_struct;

// A task's spread flags (task_struct.cpuset_spread_flags).
constexpr unsigned TASK_SPREAD_PAGE = 0x1;
constexpr unsigned TASK_SPREAD_SLAB = 0x2;

extern "C" {
void cpuset_init();
void cpuset_init_smp();
void cpuset_init_current_mems_allowed();
}

// From CPU hot-plug: one default domain at once, the cpusets' domains back
// from the hot-plug work.
void cpuset_update_active_cpus(bool cpu_online);
// Waits for a pending hot-plug pass.
void cpuset_wait_for_hotplug();
void rebuild_sched_domains();
// The online CPUs of the task's cpuset, or of its nearest ancestor with some.
void cpuset_cpus_allowed(task_struct* tsk, cpumask* pmask);
// A task none of whose CPUs is usable gets its cpuset's.
void cpuset_cpus_allowed_fallback(task_struct* tsk);
unsigned long cpuset_mems_allowed(task_struct* tsk);
int cpuset_nodemask_valid_mems_allowed(unsigned long nodemask);
int __cpuset_node_allowed(int node, gfp_t gfp_mask);
int cpuset_mem_spread_node();
int cpuset_slab_spread_node();
int cpuset_mems_allowed_intersects(const task_struct* tsk1, const task_struct* tsk2);
void __cpuset_memory_pressure_bump();
int current_cpuset_is_being_rebound();
void cpuset_print_task_mems_allowed(task_struct* tsk);
int proc_cpuset_show(seq_file* m, void* ns, void* pid, task_struct* tsk);
void cpuset_task_status_allowed(seq_file* m, task_struct* task);
