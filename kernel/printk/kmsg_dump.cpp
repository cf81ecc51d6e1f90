// Log dumpers: callbacks that save the log on a panic or oops, and the
// record reads they use while they run.
#include "internal.h"

#include <ulvek/errno.h>
#include <ulvek/kmsg_dump.h>
#include <ulvek/moduleparam.h>
#include <ulvek/rcupdate.h>

namespace {

// guards: changes of the dumper list (walks use RCU)
constinit spinlock dump_list_lock = SPINLOCK_UNLOCKED;
constinit log_dumper* dump_list;
constinit bool always_kmsg_dump;

}  // namespace

module_param_prefixed(printk, always_kmsg_dump, always_kmsg_dump, bool, 0644);

// Appends at the tail, so kmsg_dump() runs dumpers in the order they registered. A dumper already
// on the list gets -EBUSY and is left untouched.
int kmsg_dump_register(log_dumper* dumper) {
    if (!dumper->dump_fn) return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&dump_list_lock, flags);
    int err = -EBUSY;
    if (!dumper->on_list) {
        dumper->on_list = true;
        dumper->link = nullptr;
        log_dumper** p = &dump_list;
        while (*p) p = &(*p)->link;
        __atomic_store_n(p, dumper, __ATOMIC_RELEASE);  // seen whole by walkers
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    return err;
}

int kmsg_dump_unregister(log_dumper* dumper) {
    unsigned long flags;
    spin_lock_irqsave(&dump_list_lock, flags);
    int err = -EINVAL;
    // on_list guarantees that the walk below meets the dumper, which is why it has no null test.
    if (dumper->on_list) {
        log_dumper** p = &dump_list;
        while (*p != dumper) p = &(*p)->link;
        // The dumper's own link stays intact, so a walker standing on it still reaches the rest of
        // the list.
        __atomic_store_n(p, dumper->link, __ATOMIC_RELEASE);
        dumper->on_list = false;
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    // Waits until no walk can still hold the dumper, after which the caller may free it. It can
    // sleep, so it comes after the spinlock is dropped, and a dump_fn must not unregister from
    // inside its own RCU walk.
    if (!err) synchronize_rcu();
    return err;
}

void kmsg_dump(kmsg_dump_reason reason) {
    if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump) return;
    rcu_read_lock();
    for (log_dumper* d = rcu_dereference(dump_list); d; d = rcu_dereference(d->link)) {
        // A zero limit accepts each reason that passed the test above; otherwise larger values
        // than the limit are skipped.
        if (d->reason_limit && reason > d->reason_limit) continue;
        d->in_dump = true;
        unsigned long flags;
        spin_lock_irqsave(&logbuf_lock, flags);
        // The range starts at the last clear. Those records may already be overwritten, so the
        // readers move the start up to log_first_seq.
        d->iter_from_seq = clear_seq;
        d->iter_from_idx = clear_idx;
        d->iter_end_seq = log_next_seq;
        d->iter_end_idx = log_next_idx;
        spin_unlock_irqrestore(&logbuf_lock, flags);
        // Called without logbuf_lock, because the locking read functions take it themselves and
        // would deadlock.
        d->dump_fn(d, reason);
        d->in_dump = false;
    }
    rcu_read_unlock();
}

// The caller must hold logbuf_lock or otherwise keep the log from changing. Outside a dump it
// returns false with length 0.
bool kmsg_dump_get_line_nolock(log_dumper* dumper, bool syslog, char* line, size_t size, size_t* len) {
    size_t l = 0;
    bool ret = false;
    if (dumper->in_dump) {
        if (dumper->iter_from_seq < log_first_seq) {
            // Overwritten while we were away: go on from the oldest record.
            dumper->iter_from_seq = log_first_seq;
            dumper->iter_from_idx = log_first_idx;
        }
        // The bound is the live log_next_seq, not iter_end_seq, so lines stored during the dump
        // are returned too.
        if (dumper->iter_from_seq < log_next_seq) {
            log_record* r = log_from_idx(dumper->iter_from_idx);
            l = msg_print_text(r, 0, syslog, line, size);
            dumper->iter_from_idx = log_next(dumper->iter_from_idx);
            dumper->iter_from_seq++;
            ret = true;
        }
    }
    if (len) *len = l;
    return ret;
}

bool kmsg_dump_get_line(log_dumper* dumper, bool syslog, char* line, size_t size, size_t* len) {
    unsigned long flags;
    spin_lock_irqsave(&logbuf_lock, flags);
    bool ret = kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
    spin_unlock_irqrestore(&logbuf_lock, flags);
    return ret;
}

// Fills buf with the newest records that fit, in log order, and walks backwards call by call. With
// records 10 to 14 of 100 bytes each and size 250, the calls return 13-14, then 11-12, then 10,
// then false.
bool kmsg_dump_get_buffer(log_dumper* dumper, bool syslog, char* buf, size_t size, size_t* len) {
    size_t l = 0;
    bool ret = false;
    unsigned long flags;
    if (!dumper->in_dump) goto out;
    spin_lock_irqsave(&logbuf_lock, flags);
    if (dumper->iter_from_seq < log_first_seq) {
        dumper->iter_from_seq = log_first_seq;
        dumper->iter_from_idx = log_first_idx;
    }
    // The start can pass the end, not just meet it, when overwriting has pushed it forward.
    if (dumper->iter_from_seq >= dumper->iter_end_seq) {
        spin_unlock_irqrestore(&logbuf_lock, flags);
        goto out;
    }
    {
        // How much the records from here to the end take as text.
        u64 seq = dumper->iter_from_seq;
        u32 idx = dumper->iter_from_idx;
        while (seq < dumper->iter_end_seq) {
            l += msg_print_text(log_from_idx(idx), 0, true, nullptr, 0);
            idx = log_next(idx);
            seq++;
        }
        // Drop the oldest until the rest fits.
        seq = dumper->iter_from_seq;
        idx = dumper->iter_from_idx;
        while (l > size && seq < dumper->iter_end_seq) {
            // Must measure with the same arguments as the sum above, so that each record takes off
            // exactly what it added.
            l -= msg_print_text(log_from_idx(idx), 0, true, nullptr, 0);
            idx = log_next(idx);
            seq++;
        }
        u64 first_kept_seq = seq;
        u32 first_kept_idx = idx;
        l = 0;
        while (seq < dumper->iter_end_seq) {
            l += msg_print_text(log_from_idx(idx), 0, syslog, buf + l, size - l);
            idx = log_next(idx);
            seq++;
        }
        // The next call returns what lies before these.
        dumper->iter_end_seq = first_kept_seq;
        dumper->iter_end_idx = first_kept_idx;
        ret = true;
    }
    spin_unlock_irqrestore(&logbuf_lock, flags);
out:
    if (len) *len = l;
    return ret;
}

// Restores both ends, undoing what earlier reads consumed; the new end also takes in records
// stored since the dump began.
void kmsg_dump_rewind_nolock(log_dumper* dumper) {
    dumper->iter_from_seq = clear_seq;
    dumper->iter_from_idx = clear_idx;
    dumper->iter_end_seq = log_next_seq;
    dumper->iter_end_idx = log_next_idx;
}

void kmsg_dump_rewind(log_dumper* dumper) {
    unsigned long flags;
    spin_lock_irqsave(&logbuf_lock, flags);
    kmsg_dump_rewind_nolock(dumper);
    spin_unlock_irqrestore(&logbuf_lock, flags);
}
