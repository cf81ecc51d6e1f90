// Futex internals shared by the plain commands (futex.cpp), the
// priority-inheritance commands (futex_pi.cpp) and robust lists
// (futex_robust.cpp): keys, hash buckets, queue entries and the word
// accessors that never sleep under a bucket lock.
#pragma once

#include <asm/atomic.h>
#include <ulvek/bug.h>
#include <ulvek/futex.h>
#include <ulvek/hrtimer.h>
#include <ulvek/list.h>
#include <ulvek/plist.h>
#include <ulvek/rtmutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct task_struct;
struct futex_pi_state;

namespace futex {

// Internal flags the dispatcher passes down (FLAGS_HAS_TIMEOUT only in the
// restart block).
constexpr unsigned FLAGS_SHARED = 1;
constexpr unsigned FLAGS_CLOCKRT = 2;
constexpr unsigned FLAGS_HAS_TIMEOUT = 4;

// Bits of the key's offset word naming what the other words hold.
constexpr unsigned long FUT_OFF_INODE = 1;     // file page: index, inode
constexpr unsigned long FUT_OFF_MMSHARED = 2;  // shared anonymous: address, mm

enum class key_access : int { read = 0, write = 1 };

struct futex_key {
    unsigned long word;  // page address, or the page's index in its file
    void* ptr;           // the address space, or the file's inode
    unsigned long offset;
    bool operator==(const futex_key& o) const { return word == o.word && ptr == o.ptr && offset == o.offset; }
};
constexpr futex_key FUTEX_KEY_INIT = {0, nullptr, 0};

struct futex_q {
    prio_list_node list;
    task_struct* task;
    spinlock* lock_ptr;  // none once woken: the waker's store is the signal
    futex_key key;
    futex_pi_state* pi_state;
    rt_mutex_waiter* rt_waiter;  // a requeue-PI waiter's; none once the requeue took the lock
    futex_key* requeue_pi_key;
    u32 bitset;
};

struct alignas(64) futex_hash_bucket {
    atomic_t waiters;  // queued or about to queue; read without the lock by wakers
    spinlock lock;     // guards: chain and every entry on it
    prio_list_head chain;
};

extern bool futex_cmpxchg_enabled;

__must_check int get_futex_key(u32* uaddr, unsigned flags, futex_key* key, key_access rw);
void drop_futex_key_refs(futex_key* key);
void get_futex_key_refs(futex_key* key);
futex_hash_bucket* hash_futex(const futex_key& key);
static inline bool match_futex(const futex_key& a, const futex_key& b) { return a == b; }

// The word with page faults disabled: safe under a bucket lock.
__must_check int get_futex_value_locked(u32* dest, u32* uaddr);
__must_check int cmpxchg_futex_value_locked(u32* curval, u32* uaddr, u32 uval, u32 newval);
// Faults the word in for writing; only without spinlocks held.
__must_check int fault_in_user_writeable(u32* uaddr);

futex_hash_bucket* queue_lock(futex_q* q);
void queue_unlock(futex_hash_bucket* hb);
void queue_me(futex_q* q, futex_hash_bucket* hb);
void __unqueue_futex(futex_q* q);
void wake_futex(futex_q* q);
futex_q* futex_top_waiter(futex_hash_bucket* hb, const futex_key& key);
void double_lock_hb(futex_hash_bucket* hb1, futex_hash_bucket* hb2);
void double_unlock_hb(futex_hash_bucket* hb1, futex_hash_bucket* hb2);
__must_check int futex_wait_setup(u32* uaddr, u32 val, unsigned flags, futex_q* q, futex_hash_bucket** hb);
void futex_wait_queue_me(futex_hash_bucket* hb, futex_q* q, hrtimer_sleeper* timeout);
hrtimer_sleeper* futex_prepare_timeout(hrtimer_sleeper* to, const ktime_t* abs_time, unsigned flags, u64 slack);
__must_check int futex_requeue(u32* uaddr1, unsigned flags, u32* uaddr2, int nr_wake, int nr_requeue,
                               const u32* cmpval, bool requeue_pi);

// Priority inheritance (futex_pi.cpp).
__must_check int refill_pi_state_cache();
void free_pi_state(futex_pi_state* ps);
__must_check int futex_lock_pi(u32* uaddr, unsigned flags, const ktime_t* time, bool trylock);
__must_check int futex_unlock_pi(u32* uaddr, unsigned flags);
__must_check int futex_wait_requeue_pi(u32* uaddr, unsigned flags, u32 val, const ktime_t* abs_time, u32* uaddr2);
// The requeue-PI steps of futex_requeue.
__must_check int futex_proxy_trylock_atomic(u32* pifutex, futex_hash_bucket* hb1, futex_hash_bucket* hb2,
                                            const futex_key& key1, const futex_key& key2, futex_pi_state** ps,
                                            int set_waiters);
__must_check int lookup_pi_state(u32 uval, futex_hash_bucket* hb, const futex_key& key, futex_pi_state** ps);
void requeue_futex(futex_q* q, futex_hash_bucket* hb1, futex_hash_bucket* hb2, const futex_key& key2);
void requeue_pi_wake_futex(futex_q* q, const futex_key& key, futex_hash_bucket* hb);

}  // namespace futex

// The kernel side of a priority-inheritance futex: an rt_mutex that stands
// for the word, held by the word's owner, waited on by the queue entries.
struct futex_pi_state {
    list_link list;  // in the owner's pi_state_list
    rt_mutex pi_mutex;
    task_struct* owner;  // none once the owner exited
    atomic_t refcount;   // one per queue entry using it
    futex::futex_key key;
};
