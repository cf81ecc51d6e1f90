// Futexes: sleeping on and waking through a 32-bit word in user memory.
// Keys name the word by page, address space and offset; sleepers queue on
// a hashed bucket in arrival order.
#include <asm/futex.h>
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/timekeeping.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktime.h>
#include <ulvek/list.h>
#include <ulvek/preempt.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/spinlock.h>

extern "C" {
long sys_futex(u32* uaddr, int op, u32 val, const timespec* utime, u32* uaddr2, u32 val3);
int futex_wake(u32* uaddr, unsigned int flags, int nr_wake, u32 bitset);
long sys_set_robust_list(void* head, size_t len);
long sys_get_robust_list(int pid, void** head_ptr, size_t* len_ptr);
void exit_robust_list(task_struct* tsk);
}

namespace {

enum futex_cmd : int {
    FUTEX_WAIT = 0,
    FUTEX_WAKE = 1,
    FUTEX_REQUEUE = 3,
    FUTEX_CMP_REQUEUE = 4,
    FUTEX_WAKE_OP = 5,
    FUTEX_WAIT_BITSET = 9,
    FUTEX_WAKE_BITSET = 10,
};
constexpr int FUTEX_PRIVATE_FLAG = 128;
constexpr int FUTEX_CLOCK_REALTIME = 256;
constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;
constexpr unsigned FUTEX_HASHBITS = 9;  // 512 buckets: 256 per possible CPU

struct futex_key {
    unsigned long page;
    void* mm;
    unsigned long offset;
    bool operator==(const futex_key& o) const { return page == o.page && mm == o.mm && offset == o.offset; }
};

struct futex_q {
    list_link list;
    task_struct* task;
    spinlock* lock_ptr;  // null once woken: the waker's store is the wake-up signal
    futex_key key;
    u32 bitset;
};

struct futex_bucket {
    spinlock lock;  // guards: chain and every entry on it
    list_link chain;
};

constinit futex_bucket futex_queues[1u << FUTEX_HASHBITS];
constinit bool futex_queues_ready;

futex_bucket* hash_futex(const futex_key& key) {
    if (!futex_queues_ready) {
        for (auto& b : futex_queues) {
            spin_lock_init(&b.lock);
            INIT_LIST_HEAD(&b.chain);
        }
        futex_queues_ready = true;
    }
    u32 h = static_cast<u32>(key.page) * 0x9E370001u ^ static_cast<u32>(reinterpret_cast<unsigned long>(key.mm)) *
                                                           0x85ebca6bu ^ static_cast<u32>(key.offset);
    return &futex_queues[(h >> 7) & ((1u << FUTEX_HASHBITS) - 1)];
}

// The word must be 4-byte aligned and in the user range. Shared keys of
// file pages need the page cache; until then every key is the caller's
// address space (processes sharing memory at different addresses do not
// meet).
int get_futex_key(u32* uaddr, futex_key* key) {
    auto address = reinterpret_cast<unsigned long>(uaddr);
    if (address & 3) return -EINVAL;
    if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
    key->page = address & ~0xfffUL;
    key->mm = current->mm ? static_cast<void*>(current->mm) : static_cast<void*>(current->signal);
    key->offset = address & 0xfff;
    smp_mb();
    return 0;
}

void wake_futex(futex_q* q) {
    task_struct* p = q->task;
    get_task_struct(p);
    list_del_init(&q->list);
    smp_wmb();
    write_once(q->lock_ptr, static_cast<spinlock*>(nullptr));
    wake_up_process(p);
    put_task_struct(p);
}

// The buckets of two keys, locked in address order so two callers never
// deadlock; one lock when both keys share a bucket.
struct bucket_pair {
    futex_bucket* hb1;
    futex_bucket* hb2;
    void lock() {
        spin_lock(&(hb1 < hb2 ? hb1 : hb2)->lock);
        if (hb1 != hb2) spin_lock(&(hb1 < hb2 ? hb2 : hb1)->lock);
    }
    void unlock() {
        if (hb1 != hb2) spin_unlock(&(hb1 < hb2 ? hb2 : hb1)->lock);
        spin_unlock(&(hb1 < hb2 ? hb1 : hb2)->lock);
    }
};

// Both keys of a two-word command, and their buckets.
int get_two_keys(u32* uaddr1, u32* uaddr2, futex_key* key1, futex_key* key2, bucket_pair* hbs) {
    int ret = get_futex_key(uaddr1, key1);
    if (!ret) ret = get_futex_key(uaddr2, key2);
    if (ret) return ret;
    *hbs = {hash_futex(*key1), hash_futex(*key2)};
    return 0;
}

long futex_wait(u32* uaddr, u32 val, long timeout_jiffies, u32 bitset) {
    if (!bitset) return -EINVAL;
    futex_q q = {};
    q.bitset = bitset;
    q.task = current;
    int ret = get_futex_key(uaddr, &q.key);
    if (ret) return ret;
    futex_bucket* hb = hash_futex(q.key);
    spin_lock(&hb->lock);
    u32 uval;
    if (get_user(uval, uaddr)) {
        spin_unlock(&hb->lock);
        return -EFAULT;
    }
    if (uval != val) {
        spin_unlock(&hb->lock);
        return -EAGAIN;
    }
    q.lock_ptr = &hb->lock;
    list_add_tail(&q.list, &hb->chain);
    set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock(&hb->lock);

    // Sleep until woken (the waker clears lock_ptr), a signal, or the time-out.
    unsigned long deadline = jiffies + static_cast<unsigned long>(timeout_jiffies);
    for (;;) {
        if (!read_once(q.lock_ptr) || signal_pending(current)) break;
        if (timeout_jiffies >= 0) {
            long left = static_cast<long>(deadline - jiffies);
            if (left <= 0) break;
            schedule_timeout(left);
        } else {
            schedule();
        }
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);

    spinlock* lock = read_once(q.lock_ptr);
    if (lock) {
        spin_lock(lock);
        bool queued = q.lock_ptr != nullptr;
        if (queued) list_del_init(&q.list);
        spin_unlock(lock);
        if (queued) return signal_pending(current) ? -ERESTARTSYS : -ETIMEDOUT;
    }
    return 0;
}

int futex_requeue(u32* uaddr1, u32* uaddr2, int nr_wake, int nr_requeue, const u32* cmpval) {
    if (nr_wake < 0 || nr_requeue < 0) return -EINVAL;
    futex_key key1, key2;
    bucket_pair hbs;
    int ret = get_two_keys(uaddr1, uaddr2, &key1, &key2, &hbs);
    if (ret) return ret;
    futex_bucket* hb1 = hbs.hb1;
    futex_bucket* hb2 = hbs.hb2;
    hbs.lock();
    if (cmpval) {
        u32 curval;
        if (get_user(curval, uaddr1))
            ret = -EFAULT;
        else if (curval != *cmpval)
            ret = -EAGAIN;
    }
    int woken = 0, moved = 0;
    if (!ret) {
        futex_q* q;
        futex_q* n;
        list_for_each_entry_safe(q, n, &hb1->chain, list) {
            if (!(q->key == key1)) continue;
            if (woken < nr_wake) {
                wake_futex(q);
                woken++;
                continue;
            }
            if (moved >= nr_requeue) break;
            if (hb1 != hb2) {
                list_del(&q->list);
                list_add_tail(&q->list, &hb2->chain);
                q->lock_ptr = &hb2->lock;
            }
            q->key = key2;
            moved++;
        }
    }
    hbs.unlock();
    return ret ? ret : woken + moved;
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

// Applies the encoded operation to *uaddr; 1 or 0 for the comparison of the
// old value, or an error.
int futex_atomic_op(u32 encoded, u32* uaddr) {
    int op = (encoded >> 28) & 7;
    int cmp = (encoded >> 24) & 15;
    s32 oparg = static_cast<s32>(encoded << 8) >> 20;
    s32 cmparg = static_cast<s32>(encoded << 20) >> 20;
    if (encoded & 0x80000000u) oparg = 1 << (oparg & 31);
    if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
    u32 old;
    // Bucket locks are held: a fault must fail at once instead of sleeping
    // in the fault handler (the nesting count makes it take the fix-up).
    preempt_count_add(1);
    int ret = futex_atomic_op_inuser(op, static_cast<u32>(oparg), uaddr, &old);
    preempt_count_sub(1);
    if (ret) return ret;
    return futex_op_compare(cmp, static_cast<s32>(old), cmparg);
}

// Wakes up to nr_wake waiters of key whose bitset meets bitset; the
// bucket is locked.
int wake_matching(futex_bucket* hb, const futex_key& key, int nr_wake, u32 bitset = FUTEX_BITSET_MATCH_ANY) {
    int woken = 0;
    futex_q* q;
    futex_q* n;
    list_for_each_entry_safe(q, n, &hb->chain, list) {
        if (!(q->key == key) || !(q->bitset & bitset)) continue;
        wake_futex(q);
        if (++woken >= nr_wake) break;
    }
    return woken;
}

// Changes the word at uaddr2, wakes up to nr_wake waiters of uaddr1 and,
// when the old value of the second word passes the comparison, up to
// nr_wake2 of uaddr2.
int futex_wake_op(u32* uaddr1, u32* uaddr2, int nr_wake, int nr_wake2, u32 encoded) {
    futex_key key1, key2;
    bucket_pair hbs;
    int ret = get_two_keys(uaddr1, uaddr2, &key1, &key2, &hbs);
    if (ret) return ret;
    int op_ret;
    for (;;) {
        hbs.lock();
        op_ret = futex_atomic_op(encoded, uaddr2);
        if (op_ret != -EFAULT) break;
        hbs.unlock();
        // Fault the page in for writing outside the locks, then retry:
        // adding zero changes nothing but takes the write fault.
        u32 ignored;
        ret = futex_atomic_op_inuser(FUTEX_OP_ADD, 0, uaddr2, &ignored);
        if (ret) return ret;
    }
    int woken = 0;
    if (op_ret >= 0) {
        woken = wake_matching(hbs.hb1, key1, nr_wake);
        if (op_ret > 0) woken += wake_matching(hbs.hb2, key2, nr_wake2);
    }
    hbs.unlock();
    return op_ret < 0 ? op_ret : woken;
}

long timeout_of(const timespec* utime, int cmd, long* jiffies_out) {
    *jiffies_out = -1;
    if (!utime || (cmd != FUTEX_WAIT && cmd != FUTEX_WAIT_BITSET)) return 0;
    timespec ts;
    if (copy_from_user(&ts, utime, sizeof(ts))) return -EFAULT;
    if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000) return -EINVAL;
    ktime_t t = static_cast<ktime_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    // WAIT_BITSET takes an absolute time on the monotonic clock.
    if (cmd == FUTEX_WAIT_BITSET) t -= ktime_get();
    if (t < 0) t = 0;
    *jiffies_out = static_cast<long>((t + (1000000000 / HZ) - 1) / (1000000000 / HZ));
    return 0;
}

constexpr u32 FUTEX_WAITERS = 0x80000000;
constexpr u32 FUTEX_OWNER_DIED = 0x40000000;
constexpr u32 FUTEX_TID_MASK = 0x3fffffff;
constexpr int ROBUST_LIST_LIMIT = 2048;

struct robust_list_head {
    u32 next;  // user address of the first entry (the head itself when empty)
    long futex_offset;
    u32 list_op_pending;
};

// A lock word owned by the dying thread: mark the owner dead and wake one
// waiter, who then recovers the lock.
int handle_futex_death(u32* uaddr, task_struct* curr) {
    u32 uval;
    if (get_user(uval, uaddr)) return -1;
    if ((uval & FUTEX_TID_MASK) != static_cast<u32>(task_pid_vnr(curr))) return 0;
    u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
    if (put_user(mval, uaddr)) return -1;
    if (uval & FUTEX_WAITERS) futex_wake(uaddr, 0, 1, FUTEX_BITSET_MATCH_ANY);
    return 0;
}

}  // namespace

int futex_wake(u32* uaddr, unsigned int, int nr_wake, u32 bitset) {
    if (!bitset) return -EINVAL;
    futex_key key;
    int ret = get_futex_key(uaddr, &key);
    if (ret) return ret;
    futex_bucket* hb = hash_futex(key);
    spin_lock(&hb->lock);
    int woken = wake_matching(hb, key, nr_wake, bitset);
    spin_unlock(&hb->lock);
    return woken;
}

long sys_futex(u32* uaddr, int op, u32 val, const timespec* utime, u32* uaddr2, u32 val3) {
    int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    long timeout;
    long ret = timeout_of(utime, cmd, &timeout);
    if (ret) return ret;
    // The second time argument of the requeue commands is a count.
    u32 val2 = static_cast<u32>(reinterpret_cast<unsigned long>(utime));
    switch (cmd) {
    case FUTEX_WAIT:
        return futex_wait(uaddr, val, timeout, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, val, timeout, val3);
    case FUTEX_WAKE:
        return futex_wake(uaddr, 0, static_cast<int>(val), FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, 0, static_cast<int>(val), val3);
    case FUTEX_REQUEUE:
        return futex_requeue(uaddr, uaddr2, static_cast<int>(val), static_cast<int>(val2), nullptr);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, uaddr2, static_cast<int>(val), static_cast<int>(val2), val3);
    default:
        return -ENOSYS;
    }
}

long sys_set_robust_list(void* head, size_t len) {
    if (len != sizeof(robust_list_head)) return -EINVAL;
    current->robust_list = static_cast<int*>(head);
    return 0;
}

long sys_get_robust_list(int pid, void** head_ptr, size_t* len_ptr) {
    rcu_read_lock();
    task_struct* p = pid ? find_task_by_vpid(pid) : current;
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    const cred* c = current_cred();
    const cred* pc = p->real_cred;
    bool same_user = c->euid == pc->euid || c->euid == pc->uid;
    if (p != current && !same_user && !capable(CAP_SYS_PTRACE)) {
        rcu_read_unlock();
        return -EPERM;
    }
    void* head = p->robust_list;
    rcu_read_unlock();
    if (put_user(static_cast<u32>(sizeof(robust_list_head)), reinterpret_cast<u32*>(len_ptr))) return -EFAULT;
    return put_user(reinterpret_cast<u32>(head), reinterpret_cast<u32*>(head_ptr));
}

// At exit: every lock still on the thread's robust list gets the owner-died
// mark; the pending entry too.
void exit_robust_list(task_struct* curr) {
    auto* head = reinterpret_cast<robust_list_head*>(curr->robust_list);
    u32 entry, pending;
    long futex_offset;
    if (get_user(entry, &head->next) || get_user(futex_offset, &head->futex_offset) ||
        get_user(pending, &head->list_op_pending))
        return;
    int limit = ROBUST_LIST_LIMIT;
    while (entry != reinterpret_cast<u32>(head)) {
        u32 next;
        if (get_user(next, reinterpret_cast<u32*>(entry))) return;
        if (entry != pending && handle_futex_death(reinterpret_cast<u32*>(entry + futex_offset), curr)) return;
        entry = next;
        if (!--limit) break;
        cond_resched();
    }
    if (pending) ignore_result(handle_futex_death(reinterpret_cast<u32*>(pending + futex_offset), curr));
}
