// timerfd: a high-resolution timer (an alarm timer on the alarm clocks)
// behind a descriptor. Reads return the expirations since the last read; a
// periodic timer is re-armed by its reader, never by the expiry callback.
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <ulvek/alarmtimer.h>
#include <ulvek/anon_inodes.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/hrtimer.h>
#include <ulvek/list.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timerfd.h>

namespace {

constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;
constexpr ktime_t OFFSET_CANCELLED = KTIME_MAX;
constexpr int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
constexpr int TFD_CREATE_FLAGS = TFD_CLOEXEC | TFD_NONBLOCK;

struct timerfd_state {
    union {
        hrtimer tmr;   // the other clocks
        alarm alm;     // the alarm clocks
    } t;
    ktime_t interval;        // 0: one shot
    ktime_t moffs;           // real-time offset last seen; OFFSET_CANCELLED after a clock change
    waitqueue_head wqh;      // its lock guards: every field here but cancel_link/might_cancel
    u64 ticks;
    int clockid;
    u16 expired;
    u16 settime_flags;
    list_link cancel_link;   // guards: cancel_lock
    bool might_cancel;
};

constinit spinlock cancel_lock = SPINLOCK_UNLOCKED;  // guards: cancel_list
LIST_HEAD(cancel_list);

bool isalarm(const timerfd_state* ctx) {
    return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

alarmtimer_type alarm_type(int clockid) { return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME; }

ktime_t real_offset() { return ktime_mono_to_any(0, TK_OFFS_REAL); }

void timerfd_triggered(timerfd_state* ctx) {
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    ctx->expired = 1;
    ctx->ticks++;
    __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, reinterpret_cast<void*>(static_cast<unsigned long>(POLLIN)));
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

hrtimer_restart timerfd_tmrproc(hrtimer* htmr) {
    timerfd_triggered(container_of(htmr, timerfd_state, t.tmr));
    return HRTIMER_NORESTART;
}

alarmtimer_restart timerfd_alarmproc(alarm* a, ktime_t) {
    timerfd_triggered(container_of(a, timerfd_state, t.alm));
    return ALARMTIMER_NORESTART;
}

ktime_t timerfd_get_remaining(timerfd_state* ctx) {
    ktime_t remaining = isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alm) : hrtimer_get_remaining(&ctx->t.tmr);
    return remaining < 0 ? 0 : remaining;
}

// Re-arms a periodic timer at the expiry forward_now moved it to.
void timerfd_restart(timerfd_state* ctx) {
    if (isalarm(ctx)) alarm_restart(&ctx->t.alm);
    else ignore_result(hrtimer_start(&ctx->t.tmr, hrtimer_get_expires(&ctx->t.tmr), MODE_ABSOLUTE));
}

int timerfd_try_to_cancel(timerfd_state* ctx) {
    return isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alm) : hrtimer_try_to_cancel(&ctx->t.tmr);
}

bool canceled(timerfd_state* ctx) {
    if (!ctx->might_cancel || ctx->moffs != OFFSET_CANCELLED) return false;
    ctx->moffs = real_offset();
    return true;
}

// Two settime calls on one file may run at once: the test of might_cancel
// and the list change it decides are one step under cancel_lock, or both
// callers could add the state (or one could add what the other removes).
void timerfd_remove_cancel_locked(timerfd_state* ctx) {
    if (!ctx->might_cancel) return;
    ctx->might_cancel = false;
    list_del_init(&ctx->cancel_link);
}

void timerfd_remove_cancel(timerfd_state* ctx) {
    spin_lock(&cancel_lock);
    timerfd_remove_cancel_locked(ctx);
    spin_unlock(&cancel_lock);
}

void timerfd_setup_cancel(timerfd_state* ctx, int flags) {
    bool want = (ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
                flags == (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET);
    spin_lock(&cancel_lock);
    if (!want) {
        timerfd_remove_cancel_locked(ctx);
    } else if (!ctx->might_cancel) {
        ctx->might_cancel = true;
        list_add(&ctx->cancel_link, &cancel_list);
    }
    spin_unlock(&cancel_lock);
}

// Forwards a fired periodic timer past now; the number of whole intervals.
u64 forward_now(timerfd_state* ctx) {
    if (isalarm(ctx)) return alarm_forward_now(&ctx->t.alm, ctx->interval);
    return hrtimer_forward_now(&ctx->t.tmr, ctx->interval);
}

struct user_itimerspec {
    timespec it_interval;
    timespec it_value;
};
static_assert(sizeof(user_itimerspec) == 16);

int timerfd_setup(timerfd_state* ctx, int flags, const user_itimerspec* ktmr) {
    int htmode = (flags & TFD_TIMER_ABSTIME) ? MODE_ABSOLUTE : MODE_RELATIVE;
    ktime_t texp = timespec_to_ktime(ktmr->it_value);
    ctx->expired = 0;
    ctx->ticks = 0;
    ctx->interval = timespec_to_ktime(ktmr->it_interval);
    if (isalarm(ctx)) {
        alarm_init(&ctx->t.alm, alarm_type(ctx->clockid), timerfd_alarmproc);
    } else {
        hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
        hrtimer_set_expires(&ctx->t.tmr, texp);
        ctx->t.tmr.callback = timerfd_tmrproc;
    }
    if (texp != 0) {
        if (!isalarm(ctx)) ignore_result(hrtimer_start(&ctx->t.tmr, texp, htmode));
        else if (htmode == MODE_ABSOLUTE) ignore_result(alarm_start(&ctx->t.alm, texp));
        else ignore_result(alarm_start_relative(&ctx->t.alm, texp));
    }
    if (canceled(ctx)) return -ECANCELED;
    ctx->settime_flags = flags & TFD_SETTIME_FLAGS;
    return 0;
}

int timerfd_release(inode*, file* f) {
    auto* ctx = static_cast<timerfd_state*>(f->private_data);
    timerfd_remove_cancel(ctx);
    if (isalarm(ctx)) ignore_result(alarm_cancel(&ctx->t.alm));
    else hrtimer_cancel(&ctx->t.tmr);
    kfree(ctx);
    return 0;
}

unsigned int timerfd_poll(file* f, poll_wait_table* wait) {
    auto* ctx = static_cast<timerfd_state*>(f->private_data);
    poll_wait(f, &ctx->wqh, wait);
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    unsigned events = ctx->ticks ? POLLIN : 0;
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return events;
}

ssize_t timerfd_read(file* f, char* buf, size_t count, loff_t*) {
    auto* ctx = static_cast<timerfd_state*>(f->private_data);
    if (count < sizeof(u64)) return -EINVAL;
    spin_lock_irq(&ctx->wqh.lock);
    ssize_t res = 0;
    if (f->f_flags & O_NONBLOCK) {
        res = -EAGAIN;
    } else {
        DEFINE_WAIT_FUNC(wait, default_wake_function);
        __add_wait_queue(&ctx->wqh, &wait);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (ctx->ticks) break;
            if (signal_pending(current)) {
                res = -ERESTARTSYS;
                break;
            }
            spin_unlock_irq(&ctx->wqh.lock);
            schedule();
            spin_lock_irq(&ctx->wqh.lock);
        }
        __remove_wait_queue(&ctx->wqh, &wait);
        __set_current_state(TASK_RUNNING);
    }
    u64 ticks = 0;
    // A clock change ends the wait once, with ECANCELED.
    if (canceled(ctx)) {
        ctx->ticks = 0;
        ctx->expired = 0;
        res = -ECANCELED;
    }
    if (ctx->ticks) {
        ticks = ctx->ticks;
        if (ctx->expired && ctx->interval) {
            // The expirations the reader slept through count too.
            ticks += forward_now(ctx) - 1;
            timerfd_restart(ctx);
        }
        ctx->expired = 0;
        ctx->ticks = 0;
    }
    spin_unlock_irq(&ctx->wqh.lock);
    if (ticks) res = copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : static_cast<ssize_t>(sizeof(ticks));
    return res;
}

void timerfd_show(seq_file* m, file* f) {
    auto* ctx = static_cast<timerfd_state*>(f->private_data);
    spin_lock_irq(&ctx->wqh.lock);
    timespec value = ns_to_timespec(timerfd_get_remaining(ctx));
    timespec interval = ns_to_timespec(ctx->interval);
    seq_printf(m,
               "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
               ctx->clockid, static_cast<unsigned long long>(ctx->ticks), ctx->settime_flags,
               static_cast<unsigned long long>(value.tv_sec), static_cast<unsigned long long>(value.tv_nsec),
               static_cast<unsigned long long>(interval.tv_sec), static_cast<unsigned long long>(interval.tv_nsec));
    spin_unlock_irq(&ctx->wqh.lock);
}

const file_operations timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show,
};

int timerfd_fget(int fdn, fd* out) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    if (f.f->f_op != &timerfd_fops) {
        fdput(f);
        return -EINVAL;
    }
    *out = f;
    return 0;
}

bool itimerspec_valid(const user_itimerspec* t) {
    return timespec_valid(&t->it_value) && timespec_valid(&t->it_interval);
}

}  // namespace

void timerfd_clock_was_set() {
    ktime_t moffs = real_offset();
    unsigned long irqflags;
    spin_lock_irqsave(&cancel_lock, irqflags);
    timerfd_state* ctx;
    list_for_each_entry(ctx, &cancel_list, cancel_link) {
        if (!ctx->might_cancel) continue;
        spin_lock(&ctx->wqh.lock);
        if (ctx->moffs != moffs) {
            ctx->moffs = OFFSET_CANCELLED;
            ctx->ticks++;
            __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, reinterpret_cast<void*>(static_cast<unsigned long>(POLLIN)));
        }
        spin_unlock(&ctx->wqh.lock);
    }
    spin_unlock_irqrestore(&cancel_lock, irqflags);
}

extern "C" long sys_timerfd_create(int clockid, int flags) {
    if (flags & ~TFD_CREATE_FLAGS) return -EINVAL;
    if (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_BOOTTIME &&
        clockid != CLOCK_REALTIME_ALARM && clockid != CLOCK_BOOTTIME_ALARM)
        return -EINVAL;
    auto* ctx = static_cast<timerfd_state*>(kzalloc(sizeof(timerfd_state), GFP_KERNEL));
    if (!ctx) return -ENOMEM;
    init_waitqueue_head(&ctx->wqh);
    INIT_LIST_HEAD(&ctx->cancel_link);
    ctx->clockid = clockid;
    if (isalarm(ctx)) alarm_init(&ctx->t.alm, alarm_type(clockid), timerfd_alarmproc);
    else hrtimer_init(&ctx->t.tmr, clockid, MODE_ABSOLUTE);
    ctx->moffs = real_offset();
    int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_CREATE_FLAGS));
    if (ufd < 0) kfree(ctx);
    return ufd;
}

extern "C" long sys_timerfd_settime(int ufd, int flags, const user_itimerspec* utmr, user_itimerspec* otmr) {
    user_itimerspec nt, ot;
    if (copy_from_user(&nt, utmr, sizeof(nt))) return -EFAULT;
    if ((flags & ~TFD_SETTIME_FLAGS) || !itimerspec_valid(&nt)) return -EINVAL;
    fd f;
    if (int err = timerfd_fget(ufd, &f)) return err;
    auto* ctx = static_cast<timerfd_state*>(f.f->private_data);
    timerfd_setup_cancel(ctx, flags);
    // A running callback needs the lock: let go of it while it finishes.
    for (;;) {
        spin_lock_irq(&ctx->wqh.lock);
        if (timerfd_try_to_cancel(ctx) >= 0) break;
        spin_unlock_irq(&ctx->wqh.lock);
        cpu_relax();
    }
    // Forward a fired periodic timer so that the old value means something.
    if (ctx->expired && ctx->interval) ignore_result(forward_now(ctx));
    ot.it_value = ns_to_timespec(timerfd_get_remaining(ctx));
    ot.it_interval = ns_to_timespec(ctx->interval);
    int ret = timerfd_setup(ctx, flags, &nt);
    spin_unlock_irq(&ctx->wqh.lock);
    fdput(f);
    if (ret == 0 && otmr && copy_to_user(otmr, &ot, sizeof(ot))) return -EFAULT;
    return ret;
}

extern "C" long sys_timerfd_gettime(int ufd, user_itimerspec* otmr) {
    fd f;
    if (int err = timerfd_fget(ufd, &f)) return err;
    auto* ctx = static_cast<timerfd_state*>(f.f->private_data);
    user_itimerspec kotmr;
    spin_lock_irq(&ctx->wqh.lock);
    if (ctx->expired && ctx->interval) {
        ctx->expired = 0;
        ctx->ticks += forward_now(ctx) - 1;
        timerfd_restart(ctx);
    }
    kotmr.it_value = ns_to_timespec(timerfd_get_remaining(ctx));
    kotmr.it_interval = ns_to_timespec(ctx->interval);
    spin_unlock_irq(&ctx->wqh.lock);
    fdput(f);
    return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}
