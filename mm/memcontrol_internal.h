// What the memory control group's parts share: the control-file tables,
// the locks of OOM handling and group creation, and the hooks between
// charging and the files' event lists.
#pragma once

#include <ulvek/cgroup.h>
#include <ulvek/memcontrol.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>

constexpr int MEM_CGROUP_RECLAIM_RETRIES = 5;

extern "C" {
extern const cftype mem_cgroup_legacy_files[];
extern const cftype memory_files[];
extern spinlock memcg_oom_lock;     // guards: oom_locked bits, oom_notify lists
extern mutex memcg_create_mutex;    // guards: use_hierarchy against group creation

__must_check int mem_cgroup_resize_memsw_limit(mem_cgroup* memcg, u32 limit);
// Signals the OOM eventfds of memcg's subtree; memcg_oom_lock held.
void memcg_oom_notify(mem_cgroup* memcg);
// Queues the removal of every registered event (the group goes offline).
void memcg_events_offline(mem_cgroup* memcg);

// The charge protocol's steps for moving charges between groups.
__must_check int memcg_try_charge(mem_cgroup* memcg, gfp_t gfp, unsigned nr_pages);
void memcg_cancel_charge(mem_cgroup* memcg, unsigned nr_pages);
// Moves a locked page's charge (already precharged to `to`) off `from`'s books.
void memcg_move_page_account(page* p, mem_cgroup* from, mem_cgroup* to);
// The attach callbacks that move charges with a task (move_charge_at_immigrate).
int mem_cgroup_can_attach(cgroup_subsys_state* css, cgroup_taskset* tset);
void mem_cgroup_cancel_attach(cgroup_subsys_state* css, cgroup_taskset* tset);
void mem_cgroup_move_task(cgroup_subsys_state* css, cgroup_taskset* tset);
// A charge that failed against `over` while charges move to or from a group
// in its subtree waits, interruptibly, for the move to end or give back its
// precharge; true when it waited and should try again. The mover never waits.
bool mem_cgroup_wait_acct_move(mem_cgroup* over);
}
