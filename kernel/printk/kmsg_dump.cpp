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
constinit kmsg_dumper* dump_list;
constinit bool always_kmsg_dump;

}  // namespace

module_param_prefixed(printk, always_kmsg_dump, always_kmsg_dump, bool, 0644);

int kmsg_dump_register(kmsg_dumper* dumper) {
    if (!dumper->dump) return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&dump_list_lock, flags);
    int err = -EBUSY;
    if (!dumper->registered) {
        dumper->registered = true;
        dumper->next = nullptr;
        kmsg_dumper** p = &dump_list;
        while (*p) p = &(*p)->next;
        __atomic_store_n(p, dumper, __ATOMIC_RELEASE);  // seen whole by walkers
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    return err;
}

int kmsg_dump_unregister(kmsg_dumper* dumper) {
    unsigned long flags;
    spin_lock_irqsave(&dump_list_lock, flags);
    int err = -EINVAL;
    if (dumper->registered) {
        kmsg_dumper** p = &dump_list;
        while (*p != dumper) p = &(*p)->next;
        __atomic_store_n(p, dumper->next, __ATOMIC_RELEASE);
        dumper->registered = false;
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    if (!err) synchronize_rcu();
    return err;
}

void kmsg_dump(kmsg_dump_reason reason) {
    if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump) return;
    rcu_read_lock();
    for (kmsg_dumper* d = rcu_dereference(dump_list); d; d = rcu_dereference(d->next)) {
        if (d->max_reason && reason > d->max_reason) continue;
        d->active = true;
        unsigned long flags;
        spin_lock_irqsave(&logbuf_lock, flags);
        d->cur_seq = clear_seq;
        d->cur_idx = clear_idx;
        d->next_seq = log_next_seq;
        d->next_idx = log_next_idx;
        spin_unlock_irqrestore(&logbuf_lock, flags);
        d->dump(d, reason);
        d->active = false;
    }
    rcu_read_unlock();
}

bool kmsg_dump_get_line_nolock(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len) {
    size_t l = 0;
    bool ret = false;
    if (dumper->active) {
        if (dumper->cur_seq < log_first_seq) {
            // Overwritten while we were away: go on from the oldest record.
            dumper->cur_seq = log_first_seq;
            dumper->cur_idx = log_first_idx;
        }
        if (dumper->cur_seq < log_next_seq) {
            log_record* r = log_from_idx(dumper->cur_idx);
            l = msg_print_text(r, 0, syslog, line, size);
            dumper->cur_idx = log_next(dumper->cur_idx);
            dumper->cur_seq++;
            ret = true;
        }
    }
    if (len) *len = l;
    return ret;
}

bool kmsg_dump_get_line(kmsg_dumper* dumper, bool syslog, char* line, size_t size, size_t* len) {
    unsigned long flags;
    spin_lock_irqsave(&logbuf_lock, flags);
    bool ret = kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
    spin_unlock_irqrestore(&logbuf_lock, flags);
    return ret;
}

bool kmsg_dump_get_buffer(kmsg_dumper* dumper, bool syslog, char* buf, size_t size, size_t* len) {
    size_t l = 0;
    bool ret = false;
    unsigned long flags;
    if (!dumper->active) goto out;
    spin_lock_irqsave(&logbuf_lock, flags);
    if (dumper->cur_seq < log_first_seq) {
        dumper->cur_seq = log_first_seq;
        dumper->cur_idx = log_first_idx;
    }
    if (dumper->cur_seq >= dumper->next_seq) {
        spin_unlock_irqrestore(&logbuf_lock, flags);
        goto out;
    }
    {
        // How much the records from here to the end take as text.
        u64 seq = dumper->cur_seq;
        u32 idx = dumper->cur_idx;
        while (seq < dumper->next_seq) {
            l += msg_print_text(log_from_idx(idx), 0, true, nullptr, 0);
            idx = log_next(idx);
            seq++;
        }
        // Drop the oldest until the rest fits.
        seq = dumper->cur_seq;
        idx = dumper->cur_idx;
        while (l > size && seq < dumper->next_seq) {
            l -= msg_print_text(log_from_idx(idx), 0, true, nullptr, 0);
            idx = log_next(idx);
            seq++;
        }
        u64 first_kept_seq = seq;
        u32 first_kept_idx = idx;
        l = 0;
        while (seq < dumper->next_seq) {
            l += msg_print_text(log_from_idx(idx), 0, syslog, buf + l, size - l);
            idx = log_next(idx);
            seq++;
        }
        // The next call returns what lies before these.
        dumper->next_seq = first_kept_seq;
        dumper->next_idx = first_kept_idx;
        ret = true;
    }
    spin_unlock_irqrestore(&logbuf_lock, flags);
out:
    if (len) *len = l;
    return ret;
}

void kmsg_dump_rewind_nolock(kmsg_dumper* dumper) {
    dumper->cur_seq = clear_seq;
    dumper->cur_idx = clear_idx;
    dumper->next_seq = log_next_seq;
    dumper->next_idx = log_next_idx;
}

void kmsg_dump_rewind(kmsg_dumper* dumper) {
    unsigned long flags;
    spin_lock_irqsave(&logbuf_lock, flags);
    kmsg_dump_rewind_nolock(dumper);
    spin_unlock_irqrestore(&logbuf_lock, flags);
}
