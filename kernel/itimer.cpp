// Interval timers of getitimer, setitimer and alarm: ITIMER_REAL is an
// hrtimer of the monotonic clock per thread group that sends SIGALRM and
// reloads itself with the interval; ITIMER_VIRTUAL and ITIMER_PROF count
// the group's CPU time and are expired by the tick's CPU-timer check.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/ktime.h>
#include <ulvek/posix-timers.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>

#include "signal_internal.h"

extern "C" {
long sys_getitimer(int which, itimerval* value);
long sys_setitimer(int which, itimerval* value, itimerval* ovalue);
long sys_alarm(unsigned int seconds);
hrtimer_restart it_real_fn(hrtimer* timer);
}

namespace {

constexpr int ITIMER_REAL = 0;
constexpr int ITIMER_VIRTUAL = 1;
constexpr int ITIMER_PROF = 2;

int cpu_index(int which) { return which == ITIMER_PROF ? CPU_ITIMER_PROF : CPU_ITIMER_VIRT; }

timeval ktime_to_tv(ktime_t t) { return ns_to_timeval(t); }
ktime_t tv_to_ktime(timeval tv) { return static_cast<ktime_t>(tv.tv_sec) * NSEC_PER_SEC + tv.tv_usec * NSEC_PER_USEC; }
bool timeval_valid(const timeval& tv) { return tv.tv_sec >= 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000; }

// A timer that is due but not yet run still reads as running.
timeval itimer_get_remtime(hrtimer* timer) {
    ktime_t rem = hrtimer_get_remaining(timer);
    if (hrtimer_active(timer)) {
        if (rem <= 0) rem = NSEC_PER_USEC;
    } else {
        rem = 0;
    }
    return ktime_to_tv(rem);
}

void get_real(itimerval* value) {
    signal_group* sig = current->signal;
    spin_lock_irq(&current->sighand->siglock);
    value->it_value = itimer_get_remtime(&sig->alarm_timer);
    value->it_interval = ktime_to_tv(sig->alarm_interval);
    spin_unlock_irq(&current->sighand->siglock);
}

int do_setitimer_real(const itimerval* value, itimerval* ovalue) {
    signal_group* sig = current->signal;
    hrtimer* timer = &sig->alarm_timer;
    for (;;) {
        spin_lock_irq(&current->sighand->siglock);
        if (ovalue) {
            ovalue->it_value = itimer_get_remtime(timer);
            ovalue->it_interval = ktime_to_tv(sig->alarm_interval);
        }
        // A callback running on the other CPU: let it finish first.
        if (hrtimer_try_to_cancel(timer) >= 0) break;
        spin_unlock_irq(&current->sighand->siglock);
        cpu_relax();
    }
    ktime_t expires = tv_to_ktime(value->it_value);
    if (expires) {
        sig->alarm_interval = tv_to_ktime(value->it_interval);
        hrtimer_start(timer, expires, MODE_RELATIVE);
    } else {
        sig->alarm_interval = 0;
    }
    spin_unlock_irq(&current->sighand->siglock);
    return 0;
}

}  // namespace

// The reload waits for the signal to be taken (it_real_reload): a group
// that leaves SIGALRM pending is not woken by its timer meanwhile.
hrtimer_restart it_real_fn(hrtimer* timer) {
    signal_group* sig = container_of(timer, signal_group, alarm_timer);
    kill_pid_info(SIGALRM, SIGINFO_KERNEL, sig->leader_pid);
    return HRTIMER_NORESTART;
}

// SIGALRM was dequeued (siglock held): a periodic real timer that is not
// queued starts again past now, on its grid of whole intervals.
void it_real_reload(signal_group* sig) {
    hrtimer* timer = &sig->alarm_timer;
    if (!sig->alarm_interval || hrtimer_is_queued(timer)) return;
    hrtimer_forward(timer, timer->clock_base->get_time(), sig->alarm_interval);
    hrtimer_start(timer, hrtimer_get_expires(timer), MODE_ABSOLUTE);
}

long sys_getitimer(int which, itimerval* value) {
    if (!value) return -EFAULT;
    itimerval v;
    if (which == ITIMER_REAL) {
        get_real(&v);
    } else if (which == ITIMER_VIRTUAL || which == ITIMER_PROF) {
        int err = get_cpu_itimer(current, cpu_index(which), &v);
        if (err) return err;
    } else {
        return -EINVAL;
    }
    return copy_to_user(value, &v, sizeof(v)) ? -EFAULT : 0;
}

long sys_setitimer(int which, itimerval* value, itimerval* ovalue) {
    itimerval set = {}, old;
    if (value) {
        if (copy_from_user(&set, value, sizeof(set))) return -EFAULT;
    } else {
        static constinit bool warned = false;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
                   current->comm);
        }
    }
    if (which < ITIMER_REAL || which > ITIMER_PROF) return -EINVAL;
    if (!timeval_valid(set.it_value) || !timeval_valid(set.it_interval)) return -EINVAL;
    int err = which == ITIMER_REAL ? do_setitimer_real(&set, ovalue ? &old : nullptr)
                                   : set_cpu_itimer(current, cpu_index(which), &set, ovalue ? &old : nullptr);
    if (!err && ovalue && copy_to_user(ovalue, &old, sizeof(old))) return -EFAULT;
    return err;
}

// The seconds left on the previous alarm, rounded to the nearest; a
// running alarm never reports 0.
long sys_alarm(unsigned int seconds) {
    if (seconds > 0x7fffffffu) seconds = 0x7fffffffu;
    itimerval it_new = {}, it_old;
    it_new.it_value.tv_sec = static_cast<s32>(seconds);
    ignore_result(do_setitimer_real(&it_new, &it_old));
    long left = it_old.it_value.tv_sec;
    if ((!left && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000) left++;
    return left;
}
