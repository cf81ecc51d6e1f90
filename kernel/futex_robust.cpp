// Robust lists: each thread may register a user-space list of the locks it
// holds; when it exits (or execs) the kernel marks each lock it still owns
// owner-died and wakes one waiter, who then recovers the lock.
#include <asm/futex.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/pid.h>
#include <ulvek/ptrace.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>

#include "futex_internal.h"

namespace {

using namespace futex;

constexpr int ROBUST_LIST_LIMIT = 2048;

// The user's head record: the first entry (bit 0: it is a PI lock), the
// distance from an entry to its lock word, and the entry being taken or
// released.
struct robust_list_head {
    u32 next;
    s32 futex_offset;
    u32 list_op_pending;
};
static_assert(sizeof(robust_list_head) == 12);
static_assert(__builtin_offsetof(robust_list_head, list_op_pending) == 8);

// An entry word: the next entry's address and its PI flag.
int fetch_robust_entry(u32* entry, u32* pi, const u32* uaddr) {
    u32 word;
    if (get_user(word, uaddr)) return -EFAULT;
    *entry = word & ~1u;
    *pi = word & 1;
    return 0;
}

u32* lock_word(u32 entry, s32 offset) { return reinterpret_cast<u32*>(entry + static_cast<u32>(offset)); }

}  // namespace

int handle_futex_death(u32* uaddr, task_struct* curr, int pi) {
    // The atomic update below needs an aligned user word: anything else is
    // as unreachable as an unmapped one.
    if (!futex_word_ok(uaddr)) return -1;
    for (;;) {
        u32 uval;
        if (get_user(uval, uaddr)) return -1;
        if ((uval & FUTEX_TID_MASK) != static_cast<u32>(task_pid_vnr(curr))) return 0;
        // Keep the waiters bit: a PI owner's successor still needs the
        // kernel; a plain lock's waiter is woken below.
        u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
        u32 nval;
        if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
            if (fault_in_user_writeable(uaddr)) return -1;
            continue;
        }
        if (nval != uval) continue;
        // PI waiters are woken by the release of the task's PI states.
        if (!pi && (uval & FUTEX_WAITERS)) ignore_result(futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY));
        return 0;
    }
}

void exit_robust_list(task_struct* curr) {
    if (!futex_cmpxchg_enabled) return;
    auto* head = reinterpret_cast<robust_list_head*>(curr->robust_list);
    u32 entry, pi, pending, pip;
    s32 futex_offset;
    if (fetch_robust_entry(&entry, &pi, &head->next)) return;
    if (get_user(futex_offset, &head->futex_offset)) return;
    if (fetch_robust_entry(&pending, &pip, &head->list_op_pending)) return;
    int limit = ROBUST_LIST_LIMIT;
    while (entry != reinterpret_cast<u32>(&head->next)) {
        u32 next, next_pi;
        int rc = fetch_robust_entry(&next, &next_pi, reinterpret_cast<u32*>(entry));
        // The pending entry is handled once, at the end.
        if (entry != pending && handle_futex_death(lock_word(entry, futex_offset), curr, static_cast<int>(pi)))
            return;
        if (rc) return;
        entry = next;
        pi = next_pi;
        // A circular or very long list cannot hold the exit.
        if (!--limit) break;
        cond_resched();
    }
    if (pending) ignore_result(handle_futex_death(lock_word(pending, futex_offset), curr, static_cast<int>(pip)));
}

long sys_set_robust_list(void* head, unsigned long len) {
    if (!futex_cmpxchg_enabled) return -ENOSYS;
    if (len != sizeof(robust_list_head)) return -EINVAL;
    current->robust_list = static_cast<int*>(head);
    return 0;
}

long sys_get_robust_list(int pid, void** head_ptr, unsigned long* len_ptr) {
    if (!futex_cmpxchg_enabled) return -ENOSYS;
    rcu_read_lock();
    task_struct* p = pid ? find_task_by_vpid(pid) : current;
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    if (!ptrace_may_access(p, PTRACE_MODE_READ)) {
        rcu_read_unlock();
        return -EPERM;
    }
    void* head = p->robust_list;
    rcu_read_unlock();
    if (put_user(static_cast<u32>(sizeof(robust_list_head)), reinterpret_cast<u32*>(len_ptr))) return -EFAULT;
    return put_user(reinterpret_cast<u32>(head), reinterpret_cast<u32*>(head_ptr)) ? -EFAULT : 0;
}
