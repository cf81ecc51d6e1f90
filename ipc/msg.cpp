// System V message queues. Senders sleep while a queue is full; receivers
// sleep until a message of their type arrives, and a sender that finds a
// waiting receiver hands the message over without queueing it.
#include <asm/barrier.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ipc.h>
#include <ulvek/list.h>
#include <ulvek/msg.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "util.h"

namespace {

constexpr int MSG_STAT = 11;
constexpr int MSG_INFO = 12;
constexpr int MSG_NOERROR = 0x1000;
constexpr int MSG_EXCEPT = 0x2000;
constexpr int MSG_COPY = 0x4000;
constexpr int MSGPOOL = 512000;
constexpr int MSGMAP = 16384;
constexpr int MSGSSZ = 16;
constexpr int MSGTQL = 16384;
constexpr int MSGSEG = 0xffff;
constexpr int CAP_SYS_RESOURCE_ = 24;
// Already negative, so the wait loops use it directly as the return value, with no minus sign in
// front.
constexpr long ERESTARTNOHAND_ = -ERESTARTNOHAND;

// How testmsg compares a message with the type a receiver asked for. convert_mode picks the mode
// once per call, and a sleeping receiver stores it so that senders can run the same test for it.
enum search_mode { SEARCH_ANY = 1, SEARCH_EQUAL, SEARCH_NOTEQUAL, SEARCH_LESSEQUAL, SEARCH_NUMBER };

// A message: the header and the first part of the text in one page, the
// rest in continuation blocks of a page each.
struct msg_msgseg {
    msg_msgseg* next;
};
struct sysv_message {
    list_link m_list;
    long m_type;
    size_t m_ts;
    msg_msgseg* next;
    void* security;
};
// These capacities keep every allocation within one page, header included. With 4096-byte pages
// and 4-byte pointers and longs, the first block holds 4072 bytes and each continuation 4092, so a
// 5000-byte text is split 4072 + 928.
constexpr size_t DATALEN_MSG = PAGE_SIZE - sizeof(sysv_message);
constexpr size_t DATALEN_SEG = PAGE_SIZE - sizeof(msg_msgseg);

// One queue. Its lists, counters and limits change under the object lock in q_perm, while the
// memory itself outlives removal until the last reference is dropped and the RCU callback runs.
struct sysv_msg_queue {
    ipc_perm_header q_perm;
    u32 q_stime, q_rtime, q_ctime;
    // Text bytes and number of messages linked on q_messages. A message handed straight to a
    // receiver is never added to either.
    unsigned long q_cbytes;
    unsigned long q_qnum;
    // Limits both counters above: the total text bytes and, so that empty messages cannot pile up
    // without end, also the message count.
    unsigned long q_qbytes;
    int q_lspid;
    int q_lrpid;
    list_link q_messages;
    list_link q_receivers;
    list_link q_senders;
};

// The not-yet value of a receiver's result slot.
sysv_message* const NOT_YET = static_cast<sysv_message*>(ERR_PTR(-EAGAIN));

// Lives on the stack of the sleeping receiver, linked on q_receivers. The waker may touch it only
// until it stores a non-null r_msg, because after that the receiver can return and the frame is
// gone.
struct msg_receiver {
    list_link r_list;
    task_struct* r_tsk;
    int r_mode;
    long r_msgtype;
    long r_maxsize;
    // Holds NOT_YET while waiting, null during a hand-over, then a message or an error pointer. It
    // is volatile because the receiver polls it without holding the object lock.
    sysv_message* volatile r_msg;
};

// Also on the sleeper's stack. Unlike a receiver it gets no result: a woken sender takes the
// object lock and tests for room again.
struct msg_sender {
    list_link list;
    task_struct* tsk;
};

ipc_id_table& msg_ids(ipc_ns* ns) { return ns->ids[IPC_MSG_IDS]; }

sysv_msg_queue* msq_of(ipc_perm_header* p) { return container_of(p, sysv_msg_queue, q_perm); }

// Frees the header block and then the chain. Each next pointer is read before its block is freed.
// It also accepts a partly built chain, which load_msg relies on when it fails midway.
void free_msg(sysv_message* msg) {
    msg_msgseg* seg = msg->next;
    kfree(msg);
    while (seg) {
        msg_msgseg* next = seg->next;
        kfree(seg);
        seg = next;
    }
}

// Copies len bytes of user text into a new message, or returns an error pointer. Both the
// allocation and the user copy may sleep, so call it with no lock held and outside an RCU read
// section. The caller still has to set m_type and m_ts.
sysv_message* load_msg(const void* src, size_t len) {
    size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    auto* msg = static_cast<sysv_message*>(kmalloc(sizeof(sysv_message) + alen, GFP_KERNEL));
    if (!msg) return static_cast<sysv_message*>(ERR_PTR(-ENOMEM));
    msg->next = nullptr;
    msg->security = nullptr;
    int err = -EFAULT;
    if (copy_from_user(msg + 1, src, alen)) goto out_err;
    {
        msg_msgseg** pseg = &msg->next;
        len -= alen;
        src = static_cast<const char*>(src) + alen;
        while (len > 0) {
            alen = len < DATALEN_SEG ? len : DATALEN_SEG;
            auto* seg = static_cast<msg_msgseg*>(kmalloc(sizeof(msg_msgseg) + alen, GFP_KERNEL));
            if (!seg) {
                err = -ENOMEM;
                goto out_err;
            }
            // The block is terminated and linked in before its text is copied, so that a fault in
            // the copy lets free_msg find and release it too.
            seg->next = nullptr;
            *pseg = seg;
            pseg = &seg->next;
            if (copy_from_user(seg + 1, src, alen)) goto out_err;
            len -= alen;
            src = static_cast<const char*>(src) + alen;
        }
    }
    return msg;
out_err:
    free_msg(msg);
    return static_cast<sysv_message*>(ERR_PTR(err));
}

// The reverse of load_msg, walking the same block sizes. len may be shorter than the text, in
// which case the tail is not copied. Returns -1 on a fault, possibly after part of the text has
// been written.
int store_msg(void* dest, sysv_message* msg, size_t len) {
    size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    if (copy_to_user(dest, msg + 1, alen)) return -1;
    dest = static_cast<char*>(dest) + alen;
    len -= alen;
    for (msg_msgseg* seg = msg->next; seg && len > 0; seg = seg->next) {
        alen = len < DATALEN_SEG ? len : DATALEN_SEG;
        if (copy_to_user(dest, seg + 1, alen)) return -1;
        dest = static_cast<char*>(dest) + alen;
        len -= alen;
    }
    return 0;
}

void msg_rcu_free(rcu_callback* head) { ipc_rcu_free(head); }

// Creates a queue through msg_ops. The byte limit is taken from the namespace here, so a later
// change of msgmnb affects new queues and leaves existing ones as they are.
int newque(ipc_ns* ns, ipc_create_params* params) {
    auto* msq = static_cast<sysv_msg_queue*>(ipc_rcu_alloc(sizeof(sysv_msg_queue)));
    if (!msq) return -ENOMEM;
    msq->q_perm.mode = static_cast<u16>(params->flg & 0777);
    msq->q_perm.key = params->key;
    msq->q_perm.security = nullptr;
    msq->q_stime = msq->q_rtime = 0;
    msq->q_ctime = ipc_now();
    msq->q_cbytes = msq->q_qnum = 0;
    msq->q_qbytes = ns->msg_ctlmnb;
    msq->q_lspid = msq->q_lrpid = 0;
    INIT_LIST_HEAD(&msq->q_messages);
    INIT_LIST_HEAD(&msq->q_receivers);
    INIT_LIST_HEAD(&msq->q_senders);
    // From here the queue can be found by others, so every field and list head must be set up
    // before this call. On failure there is no lock to drop, only the reference.
    int id = ipc_addid(&msg_ids(ns), &msq->q_perm, static_cast<int>(ns->msg_ctlmni));
    if (id < 0) {
        ipc_rcu_putref(msq, msg_rcu_free);
        return id;
    }
    ipc_unlock(&msq->q_perm);
    return msq->q_perm.id;
}

int msg_security(ipc_perm_header*, int) { return 0; }

constexpr ipc_kind_ops msg_ops = {newque, msg_security, nullptr};

// Call with the object lock held. The sleep state is set before that lock is released, so a
// wake-up arriving between the unlock and schedule() is not lost: it makes the task runnable
// again.
void ss_add(sysv_msg_queue* msq, msg_sender* mss) {
    mss->tsk = current;
    __set_current_state(TASK_INTERRUPTIBLE);
    list_add_tail(&mss->list, &msq->q_senders);
}

// A null next pointer means ss_wakeup detached the entry because the queue is being removed, and
// then there is no list left to unlink from.
void ss_del(msg_sender* mss) {
    if (mss->list.next) list_del(&mss->list);
}

// Wakes all waiting senders. Without kill the entries stay linked and each sender unlinks itself;
// with kill next is cleared, which is why the loop has to fetch the following entry beforehand.
void ss_wakeup(list_link* h, bool kill) {
    msg_sender *mss, *t;
    list_for_each_entry_safe(mss, t, h, list) {
        if (kill) mss->list.next = nullptr;
        wake_up_process(mss->tsk);
    }
}

// Hands a result to a sleeping receiver: null marks the hand-over in
// progress, the store after the barrier completes it.
void hand_over(msg_receiver* msr, sysv_message* res) {
    // The receiver spins while it sees null, which keeps its stack frame alive until the last
    // store. Storing the result first would let it return and exit while r_tsk is still needed for
    // the wake-up.
    msr->r_msg = nullptr;
    wake_up_process(msr->r_tsk);
    smp_mb();
    msr->r_msg = res;
}

// Gives every sleeping receiver the same error but leaves it on the list. -EIDRM makes it return
// without touching the queue. -EAGAIN equals NOT_YET, so the receiver takes the lock, unlinks
// itself and searches again.
void expunge_all(sysv_msg_queue* msq, int res) {
    msg_receiver *msr, *t;
    list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) hand_over(msr, static_cast<sysv_message*>(ERR_PTR(res)));
}

// Removes a queue. Enter with the ids rwsem held for writing, the RCU read section open and the
// object locked; the lock and the read section are released here, the rwsem is not.
void freeque(ipc_ns* ns, ipc_perm_header* ipcp) {
    sysv_msg_queue* msq = msq_of(ipcp);
    // Sleepers are told before the id goes away. Receivers hold no reference, so they depend on
    // finding -EIDRM in their own slot rather than looking at the queue.
    expunge_all(msq, -EIDRM);
    ss_wakeup(&msq->q_senders, true);
    ipc_rmid(&msg_ids(ns), &msq->q_perm);
    ipc_unlock(&msq->q_perm);
    sysv_message *msg, *t;
    // Once the id is removed and the lock dropped, later senders and receivers fail their validity
    // test, so the messages can be freed without the lock. q_cbytes still holds their total for
    // the subtraction that follows.
    list_for_each_entry_safe(msg, t, &msq->q_messages, m_list) {
        atomic_dec(&ns->msg_hdrs);
        free_msg(msg);
    }
    atomic_sub(static_cast<int>(msq->q_cbytes), &ns->msg_bytes);
    ipc_rcu_putref(msq, msg_rcu_free);
}

bool testmsg(sysv_message* msg, long type, int mode) {
    switch (mode) {
    case SEARCH_ANY:
    case SEARCH_NUMBER:
        return true;
    case SEARCH_LESSEQUAL:
        return msg->m_type <= type;
    case SEARCH_EQUAL:
        return msg->m_type == type;
    case SEARCH_NOTEQUAL:
        return msg->m_type != type;
    }
    return false;
}

// Tries to give msg to a waiting receiver, oldest first, under the object lock. On true the
// message belongs to that receiver and the caller must not touch it again.
bool pipelined_send(sysv_msg_queue* msq, sysv_message* msg) {
    msg_receiver *msr, *t;
    list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
        if (!testmsg(msg, msr->r_msgtype, msr->r_mode)) continue;
        list_del(&msr->r_list);
        // A matching receiver with too small a buffer is woken with -E2BIG and the search goes on.
        // For a 100-byte message, a 50-byte receiver fails and the next matching one with 200
        // bytes gets it.
        if (msr->r_maxsize < static_cast<long>(msg->m_ts)) {
            hand_over(msr, static_cast<sysv_message*>(ERR_PTR(-E2BIG)));
        } else {
            msq->q_lrpid = msr->r_tsk->pid;
            msq->q_rtime = ipc_now();
            hand_over(msr, msg);
            return true;
        }
    }
    return false;
}

// Turns the caller's type into a search mode. A negative type becomes its absolute value as an
// upper bound: -5 means any type up to 5. Zero and negative types are decided before MSG_EXCEPT,
// which therefore has no effect on them.
int convert_mode(long* msgtyp, int msgflg) {
    if (msgflg & MSG_COPY) return SEARCH_NUMBER;
    if (*msgtyp == 0) return SEARCH_ANY;
    if (*msgtyp < 0) {
        *msgtyp = -*msgtyp;
        return SEARCH_LESSEQUAL;
    }
    if (msgflg & MSG_EXCEPT) return SEARCH_NOTEQUAL;
    return SEARCH_EQUAL;
}

// Returns a message still linked on the queue, or -EAGAIN if none matches. It may lower *msgtyp as
// it goes, so pass a copy if the original value is needed again.
sysv_message* find_msg(sysv_msg_queue* msq, long* msgtyp, int mode) {
    sysv_message* found = nullptr;
    sysv_message* msg;
    list_for_each_entry(msg, &msq->q_messages, m_list) {
        if (!testmsg(msg, *msgtyp, mode)) continue;
        // A match lowers the bound to just below its type, so only a strictly lower type can
        // replace it. With bound 5 and types 4, 2, 2, 3 queued, 4 lowers it to 3, the first 2
        // lowers it to 1, and that 2 is returned. Type 1 cannot be beaten and ends the search.
        if (mode == SEARCH_LESSEQUAL && msg->m_type != 1) {
            // The oldest of the lowest type within the threshold.
            *msgtyp = msg->m_type - 1;
            found = msg;
            continue;
        }
        return msg;
    }
    return found ? found : static_cast<sysv_message*>(ERR_PTR(-EAGAIN));
}

// ---- control ----

struct msqid64_ds {
    ipc64_perm msg_perm;
    u32 msg_stime, __unused1, msg_rtime, __unused2, msg_ctime, __unused3;
    u32 msg_cbytes, msg_qnum, msg_qbytes;
    s32 msg_lspid, msg_lrpid;
    u32 __unused4, __unused5;
};
// User space sees this layout, so it must not shift. The six time words take 24 bytes, which puts
// msg_cbytes at 60 after a 36-byte msg_perm.
static_assert(sizeof(msqid64_ds) == 88 && __builtin_offsetof(msqid64_ds, msg_cbytes) == 60);

// The older user layout, used when the version is not IPC_64. Its 16-bit counts are too narrow for
// large queues, so the byte counts are repeated in the 32-bit msg_lcbytes and msg_lqbytes.
struct msqid_ds {
    ipc_perm msg_perm;
    u32 msg_first, msg_last;
    u32 msg_stime, msg_rtime, msg_ctime;
    u32 msg_lcbytes, msg_lqbytes;
    u16 msg_cbytes, msg_qnum, msg_qbytes;
    u16 __pad;
    s32 msg_lspid, msg_lrpid;
};
static_assert(sizeof(msqid_ds) == 72 && __builtin_offsetof(msqid_ds, msg_cbytes) == 56 &&
              __builtin_offsetof(msqid_ds, msg_lspid) == 64);

struct msginfo {
    s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
    u16 msgseg;
    u16 __pad;
};
static_assert(sizeof(msginfo) == 32);

u16 cap16(unsigned long v) { return v > 0xffff ? 0xffff : static_cast<u16>(v); }

int copy_msqid_to_user(void* buf, msqid64_ds* in, int version) {
    if (version == IPC_64) return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    msqid_ds out = {};
    ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
    out.msg_stime = in->msg_stime;
    out.msg_rtime = in->msg_rtime;
    out.msg_ctime = in->msg_ctime;
    out.msg_lcbytes = in->msg_cbytes;
    // Saturates rather than wraps: 70000 bytes show as 65535 here, while msg_lcbytes carries the
    // full 70000.
    out.msg_cbytes = cap16(in->msg_cbytes);
    out.msg_lqbytes = in->msg_qbytes;
    out.msg_qbytes = cap16(in->msg_qbytes);
    out.msg_qnum = cap16(in->msg_qnum);
    out.msg_lspid = in->msg_lspid;
    out.msg_lrpid = in->msg_lrpid;
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

int copy_msqid_from_user(msqid64_ds* out, void* buf, int version) {
    if (version == IPC_64) return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    msqid_ds tbuf;
    if (copy_from_user(&tbuf, buf, sizeof(tbuf))) return -EFAULT;
    out->msg_perm.uid = tbuf.msg_perm.uid;
    out->msg_perm.gid = tbuf.msg_perm.gid;
    out->msg_perm.mode = tbuf.msg_perm.mode;
    // The 16-bit limit wins when it is not zero. To set more than 65535 in the old layout, a
    // caller stores 0 there and the real value in msg_lqbytes.
    out->msg_qbytes = tbuf.msg_qbytes ? tbuf.msg_qbytes : tbuf.msg_lqbytes;
    return 0;
}

// The commands that only read. None takes an object lock, and user copies are made after the rwsem
// or the RCU read section has been left, since they may sleep.
long msgctl_nolock(ipc_ns* ns, int msqid, int cmd, int version, void* buf) {
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO: {
        if (!buf) return -EFAULT;
        msginfo info = {};
        info.msgmni = static_cast<s32>(ns->msg_ctlmni);
        info.msgmax = static_cast<s32>(ns->msg_ctlmax);
        info.msgmnb = static_cast<s32>(ns->msg_ctlmnb);
        info.msgssz = MSGSSZ;
        info.msgseg = MSGSEG;
        down_read(&msg_ids(ns).rwsem);
        // MSG_INFO reuses three fields for current usage: queues in use, messages queued and bytes
        // queued. IPC_INFO fills the same fields with fixed constants.
        if (cmd == MSG_INFO) {
            info.msgpool = msg_ids(ns).in_use;
            info.msgmap = atomic_read(&ns->msg_hdrs);
            info.msgtql = atomic_read(&ns->msg_bytes);
        } else {
            info.msgmap = MSGMAP;
            info.msgpool = MSGPOOL;
            info.msgtql = MSGTQL;
        }
        int max_id = ipc_get_maxid(&msg_ids(ns));
        up_read(&msg_ids(ns).rwsem);
        if (copy_to_user(buf, &info, sizeof(info))) return -EFAULT;
        // With no queue present the maximum is negative; it is reported as 0 so that it cannot be
        // mistaken for an error.
        return max_id < 0 ? 0 : max_id;
    }
    case MSG_STAT:
    case IPC_STAT: {
        if (!buf) return -EFAULT;
        // Zeroed first so that the unused words reach user space as 0 and not as old stack
        // contents.
        msqid64_ds tbuf = {};
        rcu_read_lock();
        ipc_perm_header* p = cmd == MSG_STAT ? ipc_obtain_object(&msg_ids(ns), msqid)
                                             : ipc_obtain_object_check(&msg_ids(ns), msqid);
        if (IS_ERR(p)) {
            rcu_read_unlock();
            return PTR_ERR(p);
        }
        sysv_msg_queue* msq = msq_of(p);
        if (ipcperms(ns, p, 0444)) {
            rcu_read_unlock();
            return -EACCES;
        }
        kernel_to_ipc64_perm(p, &tbuf.msg_perm);
        tbuf.msg_stime = msq->q_stime;
        tbuf.msg_rtime = msq->q_rtime;
        tbuf.msg_ctime = msq->q_ctime;
        tbuf.msg_cbytes = static_cast<u32>(msq->q_cbytes);
        tbuf.msg_qnum = static_cast<u32>(msq->q_qnum);
        tbuf.msg_qbytes = static_cast<u32>(msq->q_qbytes);
        tbuf.msg_lspid = msq->q_lspid;
        tbuf.msg_lrpid = msq->q_lrpid;
        // MSG_STAT returns the id of the queue it found, because its argument went through the
        // plain lookup and need not be that id. IPC_STAT returns 0.
        int success = cmd == MSG_STAT ? p->id : 0;
        rcu_read_unlock();
        if (copy_msqid_to_user(buf, &tbuf, version)) return -EFAULT;
        return success;
    }
    }
    return -EINVAL;
}

// IPC_SET and IPC_RMID. The user structure is copied in before the rwsem is taken; after that the
// order is rwsem, RCU read section, object lock, and the exit labels undo them in reverse.
long msgctl_down(ipc_ns* ns, int msqid, int cmd, void* buf, int version) {
    msqid64_ds msqid64 = {};
    if (cmd == IPC_SET && copy_msqid_from_user(&msqid64, buf, version)) return -EFAULT;
    down_write(&msg_ids(ns).rwsem);
    rcu_read_lock();
    long err;
    ipc_perm_header* ipcp = ipcctl_pre_down_nolock(ns, &msg_ids(ns), msqid, cmd, &msqid64.msg_perm, 0);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_unlock1;
    }
    {
        sysv_msg_queue* msq = msq_of(ipcp);
        switch (cmd) {
        case IPC_RMID:
            ipc_lock_object(ipcp);
            freeque(ns, ipcp);  // unlocks the object and the read section
            err = 0;
            goto out_up;
        case IPC_SET:
            // Raising the limit above the namespace default needs the capability. The test comes
            // before the object lock, so refusal leaves the queue unchanged.
            if (msqid64.msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE_)) {
                err = -EPERM;
                goto out_unlock1;
            }
            ipc_lock_object(ipcp);
            err = ipc_update_perm(&msqid64.msg_perm, ipcp);
            if (err) goto out_unlock0;
            msq->q_qbytes = msqid64.msg_qbytes;
            msq->q_ctime = ipc_now();
            // Receivers re-run their loop (and the permission test); senders
            // re-test for room.
            expunge_all(msq, -EAGAIN);
            ss_wakeup(&msq->q_senders, false);
            break;
        default:
            err = -EINVAL;
            goto out_unlock1;
        }
    }
out_unlock0:
    ipc_unlock_object(ipcp);
out_unlock1:
    rcu_read_unlock();
out_up:
    up_write(&msg_ids(ns).rwsem);
    return err;
}

// Prints one row of sysvipc/msg. The field order and widths must match the heading registered in
// msg_init.
int sysvipc_msg_proc_show(seq_file* s, void* it) {
    sysv_msg_queue* msq = msq_of(static_cast<ipc_perm_header*>(it));
    seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n", msq->q_perm.key,
               msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum, msq->q_lspid, msq->q_lrpid,
               msq->q_perm.uid, msq->q_perm.gid, msq->q_perm.cuid, msq->q_perm.cgid,
               static_cast<unsigned long>(msq->q_stime), static_cast<unsigned long>(msq->q_rtime),
               static_cast<unsigned long>(msq->q_ctime));
    return 0;
}

}  // namespace

// Sets the default limits, clears the namespace-wide totals and prepares the id table, which has
// to happen before the first msgget.
void msg_init() {
    ipc_ns* ns = &init_ipc_ns;
    ns->msg_ctlmax = MSGMAX;
    ns->msg_ctlmnb = MSGMNB;
    ns->msg_ctlmni = MSGMNI;
    atomic_set(&ns->msg_bytes, 0);
    atomic_set(&ns->msg_hdrs, 0);
    ipc_init_ids(&ns->ids[IPC_MSG_IDS]);
    ipc_init_proc_interface("sysvipc/msg",
                            "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid "
                            "     stime      rtime      ctime\n",
                            IPC_MSG_IDS, sysvipc_msg_proc_show);
}

long sys_msgget(int key, int msgflg) {
    ipc_create_params params;
    params.key = key;
    params.flg = msgflg;
    return ipcget(&init_ipc_ns, &msg_ids(&init_ipc_ns), &msg_ops, &params);
}

long sys_msgctl(int msqid, int cmd, void* buf) {
    if (msqid < 0 || cmd < 0) return -EINVAL;
    // Takes cmd by address because the version may be encoded in it; the switch below must see the
    // value left afterwards.
    int version = ipc_parse_version(&cmd);
    ipc_ns* ns = &init_ipc_ns;
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO:
    case MSG_STAT:
    case IPC_STAT:
        return msgctl_nolock(ns, msqid, cmd, version, buf);
    case IPC_SET:
    case IPC_RMID:
        return msgctl_down(ns, msqid, cmd, buf, version);
    default:
        return -EINVAL;
    }
}

// Sends one message. The text is loaded before any lock is taken, and msg stays owned by this
// function until it is queued or handed over, so each failing path frees it at the end.
long do_msgsnd(int msqid, long mtype, const void* mtext, size_t msgsz, int msgflg) {
    ipc_ns* ns = &init_ipc_ns;
    if (msgsz > ns->msg_ctlmax || static_cast<long>(msgsz) < 0 || msqid < 0) return -EINVAL;
    if (mtype < 1) return -EINVAL;
    sysv_message* msg = load_msg(mtext, msgsz);
    if (IS_ERR(msg)) return PTR_ERR(msg);
    msg->m_type = mtype;
    msg->m_ts = msgsz;
    long err;
    rcu_read_lock();
    ipc_perm_header* p = ipc_obtain_object_check(&msg_ids(ns), msqid);
    sysv_msg_queue* msq;
    if (IS_ERR(p)) {
        err = PTR_ERR(p);
        goto out_unlock1;
    }
    msq = msq_of(p);
    ipc_lock_object(p);
    // Runs again after every sleep, since IPC_SET may meanwhile have changed the permissions or
    // the limit, and another sender may have used the room.
    for (;;) {
        err = -EACCES;
        if (ipcperms(ns, p, 0222)) goto out_unlock0;
        err = -EIDRM;
        if (!ipc_valid_object(p)) goto out_unlock0;
        // With a limit of 100 and 60 bytes queued, 40 more fit and 41 must wait. A message larger
        // than the whole limit waits until the limit is raised, or fails at once with IPC_NOWAIT.
        if (msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes) break;
        err = -EAGAIN;
        if (msgflg & IPC_NOWAIT) goto out_unlock0;
        msg_sender s;
        ss_add(msq, &s);
        // The sleep happens outside the RCU read section, so this reference is what keeps the
        // queue's memory, and the lock in it, valid until the sender has locked it again.
        if (!ipc_rcu_getref(msq)) {
            ss_del(&s);
            err = -EIDRM;
            goto out_unlock0;
        }
        ipc_unlock_object(p);
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        ipc_lock_object(p);
        ipc_rcu_putref(msq, msg_rcu_free);
        // Tested before ss_del: on a removed queue the wait entry was already detached, so it is
        // simply abandoned.
        if (!ipc_valid_object(p)) {
            err = -EIDRM;
            goto out_unlock0;
        }
        ss_del(&s);
        if (signal_pending(current)) {
            err = ERESTARTNOHAND_;
            goto out_unlock0;
        }
    }
    // Set before the hand-over, so the sender's pid and time are recorded even when the message
    // never reaches the queue.
    msq->q_lspid = current->tgid;
    msq->q_stime = ipc_now();
    if (!pipelined_send(msq, msg)) {
        list_add_tail(&msg->m_list, &msq->q_messages);
        msq->q_cbytes += msgsz;
        msq->q_qnum++;
        atomic_add(static_cast<int>(msgsz), &ns->msg_bytes);
        atomic_inc(&ns->msg_hdrs);
    }
    err = 0;
    // Ownership has passed to the queue or a receiver; clearing the pointer stops the cleanup
    // below from freeing it.
    msg = nullptr;
out_unlock0:
    ipc_unlock_object(p);
out_unlock1:
    rcu_read_unlock();
    // Needed when taking the reference failed: the task was already marked as sleeping but never
    // called schedule().
    __set_current_state(TASK_RUNNING);
    if (msg) free_msg(msg);
    return err;
}

long sys_msgsnd(int msqid, const void* msgp, size_t msgsz, int msgflg) {
    s32 mtype;
    if (get_user(mtype, static_cast<const s32*>(msgp))) return -EFAULT;
    return do_msgsnd(msqid, mtype, static_cast<const char*>(msgp) + sizeof(s32), msgsz, msgflg);
}

namespace {

// Stores a received message for the caller: the type word, then the text.
long do_msg_fill(void* buf, sysv_message* msg, size_t bufsz) {
    // A buffer shorter than the text gets here only with MSG_NOERROR. With bufsz 10 and a 25-byte
    // text, 10 bytes are copied, 10 is returned and the other 15 are lost when the message is
    // freed.
    size_t n = bufsz < msg->m_ts ? bufsz : msg->m_ts;
    s32 type = static_cast<s32>(msg->m_type);
    if (put_user(type, static_cast<s32*>(buf)) || store_msg(static_cast<char*>(buf) + sizeof(s32), msg, n))
        return -EFAULT;
    return static_cast<long>(n);
}

// Takes one message off the queue or waits for one, then passes it to msg_handler with no lock
// held. The handler's result is returned and the message is freed whatever that result is.
long do_msgrcv(int msqid, void* buf, size_t bufsz, long msgtyp, int msgflg,
               long (*msg_handler)(void*, sysv_message*, size_t)) {
    ipc_ns* ns = &init_ipc_ns;
    if (msqid < 0 || static_cast<long>(bufsz) < 0) return -EINVAL;
    if (msgflg & MSG_COPY) {
        // MSG_COPY is refused either way: -EINVAL for a bad flag combination, -ENOSYS for a valid
        // one.
        if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT)) return -EINVAL;
        return -ENOSYS;
    }
    int mode = convert_mode(&msgtyp, msgflg);
    rcu_read_lock();
    ipc_perm_header* p = ipc_obtain_object_check(&msg_ids(ns), msqid);
    if (IS_ERR(p)) {
        rcu_read_unlock();
        return PTR_ERR(p);
    }
    sysv_msg_queue* msq = msq_of(p);
    sysv_message* msg;
    for (;;) {
        msg = static_cast<sysv_message*>(ERR_PTR(-EACCES));
        if (ipcperms(ns, p, 0444)) goto out_unlock1;
        ipc_lock_object(p);
        msg = static_cast<sysv_message*>(ERR_PTR(-EIDRM));
        if (!ipc_valid_object(p)) goto out_unlock0;
        {
            // find_msg may lower the bound, so it works on a copy. The original must survive for
            // the wait entry and for the next round.
            long type = msgtyp;
            msg = find_msg(msq, &type, mode);
        }
        if (!IS_ERR(msg)) {
            if (bufsz < msg->m_ts && !(msgflg & MSG_NOERROR)) {
                // The message stays on the queue, so the caller can retry with a larger buffer.
                msg = static_cast<sysv_message*>(ERR_PTR(-E2BIG));
                goto out_unlock0;
            }
            // Once unlinked under the lock, the message is reachable from here alone, which allows
            // the later copy to user space without any lock.
            list_del(&msg->m_list);
            msq->q_qnum--;
            msq->q_rtime = ipc_now();
            msq->q_lrpid = current->tgid;
            msq->q_cbytes -= msg->m_ts;
            atomic_sub(static_cast<int>(msg->m_ts), &ns->msg_bytes);
            atomic_dec(&ns->msg_hdrs);
            // Every waiting sender is woken, since their messages differ in size and the freed
            // room may suit some of them and not others.
            ss_wakeup(&msq->q_senders, false);
            goto out_unlock0;
        }
        if (msgflg & IPC_NOWAIT) {
            msg = static_cast<sysv_message*>(ERR_PTR(-ENOMSG));
            goto out_unlock0;
        }
        msg_receiver msr_d;
        list_add_tail(&msr_d.r_list, &msq->q_receivers);
        msr_d.r_tsk = current;
        msr_d.r_msgtype = msgtyp;
        msr_d.r_mode = mode;
        // With MSG_NOERROR the receiver claims room for any size, so pipelined_send does not turn
        // it away; the text is cut later in do_msg_fill.
        msr_d.r_maxsize = (msgflg & MSG_NOERROR) ? 0x7fffffff : static_cast<long>(bufsz);
        msr_d.r_msg = NOT_YET;
        // Set while the lock is still held, so a sender that finds the entry right after the
        // unlock cancels the sleep.
        __set_current_state(TASK_INTERRUPTIBLE);
        ipc_unlock_object(p);
        rcu_read_unlock();
        schedule();
        // A waker stores null, wakes us, then the result: wait it out.
        rcu_read_lock();
        for (;;) {
            msg = read_once(msr_d.r_msg);
            if (msg) break;
            cpu_relax();
        }
        // A final result means the waker is done with this entry, and the queue may already be
        // gone, so neither the queue nor its lock is touched.
        if (msg != NOT_YET) goto out_unlock1;
        // NOT_YET means removal had not yet reached this receiver, because freeque posts -EIDRM
        // before it lets go of the queue. The RCU read section entered before the slot was read
        // keeps the memory valid until the lock is taken.
        ipc_lock_object(p);
        // A sender may have completed a hand-over between the first read and the lock. Hand-overs
        // run under this lock, so the half-done null cannot appear here.
        msg = msr_d.r_msg;
        if (msg != NOT_YET) goto out_unlock0;
        list_del(&msr_d.r_list);
        // Checked only after the slot was seen empty under the lock, so a message already handed
        // over is delivered and not lost to a signal.
        if (signal_pending(current)) {
            msg = static_cast<sysv_message*>(ERR_PTR(ERESTARTNOHAND_));
            goto out_unlock0;
        }
        ipc_unlock_object(p);
    }
out_unlock0:
    ipc_unlock_object(p);
out_unlock1:
    rcu_read_unlock();
    __set_current_state(TASK_RUNNING);
    if (IS_ERR(msg)) return PTR_ERR(msg);
    // The message is ours now: a fault while copying loses it.
    long ret = msg_handler(buf, msg, bufsz);
    free_msg(msg);
    return ret;
}

}  // namespace

long sys_msgrcv(int msqid, void* buf, size_t bufsz, long msgtyp, int msgflg) {
    return do_msgrcv(msqid, buf, bufsz, msgtyp, msgflg, do_msg_fill);
}
