// Asynchronous notification on terminals: a file with O_ASYNC signals its
// owner with SIGIO when input becomes readable (any byte raw, a whole line
// canonical); a file switched off, closed or hung up signals nobody, and
// an owner set by another user is not signalled.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/tty.h>

#include "tests/kernel/sigio-child.h"
#include "tty_files.h"

using namespace tty_test;

namespace {

struct async_results {
    long master, slave, owner_before, owner_after, fioasync;
    bool raw, raw_off, partial, line, slave_off, closed, hung_up, foreign;
    // A raw reader waiting for VMIN = 4: poll and SIGIO wait for 4 bytes,
    // until switching SIGIO on asks for every byte again.
    short vmin_short, vmin_full;
    bool vmin_sigio_short, vmin_sigio_after_on;
};

// The events poll reports for fd now.
short poll_now(long fd) {
    int r = poll_events(fd, POLLIN | POLLOUT, 0);
    return r < 0 ? -1 : static_cast<short>(r);
}

// Writes to one side and lets the flip-buffer work hand it to the other
// side's line discipline; true when that raised SIGIO for this process.
bool sigio_after(long fd, const char* s) {
    flush_signals(current);
    ignore_result(write_str(fd, s));
    flush_workqueue(system_wq);
    return sigio_pending();
}

long set_async(long fd, bool on) {
    long fl = sys_fcntl(static_cast<unsigned>(fd), F_GETFL, 0);
    if (fl < 0) return fl;
    fl = on ? fl | FASYNC : fl & ~FASYNC;
    return sys_fcntl(static_cast<unsigned>(fd), F_SETFL, static_cast<unsigned long>(fl));
}

int async_child(void* arg) {
    sigio_child_start();
    auto* r = static_cast<async_results*>(arg);
    char spath[32];
    long m = open_pty_master(spath);
    r->master = m;
    if (m < 0) do_exit(1 << 8);
    long s = sys_open(spath, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    r->slave = s;
    if (s < 0) do_exit(1 << 8);
    auto um = static_cast<unsigned>(m), us = static_cast<unsigned>(s);

    // The master (raw) with no foreground group: the caller becomes the owner.
    r->owner_before = sys_fcntl(um, F_GETOWN, 0);
    ignore_result(set_async(m, true));
    r->owner_after = sys_fcntl(um, F_GETOWN, 0);
    r->raw = sigio_after(s, "x");
    ignore_result(set_async(m, false));
    r->raw_off = sigio_after(s, "y");

    // The slave (canonical) through FIOASYNC, with an owner chosen first.
    ignore_result(sys_fcntl(us, F_SETOWN, static_cast<unsigned long>(current->tgid)));
    int on = 1;
    r->fioasync = ioctl(s, FIOASYNC, &on);
    r->partial = sigio_after(m, "ab");
    r->line = sigio_after(m, "\n");
    on = 0;
    ignore_result(ioctl(s, FIOASYNC, &on));
    r->slave_off = sigio_after(m, "cd\n");

    // The slave raw with VMIN = 4: a poller finding nothing sets the bar.
    termios tio;
    char drain[16];
    if (ioctl(s, TCGETS, &tio) == 0) {
        tio.c_lflag &= ~(ICANON | ECHO);
        tio.c_cc[VMIN] = 4;
        tio.c_cc[VTIME] = 0;
        ignore_result(ioctl(s, TCSETS, &tio));
    }
    // The lines written so far go first.
    ignore_result(sys_read(us, drain, sizeof(drain)));
    ignore_result(poll_now(s));
    ignore_result(write_str(m, "ab"));
    flush_workqueue(system_wq);
    r->vmin_short = poll_now(s);
    ignore_result(write_str(m, "cd"));
    flush_workqueue(system_wq);
    r->vmin_full = poll_now(s);
    ignore_result(sys_read(us, drain, sizeof(drain)));
    ignore_result(set_async(s, true));
    ignore_result(poll_now(s));
    r->vmin_sigio_short = sigio_after(m, "e");
    ignore_result(set_async(s, false));
    ignore_result(set_async(s, true));
    r->vmin_sigio_after_on = sigio_after(m, "f");
    ignore_result(set_async(s, false));
    ignore_result(sys_read(us, drain, sizeof(drain)));
    tio.c_lflag |= ICANON | ECHO;
    ignore_result(ioctl(s, TCSETS, &tio));

    // A listener that closed leaves nothing behind on the line.
    long s2 = sys_open(spath, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    ignore_result(set_async(s2, true));
    ignore_result(sys_close(static_cast<unsigned>(s2)));
    r->closed = sigio_after(m, "ef\n");

    // An owner set by someone this process does not share a user with.
    s2 = sys_open(spath, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    ignore_result(set_async(s2, true));
    file* f = fget(static_cast<unsigned>(s2));
    if (f) {
        f->f_owner.uid = f->f_owner.euid = 4321;
        fput(f);
    }
    r->foreign = sigio_after(m, "gh\n");
    ignore_result(sys_close(static_cast<unsigned>(s2)));

    // A hung-up listener is off the list.
    ignore_result(set_async(s, true));
    ignore_result(ioctl_val(s, TIOCVHANGUP, 0));
    r->hung_up = sigio_after(m, "ij\n");
    ignore_result(sys_close(us));
    ignore_result(sys_close(um));
    flush_signals(current);
    do_exit(0);
}

}  // namespace

KTEST_SUITE(tty_async_notification) {
    kernel_ds_scope ds;
    KT_ASSERT(t, mount_devpts() == 0);
    static async_results r;
    r = {};
    int child = kernel_thread(async_child, &r, SIGCHLD);
    KT_ASSERT(t, child > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(child, &status, 0, nullptr), child);
    KT_EXPECT_EQ(t, status, 0);
    KT_EXPECT(t, r.master >= 0 && r.slave >= 0);
    KT_EXPECT_EQ(t, r.owner_before, 0);
    KT_EXPECT_EQ(t, r.owner_after, child);
    KT_EXPECT(t, r.raw);
    KT_EXPECT(t, !r.raw_off);
    KT_EXPECT_EQ(t, r.fioasync, 0);
    KT_EXPECT(t, !r.partial);
    KT_EXPECT(t, r.line);
    KT_EXPECT(t, !r.slave_off);
    KT_EXPECT(t, !r.closed);
    KT_EXPECT(t, !r.foreign);
    KT_EXPECT(t, !r.hung_up);
    KT_EXPECT_EQ(t, r.vmin_short, static_cast<short>(POLLOUT));
    KT_EXPECT_EQ(t, r.vmin_full, static_cast<short>(POLLIN | POLLOUT));
    KT_EXPECT(t, !r.vmin_sigio_short);
    KT_EXPECT(t, r.vmin_sigio_after_on);
    KT_EXPECT_EQ(t, sys_umount("/ttyt/pts", 0), 0);
}
