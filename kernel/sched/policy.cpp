// Changing how a task is scheduled: policy, real-time priority, nice
// value, deadline parameters and allowed CPUs; the effective priority under
// priority inheritance; the real-time bandwidth and round-robin settings.
#include "sched.h"

#include <ulvek/cpuset.h>

#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktime.h>
#include <ulvek/math64.h>
#include <ulvek/mutex.h>
#include <ulvek/pid.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtmutex.h>
#include <ulvek/security.h>
#include <ulvek/signal_group.h>
#include <uapi/ulvek/sched.h>

namespace {

constexpr u32 SCHED_ATTR_SIZE_MAX = 4096;  // a page: larger records are refused
constexpr u64 DL_RUNTIME_MIN = 1ULL << DL_SCALE;
constexpr u32 SCHED_GETAFFINITY_BYTES = sizeof(unsigned long);
constexpr int NICE_INCREMENT_MAX = 40;

bool valid_policy(int policy) {
    return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE || policy == SCHED_FIFO ||
           policy == SCHED_RR || policy == SCHED_DEADLINE;
}
bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// Deadline parameters: a deadline, a runtime of at least 1024 ns that fits
// the deadline, which fits the period (0: the deadline); no value so large
// that its signed difference would wrap.
bool dl_param_valid(const sched_attr* attr) {
    // A zero deadline can't describe an instance. A runtime of 2 ms with a deadline of 5 ms and
    // period 0 passes every test here; the same pair with a period of 4 ms is refused because the
    // period is shorter than the deadline.
    if (attr->sched_deadline == 0 || attr->sched_runtime < DL_RUNTIME_MIN) return false;
    // OR-ing the two values tests both top bits at once. The runtime needs no such test, since the
    // last line bounds it by the deadline.
    if ((attr->sched_deadline | attr->sched_period) & (1ULL << 63)) return false;
    if (attr->sched_period && attr->sched_period < attr->sched_deadline) return false;
    return attr->sched_deadline >= attr->sched_runtime;
}

// Lower numbers are more urgent. Deadline tasks sit at -1, ahead of the real-time range, where
// rt_priority is inverted: rt_priority MAX_RT_PRIO - 1 gives 0 and rt_priority 1 gives MAX_RT_PRIO
// - 2. Other policies use static_prio. The result ignores any inherited boost, which lives in
// p->prio.
int normal_prio_of(const task_struct* p) {
    if (p->policy == SCHED_DEADLINE) return -1;
    if (rt_policy(p->policy)) return MAX_RT_PRIO - 1 - static_cast<int>(p->rt_priority);
    return p->static_prio;
}

bool dl_param_changed(const task_struct* p, const sched_attr* attr) {
    const dl_entity* dl = &p->dl;
    // A period of 0 is resolved to the deadline, as setscheduler_params does when storing it;
    // comparing the raw 0 would report a change where there is none.
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    return dl->dl_runtime != attr->sched_runtime || dl->dl_deadline != attr->sched_deadline ||
           dl->dl_period != period || dl->flags != attr->sched_flags;
}

// The caller's effective user id is the task's effective or real one.
bool check_same_owner(task_struct* p) {
    const cred* me = current_cred();
    // The RCU read section keeps the other task's credentials from being freed between loading the
    // pointer and reading the ids.
    rcu_read_lock();
    const cred* pc = p->cred;
    bool match = me->euid == pc->euid || me->euid == pc->uid;
    rcu_read_unlock();
    return match;
}

unsigned long task_rlimit_of(const task_struct* p, int limit) {
    // A task without a signal structure is treated as having no limit: ~0UL passes every
    // comparison made by the callers.
    return p->signal ? read_once(p->signal->rlim[limit].rlim_cur) : ~0UL;
}

// Deadline admission against the root domain's bandwidth (rq locked).
// Totals change only on admission.
bool dl_overflow(const dl_bw* b, int cpus, u64 old_bw, u64 new_bw) {
    return b->bw != RUNTIME_INF && b->bw * cpus < b->total_bw - old_bw + new_bw;
}

// Must run before setscheduler_params, because it reads the task's old policy and old dl_bw to
// decide whether to add, replace or remove a share. Returns 0 or -EBUSY.
int dl_admit(task_struct* p, int policy, const sched_attr* attr) {
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    u64 new_bw = policy == SCHED_DEADLINE ? to_ratio(period, attr->sched_runtime) : 0;
    // Equal bandwidth leaves the total as it is, even if the parameters differ: 2 ms in 10 ms and
    // 4 ms in 20 ms have the same ratio.
    if (new_bw == p->dl.dl_bw) return 0;
    root_domain* rd = task_rq(p)->rd;
    dl_bw* b = &rd->dl_bw;
    int cpus = static_cast<int>(dl_bw_cpus(rd));
    int ret = -EBUSY;
    spin_lock(&b->lock);  // guards: b's totals
    if (policy == SCHED_DEADLINE && p->policy != SCHED_DEADLINE) {
        if (!dl_overflow(b, cpus, 0, new_bw)) {
            b->total_bw += new_bw;
            ret = 0;
        }
    } else if (policy == SCHED_DEADLINE) {
        if (!dl_overflow(b, cpus, p->dl.dl_bw, new_bw)) {
            b->total_bw = b->total_bw - p->dl.dl_bw + new_bw;
            ret = 0;
        }
    } else {
        // Leaving the deadline policy only gives bandwidth back, so it needs no overflow test.
        b->total_bw -= p->dl.dl_bw;
        ret = 0;
    }
    spin_unlock(&b->lock);
    return ret;
}

// Stores the parameters but leaves p->prio and the scheduling class to the caller. When the task
// is queued and its class or priority will change, the caller has to dequeue it first.
void setscheduler_params(task_struct* p, const sched_attr* attr) {
    int policy = static_cast<int>(attr->sched_policy);
    if (policy == -1) policy = static_cast<int>(p->policy);
    // The policy goes in first because normal_prio_of below reads it, along with the static_prio
    // and rt_priority set on the way.
    p->policy = policy;
    if (policy == SCHED_DEADLINE) {
        dl_entity* dl = &p->dl;
        dl->dl_runtime = attr->sched_runtime;
        dl->dl_deadline = attr->sched_deadline;
        // The stored period is never the 0 shorthand, so the ratio below and later comparisons can
        // use it directly.
        dl->dl_period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
        dl->flags = static_cast<u32>(attr->sched_flags);
        dl->dl_bw = to_ratio(dl->dl_period, dl->dl_runtime);
    } else if (fair_policy(policy)) {
        p->static_prio = NICE_TO_PRIO(attr->sched_nice);
    }
    p->rt_priority = attr->sched_priority;
    p->normal_prio = normal_prio_of(p);
    apply_task_weight(p);
}

// Works in three stages: validation and permission checks without the runqueue lock, checks
// repeated or possible only under it, then the change itself. A negative policy means keep the
// current one. With check false, the permission tests and the deadline affinity test are skipped,
// but the parameters are still validated and deadline bandwidth is still admitted.
int __sched_setscheduler(task_struct* p, const sched_attr* attr, bool check) {
    BUG_ON(in_interrupt());
    int oldpolicy = -1;
    bool reset_on_fork;
    int policy;
recheck:
    policy = static_cast<int>(attr->sched_policy);
    if (policy < 0) {
        // Keeping the policy also keeps the reset-on-fork setting. oldpolicy records what was read
        // here without the lock, so that a concurrent change can be noticed later.
        reset_on_fork = p->sched_reset_on_fork;
        policy = oldpolicy = static_cast<int>(p->policy);
    } else {
        reset_on_fork = attr->sched_flags & SCHED_FLAG_RESET_ON_FORK;
        if (!valid_policy(policy)) return -EINVAL;
    }
    if (attr->sched_flags & ~static_cast<u64>(SCHED_FLAG_RESET_ON_FORK)) return -EINVAL;
    if (attr->sched_priority > MAX_RT_PRIO - 1) return -EINVAL;
    if (policy == SCHED_DEADLINE && !dl_param_valid(attr)) return -EINVAL;
    // Real-time policies need a priority of at least 1 and the others need exactly 0, so the two
    // truth values must agree.
    if (rt_policy(policy) != (attr->sched_priority != 0)) return -EINVAL;

    if (check && !capable(CAP_SYS_NICE)) {
        // Raising the nice value is free; lowering it needs room in the nice limit. For example,
        // going from 5 to 0 is tested by can_nice, going from 0 to 5 is not.
        if (fair_policy(policy) && attr->sched_nice < task_nice(p) && !can_nice(p, attr->sched_nice))
            return -EPERM;
        if (rt_policy(policy)) {
            unsigned long rlim_rtprio = task_rlimit_of(p, RLIMIT_RTPRIO);
            // A limit of 0 bars switching to a real-time policy. A task already running under the
            // same policy may still keep or lower its priority.
            if (policy != static_cast<int>(p->policy) && !rlim_rtprio) return -EPERM;
            // Only an increase is held against the limit: with a limit of 10, a task at 20 may go
            // down to 15 but not up to 21.
            if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio) return -EPERM;
        }
        if (policy == SCHED_DEADLINE) return -EPERM;
        // Leaving SCHED_IDLE makes the task compete at its nice value again, so it needs the right
        // to that nice value.
        if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !can_nice(p, task_nice(p))) return -EPERM;
        if (!check_same_owner(p)) return -EPERM;
        // Without privilege the reset-on-fork flag can be set but not cleared; otherwise children
        // could inherit what the flag is there to withhold.
        if (p->sched_reset_on_fork && !reset_on_fork) return -EPERM;
    }
    if (check) {
        int err = cap_task_setscheduler(p);
        if (err) return err;
    }

    unsigned long flags;
    runqueue* rq = lock_task_rq(p, &flags);
    // The runqueue's stop task keeps its scheduling parameters; requests to change them end here.
    if (p == rq->stop) {
        unlock_task_rq(rq, p, flags);
        return -EINVAL;
    }
    // A request that changes nothing but perhaps the reset-on-fork flag returns before the task is
    // requeued, so it keeps its place in the queue.
    if (policy == static_cast<int>(p->policy)) {
        bool unchanged = true;
        if (fair_policy(policy)) unchanged = attr->sched_nice == task_nice(p);
        else if (rt_policy(policy)) unchanged = attr->sched_priority == p->rt_priority;
        else if (policy == SCHED_DEADLINE) unchanged = !dl_param_changed(p, attr);
        if (unchanged) {
            p->sched_reset_on_fork = reset_on_fork;
            unlock_task_rq(rq, p, flags);
            return 0;
        }
    }
    if (check && policy == SCHED_DEADLINE && sysctl_sched_rt_runtime >= 0) {
        // Deadline bandwidth is accounted for the whole root domain, so the task must be allowed
        // on every CPU of its span. With a span of CPUs 0-3, a task confined to 0-1 is refused. A
        // bandwidth of 0 leaves nothing to admit.
        if (!cpumask_subset(&rq->rd->span, &p->cpus_allowed) || rq->rd->dl_bw.bw == 0) {
            unlock_task_rq(rq, p, flags);
            return -EPERM;
        }
    }
    // The checks above used a policy read without the lock. If it has changed since, they judged
    // the wrong case, so the lock is dropped and everything is checked again with the fresh
    // policy.
    if (oldpolicy != -1 && oldpolicy != static_cast<int>(p->policy)) {
        oldpolicy = -1;
        unlock_task_rq(rq, p, flags);
        goto recheck;
    }
    // Admission is the last step that can refuse, since it changes the domain's total; a failure
    // after it would leave bandwidth reserved for a change that never happened.
    if ((policy == SCHED_DEADLINE || p->policy == SCHED_DEADLINE) && dl_admit(p, policy, attr)) {
        unlock_task_rq(rq, p, flags);
        return -EBUSY;
    }
    p->sched_reset_on_fork = reset_on_fork;

    // The copy carries the resolved policy, so a caller's -1 isn't stored and the const argument
    // stays untouched.
    sched_attr eff = *attr;
    eff.sched_policy = static_cast<u32>(policy);
    int oldprio = p->prio;
    // For fair policies sched_priority is 0, which makes this MAX_RT_PRIO - 1 whatever the nice
    // value.
    int newprio = policy == SCHED_DEADLINE ? -1 : MAX_RT_PRIO - 1 - static_cast<int>(attr->sched_priority);
    if (rt_mutex_check_prio(p, newprio)) {
        // A boost overrules the change until it ends.
        setscheduler_params(p, &eff);
        unlock_task_rq(rq, p, flags);
        return 0;
    }
    bool queued = task_on_rq_queued(p);
    bool running = rq->curr == p;
    const sched_class* prev_class = p->sclass;
    // The task leaves its queue while its old class and priority are still in place, because those
    // determine where it is queued. The same order is used in rt_mutex_setprio.
    if (queued) dequeue_task(rq, p, 0);
    if (running) prev_class->put_prev_task(rq, p);
    // A deadline task keeps the instance it is in (deadline, runtime left);
    // the new parameters apply from its next period.
    setscheduler_params(p, &eff);
    p->prio = p->normal_prio;
    p->sclass = dl_prio(p->prio) ? &dl_sched_class : rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
    // A slice already in progress is kept; only an empty one is filled with the current
    // round-robin setting.
    if (rt_policy(policy) && p->rt.slice == 0) p->rt.slice = sched_rr_timeslice;
    if (running) p->sclass->set_curr_task(rq);
    // A task whose priority rose goes to the tail of its level; one whose
    // priority fell or stayed goes to the head.
    if (queued) enqueue_task(rq, p, oldprio <= p->prio ? ENQUEUE_HEAD : 0);
    // Runs after the task is back in its queue, so the class hooks see its final class, priority
    // and queue state.
    check_class_changed(rq, p, prev_class, oldprio);
    unlock_task_rq(rq, p, flags);
    // Called once the runqueue lock is released, to bring priority inheritance in line with the
    // new priority.
    rt_mutex_adjust_pi(p);
    return 0;
}

// Turns the older policy-and-priority form into a sched_attr. The current nice value is filled in
// so that such a call doesn't alter it.
int setscheduler_policy(task_struct* p, int policy, int priority, bool check) {
    sched_attr attr = {};
    attr.sched_policy = static_cast<u32>(policy);
    attr.sched_priority = static_cast<u32>(priority);
    attr.sched_nice = task_nice(p);
    // -1 has all its bits set, the reset-on-fork bit included, so it must be excluded before the
    // bit is tested.
    if (policy != -1 && (policy & SCHED_RESET_ON_FORK)) {
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
        attr.sched_policy = static_cast<u32>(policy & ~SCHED_RESET_ON_FORK);
    }
    return __sched_setscheduler(p, &attr, check);
}

// The task of a system call: pid 0 is the caller. Returned with a
// reference held, or null.
task_struct* find_get_task(int pid) {
    rcu_read_lock();
    task_struct* p = pid ? find_task_by_vpid(pid) : current;
    // The reference is taken inside the RCU section; after the unlock the task could otherwise be
    // freed. Each caller pairs it with put_task_struct.
    if (p) get_task_struct(p);
    rcu_read_unlock();
    return p;
}

long do_sched_setscheduler(int pid, int policy, const sched_param* param) {
    if (!param || pid < 0) return -EINVAL;
    sched_param lp;
    // The parameters are copied before the task is looked up, so a bad pointer leaves no reference
    // to drop.
    if (copy_from_user(&lp, param, sizeof lp)) return -EFAULT;
    task_struct* p = find_get_task(pid);
    if (!p) return -ESRCH;
    int ret = setscheduler_policy(p, policy, lp.sched_priority, true);
    put_task_struct(p);
    return ret;
}

// Reads a record of any size the caller knows, refusing unknown non-zero
// tails: -E2BIG (with 48 written back as the size), -EFAULT or 0.
int sched_copy_attr(sched_attr* uattr, sched_attr* attr) {
    if (!access_ok(uattr, SCHED_ATTR_SIZE_VER0)) return -EFAULT;
    *attr = {};
    u32 size;
    if (get_user(size, &uattr->size)) return -EFAULT;
    bool too_big = size > SCHED_ATTR_SIZE_MAX;
    // A size of 0 stands for the first version of the record, while any other size below it is
    // refused.
    if (size == 0) size = SCHED_ATTR_SIZE_VER0;
    if (size < SCHED_ATTR_SIZE_VER0) too_big = true;
    if (!too_big && size > SCHED_ATTR_SIZE_VER0) {
        // Bytes beyond the known fields must be zero, so that a newer caller learns when it asks
        // for something this kernel doesn't understand. With size 56, the 8 bytes after the first
        // 48 are read.
        const u8* tail = reinterpret_cast<const u8*>(uattr) + SCHED_ATTR_SIZE_VER0;
        for (u32 i = 0; i < size - SCHED_ATTR_SIZE_VER0; i++) {
            u8 byte;
            if (get_user(byte, tail + i)) return -EFAULT;
            if (byte) {
                too_big = true;
                break;
            }
        }
    }
    if (too_big) {
        ignore_result(put_user(SCHED_ATTR_SIZE_VER0, &uattr->size));
        return -E2BIG;
    }
    if (copy_from_user(attr, uattr, SCHED_ATTR_SIZE_VER0)) return -EFAULT;
    // Out-of-range nice values are clamped rather than refused: -100 becomes -20.
    if (attr->sched_nice < -20) attr->sched_nice = -20;
    if (attr->sched_nice > 19) attr->sched_nice = 19;
    return 0;
}

}  // namespace

// --- Kernel entry points --------------------------------------------------

u64 to_ratio(u64 period, u64 runtime) {
    if (runtime == RUNTIME_INF) return 1ULL << BW_SHIFT;
    if (period == 0) return 0;
    return div64_u64(runtime << BW_SHIFT, period);
}

int sched_setscheduler(task_struct* p, int policy, const sched_param* param) {
    return setscheduler_policy(p, policy, param->sched_priority, true);
}

int sched_setscheduler_nocheck(task_struct* p, int policy, int rt_priority) {
    return setscheduler_policy(p, policy, rt_priority, false);
}

int sched_setattr(task_struct* p, const sched_attr* attr) { return __sched_setscheduler(p, attr, true); }

// Maps nice 19..-20 onto 1..40, the scale of RLIMIT_NICE: a limit of 25 allows nice values down to
// -5. The capability is consulted only if the limit doesn't suffice.
int can_nice(const task_struct* p, int nice) {
    unsigned long limit = static_cast<unsigned long>(20 - nice);
    return limit <= task_rlimit_of(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

// Out-of-range values are ignored without an error. The task is dequeued while its weight changes,
// and p->prio is taken from rt_mutex_getprio so that an inherited boost survives the change.
void set_user_nice(task_struct* p, long nice) {
    if (nice < -20 || nice > 19 || task_nice(p) == nice) return;
    unsigned long flags;
    runqueue* rq = lock_task_rq(p, &flags);
    if (dl_prio(p->normal_prio) || rt_prio(p->normal_prio)) {
        // Takes effect when the task returns to a fair policy.
        p->static_prio = NICE_TO_PRIO(nice);
        unlock_task_rq(rq, p, flags);
        return;
    }
    bool queued = task_on_rq_queued(p);
    if (queued) dequeue_task(rq, p, 0);
    p->static_prio = NICE_TO_PRIO(nice);
    apply_task_weight(p);
    int old_prio = p->prio;
    p->normal_prio = normal_prio_of(p);
    p->prio = rt_mutex_getprio(p);
    if (queued) {
        enqueue_task(rq, p, 0);
        // Reschedules if the task became more urgent, or if it is running and became less urgent,
        // since another task may now deserve the CPU.
        if (p->prio < old_prio || (p->prio > old_prio && task_running(rq, p))) resched_curr(rq);
    }
    unlock_task_rq(rq, p, flags);
}

void check_class_changed(runqueue* rq, task_struct* p, const sched_class* prev_class, int oldprio) {
    if (prev_class != p->sclass) {
        if (prev_class->switched_from) prev_class->switched_from(rq, p);
        p->sclass->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_prio(p->prio)) {
        p->sclass->prio_changed(rq, p, oldprio);
    }
}

// The caller holds p->pi_lock.
void rt_mutex_setprio(task_struct* p, int prio) {
    BUG_ON(prio > MAX_PRIO);
    runqueue* rq = lock_task_rq_held(p);
    if (p == rq->idle) {
        WARN_ON(p != rq->curr);
        WARN_ON(p->pi_blocked_waiter);
        spin_unlock(&rq->lock);
        return;
    }
    int oldprio = p->prio;
    const sched_class* prev_class = p->sclass;
    bool queued = task_on_rq_queued(p);
    bool running = rq->curr == p;
    if (queued) dequeue_task(rq, p, 0);
    if (running) prev_class->put_prev_task(rq, p);

    int enqueue_flag = 0;
    if (dl_prio(prio)) {
        task_struct* top = rt_mutex_get_top_task(p);
        // A boost applies if the task isn't a deadline task by itself, or if the top waiter's
        // deadline is earlier than its own. The task is then unthrottled and replenished on
        // enqueue, so that it can run and release the lock.
        if (!dl_prio(p->normal_prio) || (top && dl_time_before(top->dl.deadline, p->dl.deadline))) {
            p->dl.dl_boosted = 1;
            p->dl.dl_throttled = 0;
            enqueue_flag = ENQUEUE_REPLENISH;
        } else {
            p->dl.dl_boosted = 0;
        }
        p->sclass = &dl_sched_class;
    } else if (rt_prio(prio)) {
        if (dl_prio(oldprio)) p->dl.dl_boosted = 0;
        // A larger number means the priority fell, as when a boost ends; the task then goes to the
        // head of its new level instead of behind its peers.
        if (oldprio < prio) enqueue_flag = ENQUEUE_HEAD;
        p->sclass = &rt_sched_class;
    } else {
        if (dl_prio(oldprio)) p->dl.dl_boosted = 0;
        if (rt_prio(oldprio)) p->rt.watchdog_ticks = 0;
        p->sclass = &fair_sched_class;
    }
    p->prio = prio;
    if (running) p->sclass->set_curr_task(rq);
    // The interrupt state isn't touched in this function: the caller's hold on pi_lock spans it,
    // and only the runqueue lock is taken and dropped.
    if (queued) enqueue_task(rq, p, enqueue_flag);
    check_class_changed(rq, p, prev_class, oldprio);
    spin_unlock(&rq->lock);
}

void __dl_clear_params(task_struct* p) {
    dl_entity* dl = &p->dl;
    dl->dl_runtime = dl->dl_deadline = dl->dl_period = dl->dl_bw = 0;
    dl->flags = 0;
    dl->dl_throttled = dl->dl_yielded = 0;
    // Marks the entity as not yet having started an instance, matching the zeroed parameters.
    dl->dl_new = 1;
}

// --- System calls ---------------------------------------------------------

extern "C" {

long sys_sched_setscheduler(int pid, int policy, const sched_param* param) {
    // Negative values are stopped here because -1 means "keep the policy" further down, a meaning
    // reserved for sys_sched_setparam.
    if (policy < 0) return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(int pid, const sched_param* param) { return do_sched_setscheduler(pid, -1, param); }

long sys_sched_setattr(int pid, sched_attr* uattr, unsigned int flags) {
    if (!uattr || pid < 0 || flags) return -EINVAL;
    sched_attr attr;
    int ret = sched_copy_attr(uattr, &attr);
    if (ret) return ret;
    if (static_cast<int>(attr.sched_policy) < 0) return -EINVAL;
    task_struct* p = find_get_task(pid);
    if (!p) return -ESRCH;
    ret = sched_setattr(p, &attr);
    put_task_struct(p);
    return ret;
}

long sys_sched_getscheduler(int pid) {
    if (pid < 0) return -EINVAL;
    task_struct* p = find_get_task(pid);
    if (!p) return -ESRCH;
    // The reset-on-fork bit is combined with the policy in the return value, in the same form that
    // sys_sched_setscheduler accepts.
    long ret = p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
    put_task_struct(p);
    return ret;
}

long sys_sched_getparam(int pid, sched_param* param) {
    if (!param || pid < 0) return -EINVAL;
    task_struct* p = find_get_task(pid);
    if (!p) return -ESRCH;
    sched_param lp = {rt_policy(p->policy) ? static_cast<int>(p->rt_priority) : 0};
    put_task_struct(p);
    return copy_to_user(param, &lp, sizeof lp) ? -EFAULT : 0;
}

long sys_sched_getattr(int pid, sched_attr* uattr, unsigned int size, unsigned int flags) {
    if (!uattr || pid < 0 || size > SCHED_ATTR_SIZE_MAX || size < SCHED_ATTR_SIZE_VER0 || flags) return -EINVAL;
    task_struct* p = find_get_task(pid);
    if (!p) return -ESRCH;
    sched_attr attr = {};
    attr.size = SCHED_ATTR_SIZE_VER0;
    attr.sched_policy = p->policy;
    if (p->sched_reset_on_fork) attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    if (p->policy == SCHED_DEADLINE) {
        attr.sched_priority = p->rt_priority;
        attr.sched_runtime = p->dl.dl_runtime;
        attr.sched_deadline = p->dl.dl_deadline;
        attr.sched_period = p->dl.dl_period;
        attr.sched_flags = p->dl.flags;
    } else if (rt_policy(p->policy)) {
        attr.sched_priority = p->rt_priority;
    } else {
        attr.sched_nice = task_nice(p);
    }
    put_task_struct(p);
    return copy_to_user(uattr, &attr, SCHED_ATTR_SIZE_VER0) ? -EFAULT : 0;
}

long sys_sched_yield() {
    yield();
    return 0;
}

long sys_sched_get_priority_max(int policy) {
    if (rt_policy(policy)) return MAX_RT_PRIO - 1;
    if (fair_policy(policy) || policy == SCHED_IDLE || policy == SCHED_DEADLINE) return 0;
    return -EINVAL;
}

long sys_sched_get_priority_min(int policy) {
    if (rt_policy(policy)) return 1;
    if (fair_policy(policy) || policy == SCHED_IDLE || policy == SCHED_DEADLINE) return 0;
    return -EINVAL;
}

long sys_sched_rr_get_interval(int pid, timespec* interval) {
    if (pid < 0) return -EINVAL;
    task_struct* p = find_get_task(pid);
    if (!p) return -ESRCH;
    unsigned long flags;
    runqueue* rq = lock_task_rq(p, &flags);
    // Classes without the hook report an interval of 0. The lock keeps the task's class and
    // runqueue stable during the call.
    unsigned int slice = p->sclass->get_rr_interval ? p->sclass->get_rr_interval(rq, p) : 0;
    unlock_task_rq(rq, p, flags);
    put_task_struct(p);
    timespec t;
    jiffies_to_timespec(slice, &t);
    return copy_to_user(interval, &t, sizeof t) ? -EFAULT : 0;
}

long sys_sched_setaffinity(int pid, unsigned int len, unsigned long* user_mask) {
    cpumask mask = CPU_MASK_NONE;
    // A longer user mask is cut to the kernel's size; a shorter one leaves the remaining CPUs
    // cleared, as the mask starts empty.
    if (len > sizeof(mask)) len = sizeof(mask);
    if (copy_from_user(&mask, user_mask, len)) return -EFAULT;
    return sched_setaffinity(pid, &mask);
}

long sys_sched_getaffinity(int pid, unsigned int len, unsigned long* user_mask) {
    // The buffer must hold a bit for each possible CPU id and consist of whole longs: with 64 ids
    // and 8-byte longs, a length of 8 passes and 4 fails.
    if (len * 8 < nr_cpu_ids || (len & (sizeof(unsigned long) - 1))) return -EINVAL;
    cpumask mask;
    long ret = sched_getaffinity(pid, &mask);
    if (ret) return ret;
    u32 n = len < SCHED_GETAFFINITY_BYTES ? len : SCHED_GETAFFINITY_BYTES;
    // Success returns the number of bytes written, not 0.
    return copy_to_user(user_mask, &mask, n) ? -EFAULT : static_cast<long>(n);
}

long sys_nice(int increment) {
    // 40 steps cross the whole range from -20 to 19, so clamping loses nothing and keeps the
    // addition below from overflowing.
    if (increment < -NICE_INCREMENT_MAX) increment = -NICE_INCREMENT_MAX;
    if (increment > NICE_INCREMENT_MAX) increment = NICE_INCREMENT_MAX;
    int nice = task_nice(current) + increment;
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    if (increment < 0 && !can_nice(current, nice)) return -EPERM;
    int err = cap_task_setnice(current, nice);
    if (err) return err;
    set_user_nice(current, nice);
    return 0;
}

}  // extern "C"

// --- Affinity -------------------------------------------------------------

long sched_getaffinity(int pid, cpumask* mask) {
    task_struct* p = find_get_task(pid);
    if (!p) return -ESRCH;
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    // Reports only active CPUs, so the result can be smaller than the mask that was set.
    cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
    spin_unlock_irqrestore(&p->pi_lock, flags);
    put_task_struct(p);
    return 0;
}

long sched_setaffinity(int pid, const cpumask* in_mask) {
    task_struct* p = find_get_task(pid);
    if (!p) return -ESRCH;
    long ret = -EINVAL;
    if (p->flags & PF_NO_SETAFFINITY) goto out;
    ret = -EPERM;
    if (!check_same_owner(p) && !capable(CAP_SYS_NICE)) goto out;
    ret = cap_task_setscheduler(p);
    if (ret) goto out;
    {
        // The mask stays inside the task's CPU set; when the set changed
        // meanwhile, the task takes the set's CPUs (never an empty mask).
        cpumask cpus_allowed, new_mask;
        // For a request of CPUs 2-4 in a set of 0-3, the task gets 2-3.
        cpuset_cpus_allowed(p, &cpus_allowed);
        cpumask_and(&new_mask, in_mask, &cpus_allowed);
        ret = -EBUSY;
        // The counterpart of the span test in __sched_setscheduler: a deadline task may not be
        // narrowed below its root domain while bandwidth control is on.
        if (p->policy == SCHED_DEADLINE && sysctl_sched_rt_runtime >= 0 &&
            !cpumask_subset(&task_rq(p)->rd->span, &new_mask))
            goto out;
        for (;;) {
            ret = set_cpus_allowed_ptr(p, &new_mask) ? -EINVAL : 0;
            if (ret) break;
            // The set is read again after the mask is applied, to catch a change in between. If
            // 2-3 was applied and the set is now 0-1, the loop applies 0-1 and checks once more.
            cpuset_cpus_allowed(p, &cpus_allowed);
            if (cpumask_subset(&new_mask, &cpus_allowed)) break;
            cpumask_copy(&new_mask, &cpus_allowed);
        }
    }
out:
    put_task_struct(p);
    return ret;
}

// --- Real-time bandwidth and round-robin settings -------------------------

namespace {
constinit DEFINE_MUTEX(rt_settings_mutex);  // guards: the two bandwidth settings and their records
constinit DEFINE_MUTEX(rr_settings_mutex);  // guards: sched_rr_timeslice writes
}  // namespace

int sched_rt_bandwidth_write(int period_us, int runtime_us) {
    mutex_guard guard(&rt_settings_mutex);
    // -1 means unlimited. The unsigned comparison also refuses other negative runtimes: -2 becomes
    // 4294967294, larger than any int period.
    if (period_us <= 0 || (runtime_us != -1 && static_cast<u32>(runtime_us) > static_cast<u32>(period_us)))
        return -EINVAL;
    u64 period = static_cast<u64>(period_us) * NSEC_PER_USEC;
    u64 runtime = runtime_us == -1 ? RUNTIME_INF : static_cast<u64>(runtime_us) * NSEC_PER_USEC;
    u64 new_bw = to_ratio(period, runtime);
    // Every check comes before any change: a refused write changes nothing.
    unsigned cpu;
    // CPUs that share a root domain visit the same dl_bw more than once, which is harmless both
    // for this check and for the identical store further down.
    for_each_possible_cpu(cpu) {
        dl_bw* b = &cpu_rq(cpu)->rd->dl_bw;
        unsigned long flags;
        spin_lock_irqsave(&b->lock, flags);
        bool busy = new_bw < b->total_bw;
        spin_unlock_irqrestore(&b->lock, flags);
        if (busy) return -EBUSY;
    }
    sysctl_sched_rt_period = period_us;
    sysctl_sched_rt_runtime = runtime_us;
    sched_rt_apply_bandwidth(period, runtime);
    {
        spin_irqsave_guard dl_guard(&def_dl_bandwidth.lock);
        def_dl_bandwidth.period = period;
        def_dl_bandwidth.runtime = runtime;
    }
    for_each_possible_cpu(cpu) {
        dl_bw* b = &cpu_rq(cpu)->rd->dl_bw;
        unsigned long flags;
        spin_lock_irqsave(&b->lock, flags);
        // Unlimited is stored as RUNTIME_INF, the value dl_overflow tests for, and not as the
        // whole-CPU ratio that new_bw holds in that case.
        b->bw = runtime_us == -1 ? RUNTIME_INF : new_bw;
        spin_unlock_irqrestore(&b->lock, flags);
    }
    return 0;
}

int sched_rr_timeslice_write(int ms) {
    mutex_guard guard(&rr_settings_mutex);
    // Zero or negative input restores the default. Tasks with a slice left keep it when they are
    // switched to a real-time policy.
    sched_rr_timeslice = ms <= 0 ? RR_TIMESLICE : static_cast<int>(msecs_to_jiffies(ms));
    return 0;
}
