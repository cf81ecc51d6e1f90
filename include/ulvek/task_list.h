// The list of all thread-group leaders (linked through task_struct.tasks
// from init_task) and the family links, under one reader-writer lock.
#pragma once

#include <ulvek/rwlock.h>
#include <ulvek/sched.h>

extern "C" {
// guards: the task list, parent/child and thread-group links, pid attachment, nr_threads
// (written with interrupts off)
extern rwlock tasklist_lock;
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
task_struct* fork_idle(int cpu);
int nr_processes();
}

// Both walks are safe under rcu_read_lock() as well as under tasklist_lock.
#define for_each_process(p) list_for_each_entry_rcu(p, &init_task.tasks, tasks)
// Each thread of p's group, starting with p.
#define for_each_thread(p, t) list_for_each_entry_rcu(t, &(p)->signal->thread_head, thread_node)
