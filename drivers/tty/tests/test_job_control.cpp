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
#include "tty_files.h"

using namespace tty_test;

extern "C" {
long sys_setsid();
long sys_setpgid(int pid, int pgid);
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
    KT_ASSERT(t, make_node("/ttyt/ptmx", 5, 2) == 0);
    long err = sys_mkdir("/ttyt/pts", 0755);
    KT_ASSERT(t, err == 0 || err == -EEXIST);
    KT_ASSERT(t, sys_mount("devpts", "/ttyt/pts", "devpts", 0, "") == 0);
    long m = sys_open("/ttyt/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, m >= 0);
    unsigned n = 0;
    int unlock = 0;
    KT_ASSERT(t, ioctl(m, TIOCGPTN, &n) == 0 && ioctl(m, TIOCSPTLCK, &unlock) == 0);
    static job_results r;
    r = {};
    snprintf(r.slave, sizeof(r.slave), "/ttyt/pts/%u", n);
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
