// Priority-inheritance futexes: the word holds the owner's thread ID; once
// a waiter enters the kernel, an rt_mutex held on the owner's behalf
// stands for it, so waiters boost the owner. The word and the kernel state
// agree after every hand-over; requeueing condition-variable waiters onto
// such a word and the clean-up of an exiting owner's states live here too.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/list.h>
#include <ulvek/pid.h>
#include <ulvek/printk.h>
#include <ulvek/rbtree.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>

#include "futex_internal.h"

namespace futex {

namespace {

u32 vpid_of(task_struct* t) { return static_cast<u32>(task_pid_vnr(t)); }

futex_pi_state* alloc_pi_state() {
    futex_pi_state* ps = current->pi_state_cache;
    WARN_ON(!ps);
    current->pi_state_cache = nullptr;
    return ps;
}

// Moves ps to new_owner's list (or to none).
void pi_state_set_owner(futex_pi_state* ps, task_struct* new_owner) {
    unsigned long flags;
    if (ps->owner) {
        spin_lock_irqsave(&ps->owner->pi_lock, flags);
        WARN_ON(list_empty(&ps->list));
        list_del_init(&ps->list);
        spin_unlock_irqrestore(&ps->owner->pi_lock, flags);
    }
    ps->owner = new_owner;
    if (new_owner) {
        spin_lock_irqsave(&new_owner->pi_lock, flags);
        WARN_ON(!list_empty(&ps->list));
        list_add(&ps->list, &new_owner->pi_state_list);
        spin_unlock_irqrestore(&new_owner->pi_lock, flags);
    }
}

task_struct* find_get_task(int pid) {
    rcu_read_lock();
    task_struct* p = find_task_by_vpid(pid);
    if (p) get_task_struct(p);
    rcu_read_unlock();
    return p;
}

// A word whose kernel state exists: the state must agree with the word.
int attach_to_pi_state(u32 uval, futex_pi_state* ps, futex_pi_state** out) {
    u32 pid = uval & FUTEX_TID_MASK;
    if (unlikely(!ps)) return -EINVAL;  // a plain waiter on a PI word
    WARN_ON(!atomic_read(&ps->refcount));
    if (uval & FUTEX_OWNER_DIED) {
        // Owner died and nobody fixed the word yet: only an empty
        // thread ID is consistent with an ownerless state.
        if (!ps->owner) {
            if (pid) return -EINVAL;
        } else if (pid && pid != vpid_of(ps->owner)) {
            return -EINVAL;
        }
    } else {
        if (!ps->owner) return -EINVAL;
        if (pid != vpid_of(ps->owner)) return -EINVAL;
    }
    atomic_inc(&ps->refcount);
    *out = ps;
    return 0;
}

// The first waiter: make the state for the owner the word names.
int attach_to_pi_owner(u32 uval, const futex_key& key, futex_pi_state** out) {
    int pid = static_cast<int>(uval & FUTEX_TID_MASK);
    if (!pid) return -ESRCH;
    task_struct* p = find_get_task(pid);
    if (!p) return -ESRCH;
    // Kernel threads own no user locks. An exiting user thread has given
    // up its address space already: it is judged by its exit state below.
    if (!p->mm && !(p->flags & PF_EXITING)) {
        put_task_struct(p);
        return -EPERM;
    }
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    if (unlikely(p->flags & PF_EXITING)) {
        // Until its exit clean-up ran, the owner may still release the
        // word: the caller retries.
        int ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
        spin_unlock_irqrestore(&p->pi_lock, flags);
        put_task_struct(p);
        return ret;
    }
    futex_pi_state* ps = alloc_pi_state();
    rt_mutex_init_proxy_locked(&ps->pi_mutex, p);
    ps->key = key;
    WARN_ON(!list_empty(&ps->list));
    list_add(&ps->list, &p->pi_state_list);
    ps->owner = p;
    spin_unlock_irqrestore(&p->pi_lock, flags);
    put_task_struct(p);
    *out = ps;
    return 0;
}

// -EFAULT, -EAGAIN when the word changed under us, or 0.
int lock_pi_update_atomic(u32* uaddr, u32 uval, u32 newval) {
    u32 curval;
    if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))) return -EFAULT;
    return curval != uval ? -EAGAIN : 0;
}

// With the bucket locked: takes the word for task (1), or finds the state
// to wait on (0), or an error.
int futex_lock_pi_atomic(u32* uaddr, futex_hash_bucket* hb, const futex_key& key, futex_pi_state** ps,
                         task_struct* task, int set_waiters) {
    u32 uval, vpid = vpid_of(task);
    if (get_futex_value_locked(&uval, uaddr)) return -EFAULT;
    if ((uval & FUTEX_TID_MASK) == vpid) return -EDEADLK;
    futex_q* top = futex_top_waiter(hb, key);
    if (top) return attach_to_pi_state(uval, top->pi_state, ps);
    if (!(uval & FUTEX_TID_MASK)) {
        // Free (perhaps after its owner died): take it, keeping the mark.
        u32 newval = (uval & FUTEX_OWNER_DIED) | vpid;
        if (set_waiters) newval |= FUTEX_WAITERS;
        int ret = lock_pi_update_atomic(uaddr, uval, newval);
        return ret < 0 ? ret : 1;
    }
    // Held: the waiters bit sends the owner's unlock into the kernel. If
    // attaching fails, the bit only costs the owner that trip.
    int ret = lock_pi_update_atomic(uaddr, uval, uval | FUTEX_WAITERS);
    if (ret) return ret;
    return attach_to_pi_owner(uval, key, ps);
}

// The word now names newowner; the state follows. The word is changed
// first, so a fault leaves the state as it was.
int fixup_pi_state_owner(u32* uaddr, futex_q* q, task_struct* newowner) {
    futex_pi_state* ps = q->pi_state;
    task_struct* oldowner = ps->owner;
    u32 newtid = vpid_of(newowner) | FUTEX_WAITERS;
    if (!oldowner) newtid |= FUTEX_OWNER_DIED;
    for (;;) {
        u32 uval, curval;
        int ret = get_futex_value_locked(&uval, uaddr);
        while (!ret) {
            ret = cmpxchg_futex_value_locked(&curval, uaddr, uval, (uval & FUTEX_OWNER_DIED) | newtid);
            if (ret || curval == uval) break;
            uval = curval;
        }
        if (!ret) {
            pi_state_set_owner(ps, newowner);
            return 0;
        }
        spinlock* lock = q->lock_ptr;
        spin_unlock(lock);
        ret = fault_in_user_writeable(uaddr);
        spin_lock(lock);
        // Someone else fixed the owner meanwhile: nothing left to do.
        if (ps->owner != oldowner) return 0;
        if (ret) return ret;
    }
}

// After the rt_mutex wait: makes the word and the state name the real
// owner. 1 when the caller holds the lock after all, 0, or an error.
int fixup_owner(u32* uaddr, futex_q* q, int locked) {
    futex_pi_state* ps = q->pi_state;
    int ret = 0;
    if (locked) {
        // Stolen from the heir the unlock had named: take it over.
        if (ps->owner != current) ret = fixup_pi_state_owner(uaddr, q, current);
        return ret ? ret : 1;
    }
    if (ps->owner == current) {
        // Named heir but the lock went elsewhere, unless it is still free.
        if (rt_mutex_trylock(&ps->pi_mutex)) return 1;
        spin_lock(&ps->pi_mutex.wait_lock);
        task_struct* owner = rt_mutex_owner(&ps->pi_mutex);
        if (!owner) owner = rt_mutex_next_owner(&ps->pi_mutex);
        spin_unlock(&ps->pi_mutex.wait_lock);
        if (owner) ret = fixup_pi_state_owner(uaddr, q, owner);
        return ret;
    }
    if (rt_mutex_owner(&ps->pi_mutex) == current)
        printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", ret, static_cast<void*>(&ps->pi_mutex),
               static_cast<void*>(ps));
    return 0;
}

// Unlinks q and drops its state; releases the bucket lock.
void unqueue_me_pi(futex_q* q) {
    __unqueue_futex(q);
    BUG_ON(!q->pi_state);
    free_pi_state(q->pi_state);
    q->pi_state = nullptr;
    spin_unlock(q->lock_ptr);
}

// Hands the word and the state to the top waiter of the rt_mutex (or the
// queue's top entry) and releases the mutex, which wakes it.
int wake_futex_pi(u32* uaddr, u32 uval, futex_q* top) {
    futex_pi_state* ps = top->pi_state;
    if (!ps) return -EINVAL;
    if (ps->owner != current) return -EINVAL;
    spin_lock(&ps->pi_mutex.wait_lock);
    task_struct* new_owner = rt_mutex_next_owner(&ps->pi_mutex);
    if (!new_owner) new_owner = top->task;
    u32 newval = FUTEX_WAITERS | vpid_of(new_owner);
    u32 curval;
    int ret = 0;
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
        ret = -EFAULT;
    else if (curval != uval)
        ret = -EINVAL;
    if (ret) {
        spin_unlock(&ps->pi_mutex.wait_lock);
        return ret;
    }
    pi_state_set_owner(ps, new_owner);
    spin_unlock(&ps->pi_mutex.wait_lock);
    rt_mutex_unlock(&ps->pi_mutex);
    return 0;
}

// A requeue-PI waiter woke before being requeued (signal, time-out or a
// spurious wake-up); the bucket is locked.
int handle_early_requeue_pi_wakeup(futex_hash_bucket* hb, futex_q* q, const futex_key& key2,
                                   const hrtimer_sleeper* timeout) {
    if (match_futex(q->key, key2)) return 0;
    WARN_ON(q->lock_ptr && q->lock_ptr != &hb->lock);
    plist_del(&q->list, &hb->chain);
    atomic_dec(&hb->waiters);
    if (timeout && !timeout->task) return -ETIMEDOUT;
    if (signal_pending(current)) return -ERESTARTNOINTR;
    return -EWOULDBLOCK;
}

}  // namespace

int refill_pi_state_cache() {
    if (likely(current->pi_state_cache)) return 0;
    auto* ps = static_cast<futex_pi_state*>(kzalloc(sizeof(futex_pi_state), GFP_KERNEL));
    if (!ps) return -ENOMEM;
    INIT_LIST_HEAD(&ps->list);
    ps->owner = nullptr;
    atomic_set(&ps->refcount, 1);
    ps->key = FUTEX_KEY_INIT;
    current->pi_state_cache = ps;
    return 0;
}

void free_pi_state(futex_pi_state* ps) {
    if (!ps) return;
    if (!atomic_dec_and_test(&ps->refcount)) return;
    // The last waiter left: the word alone stands for the lock again.
    if (ps->owner) {
        unsigned long flags;
        spin_lock_irqsave(&ps->owner->pi_lock, flags);
        list_del_init(&ps->list);
        spin_unlock_irqrestore(&ps->owner->pi_lock, flags);
        rt_mutex_proxy_unlock(&ps->pi_mutex, ps->owner);
    }
    if (current->pi_state_cache) {
        kfree(ps);
        return;
    }
    ps->owner = nullptr;
    atomic_set(&ps->refcount, 1);
    current->pi_state_cache = ps;
}

int lookup_pi_state(u32 uval, futex_hash_bucket* hb, const futex_key& key, futex_pi_state** ps) {
    futex_q* top = futex_top_waiter(hb, key);
    if (top) return attach_to_pi_state(uval, top->pi_state, ps);
    return attach_to_pi_owner(uval, key, ps);
}

// Wakes a requeue-PI waiter that now owns the target word.
void requeue_pi_wake_futex(futex_q* q, const futex_key& key, futex_hash_bucket* hb) {
    q->key = key;
    get_futex_key_refs(&q->key);
    __unqueue_futex(q);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    q->lock_ptr = &hb->lock;
    wake_up_state(q->task, TASK_NORMAL);
}

// Tries once to take the target word for the top waiter of key1 (both
// buckets locked): 1 taken (and the waiter woken), 0 not, or an error.
int futex_proxy_trylock_atomic(u32* pifutex, futex_hash_bucket* hb1, futex_hash_bucket* hb2,
                               const futex_key& key1, const futex_key& key2, futex_pi_state** ps,
                               int set_waiters) {
    u32 curval;
    if (get_futex_value_locked(&curval, pifutex)) return -EFAULT;
    futex_q* top = futex_top_waiter(hb1, key1);
    if (!top) return 0;
    // A plain waiter, or one expecting another target, is a user error.
    if (!top->requeue_pi_key || !match_futex(*top->requeue_pi_key, key2)) return -EINVAL;
    int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top->task, set_waiters);
    if (ret == 1) requeue_pi_wake_futex(top, key2, hb2);
    return ret;
}

int futex_lock_pi(u32* uaddr, unsigned flags, const ktime_t* time, bool trylock) {
    if (refill_pi_state_cache()) return -ENOMEM;
    // The time-out is on the real-time clock, without slack.
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = futex_prepare_timeout(&timeout, time, flags | FLAGS_CLOCKRT, 0);
    futex_q q = {};
    q.key = FUTEX_KEY_INIT;
    q.bitset = FUTEX_BITSET_MATCH_ANY;
    int ret;
retry:
    ret = get_futex_key(uaddr, flags, &q.key, key_access::write);
    if (unlikely(ret)) goto out;
    for (;;) {
        futex_hash_bucket* hb = queue_lock(&q);
        ret = futex_lock_pi_atomic(uaddr, hb, q.key, &q.pi_state, current, 0);
        if (ret == 0) {
            // Wait on the rt_mutex without the bucket lock.
            queue_me(&q, hb);
            WARN_ON(!q.pi_state);
            if (!trylock)
                ret = rt_mutex_timed_futex_lock(&q.pi_state->pi_mutex, to);
            else
                ret = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EWOULDBLOCK;
            spin_lock(q.lock_ptr);
            int res = fixup_owner(uaddr, &q, !ret);
            if (res) ret = res < 0 ? res : 0;
            // Failing while holding the rt_mutex would leave it held.
            if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current) rt_mutex_unlock(&q.pi_state->pi_mutex);
            unqueue_me_pi(&q);
            break;
        }
        queue_unlock(hb);
        if (ret == 1) {
            ret = 0;
            break;
        }
        if (ret == -EAGAIN) {
            // The owner is exiting or the word moved: look again later.
            drop_futex_key_refs(&q.key);
            cond_resched();
            goto retry;
        }
        if (ret != -EFAULT) break;
        ret = fault_in_user_writeable(uaddr);
        if (ret) break;
        if (flags & FLAGS_SHARED) {
            drop_futex_key_refs(&q.key);
            goto retry;
        }
    }
    drop_futex_key_refs(&q.key);
out:
    if (to) hrtimer_cancel(&to->timer);
    return ret != -EINTR ? ret : -ERESTARTNOINTR;
}

int futex_unlock_pi(u32* uaddr, unsigned flags) {
    for (;;) {
        u32 uval;
        if (get_user(uval, uaddr)) return -EFAULT;
        if ((uval & FUTEX_TID_MASK) != vpid_of(current)) return -EPERM;
        futex_key key = FUTEX_KEY_INIT;
        int ret = get_futex_key(uaddr, flags, &key, key_access::write);
        if (ret) return ret;
        futex_hash_bucket* hb = hash_futex(key);
        spin_lock(&hb->lock);
        futex_q* top = futex_top_waiter(hb, key);
        if (top) {
            ret = wake_futex_pi(uaddr, uval, top);
        } else {
            // No kernel waiters: the word goes back to free.
            u32 curval;
            ret = cmpxchg_futex_value_locked(&curval, uaddr, uval, 0);
            if (!ret && curval != uval) ret = -EAGAIN;
        }
        spin_unlock(&hb->lock);
        drop_futex_key_refs(&key);
        if (ret != -EFAULT) return ret;
        ret = fault_in_user_writeable(uaddr);
        if (ret) return ret;
    }
}

int futex_wait_requeue_pi(u32* uaddr, unsigned flags, u32 val, const ktime_t* abs_time, u32* uaddr2) {
    if (uaddr == uaddr2) return -EINVAL;
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = futex_prepare_timeout(&timeout, abs_time, flags, current->timer_slack_ns);
    // The waiter record the requeue queues on the target's rt_mutex.
    rt_mutex_waiter rt_waiter;
    RB_CLEAR_NODE(&rt_waiter.lock_node);
    RB_CLEAR_NODE(&rt_waiter.owner_node);
    rt_waiter.task = nullptr;
    rt_waiter.lock = nullptr;
    rt_waiter.prio = 0;

    futex_key key2 = FUTEX_KEY_INIT;
    futex_q q = {};
    q.key = FUTEX_KEY_INIT;
    q.bitset = FUTEX_BITSET_MATCH_ANY;
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;
    rt_mutex* pi_mutex = nullptr;
    futex_hash_bucket* hb;
    int ret = get_futex_key(uaddr2, flags, &key2, key_access::write);
    if (ret) goto out;
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret) goto out_key2;
    if (match_futex(q.key, key2)) {
        queue_unlock(hb);
        ret = -EINVAL;
        goto out_put_keys;
    }
    futex_wait_queue_me(hb, &q, to);

    spin_lock(&hb->lock);
    ret = handle_early_requeue_pi_wakeup(hb, &q, key2, to);
    spin_unlock(&hb->lock);
    if (ret) goto out_put_keys;

    if (!q.rt_waiter) {
        // The requeue took the word for us already; the state, if one was
        // given to us, may still name another owner.
        if (q.pi_state) {
            spin_lock(q.lock_ptr);
            if (q.pi_state->owner != current) ret = fixup_pi_state_owner(uaddr2, &q, current);
            free_pi_state(q.pi_state);
            q.pi_state = nullptr;
            spin_unlock(q.lock_ptr);
        }
    } else {
        // Requeued onto the rt_mutex: finish the lock the requeue started.
        WARN_ON(!q.pi_state);
        pi_mutex = &q.pi_state->pi_mutex;
        ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter);
        spin_lock(q.lock_ptr);
        int res = fixup_owner(uaddr2, &q, !ret);
        if (res) ret = res < 0 ? res : 0;
        unqueue_me_pi(&q);
    }
    if (ret == -EFAULT) {
        if (pi_mutex && rt_mutex_owner(pi_mutex) == current) rt_mutex_unlock(pi_mutex);
    } else if (ret == -EINTR) {
        // Requeued already: a plain restart would wait on the wrong word.
        ret = -EWOULDBLOCK;
    }
out_put_keys:
    drop_futex_key_refs(&q.key);
out_key2:
    drop_futex_key_refs(&key2);
out:
    if (to) hrtimer_cancel(&to->timer);
    return ret;
}

}  // namespace futex

using namespace futex;

// At exit: every PI state the task still owns loses its owner and its
// rt_mutex is released, waking the top waiter, who then marks the word
// owner-died.
void exit_pi_state_list(task_struct* curr) {
    if (!futex_cmpxchg_enabled) return;
    list_link* head = &curr->pi_state_list;
    unsigned long flags;
    spin_lock_irqsave(&curr->pi_lock, flags);
    while (!list_empty(head)) {
        list_link* next = head->next;
        futex_pi_state* ps = list_entry(next, futex_pi_state, list);
        futex_key key = ps->key;
        futex_hash_bucket* hb = hash_futex(key);
        spin_unlock_irqrestore(&curr->pi_lock, flags);
        // Bucket before pi_lock: the order every other path keeps.
        spin_lock(&hb->lock);
        spin_lock_irqsave(&curr->pi_lock, flags);
        if (head->next != next) {
            spin_unlock(&hb->lock);
            continue;
        }
        WARN_ON(ps->owner != curr);
        WARN_ON(list_empty(&ps->list));
        list_del_init(&ps->list);
        ps->owner = nullptr;
        spin_unlock_irqrestore(&curr->pi_lock, flags);
        rt_mutex_unlock(&ps->pi_mutex);
        spin_unlock(&hb->lock);
        spin_lock_irqsave(&curr->pi_lock, flags);
    }
    spin_unlock_irqrestore(&curr->pi_lock, flags);
}
