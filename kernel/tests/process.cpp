// Processes from the test runner (process 1): children are kernel threads
// made with do_fork, which exit, stop and take signals through the same
// paths as user processes; the runner waits for them with wait4/waitid.
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/timex.h>
#include <asm/uaccess.h>
#include <ulvek/completion.h>
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/kthread.h>
#include <ulvek/mm.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs_struct.h>
#include <ulvek/nsproxy.h>
#include <ulvek/vmalloc.h>
#include <ulvek/printk.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/pid_namespace.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/task_list.h>
#include <ulvek/task_work.h>
#include <ulvek/timekeeping.h>

#include "kernel/tests/child_fixture.h"
#include "tests/kernel/cpu-pin.h"
#include "kernel/wait_types.h"
#include "mm/slab.h"

extern "C" {
long sys_wait4(int upid, int* stat_addr, int options, rusage* ru);
long sys_waitid(int which, int upid, siginfo* infop, int options, rusage* ru);
long sys_kill(int pid, int sig);
long sys_rt_sigaction(int sig, const k_sigaction* act, k_sigaction* oact, size_t sigsetsize);
int do_sigaction(int sig, k_sigaction* act, k_sigaction* oact);
long sys_rt_sigtimedwait(const sigset_t* uthese, siginfo* uinfo, const timespec* uts, size_t sigsetsize);
}

namespace {

// An address no kernel thread has mapped: copies to it fault.
auto* const kBadPtr = reinterpret_cast<int*>(0x00000010);

int exit_with(void* arg) { do_exit(reinterpret_cast<long>(arg)); }

// Sleeps until a signal arrives, acts on it like a return to user mode
// would; a signal that does not end the task ends it with status 3.
int take_signals(void*) {
    ktest_children::wait_and_take_signal();
    do_exit(3 << 8);
}

constexpr int SIG_BLOCK = 1;
constexpr int SIG_SETMASK = 3;

// Waits, with no time limit, for the SIGUSR2 it blocks (as init waits for
// its shutdown signals); exits 0 when it came from process 1.
int wait_for_usr2(void*) {
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    siginfo info = {};
    long sig = sys_rt_sigtimedwait(&usr2, &info, nullptr, sizeof(usr2));
    set_fs(old);
    do_exit((sig == SIGUSR2 && info.si_pid == 1 ? 0 : 1) << 8);
}

int spawn(int (*fn)(void*), long arg, unsigned long flags = SIGCHLD) {
    return kernel_thread(fn, reinterpret_cast<void*>(arg), flags);
}

struct space_probe {
    mm_struct* mm;
    pgd_t* dir;
};

// Gives the current kernel thread a new space of its own, as exec would.
mm_struct* take_own_space() {
    mm_struct* mm = mm_alloc();
    if (!mm) return nullptr;
    mm_struct* borrowed = current->active_mm;
    current->mm = mm;
    current->active_mm = mm;
    switch_mm(borrowed, mm);
    if (borrowed) mmdrop(borrowed);
    return mm;
}

// Takes a space of its own on CPU 1 (as exec gives one), moves to CPU 0
// and exits there: CPU 1 goes on walking the space's directory lazily.
int own_space_on_cpu1_exit_on_cpu0(void* arg) {
    auto* probe = static_cast<space_probe*>(arg);
    cpumask one = CPU_MASK_NONE;
    cpumask_set_cpu(1, &one);
    if (set_cpus_allowed_ptr(current, &one)) do_exit(1 << 8);
    mm_struct* mm = take_own_space();
    if (!mm) do_exit(2 << 8);
    current->flags &= ~PF_KTHREAD;
    probe->mm = mm;
    probe->dir = mm->page_dir;
    cpumask zero = CPU_MASK_NONE;
    cpumask_set_cpu(0, &zero);
    if (set_cpus_allowed_ptr(current, &zero)) do_exit(3 << 8);
    do_exit(0);
}

// Fills and checks a fresh vmalloc'd buffer: the TLB refills walk the
// directory this CPU has loaded.
struct fill_job {
    completion done;
    int bad;
};

int fill_vmalloc_buffer(void* arg) {
    auto* job = static_cast<fill_job*>(arg);
    constexpr unsigned kWords = 4 * PAGE_SIZE / sizeof(u32);
    job->bad = -1;
    if (auto* buf = static_cast<u32*>(vzalloc(kWords * sizeof(u32)))) {
        for (unsigned i = 0; i < kWords; i++) buf[i] = i * 2654435761u;
        job->bad = 0;
        for (unsigned i = 0; i < kWords; i++) job->bad += buf[i] != i * 2654435761u;
        vfree(buf);
    }
    complete(&job->done);
    while (!kthread_should_stop()) schedule_timeout_interruptible(1);
    return 0;
}

}  // namespace

KTEST_SUITE(fork_exit_wait) {
    KT_ASSERT(t, current->pid == 1);
    int threads_before = nr_threads;
    int procs_before = atomic_read(&current->real_cred->user->processes);
    constexpr int kChildren = 40;
    int pids[kChildren];
    for (int i = 0; i < kChildren; i++) pids[i] = spawn(exit_with, (i & 0xff) << 8);
    int seen = 0;
    for (int i = 0; i < kChildren; i++) {
        int status = -1;
        long pid = sys_wait4(-1, &status, 0, nullptr);
        for (int j = 0; j < kChildren; j++) {
            if (pids[j] == pid) {
                seen++;
                KT_EXPECT_EQ(t, status, (j & 0xff) << 8);
            }
        }
    }
    KT_EXPECT_EQ(t, seen, kChildren);
    // Nothing left: no zombies, no counts leaked.
    KT_EXPECT_EQ(t, sys_wait4(-1, nullptr, WNOHANG, nullptr), -ECHILD);
    KT_EXPECT_EQ(t, nr_threads, threads_before);
    KT_EXPECT_EQ(t, atomic_read(&current->real_cred->user->processes), procs_before);

    // Figure: one child created, run to its exit and reaped (Count = instructions / 2).
    constexpr int kRounds = 20;
    cycles_t start = get_cycles();
    for (int i = 0; i < kRounds; i++) ignore_result(sys_wait4(spawn(exit_with, 0), nullptr, 0, nullptr));
    u32 counts = static_cast<u32>(get_cycles() - start);
    pr_info("figure: fork+exit+wait (kernel-thread child): %u guest instructions\n", counts * 2 / kRounds);
}

namespace {
int return_five(void*) { return 5; }
}  // namespace

// A kernel thread whose function returns ends with its result as the exit
// code, instead of going to a user mode it never had.
// A signal sender locks a task's handler table found under RCU and checks
// afterwards that it is still the task's; the table it locked may have been
// freed meanwhile, so its memory must stay a handler table (with the lock
// its constructor set up) until a grace period has passed.
KTEST_SUITE(sighand_tables_type_stable) {
    page* p = virt_to_head_page(current->sighand);
    KT_ASSERT(t, PageSlab(p));
    kmem_cache* c = slab_owner(p);
    KT_EXPECT(t, c->flags & KC_RCU_FREE);
    KT_EXPECT(t, c->constructor != nullptr);
}

namespace {

kmem_cache* cache_of(const void* record) {
    page* p = virt_to_head_page(record);
    return PageSlab(p) ? slab_owner(p) : nullptr;
}

// A child with its own file table, file-system context and, after an
// unshare, namespace set: the caches its records came from.
int note_record_caches(void* arg) {
    auto* caches = static_cast<kmem_cache**>(arg);
    caches[0] = cache_of(current->files);
    caches[1] = cache_of(current->fs);
    if (sys_unshare(CLONE_NEWNS) == 0) caches[2] = cache_of(current->nsproxy);
    return 0;
}

}  // namespace

// Each record a task owns comes from its own cache (which may share its
// slabs with another of the same shape), not from the general allocator.
KTEST_SUITE(task_records_from_their_caches) {
    kmem_cache* caches[3] = {};
    int pid = kernel_thread(note_record_caches, caches, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    KT_EXPECT(t, caches[0] && caches[0] == files_cachep);
    KT_EXPECT(t, caches[1] && caches[1] == fs_cachep);
    KT_EXPECT(t, caches[2] && caches[2] == nsproxy_cachep);
    mm_struct* mm = mm_alloc();
    KT_ASSERT(t, mm);
    KT_EXPECT(t, cache_of(mm) == mm_cachep);
    mmdrop(mm);
}

KTEST_SUITE(kernel_thread_function_returns) {
    int pid = kernel_thread(return_five, nullptr, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    KT_EXPECT_EQ(t, status, 5);
}

// Flag combinations refused before anything is allocated.
KTEST_SUITE(clone_flag_rules) {
    static constexpr struct {
        unsigned long flags;
        long err;
    } cases[] = {
        {CLONE_THREAD | CLONE_VM, -EINVAL},                      // thread group without shared handlers
        {CLONE_SIGHAND, -EINVAL},                                // shared handlers without shared memory
        {CLONE_PARENT | SIGCHLD, -EINVAL},                       // process 1 cannot make siblings
        {CLONE_NEWNS | CLONE_FS, -EINVAL},                       // new mount namespace with shared fs
        {CLONE_NEWPID | SIGCHLD, -EINVAL},                       // namespaces not built
        {CLONE_NEWUSER | CLONE_SIGHAND | CLONE_VM, -EINVAL},
    };
    int threads_before = nr_threads;
    for (const auto& c : cases) {
        KT_EXPECT_EQ(t, do_fork(c.flags, reinterpret_cast<unsigned long>(exit_with), 0, nullptr, nullptr), c.err);
    }
    KT_EXPECT_EQ(t, nr_threads, threads_before);
    // A new user namespace is refused as not built whoever asks, before any
    // capability is looked at.
    cred* plain = prepare_creds();
    KT_ASSERT(t, plain);
    plain->cap_effective = {};
    const cred* saved = override_creds(plain);
    KT_EXPECT_EQ(t, do_fork(CLONE_NEWUSER | SIGCHLD, reinterpret_cast<unsigned long>(exit_with), 0, nullptr, nullptr),
                 -EINVAL);
    revert_creds(saved);
    put_cred(plain);
    KT_EXPECT_EQ(t, nr_threads, threads_before);
    // At threads-max a fork fails with EAGAIN and gives back the user's count.
    const int saved_max = max_threads;
    const int user_procs = atomic_read(&current_user()->processes);
    max_threads = nr_threads;
    KT_EXPECT_EQ(t, do_fork(SIGCHLD, reinterpret_cast<unsigned long>(exit_with), 0, nullptr, nullptr), -EAGAIN);
    max_threads = saved_max;
    KT_EXPECT_EQ(t, atomic_read(&current_user()->processes), user_procs);
    KT_EXPECT_EQ(t, nr_threads, threads_before);
}

// Numbers wrap to the first one past the reserved range, and a number in
// use is skipped.
KTEST_SUITE(pid_wrap) {
    init_pid_ns.last_pid = pid_max - 2;
    int a = spawn(exit_with, 0);
    int b = spawn(exit_with, 0);
    int c = spawn(exit_with, 0);
    KT_EXPECT_EQ(t, a, pid_max - 1);
    KT_EXPECT_EQ(t, b, RESERVED_PIDS);
    KT_EXPECT_EQ(t, c, RESERVED_PIDS + 1);
    for (int i = 0; i < 3; i++) KT_EXPECT(t, sys_wait4(-1, nullptr, 0, nullptr) > 0);
    KT_EXPECT(t, find_vpid(a) == nullptr);
}

KTEST_SUITE(wait_options) {
    siginfo info = {};
    KT_EXPECT_EQ(t, sys_waitid(P_PID, 0, &info, WEXITED, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, &info, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_wait4(-1, nullptr, 0x100, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_wait4(2, nullptr, 0, nullptr), -ECHILD);  // kthreadd: not our child

    // WNOHANG on a running child; WNOWAIT leaves the zombie for a real wait.
    int pid = spawn(take_signals, 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WEXITED | WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, info.si_signo, 0);
    KT_EXPECT_EQ(t, sys_kill(pid, SIGUSR1), 0);
    KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WEXITED | WNOWAIT, nullptr), 0);
    KT_EXPECT_EQ(t, info.si_signo, SIGCHLD);
    KT_EXPECT_EQ(t, info.si_code, 2);  // CLD_KILLED as user space sees it
    KT_EXPECT_EQ(t, info.si_status, SIGUSR1);
    KT_EXPECT_EQ(t, info.si_pid, pid);

    // A status pointer that faults still reaps the claimed zombie.
    KT_EXPECT_EQ(t, sys_wait4(pid, kBadPtr, 0, nullptr), -EFAULT);
    KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, WNOHANG, nullptr), -ECHILD);
    KT_EXPECT(t, find_vpid(pid) == nullptr);
}

// Default actions: a fatal signal ends the child with its number; a stop
// is reported once to WUNTRACED, a continue to WCONTINUED.
KTEST_SUITE(signal_default_actions) {
    int status = 0;
    int pid = spawn(take_signals, 0);
    KT_EXPECT_EQ(t, sys_kill(pid, SIGTERM), 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, SIGTERM);

    pid = spawn(take_signals, 0);
    KT_EXPECT_EQ(t, sys_kill(pid, SIGSTOP), 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WUNTRACED, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0x177f);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WUNTRACED | WNOHANG, nullptr), 0);  // reported once
    KT_EXPECT_EQ(t, sys_kill(pid, SIGCONT), 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WCONTINUED, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0xffff);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0x300);

    KT_EXPECT_EQ(t, sys_kill(pid, 0), -ESRCH);  // reaped: the number is free
    KT_EXPECT_EQ(t, sys_kill(1, 129), -EINVAL);
    KT_EXPECT_EQ(t, sys_kill(1, 0), 0);
}

// A parent that ignores SIGCHLD never sees zombies.
KTEST_SUITE(sigchld_ignored_autoreaps) {
    k_sigaction ign = {0, SIG_IGN, {}};
    k_sigaction old;
    KT_ASSERT(t, do_sigaction(SIGCHLD, &ign, &old) == 0);
    int pid = spawn(exit_with, 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, 0, nullptr), -ECHILD);
    KT_EXPECT(t, do_sigaction(SIGCHLD, &old, nullptr) == 0);
}

// The new action replaces the old one in one exchange; the old one is
// copied out afterwards, so a faulting old-action pointer gives -EFAULT
// with the new action in place.
KTEST_SUITE(sigaction_old_action_fault) {
    k_sigaction handler = {SA_RESTART, 0x400000, {}};
    k_sigaction before, after;
    KT_ASSERT(t, do_sigaction(SIGUSR2, nullptr, &before) == 0);
    KT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR2, &handler, reinterpret_cast<k_sigaction*>(kBadPtr), sizeof(sigset_t)),
                 -EFAULT);
    KT_ASSERT(t, do_sigaction(SIGUSR2, &before, &after) == 0);
    KT_EXPECT_EQ(t, after.sa_handler, handler.sa_handler);
    KT_EXPECT_EQ(t, after.sa_flags, handler.sa_flags);
    KT_EXPECT_EQ(t, sys_rt_sigaction(SIGKILL, &handler, nullptr, sizeof(sigset_t)), -EINVAL);
}

namespace {

extern "C" {
long sys_setsid();
long sys_getsid(int pid);
long sys_setpgid(int pid, int pgid);
long sys_getpgid(int pid);
long sys_setuid(u32 uid);
long sys_setresuid(u32 ruid, u32 euid, u32 suid);
long sys_getresuid(u32* ruid, u32* euid, u32* suid);
long sys_setreuid(u32 ruid, u32 euid);
}

struct session_results {
    long setsid_first, setsid_again, getsid_self, setpgid_leader, self;
};

int new_session(void* arg) {
    auto* r = static_cast<session_results*>(arg);
    r->self = task_tgid_vnr(current);
    r->setsid_first = sys_setsid();
    r->setsid_again = sys_setsid();
    r->getsid_self = sys_getsid(0);
    r->setpgid_leader = sys_setpgid(0, 0);
    do_exit(0);
}

struct uid_results {
    long to_user, back_to_root, invalid, kill_root, ruid, euid, suid, setreuid_saved;
    int user_procs;
};

int drop_root(void* arg) {
    auto* r = static_cast<uid_results*>(arg);
    r->to_user = sys_setresuid(1000, 1000, 1000);
    r->user_procs = atomic_read(&current->real_cred->user->processes);
    r->back_to_root = sys_setuid(0);
    r->invalid = sys_setuid(0xFFFFFFFF);
    r->kill_root = sys_kill(1, SIGTERM);
    u32 a = 0, b = 0, c = 0;
    ignore_result(sys_getresuid(&a, &b, &c));
    r->ruid = a;
    r->euid = b;
    r->suid = c;
    r->setreuid_saved = sys_setreuid(0xFFFFFFFF, 0);  // saved uid is 1000 too: refused
    do_exit(0);
}

}  // namespace

KTEST_SUITE(sessions_and_groups) {
    session_results r = {};
    int pid = spawn(new_session, reinterpret_cast<long>(&r));
    KT_ASSERT(t, sys_wait4(pid, nullptr, 0, nullptr) == pid);
    KT_EXPECT_EQ(t, r.setsid_first, pid);
    KT_EXPECT_EQ(t, r.setsid_again, -EPERM);
    KT_EXPECT_EQ(t, r.getsid_self, pid);
    KT_EXPECT_EQ(t, r.setpgid_leader, -EPERM);

    int child = spawn(take_signals, 0);
    KT_EXPECT_EQ(t, sys_setpgid(child, child), 0);
    KT_EXPECT_EQ(t, sys_getpgid(child), child);
    KT_EXPECT_EQ(t, sys_setpgid(child, 30000), -EPERM);  // no such group in our session
    KT_EXPECT_EQ(t, sys_setpgid(30001, 0), -ESRCH);
    KT_EXPECT_EQ(t, sys_kill(-child, SIGKILL), 0);  // the whole group
    int status = 0;
    KT_EXPECT_EQ(t, sys_wait4(child, &status, 0, nullptr), child);
    KT_EXPECT_EQ(t, status, SIGKILL);
    KT_EXPECT_EQ(t, sys_getpgid(child), -ESRCH);
}

KTEST_SUITE(uid_changes) {
    uid_results r = {};
    int pid = spawn(drop_root, reinterpret_cast<long>(&r));
    KT_ASSERT(t, sys_wait4(pid, nullptr, 0, nullptr) == pid);
    KT_EXPECT_EQ(t, r.to_user, 0);
    KT_EXPECT_EQ(t, r.user_procs, 1);
    KT_EXPECT_EQ(t, r.back_to_root, -EPERM);
    KT_EXPECT_EQ(t, r.invalid, -EINVAL);
    KT_EXPECT_EQ(t, r.kill_root, -EPERM);
    KT_EXPECT_EQ(t, r.ruid, 1000);
    KT_EXPECT_EQ(t, r.euid, 1000);
    KT_EXPECT_EQ(t, r.suid, 1000);
    KT_EXPECT_EQ(t, r.setreuid_saved, -EPERM);
    // The account of uid 1000 lost its process when the child was reaped.
    user_struct* u = alloc_uid(1000);
    KT_ASSERT(t, u != nullptr);
    KT_EXPECT_EQ(t, atomic_read(&u->processes), 0);
    free_uid(u);
}

// sigtimedwait takes signals the caller blocks: one already pending comes
// back at once with its sender, nothing pending gives EAGAIN when the time
// is up (at once for zero), and a sleeping waiter is woken by the signal.
KTEST_SUITE(sigtimedwait_takes_blocked_signals) {
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    KT_ASSERT(t, sigprocmask(SIG_BLOCK, &usr2, &old) == 0);
    timespec zero = {0, 0}, twenty_ms = {0, 20'000'000}, bad = {0, 1'000'000'000};
    siginfo info = {};
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&usr2, &info, &zero, sizeof(usr2)), -EAGAIN);
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&usr2, &info, &bad, sizeof(usr2)), -EINVAL);
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&usr2, &info, &zero, sizeof(usr2) / 2), -EINVAL);
    ktime_t start = ktime_get();
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&usr2, &info, &twenty_ms, sizeof(usr2)), -EAGAIN);
    KT_EXPECT(t, ktime_get() - start >= 20'000'000);

    KT_EXPECT_EQ(t, sys_kill(1, SIGUSR2), 0);
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&usr2, &info, &zero, sizeof(usr2)), SIGUSR2);
    KT_EXPECT_EQ(t, info.si_signo, SIGUSR2);
    KT_EXPECT_EQ(t, info.si_code, SI_USER);
    KT_EXPECT_EQ(t, info.si_pid, 1);

    int pid = spawn(wait_for_usr2, 0);  // inherits the blocked SIGUSR2
    msleep(20);
    KT_EXPECT_EQ(t, sys_kill(pid, SIGUSR2), 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    set_fs(old_fs);
}

// A process whose last CPU was the other one exits: that CPU, idle on the
// process's space, still walks its directory, which must outlive the exit
// until the CPU switches away (it once went back to the page allocator at
// once, and a vmalloc'd buffer touched on CPU 1 then faulted at address 8).
KTEST_SUITE(exit_keeps_space_borrowed_by_other_cpu) {
    KT_ASSERT(t, num_online_cpus() == 2);
    space_probe probe = {};
    int status = -1;
    int pid = spawn(own_space_on_cpu1_exit_on_cpu0, reinterpret_cast<long>(&probe));
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_ASSERT(t, status == 0);
    KT_ASSERT(t, loaded_mm[1] == probe.mm);
    KT_EXPECT(t, page_count(virt_to_page(probe.dir)) > 0);
    // Its kernel half is still a directory: each slot empty or the kernel's.
    int stale = 0;
    for (unsigned i = USER_PTRS_PER_PGD; i < PTRS_PER_PGD; i++)
        stale += !pgd_none(probe.dir[i]) && probe.dir[i] != swapper_pg_dir[i];
    KT_EXPECT_EQ(t, stale, 0);
    fill_job job = {};
    init_completion(&job.done);
    task_struct* k = kthread_create(fill_vmalloc_buffer, &job, "vmalloc-cpu1");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    wait_for_completion(&job.done);
    KT_EXPECT_EQ(t, job.bad, 0);
    KT_EXPECT_EQ(t, kthread_stop(k), 0);
}

namespace {

// Forks children on CPU 1 that exit at once, and threads of its own group
// that do the same, until told to stop.
struct churn {
    task_struct* self;
    volatile int stop;
    volatile int rounds;
    completion started;
};

int churn_on_cpu1(void* arg) {
    auto* c = static_cast<churn*>(arg);
    cpumask one = CPU_MASK_NONE;
    cpumask_set_cpu(1, &one);
    const bool pinned = set_cpus_allowed_ptr(current, &one) == 0;
    c->self = current;
    complete(&c->started);
    if (!pinned) do_exit(1 << 8);
    while (!c->stop && c->rounds < 2000) {
        int pid = spawn(exit_with, 0);
        ignore_result(spawn(exit_with, 0, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD));
        if (pid > 0) ignore_result(sys_wait4(pid, nullptr, 0, nullptr));
        c->rounds = c->rounds + 1;
    }
    do_exit(0);
}

// Stays a while on the task a walk stands on, so that it is often the one
// leaving the lists.
void linger() {
    for (int i = 0; i < 256; i++) barrier();
}

}  // namespace

// Walks of the processes and of a group's threads under RCU alone, on CPU
// 0, while CPU 1 forks and reaps: a walk standing on a task as it leaves
// the lists goes on to the rest of them and ends at the head (a walk that
// visits more tasks than there can be went round on the leaving task).
KTEST_SUITE(task_walks_under_rcu_across_exits) {
    KT_ASSERT(t, num_online_cpus() == 2);
    cpu_pin on_first(0);
    KT_ASSERT(t, on_first.pinned());
    churn c = {};
    init_completion(&c.started);
    int pid = spawn(churn_on_cpu1, reinterpret_cast<long>(&c));
    KT_ASSERT(t, pid > 0);
    wait_for_completion(&c.started);
    constexpr int kMaxSteps = 4096;  // far more tasks than the box runs
    int walks = 0, overlong = 0;
    while (walks < 2000 && c.rounds < 100 && !overlong) {
        int steps = 0;
        rcu_read_lock();
        task_struct *g, *p;
        for_each_process(g) {
            if (++steps > kMaxSteps) break;
            if (g->real_parent == c.self) linger();
        }
        for_each_thread(c.self, p) {
            if (++steps > 2 * kMaxSteps) break;
            if (p != c.self) linger();
        }
        rcu_read_unlock();
        overlong += steps > kMaxSteps;
        walks++;
        cond_resched();
    }
    c.stop = 1;
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0);
    KT_EXPECT_EQ(t, overlong, 0);
    KT_EXPECT(t, c.rounds > 0);
    pr_info("task walks: %d walks across %d forks and exits\n", walks, c.rounds);
}

namespace {

// A process with a space of its own that shares it with one more task
// (a CLONE_VM child or a thread of its group) and then exits.
struct owner_probe {
    unsigned long share_flags;
    mm_struct* mm;
    task_struct* first;
    task_struct* sharer;
    bool first_owned;
    completion shared;
    completion go;
};

int share_and_wait(void* arg) {
    auto* probe = static_cast<owner_probe*>(arg);
    probe->sharer = current;
    complete_all(&probe->shared);  // the runner and the first owner both wait
    wait_for_completion(&probe->go);
    do_exit(0);
}

int own_share_exit(void* arg) {
    auto* probe = static_cast<owner_probe*>(arg);
    mm_struct* mm = take_own_space();
    if (!mm) do_exit(1 << 8);
    mmgrab(mm);  // the runner reads the record after the last user left
    probe->mm = mm;
    probe->first = current;
    probe->first_owned = mm->owner == current;
    // Still a kernel thread here, so that the sharer starts as one too;
    // from now on the owner's search sees a process.
    if (spawn(share_and_wait, reinterpret_cast<long>(probe), probe->share_flags) < 0) do_exit(2 << 8);
    current->flags &= ~PF_KTHREAD;
    wait_for_completion(&probe->shared);
    do_exit(0);
}

}  // namespace

// The owner of a space leaves while another task uses it: that task becomes
// the owner (the space's charges follow it); when the last user leaves,
// nobody owns it.
KTEST_SUITE(space_owner_handed_on_at_exit) {
    static constexpr struct {
        const char* name;
        unsigned long flags;
    } kCases[] = {
        {"child sharing the space", CLONE_VM | SIGCHLD},
        {"thread of the group", CLONE_VM | CLONE_SIGHAND | CLONE_THREAD},
    };
    for (const auto& c : kCases) {
        owner_probe probe = {};
        probe.share_flags = c.flags;
        init_completion(&probe.shared);
        init_completion(&probe.go);
        int pid = spawn(own_share_exit, reinterpret_cast<long>(&probe));
        KT_ASSERT(t, pid > 0);
        wait_for_completion(&probe.shared);
        // The first owner is on its way out: wait until it has passed it on.
        for (int i = 0; i < 1000 && read_once(probe.mm->owner) == probe.first; i++) schedule_timeout_uninterruptible(1);
        KT_EXPECT(t, probe.first_owned);
        if (probe.mm->owner != probe.sharer) pr_info("owner not handed on: %s\n", c.name);
        KT_EXPECT(t, probe.mm->owner == probe.sharer);
        complete(&probe.go);
        for (int i = 0; i < 4 && sys_wait4(-1, nullptr, __WALL, nullptr) > 0; i++) {
        }
        KT_EXPECT(t, probe.mm->owner == nullptr);
        mmdrop(probe.mm);
    }
}

namespace {
rcu_callback tw_first, tw_second, tw_late;
int tw_order[4];
int tw_ran;
void tw_record(rcu_callback* w) {
    tw_order[tw_ran++] = w == &tw_first ? 1 : w == &tw_second ? 2 : 3;
    if (w == &tw_first) ignore_result(task_work_add(current, &tw_late, false));  // runs in the same call
}
void tw_other(rcu_callback*) {}
int tw_exit_at_once(void*) { return 0; }
}  // namespace

// Task work runs first queued first, with work queued meanwhile after the
// batch; a cancel takes the most recently queued match or nothing; a task
// that has exited takes no more work.
KTEST_SUITE(task_work_order_cancel_and_exit) {
    tw_first.func = tw_second.func = tw_late.func = tw_record;
    tw_ran = 0;
    KT_ASSERT(t, task_work_add(current, &tw_first, false) == 0);
    KT_ASSERT(t, task_work_add(current, &tw_second, false) == 0);
    KT_EXPECT(t, task_work_cancel(current, tw_other) == nullptr);
    KT_EXPECT(t, task_work_cancel(current, tw_record) == &tw_second);
    KT_ASSERT(t, task_work_add(current, &tw_second, false) == 0);
    task_work_run();
    KT_EXPECT_EQ(t, tw_ran, 3);
    KT_EXPECT(t, tw_order[0] == 1 && tw_order[1] == 2 && tw_order[2] == 3);
    KT_EXPECT(t, current->task_works == nullptr);

    task_struct* k = kthread_create(tw_exit_at_once, nullptr, "tw-exit");
    KT_ASSERT(t, !IS_ERR(k));
    get_task_struct(k);
    wake_up_process(k);
    // Its exit state is set after its last task work ran.
    for (int ms = 0; ms < 1000 && !read_once(k->exit_state); ms++) msleep(1);
    KT_EXPECT(t, read_once(k->exit_state) != 0);
    rcu_callback late = {nullptr, tw_other};
    KT_EXPECT_EQ(t, task_work_add(k, &late, false), -ESRCH);
    put_task_struct(k);
}
