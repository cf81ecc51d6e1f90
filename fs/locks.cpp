// File locks. Each inode with locks has a context with three lists: BSD
// locks, POSIX locks (each owner's locks contiguous and sorted) and leases.
// Granted locks are also on per-CPU lists for /proc/locks; requests that
// wait for a POSIX lock sit in a hash keyed by owner for deadlock checks.
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fasync.h>
#include <ulvek/fdtable.h>
#include <ulvek/filelock.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm_types.h>
#include <ulvek/percpu.h>
#include <ulvek/pid.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>

#include "internal.h"

// Tunable under /proc/sys/fs.
int leases_enable = 1;
int lease_break_time = 45;

namespace {

// Positive, so it can be confused neither with success nor with a negative errno. It says that the
// request was queued behind a blocker and the caller must wait and try again.
constexpr int FILE_LOCK_DEFERRED = 1;
constexpr int MAX_DEADLK_ITERATIONS = 10;
constexpr int BLOCKED_HASH_BITS = 7;
constexpr int CAP_LEASE = 28;
constexpr loff_t OFFT_OFFSET_MAX = 0x7fffffff;

kmem_cache* flctx_cache;
kmem_cache* filelock_cache;

// Adding or removing a granted lock takes one CPU's lock, while a reader of /proc/locks takes them
// all. Locks nest in the order flc_lock, file_lock_lglock, blocked_lock_lock.
DEFINE_LGLOCK(file_lock_lglock);
DEFINE_PER_CPU(list_link, file_lock_list);  // granted locks; guards: file_lock_lglock

constinit spinlock blocked_lock_lock = SPINLOCK_UNLOCKED;  // guards: every fl_block, fl_next, blocked_hash
list_link blocked_hash[1 << BLOCKED_HASH_BITS];


bool IS_POSIX(const file_lock* fl) { return fl->fl_flags & FL_POSIX; }
bool IS_FLOCK(const file_lock* fl) { return fl->fl_flags & FL_FLOCK; }
// This flag comes on top of FL_POSIX, so IS_POSIX is true for these locks as well; code that
// treats them differently must test for both.
bool IS_OFDLCK(const file_lock* fl) { return fl->fl_flags & FL_OFDLCK; }
bool IS_LEASE(const file_lock* fl) { return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT); }
// A break is recorded in flags and leaves fl_type alone until lease_modify changes it, so the type
// by itself does not tell whether a lease is on its way out.
bool lease_breaking(const file_lock* fl) { return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING); }
int current_tgid() { return current->tgid; }

// ---- user records ----

struct user_flock {
    s16 l_type;
    s16 l_whence;
    s32 l_start;
    s32 l_len;
    s32 l_sysid;
    s32 l_pid;
    s32 pad[4];
};
// These records are copied whole between user and kernel memory, so their size and field positions
// are a fixed interface.
static_assert(sizeof(user_flock) == 36);

struct user_flock64 {
    s16 l_type;
    s16 l_whence;
    u32 __pad0;
    s64 l_start;
    s64 l_len;
    s32 l_pid;
    u32 __pad1;
};
static_assert(sizeof(user_flock64) == 32 && __builtin_offsetof(user_flock64, l_start) == 8 &&
              __builtin_offsetof(user_flock64, l_pid) == 24);

// ---- contexts ----

file_lock_ctx* locks_get_lock_context(inode* i, int type) {
    // An unlock needs no context, since without one there is nothing to unlock. Null therefore
    // means failed allocation for a lock, but no locks for an unlock.
    if (i->i_flctx || type == F_UNLCK) return i->i_flctx;
    // Allocated before i_lock is taken, because a GFP_KERNEL allocation may sleep.
    auto* ctx = static_cast<file_lock_ctx*>(kmem_cache_alloc(flctx_cache, GFP_KERNEL));
    if (!ctx) return nullptr;
    spin_lock_init(&ctx->flc_lock);
    INIT_LIST_HEAD(&ctx->flc_flock);
    INIT_LIST_HEAD(&ctx->flc_posix);
    INIT_LIST_HEAD(&ctx->flc_lease);
    // A racing first lock may have installed one meanwhile.
    spin_lock(&i->i_lock);
    if (!i->i_flctx) {
        i->i_flctx = ctx;
        ctx = nullptr;
    }
    spin_unlock(&i->i_lock);
    // The loser of the race frees its own context and returns the installed one, so all callers
    // use the same lists and the same flc_lock.
    if (ctx) kmem_cache_free(flctx_cache, ctx);
    return i->i_flctx;
}

// ---- the global lists ----

void locks_insert_global_locks(file_lock* fl) {
    lg_local_lock(&file_lock_lglock);
    // The CPU is remembered because the removal may run on another one and must take the lock that
    // guards this list.
    fl->fl_link_cpu = static_cast<int>(smp_processor_id());
    list_add(&fl->fl_link, &this_cpu(file_lock_list));
    lg_local_unlock(&file_lock_lglock);
}

void locks_delete_global_locks(file_lock* fl) {
    // A lock that was never listed, or was already removed, has an empty link, so calling this
    // again does nothing.
    if (list_empty(&fl->fl_link)) return;
    lg_local_lock_cpu(&file_lock_lglock, fl->fl_link_cpu);
    list_del_init(&fl->fl_link);
    lg_local_unlock_cpu(&file_lock_lglock, fl->fl_link_cpu);
}

unsigned long posix_owner_key(file_lock* fl) {
    // Locks that lm_compare_owner calls equal must also get equal keys, or the deadlock search
    // would look for a waiter in the wrong bucket.
    if (fl->fl_lmops && fl->fl_lmops->lm_owner_key) return fl->fl_lmops->lm_owner_key(fl);
    return reinterpret_cast<unsigned long>(fl->fl_owner);
}

list_link* blocked_bucket(file_lock* fl) {
    u32 key = static_cast<u32>(posix_owner_key(fl));
    // The top 7 bits of the 32-bit product give an index from 0 to 127. Different owners may share
    // a bucket, so a search still has to compare owners.
    return &blocked_hash[(key * 0x9E370001u) >> (32 - BLOCKED_HASH_BITS)];
}

// ---- blocking and waking (under blocked_lock_lock) ----

void __locks_delete_block(file_lock* waiter) {
    // fl_link has two uses: a granted lock hangs on a CPU's list by it, a waiting one in
    // blocked_hash. A record is in one state at a time.
    list_del_init(&waiter->fl_link);
    list_del_init(&waiter->fl_block_member);
    // A null fl_next is what the wait loops test, so this assignment tells a sleeper that its wait
    // is over.
    waiter->fl_next = nullptr;
}

void locks_delete_block(file_lock* waiter) {
    spin_lock(&blocked_lock_lock);
    __locks_delete_block(waiter);
    spin_unlock(&blocked_lock_lock);
}

void __locks_insert_block(file_lock* blocker, file_lock* waiter) {
    // A record can wait behind one blocker at a time. Adding it while it is still linked would
    // corrupt the first blocker's list.
    BUG_ON(!list_empty(&waiter->fl_block_member));
    waiter->fl_next = blocker;
    list_add_tail(&waiter->fl_block_member, &blocker->fl_block);
    // Only waits on POSIX locks with a process-side owner enter the deadlock search. Waiters on
    // BSD locks, leases and open-file locks hang on the blocker alone.
    if (IS_POSIX(blocker) && !IS_OFDLCK(blocker)) list_add(&waiter->fl_link, blocked_bucket(waiter));
}

void locks_insert_block(file_lock* blocker, file_lock* waiter) {
    spin_lock(&blocked_lock_lock);
    __locks_insert_block(blocker, waiter);
    spin_unlock(&blocked_lock_lock);
}

// Waiters are only added under the context lock too, so an empty list seen
// under it stays empty.
void locks_wake_up_blocks(file_lock* blocker) {
    if (list_empty(&blocker->fl_block)) return;
    spin_lock(&blocked_lock_lock);
    while (!list_empty(&blocker->fl_block)) {
        // All waiters are released, not just the first. Each has to compete for the lock again,
        // and those that still conflict queue up anew.
        file_lock* waiter = list_first_entry(&blocker->fl_block, file_lock, fl_block_member);
        __locks_delete_block(waiter);
        // A lock manager's waiter has no sleeping thread here and is told by callback. That runs
        // with blocked_lock_lock held, so it must not sleep or call a function that takes this
        // lock, such as posix_unblock_lock.
        if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
            waiter->fl_lmops->lm_notify(waiter);
        else
            wake_up(&waiter->fl_wait);
    }
    spin_unlock(&blocked_lock_lock);
}

// The caller holds flc_lock and picks the position: the lock goes in front of the given link, and
// passing the list head appends it. The pid reference taken here is dropped in
// locks_unlink_lock_ctx.
void locks_insert_lock_ctx(file_lock* fl, list_link* before) {
    fl->fl_nspid = get_pid(task_tgid(current));
    list_add_tail(&fl->fl_list, before);
    locks_insert_global_locks(fl);
}

void locks_unlink_lock_ctx(file_lock* fl) {
    locks_delete_global_locks(fl);
    list_del_init(&fl->fl_list);
    if (fl->fl_nspid) {
        put_pid(fl->fl_nspid);
        fl->fl_nspid = nullptr;
    }
    // The woken requests look at the lists again from the start, and they need flc_lock for that,
    // so they see the list as the caller leaves it.
    locks_wake_up_blocks(fl);
}

void locks_delete_lock_ctx(file_lock* fl, list_link* dispose) {
    locks_unlink_lock_ctx(fl);
    // With a dispose list the lock is only parked, by its now unused fl_list. Freeing runs lock
    // manager and file system callbacks, which the callers put off until flc_lock is dropped.
    if (dispose)
        list_add(&fl->fl_list, dispose);
    else
        locks_free_lock(fl);
}

void locks_dispose_list(list_link* dispose) {
    while (!list_empty(dispose)) {
        file_lock* fl = list_first_entry(dispose, file_lock, fl_list);
        list_del_init(&fl->fl_list);
        locks_free_lock(fl);
    }
}

// ---- conflicts ----

bool posix_same_owner(file_lock* a, file_lock* b) {
    // A manager with its own comparison decides for its locks, and a lock of any other manager is
    // a different owner even if the fl_owner values happen to match.
    if (a->fl_lmops && a->fl_lmops->lm_compare_owner)
        return b->fl_lmops == a->fl_lmops && a->fl_lmops->lm_compare_owner(a, b);
    return a->fl_owner == b->fl_owner;
}

// Both ends are inclusive: 0 to 9 and 10 to 19 do not overlap, 0 to 10 and 10 to 19 do.
bool locks_overlap(const file_lock* a, const file_lock* b) { return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start; }

bool locks_conflict(const file_lock* a, const file_lock* b) { return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK; }

bool posix_locks_conflict(file_lock* caller, file_lock* sys) {
    // An owner does not conflict with itself, which lets it convert or split its own locks.
    if (!IS_POSIX(sys) || posix_same_owner(caller, sys)) return false;
    if (!locks_overlap(caller, sys)) return false;
    return locks_conflict(caller, sys);
}

bool flock_locks_conflict(file_lock* caller, file_lock* sys) {
    // The open file is the owner here: descriptors duplicated from one open share the lock, while
    // two separate opens conflict even within one process.
    if (!IS_FLOCK(sys) || caller->fl_file == sys->fl_file) return false;
    if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND)) return false;
    return locks_conflict(caller, sys);
}

// The lock that the owner of block_fl waits for, if it waits.
file_lock* what_owner_is_waiting_for(file_lock* block_fl) {
    file_lock* fl;
    // The caller holds blocked_lock_lock, which keeps both the bucket and the returned blocker's
    // place in the chain stable.
    list_for_each_entry(fl, blocked_bucket(block_fl), fl_link) {
        if (posix_same_owner(fl, block_fl)) return fl->fl_next;
    }
    return nullptr;
}

// Whether the caller waiting for block_fl would close a cycle of owners.
// Long chains count as no deadlock.
bool posix_locks_deadlock(file_lock* caller_fl, file_lock* block_fl) {
    // An open file's lock may be released by any thread that uses the file, so a cycle through
    // such an owner would not prove a deadlock.
    if (IS_OFDLCK(caller_fl)) return false;
    int i = 0;
    // Say A waits for a lock of B, and B now asks for one of A. The search starts at A's lock,
    // finds A waiting, steps to B's lock and meets the caller.
    while ((block_fl = what_owner_is_waiting_for(block_fl))) {
        // The counter starts at 0, so eleven owners along the chain are compared, and a twelfth
        // ends the search with false.
        if (i++ > MAX_DEADLK_ITERATIONS) return false;
        if (posix_same_owner(caller_fl, block_fl)) return true;
    }
    return false;
}

// ---- BSD locks ----

int flock_lock_file(file* filp, file_lock* request) {
    inode* i = file_inode(filp);
    file_lock_ctx* ctx = locks_get_lock_context(i, request->fl_type);
    if (!ctx) {
        // A missing context means failed allocation for a lock, but for an unlock just that
        // nothing is held, which is an error only if the caller asked with FL_EXISTS.
        if (request->fl_type != F_UNLCK) return -ENOMEM;
        return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
    }
    file_lock* new_fl = nullptr;
    // The record is allocated while sleeping is still allowed. A pure test or an unlock adds
    // nothing to the list and needs none.
    if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl) return -ENOMEM;
    }
    LIST_HEAD(dispose);
    int error = 0;
    bool found = false;
    file_lock* fl;
    spin_lock(&ctx->flc_lock);
    if (!(request->fl_flags & FL_ACCESS)) {
        list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
            if (filp != fl->fl_file) continue;
            // The file already holds this type: the request succeeds with no change, and the spare
            // is freed at the end.
            if (request->fl_type == fl->fl_type) goto out;
            // A conversion gives up the old lock first.
            found = true;
            locks_delete_lock_ctx(fl, &dispose);
            break;
        }
        if (request->fl_type == F_UNLCK) {
            if ((request->fl_flags & FL_EXISTS) && !found) error = -ENOENT;
            goto out;
        }
    }
    list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
        if (!flock_locks_conflict(request, fl)) continue;
        error = -EAGAIN;
        // By now a conversion has dropped its old lock, so one that may not sleep and fails here
        // leaves the file with no lock.
        if (!(request->fl_flags & FL_SLEEP)) goto out;
        error = FILE_LOCK_DEFERRED;
        // The request is queued while flc_lock is held, so the blocker cannot be released between
        // the conflict test and the wait.
        locks_insert_block(fl, request);
        goto out;
    }
    if (request->fl_flags & FL_ACCESS) goto out;
    // The list gets a copy. The request stays the caller's own, to free or to reuse.
    locks_copy_lock(new_fl, request);
    locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
    new_fl = nullptr;
    error = 0;
out:
    spin_unlock(&ctx->flc_lock);
    if (new_fl) locks_free_lock(new_fl);
    locks_dispose_list(&dispose);
    return error;
}

// ---- POSIX locks ----

int __posix_lock_file(inode* i, file_lock* request, file_lock* conflock) {
    file_lock_ctx* ctx = locks_get_lock_context(i, request->fl_type);
    if (!ctx) return request->fl_type == F_UNLCK ? 0 : -ENOMEM;
    // Spares come before the lock: a split needs two, and nothing may be
    // allocated under it.
    file_lock *new_fl = nullptr, *new_fl2 = nullptr;
    // Unlocking the whole file, from 0 to OFFSET_MAX, cannot split a lock and needs no spares, so
    // the unlock at close does not depend on memory. Failed allocations are not reported yet,
    // since many requests turn out to need neither record.
    if (!(request->fl_flags & FL_ACCESS) &&
        (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
        new_fl = locks_alloc_lock();
        new_fl2 = locks_alloc_lock();
    }
    LIST_HEAD(dispose);
    file_lock *fl, *tmp;
    file_lock *left = nullptr, *right = nullptr;
    bool added = false;
    int error;
    spin_lock(&ctx->flc_lock);
    if (request->fl_type != F_UNLCK) {
        list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
            if (!posix_locks_conflict(request, fl)) continue;
            // The holder is described while flc_lock still keeps it in place.
            if (conflock) locks_copy_conflock(conflock, fl);
            error = -EAGAIN;
            if (!(request->fl_flags & FL_SLEEP)) goto out;
            error = -EDEADLK;
            // The cycle test and the queueing share one hold of this lock. Otherwise two owners
            // could each find no cycle and then both start to wait for the other.
            spin_lock(&blocked_lock_lock);
            if (!posix_locks_deadlock(request, fl)) {
                error = FILE_LOCK_DEFERRED;
                __locks_insert_block(fl, request);
            }
            spin_unlock(&blocked_lock_lock);
            goto out;
        }
    }
    error = 0;
    if (request->fl_flags & FL_ACCESS) goto out;

    // The owner's first lock, then its consecutive locks.
    list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
        if (posix_same_owner(request, fl)) break;
    }
    // After the loop fl marks where a new lock belongs: the first of the owner's locks past the
    // request, another owner's lock, or the list head. The successor is fetched early because fl
    // may be removed on the way.
    for (; &fl->fl_list != &ctx->flc_posix; fl = tmp) {
        tmp = list_next_entry(fl, fl_list);
        if (!posix_same_owner(request, fl)) break;
        if (request->fl_type == fl->fl_type) {
            // Touching or overlapping locks of one type merge.
            if (fl->fl_end < request->fl_start - 1) continue;
            // The locks are sorted, so from here on none can touch the request.
            if (fl->fl_start - 1 > request->fl_end) break;
            // Both records grow to the union. With 0 to 9 held and 10 to 19 requested, end 9 is
            // not below 10 - 1, so they merge into 0 to 19. The caller's request may thus come
            // back wider than it was.
            if (fl->fl_start > request->fl_start)
                fl->fl_start = request->fl_start;
            else
                request->fl_start = fl->fl_start;
            if (fl->fl_end < request->fl_end)
                fl->fl_end = request->fl_end;
            else
                request->fl_end = fl->fl_end;
            // An earlier lock has already absorbed the request, so this one, now covered by it, is
            // redundant.
            if (added) {
                locks_delete_lock_ctx(fl, &dispose);
                continue;
            }
            // From now on the request is the listed lock itself, and later neighbours are merged
            // into it in place.
            request = fl;
            added = true;
        } else {
            if (fl->fl_end < request->fl_start) continue;
            if (fl->fl_start > request->fl_end) break;
            // For an unlock, added means that something in the range was held. It stays false if
            // nothing was, which is what FL_EXISTS asks about.
            if (request->fl_type == F_UNLCK) added = true;
            // Locks that stick out of the range are only noted here. They are trimmed after the
            // last point where the call can fail for want of a record.
            if (fl->fl_start < request->fl_start) left = fl;
            if (fl->fl_end > request->fl_end) {
                right = fl;
                break;
            }
            if (fl->fl_start >= request->fl_start) {
                // Wholly inside the request: goes, or is replaced by it.
                if (added) {
                    locks_delete_lock_ctx(fl, &dispose);
                    continue;
                }
                error = -ENOLCK;
                if (!new_fl) goto out;
                locks_copy_lock(new_fl, request);
                request = new_fl;
                new_fl = nullptr;
                // The replacement goes in before the old lock leaves, so the owner's locks stay
                // sorted. Further locks inside the range are then just deleted, as added is set.
                locks_insert_lock_ctx(request, &fl->fl_list);
                locks_delete_lock_ctx(fl, &dispose);
                added = true;
            }
        }
    }

    error = -ENOLCK;
    // The range lies strictly inside one lock, and cutting it needs a second record. That is
    // checked before any lock is trimmed, so the failure leaves the holder's locks as they were.
    if (right && left == right && !new_fl2) goto out;
    error = 0;
    if (!added) {
        if (request->fl_type == F_UNLCK) {
            if (request->fl_flags & FL_EXISTS) error = -ENOENT;
            goto out;
        }
        // The missing spare matters only now that a new lock really has to be added.
        if (!new_fl) {
            error = -ENOLCK;
            goto out;
        }
        locks_copy_lock(new_fl, request);
        // If the walk ended at the list head, fl's link is that head and the lock is appended.
        // Setting fl to the new lock lets a split put its left part in front of it.
        locks_insert_lock_ctx(new_fl, &fl->fl_list);
        fl = new_fl;
        new_fl = nullptr;
    }
    if (right) {
        // With a read lock on 0 to 99 and a write request for 40 to 59, left and right are the
        // same lock. The copy becomes 0 to 39, the original 60 to 99, and the new lock stands
        // between them.
        if (left == right) {
            // The request splits one lock in two.
            left = new_fl2;
            new_fl2 = nullptr;
            locks_copy_lock(left, right);
            locks_insert_lock_ctx(left, &fl->fl_list);
        }
        // The lock has shrunk, so requests waiting for it may no longer conflict; they are woken
        // to look again.
        right->fl_start = request->fl_end + 1;
        locks_wake_up_blocks(right);
    }
    if (left) {
        left->fl_end = request->fl_start - 1;
        locks_wake_up_blocks(left);
    }
out:
    spin_unlock(&ctx->flc_lock);
    if (new_fl) locks_free_lock(new_fl);
    if (new_fl2) locks_free_lock(new_fl2);
    locks_dispose_list(&dispose);
    return error;
}

int flock64_to_posix_lock(file* filp, file_lock* fl, const user_flock64* l) {
    switch (l->l_whence) {
    case SEEK_SET:
        fl->fl_start = 0;
        break;
    case SEEK_CUR:
        fl->fl_start = filp->f_pos;
        break;
    case SEEK_END:
        fl->fl_start = i_size_read(file_inode(filp));
        break;
    default:
        return -EINVAL;
    }
    // The limit is compared by subtraction because the sum itself could overflow. A negative
    // l_start passes here, and a result below zero is caught after the addition.
    if (l->l_start > OFFSET_MAX - fl->fl_start) return -EOVERFLOW;
    fl->fl_start += l->l_start;
    if (fl->fl_start < 0) return -EINVAL;
    if (l->l_len > 0) {
        if (l->l_len - 1 > OFFSET_MAX - fl->fl_start) return -EOVERFLOW;
        fl->fl_end = fl->fl_start + l->l_len - 1;
    } else if (l->l_len < 0) {
        // A negative length covers the bytes before the start: start 100 with length -10 locks 90
        // to 99. It may not reach below byte 0.
        if (fl->fl_start + l->l_len < 0) return -EINVAL;
        fl->fl_end = fl->fl_start - 1;
        fl->fl_start += l->l_len;
    } else {
        fl->fl_end = OFFSET_MAX;
    }
    // The owner is the file table, so threads that share one table also share their locks,
    // whichever descriptor they use.
    fl->fl_owner = current->files;
    fl->fl_pid = current_tgid();
    fl->fl_file = filp;
    fl->fl_flags = FL_POSIX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
    if (l->l_type != F_RDLCK && l->l_type != F_WRLCK && l->l_type != F_UNLCK) return -EINVAL;
    fl->fl_type = static_cast<u8>(l->l_type);
    return 0;
}

// The narrow record is sign-extended into the wide one, so both system call forms run through the
// same code and negative offsets and lengths keep their meaning.
user_flock64 widen(const user_flock& l) {
    user_flock64 w = {};
    w.l_type = l.l_type;
    w.l_whence = l.l_whence;
    w.l_start = l.l_start;
    w.l_len = l.l_len;
    w.l_pid = l.l_pid;
    return w;
}

// The answer of a test; a holder the 36-byte record cannot describe is
// EOVERFLOW there.
int posix_lock_to_flock64(user_flock64* l, const file_lock* fl, bool narrow) {
    // An open file's lock belongs to no single process, which is reported as pid -1.
    l->l_pid = IS_OFDLCK(fl) ? -1 : static_cast<s32>(fl->fl_pid);
    if (narrow) {
        if (fl->fl_start > OFFT_OFFSET_MAX) return -EOVERFLOW;
        if (fl->fl_end != OFFSET_MAX && fl->fl_end > OFFT_OFFSET_MAX) return -EOVERFLOW;
    }
    l->l_start = fl->fl_start;
    // A length of 0 stands for a lock up to the largest offset, the same convention that
    // flock64_to_posix_lock reads.
    l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
    l->l_whence = SEEK_SET;
    l->l_type = fl->fl_type;
    return 0;
}

int check_fmode_for_setlk(file_lock* fl) {
    // A read lock needs a file open for reading and a write lock one open for writing; an unlock
    // passes in any mode.
    if (fl->fl_type == F_RDLCK && !(fl->fl_file->f_mode & FMODE_READ)) return -EBADF;
    if (fl->fl_type == F_WRLCK && !(fl->fl_file->f_mode & FMODE_WRITE)) return -EBADF;
    return 0;
}

// Held shared from a shared mapping's check of the locks until its area is
// linked to the file, and exclusively by a lock request from its look for
// such areas until its grant: under mandatory locking neither may slip in
// between the other's look and act, or a lock and a mapping that writes
// past it could both be granted. Mappings take it on mounts that allow
// mandatory locks, lock requests on files under mandatory locking.
constinit DECLARE_RWSEM(mandatory_map_sem);

// One try at the lock: a shared writable mapping writes past any lock, so
// under mandatory locking none is taken while one exists. An unlock grants
// nothing, and a sleeping request a file system's own lock operation
// carries out may wait there for a long time: neither holds others back.
int try_setlk(file* filp, unsigned cmd, file_lock* fl) {
    inode* i = file_inode(filp);
    const bool mandatory = __mandatory_lock(i);
    const bool guard = mandatory && fl->fl_type != F_UNLCK && !(filp->f_op->lock && (fl->fl_flags & FL_SLEEP));
    // A local request that has to wait comes back as FILE_LOCK_DEFERRED without sleeping, so the
    // semaphore is free again while do_lock_file_wait waits.
    if (guard) down_write(&mandatory_map_sem);
    int error = mandatory && mapping_writably_mapped(i->i_mapping) ? -EAGAIN : vfs_lock_file(filp, cmd, fl, nullptr);
    if (guard) up_write(&mandatory_map_sem);
    return error;
}

int do_lock_file_wait(file* filp, unsigned cmd, file_lock* fl) {
    int error;
    for (;;) {
        error = try_setlk(filp, cmd, fl);
        if (error != FILE_LOCK_DEFERRED) break;
        // Waking up grants nothing. It only means the blocker went or changed, so the loop tries
        // the lock again and may be queued behind another holder.
        error = static_cast<int>(wait_event_interruptible(fl->fl_wait, !read_once(fl->fl_next)));
        if (!error) continue;
        // A signal ended the wait with the request possibly still queued. It must be unlinked
        // before the caller frees the record.
        locks_delete_block(fl);
        break;
    }
    return error;
}

int do_getlk(file* filp, unsigned cmd, user_flock64* l, bool narrow) {
    if (l->l_type != F_RDLCK && l->l_type != F_WRLCK) return -EINVAL;
    file_lock fl;
    locks_init_lock(&fl);
    int error = flock64_to_posix_lock(filp, &fl, l);
    if (error) return error;
    if (cmd == F_OFD_GETLK) {
        // For the open-file commands the caller has to pass a zero pid; anything else is refused
        // before the test.
        if (l->l_pid != 0) return -EINVAL;
        fl.fl_flags |= FL_OFDLCK;
        fl.fl_owner = filp;
    }
    error = vfs_test_lock(filp, &fl);
    if (error) return error;
    // If nothing conflicts, only the type changes, to F_UNLCK, and the caller's range and pid stay
    // as given.
    l->l_type = fl.fl_type;
    if (fl.fl_type != F_UNLCK) error = posix_lock_to_flock64(l, &fl, narrow);
    // The holder's description may carry an owner reference taken by lm_get_owner, so it is
    // released even when the conversion failed.
    locks_release_private(&fl);
    return error;
}

int do_setlk(unsigned fdn, file* filp, unsigned cmd, user_flock64* l) {
    file_lock* fl = locks_alloc_lock();
    if (!fl) return -ENOLCK;
    int error;
again:
    // The user's record is the source for every pass. The first attempt may have widened fl by
    // merging, so a retry rebuilds the range from l.
    error = flock64_to_posix_lock(filp, fl, l);
    if (error) goto out;
    error = check_fmode_for_setlk(fl);
    if (error) goto out;
    if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
        error = -EINVAL;
        if (l->l_pid != 0) goto out;
        fl->fl_flags |= FL_OFDLCK;
        fl->fl_owner = filp;
        // Once the flag and owner are set, the command is folded into its plain form, which the
        // sleep test below and a file system's own lock operation then see.
        cmd = cmd == F_OFD_SETLK ? F_SETLK : F_SETLKW;
    }
    if (cmd == F_SETLKW || cmd == F_SETLKW64) fl->fl_flags |= FL_SLEEP;
    error = do_lock_file_wait(filp, cmd, fl);
    // A close racing with the lock: the descriptor no longer names this
    // file, so undo what was just granted. An open file's own lock stays:
    // it goes with the file's last close, and an unlock here would be the
    // process's and take its other locks on the range.
    if (!error && l->l_type != F_UNLCK && !(fl->fl_flags & FL_OFDLCK)) {
        spin_lock(&current->files->table_lock);
        file* f = fcheck_files(current->files, fdn);
        spin_unlock(&current->files->table_lock);
        if (f != filp) {
            l->l_type = F_UNLCK;
            // The private state has to go before the record is wiped, since locks_init_lock would
            // zero the pointers needed to release it.
            locks_release_private(fl);
            locks_init_lock(fl);
            goto again;
        }
    }
out:
    locks_free_lock(fl);
    return error;
}

// ---- leases ----

bool leases_conflict(file_lock* lease, file_lock* breaker) {
    // Layouts conflict only with layouts, and breaking a delegation leaves ordinary leases alone.
    // Past that, a conflict needs a write on either side.
    if ((breaker->fl_flags & FL_LAYOUT) != (lease->fl_flags & FL_LAYOUT)) return false;
    if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE)) return false;
    return locks_conflict(breaker, lease);
}

bool any_leases_conflict(inode* i, file_lock* breaker) {
    file_lock* fl;
    list_for_each_entry(fl, &i->i_flctx->flc_lease, fl_list) {
        if (leases_conflict(fl, breaker)) return true;
    }
    return false;
}

// A time of 0 means no deadline. The comparison by time_after also holds when jiffies wraps
// around.
bool past_time(unsigned long then) { return then && time_after(jiffies, then); }

void time_out_leases(inode* i, list_link* dispose) {
    file_lock *fl, *tmp;
    // Runs under flc_lock. An expired lease leaves the list for the dispose list, which is why the
    // walk keeps its successor.
    list_for_each_entry_safe(fl, tmp, &i->i_flctx->flc_lease, fl_list) {
        if (past_time(fl->fl_downgrade_time)) ignore_result(lease_modify(fl, F_RDLCK, dispose));
        if (past_time(fl->fl_break_time)) ignore_result(lease_modify(fl, F_UNLCK, dispose));
    }
}

bool lease_break_callback(file_lock* fl) {
    // The holder gets a signal and keeps the lease for now; returning false says so. A manager
    // that returns true has its lease deleted by __break_lease at once.
    send_sigio(&fl->fl_file->f_owner, fl->fl_fasync_fd, POLL_MSG);
    return false;
}

void lease_setup(file_lock* fl, void**) {
    // The holder is signalled when the lease breaks.
    file* filp = fl->fl_file;
    __f_setown(filp, task_tgid(current), PIDTYPE_PID, 0);
}

const lock_manager_ops lease_manager_ops = {
    .lm_break = lease_break_callback,
    .lm_change = lease_modify,
    .lm_setup = lease_setup,
};

int lease_init(file* filp, long type, file_lock* fl) {
    if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK) return -EINVAL;
    // The open file owns the lease, and the range covers the whole file, so leases are told apart
    // by file and owner and not by offset.
    fl->fl_owner = filp;
    fl->fl_pid = current_tgid();
    fl->fl_file = filp;
    fl->fl_flags = FL_LEASE;
    fl->fl_type = static_cast<u8>(type);
    fl->fl_start = 0;
    fl->fl_end = OFFSET_MAX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = &lease_manager_ops;
    return 0;
}

file_lock* lease_alloc(file* filp, long type) {
    file_lock* fl = locks_alloc_lock();
    // Failure comes back as an error pointer, not as null, so callers must test with IS_ERR.
    if (!fl) return static_cast<file_lock*>(ERR_PTR(-ENOMEM));
    int error = lease_init(filp, type, fl);
    if (error) {
        locks_free_lock(fl);
        return static_cast<file_lock*>(ERR_PTR(error));
    }
    return fl;
}

int check_conflicting_open(dentry* d, long arg, u32 flags) {
    inode* i = d->d_inode;
    if (flags & FL_LAYOUT) return 0;
    // A read lease needs a file that nobody has open for writing. A write lease needs a sole user,
    // and a dentry or inode count above 1 means there is another.
    if (arg == F_RDLCK && atomic_read(&i->i_writecount) > 0) return -EAGAIN;
    if (arg == F_WRLCK && (d_count(d) > 1 || atomic_read(&i->i_count) > 1)) return -EAGAIN;
    return 0;
}

int generic_add_lease(file* filp, long arg, file_lock** flp, void** priv) {
    file_lock* lease = *flp;
    dentry* d = filp->f_path.dentry;
    inode* i = d->d_inode;
    bool is_deleg = lease->fl_flags & FL_DELEG;
    file_lock_ctx* ctx = locks_get_lock_context(i, static_cast<int>(arg));
    if (!ctx) return -ENOMEM;
    // Delegations exclude the operations that hold the inode's mutex.
    if (is_deleg && !mutex_trylock(&i->i_mutex)) return -EAGAIN;
    // Write delegations are not supported; asking for one is a caller's mistake and is warned
    // about.
    if (is_deleg && arg == F_WRLCK) {
        WARN_ON_ONCE(1);
        mutex_unlock(&i->i_mutex);
        return -EINVAL;
    }
    LIST_HEAD(dispose);
    file_lock* my_fl = nullptr;
    file_lock* fl;
    spin_lock(&ctx->flc_lock);
    // Leases past their deadline go first, so that they do not stand in the way of the new one.
    time_out_leases(i, &dispose);
    int error = check_conflicting_open(d, arg, lease->fl_flags);
    if (error) goto out;
    // One lease per open file; a write lease wants no other lease at all.
    error = -EAGAIN;
    list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
        if (fl->fl_file == filp && fl->fl_owner == lease->fl_owner) {
            my_fl = fl;
            continue;
        }
        // Any lease of another holder rules out a write lease. A read lease is refused while
        // another is being broken for a writer, which would otherwise have to wait for the
        // newcomer too.
        if (arg == F_WRLCK) goto out;
        if (fl->fl_flags & FL_UNLOCK_PENDING) goto out;
    }
    if (my_fl) {
        // A file that already has a lease gets it changed in place. The caller's record is not
        // used then and remains the caller's to free.
        error = my_fl->fl_lmops->lm_change(my_fl, static_cast<int>(arg), &dispose);
        if (error) goto out;
        // The break names the descriptor the lease was last set through.
        if (lease->fl_fasync_fd >= 0) my_fl->fl_fasync_fd = lease->fl_fasync_fd;
        lease = my_fl;
        goto out_setup;
    }
    error = -EINVAL;
    if (!leases_enable) goto out;
    locks_insert_lock_ctx(lease, &ctx->flc_lease);
    // The file layer tests for leases without our lock before an open:
    // look at the opens again now that the lease is visible.
    smp_mb();
    error = check_conflicting_open(d, arg, lease->fl_flags);
    if (error) {
        // An open got in before the lease became visible, so the lease is withdrawn. It is
        // unlinked but not freed, because it still belongs to the caller.
        locks_unlink_lock_ctx(lease);
        goto out;
    }
out_setup:
    if (lease->fl_lmops->lm_setup) lease->fl_lmops->lm_setup(lease, priv);
out:
    spin_unlock(&ctx->flc_lock);
    locks_dispose_list(&dispose);
    if (is_deleg) mutex_unlock(&i->i_mutex);
    // Clearing the pointer tells the caller that the list now owns the record. After an error or a
    // change in place it stays set, and fcntl_setlease frees it.
    if (!error && !my_fl) *flp = nullptr;
    return error;
}

int generic_delete_lease(file* filp, void* owner) {
    file_lock_ctx* ctx = file_inode(filp)->i_flctx;
    if (!ctx) return -EAGAIN;
    LIST_HEAD(dispose);
    int error = -EAGAIN;
    file_lock *fl, *victim = nullptr;
    spin_lock(&ctx->flc_lock);
    list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
        // File and owner must both match, so one user of an open file cannot drop a lease that was
        // set under another owner. No match gives -EAGAIN.
        if (fl->fl_file == filp && fl->fl_owner == owner) {
            victim = fl;
            break;
        }
    }
    if (victim) error = victim->fl_lmops->lm_change(victim, F_UNLCK, &dispose);
    spin_unlock(&ctx->flc_lock);
    locks_dispose_list(&dispose);
    return error;
}

// ---- /proc/locks ----

struct locks_iterator {
    int li_cpu;
    loff_t li_pos;
};

void lock_get_status(seq_file* f, file_lock* fl, loff_t id, const char* pfx) {
    inode* i = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
    // The pid is translated for the namespace of the reading process. A waiting record holds no
    // pid reference and shows its stored number instead.
    int fl_pid = fl->fl_nspid ? pid_vnr(fl->fl_nspid) : static_cast<int>(fl->fl_pid);
    seq_printf(f, "%lld:%s ", static_cast<long long>(id), pfx);
    if (IS_POSIX(fl)) {
        if (fl->fl_flags & FL_ACCESS)
            seq_printf(f, "ACCESS");
        else if (IS_OFDLCK(fl))
            seq_printf(f, "OFDLCK");
        else
            seq_printf(f, "POSIX ");
        bool mandatory = i && __mandatory_lock(i);
        seq_printf(f, " %s ", !i ? "*NOINODE*" : mandatory ? "MANDATORY" : "ADVISORY ");
    } else if (IS_FLOCK(fl)) {
        if (fl->fl_type & LOCK_MAND)
            seq_printf(f, "FLOCK  MSNFS     ");
        else
            seq_printf(f, "FLOCK  ADVISORY  ");
    } else if (IS_LEASE(fl)) {
        seq_printf(f, (fl->fl_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
        // The breaking test comes first, so a lease with a file is shown as active only while
        // neither pending flag is set. An entry with no file is an opener waiting for a lease.
        if (lease_breaking(fl))
            seq_printf(f, "BREAKING  ");
        else if (fl->fl_file)
            seq_printf(f, "ACTIVE    ");
        else
            seq_printf(f, "BREAKER   ");
    } else {
        seq_printf(f, "UNKNOWN UNKNOWN  ");
    }
    if (fl->fl_type & LOCK_MAND) {
        seq_printf(f, "%s ",
                   (fl->fl_type & LOCK_READ) ? (fl->fl_type & LOCK_WRITE) ? "RW   " : "READ "
                   : (fl->fl_type & LOCK_WRITE) ? "WRITE"
                                                : "NONE ");
    } else {
        const char* t = lease_breaking(fl) ? (fl->fl_type == F_UNLCK ? "UNLCK" : "READ ")
                                           : (fl->fl_type == F_WRLCK ? "WRITE" : "READ ");
        seq_printf(f, "%s ", t);
    }
    if (i) {
        dev_t dev = i->i_sb->s_dev;
        seq_printf(f, "%d %02x:%02x:%ld ", fl_pid, static_cast<unsigned>(dev >> 20), static_cast<unsigned>(dev & 0xfffff),
                   static_cast<long>(i->i_ino));
    } else {
        seq_printf(f, "%d <none>:0 ", fl_pid);
    }
    if (IS_POSIX(fl)) {
        if (fl->fl_end == OFFSET_MAX)
            seq_printf(f, "%lld EOF\n", static_cast<long long>(fl->fl_start));
        else
            seq_printf(f, "%lld %lld\n", static_cast<long long>(fl->fl_start), static_cast<long long>(fl->fl_end));
    } else {
        seq_printf(f, "0 EOF\n");
    }
}

// The granted lock at position *pos over the CPUs' lists, or null.
file_lock* locks_at(locks_iterator* iter, loff_t pos) {
    // Positions count across the CPU lists in order: with 2 locks on CPU 0, position 2 is the
    // first lock on CPU 1. Each call counts from the beginning, so a full listing takes quadratic
    // time.
    loff_t n = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        file_lock* fl;
        list_for_each_entry(fl, &per_cpu(file_lock_list, cpu), fl_link) {
            if (n++ == pos) {
                iter->li_cpu = cpu;
                return fl;
            }
        }
    }
    return nullptr;
}

void* locks_start(seq_file* f, loff_t* pos) {
    auto* iter = static_cast<locks_iterator*>(f->private_data);
    // Positions start at 0, the printed numbers at 1.
    iter->li_pos = *pos + 1;
    // Both locks are held until locks_stop, which seq_file calls even when start returned null.
    // The first keeps the granted locks listed, the second keeps their waiters linked.
    lg_global_lock(&file_lock_lglock);
    spin_lock(&blocked_lock_lock);
    return locks_at(iter, *pos);
}

void* locks_next(seq_file* f, void*, loff_t* pos) {
    auto* iter = static_cast<locks_iterator*>(f->private_data);
    ++iter->li_pos;
    ++*pos;
    return locks_at(iter, *pos);
}

void locks_stop(seq_file*, void*) {
    spin_unlock(&blocked_lock_lock);
    lg_global_unlock(&file_lock_lglock);
}

int locks_show(seq_file* f, void* v) {
    auto* iter = static_cast<locks_iterator*>(f->private_data);
    auto* fl = static_cast<file_lock*>(v);
    lock_get_status(f, fl, iter->li_pos, "");
    file_lock* bfl;
    // Waiters are printed under the number of the lock that blocks them, so equal numbers in the
    // output belong together.
    list_for_each_entry(bfl, &fl->fl_block, fl_block_member) lock_get_status(f, bfl, iter->li_pos, " ->");
    return 0;
}

constexpr seq_operations locks_seq_operations = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

int locks_open(inode*, file* filp) {
    auto* iter = static_cast<locks_iterator*>(kzalloc(sizeof(locks_iterator), GFP_KERNEL));
    if (!iter) return -ENOMEM;
    // seq_open sets up the seq_file in filp->private_data, so the iterator can be attached only
    // afterwards and is freed by hand if this fails.
    int error = seq_open(filp, &locks_seq_operations);
    if (error) {
        kfree(iter);
        return error;
    }
    static_cast<seq_file*>(filp->private_data)->private_data = iter;
    return 0;
}

int locks_release(inode* i, file* filp) {
    // The iterator hangs on the seq_file, so it is freed first; seq_release frees the seq_file
    // itself.
    kfree(static_cast<seq_file*>(filp->private_data)->private_data);
    return seq_release(i, filp);
}

const file_operations proc_locks_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = locks_open,
    .release = locks_release,
};

int filelock_init() {
    // SLAB_PANIC stops the boot if a cache cannot be made, so the pointers need no check later.
    flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_ctx), alignof(file_lock_ctx), SLAB_PANIC, nullptr);
    filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), alignof(file_lock), SLAB_PANIC, nullptr);
    lg_lock_init(&file_lock_lglock, "file_lock_lglock");
    // List heads that are still zero are not empty lists, so every list and bucket has to be set
    // up before the first lock is taken.
    for (int cpu = 0; cpu < NR_CPUS; cpu++) INIT_LIST_HEAD(&per_cpu(file_lock_list, cpu));
    for (auto& b : blocked_hash) INIT_LIST_HEAD(&b);
    return 0;
}

int proc_locks_init() {
    proc_create("locks", 0444, nullptr, &proc_locks_operations);
    return 0;
}

}  // namespace

// The caches and lists come at an earlier stage than the /proc entry, which walks them as soon as
// someone reads it.
core_initcall(filelock_init);
device_initcall(proc_locks_init);

// ---- records ----

void locks_init_lock(file_lock* fl) {
    // This drops whatever the record held without releasing it, so it must not be used on a record
    // that is still linked or has private state. Descriptor -1 means that none is set, as 0 is a
    // valid one.
    memset(fl, 0, sizeof(*fl));
    INIT_LIST_HEAD(&fl->fl_list);
    INIT_LIST_HEAD(&fl->fl_link);
    INIT_LIST_HEAD(&fl->fl_block);
    INIT_LIST_HEAD(&fl->fl_block_member);
    init_waitqueue_head(&fl->fl_wait);
    fl->fl_fasync_fd = -1;
}
EXPORT_SYMBOL(locks_init_lock);

file_lock* locks_alloc_lock() {
    auto* fl = static_cast<file_lock*>(kmem_cache_alloc(filelock_cache, GFP_KERNEL));
    // Null is returned when memory is short. The allocation may sleep, so this must not be called
    // under a spinlock.
    if (fl) locks_init_lock(fl);
    return fl;
}
EXPORT_SYMBOL(locks_alloc_lock);

void locks_release_private(file_lock* fl) {
    // Each pointer is cleared once its callback has run, so a second call does nothing and an
    // owner reference is not dropped twice.
    if (fl->fl_ops) {
        if (fl->fl_ops->fl_release_private) fl->fl_ops->fl_release_private(fl);
        fl->fl_ops = nullptr;
    }
    if (fl->fl_lmops) {
        if (fl->fl_lmops->lm_put_owner) fl->fl_lmops->lm_put_owner(fl->fl_owner);
        fl->fl_lmops = nullptr;
    }
}
EXPORT_SYMBOL(locks_release_private);

void locks_free_lock(file_lock* fl) {
    // A record that still has sleepers, waiters or a place on a list would leave dangling links
    // behind, so freeing one stops the kernel here.
    BUG_ON(waitqueue_active(&fl->fl_wait));
    BUG_ON(!list_empty(&fl->fl_list));
    BUG_ON(!list_empty(&fl->fl_block));
    BUG_ON(!list_empty(&fl->fl_link));
    locks_release_private(fl);
    kmem_cache_free(filelock_cache, fl);
}
EXPORT_SYMBOL(locks_free_lock);

void locks_copy_conflock(file_lock* dst, file_lock* src) {
    dst->fl_owner = src->fl_owner;
    dst->fl_pid = src->fl_pid;
    // Only what describes the holder is copied, without its file or file system state, since the
    // answer may outlive the lock.
    dst->fl_file = nullptr;
    dst->fl_flags = src->fl_flags;
    dst->fl_type = src->fl_type;
    dst->fl_start = src->fl_start;
    dst->fl_end = src->fl_end;
    dst->fl_lmops = src->fl_lmops;
    dst->fl_ops = nullptr;
    // The manager may count references to its owners. Whoever holds the copy has to call
    // locks_release_private to give this one back.
    if (dst->fl_lmops && dst->fl_lmops->lm_get_owner) dst->fl_owner = dst->fl_lmops->lm_get_owner(src->fl_owner);
}
EXPORT_SYMBOL(locks_copy_conflock);

void locks_copy_lock(file_lock* dst, file_lock* src) {
    // Private state already in dst would be overwritten and lost, so the target should be a fresh
    // record.
    WARN_ON_ONCE(dst->fl_ops);
    locks_copy_conflock(dst, src);
    dst->fl_file = src->fl_file;
    dst->fl_ops = src->fl_ops;
    // The file system's callback runs last, when the general fields of the copy are complete.
    if (src->fl_ops && src->fl_ops->fl_copy_lock) src->fl_ops->fl_copy_lock(dst, src);
}
EXPORT_SYMBOL(locks_copy_lock);

void locks_free_lock_context(file_lock_ctx* ctx) {
    if (!ctx) return;
    // A context should be freed with its three lists empty; a lock left on one would point into
    // freed memory.
    WARN_ON_ONCE(!list_empty(&ctx->flc_flock));
    WARN_ON_ONCE(!list_empty(&ctx->flc_posix));
    WARN_ON_ONCE(!list_empty(&ctx->flc_lease));
    kmem_cache_free(flctx_cache, ctx);
}

// ---- POSIX interface ----

void posix_test_lock(file* filp, file_lock* fl) {
    file_lock_ctx* ctx = file_inode(filp)->i_flctx;
    if (!ctx || list_empty(&ctx->flc_posix)) {
        fl->fl_type = F_UNLCK;
        return;
    }
    spin_lock(&ctx->flc_lock);
    file_lock* cfl;
    list_for_each_entry(cfl, &ctx->flc_posix, fl_list) {
        // The caller's request is overwritten with the first conflicting lock. Its type then tells
        // the outcome: F_UNLCK if the lock could be had, else the holder's type.
        if (posix_locks_conflict(fl, cfl)) {
            locks_copy_conflock(fl, cfl);
            // A lock manager's lock keeps its remote owner's id, not the
            // local thread that set it.
            if (cfl->fl_nspid && !cfl->fl_lmops) fl->fl_pid = static_cast<u32>(pid_vnr(cfl->fl_nspid));
            spin_unlock(&ctx->flc_lock);
            return;
        }
    }
    fl->fl_type = F_UNLCK;
    spin_unlock(&ctx->flc_lock);
}
EXPORT_SYMBOL(posix_test_lock);

// ---- mandatory locking ----

bool __mandatory_lock(const inode* i) {
    // Mandatory locking needs both the mount flag and a file whose set-group-id bit is on while
    // its group execute bit is off.
    return (i->i_sb->s_flags & MS_MANDLOCK) && (i->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// A file without a context has never been locked, so this spares the callers the search through
// the lists.
bool mandatory_lock(const inode* i) { return read_once(i->i_flctx) && __mandatory_lock(i); }

int locks_mandatory_locked(file* filp) {
    file_lock_ctx* ctx = read_once(file_inode(filp)->i_flctx);
    if (!ctx || list_empty(&ctx->flc_posix)) return 0;
    void* owner = current->files;
    int ret = 0;
    spin_lock(&ctx->flc_lock);
    file_lock* fl;
    list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
        // A lock is one's own if either the process's file table or this open file holds it; any
        // other makes the mapping fail with -EAGAIN.
        if (fl->fl_owner != owner && fl->fl_owner != filp) {
            ret = -EAGAIN;
            break;
        }
    }
    spin_unlock(&ctx->flc_lock);
    return ret;
}

namespace {

// The first lock of another owner that the access meets: neither the
// caller's own POSIX locks (its file table's) nor the locks of the open
// file it goes through ever hold back its own I/O.
file_lock* mandatory_blocker(file_lock_ctx* ctx, file_lock* access, file* filp) {
    file_lock* fl;
    list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
        // The access runs in the name of the file table, so locks owned by the open file would
        // look foreign and must be skipped first.
        if (filp && fl->fl_owner == filp) continue;
        if (posix_locks_conflict(access, fl)) return fl;
    }
    return nullptr;
}

}  // namespace

int shared_map_guard::check(file* f) {
    inode* i = file_inode(f);
    if (!(i->i_sb->s_flags & MS_MANDLOCK)) return 0;
    down_read(&mandatory_map_sem);
    // Recorded even if the check below fails, because the semaphore is held either way and the
    // destructor has to release it.
    held_ = true;
    return mandatory_lock(i) ? locks_mandatory_locked(f) : 0;
}

shared_map_guard::~shared_map_guard() {
    if (held_) up_read(&mandatory_map_sem);
}

int locks_mandatory_area(int read_write, inode* i, file* filp, loff_t offset, loff_t count) {
    // An empty access touches no byte and cannot conflict. It would also give an end below its
    // start.
    if (count <= 0) return 0;
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_pid = static_cast<u32>(current_tgid());
    fl.fl_file = filp;
    fl.fl_owner = current->files;
    fl.fl_flags = FL_POSIX | FL_ACCESS;
    fl.fl_type = read_write == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
    fl.fl_start = offset;
    // The limit is compared by subtraction, so an access reaching past the largest offset is cut
    // there instead of wrapping to a negative end.
    fl.fl_end = count > OFFSET_MAX - offset ? OFFSET_MAX : offset + count - 1;
    // Without a file, or with O_NONBLOCK set, a conflict gives -EAGAIN at once instead of a wait.
    bool sleep = filp && !(filp->f_flags & O_NONBLOCK);
    int error = 0;
    for (;;) {
        file_lock_ctx* ctx = read_once(i->i_flctx);
        if (!ctx) break;
        spin_lock(&ctx->flc_lock);
        file_lock* blocker = mandatory_blocker(ctx, &fl, filp);
        if (!blocker) {
            spin_unlock(&ctx->flc_lock);
            break;
        }
        error = -EAGAIN;
        if (sleep) {
            error = -EDEADLK;
            spin_lock(&blocked_lock_lock);
            // An access that waits can close a cycle just as a lock request can, so it is tested
            // and then queued like one, in the same hold of the lock.
            if (!posix_locks_deadlock(&fl, blocker)) {
                error = 0;
                __locks_insert_block(blocker, &fl);
            }
            spin_unlock(&blocked_lock_lock);
        }
        spin_unlock(&ctx->flc_lock);
        if (error) break;
        error = static_cast<int>(wait_event_interruptible(fl.fl_wait, !read_once(fl.fl_next)));
        // Woken: the lock went; look again while the file is still
        // under mandatory locking.
        if (error || !__mandatory_lock(i)) break;
    }
    // The record lives on this stack, so it must be off the blocker's list before the function
    // returns, whichever way the loop ended.
    locks_delete_block(&fl);
    return error;
}

int locks_verify_truncate(inode* i, file* f, loff_t length) {
    if (!mandatory_lock(i)) return 0;
    loff_t size = i_size_read(i);
    // The bytes that change are treated as written. Cutting a file of 1000 bytes to 400 checks 400
    // to 999; growing it to 1500 checks 1000 to 1499. An equal length checks nothing.
    if (length < size) return locks_mandatory_area(FLOCK_VERIFY_WRITE, i, f, length, size - length);
    return locks_mandatory_area(FLOCK_VERIFY_WRITE, i, f, size, length - size);
}

int vfs_test_lock(file* filp, file_lock* fl) {
    // A file system with its own lock operation answers for its files, and the local list is then
    // not consulted here.
    if (filp->f_op->lock) return filp->f_op->lock(filp, F_GETLK, fl);
    posix_test_lock(filp, fl);
    return 0;
}
EXPORT_SYMBOL(vfs_test_lock);

int posix_lock_file(file* filp, file_lock* fl, file_lock* conflock) {
    // May return FILE_LOCK_DEFERRED for a request with FL_SLEEP. The record is then queued and
    // must stay allocated until it is woken or unblocked.
    return __posix_lock_file(file_inode(filp), fl, conflock);
}
EXPORT_SYMBOL(posix_lock_file);

int vfs_lock_file(file* filp, unsigned cmd, file_lock* fl, file_lock* conf) {
    if (filp->f_op->lock) return filp->f_op->lock(filp, static_cast<int>(cmd), fl);
    return posix_lock_file(filp, fl, conf);
}
EXPORT_SYMBOL(vfs_lock_file);

int posix_lock_file_wait(file* filp, file_lock* fl) {
    int error;
    for (;;) {
        error = posix_lock_file(filp, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED) break;
        error = static_cast<int>(wait_event_interruptible(fl->fl_wait, !read_once(fl->fl_next)));
        if (!error) continue;
        // An interrupted request may still be queued behind its blocker, so it is taken off before
        // the caller can reuse or free it.
        locks_delete_block(fl);
        break;
    }
    return error;
}
EXPORT_SYMBOL(posix_lock_file_wait);

int flock_lock_file_wait(file* filp, file_lock* fl) {
    // The same loop as for POSIX locks: being woken only means that the request may be tried
    // again, and a signal ends the wait.
    int error;
    for (;;) {
        error = flock_lock_file(filp, fl);
        if (error != FILE_LOCK_DEFERRED) break;
        error = static_cast<int>(wait_event_interruptible(fl->fl_wait, !read_once(fl->fl_next)));
        if (!error) continue;
        locks_delete_block(fl);
        break;
    }
    return error;
}
EXPORT_SYMBOL(flock_lock_file_wait);

int posix_unblock_lock(file_lock* waiter) {
    int status = 0;
    spin_lock(&blocked_lock_lock);
    // Checked under the lock because a wake-up may run at the same time. Then -ENOENT tells the
    // caller that the wait had already ended and there was nothing to cancel.
    if (waiter->fl_next)
        __locks_delete_block(waiter);
    else
        status = -ENOENT;
    spin_unlock(&blocked_lock_lock);
    return status;
}
EXPORT_SYMBOL(posix_unblock_lock);

int vfs_cancel_lock(file* filp, file_lock* fl) {
    if (filp->f_op->lock) return filp->f_op->lock(filp, F_CANCELLK, fl);
    // Local requests are taken back through posix_unblock_lock, so without a file system operation
    // there is nothing to do here.
    return 0;
}
EXPORT_SYMBOL(vfs_cancel_lock);

int fcntl_getlk(file* filp, unsigned cmd, void* user) {
    user_flock flock;
    if (copy_from_user(&flock, user, sizeof(flock))) return -EFAULT;
    user_flock64 l = widen(flock);
    int error = do_getlk(filp, cmd, &l, true);
    if (error) return error;
    flock.l_type = l.l_type;
    // If the lock could be had, just the type is replaced and the rest of the user's record goes
    // back unchanged.
    if (l.l_type != F_UNLCK) {
        flock.l_whence = l.l_whence;
        flock.l_start = static_cast<s32>(l.l_start);
        flock.l_len = static_cast<s32>(l.l_len);
        flock.l_pid = l.l_pid;
    }
    return copy_to_user(user, &flock, sizeof(flock)) ? -EFAULT : 0;
}

int fcntl_getlk64(file* filp, unsigned cmd, void* user) {
    user_flock64 l;
    if (copy_from_user(&l, user, sizeof(l))) return -EFAULT;
    int error = do_getlk(filp, cmd, &l, false);
    if (error) return error;
    return copy_to_user(user, &l, sizeof(l)) ? -EFAULT : 0;
}

int fcntl_setlk(unsigned fdn, file* filp, unsigned cmd, void* user) {
    user_flock flock;
    if (copy_from_user(&flock, user, sizeof(flock))) return -EFAULT;
    // The widened record is a kernel copy, so changing its type to F_UNLCK in the close race does
    // not reach the user's record.
    user_flock64 l = widen(flock);
    return do_setlk(fdn, filp, cmd, &l);
}

int fcntl_setlk64(unsigned fdn, file* filp, unsigned cmd, void* user) {
    user_flock64 l;
    if (copy_from_user(&l, user, sizeof(l))) return -EFAULT;
    return do_setlk(fdn, filp, cmd, &l);
}

// ---- release on close ----

void locks_remove_posix(file* filp, void* owner) {
    file_lock_ctx* ctx = file_inode(filp)->i_flctx;
    // Most files have no POSIX locks, and the peek at the list spares them the unlock at each
    // close.
    if (!ctx || list_empty(&ctx->flc_posix)) return;
    file_lock lock;
    locks_init_lock(&lock);
    lock.fl_type = F_UNLCK;
    // The unlock covers the whole file for one owner, so it drops all of that owner's locks at
    // once and leaves those of others. FL_CLOSE marks it as coming from a close.
    lock.fl_flags = FL_POSIX | FL_CLOSE;
    lock.fl_start = 0;
    lock.fl_end = OFFSET_MAX;
    lock.fl_owner = owner;
    lock.fl_pid = current_tgid();
    lock.fl_file = filp;
    ignore_result(vfs_lock_file(filp, F_SETLK, &lock, nullptr));
    locks_release_private(&lock);
}

void locks_remove_file(file* filp) {
    file_lock_ctx* ctx = file_inode(filp)->i_flctx;
    if (!ctx) return;
    // Open-file-description locks belong to this open file.
    locks_remove_posix(filp, filp);
    // BSD locks belong to the open file too. They go through the file system's flock operation if
    // it has one, so that a lock it keeps elsewhere is released as well.
    if (!list_empty(&ctx->flc_flock)) {
        file_lock fl;
        locks_init_lock(&fl);
        fl.fl_flags = FL_FLOCK;
        fl.fl_type = F_UNLCK;
        fl.fl_end = OFFSET_MAX;
        fl.fl_owner = filp;
        fl.fl_pid = current_tgid();
        fl.fl_file = filp;
        if (filp->f_op->flock)
            ignore_result(filp->f_op->flock(filp, F_SETLKW, &fl));
        else
            ignore_result(flock_lock_file(filp, &fl));
        locks_release_private(&fl);
    }
    LIST_HEAD(dispose);
    spin_lock(&ctx->flc_lock);
    file_lock *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
        // Leases of this file must not outlive it, since they point to it. The walk keeps its
        // successor because lease_modify takes the entry off the list.
        if (fl->fl_file == filp) ignore_result(lease_modify(fl, F_UNLCK, &dispose));
    }
    spin_unlock(&ctx->flc_lock);
    locks_dispose_list(&dispose);
}

// ---- lease interface ----

int lease_modify(file_lock* fl, int arg, list_link* dispose) {
    if (arg != F_RDLCK && arg != F_WRLCK && arg != F_UNLCK) return -EINVAL;
    fl->fl_type = static_cast<u8>(arg);
    // A full release settles both kinds of break, while a change to a read lease settles only the
    // downgrade, so a pending unlock stays pending.
    if (arg == F_UNLCK) fl->fl_flags &= ~FL_UNLOCK_PENDING;
    if (arg == F_UNLCK || arg == F_RDLCK) fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
    // Openers waiting for this lease are woken on every change and judge for themselves whether it
    // still conflicts.
    locks_wake_up_blocks(fl);
    if (arg == F_UNLCK) {
        file* filp = fl->fl_file;
        // The signal owner was set for the lease, so it goes with it, and the file sends no more
        // break signals.
        f_delown(filp);
        filp->f_owner.signum = 0;
        fl->fl_fasync_fd = -1;
        // Must come last, as fl is freed here when dispose is null. The caller holds flc_lock.
        locks_delete_lock_ctx(fl, dispose);
    }
    return 0;
}
EXPORT_SYMBOL(lease_modify);

int __break_lease(inode* i, unsigned mode, unsigned type) {
    bool want_write = (mode & O_ACCMODE) != O_RDONLY;
    file_lock* new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
    if (IS_ERR(new_fl)) return static_cast<int>(PTR_ERR(new_fl));
    // The opener's record takes the class of lease to break in place of FL_LEASE. It is used for
    // conflict tests and as the waiter, and is not put on the lease list.
    new_fl->fl_flags = type;
    file_lock_ctx* ctx = i->i_flctx;
    if (!ctx) {
        WARN_ON_ONCE(1);
        locks_free_lock(new_fl);
        return 0;
    }
    LIST_HEAD(dispose);
    int error = 0;
    file_lock *fl, *tmp;
    spin_lock(&ctx->flc_lock);
    time_out_leases(i, &dispose);
    if (!any_leases_conflict(i, new_fl)) goto out;
    {
        unsigned long break_time = 0;
        if (lease_break_time > 0) {
            break_time = jiffies + static_cast<unsigned long>(lease_break_time) * HZ;
            // The sum can wrap to exactly 0, which past_time reads as no deadline, so it is moved
            // on by one tick. A lease_break_time of 0 leaves the leases without a deadline on
            // purpose.
            if (break_time == 0) break_time++;
        }
        list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
            if (!leases_conflict(fl, new_fl)) continue;
            if (want_write) {
                // A lease already being given up is not signalled again, and its deadline is not
                // extended by later openers.
                if (fl->fl_flags & FL_UNLOCK_PENDING) continue;
                fl->fl_flags |= FL_UNLOCK_PENDING;
                fl->fl_break_time = break_time;
            } else {
                // A reader is content with a downgrade, so a lease in either kind of break needs
                // nothing more from it. A writer still turns a pending downgrade into a full
                // release.
                if (lease_breaking(fl)) continue;
                fl->fl_flags |= FL_DOWNGRADE_PENDING;
                fl->fl_downgrade_time = break_time;
            }
            if (fl->fl_lmops->lm_break(fl)) locks_delete_lock_ctx(fl, &dispose);
        }
    }
    if (list_empty(&ctx->flc_lease)) goto out;
    // Opening without blocking has still started the break above, so a later try can succeed once
    // the holder has let go.
    if (mode & O_NONBLOCK) {
        error = -EWOULDBLOCK;
        goto out;
    }
    for (;;) {
        fl = list_first_entry(&ctx->flc_lease, file_lock, fl_list);
        unsigned long break_time = fl->fl_break_time;
        if (break_time != 0) break_time -= jiffies;
        if (break_time == 0) break_time++;
        // Queued before flc_lock is dropped, so a release right after it finds this waiter and
        // wakes it.
        locks_insert_block(fl, new_fl);
        spin_unlock(&ctx->flc_lock);
        long left = static_cast<long>(break_time);
        bool interrupted = false;
        DEFINE_WAIT(wait);
        for (;;) {
            // The task state is set before fl_next is tested, so a wake-up arriving between the
            // test and the sleep is not lost.
            prepare_to_wait(&new_fl->fl_wait, &wait, TASK_INTERRUPTIBLE);
            if (!read_once(new_fl->fl_next) || !left) break;
            if (signal_pending(current)) {
                interrupted = true;
                break;
            }
            left = schedule_timeout(left);
        }
        finish_wait(&new_fl->fl_wait, &wait);
        spin_lock(&ctx->flc_lock);
        // After a timeout or a signal the record is still queued. It has to be off the list before
        // the next round queues it again or it is freed.
        locks_delete_block(new_fl);
        if (interrupted) {
            error = -ERESTARTSYS;
            break;
        }
        // The time ran out without an answer from the holder, so overdue leases are now changed or
        // removed by force.
        if (!left) time_out_leases(i, &dispose);
        // Others may have set or changed leases during the wait, so the whole list is tested again
        // before the open may go on.
        if (!any_leases_conflict(i, new_fl)) break;
    }
out:
    spin_unlock(&ctx->flc_lock);
    locks_dispose_list(&dispose);
    locks_free_lock(new_fl);
    return error;
}

// The modification time a file server reports: the present time while a
// write lease is held, since the holder may be changing the file unseen.
void lease_get_mtime(inode* i, timespec* time) {
    bool write_lease = false;
    file_lock_ctx* ctx = i->i_flctx;
    if (ctx && !list_empty(&ctx->flc_lease)) {
        spin_lock(&ctx->flc_lock);
        if (!list_empty(&ctx->flc_lease)) {
            // Looking at the first entry is enough: a write lease is granted only when no other
            // lease exists, so it stands alone on the list.
            const file_lock* fl = list_first_entry(&ctx->flc_lease, file_lock, fl_list);
            write_lease = fl->fl_type == F_WRLCK;
        }
        spin_unlock(&ctx->flc_lock);
    }
    *time = write_lease ? current_fs_time(i->i_sb) : i->i_mtime;
}
EXPORT_SYMBOL(lease_get_mtime);

int fcntl_getlease(file* filp) {
    int type = F_UNLCK;
    file_lock_ctx* ctx = file_inode(filp)->i_flctx;
    // Without a lease on the file the answer is F_UNLCK, as it is when the list holds only leases
    // of other open files.
    if (!ctx || list_empty(&ctx->flc_lease)) return type;
    LIST_HEAD(dispose);
    spin_lock(&ctx->flc_lock);
    time_out_leases(file_inode(filp), &dispose);
    file_lock* fl;
    list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
        if (fl->fl_file != filp) continue;
        // During a break the answer is the type the holder is asked to go down to, not the type it
        // still has.
        if (fl->fl_flags & FL_UNLOCK_PENDING)
            type = F_UNLCK;
        else if (fl->fl_flags & FL_DOWNGRADE_PENDING)
            type = F_RDLCK;
        else
            type = fl->fl_type;
        break;
    }
    spin_unlock(&ctx->flc_lock);
    locks_dispose_list(&dispose);
    return type;
}

int generic_setlease(file* filp, long arg, file_lock** flp, void** priv) {
    inode* i = file_inode(filp);
    // Leases hold up other users' opens, so only the file's owner or a process with the lease
    // capability may set one.
    if (current_fsuid() != i->i_uid && !capable(CAP_LEASE)) return -EACCES;
    if (!S_ISREG(i->i_mode)) return -EINVAL;
    switch (arg) {
    case F_UNLCK:
        // For an unlock priv points to the owner to match and flp is not touched, which is why
        // fcntl_setlease can pass null for it.
        return generic_delete_lease(filp, *priv);
    case F_RDLCK:
    case F_WRLCK:
        // A lease that could not be broken would block conflicting opens for good, so a manager
        // without lm_break is refused.
        if (!(*flp)->fl_lmops->lm_break) {
            WARN_ON_ONCE(1);
            return -ENOLCK;
        }
        return generic_add_lease(filp, arg, flp, priv);
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL(generic_setlease);

// For file systems whose files another machine may open: a lease here
// could not be broken by that open.
int simple_nosetlease(file*, long, file_lock**, void**) { return -EINVAL; }

int vfs_setlease(file* filp, long arg, file_lock** lease, void** priv) {
    if (filp->f_op->setlease) return filp->f_op->setlease(filp, arg, lease, priv);
    return generic_setlease(filp, arg, lease, priv);
}
EXPORT_SYMBOL(vfs_setlease);

int fcntl_setlease(unsigned fdn, file* filp, long arg) {
    if (arg == F_UNLCK) {
        void* owner = filp;
        return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
    }
    file_lock* fl = lease_alloc(filp, arg);
    if (IS_ERR(fl)) return static_cast<int>(PTR_ERR(fl));
    // The break signal names this descriptor, so it must be set before the lease becomes visible
    // on the list.
    fl->fl_fasync_fd = static_cast<int>(fdn);
    void* priv = nullptr;
    int error = vfs_setlease(filp, arg, &fl, &priv);
    // The pointer is still set if the call failed or changed an existing lease. A newly added
    // lease has been cleared from it and belongs to the list.
    if (fl) locks_free_lock(fl);
    return error;
}

extern "C" long sys_flock(unsigned int fdn, unsigned int cmd) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    bool can_sleep = !(cmd & LOCK_NB);
    // The flag is removed first so that the command can be compared as a plain value.
    cmd &= ~LOCK_NB;
    bool unlock = cmd == LOCK_UN;
    long error = -EINVAL;
    file_lock* lock = nullptr;
    int type;
    if (cmd & LOCK_MAND)
        type = static_cast<int>(cmd & (LOCK_MAND | LOCK_READ | LOCK_WRITE));
    else if (cmd == LOCK_SH)
        type = F_RDLCK;
    else if (cmd == LOCK_EX)
        type = F_WRLCK;
    else if (cmd == LOCK_UN)
        type = F_UNLCK;
    else
        goto out;
    error = -EBADF;
    // Any access mode will do for a BSD lock, unlike a POSIX lock, but the file must be open for
    // reading or writing. An unlock is let through regardless.
    if (!unlock && !(cmd & LOCK_MAND) && !(f.f->f_mode & (FMODE_READ | FMODE_WRITE))) goto out;
    error = -ENOMEM;
    lock = locks_alloc_lock();
    if (!lock) goto out;
    lock->fl_file = f.f;
    lock->fl_owner = f.f;
    lock->fl_pid = current_tgid();
    lock->fl_flags = FL_FLOCK;
    lock->fl_type = static_cast<u8>(type);
    lock->fl_end = OFFSET_MAX;
    if (can_sleep) lock->fl_flags |= FL_SLEEP;
    if (f.f->f_op->flock)
        error = f.f->f_op->flock(f.f, can_sleep ? F_SETLKW : F_SETLK, lock);
    else
        error = flock_lock_file_wait(f.f, lock);
    // A grant has put a copy on the list, so the request is freed here whatever the outcome.
    locks_free_lock(lock);
out:
    fdput(f);
    return error;
}
