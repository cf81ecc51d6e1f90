// Process identifiers: the reference-counted pid record that tasks attach
// to as process, process-group or session member, and the lookups.
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/pid_namespace.h>
#include <ulvek/rcupdate.h>
#include <ulvek/types.h>

enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid_namespace;

struct upid {
    int nr;
    pid_namespace* ns;
    hash_list_link pid_chain;
};

struct pid {
    atomic_t count;
    unsigned int level;
    hash_list_head tasks[PIDTYPE_MAX];
    rcu_callback rcu;
    upid numbers[1];
};

struct pid_link {
    hash_list_link node;
    struct pid* pid;
};

struct task_struct;

constexpr int PID_MAX_DEFAULT = 32768;
constexpr int PID_MAX_LIMIT = 32768;
constexpr int RESERVED_PIDS = 300;

extern "C" {
extern pid init_struct_pid;
extern int pid_max, pid_max_min, pid_max_max;

pid* alloc_pid(pid_namespace* ns);
void free_pid(pid* p);
void put_pid(pid* p);
void attach_pid(task_struct* task, pid_type type);
void detach_pid(task_struct* task, pid_type type);
void change_pid(task_struct* task, pid_type type, pid* p);
void transfer_pid(task_struct* old, task_struct* nw, pid_type type);
pid* find_pid_ns(int nr, pid_namespace* ns);
pid* find_vpid(int nr);
pid* find_get_pid(int nr);
task_struct* pid_task(pid* p, pid_type type);
task_struct* get_pid_task(pid* p, pid_type type);
pid* get_task_pid(task_struct* task, pid_type type);
task_struct* find_task_by_vpid(int nr);
int __task_pid_nr_ns(task_struct* task, pid_type type, pid_namespace* ns);
int next_pidmap(pid_namespace* ns, unsigned int last);
pid* find_ge_pid(int nr, pid_namespace* ns);
void disable_pid_allocation(pid_namespace* ns);
}

static inline pid* get_pid(pid* p) {
    if (p) atomic_inc(&p->count);
    return p;
}
static inline int pid_nr(const pid* p) { return p ? p->numbers[0].nr : 0; }
// p's number in ns; 0 when p is not seen there. Inline: getppid and
// getpid are little more than this.
static inline int pid_nr_ns(pid* p, pid_namespace* ns) {
    if (!p || ns->level > p->level) return 0;
    upid* u = &p->numbers[ns->level];
    return u->ns == ns ? u->nr : 0;
}

// Walks the tasks attached to a pid as the given type (caller holds
// tasklist_lock or the RCU read lock).
#define do_each_pid_task(pid_, type, task)                                                        \
    do {                                                                                          \
        if ((pid_) != nullptr)                                                                    \
            for (hash_list_link* __n = (pid_)->tasks[type].first, *__nx; __n && ((__nx = __n->next), \
                 (task) = task_of_pid_link(__n, type), true); __n = __nx) {
#define while_each_pid_task(pid_, type, task) \
            if (type == PIDTYPE_PID) break;    \
            }                                  \
    } while (0)
