// Pseudo-terminals: /dev/ptmx hands out a master whose slave appears as
// /dev/pts/N; what one side writes is input at the other side.
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/devpts_fs.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/module.h>
#include <ulvek/panic.h>
#include <ulvek/pid.h>
#include <ulvek/poll.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

#include "tty_internal.h"

// Creates pseudo-terminal pairs and moves bytes between their two ends. ptmx_open reserves an
// index and has the tty core build the pair through pty_unix98_install, then publishes the slave's
// node, which later slave opens resolve through pts_unix98_lookup. Each end reaches the other
// through its peer pointer, and a write goes straight into the peer's flip buffer. Closing the
// master removes the slave's node and hangs the slave up. Packet-mode status is kept on the slave,
// while the flag that turns the mode on sits on the master.
constinit DEFINE_MUTEX(devpts_mutex);  // guards: index allocation, lookup and removal of /dev/pts nodes

namespace {

constexpr int UNIX98_PTY_MASTER_MAJOR = 128;
constexpr int UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr unsigned NR_UNIX98_PTY_LINES = 1048576;
constexpr int PTY_BUFFER_LIMIT = 8192;  // bytes of flip buffers per side

tty_driver* ptm_driver;
tty_driver* pts_driver;
file_operations ptmx_fops;
cdev ptmx_cdev;

void pty_wake_reader(tty_struct* master) {
    if (master) tty_wake_poll(&master->read_wait, POLLIN);
}

// Packet-mode status the master's reader fetches.
void set_packet_status(tty_struct* slave, u8 clear, u8 set) {
    // The clear mask is applied before the set mask, so a bit in both ends up set. The lock is
    // taken here, so callers must not already hold ctrl_lock; pty_set_termios therefore updates
    // the field directly inside its own guard.
    spin_irqsave_guard guard(slave->ctrl_lock);
    slave->packet_status = static_cast<u8>((slave->packet_status & ~clear) | set);
}

int pty_open(tty_struct* tty, file*) {
    if (!tty || !tty->peer) return -ENODEV;
    // The lock bit is tested on the peer. It is set on the master, so it holds back slave opens
    // but not the master's own open in ptmx_open. A slave open also needs the master's count to be
    // exactly 1.
    if (test_bit(TTYST_PEER_CLOSED, &tty->flags) || test_bit(TTYST_PTY_LOCKED, &tty->peer->flags) ||
        (tty->driver->subtype == PTYSIDE_SLAVE && tty->peer->count != 1)) {
        // The error flag marks this open as failed, so that the pty_close that follows on a slave
        // returns early and leaves the peer alone.
        set_bit(TTYST_IO_ERROR, &tty->flags);
        return -EIO;
    }
    clear_bit(TTYST_IO_ERROR, &tty->flags);
    // Undoes what the last slave close set on the master, so a slave can be closed and opened
    // again under one master.
    clear_bit(TTYST_PEER_CLOSED, &tty->peer->flags);
    // Throttled is the resting state of both ends; pty_unthrottle sets the bit again each time it
    // runs.
    set_bit(TTYST_THROTTLED, &tty->flags);
    return 0;
}

void pty_close(tty_struct* tty, file*) {
    bool master = tty->driver->subtype == PTYSIDE_MASTER;
    if (master) {
        WARN_ON(tty->count > 1);
    } else {
        if (test_bit(TTYST_IO_ERROR, &tty->flags)) return;
        // pty_unix98_install already took one count on the slave, so a count of 3 means another
        // open remains and nothing is torn down, while 2 goes on to the close proper.
        if (tty->count > 2) return;
    }
    // The flag goes up before the wakeups, so woken sleepers find it when they look again.
    set_bit(TTYST_IO_ERROR, &tty->flags);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    {
        spin_irqsave_guard guard(tty->ctrl_lock);
        tty->packet_mode = 0;
    }
    tty_struct* peer = tty->peer;
    if (!peer) return;
    // What was written just before the close still reaches the peer's reader.
    tty_flush_to_ldisc(peer);
    // Set only after the flush above; the other order would let the peer's reader see the close
    // ahead of the last bytes.
    set_bit(TTYST_PEER_CLOSED, &peer->flags);
    wake_up_interruptible(&peer->read_wait);
    wake_up_interruptible(&peer->write_wait);
    if (master) {
        set_bit(TTYST_PEER_CLOSED, &tty->flags);
        {
            // Holding the mutex keeps a slave lookup from running while the node is being removed.
            // driver_priv is still null if ptmx_open failed before the node was made.
            mutex_guard guard(&devpts_mutex);
            if (peer->driver_priv) devpts_pty_kill(static_cast<inode*>(peer->driver_priv));
        }
        tty_vhangup(peer);
    }
}

// Queues bytes as input on the peer's port and returns how many were accepted, which may be fewer
// than asked. A stopped tty or a missing peer takes 0 bytes, and a zero or negative count is
// handed back unchanged.
int pty_write(tty_struct* tty, const u8* buf, int c) {
    if (tty->stopped) return 0;
    if (c <= 0) return c;
    tty_struct* to = tty->peer;
    if (!to || !to->port) return 0;
    c = tty_insert_flip_string_fixed_flag(to->port, buf, TTY_NORMAL, static_cast<size_t>(c));
    if (c) tty_flip_buffer_push(to->port);
    return c;
}

int pty_write_room(tty_struct* tty) {
    // Mirrors the refusals in pty_write: where a write would take nothing, the room is 0.
    // Otherwise the room is what is left in the peer's buffer, since this end has none for output.
    if (tty->stopped || !tty->peer || !tty->peer->port) return 0;
    return static_cast<int>(tty_buffer_space_avail(tty->peer->port));
}

// Output is never held on this side, because pty_write puts it directly into the peer's buffer.
int pty_chars_in_buffer(tty_struct*) { return 0; }

void pty_unthrottle(tty_struct* tty) {
    // Input drained here is room for the other end's output, so it is the peer's writers that are
    // woken.
    if (tty->peer) tty_wakeup(tty->peer);
    set_bit(TTYST_THROTTLED, &tty->flags);
}

void pty_flush_buffer(tty_struct* tty) {
    // This end's unread output is the peer's input buffer, so that is what gets flushed. The line
    // discipline may be absent; the reference is dropped only if one was obtained.
    tty_struct* to = tty->peer;
    if (!to) return;
    tty_ldisc* ld = tty_ldisc_ref(to);
    tty_buffer_flush(to, ld);
    if (ld) tty_ldisc_deref(ld);
    if (to->packet_mode) {
        set_packet_status(tty, 0, TIOCPKT_FLUSHWRITE);
        wake_up_interruptible(&to->read_wait);
    }
}

void pty_set_termios(tty_struct* tty, const ktermios* old) {
    tty_struct* master = tty->peer;
    // Only the status report depends on packet mode and an old setting; the c_cflag adjustment at
    // the end happens regardless.
    if (master && master->packet_mode && old) {
        bool extproc = (old->c_lflag & EXTPROC) || (tty->termios.c_lflag & EXTPROC);
        // Flow control counts as on only with IXON and the usual ^S/^Q characters. If the slave
        // clears IXON from that state, old_flow is true and new_flow false, so DOSTOP is cleared
        // and NOSTOP set. Moving VSTOP to another key gives the same result.
        bool old_flow = (old->c_iflag & IXON) && old->c_cc[VSTOP] == '\023' && old->c_cc[VSTART] == '\021';
        bool new_flow = I_IXON(tty) && tty->termios.c_cc[VSTOP] == '\023' && tty->termios.c_cc[VSTART] == '\021';
        if (old_flow != new_flow || extproc) {
            {
                spin_irqsave_guard guard(tty->ctrl_lock);
                if (old_flow != new_flow) {
                    tty->packet_status &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
                    tty->packet_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
                }
                if (extproc) tty->packet_status |= TIOCPKT_IOCTL;
            }
            wake_up_interruptible(&master->read_wait);
        }
    }
    // A pair has no wire to carry a character size or parity, so a request for CS7 with PARENB is
    // stored as CS8 without parity.
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= CS8 | CREAD;
}

void pty_stop(tty_struct* tty) {
    if (tty->peer && tty->peer->packet_mode) {
        // Start and stop replace each other, so a stop followed by a start before the master reads
        // leaves just START pending.
        set_packet_status(tty, TIOCPKT_START, TIOCPKT_STOP);
        pty_wake_reader(tty->peer);
    }
}

void pty_start(tty_struct* tty) {
    if (tty->peer && tty->peer->packet_mode) {
        set_packet_status(tty, TIOCPKT_STOP, TIOCPKT_START);
        pty_wake_reader(tty->peer);
    }
}

int pty_resize(tty_struct* tty, winsize* ws) {
    mutex_guard guard(&tty->winsize_mutex);
    // An unchanged size sends no signal.
    if (!memcmp(ws, &tty->window_size, sizeof(*ws))) return 0;
    pid* pgrp = tty_get_pgrp(tty);
    if (pgrp) kill_pgrp(pgrp, TTY_SIGWINCH, 1);
    pid* rpgrp = tty->peer ? tty_get_pgrp(tty->peer) : nullptr;
    // Both ends may report the same process group; the comparison keeps it from being signalled
    // twice.
    if (rpgrp && rpgrp != pgrp) kill_pgrp(rpgrp, TTY_SIGWINCH, 1);
    put_pid(pgrp);
    put_pid(rpgrp);
    tty->window_size = *ws;
    if (tty->peer) tty->peer->window_size = *ws;
    return 0;
}

int pty_unix98_ioctl(tty_struct* tty, unsigned cmd, unsigned long arg) {
    // Most commands take arg as a user pointer, but TIOCSIG reads it as the signal number itself.
    int* p = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case TIOCSPTLCK: {
        int val;
        if (get_user(val, p)) return -EFAULT;
        if (val)
            set_bit(TTYST_PTY_LOCKED, &tty->flags);
        else
            clear_bit(TTYST_PTY_LOCKED, &tty->flags);
        return 0;
    }
    case TIOCGPTLCK:
        return put_user(test_bit(TTYST_PTY_LOCKED, &tty->flags) ? 1 : 0, p);
    case TIOCPKT: {
        int val;
        if (get_user(val, p)) return -EFAULT;
        spin_irqsave_guard guard(tty->ctrl_lock);
        if (val) {
            // Turning the mode on when it is already on keeps pending status. On a real switch,
            // the barrier makes the cleared status visible before the flag, because pty_stop and
            // others test packet_mode without the lock.
            if (!tty->packet_mode) {
                tty->peer->packet_status = 0;
                smp_mb();
                tty->packet_mode = 1;
            }
        } else {
            tty->packet_mode = 0;
        }
        return 0;
    }
    case TIOCGPKT:
        return put_user(tty->packet_mode ? 1 : 0, p);
    case TIOCGPTN:
        return put_user(static_cast<unsigned>(tty->index), reinterpret_cast<unsigned*>(arg));
    case TIOCSIG: {
        int sig = static_cast<int>(arg);
        if (sig != TTY_SIGINT && sig != TTY_SIGQUIT && sig != TTY_SIGTSTP) return -EINVAL;
        // The signal goes to the slave's process group, as this handler is wired to the master
        // only.
        if (tty->peer) tty_signal_pgrp(tty->peer, sig);
        return 0;
    }
    }
    return -ENOIOCTLCMD;
}

// Masters come only from ptmx_open, so finding one by index always fails.
tty_struct* ptm_unix98_lookup(tty_driver*, inode*, int) { return static_cast<tty_struct*>(ERR_PTR(-EIO)); }

tty_struct* pts_unix98_lookup(tty_driver*, inode* pts_inode, int) {
    // The same mutex covers node removal in pty_close, so a lookup sees the node either before or
    // after removal. A node with no tty gives -EIO.
    mutex_guard guard(&devpts_mutex);
    auto* tty = static_cast<tty_struct*>(devpts_get_priv(pts_inode));
    return tty ? tty : static_cast<tty_struct*>(ERR_PTR(-EIO));
}

int pty_unix98_install(tty_driver* driver, tty_struct* tty) {
    // A slave is created only along with its master, so an install starting from the slave's
    // driver is refused.
    if (driver->subtype != PTYSIDE_MASTER) return -EIO;
    auto* ports = static_cast<tty_port*>(kzalloc(2 * sizeof(tty_port), GFP_KERNEL));
    if (!ports) return -ENOMEM;
    // The slave line keeps its driver's module, as every line does.
    module* slave_owner = static_cast<module*>(driver->peer_driver->owner);
    if (!try_module_get(slave_owner)) {
        kfree(ports);
        return -ENOMEM;
    }
    tty_struct* o_tty = alloc_tty_struct(driver->peer_driver, tty->index);
    if (!o_tty) {
        module_put(slave_owner);
        kfree(ports);
        return -ENOMEM;
    }
    memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
    memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
    tty->termios = driver->initial_termios;
    o_tty->termios = driver->peer_driver->initial_termios;
    atomic_inc(&driver->peer_driver->refs);
    o_tty->peer = tty;
    tty->peer = o_tty;
    // One job-control lock for the pair, the slave's: the master keeps the
    // slave (and so the lock) alive until the master itself goes.
    tty->ctrl_lock = &o_tty->pgrp_lock;
    // This is the master's reference on the slave; pty_cleanup drops it when the master goes.
    tty_kref_get(o_tty);
    // A pair's writer is held back by its reader: little needs to wait in between.
    for (int i = 0; i < 2; ++i) {
        tty_port_init(&ports[i]);
        ignore_result(tty_buffer_set_limit(&ports[i], PTY_BUFFER_LIMIT));
    }
    o_tty->port = &ports[0];
    tty->port = &ports[1];
    ports[0].itty = o_tty;
    atomic_inc(&driver->refs);
    tty->count++;
    o_tty->count++;
    return 0;
}

void pty_unix98_remove(tty_driver*, tty_struct*) {}

void pty_unix98_shutdown(tty_struct* tty) {
    // The index belongs to the devpts instance behind the master's inode. A slave's driver_priv
    // holds its own node's inode instead, so the slave goes through its peer.
    tty_struct* master = tty->driver->subtype == PTYSIDE_MASTER ? tty : tty->peer;
    devpts_kill_index(master ? static_cast<inode*>(master->driver_priv) : nullptr, tty->index);
}

// The pair's two ports are one allocation, owned by the slave's port.
void pty_cleanup(tty_struct* tty) {
    // A ctrl_lock pointing elsewhere means the reference from install is still held. The pointer
    // moves back to the master's own lock first, since the put may free the slave and the shared
    // lock with it.
    if (tty->driver->subtype == PTYSIDE_MASTER && tty->ctrl_lock != &tty->pgrp_lock) {
        tty->ctrl_lock = &tty->pgrp_lock;
        tty_kref_put(tty->peer);
    }
    if (tty->driver->subtype == PTYSIDE_SLAVE && tty->port) {
        tty_port_destroy(tty->port);
        tty_port_destroy(tty->port + 1);
        kfree(tty->port);
    }
    tty->port = nullptr;
}

int ptmx_open(inode* i, file* f) {
    ignore_result(nonseekable_open(i, f));
    // A pair's traffic is no change of the /dev/ptmx node.
    f->f_mode |= FMODE_NONOTIFY;
    f->private_data = kzalloc(sizeof(tty_file_link), GFP_KERNEL);
    if (!f->private_data) return -ENOMEM;
    int index;
    {
        mutex_guard guard(&devpts_mutex);
        index = devpts_new_index(i);
    }
    if (index < 0) {
        kfree(f->private_data);
        f->private_data = nullptr;
        return index;
    }
    tty_struct* tty;
    {
        mutex_guard guard(&tty_mutex);
        tty = tty_init_dev(ptm_driver, index);
    }
    if (IS_ERR(tty)) {
        // No tty exists yet, so index and link are undone by hand. Once tty_add_file has run,
        // failures go through tty_release instead.
        devpts_kill_index(i, index);
        kfree(f->private_data);
        f->private_data = nullptr;
        return PTR_ERR(tty);
    }
    // Locked before the node appears, so no slave open can succeed until the master clears it with
    // TIOCSPTLCK.
    set_bit(TTYST_PTY_LOCKED, &tty->flags);
    tty->driver_priv = i;
    tty_add_file(tty, f);
    inode* slave_inode = devpts_pty_new(i, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index), index, tty->peer);
    int retval;
    if (IS_ERR(slave_inode)) {
        retval = PTR_ERR(slave_inode);
    } else {
        tty->peer->driver_priv = slave_inode;
        retval = ptm_driver->ops->open(tty, f);
    }
    // Comes before the failure check, so tty_release runs with the tty unlocked.
    tty_unlock(tty);
    if (retval) {
        tty_release(i, f);
        return retval;
    }
    return 0;
}

constexpr tty_ops ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_unix98_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

// Unlike the master's table, this one reports termios, stop and start changes to the master, and
// has no ioctl or resize handler.
constexpr tty_ops pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
};

tty_driver* alloc_pty_driver(const char* what) {
    constexpr u32 kFlags = TTYDF_RESET_TERMIOS | TTYDF_REAL_RAW | TTYDF_OWN_DEVICES | TTYDF_PTS_MEMORY | TTYDF_ONE_CDEV;
    tty_driver* d = __tty_alloc_driver(NR_UNIX98_PTY_LINES, nullptr, kFlags);
    // Failure panics, so callers use the result unchecked.
    if (IS_ERR(d)) panic("Couldn't allocate Unix98 %s driver", what);
    return d;
}

int pty_init() {
    // Both drivers are allocated before either is filled in, because each needs the other as
    // peer_driver.
    ptm_driver = alloc_pty_driver("ptm");
    pts_driver = alloc_pty_driver("pts");
    ptm_driver->title = "pty_master";
    ptm_driver->name = "ptm";
    ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
    ptm_driver->first_minor = 0;
    ptm_driver->type = TTYKIND_PTY;
    ptm_driver->subtype = PTYSIDE_MASTER;
    ptm_driver->initial_termios = tty_std_termios;
    // With input, output and local flags cleared, the master passes bytes through raw; the slave
    // keeps the standard processing.
    ptm_driver->initial_termios.c_iflag = 0;
    ptm_driver->initial_termios.c_oflag = 0;
    ptm_driver->initial_termios.c_cflag = B38400 | CS8 | CREAD;
    ptm_driver->initial_termios.c_lflag = 0;
    ptm_driver->initial_termios.c_ispeed = ptm_driver->initial_termios.c_ospeed = 38400;
    ptm_driver->peer_driver = pts_driver;
    tty_set_operations(ptm_driver, &ptm_unix98_ops);

    pts_driver->title = "pty_slave";
    pts_driver->name = "pts";
    pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
    pts_driver->first_minor = 0;
    pts_driver->type = TTYKIND_PTY;
    pts_driver->subtype = PTYSIDE_SLAVE;
    pts_driver->initial_termios = tty_std_termios;
    pts_driver->initial_termios.c_cflag = B38400 | CS8 | CREAD;
    pts_driver->initial_termios.c_ispeed = pts_driver->initial_termios.c_ospeed = 38400;
    pts_driver->peer_driver = ptm_driver;
    tty_set_operations(pts_driver, &pty_unix98_ops);

    if (tty_register_driver(ptm_driver)) panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver)) panic("Couldn't register Unix98 pts driver");

    tty_default_fops(&ptmx_fops);
    // Replaces just the open handler; the rest of the defaults stay, so open must follow the call
    // that fills the table.
    ptmx_fops.open = ptmx_open;
    cdev_init(&ptmx_cdev, &ptmx_fops);
    if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    if (tty_class) ignore_result(device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx"));
    return 0;
}
device_initcall(pty_init);

}  // namespace
