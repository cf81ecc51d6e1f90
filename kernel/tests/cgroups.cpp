// Control groups in the kernel: a migration that a controller refuses
// leaves every task where it was and undoes the earlier approvals; forked
// tasks join their parent's groups and leave them at exit; moves racing
// with fork and exit on both CPUs leave no set referenced; CPU sets build
// the scheduler domains and get them back after the hot-plug hook reset
// them; and the cost of a move and of a fork in a group.
#include <asm/timex.h>
#include <ulvek/cgroup.h>
#include <ulvek/completion.h>
#include <ulvek/cpu.h>
#include <ulvek/cpuset.h>
#include <ulvek/dcache.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/memcontrol.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/task_list.h>
#include <ulvek/workqueue.h>

#include "../../fs/tests/fixture.h"
#include "../../mm/tests/vm_fixture.h"
#include "../sched/sched.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/instruction-count.h"


extern "C" long sys_rename(const char* oldname, const char* newname);

namespace {

using namespace vm_test;

// A legacy hierarchy with cpuset and memory at /cgt and groups a and b
// that may run on both CPUs.
struct hierarchy {
    bool ok = false;
    explicit hierarchy(const char* opts = "cpuset,memory") {
        ignore_result(sys_mkdir("/cgt", 0755));
        if (sys_mount("cgroup", "/cgt", "cgroup", 0, const_cast<char*>(opts))) return;
        ok = true;
        static const char* const groups[] = {"/cgt/a", "/cgt/b"};
        for (const char* g : groups) {
            char path[48];
            ok &= !sys_mkdir(g, 0755);
            snprintf(path, sizeof(path), "%s/cpuset.cpus", g);
            ok &= write_file(path, "0-1", O_WRONLY) == 3;
            snprintf(path, sizeof(path), "%s/cpuset.mems", g);
            ok &= write_file(path, "0", O_WRONLY) == 1;
        }
    }
    ~hierarchy() {
        ignore_result(put("/cgt/tasks", current->pid));
        flush_scheduled_work();
        ignore_result(sys_rmdir("/cgt/a"));
        ignore_result(sys_rmdir("/cgt/b"));
        // Removed groups hold the hierarchy until they are freed: let them
        // go first, so that the unmount takes the hierarchy along.
        for (int i = 0; i < 400 && atomic_read(&cpuset_cgrp_subsys.root->nr_cgrps) > 1; i++) msleep(5);
        ignore_result(sys_umount("/cgt", 0));
        ignore_result(sys_rmdir("/cgt"));
    }
    static long put(const char* path, long v) {
        char text[24];
        snprintf(text, sizeof(text), "%ld\n", v);
        long n = write_file(path, text, O_WRONLY);
        return n == static_cast<long>(strlen(text)) ? 0 : n;
    }
    // Whether the file lists the PID.
    static bool lists(const char* path, int pid) {
        static char text[512];
        long n = read_file(path, text, sizeof(text) - 1);
        if (n < 0) return false;
        text[n] = 0;
        for (char* line = text; *line;) {
            if (simple_strtol(line, nullptr, 10) == pid) return true;
            char* nl = strchr(line, '\n');
            if (!nl) break;
            line = nl + 1;
        }
        return false;
    }
    static cgroup* group_of(task_struct* p) {
        rcu_read_guard rcu;
        return task_css(p, cpuset_cgrp_id)->cgrp;
    }
};

int exit_at_once(void*) { do_exit(0); }

struct parked_child {
    completion go;
};

int park_then_exit(void* arg) {
    wait_for_completion(&static_cast<parked_child*>(arg)->go);
    do_exit(0);
}

int park_killable_then_exit(void* arg) {
    ignore_result(wait_for_completion_killable(&static_cast<parked_child*>(arg)->go));
    do_exit(0);
}

}  // namespace

// A move that memory refuses (the group's limit cannot take the charges
// the task brings) after cpuset approved it: the task stays in its group,
// and cpuset's approval is withdrawn (an empty group's CPUs may be
// emptied, which an attach in progress would forbid).
KTEST_SUITE(cgroup_migration_rollback) {
    kernel_ds_scope ds;
    as_user_process user;
    hierarchy h;
    KT_ASSERT(t, h.ok);
    KT_ASSERT(t, write_file("/cgt/b/memory.move_charge_at_immigrate", "1", O_WRONLY) == 1);
    KT_ASSERT(t, write_file("/cgt/b/memory.limit_in_bytes", "4096", O_WRONLY) == 4);
    KT_ASSERT(t, !h.put("/cgt/a/tasks", current->pid));
    cgroup* a = h.group_of(current);
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        constexpr unsigned N = 16;
        unsigned long m = map_anon(N * PAGE_SIZE);
        for (unsigned k = 0; k < N; k++) KT_ASSERT(t, put_u32(m + k * PAGE_SIZE, k));
        long r = h.put("/cgt/b/tasks", current->pid);
        KT_EXPECT(t, r < 0);
        KT_EXPECT(t, h.group_of(current) == a);
        KT_EXPECT(t, h.lists("/cgt/a/tasks", current->pid));
        KT_EXPECT(t, !h.lists("/cgt/b/tasks", current->pid));
        KT_EXPECT_EQ(t, write_file("/cgt/b/cpuset.cpus", "", O_WRONLY), 0L);
        KT_EXPECT_EQ(t, vm_munmap(m, N * PAGE_SIZE), 0);
    }
    // Moving to the group the task is in succeeds and changes nothing.
    KT_EXPECT_EQ(t, h.put("/cgt/a/tasks", current->pid), 0L);
    KT_EXPECT(t, h.group_of(current) == a);
    // A group with a task cannot go.
    KT_EXPECT_EQ(t, sys_rmdir("/cgt/a"), static_cast<long>(-EBUSY));
}

// Mounting: the same controllers find the same hierarchy; a controller
// bound to one legacy hierarchy is never moved to another; "noprefix" is
// for cpuset alone; unknown options are refused.
KTEST_SUITE(cgroup_mount_options) {
    kernel_ds_scope ds;
    hierarchy h("cpuset");
    KT_ASSERT(t, h.ok);
    ignore_result(sys_mkdir("/cgt2", 0755));
    KT_EXPECT_EQ(t, sys_mount("cgroup", "/cgt2", "cgroup", 0, const_cast<char*>("cpuset")), 0L);
    // The groups made under the first mount show under the second.
    char text[16] = "";
    KT_EXPECT_EQ(t, read_file("/cgt2/a/cpuset.cpus", text, sizeof(text) - 1), 4L);
    KT_EXPECT_EQ(t, sys_umount("/cgt2", 0), 0L);
    const struct {
        const char* opts;
        long err;
    } refused[] = {
        {"cpuset,memory", -EBUSY}, {"noprefix,memory", -EINVAL}, {"none,cpuset", -EINVAL},
        {"bogus", -ENOENT},        {"name=a b", -EINVAL},        {"all,cpuset", -EINVAL},
        {",", -EINVAL},
    };
    for (const auto& r : refused)
        KT_EXPECT_EQ(t, sys_mount("cgroup", "/cgt2", "cgroup", 0, const_cast<char*>(r.opts)), r.err);
    ignore_result(sys_rmdir("/cgt2"));
}

// A child forked in a group is in it, listed in its "tasks" file, and
// leaves it at exit, after which the emptied group can be removed.
KTEST_SUITE(cgroup_fork_exit_hooks) {
    kernel_ds_scope ds;
    hierarchy h;
    KT_ASSERT(t, h.ok);
    KT_ASSERT(t, !h.put("/cgt/a/tasks", current->pid));
    parked_child c;
    init_completion(&c.go);
    int pid = kernel_thread(park_then_exit, &c, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    task_struct* child;
    {
        rcu_read_guard rcu;
        child = find_task_by_vpid(pid);
        if (child) get_task_struct(child);
    }
    KT_ASSERT(t, child);
    KT_EXPECT(t, h.group_of(child) == h.group_of(current));
    KT_EXPECT(t, h.lists("/cgt/a/tasks", pid));
    // The child alone moves to b; then the parent leaves a for the top.
    KT_EXPECT_EQ(t, h.put("/cgt/b/tasks", pid), 0L);
    KT_EXPECT_EQ(t, h.put("/cgt/tasks", current->pid), 0L);
    KT_EXPECT_EQ(t, sys_rmdir("/cgt/a"), 0L);
    KT_EXPECT_EQ(t, sys_rmdir("/cgt/b"), static_cast<long>(-EBUSY));
    complete(&c.go);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    {
        rcu_read_guard rcu;
        KT_EXPECT(t, rcu_dereference(child->cgroups) == &init_css_set);
    }
    put_task_struct(child);
    KT_EXPECT(t, !h.lists("/cgt/b/tasks", pid));
    KT_EXPECT_EQ(t, sys_rmdir("/cgt/b"), 0L);
}

// The statistics of a group count its tasks by state: a killable sleep
// is an uninterruptible one.
KTEST_SUITE(cgroup_stats_by_state) {
    kernel_ds_scope ds;
    hierarchy h;
    KT_ASSERT(t, h.ok);
    KT_ASSERT(t, !h.put("/cgt/a/tasks", current->pid));
    parked_child c;
    init_completion(&c.go);
    int (*const parkers[])(void*) = {park_then_exit, park_killable_then_exit};
    int pids[2];
    for (int k = 0; k < 2; k++) pids[k] = kernel_thread(parkers[k], &c, SIGCHLD);
    KT_EXPECT_EQ(t, h.put("/cgt/tasks", current->pid), 0L);
    for (int pid : pids) {
        KT_ASSERT(t, pid > 0);
        for (int i = 0; i < 200; i++) {
            rcu_read_guard rcu;
            task_struct* p = find_task_by_vpid(pid);
            if (p && p->state != TASK_RUNNING) break;
            msleep(5);
        }
    }
    path pt;
    KT_ASSERT(t, kern_path("/cgt/a", 0, &pt) == 0);
    cgroupstats st = {};
    KT_EXPECT_EQ(t, cgroupstats_build(&st, pt.dentry), 0);
    path_put(&pt);
    KT_EXPECT_EQ(t, st.nr_uninterruptible, 2ULL);
    KT_EXPECT_EQ(t, st.nr_running + st.nr_sleeping + st.nr_stopped, 0ULL);
    complete_all(&c.go);
    for (int pid : pids) {
        int status;
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    }
}

namespace {

struct race {
    int parent_pid;
    atomic_t stop;
    completion done;
    int forks;
};

// Starts fn as a process of its own in group a on CPU 1; the caller stays
// at the top. The pid, or 0.
int start_in_a(hierarchy& h, int (*fn)(void*), void* arg) {
    if (h.put("/cgt/a/tasks", current->pid)) return 0;
    int pid;
    {
        cpu_pin on_second(1);
        pid = kernel_thread(fn, arg, SIGCHLD);
    }
    if (h.put("/cgt/tasks", current->pid)) return 0;
    return pid > 0 ? pid : 0;
}

// Forks children that exit at once, until told to stop.
int forker(void* arg) {
    auto* r = static_cast<race*>(arg);
    while (!atomic_read(&r->stop)) {
        int pid = kernel_thread(exit_at_once, nullptr, SIGCHLD);
        if (pid > 0) {
            int status;
            ignore_result(sys_wait4(pid, &status, 0, nullptr));
            r->forks++;
        }
    }
    complete(&r->done);
    do_exit(0);
}

}  // namespace

// One CPU moves a process back and forth between two groups while it
// forks and reaps children on the other: afterwards both groups empty out
// and go, so no set kept a reference it should have dropped.
KTEST_SUITE(cgroup_moves_race_fork_and_exit) {
    kernel_ds_scope ds;
    hierarchy h;
    KT_ASSERT(t, h.ok);
    KT_ASSERT(t, cpu_online(1));
    race r = {};
    init_completion(&r.done);
    // The forker starts in a, on CPU 1.
    int pid = start_in_a(h, forker, &r);
    KT_ASSERT(t, pid > 0);
    cpu_pin on_first(0);
    unsigned moves = 0;
    for (int i = 0; i < 200; i++) {
        if (!h.put(i & 1 ? "/cgt/a/cgroup.procs" : "/cgt/b/cgroup.procs", pid)) moves++;
    }
    atomic_set(&r.stop, 1);
    wait_for_completion(&r.done);
    int status;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    KT_EXPECT_EQ(t, moves, 200u);
    KT_EXPECT(t, r.forks > 0);
    flush_scheduled_work();
    KT_EXPECT_EQ(t, sys_rmdir("/cgt/a"), 0L);
    KT_EXPECT_EQ(t, sys_rmdir("/cgt/b"), 0L);
}

namespace {

// A thread group that keeps making short-lived threads; it pauses on
// request so that its threads can be checked with none half made.
struct cloner_state {
    atomic_t stop, pause, paused, live, round;
    int clones;
};

// Lives until the next check of the group is over.
int short_thread(void* arg) {
    auto* c = static_cast<cloner_state*>(arg);
    int r = atomic_read(&c->round);
    while (atomic_read(&c->round) == r && !atomic_read(&c->stop)) msleep(1);
    atomic_dec(&c->live);
    do_exit(0);
}

int cloner(void* arg) {
    auto* c = static_cast<cloner_state*>(arg);
    while (!atomic_read(&c->stop)) {
        if (atomic_read(&c->pause)) {
            atomic_set(&c->paused, 1);
            while (atomic_read(&c->pause) && !atomic_read(&c->stop)) cond_resched();
            atomic_set(&c->paused, 0);
            continue;
        }
        if (atomic_read(&c->live) >= 16) {
            cond_resched();
            continue;
        }
        atomic_inc(&c->live);
        if (kernel_thread(short_thread, c, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD) > 0) c->clones++;
        else atomic_dec(&c->live);
    }
    while (atomic_read(&c->live)) msleep(1);
    do_exit(0);
}

}  // namespace

// Moving a whole thread group while it makes threads and threads of it exit
// on the other CPU: no move walks a thread that is going away, and once a
// move is over every thread of the group is in the destination.
KTEST_SUITE(cgroup_procs_move_takes_new_threads) {
    kernel_ds_scope ds;
    hierarchy h;
    KT_ASSERT(t, h.ok);
    KT_ASSERT(t, cpu_online(1));
    cloner_state c = {};
    int pid = start_in_a(h, cloner, &c);
    KT_ASSERT(t, pid > 0);
    task_struct* leader;
    {
        // Its threads keep the leader until the group is reaped.
        rcu_read_guard rcu;
        leader = find_task_by_vpid(pid);
        if (leader) get_task_struct(leader);
    }
    KT_ASSERT(t, leader);
    cpu_pin on_first(0);
    int moves = 0, strays = 0;
    for (int i = 0; i < 100; i++) {
        if (!h.put(i & 1 ? "/cgt/a/cgroup.procs" : "/cgt/b/cgroup.procs", pid)) moves++;
        atomic_set(&c.pause, 1);
        while (!atomic_read(&c.paused)) cond_resched();
        {
            rcu_read_guard rcu;
            cgroup* want = h.group_of(leader);
            task_struct* th = leader;
            do {
                if (!(th->flags & PF_EXITING) && h.group_of(th) != want) strays++;
            } while_each_thread(leader, th);
        }
        atomic_inc(&c.round);
        atomic_set(&c.pause, 0);
    }
    atomic_set(&c.stop, 1);
    int status;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    put_task_struct(leader);
    KT_EXPECT_EQ(t, moves, 100);
    KT_EXPECT(t, c.clones > 20);
    KT_EXPECT_EQ(t, strays, 0);
    flush_scheduled_work();
}

namespace {
bool cpus_share_root_domain() { return cpu_rq(0)->rd == cpu_rq(1)->rd; }
}  // namespace

// With the top set not balanced, overlapping balanced children make one
// domain and disjoint ones two. The hot-plug hook resets the domains to
// one at once (as after a take-down the scheduler refused); its work must
// bring the two back though no CPU changed.
KTEST_SUITE(cpuset_sched_domains) {
    kernel_ds_scope ds;
    hierarchy h("cpuset");
    KT_ASSERT(t, h.ok);
    KT_ASSERT(t, write_file("/cgt/cpuset.sched_load_balance", "0", O_WRONLY) == 1);
    KT_EXPECT(t, cpus_share_root_domain());
    KT_ASSERT(t, write_file("/cgt/a/cpuset.cpus", "0", O_WRONLY) == 1);
    KT_ASSERT(t, write_file("/cgt/b/cpuset.cpus", "1", O_WRONLY) == 1);
    KT_EXPECT(t, !cpus_share_root_domain());
    cpuset_update_active_cpus(true);
    KT_EXPECT(t, cpus_share_root_domain());
    cpuset_wait_for_hotplug();
    KT_EXPECT(t, !cpus_share_root_domain());
    // Siblings, one CPU-exclusive, cannot share a CPU.
    KT_EXPECT_EQ(t, write_file("/cgt/a/cpuset.cpu_exclusive", "1", O_WRONLY), 1L);
    KT_EXPECT_EQ(t, write_file("/cgt/b/cpuset.cpus", "0-1", O_WRONLY), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, write_file("/cgt/a/cpuset.cpu_exclusive", "0", O_WRONLY), 1L);
    KT_EXPECT_EQ(t, write_file("/cgt/b/cpuset.cpus", "0-1", O_WRONLY), 3L);
    KT_EXPECT(t, cpus_share_root_domain());
    KT_ASSERT(t, write_file("/cgt/cpuset.sched_load_balance", "1", O_WRONLY) == 1);
    KT_EXPECT(t, cpus_share_root_domain());
}

// Each direct reclaim by a task counts in its set's memory pressure once
// the meter is on: a request for a 4 MiB block that no zone has reclaims
// once and fails.
KTEST_SUITE(cpuset_memory_pressure_counts_direct_reclaim) {
    kernel_ds_scope ds;
    hierarchy h("cpuset");
    KT_ASSERT(t, h.ok);
    KT_ASSERT(t, write_file("/cgt/cpuset.memory_pressure_enabled", "1", O_WRONLY) == 1);
    KT_ASSERT(t, !h.put("/cgt/a/tasks", current->pid));
    static page* held[256];
    unsigned n = 0;
    while (n < 256 && (held[n] = alloc_pages(gfp_kernel | gfp_no_retry | gfp_no_warn, MAX_ORDER - 1))) ++n;
    while (n) __free_pages(held[--n], MAX_ORDER - 1);
    // The meter folds its events in when the second turns.
    msleep(1100);
    char text[24] = {};
    KT_EXPECT(t, read_file("/cgt/a/cpuset.memory_pressure", text, sizeof(text) - 1) > 0);
    KT_EXPECT(t, simple_strtol(text, nullptr, 10) > 0);
    KT_EXPECT(t, read_file("/cgt/b/cpuset.memory_pressure", text, sizeof(text) - 1) > 0);
    KT_EXPECT_EQ(t, simple_strtol(text, nullptr, 10), 0L);
    KT_EXPECT(t, write_file("/cgt/cpuset.memory_pressure_enabled", "0", O_WRONLY) == 1);
}

// Costs in instructions on CPU 0: moving the current task between two
// groups in the kernel and through a "tasks" write, and a fork (the
// parent's side of kernel_thread, and with the child's exit and reaping)
// in a group against at the top.
KTEST_LONG_SUITE(bench_cgroup) {
    kernel_ds_scope ds;
    hierarchy h;
    KT_ASSERT(t, h.ok);
    cpu_pin on_first(0);
    cgroup* groups[2];
    KT_ASSERT(t, !h.put("/cgt/a/tasks", current->pid));
    groups[0] = h.group_of(current);
    KT_ASSERT(t, !h.put("/cgt/b/tasks", current->pid));
    groups[1] = h.group_of(current);
    // Every round moves: the task alternates between a and b.
    int in_b = 1;
    unsigned in_kernel = instructions_sleeping(
        [&] {
            in_b ^= 1;
            mutex_lock(&cgroup_mutex);
            ignore_result(cgroup_attach_task(groups[in_b], current, false));
            mutex_unlock(&cgroup_mutex);
        },
        32);
    unsigned by_file = instructions_sleeping(
        [&] {
            in_b ^= 1;
            ignore_result(h.put(in_b ? "/cgt/b/tasks" : "/cgt/a/tasks", current->pid));
        },
        32);
    KT_EXPECT(t, h.group_of(current) == groups[in_b]);
    // The parent's side of the fork alone; the child is reaped after.
    auto fork_cost = [&](unsigned* with_reap) {
        unsigned best = ~0u;
        *with_reap = ~0u;
        for (int i = 0; i < 16; i++) {
            u32 start = get_cycles();
            int pid = kernel_thread(exit_at_once, nullptr, SIGCHLD);
            u32 forked = get_cycles();
            int status;
            if (pid > 0) ignore_result(sys_wait4(pid, &status, 0, nullptr));
            u32 reaped = get_cycles();
            best = min(best, 2 * (forked - start));
            *with_reap = min(*with_reap, 2 * (reaped - start));
        }
        return best;
    };
    // A move sets the task's CPUs to its set's: pin again after each.
    unsigned reap_group, reap_top;
    KT_ASSERT(t, !h.put("/cgt/a/tasks", current->pid));
    cpu_pin in_group(0);
    unsigned fork_group = fork_cost(&reap_group);
    KT_ASSERT(t, !h.put("/cgt/tasks", current->pid));
    cpu_pin at_top(0);
    unsigned fork_top = fork_cost(&reap_top);
    printk(KERN_INFO "bench: cgroup move %u instructions in the kernel, %u through \"tasks\"\n", in_kernel, by_file);
    printk(KERN_INFO "bench: fork %u instructions in a group, %u at the top (with the child's exit and reaping: %u, %u)\n",
           fork_group, fork_top, reap_group, reap_top);
}

// The default hierarchy: visible once mounted with "__DEVEL__sane_behavior"
// (alone); it lists the controllers that have files there (memory, not
// cpuset); enabling memory for the children gives them its files;
// "cgroup.populated" turns to 1 when a task enters; renaming is refused.
KTEST_SUITE(cgroup_default_hierarchy) {
    kernel_ds_scope ds;
    // Wait for a legacy hierarchy an earlier suite left to go.
    for (int i = 0; i < 400 && memory_cgrp_subsys.root != &cgrp_dfl_root; i++) msleep(5);
    KT_ASSERT(t, memory_cgrp_subsys.root == &cgrp_dfl_root);
    ignore_result(sys_mkdir("/cgd", 0755));
    KT_EXPECT_EQ(t, sys_mount("cgroup", "/cgd", "cgroup", 0, const_cast<char*>("__DEVEL__sane_behavior,noprefix")),
                 static_cast<long>(-EINVAL));
    KT_ASSERT(t, sys_mount("cgroup", "/cgd", "cgroup", 0, const_cast<char*>("__DEVEL__sane_behavior")) == 0);
    char text[64] = "";
    KT_EXPECT(t, read_file("/cgd/cgroup.controllers", text, sizeof(text) - 1) > 0 && !strcmp(text, "memory\n"));
    KT_EXPECT_EQ(t, write_file("/cgd/cgroup.subtree_control", "+cpuset", O_WRONLY), static_cast<long>(-EINVAL));
    KT_ASSERT(t, !sys_mkdir("/cgd/x", 0755));
    KT_EXPECT_EQ(t, sys_access("/cgd/x/memory.max", F_OK), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, write_file("/cgd/cgroup.subtree_control", "+memory", O_WRONLY), 7L);
    KT_EXPECT_EQ(t, sys_access("/cgd/x/memory.max", F_OK), 0L);
    memset(text, 0, sizeof(text));
    KT_EXPECT(t, read_file("/cgd/x/cgroup.populated", text, sizeof(text) - 1) > 0 && !strcmp(text, "0\n"));
    KT_EXPECT_EQ(t, hierarchy::put("/cgd/x/cgroup.procs", current->pid), 0L);
    memset(text, 0, sizeof(text));
    KT_EXPECT(t, read_file("/cgd/x/cgroup.populated", text, sizeof(text) - 1) > 0 && !strcmp(text, "1\n"));
    KT_EXPECT_EQ(t, sys_rename("/cgd/x", "/cgd/y"), static_cast<long>(-EPERM));
    // The memory state of x is the task's now.
    {
        rcu_read_guard rcu;
        cgroup_subsys_state* css = task_css(current, memory_cgrp_id);
        KT_EXPECT(t, css->cgrp != &cgrp_dfl_root.cgrp && cgroup_parent(css->cgrp) == &cgrp_dfl_root.cgrp);
        // Here every group's charges count in its ancestors'.
        mem_cgroup* m = mem_cgroup_from_css(css);
        KT_EXPECT(t, m->use_hierarchy && parent_mem_cgroup(m) == root_mem_cgroup);
    }
    KT_EXPECT_EQ(t, hierarchy::put("/cgd/cgroup.procs", current->pid), 0L);
    KT_EXPECT_EQ(t, write_file("/cgd/cgroup.subtree_control", "-memory", O_WRONLY), 7L);
    KT_EXPECT_EQ(t, sys_access("/cgd/x/memory.max", F_OK), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, sys_rmdir("/cgd/x"), 0L);
    KT_EXPECT_EQ(t, sys_umount("/cgd", 0), 0L);
    ignore_result(sys_rmdir("/cgd"));
    // x's memory state goes once its last reference does, after a grace
    // period; until then a legacy hierarchy cannot take the controller
    // (the next suite's mount would find it busy).
    auto memory_children = [] {
        rcu_read_guard rcu;
        return css_next_child(nullptr, cgrp_dfl_root.cgrp.subsys[memory_cgrp_id]) != nullptr;
    };
    for (int i = 0; i < 400 && memory_children(); i++) msleep(5);
    KT_EXPECT(t, !memory_children());
}

// Taking down the only CPU of a legacy set moves its tasks to the parent.
KTEST_SUITE(cpuset_hot_unplug_empties_set) {
    kernel_ds_scope ds;
    hierarchy h("cpuset");
    KT_ASSERT(t, h.ok);
    KT_ASSERT(t, write_file("/cgt/a/cpuset.cpus", "1", O_WRONLY) == 1);
    parked_child c;
    init_completion(&c.go);
    int pid = kernel_thread(park_then_exit, &c, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    task_struct* child;
    {
        rcu_read_guard rcu;
        child = find_task_by_vpid(pid);
        if (child) get_task_struct(child);
    }
    KT_ASSERT(t, child);
    KT_EXPECT_EQ(t, h.put("/cgt/a/tasks", pid), 0L);
    cgroup* top = cgroup_parent(h.group_of(child));
    KT_ASSERT(t, cpu_down(1) == 0);
    cpuset_wait_for_hotplug();
    KT_EXPECT(t, h.group_of(child) == top);
    char text[16] = "";
    KT_EXPECT(t, read_file("/cgt/a/cpuset.cpus", text, sizeof(text) - 1) == 1 && text[0] == '\n');
    KT_EXPECT_EQ(t, cpu_up(1), 0);
    cpuset_wait_for_hotplug();
    memset(text, 0, sizeof(text));
    KT_EXPECT(t, read_file("/cgt/cpuset.effective_cpus", text, sizeof(text) - 1) > 0 && !strcmp(text, "0-1\n"));
    complete(&c.go);
    int status;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    put_task_struct(child);
}
