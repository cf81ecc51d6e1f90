// Job control on a pseudo-terminal: a session leader acquires the slave as
// its controlling terminal by opening it, a background group that reads or
// changes the settings is sent SIGTTIN or SIGTTOU, and ^C typed at the
// master interrupts the foreground group.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/tty.h>

#include "kernel/tests/child_fixture.h"
#include "kernel/wait_types.h"
#include "tty_files.h"

using namespace tty_test;

extern "C" {
long sys_setsid();
long sys_setpgid(int pid, int pgid);
long sys_kill(int pid, int sig);
}

namespace {

struct job_results {
    char slave[32];
    long setsid, fd, sid, pgrp, foreign_pgrp, gc_pgrp;
    long gc_read, gc_tcsets;
    bool gc_ttin, gc_ttou;
    volatile int ready;
};

bool group_pending(int sig) { return sigismember(&current->signal->shared_pending.signal, sig); }

// In a background group of the session: reading and changing the settings
// stop the group.
int background_member(void* arg) {
    set_fs(KERNEL_DS);
    auto* r = static_cast<job_results*>(arg);
    long fd = sys_open(r->slave, O_RDWR, 0);
    char c;
    r->gc_read = sys_read(static_cast<unsigned>(fd), &c, 1);
    r->gc_ttin = group_pending(SIGTTIN);
    flush_signals(current);
    termios tio;
    ignore_result(ioctl(fd, TCGETS, &tio));
    r->gc_tcsets = ioctl(fd, TCSETS, &tio);
    r->gc_ttou = group_pending(SIGTTOU);
    flush_signals(current);
    do_exit(0);
}

int session_leader(void* arg) {
    set_fs(KERNEL_DS);
    auto* r = static_cast<job_results*>(arg);
    r->setsid = sys_setsid();
    // A leader without a terminal acquires the first one it opens.
    r->fd = sys_open(r->slave, O_RDWR, 0);
    int v = 0;
    r->sid = ioctl(r->fd, TIOCGSID, &v) ? -1 : v;
    r->pgrp = ioctl(r->fd, TIOCGPGRP, &v) ? -1 : v;
    v = 30000;
    r->foreign_pgrp = ioctl(r->fd, TIOCSPGRP, &v);
    int gc = kernel_thread(background_member, r, SIGCHLD);
    r->gc_pgrp = sys_setpgid(gc, gc);
    ignore_result(sys_wait4(gc, nullptr, 0, nullptr));
    r->ready = 1;
    ktest_children::wait_and_take_signal();
    do_exit(3 << 8);
}

}  // namespace

KTEST_SUITE(pty_job_control) {
    kernel_ds_scope ds;
    KT_ASSERT(t, mount_devpts() == 0);
    static job_results r;
    r = {};
    long m = open_pty_master(r.slave);
    KT_ASSERT(t, m >= 0);
    int leader = kernel_thread(session_leader, &r, SIGCHLD);
    KT_ASSERT(t, leader > 0);
    for (int i = 0; i < 20000 && !r.ready; ++i) schedule_timeout_uninterruptible(1);
    KT_ASSERT(t, r.ready);
    KT_EXPECT_EQ(t, r.setsid, leader);
    KT_EXPECT(t, r.fd >= 0);
    KT_EXPECT_EQ(t, r.sid, leader);
    KT_EXPECT_EQ(t, r.pgrp, leader);
    KT_EXPECT_EQ(t, r.foreign_pgrp, -ESRCH);
    KT_EXPECT_EQ(t, r.gc_pgrp, 0);
    // /proc/<pid>/stat names the controlling terminal (fields 7 and 8).
    ignore_result(sys_mkdir("/ttyt/proc", 0755));
    if (KT_EXPECT_EQ(t, sys_mount("proc", "/ttyt/proc", "proc", 0, nullptr), 0)) {
        char path[40], line[512] = {};
        snprintf(path, sizeof(path), "/ttyt/proc/%d/stat", leader);
        KT_EXPECT(t, read_file(path, line, sizeof(line) - 1) > 0);
        const char* p = strrchr(line, ')');
        int tty_nr = -1, tty_pgrp = -1;
        KT_EXPECT_EQ(t, p ? sscanf(p, ") %*c %*d %*d %*d %d %d", &tty_nr, &tty_pgrp) : 0, 2);
        // A slave is 136:N; the encoding keeps small minors in the low byte.
        const char* n = strrchr(r.slave, '/');
        KT_EXPECT_EQ(t, tty_nr, (136 << 8) | static_cast<int>(n ? simple_strtol(n + 1, nullptr, 10) : -1));
        KT_EXPECT_EQ(t, tty_pgrp, leader);
        KT_EXPECT_EQ(t, sys_umount("/ttyt/proc", 0), 0);
    }
    KT_EXPECT_EQ(t, r.gc_read, -ERESTARTSYS);
    KT_EXPECT(t, r.gc_ttin);
    KT_EXPECT_EQ(t, r.gc_tcsets, -ERESTARTSYS);
    KT_EXPECT(t, r.gc_ttou);
    // The master types ^C: the foreground group (the leader's) is interrupted.
    KT_EXPECT_EQ(t, write_str(m, "\003"), 1);
    flush_workqueue(system_wq);  // the slave's receive work
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(leader, &status, 0, nullptr), leader);
    KT_EXPECT_EQ(t, status, SIGINT);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(m)), 0);
    KT_EXPECT_EQ(t, sys_umount("/ttyt/pts", 0), 0);
}

namespace {

struct sak_procs {
    char slave[32];
    int member;
    long leader_fd, member_notty;
    atomic_t ready;  // the four processes that set themselves up
};

// Sleeps until a signal ends it.
[[noreturn]] void wait_for_the_end() {
    for (;;) ktest_children::wait_and_take_signal();
}

// In the leader's session without the terminal: the session walk kills it.
int sak_member(void* arg) {
    set_fs(KERNEL_DS);
    auto* r = static_cast<sak_procs*>(arg);
    r->member_notty = ioctl(r->leader_fd, TIOCNOTTY, nullptr);
    ignore_result(sys_close(static_cast<unsigned>(r->leader_fd)));
    atomic_inc(&r->ready);
    wait_for_the_end();
}

int sak_leader(void* arg) {
    set_fs(KERNEL_DS);
    auto* r = static_cast<sak_procs*>(arg);
    ignore_result(sys_setsid());
    r->leader_fd = sys_open(r->slave, O_RDWR, 0);
    r->member = kernel_thread(sak_member, r, SIGCHLD);
    atomic_inc(&r->ready);
    wait_for_the_end();
}

// Another session, holding the terminal open without controlling it.
int sak_holder(void* arg) {
    set_fs(KERNEL_DS);
    auto* r = static_cast<sak_procs*>(arg);
    long fd = sys_open(r->slave, O_RDWR | O_NOCTTY, 0);
    if (fd >= 0) atomic_inc(&r->ready);
    wait_for_the_end();
}

// Holds only the master (a file of another terminal): it survives.
int sak_bystander(void* arg) {
    atomic_inc(&static_cast<sak_procs*>(arg)->ready);
    wait_for_the_end();
}

}  // namespace

KTEST_SUITE(tty_secure_attention) {
    kernel_ds_scope ds;
    KT_ASSERT(t, mount_devpts() == 0);
    static sak_procs r;
    r = {};
    long m = open_pty_master(r.slave);
    KT_ASSERT(t, m >= 0);
    int leader = kernel_thread(sak_leader, &r, SIGCHLD);
    int holder = kernel_thread(sak_holder, &r, SIGCHLD);
    int bystander = kernel_thread(sak_bystander, &r, SIGCHLD);
    KT_ASSERT(t, leader > 0 && holder > 0 && bystander > 0);
    for (int i = 0; i < 20000 && atomic_read(&r.ready) < 4; ++i) schedule_timeout_uninterruptible(1);
    KT_ASSERT(t, atomic_read(&r.ready) == 4);
    KT_EXPECT(t, r.leader_fd >= 0);
    KT_EXPECT_EQ(t, r.member_notty, 0);
    // Pending input and output go too.
    file* mf = fget(static_cast<unsigned>(m));
    KT_ASSERT(t, mf);
    tty_struct* slave = file_tty(mf)->peer;
    KT_EXPECT_EQ(t, write_str(m, "typed ahead\n"), 12);
    flush_workqueue(system_wq);
    KT_EXPECT_EQ(t, tty_ldisc_N_TTY.chars_in_buffer(slave), 12);
    do_SAK(slave);
    do_SAK(nullptr);
    flush_workqueue(system_wq);
    KT_EXPECT_EQ(t, tty_ldisc_N_TTY.chars_in_buffer(slave), 0);
    fput(mf);
    struct {
        int pid;
        const char* who;
    } const killed[] = {{leader, "leader"}, {r.member, "member"}, {holder, "holder"}};
    for (const auto& k : killed) {
        int status = -1;
        // The member was the leader's child: it is the first process's now.
        KT_EXPECT_EQ(t, sys_wait4(k.pid, &status, 0, nullptr), k.pid);
        if (status != SIGKILL) printk("ktest: the %s ended with status %#x\n", k.who, status);
        KT_EXPECT_EQ(t, status, SIGKILL);
    }
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(bystander, &status, WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, sys_kill(bystander, SIGKILL), 0);
    KT_EXPECT_EQ(t, sys_wait4(bystander, &status, 0, nullptr), bystander);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(m)), 0);
    KT_EXPECT_EQ(t, sys_umount("/ttyt/pts", 0), 0);
}

namespace {

struct steal_results {
    char slave[32];
    int first;                // the first leader's pid
    long own, refused, taken, foreign_group, sid_after, first_sid_after;
    atomic_t stage;           // 1: the first holds the terminal; 2: the second took it
};

void wait_stage(steal_results* r, int stage) {
    for (int i = 0; i < 20000 && atomic_read(&r->stage) < stage; ++i) schedule_timeout_uninterruptible(1);
}

// Acquires the terminal by opening it; asks again after the theft.
int first_leader(void* arg) {
    set_fs(KERNEL_DS);
    auto* r = static_cast<steal_results*>(arg);
    ignore_result(sys_setsid());
    long fd = sys_open(r->slave, O_RDWR, 0);
    r->own = ioctl_val(fd, TIOCSCTTY, 0);  // its own terminal: nothing changes
    atomic_set(&r->stage, 1);
    wait_stage(r, 2);
    int v = 0;
    long err = ioctl(fd, TIOCGSID, &v);
    r->first_sid_after = err ? err : v;
    ktest_children::wait_and_take_signal();
    do_exit(0);
}

// Another session's leader: asking is refused, stealing (administrator) works.
int second_leader(void* arg) {
    set_fs(KERNEL_DS);
    auto* r = static_cast<steal_results*>(arg);
    ignore_result(sys_setsid());
    wait_stage(r, 1);
    long fd = sys_open(r->slave, O_RDWR | O_NOCTTY, 0);
    r->refused = ioctl_val(fd, TIOCSCTTY, 0);
    r->taken = ioctl_val(fd, TIOCSCTTY, 1);
    int v = r->first;  // a group of the first session
    r->foreign_group = ioctl(fd, TIOCSPGRP, &v);
    v = 0;
    r->sid_after = ioctl(fd, TIOCGSID, &v) ? -1 : v;
    atomic_set(&r->stage, 2);
    ktest_children::wait_and_take_signal();
    do_exit(0);
}

}  // namespace

// TIOCSCTTY: a session's own terminal, another session's refused, then stolen.
KTEST_SUITE(pty_controlling_terminal_steal) {
    kernel_ds_scope ds;
    KT_ASSERT(t, mount_devpts() == 0);
    static steal_results r;
    r = {};
    long m = open_pty_master(r.slave);
    KT_ASSERT(t, m >= 0);
    int first = kernel_thread(first_leader, &r, SIGCHLD);
    KT_ASSERT(t, first > 0);
    r.first = first;
    int second = kernel_thread(second_leader, &r, SIGCHLD);
    KT_ASSERT(t, second > 0);
    wait_stage(&r, 2);
    for (int i = 0; i < 2000 && !r.first_sid_after; ++i) schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, r.own, 0);
    KT_EXPECT_EQ(t, r.refused, -EPERM);
    KT_EXPECT_EQ(t, r.taken, 0);
    KT_EXPECT_EQ(t, r.foreign_group, -EPERM);
    KT_EXPECT_EQ(t, r.sid_after, second);
    KT_EXPECT_EQ(t, r.first_sid_after, -ENOTTY);  // the first session lost it
    const int pids[] = {first, second};
    for (int pid : pids) {
        ignore_result(sys_kill(pid, SIGKILL));
        ignore_result(sys_wait4(pid, nullptr, 0, nullptr));
    }
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(m)), 0);
    KT_EXPECT_EQ(t, sys_umount("/ttyt/pts", 0), 0);
}
