// The out-of-memory killer.
#pragma once

#include <ulvek/mmzone.h>

struct task_struct;
struct notifier;

extern "C" {
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern bool oom_killer_disabled;

// True when the killer ran (a task was killed or memory will come back
// otherwise); false while it is disabled.
bool out_of_memory(zonelist* zl, gfp_t gfp, unsigned order, void* nodemask, bool force_kill);
void pagefault_out_of_memory();
// The OOM killer inside a memory control group at its limit: the victim
// comes from the group's subtree.
void mem_cgroup_out_of_memory(struct mem_cgroup* memcg, gfp_t gfp, int order);
// Points of a process (0: never killed); cgroup and nodemask are unused.
unsigned long oom_badness(task_struct* p, void* memcg, void* nodemask, unsigned long totalpages);
// A thread of p with an address space, returned with its task lock held.
task_struct* find_lock_task_mm(task_struct* p);
void mark_tsk_oom_victim(task_struct* t);
void unmark_oom_victim();  // at exit
bool oom_killer_disable();
void oom_killer_enable();
bool oom_zonelist_trylock(zonelist* zl, gfp_t gfp);
void oom_zonelist_unlock(zonelist* zl, gfp_t gfp);
int register_oom_notifier(notifier* nb);
int unregister_oom_notifier(notifier* nb);
}

// A process whose work is what uses up memory (taking a swap device out)
// marks itself to be the OOM killer's first choice while it does.
constexpr u8 OOM_FLAG_ORIGIN = 1;
void set_current_oom_origin();
void clear_current_oom_origin();
bool oom_task_origin(const task_struct* t);
