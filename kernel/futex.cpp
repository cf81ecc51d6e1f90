// Futexes: sleeping on and waking through a 32-bit word in user memory.
// Keys name the word by page and address space (private and shared
// anonymous words) or by file page (shared file and shared-memory words);
// sleepers queue on a hashed bucket in priority, then arrival, order.
#include <asm/futex.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/fs.h>
#include <ulvek/cpumask.h>
#include <ulvek/init.h>
#include <ulvek/log2.h>
#include <ulvek/ktime.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/pagemap.h>
#include <ulvek/preempt.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/timekeeping.h>

#include "futex_internal.h"

namespace futex {

enum futex_cmd : int {
    FUTEX_WAIT = 0,
    FUTEX_WAKE = 1,
    FUTEX_REQUEUE = 3,
    FUTEX_CMP_REQUEUE = 4,
    FUTEX_WAKE_OP = 5,
    FUTEX_LOCK_PI = 6,
    FUTEX_UNLOCK_PI = 7,
    FUTEX_TRYLOCK_PI = 8,
    FUTEX_WAIT_BITSET = 9,
    FUTEX_WAKE_BITSET = 10,
    FUTEX_WAIT_REQUEUE_PI = 11,
    FUTEX_CMP_REQUEUE_PI = 12,
};
constexpr int FUTEX_PRIVATE_FLAG = 128;
constexpr int FUTEX_CLOCK_REALTIME = 256;
// 256 buckets per possible CPU, from the large-hash allocator at start-up.
constinit futex_hash_bucket* futex_queues;
constinit unsigned long futex_hashsize;
constinit bool futex_cmpxchg_enabled;

// Priority of a queue entry: real-time tasks by their priority, everyone
// else shares the lowest so that they go in arrival order.
int queue_prio(const task_struct* t) { return t->normal_prio < MAX_RT_PRIO ? t->normal_prio : MAX_RT_PRIO; }

u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

// Two-word lookup3 hash with the offset as initial value.
u32 hash_key_words(u32 a0, u32 a1, u32 initval) {
    u32 a = 0xdeadbeef + (2u << 2) + initval, b = a, c = a;
    a += a0;
    b += a1;
    c ^= b; c -= rol32(b, 14);
    a ^= c; a -= rol32(c, 11);
    b ^= a; b -= rol32(a, 25);
    c ^= b; c -= rol32(b, 16);
    a ^= c; a -= rol32(c, 4);
    b ^= a; b -= rol32(a, 14);
    c ^= b; c -= rol32(b, 24);
    return c;
}

futex_hash_bucket* hash_futex(const futex_key& key) {
    u32 h = hash_key_words(static_cast<u32>(key.word), static_cast<u32>(reinterpret_cast<unsigned long>(key.ptr)),
                           static_cast<u32>(key.offset));
    return &futex_queues[h & (futex_hashsize - 1)];
}

void get_futex_key_refs(futex_key* key) {
    if (!key->ptr) return;
    switch (key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
        ihold(static_cast<inode*>(key->ptr));
        break;
    case FUT_OFF_MMSHARED:
        atomic_inc(&static_cast<mm_struct*>(key->ptr)->holder_count);
        break;
    default:
        smp_mb();  // pairs with the waker's barrier; private keys hold nothing
    }
}

void drop_futex_key_refs(futex_key* key) {
    if (!key->ptr) {
        WARN_ON_ONCE(1);
        return;
    }
    switch (key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
        iput(static_cast<inode*>(key->ptr));
        break;
    case FUT_OFF_MMSHARED:
        mmdrop(static_cast<mm_struct*>(key->ptr));
        break;
    default:
        break;
    }
}

// The key of the word at uaddr. Shared keys pin the page to find what it
// belongs to: the file page (the same for every process mapping it,
// wherever) or the anonymous address space. Kernel threads' words in
// kernel memory are always private.
int get_futex_key(u32* uaddr, unsigned flags, futex_key* key, key_access rw) {
    auto address = reinterpret_cast<unsigned long>(uaddr);
    key->offset = address & ~PAGE_MASK;
    if (address & 3) return -EINVAL;
    if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
    mm_struct* mm = current->mm;
    if (!(flags & FLAGS_SHARED) || !mm || address >= TASK_SIZE) {
        key->word = address & PAGE_MASK;
        key->ptr = mm ? static_cast<void*>(mm) : static_cast<void*>(current->signal);
        get_futex_key_refs(key);
        return 0;
    }
    for (;;) {
        page* pg;
        bool ro = false;
        int n = get_user_pages_fast(address & PAGE_MASK, 1, 1, &pg);
        if (n == -EFAULT && rw == key_access::read) {
            n = get_user_pages_fast(address & PAGE_MASK, 1, 0, &pg);
            ro = true;
        }
        if (n < 0) return n;
        if (n == 0) return -EFAULT;
        page* head = compound_head(pg);
        lock_page(head);
        void* mapping = head->mapping;
        if (!mapping) {
            bool swap = test_bit(PG_swapcache, &head->flags);
            unlock_page(head);
            put_page(pg);
            if (swap) continue;  // on its way in or out of swap: look again
            return -EFAULT;
        }
        if (PageAnon(head)) {
            if (ro) {
                unlock_page(head);
                put_page(pg);
                return -EFAULT;
            }
            key->word = address & PAGE_MASK;
            key->ptr = mm;
            key->offset |= FUT_OFF_MMSHARED;
        } else {
            inode* host = static_cast<address_space*>(mapping)->host;
            key->word = pg->index;
            key->ptr = host;
            key->offset |= FUT_OFF_INODE;
            WARN_ON_ONCE(!atomic_read(&host->i_count));
        }
        get_futex_key_refs(key);
        unlock_page(head);
        put_page(pg);
        return 0;
    }
}

int get_futex_value_locked(u32* dest, u32* uaddr) {
    preempt_count_add(1);  // a fault takes the fix-up instead of sleeping
    int ret = get_user(*dest, uaddr);
    preempt_count_sub(1);
    return ret ? -EFAULT : 0;
}

int cmpxchg_futex_value_locked(u32* curval, u32* uaddr, u32 uval, u32 newval) {
    if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
    preempt_count_add(1);
    int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
    preempt_count_sub(1);
    return ret;
}

int fault_in_user_writeable(u32* uaddr) {
    mm_struct* mm = current->mm;
    if (!mm || !access_ok(uaddr, sizeof(u32))) return -EFAULT;
    down_read(&mm->mmap_sem);
    int ret = fixup_user_fault(current, mm, reinterpret_cast<unsigned long>(uaddr), FR_WRITE);
    up_read(&mm->mmap_sem);
    return ret;
}

futex_hash_bucket* queue_lock(futex_q* q) {
    futex_hash_bucket* hb = hash_futex(q->key);
    q->lock_ptr = &hb->lock;
    atomic_inc(&hb->waiters);
    smp_mb();  // the waker reads waiters without the lock
    spin_lock(&hb->lock);
    return hb;
}

void queue_unlock(futex_hash_bucket* hb) {
    spin_unlock(&hb->lock);
    atomic_dec(&hb->waiters);
}

// Queues q and releases the bucket lock that queue_lock took.
void queue_me(futex_q* q, futex_hash_bucket* hb) {
    plist_node_init(&q->list, queue_prio(current));
    plist_add(&q->list, &hb->chain);
    q->task = current;
    spin_unlock(&hb->lock);
}

void __unqueue_futex(futex_q* q) {
    if (WARN_ON_ONCE(!q->lock_ptr || !spin_is_locked(q->lock_ptr) || plist_node_empty(&q->list))) return;
    futex_hash_bucket* hb = container_of(q->lock_ptr, futex_hash_bucket, lock);
    plist_del(&q->list, &hb->chain);
    atomic_dec(&hb->waiters);
}

void wake_futex(futex_q* q) {
    task_struct* p = q->task;
    if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n")) return;
    get_task_struct(p);
    __unqueue_futex(q);
    smp_wmb();
    // From here the waiter may return and free q.
    write_once(q->lock_ptr, static_cast<spinlock*>(nullptr));
    wake_up_state(p, TASK_NORMAL);
    put_task_struct(p);
}

futex_q* futex_top_waiter(futex_hash_bucket* hb, const futex_key& key) {
    futex_q* q;
    plist_for_each_entry(q, &hb->chain, list) {
        if (match_futex(q->key, key)) return q;
    }
    return nullptr;
}

// Two buckets, locked in address order so two callers never deadlock; one
// lock when both keys share a bucket.
void double_lock_hb(futex_hash_bucket* hb1, futex_hash_bucket* hb2) {
    if (hb1 > hb2) {
        futex_hash_bucket* t = hb1;
        hb1 = hb2;
        hb2 = t;
    }
    spin_lock(&hb1->lock);
    if (hb1 != hb2) spin_lock(&hb2->lock);
}

void double_unlock_hb(futex_hash_bucket* hb1, futex_hash_bucket* hb2) {
    spin_unlock(&hb1->lock);
    if (hb1 != hb2) spin_unlock(&hb2->lock);
}

// 1 when q was still queued (time-out, signal), 0 when it had been woken.
int unqueue_me(futex_q* q) {
    int ret = 0;
    for (;;) {
        spinlock* lock_ptr = read_once(q->lock_ptr);
        if (!lock_ptr) break;
        spin_lock(lock_ptr);
        // A requeue may have moved q to another bucket meanwhile.
        if (unlikely(lock_ptr != q->lock_ptr)) {
            spin_unlock(lock_ptr);
            continue;
        }
        __unqueue_futex(q);
        BUG_ON(q->pi_state);
        spin_unlock(lock_ptr);
        ret = 1;
        break;
    }
    drop_futex_key_refs(&q->key);
    return ret;
}

// The sleeper of an absolute time-out (the real-time clock with
// FLAGS_CLOCKRT), or none without one.
hrtimer_sleeper* futex_prepare_timeout(hrtimer_sleeper* to, const ktime_t* abs_time, unsigned flags, u64 slack) {
    if (!abs_time) return nullptr;
    hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, MODE_ABSOLUTE);
    hrtimer_init_sleeper(to, current);
    hrtimer_set_expires_range_ns(&to->timer, *abs_time, slack);
    return to;
}

void futex_wait_queue_me(futex_hash_bucket* hb, futex_q* q, hrtimer_sleeper* timeout) {
    set_current_state(TASK_INTERRUPTIBLE);
    queue_me(q, hb);
    if (timeout) {
        ignore_result(hrtimer_start_range_ns(
            &timeout->timer, hrtimer_get_softexpires(&timeout->timer),
            static_cast<unsigned long>(hrtimer_get_expires(&timeout->timer) - hrtimer_get_softexpires(&timeout->timer)),
            MODE_ABSOLUTE));
        if (!hrtimer_active(&timeout->timer)) timeout->task = nullptr;
    }
    // Woken already (the waker unlinked q) or expired: no sleep. A freeze
    // need not wait for this sleeper nor break its wait.
    if (!plist_node_empty(&q->list) && (!timeout || timeout->task)) freezable_schedule();
    __set_current_state(TASK_RUNNING);
}

// Looks the word up and, when it holds val, leaves q's bucket locked for
// queue_me. The value is read under the lock so that a waker changing it
// first and waking second cannot be missed.
int futex_wait_setup(u32* uaddr, u32 val, unsigned flags, futex_q* q, futex_hash_bucket** hb) {
    for (;;) {
        int ret = get_futex_key(uaddr, flags, &q->key, key_access::read);
        if (ret) return ret;
        for (;;) {
            *hb = queue_lock(q);
            u32 uval;
            ret = get_futex_value_locked(&uval, uaddr);
            if (!ret) {
                if (uval == val) return 0;
                queue_unlock(*hb);
                drop_futex_key_refs(&q->key);
                return -EAGAIN;
            }
            queue_unlock(*hb);
            // Fault the page in where sleeping is allowed, then look again.
            if (get_user(uval, uaddr)) {
                drop_futex_key_refs(&q->key);
                return -EFAULT;
            }
            if (flags & FLAGS_SHARED) break;
        }
        drop_futex_key_refs(&q->key);
    }
}

long futex_wait_restart(restart_block* restart);

__must_check int futex_wait(u32* uaddr, unsigned flags, u32 val, const ktime_t* abs_time, u32 bitset) {
    if (!bitset) return -EINVAL;
    futex_q q = {};
    q.key = FUTEX_KEY_INIT;
    q.bitset = bitset;
    hrtimer_sleeper timeout;
    hrtimer_sleeper* to = futex_prepare_timeout(&timeout, abs_time, flags, current->timer_slack_ns);
    int ret;
    for (;;) {
        futex_hash_bucket* hb;
        ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
        if (ret) break;
        futex_wait_queue_me(hb, &q, to);
        ret = 0;
        if (!unqueue_me(&q)) break;  // woken
        ret = -ETIMEDOUT;
        if (to && !to->task) break;
        if (!signal_pending(current)) continue;  // spurious: wait again
        ret = -ERESTARTSYS;
        if (!abs_time) break;
        restart_block* restart = &current->restart;
        restart->fn = futex_wait_restart;
        restart->arg0 = reinterpret_cast<unsigned long>(uaddr);
        restart->arg1 = val;
        restart->arg2 = bitset;
        restart->arg3 = flags | FLAGS_HAS_TIMEOUT;
        restart->time = static_cast<u64>(*abs_time);
        ret = -ERESTART_RESTARTBLOCK;
        break;
    }
    if (to) hrtimer_cancel(&to->timer);
    return ret;
}

long futex_wait_restart(restart_block* restart) {
    auto* uaddr = reinterpret_cast<u32*>(restart->arg0);
    ktime_t t;
    const ktime_t* tp = nullptr;
    if (restart->arg3 & FLAGS_HAS_TIMEOUT) {
        t = static_cast<ktime_t>(restart->time);
        tp = &t;
    }
    restart->fn = do_no_restart_syscall;
    return futex_wait(uaddr, restart->arg3 & ~FLAGS_HAS_TIMEOUT, static_cast<u32>(restart->arg1), tp,
                      static_cast<u32>(restart->arg2));
}

__must_check int wake_futexes(u32* uaddr, unsigned flags, int nr_wake, u32 bitset) {
    if (!bitset) return -EINVAL;
    futex_key key = FUTEX_KEY_INIT;
    int ret = get_futex_key(uaddr, flags, &key, key_access::read);
    if (ret) return ret;
    futex_hash_bucket* hb = hash_futex(key);
    if (!atomic_read(&hb->waiters)) {
        drop_futex_key_refs(&key);
        return 0;
    }
    spin_lock(&hb->lock);
    futex_q* q;
    futex_q* n;
    list_for_each_entry_safe(q, n, &hb->chain.nodes, list.node_link) {
        if (!match_futex(q->key, key)) continue;
        if (q->pi_state || q->rt_waiter) {
            ret = -EINVAL;
            break;
        }
        if (!(q->bitset & bitset)) continue;
        wake_futex(q);
        if (++ret >= nr_wake) break;
    }
    spin_unlock(&hb->lock);
    drop_futex_key_refs(&key);
    return ret;
}

// The comparison half of a wake-op code: old value against cmparg, signed.
int futex_op_compare(int cmp, s32 old, s32 cmparg) {
    switch (cmp) {
    case 0: return old == cmparg;
    case 1: return old != cmparg;
    case 2: return old < cmparg;
    case 3: return old <= cmparg;
    case 4: return old > cmparg;
    case 5: return old >= cmparg;
    default: return -ENOSYS;
    }
}

// Applies the encoded operation to *uaddr with faults disabled; 1 or 0 for
// the comparison of the old value, or an error.
int futex_atomic_op(u32 encoded, u32* uaddr) {
    int op = (encoded >> 28) & 7;
    int cmp = (encoded >> 24) & 15;
    s32 oparg = static_cast<s32>(encoded << 8) >> 20;
    s32 cmparg = static_cast<s32>(encoded << 20) >> 20;
    if (encoded & 0x80000000u) oparg = 1 << (oparg & 31);
    if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
    u32 old;
    preempt_count_add(1);
    int ret = futex_atomic_op_inuser(op, static_cast<u32>(oparg), uaddr, &old);
    preempt_count_sub(1);
    if (ret) return ret;
    return futex_op_compare(cmp, static_cast<s32>(old), cmparg);
}

// Wakes up to nr_wake waiters of key (a PI waiter makes it -EINVAL); the
// bucket is locked.
int wake_matching(futex_hash_bucket* hb, const futex_key& key, int nr_wake) {
    int woken = 0;
    futex_q* q;
    futex_q* n;
    list_for_each_entry_safe(q, n, &hb->chain.nodes, list.node_link) {
        if (!match_futex(q->key, key)) continue;
        if (q->pi_state || q->rt_waiter) return -EINVAL;
        wake_futex(q);
        if (++woken >= nr_wake) break;
    }
    return woken;
}

// Changes the word at uaddr2, wakes up to nr_wake waiters of uaddr1 and,
// when the old value of the second word passes the comparison, up to
// nr_wake2 of uaddr2.
__must_check int futex_wake_op(u32* uaddr1, unsigned flags, u32* uaddr2, int nr_wake, int nr_wake2, u32 encoded) {
    for (;;) {
        futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
        int ret = get_futex_key(uaddr1, flags, &key1, key_access::read);
        if (ret) return ret;
        ret = get_futex_key(uaddr2, flags, &key2, key_access::write);
        if (ret) {
            drop_futex_key_refs(&key1);
            return ret;
        }
        futex_hash_bucket* hb1 = hash_futex(key1);
        futex_hash_bucket* hb2 = hash_futex(key2);
        bool again = false;
        for (;;) {
            double_lock_hb(hb1, hb2);
            int op_ret = futex_atomic_op(encoded, uaddr2);
            if (op_ret >= 0) {
                ret = wake_matching(hb1, key1, nr_wake);
                if (ret >= 0 && op_ret > 0) {
                    int more = wake_matching(hb2, key2, nr_wake2);
                    ret = more < 0 ? more : ret + more;
                }
                double_unlock_hb(hb1, hb2);
                break;
            }
            double_unlock_hb(hb1, hb2);
            ret = op_ret;
            if (op_ret != -EFAULT) break;
            // Fault the page in for writing outside the locks and retry.
            ret = fault_in_user_writeable(uaddr2);
            if (ret) break;
            if (flags & FLAGS_SHARED) {
                again = true;
                break;
            }
        }
        drop_futex_key_refs(&key2);
        drop_futex_key_refs(&key1);
        if (!again) return ret;
    }
}

// Moves q from hb1 to hb2 with key2 (a new key reference); both locked.
void requeue_futex(futex_q* q, futex_hash_bucket* hb1, futex_hash_bucket* hb2, const futex_key& key2) {
    if (hb1 != hb2) {
        plist_del(&q->list, &hb1->chain);
        atomic_dec(&hb1->waiters);
        plist_add(&q->list, &hb2->chain);
        atomic_inc(&hb2->waiters);
        q->lock_ptr = &hb2->lock;
    }
    q->key = key2;
    get_futex_key_refs(&q->key);
}

int futex_requeue(u32* uaddr1, unsigned flags, u32* uaddr2, int nr_wake, int nr_requeue, const u32* cmpval,
                  bool requeue_pi) {
    if (nr_wake < 0 || nr_requeue < 0) return -EINVAL;
    if (requeue_pi) {
        if (uaddr1 == uaddr2) return -EINVAL;
        if (refill_pi_state_cache()) return -ENOMEM;
        // The waker cannot take the lock for more than one waiter.
        if (nr_wake != 1) return -EINVAL;
    }
    futex_pi_state* pi_state = nullptr;
    int task_count = 0, drop_count = 0;
    int ret;
retry:
    {
        futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
        ret = get_futex_key(uaddr1, flags, &key1, key_access::read);
        if (ret) return ret;
        ret = get_futex_key(uaddr2, flags, &key2, requeue_pi ? key_access::write : key_access::read);
        if (ret) {
            drop_futex_key_refs(&key1);
            return ret;
        }
        futex_hash_bucket* hb1;
        futex_hash_bucket* hb2;
        if (requeue_pi && match_futex(key1, key2)) {
            ret = -EINVAL;
            goto out_put_keys;
        }
        hb1 = hash_futex(key1);
        hb2 = hash_futex(key2);
    retry_private:
        atomic_inc(&hb2->waiters);
        double_lock_hb(hb1, hb2);
        if (cmpval) {
            u32 curval;
            ret = get_futex_value_locked(&curval, uaddr1);
            if (unlikely(ret)) {
                double_unlock_hb(hb1, hb2);
                atomic_dec(&hb2->waiters);
                if (get_user(curval, uaddr1)) {
                    ret = -EFAULT;
                    goto out_put_keys;
                }
                if (!(flags & FLAGS_SHARED)) goto retry_private;
                drop_futex_key_refs(&key2);
                drop_futex_key_refs(&key1);
                goto retry;
            }
            if (curval != *cmpval) {
                ret = -EAGAIN;
                goto out_unlock;
            }
        }
        if (requeue_pi && (task_count - nr_wake < nr_requeue)) {
            // Try to take uaddr2 for the top waiter before requeueing the
            // rest behind it.
            ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, key1, key2, &pi_state, nr_requeue);
            if (ret > 0) {
                WARN_ON(pi_state);
                drop_count++;
                task_count++;
                u32 curval2;
                ret = get_futex_value_locked(&curval2, uaddr2);
                if (!ret) ret = lookup_pi_state(curval2, hb2, key2, &pi_state);
            }
            if (ret == -EFAULT || ret == -EAGAIN) {
                // Drop everything; then fault the target word in, or let
                // its exiting owner finish, and start over.
                free_pi_state(pi_state);
                pi_state = nullptr;
                double_unlock_hb(hb1, hb2);
                atomic_dec(&hb2->waiters);
                drop_futex_key_refs(&key2);
                drop_futex_key_refs(&key1);
                if (ret == -EAGAIN) {
                    cond_resched();
                    goto retry;
                }
                ret = fault_in_user_writeable(uaddr2);
                if (!ret) goto retry;
                return ret;
            }
            if (ret) goto out_unlock;
        }
        futex_q* q;
        futex_q* n;
        list_for_each_entry_safe(q, n, &hb1->chain.nodes, list.node_link) {
            if (task_count - nr_wake >= nr_requeue) break;
            if (!match_futex(q->key, key1)) continue;
            // Plain requeue must not meet requeue-PI waiters and the other
            // way round; a requeue-PI waiter must expect this target.
            if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state ||
                (requeue_pi && !match_futex(*q->requeue_pi_key, key2))) {
                ret = -EINVAL;
                break;
            }
            if (++task_count <= nr_wake && !requeue_pi) {
                wake_futex(q);
                continue;
            }
            if (requeue_pi) {
                atomic_inc(&pi_state->refcount);
                q->pi_state = pi_state;
                ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task);
                if (ret == 1) {
                    // Taken at once: the waiter wakes as the owner.
                    requeue_pi_wake_futex(q, key2, hb2);
                    drop_count++;
                    ret = 0;
                    continue;
                }
                if (ret) {
                    q->pi_state = nullptr;
                    free_pi_state(pi_state);
                    break;
                }
            }
            requeue_futex(q, hb1, hb2, key2);
            drop_count++;
        }
    out_unlock:
        free_pi_state(pi_state);
        pi_state = nullptr;
        double_unlock_hb(hb1, hb2);
        atomic_dec(&hb2->waiters);
        // The moved entries held references on key1.
        while (--drop_count >= 0) drop_futex_key_refs(&key1);
    out_put_keys:
        drop_futex_key_refs(&key2);
        drop_futex_key_refs(&key1);
    }
    return ret ? ret : task_count;
}

int futex_init_queues() {
    futex_hashsize = roundup_pow_of_two(256 * num_possible_cpus());
    unsigned shift;
    futex_queues = static_cast<futex_hash_bucket*>(
        alloc_large_system_hash("futex", sizeof(futex_hash_bucket), futex_hashsize, 0,
                                futex_hashsize < 256 ? HASH_SMALL : 0, &shift, nullptr, futex_hashsize, futex_hashsize));
    futex_hashsize = 1UL << shift;
    for (unsigned long i = 0; i < futex_hashsize; i++) {
        futex_hash_bucket& b = futex_queues[i];
        atomic_set(&b.waiters, 0);
        spin_lock_init(&b.lock);
        plist_head_init(&b.chain);
    }
    // The probe must fault at user address 0; a CPU without LL/SC answers
    // -ENOSYS and the PI commands stay off.
    u32 curval;
    futex_cmpxchg_enabled = cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT;
    return 0;
}

}  // namespace futex

using namespace futex;

core_initcall(futex_init_queues);

int futex_wake(u32* uaddr, unsigned int flags, int nr_wake, u32 bitset) {
    return wake_futexes(uaddr, flags, nr_wake, bitset);
}

long do_futex(u32* uaddr, int op, u32 val, const ktime_t* timeout, u32* uaddr2, u32 val2, u32 val3) {
    int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    unsigned flags = (op & FUTEX_PRIVATE_FLAG) ? 0 : FLAGS_SHARED;
    if (op & FUTEX_CLOCK_REALTIME) {
        flags |= FLAGS_CLOCKRT;
        if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI) return -ENOSYS;
    }
    switch (cmd) {
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
        if (!futex_cmpxchg_enabled) return -ENOSYS;
        break;
    default:
        break;
    }
    switch (cmd) {
    case FUTEX_WAIT:
        return futex_wait(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        return wake_futexes(uaddr, flags, static_cast<int>(val), FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAKE_BITSET:
        return wake_futexes(uaddr, flags, static_cast<int>(val), val3);
    case FUTEX_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), nullptr, false);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, false);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), val3);
    case FUTEX_LOCK_PI:
        return futex_lock_pi(uaddr, flags, timeout, false);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI:
        return futex_lock_pi(uaddr, flags, nullptr, true);
    case FUTEX_WAIT_REQUEUE_PI:
        return futex_wait_requeue_pi(uaddr, flags, val, timeout, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, true);
    default:
        return -ENOSYS;
    }
}

long sys_futex(u32* uaddr, int op, u32 val, const timespec* utime, u32* uaddr2, u32 val3) {
    int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    ktime_t t;
    const ktime_t* tp = nullptr;
    if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
                  cmd == FUTEX_WAIT_REQUEUE_PI)) {
        timespec ts;
        if (copy_from_user(&ts, utime, sizeof(ts))) return -EFAULT;
        if (ts.tv_sec < 0 || static_cast<unsigned long>(ts.tv_nsec) >= NSEC_PER_SEC) return -EINVAL;
        t = static_cast<ktime_t>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
        // Only the plain wait takes a relative time-out.
        if (cmd == FUTEX_WAIT) t = ktime_add_safe(ktime_get(), t);
        tp = &t;
    }
    // The requeue and wake-op commands pass a count in the time argument.
    u32 val2 = 0;
    if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
        val2 = static_cast<u32>(reinterpret_cast<unsigned long>(utime));
    return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}
