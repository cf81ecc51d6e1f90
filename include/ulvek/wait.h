// Wait queues: tasks sleeping until an event, woken by whoever makes it
// happen (tasks or interrupt handlers).
//
// A wait loop, in the waiter:
//     DEFINE_WAIT(w);
//     for (;;) {
//         prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
//         if (condition) break;
//         schedule();
//     }
//     finish_wait(&q, &w);
// or simply wait_event(q, condition). The waker sets the condition, then
// calls wake_up(&q).
#pragma once

#include <ulvek/list.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>

struct waitqueue_entry;
using wait_queue_func_t = int (*)(waitqueue_entry* e, unsigned mode, int flags, void* key);

#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02

struct waitqueue_entry {
    u32 flags;
    void* task;
    wait_queue_func_t wake_fn;
    list_link link;
};
using wait_queue_t = waitqueue_entry;

struct waitqueue_head {
    spinlock lock;  // guards: entries
    list_link entries;
};
using wait_queue_head_t = waitqueue_head;

#define WAITQUEUE_HEAD_INIT(name) {SPINLOCK_UNLOCKED, LIST_HEAD_INIT((name).entries)}
#define DECLARE_WAIT_QUEUE_HEAD(name) waitqueue_head name = WAITQUEUE_HEAD_INIT(name)

struct bit_wait_key {
    void* word;
    int bit_nr;
    unsigned long timeout;
};

struct bit_wait_queue {
    bit_wait_key key;
    waitqueue_entry wait;
};

using wait_bit_action_f = int (*)(bit_wait_key* key);

extern "C" {
void __init_waitqueue_head(waitqueue_head* q, const char* name, void* key);
void add_wait_queue(waitqueue_head* q, waitqueue_entry* e);
void add_wait_queue_exclusive(waitqueue_head* q, waitqueue_entry* e);
void remove_wait_queue(waitqueue_head* q, waitqueue_entry* e);
void __wake_up(waitqueue_head* q, unsigned mode, int nr_exclusive, void* key);
void __wake_up_locked(waitqueue_head* q, unsigned mode, int nr_exclusive);
void __wake_up_locked_key(waitqueue_head* q, unsigned mode, void* key);
void __wake_up_sync_key(waitqueue_head* q, unsigned mode, int nr_exclusive, void* key);
void __wake_up_sync(waitqueue_head* q, unsigned mode, int nr_exclusive);
// As __wake_up, for a caller that may sleep: between batches of a long
// queue the waker gives the CPU to a task that wants it.
void __wake_up_may_sleep(waitqueue_head* q, unsigned mode, int nr_exclusive, void* key);
void prepare_to_wait(waitqueue_head* q, waitqueue_entry* e, int state);
void prepare_to_wait_exclusive(waitqueue_head* q, waitqueue_entry* e, int state);
long prepare_to_wait_event(waitqueue_head* q, waitqueue_entry* e, int state);
void finish_wait(waitqueue_head* q, waitqueue_entry* e);
void abort_exclusive_wait(waitqueue_head* q, waitqueue_entry* e, unsigned mode, void* key);
int default_wake_function(waitqueue_entry* e, unsigned mode, int flags, void* key);
int autoremove_wake_function(waitqueue_entry* e, unsigned mode, int flags, void* key);
int woken_wake_function(waitqueue_entry* e, unsigned mode, int flags, void* key);
long wait_woken(waitqueue_entry* e, unsigned mode, long timeout);

waitqueue_head* bit_waitqueue(void* word, int bit);
void __wake_up_bit(waitqueue_head* q, void* word, int bit);
void wake_up_bit(void* word, int bit);
void wake_up_atomic_t(atomic_t* count);
int wake_bit_function(waitqueue_entry* e, unsigned mode, int flags, void* key);
int __wait_on_bit(waitqueue_head* q, bit_wait_queue* wb, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_bit(void* word, int bit, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_bit_timeout(void* word, int bit, wait_bit_action_f action, unsigned mode,
                                    unsigned long timeout);
int __wait_on_bit_lock(waitqueue_head* q, bit_wait_queue* wb, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_bit_lock(void* word, int bit, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_atomic_t(atomic_t* count, int (*action)(atomic_t*), unsigned mode);
int bit_wait(bit_wait_key* key);
int bit_wait_io(bit_wait_key* key);
int bit_wait_timeout(bit_wait_key* key);
int bit_wait_io_timeout(bit_wait_key* key);
}

static inline void init_waitqueue_head(waitqueue_head* q) { __init_waitqueue_head(q, nullptr, nullptr); }
static inline void init_waitqueue_entry(waitqueue_entry* e, task_struct* p) {
    e->flags = 0;
    e->task = p;
    e->wake_fn = default_wake_function;
    INIT_LIST_HEAD(&e->link);
}
static inline bool waitqueue_active(waitqueue_head* q) { return !list_empty(&q->entries); }
// The caller holds q->lock.
static inline void __add_wait_queue(waitqueue_head* q, waitqueue_entry* e) { list_add(&e->link, &q->entries); }
static inline void __add_wait_queue_tail(waitqueue_head* q, waitqueue_entry* e) { list_add_tail(&e->link, &q->entries); }
static inline void __remove_wait_queue(waitqueue_head*, waitqueue_entry* e) { list_del(&e->link); }

// A waiter for bit `bit` of *word, for __wait_on_bit and __wait_on_bit_lock
// on a queue the waker names to __wake_up_bit.
#define DEFINE_WAIT_BIT(name, word, bit) \
    bit_wait_queue name = {{(word), (bit), 0}, {0, current, wake_bit_function, LIST_HEAD_INIT((name).wait.link)}}

#define DEFINE_WAIT_FUNC(name, function) \
    waitqueue_entry name = {0, current, function, LIST_HEAD_INIT((name).link)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

#define wake_up(q) __wake_up(q, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(q, nr) __wake_up(q, TASK_NORMAL, nr, nullptr)
#define wake_up_all(q) __wake_up(q, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(q) __wake_up_locked((q), TASK_NORMAL, 1)
#define wake_up_interruptible(q) __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(q) __wake_up(q, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(q) __wake_up_sync((q), TASK_INTERRUPTIBLE, 1)

// The generic loop: sleeps in `state` until cond holds; the result is 0,
// or -ERESTARTSYS when a signal ended an interruptible or killable sleep.
#define ___wait_event(q, cond, state, exclusive)                      \
    ({                                                                \
        long __ret = 0;                                               \
        DEFINE_WAIT(__w);                                             \
        if (exclusive) __w.flags = WQ_FLAG_EXCLUSIVE;                 \
        for (;;) {                                                    \
            long __int = prepare_to_wait_event(&(q), &__w, state);    \
            if (cond) break;                                          \
            if (__int) {                                              \
                __ret = __int;                                        \
                break;                                                \
            }                                                         \
            schedule();                                               \
        }                                                             \
        finish_wait(&(q), &__w);                                      \
        __ret;                                                        \
    })

#define wait_event(q, cond)                                              \
    do {                                                                 \
        if (!(cond)) (void)___wait_event(q, cond, TASK_UNINTERRUPTIBLE, 0); \
    } while (0)
#define wait_event_interruptible(q, cond) \
    ((cond) ? 0 : ___wait_event(q, cond, TASK_INTERRUPTIBLE, 0))
#define wait_event_killable(q, cond) ((cond) ? 0 : ___wait_event(q, cond, TASK_KILLABLE, 0))
#define wait_event_interruptible_exclusive(q, cond) \
    ((cond) ? 0 : ___wait_event(q, cond, TASK_INTERRUPTIBLE, 1))

// With a limit in jiffies: the time left (at least 1) once cond holds, 0 on
// time-out; an interruptible sleep ends with -ERESTARTSYS on a signal.
#define ___wait_event_timeout(q, cond, timeout, state)                             \
    ({                                                                            \
        long __t = (timeout);                                                     \
        if (!(cond)) {                                                            \
            DEFINE_WAIT(__w);                                                     \
            for (;;) {                                                            \
                long __int = prepare_to_wait_event(&(q), &__w, state);            \
                if (cond) {                                                       \
                    if (!__t) __t = 1;                                            \
                    break;                                                        \
                }                                                                 \
                if (__int) {                                                      \
                    __t = __int;                                                  \
                    break;                                                        \
                }                                                                 \
                if (!__t) break;                                                  \
                __t = schedule_timeout(__t);                                      \
            }                                                                     \
            finish_wait(&(q), &__w);                                              \
        }                                                                         \
        if (__t >= 0 && (cond) && !__t) __t = 1;                                  \
        __t;                                                                      \
    })
#define wait_event_timeout(q, cond, timeout) ___wait_event_timeout(q, cond, timeout, TASK_UNINTERRUPTIBLE)
#define wait_event_interruptible_timeout(q, cond, timeout) \
    ___wait_event_timeout(q, cond, timeout, TASK_INTERRUPTIBLE)
