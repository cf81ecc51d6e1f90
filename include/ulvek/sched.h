// Tasks and the scheduler.
#pragma once

#include <asm/processor.h>
#include <ulvek/types.h>

struct task_struct {
    void* stack;  // the task's 8 KiB kernel stack (thread_info at its base)
    int pid;
    char comm[16];
    mips_thread_state thread;
};

#define STACK_END_MAGIC 0x57AC6E9D

#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400

struct pid_namespace;

extern "C" {
extern task_struct init_task;
extern pid_namespace init_pid_ns;

void set_task_stack_end_magic(task_struct* tsk);
void sched_init();
void sched_clock_init();
void pidhash_init();
void pidmap_init();
void cred_init();
void fork_init(unsigned long mempages);
void proc_caches_init();
void signals_init();

int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
int kthreadd(void* unused);
task_struct* find_task_by_pid_ns(int nr, pid_namespace* ns);
void init_idle_bootup_task(task_struct* idle);
void schedule_preempt_disabled();
__attribute__((noreturn)) void cpu_startup_entry(int state);
}

static inline task_struct* get_current();
#define current get_current()

#include <asm/thread_info.h>
static inline task_struct* get_current() { return current_thread_info()->task; }
