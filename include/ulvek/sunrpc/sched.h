// RPC tasks: one call's chain of actions, run a step at a time in the
// caller (synchronous) or on the "rpciod" workqueue (asynchronous), and the
// wait queues they sleep on between steps.
#pragma once

#include <asm/atomic.h>
#include <ulvek/ktime.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct rpc_clnt;
struct rpc_rqst;
struct rpc_cred;
struct rpc_proc_entry;
struct rpc_wait_queue;
struct rpc_task;

struct rpc_message {
    const rpc_proc_entry* procedure;
    void* argument;
    void* result;
    rpc_cred* credential;
};

struct rpc_call_ops {
    void (*prepare)(rpc_task* task, void* data);
    void (*call_done)(rpc_task* task, void* data);
    void (*count_stats)(rpc_task* task, void* data);
    void (*release)(void* data);
};

using rpc_action = void (*)(rpc_task* task);

// run_state bits
constexpr unsigned RS_RUNNING = 0;
constexpr unsigned RS_QUEUED = 1;
constexpr unsigned RS_ACTIVE = 2;

// Task flags
constexpr u16 TF_ASYNC = 0x0001;
constexpr u16 TF_SWAPPER = 0x0002;
constexpr u16 TF_MAJOR_SEEN = 0x0020;
constexpr u16 TF_ROOT_CREDS = 0x0040;
constexpr u16 TF_POOLED = 0x0080;
constexpr u16 TF_KILLED = 0x0100;
constexpr u16 TF_SOFT = 0x0200;
constexpr u16 TF_SOFT_CONNECT = 0x0400;
constexpr u16 TF_SENT = 0x0800;
constexpr u16 TF_TIMEOUT_ERROR = 0x1000;
constexpr u16 TF_NO_CONNECT = 0x2000;
constexpr u16 TF_NO_RETRANS_TIMEOUT = 0x4000;

// Stored priorities (the caller's level plus one)
constexpr u8 PRIO_LOW = 0;
constexpr u8 PRIO_NORMAL = 1;
constexpr u8 PRIO_HIGH = 2;
constexpr u8 PRIO_PRIVILEGED = 3;
constexpr unsigned RPC_NR_PRIORITY = 4;

constexpr u8 RPC_BATCH_COUNT = 16;

struct rpc_task {
    atomic_t ref_count;
    list_link client_link;
    rpc_clnt* client;
    rpc_rqst* rqst;
    rpc_message msg;
    rpc_action wake_action;
    rpc_action next_action;
    const rpc_call_ops* call_ops;
    void* call_data;
    unsigned long sleep_timeout;
    unsigned long run_state;
    workqueue* release_wq;
    rpc_wait_queue* wait_queue;
    union {
        work_item run_work;
        struct {
            list_link queue_link;
            list_link owner_group;
            list_link timer_link;
            unsigned long expires;
        } q;
    };
    ktime_t start_time;
    s32 owner;
    s32 status;
    u16 flags;
    u16 major_timeouts;
    u8 priority : 2, garbage_retries : 2, cred_retries : 2, rebind_retries : 2;
};

struct rpc_task_params {
    rpc_task* task;
    rpc_clnt* client;
    const rpc_message* message;
    const rpc_call_ops* call_ops;
    void* call_data;
    workqueue* release_wq;
    u16 flags;
    s8 priority;
};

struct rpc_wait_queue {
    spinlock lock;
    list_link levels[RPC_NR_PRIORITY];
    s32 owner;
    u8 max_priority;
    u8 cur_priority;
    u8 batch_left;
    u16 queue_len;
    timer_list queue_timer;
    list_link timed_tasks;
    unsigned long timer_expires;
};

static inline bool rpc_is_async(const rpc_task* t) { return t->flags & TF_ASYNC; }
static inline bool rpc_is_swapper(const rpc_task* t) { return t->flags & TF_SWAPPER; }
static inline bool rpc_is_soft(const rpc_task* t) { return t->flags & (TF_SOFT | TF_TIMEOUT_ERROR); }
static inline bool rpc_is_queued(const rpc_task* t) { return t->run_state & (1UL << RS_QUEUED); }
static inline bool rpc_is_running(const rpc_task* t) { return t->run_state & (1UL << RS_RUNNING); }
static inline bool rpc_is_activated(const rpc_task* t) { return t->run_state & (1UL << RS_ACTIVE); }

extern workqueue* rpciod_workqueue;

extern "C" {
rpc_task* rpc_new_task(const rpc_task_params* params);
void rpc_execute(rpc_task* task);
void rpc_put_task(rpc_task* task);
void rpc_put_task_async(rpc_task* task);
int __rpc_wait_for_completion_task(rpc_task* task, wait_bit_action_f action);
void rpc_exit(rpc_task* task, int status);
void rpc_exit_task(rpc_task* task);
void rpc_prepare_task(rpc_task* task);
void rpc_delay(rpc_task* task, unsigned long delay);
void* rpc_malloc(rpc_task* task, size_t size);
void rpc_free(void* buffer);
int rpciod_up();
void rpciod_down();
void rpc_release_calldata(const rpc_call_ops* ops, void* data);

void rpc_init_wait_queue(rpc_wait_queue* q, const char* name);
void rpc_init_priority_wait_queue(rpc_wait_queue* q, const char* name);
void rpc_destroy_wait_queue(rpc_wait_queue* q);
void rpc_sleep_on(rpc_wait_queue* q, rpc_task* task, rpc_action action);
void rpc_sleep_on_priority(rpc_wait_queue* q, rpc_task* task, rpc_action action, int priority);
void rpc_wake_up_queued_task(rpc_wait_queue* q, rpc_task* task);
rpc_task* rpc_wake_up_first(rpc_wait_queue* q, bool (*filter)(rpc_task*, void*), void* data);
rpc_task* rpc_wake_up_next(rpc_wait_queue* q);
void rpc_wake_up(rpc_wait_queue* q);
void rpc_wake_up_status(rpc_wait_queue* q, int status);

int rpc_init_mempool();
void rpc_destroy_mempool();
}

static inline int rpc_wait_for_completion_task(rpc_task* task) {
    return __rpc_wait_for_completion_task(task, nullptr);
}
