// The scheduling-policy calls: what they refuse and what they report, the
// attribute record's size rules, deadline admission, and the real-time
// bandwidth and round-robin settings.
#include <asm/uaccess.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <uapi/ulvek/sched.h>

#include "../sched.h"
#include "fs/proc/tests/proc_fixture.h"
#include "fs/tests/fixture.h"
#include "kthread_fixture.h"

extern "C" {
long sys_sched_setscheduler(int pid, int policy, const sched_param* param);
long sys_sched_getscheduler(int pid);
long sys_sched_getparam(int pid, sched_param* param);
long sys_sched_setattr(int pid, sched_attr* uattr, unsigned int flags);
long sys_sched_getattr(int pid, sched_attr* uattr, unsigned int size, unsigned int flags);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(int pid, timespec* interval);
long sys_sched_getaffinity(int pid, unsigned int len, unsigned long* user_mask);
}

namespace {

// A sleeping thread to change: the calls never touch the test's own task.
struct target {
    completion release;
};

int sleeper(void* arg) {
    wait_for_completion(&static_cast<target*>(arg)->release);
    return 0;
}

// The target thread for one suite, with the calls reading and writing
// kernel buffers while it lives.
struct policy_fixture {
    kernel_ds_scope ds;
    target tg;
    task_struct* k;
    explicit policy_fixture(const char* name) {
        init_completion(&tg.release);
        k = ktest_threads::start(sleeper, &tg, name);
    }
    int finish() {
        complete(&tg.release);
        return ktest_threads::finish(k);
    }
};

struct setsched_case {
    int policy;
    int priority;
    long result;
};

constexpr setsched_case setsched_cases[] = {
    {SCHED_FIFO, 0, -EINVAL},
    {SCHED_NORMAL, 5, -EINVAL},
    {4, 0, -EINVAL},
    {SCHED_RR, 100, -EINVAL},
    {-1, 0, -EINVAL},
    {SCHED_DEADLINE, 0, -EINVAL},  // no valid deadline parameters
    {SCHED_RR, 50, 0},
    {SCHED_FIFO | SCHED_RESET_ON_FORK, 10, 0},
};

}  // namespace

KTEST_SUITE(policy_calls) {
    policy_fixture fx("policy-target");
    task_struct* k = fx.k;
    KT_ASSERT(t, k);
    int pid = k->pid;

    for (const auto& c : setsched_cases) {
        sched_param sp = {c.priority};
        long r = sys_sched_setscheduler(pid, c.policy, &sp);
        if (r != c.result) pr_info("policy %d priority %d: %ld\n", c.policy, c.priority, r);
        KT_EXPECT_EQ(t, r, c.result);
    }
    // The last case: FIFO 10 with reset on fork.
    KT_EXPECT_EQ(t, sys_sched_getscheduler(pid), SCHED_FIFO | SCHED_RESET_ON_FORK);
    sched_param got = {-1};
    KT_EXPECT_EQ(t, sys_sched_getparam(pid, &got), 0);
    KT_EXPECT_EQ(t, got.sched_priority, 10);
    KT_EXPECT_EQ(t, k->prio, 89);
    // The same again changes nothing and succeeds.
    sched_param same = {10};
    KT_EXPECT_EQ(t, sys_sched_setscheduler(pid, SCHED_FIFO | SCHED_RESET_ON_FORK, &same), 0);
    KT_EXPECT_EQ(t, sys_sched_getscheduler(-1), -EINVAL);
    KT_EXPECT_EQ(t, sys_sched_getscheduler(0x7ffffff), -ESRCH);

    for (int policy = 0; policy <= 7; policy++) {
        bool rt = policy == SCHED_FIFO || policy == SCHED_RR;
        bool known = rt || policy == 0 || policy == 3 || policy == 5 || policy == 6;
        KT_EXPECT_EQ(t, sys_sched_get_priority_max(policy), known ? (rt ? 99L : 0L) : -EINVAL);
        KT_EXPECT_EQ(t, sys_sched_get_priority_min(policy), known ? (rt ? 1L : 0L) : -EINVAL);
    }

    // Round-robin slice: 100 ms; a FIFO task has none.
    sched_param rr = {20};
    KT_EXPECT_EQ(t, sys_sched_setscheduler(pid, SCHED_RR, &rr), 0);
    timespec ts = {-1, -1};
    KT_EXPECT_EQ(t, sys_sched_rr_get_interval(pid, &ts), 0);
    KT_EXPECT_EQ(t, ts.tv_sec, 0);
    KT_EXPECT_EQ(t, ts.tv_nsec, 100000000L);

    // Fair again, then the idle policy: static priority kept, weight 3.
    sched_param none = {0};
    KT_EXPECT_EQ(t, sys_sched_setscheduler(pid, SCHED_NORMAL, &none), 0);
    set_user_nice(k, 4);
    KT_EXPECT_EQ(t, sys_sched_setscheduler(pid, SCHED_IDLE, &none), 0);
    KT_EXPECT_EQ(t, k->static_prio, 124);
    KT_EXPECT_EQ(t, k->se.weight.weight, 3u);
    KT_EXPECT_EQ(t, k->prio, 124);

    unsigned long mask = 0;
    KT_EXPECT_EQ(t, sys_sched_getaffinity(pid, 4, &mask), 4);
    KT_EXPECT_EQ(t, mask & 3, 3ul);
    KT_EXPECT_EQ(t, sys_sched_getaffinity(pid, 2, &mask), -EINVAL);

    KT_EXPECT_EQ(t, fx.finish(), 0);
}

// The attribute record: sizes the caller knows, unknown tails, deadline
// parameters and the record read back.
KTEST_SUITE(policy_attr_record) {
    policy_fixture fx("attr-target");
    task_struct* k = fx.k;
    KT_ASSERT(t, k);
    int pid = k->pid;

    struct {
        sched_attr a;
        u8 tail[8];
    } big = {};
    big.a.size = 56;
    big.a.sched_policy = SCHED_NORMAL;
    big.a.sched_nice = 3;
    big.tail[5] = 1;
    KT_EXPECT_EQ(t, sys_sched_setattr(pid, &big.a, 0), -E2BIG);
    KT_EXPECT_EQ(t, big.a.size, SCHED_ATTR_SIZE_VER0);
    big.a.size = 56;
    big.tail[5] = 0;
    KT_EXPECT_EQ(t, sys_sched_setattr(pid, &big.a, 0), 0);
    KT_EXPECT_EQ(t, task_nice(k), 3);
    big.a.size = 40;
    KT_EXPECT_EQ(t, sys_sched_setattr(pid, &big.a, 0), -E2BIG);
    big.a.size = 0;  // 0 means the record this version knows
    big.a.sched_nice = 50;  // clamped to 19
    KT_EXPECT_EQ(t, sys_sched_setattr(pid, &big.a, 0), 0);
    KT_EXPECT_EQ(t, task_nice(k), 19);
    KT_EXPECT_EQ(t, sys_sched_setattr(pid, &big.a, 1), -EINVAL);

    sched_attr dl = {};
    dl.size = SCHED_ATTR_SIZE_VER0;
    dl.sched_policy = SCHED_DEADLINE;
    dl.sched_runtime = 1023;
    dl.sched_deadline = 1000000;
    KT_EXPECT_EQ(t, sys_sched_setattr(pid, &dl, 0), -EINVAL);
    dl.sched_runtime = 2000000;  // longer than the deadline
    KT_EXPECT_EQ(t, sys_sched_setattr(pid, &dl, 0), -EINVAL);
    dl.sched_runtime = 100000;
    dl.sched_period = 500000;  // shorter than the deadline
    KT_EXPECT_EQ(t, sys_sched_setattr(pid, &dl, 0), -EINVAL);
    dl.sched_period = 0;
    KT_EXPECT_EQ(t, sys_sched_setattr(pid, &dl, 0), 0);

    sched_attr back = {};
    KT_EXPECT_EQ(t, sys_sched_getattr(pid, &back, 40, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_sched_getattr(pid, &back, sizeof back, 0), 0);
    KT_EXPECT_EQ(t, back.size, SCHED_ATTR_SIZE_VER0);
    KT_EXPECT_EQ(t, back.sched_policy, static_cast<u32>(SCHED_DEADLINE));
    KT_EXPECT_EQ(t, back.sched_runtime, 100000ull);
    KT_EXPECT_EQ(t, back.sched_period, 1000000ull);  // the deadline

    // Back to fair: the admitted bandwidth is returned.
    sched_attr fair = {};
    fair.sched_policy = SCHED_NORMAL;
    KT_EXPECT_EQ(t, sys_sched_setattr(pid, &fair, 0), 0);
    KT_EXPECT_EQ(t, task_rq(k)->rd->dl_bw.total_bw, 0ull);

    KT_EXPECT_EQ(t, fx.finish(), 0);
}

namespace {

sched_attr dl_attr(u64 runtime_ms, u64 period_ms) {
    sched_attr a = {};
    a.size = SCHED_ATTR_SIZE_VER0;
    a.sched_policy = SCHED_DEADLINE;
    a.sched_runtime = runtime_ms * 1000000;
    a.sched_deadline = a.sched_period = period_ms * 1000000;
    return a;
}

}  // namespace

// Admission refuses overcommit of the two CPUs' deadline bandwidth (95 %
// each); a bandwidth setting below what is admitted is refused and changes
// nothing, and a runtime above the period is refused.
KTEST_SUITE(policy_admission_and_bandwidth) {
    constexpr int TASKS = 3;
    target tg[TASKS];
    task_struct* k[TASKS];
    for (int i = 0; i < TASKS; i++) {
        init_completion(&tg[i].release);
        k[i] = ktest_threads::start(sleeper, &tg[i], "admit");
        KT_ASSERT(t, k[i]);
    }
    sched_attr heavy = dl_attr(800, 1000);
    KT_EXPECT_EQ(t, sched_setattr(k[0], &heavy), 0);
    KT_EXPECT_EQ(t, sched_setattr(k[1], &heavy), 0);
    KT_EXPECT_EQ(t, sched_setattr(k[2], &heavy), -EBUSY);
    KT_EXPECT_EQ(t, k[2]->policy, static_cast<u32>(SCHED_NORMAL));

    runqueue* rq = cpu_rq(0);
    // CPU-set moves between CPUs of the root domain it is admitted in
    // reserve nothing more, however full the domain.
    if (cpu_online(1)) {
        cpumask other = CPU_MASK_NONE;
        cpumask_set_cpu(task_cpu(k[0]) ^ 1, &other);
        u64 total = rq->rd->dl_bw.total_bw;
        KT_EXPECT_EQ(t, task_can_attach(k[0], &other), 0);
        KT_EXPECT_EQ(t, rq->rd->dl_bw.total_bw, total);
    }
    u64 budget = rq->rt.budget;
    KT_EXPECT_EQ(t, sched_rt_bandwidth_write(1000000, 500000), -EBUSY);
    KT_EXPECT_EQ(t, sysctl_sched_rt_runtime, 950000);
    KT_EXPECT_EQ(t, rq->rt.budget, budget);
    KT_EXPECT_EQ(t, def_rt_bandwidth.runtime, 950000000ull);
    KT_EXPECT_EQ(t, sched_rt_bandwidth_write(1000000, 2000000), -EINVAL);
    KT_EXPECT_EQ(t, sched_rt_bandwidth_write(0, 0), -EINVAL);
    KT_EXPECT_EQ(t, sysctl_sched_rt_period, 1000000);

    sched_attr fair = {};
    for (int i = 0; i < 2; i++) KT_EXPECT_EQ(t, sched_setattr(k[i], &fair), 0);
    KT_EXPECT_EQ(t, rq->rd->dl_bw.total_bw, 0ull);
    // With nothing admitted the same write goes through; then back.
    KT_EXPECT_EQ(t, sched_rt_bandwidth_write(1000000, 500000), 0);
    KT_EXPECT_EQ(t, rq->rt.budget, 500000000ull);
    KT_EXPECT_EQ(t, sched_rt_bandwidth_write(1000000, 950000), 0);

    KT_EXPECT_EQ(t, sched_rr_timeslice_write(0), 0);
    KT_EXPECT_EQ(t, sched_rr_timeslice, 100);
    KT_EXPECT_EQ(t, sched_rr_timeslice_write(30), 0);
    KT_EXPECT_EQ(t, sched_rr_timeslice, 30);
    KT_EXPECT_EQ(t, sched_rr_timeslice_write(100), 0);

    for (int i = 0; i < TASKS; i++) {
        complete(&tg[i].release);
        KT_EXPECT_EQ(t, ktest_threads::finish(k[i]), 0);
    }
}

namespace {

long row_io(const char* name, int mode, char* buf, size_t n) {
    char path[80];
    snprintf(path, sizeof path, "/sched-proc/sys/kernel/%s", name);
    long fd = sys_openat(AT_FDCWD, path, mode, 0);
    if (fd < 0) return fd;
    long r = mode == O_RDONLY ? sys_read(static_cast<unsigned>(fd), buf, n - 1)
                              : sys_write(static_cast<unsigned>(fd), buf, n);
    if (mode == O_RDONLY && r >= 0) buf[r] = 0;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

long write_row(const char* name, const char* text) {
    return row_io(name, O_WRONLY, const_cast<char*>(text), strlen(text));
}

// The row's text, or "error" when it could not be read.
const char* read_row(const char* name, char (&buf)[32]) { return row_io(name, O_RDONLY, buf, sizeof buf) < 0 ? "error" : buf; }

}  // namespace

// The scheduler's rows in /proc/sys/kernel: a refused bandwidth write
// reports its error and leaves both values and the budgets alone; an
// accepted one reaches every CPU; the slice row restores its default.
KTEST_SUITE(policy_sysctl_rows) {
    proc_mount_scope proc("/sched-proc");
    kernel_ds_scope ds;
    KT_ASSERT(t, proc.ok);
    char buf[32];
    KT_EXPECT_STREQ(t, read_row("sched_rt_period_us", buf), "1000000\n");
    KT_EXPECT_STREQ(t, read_row("sched_child_runs_first", buf), "0\n");
    KT_EXPECT_STREQ(t, read_row("max_lock_depth", buf), "1024\n");

    u64 budget = cpu_rq(0)->rt.budget;
    KT_EXPECT_EQ(t, write_row("sched_rt_runtime_us", "2000000"), -EINVAL);
    KT_EXPECT_EQ(t, write_row("sched_rt_period_us", "0"), -EINVAL);
    KT_EXPECT_STREQ(t, read_row("sched_rt_runtime_us", buf), "950000\n");
    KT_EXPECT_STREQ(t, read_row("sched_rt_period_us", buf), "1000000\n");
    KT_EXPECT_EQ(t, cpu_rq(0)->rt.budget, budget);
    KT_EXPECT_EQ(t, def_rt_bandwidth.runtime, 950000000ull);

    KT_EXPECT_EQ(t, write_row("sched_rt_runtime_us", "500000"), 6);
    KT_EXPECT_STREQ(t, read_row("sched_rt_runtime_us", buf), "500000\n");
    KT_EXPECT_EQ(t, cpu_rq(0)->rt.budget, 500000000ull);
    KT_EXPECT_EQ(t, def_rt_bandwidth.runtime, 500000000ull);
    KT_EXPECT_EQ(t, write_row("sched_rt_runtime_us", "950000"), 6);

    KT_EXPECT_EQ(t, write_row("sched_rr_timeslice_ms", "0"), 1);
    KT_EXPECT_STREQ(t, read_row("sched_rr_timeslice_ms", buf), "100\n");
    KT_EXPECT_EQ(t, write_row("sched_rr_timeslice_ms", "30"), 2);
    KT_EXPECT_EQ(t, sched_rr_timeslice, 30);
    KT_EXPECT_EQ(t, write_row("sched_rr_timeslice_ms", "100"), 3);
}

// A task still queued when it leaves the fair class keeps its place
// relative to its queue, even with a sleeping state already set (it has not
// slept yet: the state is only its intent). Placing it as a waking sleeper
// would hand it half a latency of credit.
KTEST_SUITE(policy_switch_keeps_queued_vruntime) {
    udelay(20000);  // run past any credit the last wake-up gave
    runqueue* rq = this_rq();
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    update_rq_clock(rq);
    current->sclass->update_curr(rq);
    s64 before = static_cast<s64>(current->se.vruntime - rq->cfs.min_vruntime);
    spin_unlock_irqrestore(&rq->lock, flags);

    set_current_state(TASK_UNINTERRUPTIBLE);
    int ret = sched_setscheduler_nocheck(current, SCHED_FIFO, 1);
    s64 after = static_cast<s64>(current->se.vruntime);  // relative while out of the class
    __set_current_state(TASK_RUNNING);
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(current, SCHED_NORMAL, 0), 0);
    KT_ASSERT(t, ret == 0);
    // A tick between the two reads may charge up to a jiffy.
    constexpr s64 SLACK = 2 * NSEC_PER_MSEC;
    KT_EXPECT(t, after >= before - SLACK && after <= before + SLACK);
    if (after < before - SLACK || after > before + SLACK) pr_info("vruntime %lld, then %lld\n", before, after);
}
