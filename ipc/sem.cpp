// System V semaphores. A list of operations applies atomically or not at
// all; sleeping requests wait in first-come order on their semaphore's
// lists (one operation) or on the set's lists (several), and are retried
// whenever values they depend on change. Every request takes the set's
// lock; the per-semaphore lists keep retries to the semaphores that moved.
#include <asm/barrier.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ipc.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktime.h>
#include <ulvek/list.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/sem.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "util.h"

// The undo adjustments of one task, or of several tasks that share them through CLONE_SYSVSEM.
// refcnt counts the sharers: get_undo_list starts it at 1, copy_semundo raises it, and exit_sem
// applies and frees the list when the last sharer leaves. Where both locks are needed, the set's
// lock is taken first and this lock inside it.
struct sysv_undo_list {
    atomic_t refcnt;
    spinlock lock;  // guards: list_proc
    list_link list_proc;
};

namespace {

constexpr int GETPID = 11;
constexpr int GETVAL = 12;
constexpr int GETALL = 13;
constexpr int GETNCNT = 14;
constexpr int GETZCNT = 15;
constexpr int SETVAL = 16;
constexpr int SETALL = 17;
constexpr int SEM_STAT = 18;
constexpr int SEM_INFO = 19;
constexpr short SEM_UNDO = 0x1000;
constexpr int SEMMAP = 1024000000;
constexpr int SEMMNU = 1024000000;
constexpr int SEMUME = 500;
constexpr int SEMUSZ = 20;
constexpr int SEMOPM_FAST = 64;
constexpr int SEMMSL_FAST = 256;
// Status of a request that has its result but whose waker has not finished with it. It is
// positive, so it cannot be mistaken for a final status, which is 0 or a negative error.
constexpr int IN_WAKEUP = 1;

struct sembuf {
    u16 sem_num;
    s16 sem_op;
    s16 sem_flg;
};
// User memory is copied straight into arrays of this type, so the three 16-bit fields must stay
// free of padding.
static_assert(sizeof(sembuf) == 6);

// The alignment rounds the size up to 64 bytes, so neighbouring semaphores in the array do not
// share a 64-byte block.
struct alignas(64) sysv_sem {
    int semval;
    int sempid;
    // Sleeping single operations that change the value. Empty while complex_count is nonzero,
    // because merge_queues has then moved them to the set's list.
    list_link pending_alter;
    // Sleeping single operations that wait for zero. Unlike pending_alter, this list is not moved
    // when complex requests arrive, since these requests change no value and their order against
    // the others does not matter.
    list_link pending_const;
    u32 sem_otime;
};

// One allocation holds this header and, directly behind it, the array that sems points to. Values,
// queues and the undo list are changed under the lock in sem_perm; lookups without that lock rely
// on a read section or a reference to keep the memory.
struct sysv_sem_set {
    alignas(64) ipc_perm_header sem_perm;
    u32 sem_ctime;
    sysv_sem* sems;
    // Requests that change values: those with several operations and, as long as complex_count is
    // nonzero, the single ones too, so that both kinds share one arrival order.
    list_link pending_alter;
    list_link pending_const;
    list_link list_id;  // undo entries for this set
    int sem_nsems;
    // Number of sleeping requests with more than one operation, whether they alter or just wait
    // for zero. It decides where single altering requests queue, so each link and unlink of such a
    // request must adjust it.
    int complex_count;
};

// What one undo list owes one set. The entry hangs on two lists with different locks, and both
// links must be undone before it is freed. semid becomes -1 when the set is removed, which tells a
// task still holding the pointer that the entry is dead.
struct sysv_undo_entry {
    list_link list_proc;  // guards: ulp->lock
    rcu_callback rcu;
    sysv_undo_list* ulp;
    list_link list_id;  // guards: the set's lock
    int semid;
    // One adjustment per semaphore, stored in the same allocation right after the entry.
    s16* semadj;
};

// A semop call in progress. It lives on the stack of the calling task, so a waker must not touch
// it once a final status is stored: the sleeper may already have returned.
struct sem_request {
    list_link list;
    task_struct* sleeper;
    sysv_undo_entry* undo;
    // The caller's tgid while the request waits; wake_up_sem_queue_prepare overwrites it with the
    // result.
    int pid;
    // Read by the sleeper without the lock, hence volatile. It holds -EINTR while queued, then
    // IN_WAKEUP, then the result.
    volatile int status;
    sembuf* sops;
    // The operation that stopped the latest attempt, refreshed on each retry; check_qop uses it to
    // decide which semaphore the request counts for.
    sembuf* blocking;
    int nsops;
    bool alter;
};

ipc_id_table& sem_ids(ipc_ns* ns) { return ns->ids[IPC_SEM_IDS]; }
int& sc_semmsl(ipc_ns* ns) { return ns->sem_ctls[0]; }
int& sc_semmns(ipc_ns* ns) { return ns->sem_ctls[1]; }
int& sc_semopm(ipc_ns* ns) { return ns->sem_ctls[2]; }
int& sc_semmni(ipc_ns* ns) { return ns->sem_ctls[3]; }

sysv_sem_set* sma_of(ipc_perm_header* p) { return container_of(p, sysv_sem_set, sem_perm); }

sysv_sem_set* sem_obtain_object_check(ipc_ns* ns, int id) {
    ipc_perm_header* p = ipc_obtain_object_check(&sem_ids(ns), id);
    // An error pointer is handed on unchanged, so callers test the result with IS_ERR before using
    // it as a set.
    if (IS_ERR(p)) return reinterpret_cast<sysv_sem_set*>(p);
    return sma_of(p);
}

void sem_rcu_free(rcu_callback* head) { ipc_rcu_free(head); }

// Pending requests of a set go back to their semaphores once no complex
// request is queued.
void unmerge_queues(sysv_sem_set* sma) {
    // While a complex request sleeps, the single ones must stay on the set's list to keep their
    // place in line. At zero, the list holds requests of one operation, so sops[0] names the
    // semaphore to return to.
    if (sma->complex_count) return;
    sem_request *q, *tq;
    list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
        sysv_sem* curr = &sma->sems[q->sops[0].sem_num];
        list_del(&q->list);
        list_add_tail(&q->list, &curr->pending_alter);
    }
}

// Called just before the first complex request is queued. Splicing at the tail keeps the order
// within each semaphore, and the waiters already present stay ahead of the newcomer.
void merge_queues(sysv_sem_set* sma) {
    for (int i = 0; i < sma->sem_nsems; i++) list_splice_tail_init(&sma->sems[i].pending_alter, &sma->pending_alter);
}

void sem_lock(sysv_sem_set* sma) { ipc_lock_object(&sma->sem_perm); }
void sem_unlock(sysv_sem_set* sma) {
    // Doing this at release, still under the lock, means that whoever takes the lock next finds
    // the set's pending_alter empty whenever complex_count is 0. do_smart_update depends on that
    // to choose which lists to scan.
    unmerge_queues(sma);
    ipc_unlock_object(&sma->sem_perm);
}

int newary(ipc_ns* ns, ipc_create_params* params) {
    int nsems = params->u.nsems;
    // sys_semget lets a count of 0 through because it is valid when opening an existing set;
    // creating one needs at least one semaphore.
    if (!nsems) return -EINVAL;
    if (ns->used_sems + nsems > sc_semmns(ns)) return -ENOSPC;
    // Header and array share one block. For 3 semaphores, 3 * 64 = 192 bytes follow the header,
    // whose size is itself a multiple of 64, so the array is as well aligned as the block's start.
    size_t size = sizeof(sysv_sem_set) + nsems * sizeof(sysv_sem);
    auto* sma = static_cast<sysv_sem_set*>(ipc_rcu_alloc(static_cast<int>(size)));
    if (!sma) return -ENOMEM;
    memset(sma, 0, size);
    sma->sem_perm.mode = static_cast<u16>(params->flg & 0777);
    sma->sem_perm.key = params->key;
    sma->sems = reinterpret_cast<sysv_sem*>(sma + 1);
    for (int i = 0; i < nsems; i++) {
        INIT_LIST_HEAD(&sma->sems[i].pending_alter);
        INIT_LIST_HEAD(&sma->sems[i].pending_const);
    }
    sma->complex_count = 0;
    INIT_LIST_HEAD(&sma->pending_alter);
    INIT_LIST_HEAD(&sma->pending_const);
    INIT_LIST_HEAD(&sma->list_id);
    sma->sem_nsems = nsems;
    sma->sem_ctime = ipc_now();
    // The set can be found by others from here on, so its lists and fields must be complete before
    // this call.
    int id = ipc_addid(&sem_ids(ns), &sma->sem_perm, sc_semmni(ns));
    if (id < 0) {
        ipc_rcu_putref(sma, sem_rcu_free);
        return id;
    }
    // Charged only after the id was obtained, so the failure path above has nothing to give back.
    // freeary subtracts the same number.
    ns->used_sems += nsems;
    ipc_unlock(&sma->sem_perm);
    return sma->sem_perm.id;
}

int sem_security(ipc_perm_header*, int) { return 0; }

// For a key that already exists: asking for more semaphores than the set has fails, while asking
// for fewer, or 0, succeeds.
int sem_more_checks(ipc_perm_header* ipcp, ipc_create_params* params) {
    return sma_of(ipcp)->sem_nsems < params->u.nsems ? -EINVAL : 0;
}

constexpr ipc_kind_ops sem_ops = {newary, sem_security, sem_more_checks};

// Tries the request under the lock: 0 done, 1 must sleep, or an error;
// nothing changes unless it succeeds.
int perform_atomic_semop(sysv_sem_set* sma, sem_request* q) {
    sembuf* sops = q->sops;
    int nsops = q->nsops;
    sysv_undo_entry* un = q->undo;
    sembuf* sop;
    int result;
    for (sop = sops; sop < sops + nsops; sop++) {
        sysv_sem* curr = &sma->sems[sop->sem_num];
        int sem_op = sop->sem_op;
        result = curr->semval;
        // An operation of 0 waits for the value to be zero; if it already is, the code below
        // stores the same value again and goes on.
        if (!sem_op && result) goto would_block;
        result += sem_op;
        if (result < 0) goto would_block;
        if (result > SEMVMX) goto out_of_range;
        if (sop->sem_flg & SEM_UNDO) {
            // The adjustment runs opposite to the operation: taking 2 from a semaphore with
            // adjustment 0 records +2, which exit_sem later adds back. It is checked before it is
            // stored, so an operation refused here leaves nothing to roll back.
            int undo = un->semadj[sop->sem_num] - sem_op;
            if (undo < -SEMAEM - 1 || undo > SEMAEM) goto out_of_range;
            un->semadj[sop->sem_num] = static_cast<s16>(undo);
        }
        curr->semval = result;
    }
    // Reached only when the whole list has passed, so an attempt that failed or must sleep leaves
    // sempid alone.
    for (sop--; sop >= sops; sop--) sma->sems[sop->sem_num].sempid = q->pid;
    return 0;
out_of_range:
    result = -ERANGE;
    goto undo;
would_block:
    q->blocking = sop;
    // The flag of the blocking operation alone decides; IPC_NOWAIT on another operation in the
    // list does not stop the request from sleeping.
    result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
    // Starts one before the operation that failed, since that one stored neither a value nor an
    // adjustment.
    for (sop--; sop >= sops; sop--) {
        int sem_op = sop->sem_op;
        sma->sems[sop->sem_num].semval -= sem_op;
        if (sop->sem_flg & SEM_UNDO) un->semadj[sop->sem_num] = static_cast<s16>(un->semadj[sop->sem_num] + sem_op);
    }
    return result;
}

// Completed requests are collected under the lock and woken after it.
void wake_up_sem_queue_prepare(list_link* pt, sem_request* q, int error) {
    q->status = IN_WAKEUP;
    q->pid = error;
    list_add_tail(&q->list, pt);
}

void wake_up_sem_queue_do(list_link* pt) {
    sem_request *q, *t;
    // The safe form is needed because q may vanish as soon as its status is written. The next
    // request is still at IN_WAKEUP, so the saved pointer stays good.
    list_for_each_entry_safe(q, t, pt, list) {
        wake_up_process(q->sleeper);
        // The wakeup must come before the status: once the status is visible, the sleeper may
        // return and q->sleeper could no longer be read. The barrier keeps other processors from
        // seeing the two in reverse.
        smp_wmb();
        q->status = q->pid;
    }
}

void unlink_queue(sysv_sem_set* sma, sem_request* q) {
    list_del(&q->list);
    if (q->nsops > 1) sma->complex_count--;
}

// Whether an altering request that just succeeded can have opened the way for one skipped earlier.
// A lone operation that had to sleep was a decrease, so it cannot help other decreases: with value
// 1 and waiters -2 and -1, the second runs, the value drops to 0 and -2 is no nearer. With several
// operations, values may have risen, so the scan starts over.
bool check_restart(sysv_sem_set* sma, sem_request* q) { return !list_empty(&sma->pending_alter) || q->nsops > 1; }

// Retries the zero-waiters of one semaphore, or the complex ones of the set when semnum is -1. One
// pass is enough, because these requests change no value and so cannot unblock each other. The
// return value says whether one succeeded, not whether one was woken with an error.
int wake_const_ops(sysv_sem_set* sma, int semnum, list_link* pt) {
    list_link* pending_list = semnum == -1 ? &sma->pending_const : &sma->sems[semnum].pending_const;
    int semop_completed = 0;
    sem_request *q, *tmp;
    list_for_each_entry_safe(q, tmp, pending_list, list) {
        int error = perform_atomic_semop(sma, q);
        if (error <= 0) {
            unlink_queue(sma, q);
            wake_up_sem_queue_prepare(pt, q, error);
            if (error == 0) semop_completed = 1;
        }
    }
    return semop_completed;
}

// Retries zero-waiters after a change. With sops, just the semaphores named there are looked at; a
// null sops means that any value may have changed.
int do_smart_wakeup_zero(sysv_sem_set* sma, sembuf* sops, int nsops, list_link* pt) {
    int semop_completed = 0;
    bool got_zero = false;
    if (sops) {
        for (int i = 0; i < nsops; i++) {
            int num = sops[i].sem_num;
            if (sma->sems[num].semval == 0) {
                got_zero = true;
                semop_completed |= wake_const_ops(sma, num, pt);
            }
        }
    } else {
        for (int i = 0; i < sma->sem_nsems; i++) {
            if (sma->sems[i].semval == 0) {
                got_zero = true;
                semop_completed |= wake_const_ops(sma, i, pt);
            }
        }
    }
    // A complex zero-waiter can only become ready if some semaphore it names reached 0, so the
    // set's list is skipped when none of those checked is at 0.
    if (got_zero) semop_completed |= wake_const_ops(sma, -1, pt);
    return semop_completed;
}

// Retries altering requests in arrival order, on one semaphore's list or on the set's when semnum
// is -1. Those that still block keep their place; those that succeed or fail are unlinked and put
// on pt.
int update_queue(sysv_sem_set* sma, int semnum, list_link* pt) {
    list_link* pending_list = semnum == -1 ? &sma->pending_alter : &sma->sems[semnum].pending_alter;
    int semop_completed = 0;
again:
    for (list_link* walk = pending_list->next; walk != pending_list;) {
        sem_request* q = container_of(walk, sem_request, list);
        // Step on before q is unlinked, as its list link is then reused for pt.
        walk = walk->next;
        // Nothing on a semaphore's own list can pass while it is at 0.
        if (semnum != -1 && sma->sems[semnum].semval == 0) break;
        int error = perform_atomic_semop(sma, q);
        if (error > 0) continue;
        unlink_queue(sma, q);
        bool restart = false;
        if (!error) {
            semop_completed = 1;
            // Done at once rather than after the scan: a value that this request brought to 0
            // could be raised again by the next altering request, and the zero-waiters would miss
            // it.
            do_smart_wakeup_zero(sma, q->sops, q->nsops, pt);
            restart = check_restart(sma, q);
        }
        wake_up_sem_queue_prepare(pt, q, error);
        if (restart) goto again;
    }
    return semop_completed;
}

void set_semotime(sysv_sem_set* sma, sembuf* sops) {
    // The time goes to a single semaphore, the first one named or number 0; get_semotime takes the
    // maximum over the set.
    sma->sems[sops ? sops[0].sem_num : 0].sem_otime = ipc_now();
}

// Run under the lock after values changed; the caller passes pt to wake_up_sem_queue_do once the
// lock is released. otime is 1 when the caller itself completed an operation, and 0 for SETVAL and
// SETALL, which then move the time only if a sleeper succeeded.
void do_smart_update(sysv_sem_set* sma, sembuf* sops, int nsops, int otime, list_link* pt) {
    otime |= do_smart_wakeup_zero(sma, sops, nsops, pt);
    // If the set's list has entries, the altering waiters are all on it and the semaphores' own
    // lists are empty, so one scan covers them.
    if (!list_empty(&sma->pending_alter)) {
        otime |= update_queue(sma, -1, pt);
    } else if (!sops) {
        for (int i = 0; i < sma->sem_nsems; i++) otime |= update_queue(sma, i, pt);
    } else {
        // Only increases can let an altering request through.
        for (int i = 0; i < nsops; i++)
            if (sops[i].sem_op > 0) otime |= update_queue(sma, sops[i].sem_num, pt);
    }
    if (otime) set_semotime(sma, sops);
}

int check_qop(sem_request* q, int semnum, bool count_zero) {
    sembuf* sop = q->blocking;
    static bool told;
    // Only a request on several semaphores is counted differently from the
    // old rule (counted on every semaphore it names).
    if (q->nsops > 1 && !told) {
        told = true;
        printk(KERN_INFO "semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
                         "The task %s (%d) triggered the difference, watch for misbehavior.\n",
               current->comm, current->pid);
    }
    // A request counts only for the semaphore it is stuck on. If it takes 1 from semaphore 0,
    // which has 1, and 1 from semaphore 1, which has 0, GETNCNT reports it for semaphore 1 and not
    // for 0.
    if (sop->sem_num != semnum) return 0;
    if (count_zero && sop->sem_op == 0) return 1;
    if (!count_zero && sop->sem_op < 0) return 1;
    return 0;
}

int count_semcnt(sysv_sem_set* sma, int semnum, bool count_zero) {
    int semcnt = 0;
    sem_request* q;
    list_link* l = count_zero ? &sma->sems[semnum].pending_const : &sma->sems[semnum].pending_alter;
    // Requests on a semaphore's own list wait for that semaphore by construction, so they are
    // counted without a look at blocking.
    list_for_each_entry(q, l, list) semcnt++;
    list_for_each_entry(q, &sma->pending_alter, list) semcnt += check_qop(q, semnum, count_zero);
    // Complex requests that only wait for zero are on a list of their own and can never count
    // towards GETNCNT.
    if (count_zero)
        list_for_each_entry(q, &sma->pending_const, list) semcnt += check_qop(q, semnum, count_zero);
    return semcnt;
}

void fail_all(sysv_sem_set* sma, list_link* l, list_link* tasks) {
    sem_request *q, *tq;
    list_for_each_entry_safe(q, tq, l, list) {
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(tasks, q, -EIDRM);
    }
}

// Removal: called with the set locked inside a read section; returns with
// both released.
void freeary(ipc_ns* ns, ipc_perm_header* ipcp) {
    sysv_sem_set* sma = sma_of(ipcp);
    sysv_undo_entry *un, *tu;
    // Cuts the ties to the tasks' undo lists first, so that exit_sem no longer finds entries for
    // this set. The marker and the unlinking share one ulp->lock section, so nobody sees a dead
    // entry on list_proc under that lock.
    list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
        list_del(&un->list_id);
        spin_lock(&un->ulp->lock);
        un->semid = -1;
        list_del(&un->list_proc);
        spin_unlock(&un->ulp->lock);
        // A task may have the pointer from find_alloc_undo and be waiting for the set's lock
        // inside its read section; the delayed free lets it still read semid and see -1.
        kfree_rcu(un, rcu);
    }
    LIST_HEAD(tasks);
    fail_all(sma, &sma->pending_const, &tasks);
    fail_all(sma, &sma->pending_alter, &tasks);
    for (int i = 0; i < sma->sem_nsems; i++) {
        fail_all(sma, &sma->sems[i].pending_const, &tasks);
        fail_all(sma, &sma->sems[i].pending_alter, &tasks);
    }
    // Happens before the lock is dropped, so tasks that looked the set up earlier and wait for the
    // lock notice the removal when they recheck with ipc_valid_object.
    ipc_rmid(&sem_ids(ns), &sma->sem_perm);
    sem_unlock(sma);
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
    // The set is still read here after the unlock, so the reference must be dropped last.
    // semctl_down holds the table's rwsem for writing, which guards this count against the
    // SEM_INFO reader.
    ns->used_sems -= sma->sem_nsems;
    ipc_rcu_putref(sma, sem_rcu_free);
}

u32 get_semotime(sysv_sem_set* sma) {
    u32 res = sma->sems[0].sem_otime;
    for (int i = 1; i < sma->sem_nsems; i++)
        if (sma->sems[i].sem_otime > res) res = sma->sems[i].sem_otime;
    return res;
}

struct semid64_ds {
    ipc64_perm sem_perm;
    u32 sem_otime, sem_ctime, sem_nsems;
    u32 __unused1, __unused2;
};
static_assert(sizeof(semid64_ds) == 56);

struct semid_ds {
    ipc_perm sem_perm;
    u32 sem_otime, sem_ctime;
    u32 sem_base, sem_pending, sem_pending_last, undo;
    u16 sem_nsems;
    u16 __pad;
};
static_assert(sizeof(semid_ds) == 56 && __builtin_offsetof(semid_ds, sem_nsems) == 52);

struct seminfo {
    int semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo) == 40);

int copy_semid_to_user(void* buf, semid64_ds* in, int version) {
    if (version == IPC_64) return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    // Zeroed first, so that the fields not filled in below, and the padding, do not carry stack
    // contents to user space.
    semid_ds out = {};
    ipc64_perm_to_ipc_perm(&in->sem_perm, &out.sem_perm);
    out.sem_otime = in->sem_otime;
    out.sem_ctime = in->sem_ctime;
    out.sem_nsems = static_cast<u16>(in->sem_nsems);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

int copy_semid_from_user(semid64_ds* out, void* buf, int version) {
    if (version == IPC_64) return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    semid_ds tbuf;
    if (copy_from_user(&tbuf, buf, sizeof(tbuf))) return -EFAULT;
    // The old layout supplies just owner, group and mode; the caller passes a zeroed structure, so
    // the rest stays 0.
    out->sem_perm.uid = tbuf.sem_perm.uid;
    out->sem_perm.gid = tbuf.sem_perm.gid;
    out->sem_perm.mode = tbuf.sem_perm.mode;
    return 0;
}

// Queries that do not take the set's lock. IPC_STAT and SEM_STAT read under a read section, so the
// set stays in memory but its times may change while they are collected.
long semctl_nolock(ipc_ns* ns, int semid, int cmd, int version, void* p) {
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO: {
        seminfo info = {};
        info.semmni = sc_semmni(ns);
        info.semmns = sc_semmns(ns);
        info.semmsl = sc_semmsl(ns);
        info.semopm = sc_semopm(ns);
        info.semvmx = SEMVMX;
        info.semmnu = SEMMNU;
        info.semmap = SEMMAP;
        info.semume = SEMUME;
        down_read(&sem_ids(ns).rwsem);
        // SEM_INFO uses the same structure but puts the current number of sets and of semaphores
        // in two fields that hold fixed limits for IPC_INFO.
        if (cmd == SEM_INFO) {
            info.semusz = sem_ids(ns).in_use;
            info.semaem = ns->used_sems;
        } else {
            info.semusz = SEMUSZ;
            info.semaem = SEMAEM;
        }
        int max_id = ipc_get_maxid(&sem_ids(ns));
        up_read(&sem_ids(ns).rwsem);
        if (copy_to_user(p, &info, sizeof(info))) return -EFAULT;
        // A negative maximum, as for an empty table, is reported as 0 so that it does not look
        // like an error.
        return max_id < 0 ? 0 : max_id;
    }
    case IPC_STAT:
    case SEM_STAT: {
        semid64_ds tbuf = {};
        rcu_read_lock();
        ipc_perm_header* ipcp = cmd == SEM_STAT ? ipc_obtain_object(&sem_ids(ns), semid)
                                                : ipc_obtain_object_check(&sem_ids(ns), semid);
        if (IS_ERR(ipcp)) {
            rcu_read_unlock();
            return PTR_ERR(ipcp);
        }
        if (ipcperms(ns, ipcp, 0444)) {
            rcu_read_unlock();
            return -EACCES;
        }
        sysv_sem_set* sma = sma_of(ipcp);
        kernel_to_ipc64_perm(ipcp, &tbuf.sem_perm);
        tbuf.sem_otime = get_semotime(sma);
        tbuf.sem_ctime = sma->sem_ctime;
        tbuf.sem_nsems = static_cast<u32>(sma->sem_nsems);
        // SEM_STAT returns the set's id to the caller, IPC_STAT plain 0. It is read before the
        // read section ends, as ipcp may be gone afterwards.
        int id = cmd == SEM_STAT ? ipcp->id : 0;
        rcu_read_unlock();
        // Copying to user space can fault and sleep, so it works from the local snapshot after the
        // read section.
        if (copy_semid_to_user(p, &tbuf, version)) return -EFAULT;
        return id;
    }
    }
    return -EINVAL;
}

long semctl_setval(ipc_ns* ns, int semid, int semnum, unsigned long arg) {
    int val = static_cast<int>(arg);
    if (val > SEMVMX || val < 0) return -ERANGE;
    rcu_read_lock();
    sysv_sem_set* sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    if (semnum < 0 || semnum >= sma->sem_nsems) {
        rcu_read_unlock();
        return -EINVAL;
    }
    if (ipcperms(ns, &sma->sem_perm, 0222)) {
        rcu_read_unlock();
        return -EACCES;
    }
    sem_lock(sma);
    // The set may have been removed between the lookup and taking the lock; the read section
    // preserves its memory, not its validity.
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma);
        rcu_read_unlock();
        return -EIDRM;
    }
    sysv_undo_entry* un;
    // An explicit value cancels what tasks had recorded for this semaphore; otherwise a later exit
    // would apply an adjustment that belongs to the old value.
    list_for_each_entry(un, &sma->list_id, list_id) un->semadj[semnum] = 0;
    sysv_sem* curr = &sma->sems[semnum];
    curr->semval = val;
    curr->sempid = current->tgid;
    sma->sem_ctime = ipc_now();
    LIST_HEAD(tasks);
    // No operation list describes this change, so a null sops makes every semaphore be checked.
    do_smart_update(sma, nullptr, 0, 0, &tasks);
    sem_unlock(sma);
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
    return 0;
}

// Handles the whole-array commands, which leave from inside the first switch, and the
// single-semaphore queries, which fall through to the second. Arrays of up to SEMMSL_FAST values
// use the stack buffer, 256 * 2 = 512 bytes, and larger ones an allocation.
long semctl_main(ipc_ns* ns, int semid, int semnum, int cmd, void* p) {
    u16 fast_sem_io[SEMMSL_FAST];
    u16* sem_io = fast_sem_io;
    LIST_HEAD(tasks);
    long err;
    rcu_read_lock();
    sysv_sem_set* sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    int nsems = sma->sem_nsems;
    err = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, cmd == SETALL ? 0222 : 0444)) goto out_rcu_wakeup;
    switch (cmd) {
    case GETALL: {
        sem_lock(sma);
        if (!ipc_valid_object(&sma->sem_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        if (nsems > SEMMSL_FAST) {
            // The allocation may sleep, so lock and read section are both given up. The reference
            // keeps the set's memory meanwhile, though not its validity, which is checked again
            // after relocking.
            if (!ipc_rcu_getref(sma)) {
                err = -EIDRM;
                goto out_unlock;
            }
            sem_unlock(sma);
            rcu_read_unlock();
            sem_io = static_cast<u16*>(ipc_alloc(static_cast<int>(sizeof(u16) * nsems)));
            if (!sem_io) {
                ipc_rcu_putref(sma, sem_rcu_free);
                return -ENOMEM;
            }
            rcu_read_lock();
            sem_lock(sma);
            // The new read section now protects the memory, so the reference can go even if it
            // turns out to be the last.
            ipc_rcu_putref(sma, sem_rcu_free);
            if (!ipc_valid_object(&sma->sem_perm)) {
                err = -EIDRM;
                goto out_unlock;
            }
        }
        // Values are gathered under the lock, so the caller gets one consistent moment; the copy
        // to user space follows after the unlock.
        for (int i = 0; i < sma->sem_nsems; i++) sem_io[i] = static_cast<u16>(sma->sems[i].semval);
        sem_unlock(sma);
        rcu_read_unlock();
        err = copy_to_user(p, sem_io, nsems * sizeof(u16)) ? -EFAULT : 0;
        goto out_free;
    }
    case SETALL: {
        // Taken before the read section ends, since both the allocation and the copy from user
        // space may sleep.
        if (!ipc_rcu_getref(sma)) {
            err = -EIDRM;
            goto out_rcu_wakeup;
        }
        rcu_read_unlock();
        if (nsems > SEMMSL_FAST) {
            sem_io = static_cast<u16*>(ipc_alloc(static_cast<int>(sizeof(u16) * nsems)));
            if (!sem_io) {
                ipc_rcu_putref(sma, sem_rcu_free);
                return -ENOMEM;
            }
        }
        if (copy_from_user(sem_io, p, nsems * sizeof(u16))) {
            ipc_rcu_putref(sma, sem_rcu_free);
            err = -EFAULT;
            goto out_free;
        }
        for (int i = 0; i < nsems; i++) {
            // The values are unsigned, so only the upper bound needs a test. Checking the whole
            // array before the lock is taken means a bad value leaves the set untouched.
            if (sem_io[i] > SEMVMX) {
                ipc_rcu_putref(sma, sem_rcu_free);
                err = -ERANGE;
                goto out_free;
            }
        }
        rcu_read_lock();
        sem_lock(sma);
        ipc_rcu_putref(sma, sem_rcu_free);
        if (!ipc_valid_object(&sma->sem_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        for (int i = 0; i < nsems; i++) {
            sma->sems[i].semval = sem_io[i];
            sma->sems[i].sempid = current->tgid;
        }
        sysv_undo_entry* un;
        list_for_each_entry(un, &sma->list_id, list_id) memset(un->semadj, 0, nsems * sizeof(s16));
        sma->sem_ctime = ipc_now();
        do_smart_update(sma, nullptr, 0, 0, &tasks);
        err = 0;
        goto out_unlock;
    }
    }
    // GETVAL, GETPID, GETNCNT, GETZCNT: one semaphore.
    err = -EINVAL;
    if (semnum < 0 || semnum >= nsems) goto out_rcu_wakeup;
    sem_lock(sma);
    if (!ipc_valid_object(&sma->sem_perm)) {
        err = -EIDRM;
        goto out_unlock;
    }
    switch (cmd) {
    case GETVAL:
        err = sma->sems[semnum].semval;
        break;
    case GETPID:
        err = sma->sems[semnum].sempid;
        break;
    case GETNCNT:
        err = count_semcnt(sma, semnum, false);
        break;
    case GETZCNT:
        err = count_semcnt(sma, semnum, true);
        break;
    }
// The labels unwind in order: lock, read section, wakeups, buffer. Only SETALL puts anything on
// tasks; for the others the wakeup loop finds it empty.
out_unlock:
    sem_unlock(sma);
out_rcu_wakeup:
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
out_free:
    if (sem_io != fast_sem_io) ipc_free(sem_io, static_cast<int>(sizeof(u16) * nsems));
    return err;
}

long semctl_down(ipc_ns* ns, int semid, int cmd, int version, void* p) {
    semid64_ds semid64 = {};
    // Read before any lock is taken, as the copy may sleep.
    if (cmd == IPC_SET && copy_semid_from_user(&semid64, p, version)) return -EFAULT;
    // Held for writing across the lookup and the change, so removals and permission updates in
    // this table exclude each other.
    down_write(&sem_ids(ns).rwsem);
    rcu_read_lock();
    long err;
    ipc_perm_header* ipcp = ipcctl_pre_down_nolock(ns, &sem_ids(ns), semid, cmd, &semid64.sem_perm, 0);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_unlock1;
    }
    {
        sysv_sem_set* sma = sma_of(ipcp);
        switch (cmd) {
        case IPC_RMID:
            sem_lock(sma);
            freeary(ns, ipcp);  // releases the lock and the read section
            err = 0;
            goto out_up;
        case IPC_SET:
            sem_lock(sma);
            err = ipc_update_perm(&semid64.sem_perm, ipcp);
            if (!err) sma->sem_ctime = ipc_now();
            sem_unlock(sma);
            goto out_unlock1;
        default:
            err = -EINVAL;
            goto out_unlock1;
        }
    }
out_unlock1:
    rcu_read_unlock();
out_up:
    up_write(&sem_ids(ns).rwsem);
    return err;
}

// Creates the list on first use. It works on current, so the pointer in the task needs no lock;
// the list itself may be shared and does.
int get_undo_list(sysv_undo_list** ulp) {
    sysv_undo_list* undo_list = current->sysvsem_undo;
    if (!undo_list) {
        undo_list = static_cast<sysv_undo_list*>(kzalloc(sizeof(sysv_undo_list), GFP_KERNEL));
        if (!undo_list) return -ENOMEM;
        spin_lock_init(&undo_list->lock);
        atomic_set(&undo_list->refcnt, 1);
        INIT_LIST_HEAD(&undo_list->list_proc);
        current->sysvsem_undo = undo_list;
    }
    *ulp = undo_list;
    return 0;
}

// The entry for semid, moved to the head of the list; ulp->lock held.
sysv_undo_entry* lookup_undo(sysv_undo_list* ulp, int semid) {
    sysv_undo_entry* un;
    list_for_each_entry(un, &ulp->list_proc, list_proc) {
        if (un->semid == semid) {
            list_del(&un->list_proc);
            list_add(&un->list_proc, &ulp->list_proc);
            return un;
        }
    }
    return nullptr;
}

// The caller's undo entry for semid, made if needed. On success the caller
// is inside a read section, which keeps the entry alive against a removal.
sysv_undo_entry* find_alloc_undo(ipc_ns* ns, int semid) {
    sysv_undo_list* ulp;
    int error = get_undo_list(&ulp);
    if (error) return static_cast<sysv_undo_entry*>(ERR_PTR(error));
    rcu_read_lock();
    spin_lock(&ulp->lock);
    sysv_undo_entry* un = lookup_undo(ulp, semid);
    // The entry is used after ulp->lock is dropped. That works because the read section delays its
    // freeing, but the caller must still check semid under the set's lock.
    spin_unlock(&ulp->lock);
    if (un) return un;
    sysv_sem_set* sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return reinterpret_cast<sysv_undo_entry*>(sma);
    }
    int nsems = sma->sem_nsems;
    if (!ipc_rcu_getref(sma)) {
        rcu_read_unlock();
        return static_cast<sysv_undo_entry*>(ERR_PTR(-EIDRM));
    }
    rcu_read_unlock();
    // Allocated with room for the adjustments behind the entry and zeroed, meaning nothing to undo
    // yet. The allocation may sleep, so the set is held by a reference and everything learned
    // before is checked again below.
    auto* fresh = static_cast<sysv_undo_entry*>(kzalloc(sizeof(sysv_undo_entry) + sizeof(s16) * nsems, GFP_KERNEL));
    if (!fresh) {
        ipc_rcu_putref(sma, sem_rcu_free);
        return static_cast<sysv_undo_entry*>(ERR_PTR(-ENOMEM));
    }
    rcu_read_lock();
    sem_lock(sma);
    ipc_rcu_putref(sma, sem_rcu_free);
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma);
        rcu_read_unlock();
        kfree(fresh);
        return static_cast<sysv_undo_entry*>(ERR_PTR(-EIDRM));
    }
    spin_lock(&ulp->lock);
    // A task sharing this list may have added an entry for the set while the locks were dropped.
    // Two entries for one set must not exist, so the fresh one is thrown away.
    un = lookup_undo(ulp, semid);
    if (un) {
        kfree(fresh);
    } else {
        fresh->semadj = reinterpret_cast<s16*>(fresh + 1);
        fresh->ulp = ulp;
        fresh->semid = semid;
        list_add(&fresh->list_proc, &ulp->list_proc);
        list_add(&fresh->list_id, &sma->list_id);
        un = fresh;
    }
    spin_unlock(&ulp->lock);
    // Only the set's lock is released; the read section entered above stays open for the caller,
    // as in the early return.
    sem_unlock(sma);
    return un;
}

// Waits out the short time between wake_up_sem_queue_prepare and the final status. Returning while
// the waker still uses the request would take the stack frame away from under it.
int get_queue_result(sem_request* q) {
    int error = q->status;
    while (error == IN_WAKEUP) {
        cpu_relax();
        error = q->status;
    }
    return error;
}

int sysvipc_sem_proc_show(seq_file* s, void* it) {
    sysv_sem_set* sma = sma_of(static_cast<ipc_perm_header*>(it));
    seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10lu %10lu\n", sma->sem_perm.key, sma->sem_perm.id,
               sma->sem_perm.mode, sma->sem_nsems, sma->sem_perm.uid, sma->sem_perm.gid, sma->sem_perm.cuid,
               sma->sem_perm.cgid, static_cast<unsigned long>(get_semotime(sma)),
               static_cast<unsigned long>(sma->sem_ctime));
    return 0;
}

}  // namespace

void sem_init() {
    ipc_ns* ns = &init_ipc_ns;
    sc_semmsl(ns) = SEMMSL;
    sc_semmns(ns) = SEMMNS;
    sc_semopm(ns) = SEMOPM;
    sc_semmni(ns) = SEMMNI;
    ns->used_sems = 0;
    ipc_init_ids(&ns->ids[IPC_SEM_IDS]);
    ipc_init_proc_interface("sysvipc/sem",
                            "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
                            IPC_SEM_IDS, sysvipc_sem_proc_show);
}

long sys_semget(int key, int nsems, int semflg) {
    ipc_ns* ns = &init_ipc_ns;
    if (nsems < 0 || nsems > sc_semmsl(ns)) return -EINVAL;
    ipc_create_params params;
    params.key = key;
    params.flg = semflg;
    params.u.nsems = nsems;
    return ipcget(ns, &sem_ids(ns), &sem_ops, &params);
}

long sys_semctl(int semid, int semnum, int cmd, unsigned long arg) {
    if (semid < 0) return -EINVAL;
    // May change cmd, so it has to run before the switch.
    int version = ipc_parse_version(&cmd);
    ipc_ns* ns = &init_ipc_ns;
    void* p = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO:
    case IPC_STAT:
    case SEM_STAT:
        return semctl_nolock(ns, semid, cmd, version, p);
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETALL:
        return semctl_main(ns, semid, semnum, cmd, p);
    case SETVAL:
        return semctl_setval(ns, semid, semnum, arg);
    case IPC_RMID:
    case IPC_SET:
        return semctl_down(ns, semid, cmd, version, p);
    default:
        return -EINVAL;
    }
}

// Tries the request at once and sleeps if it blocks. A null timeout waits without limit. Copies
// and allocations that may sleep come first, then the read section, then the set's lock.
long sys_semtimedop(int semid, void* tsops, unsigned nsops, const timespec* timeout) {
    ipc_ns* ns = &init_ipc_ns;
    if (nsops < 1 || semid < 0) return -EINVAL;
    if (nsops > static_cast<unsigned>(sc_semopm(ns))) return -E2BIG;
    sembuf fast_sops[SEMOPM_FAST];
    sembuf* sops = fast_sops;
    // Up to 64 operations of 6 bytes, 384 bytes in all, stay on the stack.
    if (nsops > SEMOPM_FAST) {
        sops = static_cast<sembuf*>(kmalloc(sizeof(sembuf) * nsops, GFP_KERNEL));
        if (!sops) return -ENOMEM;
    }
    long error;
    long jiffies_left = 0;
    int max = 0;
    bool undos = false, alter = false;
    sysv_undo_entry* un;
    sysv_sem_set* sma;
    sem_request queue;
    LIST_HEAD(tasks);
    if (copy_from_user(sops, tsops, nsops * sizeof(sembuf))) {
        error = -EFAULT;
        goto out_free;
    }
    if (timeout) {
        timespec ts;
        if (copy_from_user(&ts, timeout, sizeof(ts))) {
            error = -EFAULT;
            goto out_free;
        }
        if (ts.tv_sec < 0 || !timespec_valid(&ts)) {
            error = -EINVAL;
            goto out_free;
        }
        jiffies_left = static_cast<long>(timespec_to_jiffies(&ts));
    }
    // One pass finds the highest semaphore number, which a single comparison later checks against
    // the set, and whether the call needs undo records or write permission.
    for (sembuf* sop = sops; sop < sops + nsops; sop++) {
        if (sop->sem_num >= max) max = sop->sem_num;
        if (sop->sem_flg & SEM_UNDO) undos = true;
        if (sop->sem_op != 0) alter = true;
    }
    if (undos) {
        // This may sleep, so it precedes the read section. On success it returns inside one, which
        // is why only the other branch enters it explicitly.
        un = find_alloc_undo(ns, semid);
        if (IS_ERR(un)) {
            error = PTR_ERR(un);
            goto out_free;
        }
    } else {
        un = nullptr;
        rcu_read_lock();
    }
    sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        error = PTR_ERR(sma);
        goto out_free;
    }
    error = -EFBIG;
    if (max >= sma->sem_nsems) goto out_rcu_wakeup;
    error = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, alter ? 0222 : 0444)) goto out_rcu_wakeup;
    sem_lock(sma);
    error = -EIDRM;
    if (!ipc_valid_object(&sma->sem_perm)) goto out_unlock_free;
    // The undo entry was made for a set that has since gone.
    if (un && un->semid == -1) goto out_unlock_free;

    queue.sops = sops;
    queue.nsops = static_cast<int>(nsops);
    queue.undo = un;
    queue.pid = current->tgid;
    queue.alter = alter;
    error = perform_atomic_semop(sma, &queue);
    if (error == 0) {
        // A change may let sleepers through, so their queues are scanned; a request that only saw
        // zeros just records the time.
        if (alter)
            do_smart_update(sma, sops, static_cast<int>(nsops), 1, &tasks);
        else
            set_semotime(sma, sops);
    }
    if (error <= 0) goto out_unlock_free;

    if (nsops == 1) {
        sysv_sem* curr = &sma->sems[sops->sem_num];
        if (alter)
            list_add_tail(&queue.list, sma->complex_count ? &sma->pending_alter : &curr->pending_alter);
        else
            list_add_tail(&queue.list, &curr->pending_const);
    } else {
        // The first complex request moves the waiting single ones to the set's list, so that it
        // queues behind them. This must precede the increment, which also sends later single
        // altering requests there.
        if (!sma->complex_count) merge_queues(sma);
        list_add_tail(&queue.list, alter ? &sma->pending_alter : &sma->pending_const);
        sma->complex_count++;
    }
    // Means no result yet. If it is still there after waking, no waker completed the request, and
    // it is also the right error for a signal.
    queue.status = -EINTR;
    queue.sleeper = current;
    for (;;) {
        // Set before the lock is released: a waker can find the request from that point on, and
        // its wakeup would be lost if the state were changed afterwards.
        __set_current_state(TASK_INTERRUPTIBLE);
        sem_unlock(sma);
        rcu_read_unlock();
        if (timeout)
            jiffies_left = schedule_timeout(jiffies_left);
        else
            schedule();
        error = get_queue_result(&queue);
        // Completed (or failed) by a waker, which already unlinked us.
        if (error != -EINTR) goto out_free;
        rcu_read_lock();
        ipc_perm_header* ipcp = ipc_obtain_object(&sem_ids(ns), semid);
        if (!IS_ERR(ipcp)) {
            ipc_lock_object(ipcp);
            if (!ipc_valid_object(ipcp)) {
                ipc_unlock_object(ipcp);
                ipcp = static_cast<ipc_perm_header*>(ERR_PTR(-EIDRM));
            }
        }
        // Read again under the lock, since a waker may have completed the request after the first
        // look. If so, its result wins over a signal or a timeout.
        error = get_queue_result(&queue);
        if (IS_ERR(ipcp)) {
            // The removal failed us with EIDRM.
            rcu_read_unlock();
            goto out_free;
        }
        if (error != -EINTR) goto out_unlock_free;
        if (timeout && jiffies_left == 0) error = -EAGAIN;
        // Neither result, timeout nor signal: the request is still queued in its old place, so it
        // just sleeps again with the time that remains.
        if (error == -EINTR && !signal_pending(current)) continue;
        // Still linked here, and the request is on this stack, so it must come off the queue
        // before returning. If it was the last complex one, sem_unlock then sends the single
        // requests back to their semaphores.
        unlink_queue(sma, &queue);
        break;
    }
out_unlock_free:
    sem_unlock(sma);
out_rcu_wakeup:
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
out_free:
    __set_current_state(TASK_RUNNING);
    if (sops != fast_sops) kfree(sops);
    return error;
}

int copy_semundo(unsigned long clone_flags, task_struct* tsk) {
    // With the flag, parent and child share one list, and the adjustments are applied when the
    // last of them exits. Without it the child starts with none; the parent's are not inherited.
    if (clone_flags & CLONE_SYSVSEM) {
        sysv_undo_list* undo_list;
        int error = get_undo_list(&undo_list);
        if (error) return error;
        atomic_inc(&undo_list->refcnt);
        tsk->sysvsem_undo = undo_list;
    } else {
        tsk->sysvsem_undo = nullptr;
    }
    return 0;
}

void exit_sem(task_struct* tsk) {
    sysv_undo_list* ulp = tsk->sysvsem_undo;
    if (!ulp) return;
    tsk->sysvsem_undo = nullptr;
    // Tasks that still share the list keep it, so nothing is applied yet.
    if (!atomic_dec_and_test(&ulp->refcnt)) return;
    ipc_ns* ns = &init_ipc_ns;
    // Takes one entry per round until the list is empty. Each round restarts from the head,
    // because the locks are dropped in between and a removal may unlink entries meanwhile.
    for (;;) {
        rcu_read_lock();
        spin_lock(&ulp->lock);
        if (list_empty(&ulp->list_proc)) {
            spin_unlock(&ulp->lock);
            rcu_read_unlock();
            break;
        }
        sysv_undo_entry* un = list_first_entry(&ulp->list_proc, sysv_undo_entry, list_proc);
        int semid = un->semid;
        // ulp->lock has to be released before the set's lock can be taken in the right order.
        // After that un may be stale, so just the saved semid is used to go on.
        spin_unlock(&ulp->lock);
        // A removal in progress unlinks it: look again.
        if (semid == -1) {
            rcu_read_unlock();
            continue;
        }
        sysv_sem_set* sma = sem_obtain_object_check(ns, semid);
        if (IS_ERR(sma)) {
            rcu_read_unlock();
            continue;
        }
        sem_lock(sma);
        if (!ipc_valid_object(&sma->sem_perm)) {
            sem_unlock(sma);
            rcu_read_unlock();
            continue;
        }
        spin_lock(&ulp->lock);
        // Looked up again because a removal could have taken the entry while neither lock was
        // held.
        un = lookup_undo(ulp, semid);
        if (un) list_del(&un->list_proc);
        spin_unlock(&ulp->lock);
        if (!un) {
            sem_unlock(sma);
            rcu_read_unlock();
            continue;
        }
        list_del(&un->list_id);
        for (int i = 0; i < sma->sem_nsems; i++) {
            sysv_sem* semaphore = &sma->sems[i];
            if (!un->semadj[i]) continue;
            semaphore->semval += un->semadj[i];
            // The value may have moved since the adjustment was recorded, so the sum is clamped,
            // not refused: a value of 1 with an adjustment of -3 gives -2 and is set to 0.
            if (semaphore->semval < 0) semaphore->semval = 0;
            if (semaphore->semval > SEMVMX) semaphore->semval = SEMVMX;
            semaphore->sempid = tsk->tgid;
        }
        LIST_HEAD(tasks);
        // Passes a null sops because any semaphore of the set may have been adjusted, and otime 1
        // so that the exit counts as an operation.
        do_smart_update(sma, nullptr, 0, 1, &tasks);
        sem_unlock(sma);
        rcu_read_unlock();
        wake_up_sem_queue_do(&tasks);
        kfree_rcu(un, rcu);
    }
    // The last reference is gone and the list was seen empty under its lock, so no entry points
    // here any more.
    kfree(ulp);
}
