// poll, ppoll, select and pselect: ask each file for its readiness,
// registering on its wait queues, and sleep until one wakes us or the
// time runs out.
#include <asm/uaccess.h>
#include <net/busy_poll.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/jiffies.h>
#include <ulvek/poll.h>
#include <ulvek/personality.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

struct poll_table_entry {
    poll_table_entry* next;
    file* filp;
    waitqueue_entry wait;
    waitqueue_head* wait_address;
    struct poll_wqueues* owner;
    unsigned long key;  // the events asked of this file when it registered
};

struct poll_wqueues {
    poll_wait_table pt;
    task_struct* polling_task;
    int triggered;
    poll_table_entry* entries;
    int error;
};

int pollwake(waitqueue_entry* wait, unsigned mode, int sync, void* key) {
    auto* entry = container_of(wait, poll_table_entry, wait);
    unsigned long events = reinterpret_cast<unsigned long>(key);
    // A keyed wake-up for events this file was not asked for is ignored.
    if (events && !(events & entry->key)) return 0;
    poll_wqueues* pwq = entry->owner;
    smp_wmb();
    pwq->triggered = 1;
    waitqueue_entry dummy = {};
    dummy.task = pwq->polling_task;
    return default_wake_function(&dummy, mode, sync, key);
}

void poll_queue_proc_fn(file* filp, waitqueue_head* wait_address, poll_wait_table* p) {
    auto* pwq = container_of(p, poll_wqueues, pt);
    auto* entry = static_cast<poll_table_entry*>(kzalloc(sizeof(poll_table_entry), GFP_KERNEL));
    if (!entry) {
        pwq->error = -ENOMEM;
        return;
    }
    entry->filp = get_file(filp);
    entry->wait_address = wait_address;
    entry->owner = pwq;
    entry->key = p->key;
    entry->wait.flags = 0;
    entry->wait.task = current;
    entry->wait.wake_fn = pollwake;
    INIT_LIST_HEAD(&entry->wait.link);
    add_wait_queue(wait_address, &entry->wait);
    entry->next = pwq->entries;
    pwq->entries = entry;
}

void poll_initwait(poll_wqueues* pwq) {
    pwq->pt.qproc = poll_queue_proc_fn;
    pwq->pt.key = ~0UL;
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->entries = nullptr;
    pwq->error = 0;
}

void poll_freewait(poll_wqueues* pwq) {
    while (pwq->entries) {
        poll_table_entry* e = pwq->entries;
        pwq->entries = e->next;
        remove_wait_queue(e->wait_address, &e->wait);
        fput(e->filp);
        kfree(e);
    }
}

// Sleeps until woken or the deadline (in jiffies; 0 none) passes.
// Returns false when the time is up.
bool poll_schedule(poll_wqueues* pwq, long* timeout) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!pwq->triggered) *timeout = schedule_timeout(*timeout);
    __set_current_state(TASK_RUNNING);
    pwq->triggered = 0;
    return *timeout != 0;
}

unsigned file_poll_mask(file* f, poll_wait_table* pt) {
    if (!f->f_op->poll) return DEFAULT_POLLMASK;
    return f->f_op->poll(f, pt);
}

struct user_pollfd {
    int fd;
    s16 events;
    s16 revents;
};
static_assert(sizeof(user_pollfd) == 8);

// With busy polling on, files keep being asked with the busy bit in the
// key after the first pass, so the table stays; only registering stops.
void stop_registering(poll_wqueues* table, poll_wait_table** pt, unsigned long busy) {
    if (busy) table->pt.qproc = nullptr;
    else *pt = nullptr;
}

// Whether to pass over the files again at once rather than sleep: while
// a file may be spun on and the "busy_poll" time (from the first such
// pass, noted in *end) is not over.
bool busy_pass_again(bool busy_pollable, unsigned long* busy, unsigned long* end) {
    if (!*busy || !busy_pollable || need_resched()) {
        *busy = 0;
        return false;
    }
    if (!*end) {
        *end = busy_loop_end_time();
        return true;
    }
    if (!busy_loop_timeout(*end)) return true;
    *busy = 0;
    return false;
}

// timeout: jiffies to wait, MAX_SCHEDULE_TIMEOUT for ever, 0 not at all.
long do_poll(user_pollfd* fds, unsigned nfds, long* timeout) {
    poll_wqueues table;
    poll_initwait(&table);
    poll_wait_table* pt = &table.pt;
    long count = 0;
    bool timed_out = *timeout == 0;
    unsigned long busy = net_busy_loop_on() ? POLL_BUSY_LOOP : 0, busy_end = 0;
    for (;;) {
        bool busy_pollable = false;
        for (unsigned n = 0; n < nfds; n++) {
            user_pollfd* pfd = fds + n;
            unsigned mask = 0;
            if (pfd->fd >= 0) {
                fd f = fdget(pfd->fd);
                mask = POLLNVAL;
                if (f.f) {
                    if (pt) pt->key = pfd->events | POLLERR | POLLHUP | busy;
                    mask = file_poll_mask(f.f, pt);
                    if (mask & busy) busy_pollable = true;
                    mask &= pfd->events | POLLERR | POLLHUP;
                    fdput(f);
                }
            }
            pfd->revents = mask;
            if (mask) {
                count++;
                // One ready file is enough: stop registering and spinning.
                stop_registering(&table, &pt, busy);
                busy = 0;
            }
        }
        stop_registering(&table, &pt, busy);
        if (!count) {
            count = table.error;
            if (signal_pending(current)) count = -ERESTARTNOHAND;
        }
        if (count || timed_out) break;
        if (busy_pass_again(busy_pollable, &busy, &busy_end)) continue;
        if (!poll_schedule(&table, timeout)) timed_out = true;
    }
    poll_freewait(&table);
    return count;
}

long timeout_from_ms(int ms) {
    if (ms < 0) return MAX_SCHEDULE_TIMEOUT;
    return ms ? static_cast<long>(msecs_to_jiffies(ms)) : 0;
}

long timeout_from_timespec(const timespec* ts) {
    if (!ts) return MAX_SCHEDULE_TIMEOUT;
    unsigned long j = timespec_to_jiffies(ts);
    // A non-zero wait rounds up to at least one tick.
    if (!j && (ts->tv_sec || ts->tv_nsec)) j = 1;
    return j > MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : static_cast<long>(j);
}

// Polls, leaving the time that was left in *timeout.
long do_sys_poll_left(user_pollfd* ufds, unsigned nfds, long* timeout) {
    if (nfds > sysctl_nr_open || nfds > read_once(current->signal->rlim[RLIMIT_NOFILE].rlim_cur)) return -EINVAL;
    auto* kfds = static_cast<user_pollfd*>(kmalloc_array(nfds ? nfds : 1, sizeof(user_pollfd), GFP_KERNEL));
    if (!kfds) return -ENOMEM;
    long err = -EFAULT;
    if (!copy_from_user(kfds, ufds, nfds * sizeof(user_pollfd))) {
        err = do_poll(kfds, nfds, timeout);
        for (unsigned n = 0; n < nfds; n++)
            if (copy_to_user(&ufds[n].revents, &kfds[n].revents, sizeof(s16))) err = -EFAULT;
    }
    kfree(kfds);
    return err;
}

long do_sys_poll(user_pollfd* ufds, unsigned nfds, long timeout) { return do_sys_poll_left(ufds, nfds, &timeout); }

// ---- select ----

constexpr unsigned long POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned long POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned long POLLEX_SET = POLLPRI;
constexpr unsigned BITS = sizeof(unsigned long) * 8;

bool bit_of(const unsigned long* set, unsigned n) { return set && ((set[n / BITS] >> (n % BITS)) & 1); }
void set_bit_of(unsigned long* set, unsigned n) { set[n / BITS] |= 1UL << (n % BITS); }

int max_select_fd(unsigned n, const unsigned long* in, const unsigned long* out, const unsigned long* ex) {
    int max = -1;
    for (unsigned k = 0; k < n; k++) {
        if (!bit_of(in, k) && !bit_of(out, k) && !bit_of(ex, k)) continue;
        file* f;
        {
            rcu_read_guard rcu;
            f = fcheck_files(current->files, k);
        }
        if (!f) return -EBADF;
        max = k;
    }
    return max + 1;
}

long do_select(unsigned n, unsigned long* in, unsigned long* out, unsigned long* ex, unsigned long* res_in,
               unsigned long* res_out, unsigned long* res_ex, long* timeout) {
    int max = max_select_fd(n, in, out, ex);
    if (max < 0) return max;
    n = max;
    poll_wqueues table;
    poll_initwait(&table);
    poll_wait_table* pt = &table.pt;
    long retval = 0;
    bool timed_out = *timeout == 0;
    unsigned long busy = net_busy_loop_on() ? POLL_BUSY_LOOP : 0, busy_end = 0;
    for (;;) {
        bool busy_pollable = false;
        for (unsigned k = 0; k < n; k++) {
            bool want_in = bit_of(in, k), want_out = bit_of(out, k), want_ex = bit_of(ex, k);
            if (!want_in && !want_out && !want_ex) continue;
            fd f = fdget(k);
            if (!f.f) continue;
            if (pt)
                pt->key = (want_in ? POLLIN_SET : 0) | (want_out ? POLLOUT_SET : 0) | (want_ex ? POLLEX_SET : 0) | busy;
            unsigned mask = file_poll_mask(f.f, pt);
            fdput(f);
            const long found = retval;
            if (want_in && (mask & POLLIN_SET)) {
                set_bit_of(res_in, k);
                retval++;
            }
            if (want_out && (mask & POLLOUT_SET)) {
                set_bit_of(res_out, k);
                retval++;
            }
            if (want_ex && (mask & POLLEX_SET)) {
                set_bit_of(res_ex, k);
                retval++;
            }
            if (retval != found) {
                stop_registering(&table, &pt, busy);
                busy = 0;
            } else if (mask & busy) {
                busy_pollable = true;
            }
        }
        stop_registering(&table, &pt, busy);
        if (retval || timed_out) break;
        if (table.error) {
            retval = table.error;
            break;
        }
        if (signal_pending(current)) {
            retval = -ERESTARTNOHAND;
            break;
        }
        if (busy_pass_again(busy_pollable, &busy, &busy_end)) continue;
        if (!poll_schedule(&table, timeout)) timed_out = true;
    }
    poll_freewait(&table);
    return retval;
}

long core_sys_select(int n, unsigned long* inp, unsigned long* outp, unsigned long* exp, long* timeout) {
    if (n < 0) return -EINVAL;
    if (static_cast<unsigned>(n) > current->files->fdt->max_fds) n = current->files->fdt->max_fds;
    size_t words = (n + BITS - 1) / BITS;
    size_t bytes = words * sizeof(unsigned long);
    auto* bits = static_cast<unsigned long*>(kzalloc(6 * bytes + 1, GFP_KERNEL));
    if (!bits) return -ENOMEM;
    unsigned long* sets[3] = {inp ? bits : nullptr, outp ? bits + words : nullptr, exp ? bits + 2 * words : nullptr};
    unsigned long* res[3] = {bits + 3 * words, bits + 4 * words, bits + 5 * words};
    unsigned long* users[3] = {inp, outp, exp};
    long ret = -EFAULT;
    for (int k = 0; k < 3; k++)
        if (users[k] && copy_from_user(sets[k], users[k], bytes)) goto out;
    ret = do_select(n, sets[0], sets[1], sets[2], res[0], res[1], res[2], timeout);
    if (ret < 0) goto out;
    if (!ret && signal_pending(current)) {
        ret = -ERESTARTNOHAND;
        goto out;
    }
    for (int k = 0; k < 3; k++)
        if (users[k] && copy_to_user(users[k], res[k], bytes)) ret = -EFAULT;
out:
    kfree(bits);
    return ret;
}

}  // namespace

namespace {

// A poll stopped by a signal that runs no handler carries on until the
// first call's deadline, not for a whole new time-out.
long poll_until(user_pollfd* ufds, unsigned nfds, bool has_timeout, unsigned long end) {
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (has_timeout) timeout = time_after(end, jiffies) ? static_cast<long>(end - jiffies) : 0;
    long ret = do_sys_poll(ufds, nfds, timeout);
    if (ret == -ERESTARTNOHAND) {
        restart_block* r = &current->restart;
        r->fn = [](restart_block* rb) {
            return poll_until(reinterpret_cast<user_pollfd*>(rb->arg0), static_cast<unsigned>(rb->arg1), rb->arg2,
                              rb->arg3);
        };
        r->arg0 = reinterpret_cast<unsigned long>(ufds);
        r->arg1 = nfds;
        r->arg2 = has_timeout;
        r->arg3 = end;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

}  // namespace

extern "C" long sys_poll(user_pollfd* ufds, unsigned int nfds, int timeout_msecs) {
    long timeout = timeout_from_ms(timeout_msecs);
    bool has_timeout = timeout != MAX_SCHEDULE_TIMEOUT;
    return poll_until(ufds, nfds, has_timeout, jiffies + (has_timeout ? timeout : 0));
}

namespace {

// The mask a pselect6 or ppoll caller waits under: installed for the wait;
// when a signal ends the wait, the old mask comes back only after its
// handler has run (so the handler runs under the caller's mask).
struct wait_sigmask {
    bool set = false;
    sigset_t saved;

    [[nodiscard]] int install(const sigset_t* umask, size_t size) {
        if (!umask) return 0;
        if (size != sizeof(sigset_t)) return -EINVAL;
        sigset_t mask;
        if (copy_from_user(&mask, umask, sizeof(mask))) return -EFAULT;
        sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
        saved = current->blocked;
        set_current_blocked(&mask);
        set = true;
        return 0;
    }
    void done(long ret) {
        if (!set) return;
        if (ret == -ERESTARTNOHAND) {
            current->saved_sigmask = saved;
            // The old mask comes back on the way out after the handler;
            // with no signal pending there is no such way out.
            WARN_ON_AT(!signal_pending(current), "include/ulvek/thread_info", 128);
            set_thread_flag(TF_RESTORE_SIGMASK);
        } else {
            set_current_blocked(&saved);
        }
    }
};

}  // namespace

namespace {

// Writes the time a timed wait had left back to the caller (nothing for a
// wait of zero or without a limit, nor under sticky time-outs). An
// interrupted call whose time is not written must not be restarted with
// the stale one; other results stand whether the write worked or not.
long copy_remaining(void* utime, bool as_timeval, long start, long left, long ret) {
    if (!utime) return ret;
    bool written = false;
    if (!(current->personality & STICKY_TIMEOUTS)) {
        if (start == 0 || start == MAX_SCHEDULE_TIMEOUT) return ret;
        timespec ts;
        jiffies_to_timespec(left > 0 ? static_cast<unsigned long>(left) : 0, &ts);
        if (as_timeval) {
            timeval tv = {ts.tv_sec, ts.tv_nsec / 1000};
            written = !copy_to_user(utime, &tv, sizeof(tv));
        } else {
            written = !copy_to_user(utime, &ts, sizeof(ts));
        }
    }
    return !written && ret == -ERESTARTNOHAND ? -EINTR : ret;
}

}  // namespace

extern "C" long sys_ppoll(user_pollfd* ufds, unsigned int nfds, const timespec* tsp, const sigset_t* usigmask,
                          size_t sigsetsize) {
    timespec ts;
    if (tsp) {
        if (copy_from_user(&ts, tsp, sizeof(ts))) return -EFAULT;
        if (!timespec_valid(&ts)) return -EINVAL;
    }
    wait_sigmask mask;
    int err = mask.install(usigmask, sigsetsize);
    if (err) return err;
    long start = timeout_from_timespec(tsp ? &ts : nullptr), left = start;
    long ret = do_sys_poll_left(ufds, nfds, &left);
    ret = copy_remaining(const_cast<timespec*>(tsp), false, start, left, ret);
    mask.done(ret);
    return ret;
}

extern "C" long sys_select(int n, unsigned long* inp, unsigned long* outp, unsigned long* exp, timeval* tvp) {
    long timeout = MAX_SCHEDULE_TIMEOUT;
    timeval tv;
    if (tvp) {
        if (copy_from_user(&tv, tvp, sizeof(tv))) return -EFAULT;
        // Whole seconds among the microseconds carry over; a negative
        // remainder is out of range.
        timespec ts = {tv.tv_sec + tv.tv_usec / 1000000, (tv.tv_usec % 1000000) * 1000};
        if (!timespec_valid(&ts)) return -EINVAL;
        timeout = timeout_from_timespec(&ts);
    }
    long start = timeout;
    long ret = core_sys_select(n, inp, outp, exp, &timeout);
    return copy_remaining(tvp, true, start, timeout, ret);
}

extern "C" long sys_pselect6(int n, unsigned long* inp, unsigned long* outp, unsigned long* exp, timespec* tsp,
                             void* sig) {
    long timeout = MAX_SCHEDULE_TIMEOUT;
    timespec ts;
    if (tsp) {
        if (copy_from_user(&ts, tsp, sizeof(ts))) return -EFAULT;
        if (!timespec_valid(&ts)) return -EINVAL;
        timeout = timeout_from_timespec(&ts);
    }
    // The sixth argument points at the pair (mask pointer, mask size).
    const sigset_t* umask = nullptr;
    size_t size = 0;
    if (sig) {
        struct {
            const sigset_t* p;
            size_t size;
        } pair;
        if (copy_from_user(&pair, sig, sizeof(pair))) return -EFAULT;
        umask = pair.p;
        size = pair.size;
    }
    wait_sigmask mask;
    int err = mask.install(umask, size);
    if (err) return err;
    long start = timeout;
    long ret = core_sys_select(n, inp, outp, exp, &timeout);
    ret = copy_remaining(tsp, false, start, timeout, ret);
    mask.done(ret);
    return ret;
}
