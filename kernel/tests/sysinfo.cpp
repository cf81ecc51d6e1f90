// Limits, usage, the name record, prctl and orphan reparenting, from the
// test runner (process 1) and its kernel-thread children.
#include <asm/timex.h>
#include <asm/uaccess.h>
#include <ulvek/cputime.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>
#include <ulvek/utsname.h>

#include "kernel/sched/tests/unticked_runtime.h"
#include "kernel/tests/child_fixture.h"
#include "tests/kernel/cpu-pin.h"
#include "kernel/wait_types.h"

extern "C" {
long sys_wait4(int upid, int* stat_addr, int options, rusage* ru);
long sys_getrlimit(unsigned int resource, rlimit* rlim);
long sys_setrlimit(unsigned int resource, rlimit* rlim);
long sys_prlimit64(int pid, unsigned int resource, const u64* new_rlim, u64* old_rlim);
long sys_getrusage(int who, rusage* ru);
long sys_times(long* tbuf);
long sys_setresuid(u32 ruid, u32 euid, u32 suid);
long sys_newuname(char* name);
long sys_olduname(char* name);
long sys_sethostname(const char* name, int len);
long sys_sysinfo(void* info);
long sys_getcpu(unsigned* cpup, unsigned* nodep, void* unused);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
}

namespace {
int own_limits_with_mixed_ids(void*) {
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    u64 old[2] = {};
    int bad = sys_setresuid(1000, 1001, 1001) != 0;
    bad |= (sys_prlimit64(0, RLIMIT_NOFILE, nullptr, old) != 0) << 1;
    bad |= (sys_prlimit64(task_tgid_vnr(current), RLIMIT_NOFILE, nullptr, old) != 0) << 2;
    set_fs(fs);
    do_exit(bad << 8);
}
}  // namespace

KTEST_SUITE(resource_limits) {
    rlimit saved_cpu, saved_nofile, r;
    KT_ASSERT(t, sys_getrlimit(RLIMIT_CPU, &saved_cpu) == 0 && sys_getrlimit(RLIMIT_NOFILE, &saved_nofile) == 0);
    KT_EXPECT_EQ(t, saved_nofile.rlim_cur, 1024ul);
    KT_EXPECT_EQ(t, saved_nofile.rlim_max, 4096ul);

    // A CPU soft limit of 0 is stored as 1.
    r = {0, RLIM_INFINITY};
    KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, &r), 0);
    KT_EXPECT_EQ(t, sys_getrlimit(RLIMIT_CPU, &r), 0);
    KT_EXPECT_EQ(t, r.rlim_cur, 1ul);
    r = {1024, 2000000};  // above the file-table maximum, even for root
    KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, &r), -EPERM);
    // The maximum is the file table's, as set now.
    const unsigned int saved_nr_open = sysctl_nr_open;
    sysctl_nr_open = 2048;
    r = {1024, 3000};
    KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, &r), -EPERM);
    sysctl_nr_open = saved_nr_open;
    KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, &saved_nofile), 0);
    r = {10, 5};
    KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, &r), -EINVAL);
    KT_EXPECT_EQ(t, sys_setrlimit(RLIM_NLIMITS, &r), -EINVAL);

    // prlimit64: 2^32-1 and up mean infinity; 2^31..2^32-2 pass as they are.
    u64 nw[2] = {0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
    u64 old[2];
    KT_EXPECT_EQ(t, sys_prlimit64(0, RLIMIT_CPU, nw, nullptr), 0);
    KT_EXPECT_EQ(t, sys_prlimit64(0, RLIMIT_CPU, nullptr, old), 0);
    KT_EXPECT_EQ(t, old[0], 0xFFFFFFFFFFFFFFFFull);
    nw[0] = nw[1] = 0x80000000ull;
    KT_EXPECT_EQ(t, sys_prlimit64(0, RLIMIT_CPU, nw, nullptr), 0);
    KT_EXPECT_EQ(t, sys_prlimit64(0, RLIMIT_CPU, nullptr, old), 0);
    KT_EXPECT_EQ(t, old[0], 0x80000000ull);
    KT_EXPECT_EQ(t, sys_prlimit64(30002, RLIMIT_CPU, nullptr, old), -ESRCH);
    // A task whose ids differ from one another still reads its own limits.
    int pid = kernel_thread(own_limits_with_mixed_ids, nullptr, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    KT_EXPECT_EQ(t, status, 0);

    KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, &saved_cpu), 0);
    rusage ru;
    KT_EXPECT_EQ(t, sys_getrusage(2, &ru), -EINVAL);
    KT_EXPECT_EQ(t, sys_getrusage(0, &ru), 0);
}

namespace {

// A child whose scheduler-measured run time is 20 ms more than its ticks.
int unticked_child(void* arg) {
    schedule_timeout_uninterruptible(1);
    *static_cast<u64*>(arg) = ktest_sched::charge_unticked(20 * 1000000ull);
    do_exit(0);
}

long usage_ms(const rusage& ru) {
    return (ru.ru_utime_sec + ru.ru_stime_sec) * 1000 + (ru.ru_utime_usec + ru.ru_stime_usec) / 1000;
}

}  // namespace

// Reported times follow the run time the scheduler measured, not the
// ticks that landed on the task: in the child's own report, in the
// reaper's children totals, and in times().
KTEST_SUITE(usage_follows_run_time) {
    rusage before_children, child, after_children;
    long tms_before[4], tms_after[4];
    KT_ASSERT(t, sys_getrusage(-1, &before_children) == 0);
    KT_ASSERT(t, sys_times(tms_before) >= 0);
    u64 runtime = 0;
    int pid = kernel_thread(unticked_child, &runtime, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    KT_ASSERT(t, sys_wait4(pid, nullptr, 0, &child) == pid);
    long ran_ms = static_cast<long>(runtime / 1000000);
    KT_ASSERT(t, ran_ms >= 20);
    if (!KT_EXPECT(t, usage_ms(child) >= ran_ms - 1)) printk("ran %ld ms, reported %ld ms\n", ran_ms, usage_ms(child));
    KT_ASSERT(t, sys_getrusage(-1, &after_children) == 0);
    KT_EXPECT(t, usage_ms(after_children) - usage_ms(before_children) >= ran_ms - 1);
    KT_ASSERT(t, sys_times(tms_after) >= 0);
    // Clock ticks are 10 ms each.
    KT_EXPECT(t, (tms_after[2] + tms_after[3]) - (tms_before[2] + tms_before[3]) >= (ran_ms - 1) / 10);

    // The caller's own: as a thread, and its group's in times().
    rusage thread_before, thread_after;
    KT_ASSERT(t, sys_getrusage(1, &thread_before) == 0);
    KT_ASSERT(t, sys_times(tms_before) >= 0);
    ktest_sched::charge_unticked(20 * 1000000ull);
    KT_ASSERT(t, sys_getrusage(1, &thread_after) == 0);
    KT_ASSERT(t, sys_times(tms_after) >= 0);
    KT_EXPECT(t, usage_ms(thread_after) - usage_ms(thread_before) >= 19);
    KT_EXPECT(t, (tms_after[0] + tms_after[1]) - (tms_before[0] + tms_before[1]) >= 1);
}

KTEST_SUITE(system_name) {
    char uts[390];
    KT_ASSERT(t, sys_newuname(uts) == 0);
    KT_EXPECT_STREQ(t, uts, "Ulvek");
    KT_EXPECT_STREQ(t, uts + 130, "4.0.1");
    KT_EXPECT_STREQ(t, uts + 260, "mips");
    char old[45];
    KT_ASSERT(t, sys_olduname(old) == 0);
    // The old record keeps the version's first 8 bytes: "#1 SMP " and the day's initial.
    char version8[9] = {};
    memcpy(version8, init_uts_ns.version, 8);
    KT_EXPECT(t, !strncmp(version8, "#1 SMP ", 7));
    KT_EXPECT_STREQ(t, old + 27, version8);
    current->personality |= 0x0020000;
    KT_ASSERT(t, sys_newuname(uts) == 0);
    KT_EXPECT_STREQ(t, uts + 130, "2.6.60");
    current->personality &= ~0x0020000u;
    KT_EXPECT_EQ(t, sys_sethostname("box", 65), -EINVAL);
    KT_EXPECT_EQ(t, sys_sethostname("box", 3), 0);
    KT_ASSERT(t, sys_newuname(uts) == 0);
    KT_EXPECT_STREQ(t, uts + 65, "box");
    KT_EXPECT_EQ(t, sys_sethostname("(none)", 6), 0);

    u32 info[16];
    KT_ASSERT(t, sys_sysinfo(info) == 0);
    KT_EXPECT_EQ(t, info[10] & 0xffff, static_cast<u32>(nr_threads) & 0xffff);
    KT_EXPECT_EQ(t, info[13], 1u);  // bytes: RAM fits in 32 bits
    KT_EXPECT(t, info[4] > 0 && info[5] <= info[4]);
}

// getcpu names the CPU the caller runs on (pinned to each in turn) and
// node 0; either pointer may be null, and a bad one fails without keeping
// the other store from happening.
KTEST_SUITE(getcpu_call) {
    unsigned cpu;
    for_each_online_cpu(cpu) {
        cpu_pin pin(cpu);
        KT_ASSERT(t, pin.pinned());
        unsigned got = ~0u, node = ~0u;
        KT_EXPECT_EQ(t, sys_getcpu(&got, &node, nullptr), 0);
        KT_EXPECT_EQ(t, got, cpu);
        KT_EXPECT_EQ(t, node, 0u);
        got = ~0u;
        KT_EXPECT_EQ(t, sys_getcpu(&got, nullptr, nullptr), 0);
        KT_EXPECT_EQ(t, got, cpu);
    }
    KT_EXPECT_EQ(t, sys_getcpu(nullptr, nullptr, nullptr), 0);
    unsigned node = ~0u;
    auto* bad = reinterpret_cast<unsigned*>(0x10);
    KT_EXPECT_EQ(t, sys_getcpu(bad, &node, nullptr), -EFAULT);
    KT_EXPECT_EQ(t, node, 0u);
    KT_EXPECT_EQ(t, sys_getcpu(nullptr, bad, nullptr), -EFAULT);
}

namespace {
int pdeath_waiter(void*) {
    ignore_result(sys_prctl(1, SIGUSR1, 0, 0, 0));
    ktest_children::wait_and_take_signal();
    do_exit(0);
}

int middle(void* grandchild) {
    *static_cast<int*>(grandchild) = kernel_thread(pdeath_waiter, nullptr, SIGCHLD);
    // Let the grandchild arm its parent-death signal before this parent dies.
    while (!find_vpid(*static_cast<int*>(grandchild)) ||
           !find_task_by_vpid(*static_cast<int*>(grandchild))->pdeath_signal)
        schedule();
    do_exit(0);
}
}  // namespace

// An orphan goes to process 1 and gets its parent-death signal.
KTEST_SUITE(orphan_reparenting) {
    int grandchild = 0;
    int mid = kernel_thread(middle, &grandchild, SIGCHLD);
    KT_ASSERT(t, sys_wait4(mid, nullptr, 0, nullptr) == mid);
    int status = 0;
    KT_EXPECT_EQ(t, sys_wait4(grandchild, &status, 0, nullptr), grandchild);
    KT_EXPECT_EQ(t, status, SIGUSR1);

    char name[16] = {};
    KT_EXPECT_EQ(t, sys_prctl(16, reinterpret_cast<unsigned long>(name), 0, 0, 0), 0);
    KT_EXPECT_EQ(t, sys_prctl(1, 129, 0, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_prctl(38, 0, 0, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_prctl(1000, 0, 0, 0, 0), -EINVAL);
}
