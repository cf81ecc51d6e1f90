// The terminal core: driver registration and device nodes, creating and
// releasing lines, the terminal file operations and their ioctl
// dispatcher, /dev/tty and /dev/console, and output flow control.
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/console.h>
#include <ulvek/cred.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/panic.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>
#include <ulvek/task_list.h>
#include <ulvek/timekeeping.h>
#include <ulvek/tty.h>
#include <ulvek/vt_kern.h>
#include <uapi/ulvek/fcntl.h>

#include "tty_internal.h"

// Turns opens of terminal device numbers into shared line objects and passes the file calls on to
// the line's discipline and driver. An open finds a driver in tty_drivers by number, then joins
// the line already in its table or builds one with tty_init_dev. A line lives by two numbers:
// count follows its opens and decides when the line is torn down, while refs keeps the memory
// alive until the deferred free. Read, write, poll and ioctl take a discipline reference around
// their work, and a line without a discipline answers like a hung-up one. When a lock of a line
// and tty_mutex are both needed at creation, tty_mutex comes first.
class_* tty_class;
constinit DEFINE_MUTEX(tty_mutex);      // guards: tty_drivers, every tty_table, open and final release
constinit DEFINE_SPINLOCK(tty_files_lock);  // guards: every tty's open_files
constinit LIST_HEAD(tty_drivers);

namespace {

constinit DEFINE_SPINLOCK(redirect_lock);  // guards: redirect
// Owns a reference to the file that takes over console output, or is null. Whoever clears it under
// redirect_lock inherits that reference and must drop it with fput.
constinit file* redirect;

cdev tty_cdev, console_cdev;
device* consdev;

// Sizes for do_tty_write. A 5000-byte write normally goes to the discipline as 2048, 2048 and 904
// bytes; a line with TTYST_NO_SPLIT gets pieces of up to 65536. The bounce buffer starts at no
// less than 1024 bytes, so a 10-byte first write does not force a new allocation at the next small
// one.
constexpr unsigned kWriteChunk = 2048, kWriteChunkNoSplit = 65536, kWriteBufferMin = 1024;
constexpr long kTimeUpdateSeconds = 8;

// ---------------------------------------------------------------- names

const char ptychar[] = "pqrstuvwxyzabcde";

// Writes a two-character suffix, a letter for the bank of 16 and a hex digit within it. With base
// 0, index 18 of a slave driver gives bank 1 and digit 2, so "ttyq2". The bank is masked to 4
// bits, so names repeat after 256 lines. p must hold 64 bytes.
void pty_line_name(tty_driver* driver, int index, char* p) {
    int i = index + driver->number_base;
    snprintf(p, 64, "%s%c%x", driver->subtype == PTYSIDE_SLAVE ? "tty" : driver->name, ptychar[(i >> 4) & 0xf],
             i & 0xf);
}

// Adds number_base to the index, so index 0 of a driver named "tty" with base 1 becomes "tty1". An
// unnumbered driver has a single line and uses its bare name. p must hold 64 bytes.
void tty_line_name(tty_driver* driver, int index, char* p) {
    if (driver->flags & TTYDF_UNNUMBERED)
        snprintf(p, 64, "%s", driver->name);
    else
        snprintf(p, 64, "%s%d", driver->name, index + driver->number_base);
}

// ---------------------------------------------------------------- drivers

void destruct_tty_driver(tty_driver* driver) {
    // tty_register_driver sets this flag as its last step, so a driver that was never registered,
    // or whose registration was rolled back, skips the device teardown and just has its memory
    // freed.
    if (driver->flags & TTYDF_REGISTERED) {
        for (unsigned i = 0; i < driver->lines; ++i) {
            // The array is absent for drivers allocated with TTYDF_PTS_MEMORY.
            if (driver->saved_termios) {
                kfree(driver->saved_termios[i]);
                driver->saved_termios[i] = nullptr;
            }
            if (!(driver->flags & TTYDF_OWN_DEVICES)) tty_unregister_device(driver, i);
        }
        proc_tty_unregister_driver(driver);
        if (driver->flags & TTYDF_ONE_CDEV) cdev_del(&driver->char_devices[0]);
    }
    // The tables go after the loop because tty_unregister_device and cdev_del above still work on
    // char_devices.
    kfree(driver->char_devices);
    kfree(driver->port_table);
    kfree(driver->saved_termios);
    kfree(driver->tty_table);
    driver->magic = 0;
    kfree(driver);
}

// Finds the driver whose minor range holds the device number; call it with tty_mutex held. The
// range is half open: first_minor 64 with 4 lines matches minors 64 to 67 and gives indexes 0 to
// 3. The caller receives a driver reference and must put it, as tty_open does once the line holds
// its own.
tty_driver* get_tty_driver(dev_t device, int* index) {
    tty_driver* p;
    list_for_each_entry(p, &tty_drivers, driver_link) {
        dev_t base = MKDEV(p->major, p->first_minor);
        if (device < base || device >= base + p->lines) continue;
        *index = static_cast<int>(device - base);
        atomic_inc(&p->refs);
        return p;
    }
    return nullptr;
}

// ---------------------------------------------------------------- lines

void free_tty_struct(tty_struct* tty) {
    tty_ldisc_deinit(tty);
    kfree(tty->write_buffer);
    tty->magic = TTY_FREED_MAGIC;
    kfree(tty);
}

// Last stage of a line's life, run from the work queue after tty_kref_put dropped the final
// reference. It gives back what the line held: its driver, the driver's module, two pids and the
// class device.
void release_one_tty(work_item* work) {
    tty_struct* tty = container_of(work, tty_struct, hangup_item);
    tty_driver* driver = tty->driver;
    if (tty->ops->cleanup) tty->ops->cleanup(tty);
    tty->magic = 0;
    // Read before the driver is put, since that put may free the driver. The module is released
    // after it, so driver code stays loaded while the driver is destroyed.
    module* owner = static_cast<module*>(driver->owner);
    tty_driver_kref_put(driver);
    module_put(owner);
    {
        spin_guard guard(&tty_files_lock);
        list_del_init(&tty->open_files);
    }
    put_pid(tty->pgrp);
    put_pid(tty->session);
    if (tty->class_device) put_device(tty->class_device);
    free_tty_struct(tty);
}

// Keeps the line's settings for its next open, where tty_init_termios picks them up. The slot is
// allocated at the first release and reused later. If that allocation fails the settings are lost
// and the next open starts from initial_termios, as it does for TTYDF_RESET_TERMIOS drivers.
void tty_free_termios(tty_struct* tty) {
    if (tty->driver->flags & TTYDF_RESET_TERMIOS) return;
    int idx = tty->index;
    ktermios* tp = tty->driver->saved_termios[idx];
    if (!tp) {
        tp = static_cast<ktermios*>(kmalloc(sizeof(ktermios), GFP_KERNEL));
        if (!tp) {
            printk(KERN_WARNING "tty: no memory to save termios state.\n");
            return;
        }
        tty->driver->saved_termios[idx] = tp;
    }
    *tp = tty->termios;
}

void tty_driver_remove_tty(tty_driver* driver, tty_struct* tty) {
    if (tty->ops->remove)
        tty->ops->remove(driver, tty);
    else
        driver->tty_table[tty->index] = nullptr;
}

// Takes a dead line out of its driver's table and drops the references that creation left on it
// and its peer. tty_mutex must be held, so no open can find the line halfway through. The memory
// goes later, when the last reference is put.
void release_tty(tty_struct* tty, int idx) {
    WARN_ON(tty->index != idx);
    WARN_ON(!mutex_is_locked(&tty_mutex));
    if (tty->ops->shutdown) tty->ops->shutdown(tty);
    tty_free_termios(tty);
    tty_driver_remove_tty(tty->driver, tty);
    // itty is cleared on both sides before the flush work is cancelled: flush_to_ldisc returns at
    // once when it finds null, so an item queued again by late input cannot reach this line.
    if (tty->port) tty->port->itty = nullptr;
    if (tty->peer && tty->peer->port) tty->peer->port->itty = nullptr;
    if (tty->port) tty_buffer_cancel_work(tty->port);
    if (tty->peer && tty->peer->port) tty_buffer_cancel_work(tty->peer->port);
    tty_kref_put(tty->peer);
    tty_kref_put(tty);
}

}  // namespace

int check_tty_count(tty_struct* tty, const char* routine) {
    int count = 0;
    {
        spin_guard guard(&tty_files_lock);
        list_link* p;
        list_for_each(p, &tty->open_files) count++;
    }
    // An open master holds one count on its slave without having a file in the slave's list. With
    // a master and two slave files open, the list gives 2 and this makes it 3, which matches the
    // slave's count.
    if (tty->driver->type == TTYKIND_PTY && tty->driver->subtype == PTYSIDE_SLAVE && tty->peer &&
        tty->peer->count)
        count++;
    if (tty->count != count) {
        printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name, tty->count, count,
               routine);
        return count;
    }
    return 0;
}

namespace {

int match_devt(device* dev, const void* data) { return dev->devt == *static_cast<const dev_t*>(data); }

}  // namespace

// Builds a line with one reference and an open count of 0, not yet in the driver's table.
// tty_init_dev installs it and attaches the port. Returns null when memory is short.
tty_struct* alloc_tty_struct(tty_driver* driver, int idx) {
    auto* tty = static_cast<tty_struct*>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
    if (!tty) return nullptr;
    tty->magic = TTY_MAGIC;
    atomic_set(&tty->refs, 1);
    tty_ldisc_init(tty);
    __init_ldsem(&tty->ldisc_sem);
    mutex_init(&tty->atomic_write_lock);
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    spin_lock_init(&tty->pgrp_lock);
    tty->ctrl_lock = &tty->pgrp_lock;
    spin_lock_init(&tty->stop_lock);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    INIT_WORK(&tty->hangup_item, do_tty_hangup);
    INIT_WORK(&tty->sak_item, do_SAK_work);
    INIT_LIST_HEAD(&tty->open_files);
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_line_name(driver, idx, tty->name);
    dev_t devt = MKDEV(driver->major, driver->first_minor) + idx;
    // The lookup hands over a device reference, which release_one_tty or the failure path of
    // tty_init_dev puts. Lines without a registered device have null here.
    tty->class_device = tty_class ? class_find_device(tty_class, nullptr, &devt, match_devt) : nullptr;
    return tty;
}

namespace {

// Adds an open to an existing line; the caller holds the line's lock. A count of 0 means the last
// close has already run but release_tty has not yet emptied the table slot, so the open fails with
// -EIO instead of reviving the line. A pty master accepts no second open.
int tty_reopen(tty_struct* tty) {
    if (!tty->count) return -EIO;
    if (tty_is_pty_master(tty)) return -EIO;
    if (test_bit(TTYST_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN)) return -EBUSY;
    tty->count++;
    WARN_ON(!tty->ldisc);
    return 0;
}

tty_struct* tty_driver_lookup_tty(tty_driver* driver, inode* i, int idx) {
    if (driver->ops->lookup) return driver->ops->lookup(driver, i, idx);
    return driver->tty_table[idx];
}

void tty_del_file(file* f) {
    auto* priv = static_cast<tty_file_link*>(f->private_data);
    {
        spin_guard guard(&tty_files_lock);
        list_del(&priv->list);
    }
    f->private_data = nullptr;
    kfree(priv);
}

// Moves a timestamp only when it is off by 8 seconds or more in either direction. A stamp of 1000
// stays put at time 1005 and becomes 1008 at time 1008; a clock set back by a minute also corrects
// it.
void touch_time(timespec* t) {
    long now = static_cast<long>(get_seconds());
    if (now - t->tv_sec >= kTimeUpdateSeconds || t->tv_sec - now >= kTimeUpdateSeconds) t->tv_sec = now;
}

// ---------------------------------------------------------------- file operations

ssize_t tty_read(file* f, char* buf, size_t count, loff_t*) {
    inode* i = file_inode(f);
    tty_struct* tty = file_tty(f);
    if (tty_paranoia_check(tty, i, "tty_read")) return -EIO;
    if (!tty || test_bit(TTYST_IO_ERROR, &tty->flags)) return -EIO;
    // Waits while the discipline is being changed. Null means the line has none any more, and the
    // caller then gets the hung-up answer: end of file here, -EIO for a write.
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld) return hung_up_tty_read(f, buf, count, nullptr);
    ssize_t n = ld->ops->read ? ld->ops->read(tty, f, reinterpret_cast<u8*>(buf), count) : -EIO;
    tty_ldisc_deref(ld);
    if (n > 0) touch_time(&i->i_atime);
    return n;
}

// Serialises writers of a line. With ndelay a busy lock gives -EAGAIN at once; otherwise the wait
// can be broken by a signal, which gives -ERESTARTSYS.
int tty_write_lock(tty_struct* tty, int ndelay) {
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay) return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock)) return -ERESTARTSYS;
    }
    return 0;
}

void tty_write_unlock(tty_struct* tty) {
    mutex_unlock(&tty->atomic_write_lock);
    // Pollers and writers asleep on write_wait are woken because the line may now accept their
    // data.
    tty_wake_poll(&tty->write_wait, POLLOUT);
}

// Copies user data through the line's own buffer and feeds it to the discipline piece by piece.
// The write lock is held throughout, so two writers cannot mix their output and the buffer has one
// user at a time.
ssize_t do_tty_write(tty_ldisc* ld, tty_struct* tty, file* f, const char* buf, size_t count) {
    int ret = tty_write_lock(tty, f->f_flags & O_NONBLOCK);
    if (ret < 0) return ret;
    size_t chunk = test_bit(TTYST_NO_SPLIT, &tty->flags) ? kWriteChunkNoSplit : kWriteChunk;
    if (count < chunk) chunk = count;
    // The buffer grows and is never shrunk here. The new one is allocated before the old one is
    // freed, so a failed allocation leaves the line with a usable buffer and a matching size.
    if (static_cast<size_t>(tty->write_buffer_size) < chunk) {
        size_t size = max(chunk, static_cast<size_t>(kWriteBufferMin));
        auto* nb = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
        if (!nb) {
            tty_write_unlock(tty);
            return -ENOMEM;
        }
        kfree(tty->write_buffer);
        tty->write_buffer = nb;
        tty->write_buffer_size = static_cast<int>(size);
    }
    ssize_t written = 0;
    ret = 0;
    for (;;) {
        size_t size = min(count, chunk);
        if (copy_from_user(tty->write_buffer, buf, size)) {
            ret = -EFAULT;
            break;
        }
        ssize_t n = ld->ops->write(tty, f, tty->write_buffer, size);
        // A discipline that takes nothing ends the loop. Zero is not an error, so a write that got
        // nowhere for that reason returns 0.
        if (n <= 0) {
            ret = static_cast<int>(n);
            break;
        }
        written += n;
        buf += n;
        count -= n;
        if (!count) break;
        // Looked at after progress was made, so a long write stops between pieces and reports what
        // it wrote.
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        cond_resched();
    }
    // Progress outranks the error that ended the loop. If the third piece of a 5000-byte write
    // faults after two full pieces, the caller gets 4096, not -EFAULT, and meets the error when it
    // writes the rest.
    if (written) {
        touch_time(&file_inode(f)->i_mtime);
        ret = static_cast<int>(written);
    }
    tty_write_unlock(tty);
    return ret;
}

ssize_t tty_write(file* f, const char* buf, size_t count, loff_t*) {
    tty_struct* tty = file_tty(f);
    if (tty_paranoia_check(tty, file_inode(f), "tty_write")) return -EIO;
    if (!tty || !tty->ops->write || test_bit(TTYST_IO_ERROR, &tty->flags)) return -EIO;
    if (!tty->ops->write_room) printk(KERN_ERR "tty driver %s lacks a write_room method.\n", tty->driver->name);
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld) return hung_up_tty_write(f, buf, count, nullptr);
    ssize_t ret = ld->ops->write ? do_tty_write(ld, tty, f, buf, count) : -EIO;
    tty_ldisc_deref(ld);
    return ret;
}

unsigned tty_poll(file* f, poll_wait_table* wait) {
    tty_struct* tty = file_tty(f);
    if (tty_paranoia_check(tty, file_inode(f), "tty_poll")) return 0;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld) return hung_up_tty_poll(f, wait);
    unsigned mask = ld->ops->poll ? ld->ops->poll(tty, f, wait) : 0;
    tty_ldisc_deref(ld);
    return mask;
}

// Feeds one character to the discipline as if it had been received, going round the flip buffers.
// A caller needs CAP_SYS_ADMIN unless this is its own controlling terminal.
int tiocsti(tty_struct* tty, char* p) {
    if (get_current_tty_noref() != tty && !capable(CAP_SYS_ADMIN)) return -EPERM;
    char ch;
    if (get_user(ch, p)) return -EFAULT;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld) return -EIO;
    const char flag = TTY_NORMAL;
    if (ld->ops->receive_buf) ld->ops->receive_buf(tty, reinterpret_cast<u8*>(&ch), &flag, 1);
    tty_ldisc_deref(ld);
    return 0;
}

int tiocgwinsz(tty_struct* tty, winsize* arg) {
    mutex_lock(&tty->winsize_mutex);
    int err = copy_to_user(arg, &tty->window_size, sizeof(*arg)) ? -EFAULT : 0;
    mutex_unlock(&tty->winsize_mutex);
    return err;
}

// The user copy happens before a lock is taken, so a fault leaves the size untouched. A driver
// with its own resize method does the whole job in place of tty_do_resize.
int tiocswinsz(tty_struct* tty, winsize* arg) {
    winsize ws;
    if (copy_from_user(&ws, arg, sizeof(ws))) return -EFAULT;
    if (tty->ops->resize) return tty->ops->resize(tty, &ws);
    return tty_do_resize(tty, &ws);
}

// Called on a console file it ends the redirection; called on another terminal file it makes that
// file the target of console writes. The console file is recognised by its write method.
int tioccons(file* f) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (f->f_op->write == redirected_tty_write) {
        file* old;
        {
            spin_guard guard(&redirect_lock);
            old = redirect;
            redirect = nullptr;
        }
        // Dropped after the spinlock is released, because letting go of the last reference can
        // lead to tty_release, which takes mutexes and may sleep.
        if (old) fput(old);
        return 0;
    }
    spin_guard guard(&redirect_lock);
    // One target at a time: a second request gets -EBUSY until the first is cancelled or taken
    // back.
    if (redirect) return -EBUSY;
    redirect = get_file(f);
    return 0;
}

// Sends a break of the given length in milliseconds. A TTYDF_TIMED_BREAK driver times it itself;
// for others -1 switches the break on and 0 switches it off, with a sleep between them. The write
// lock keeps other writers' data out of the break.
int send_break(tty_struct* tty, unsigned duration) {
    if (!tty->ops->break_ctl) return 0;
    if (tty->driver->flags & TTYDF_TIMED_BREAK) return tty->ops->break_ctl(tty, static_cast<int>(duration));
    if (tty_write_lock(tty, 0) < 0) return -EINTR;
    int retval = tty->ops->break_ctl(tty, -1);
    if (!retval) {
        // A signal shortens or skips the sleep, but the break is still switched off below, so the
        // line is not left in the break state. The caller then sees -EINTR.
        if (!signal_pending(current)) {
            set_current_state(TASK_INTERRUPTIBLE);
            schedule_timeout(static_cast<long>(msecs_to_jiffies(duration)));
        }
        retval = tty->ops->break_ctl(tty, 0);
    }
    tty_write_unlock(tty);
    if (signal_pending(current)) retval = -EINTR;
    return retval;
}

int tty_tiocmget(tty_struct* tty, int* p) {
    if (!tty->ops->tiocmget) return -EINVAL;
    int retval = tty->ops->tiocmget(tty);
    // The driver returns the modem bits as a non-negative value. They go to the user's word, and
    // the result of that copy replaces them, so success is reported as 0.
    if (retval >= 0) retval = put_user(retval, p);
    return retval;
}

int tty_tiocmset(tty_struct* tty, unsigned cmd, unsigned* p) {
    if (!tty->ops->tiocmset) return -EINVAL;
    unsigned val;
    if (get_user(val, p)) return -EFAULT;
    unsigned set = 0, clear = 0;
    switch (cmd) {
    case TIOCMBIS: set = val; break;
    case TIOCMBIC: clear = val; break;
    // TIOCMSET states the full wanted value, so bits missing from it are cleared. A value of 0x2
    // gives set 0x2 and, after the mask 0xe006 below, clear 0xe004. The other two commands touch
    // just the bits they name.
    case TIOCMSET: set = val; clear = ~val; break;
    }
    constexpr unsigned kModemOut = 0xe006;
    return tty->ops->tiocmset(tty, set & kModemOut, clear & kModemOut);
}

// The record starts zeroed, so fields the driver leaves alone reach the user as 0. A missing
// method gives -EINVAL, which tty_ioctl takes as a sign to try the driver's ioctl and the
// discipline.
int tty_tiocgicount(tty_struct* tty, void* arg) {
    serial_icounter_struct icount{};
    if (!tty->ops->get_icount) return -EINVAL;
    int retval = tty->ops->get_icount(tty, &icount);
    if (retval) return retval;
    return copy_to_user(arg, &icount, sizeof(icount)) ? -EFAULT : 0;
}

namespace {

// The session and process-group lock-outs, call-out hang-up and autoprobe
// bits of the serial record no longer do anything; programs that still
// set them are named (at offset 16 of the record, the flags word).
void tty_warn_deprecated_flags(const char* record) {
    constexpr u32 DEPRECATED = 0x100 | 0x200 | 0x400 | 0x8000;
    static constinit rate_limit_state rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
    u32 flags;
    // A bad pointer is ignored here, since this function only warns and the command still goes on
    // to the driver. The rate limit is asked last, so calls without such flags do not use up its
    // 10 messages per 5 seconds, shared by all lines.
    if (copy_from_user(&flags, record + 16, sizeof(flags)) || !(flags & DEPRECATED)) return;
    if (__ratelimit(&rs))
        pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_warn_deprecated_flags",
                current->comm, flags & DEPRECATED);
}

}  // namespace

// Works in stages: commands that disturb the line are checked and drained first, then the core's
// own commands run, then job control, the driver and finally the discipline get their turn.
// -ENOIOCTLCMD from a stage means the command is unknown there and passes to the next.
long tty_ioctl(file* f, unsigned cmd, unsigned long arg) {
    tty_struct* tty = file_tty(f);
    void* p = reinterpret_cast<void*>(arg);
    if (tty_paranoia_check(tty, file_inode(f), "tty_ioctl")) return -EINVAL;
    // On a pty master this is the slave, where the window size lives; on other lines it is the
    // line itself.
    tty_struct* real_tty = tty_pair_get_tty(tty);
    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP: {
        int retval = tty_check_change(tty);
        if (retval) return retval;
        // These commands wait for pending output so that it is sent under the old state. Ending a
        // break does not wait. A signal during the wait returns -EINTR before anything has
        // changed.
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current)) return -EINTR;
        }
        break;
    }
    }
    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, static_cast<char*>(p));
    case TIOCGWINSZ:
        return tiocgwinsz(real_tty, static_cast<winsize*>(p));
    case TIOCSWINSZ:
        return tiocswinsz(real_tty, static_cast<winsize*>(p));
    case TIOCCONS:
        return real_tty != tty ? -EINVAL : tioccons(f);
    case FIONBIO: {
        int nonblock;
        if (get_user(nonblock, static_cast<int*>(p))) return -EFAULT;
        // f_flags is read, changed and written back, so without the lock a simultaneous change of
        // another flag could be lost.
        spin_guard guard(&f->f_lock);
        if (nonblock)
            f->f_flags |= O_NONBLOCK;
        else
            f->f_flags &= ~O_NONBLOCK;
        return 0;
    }
    case TIOCEXCL:
        set_bit(TTYST_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCNXCL:
        clear_bit(TTYST_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCGEXCL:
        return put_user(static_cast<int>(test_bit(TTYST_EXCLUSIVE, &tty->flags)), static_cast<int*>(p));
    case TIOCGETD: {
        tty_ldisc* ld = tty_ldisc_ref_wait(tty);
        if (!ld) return -EIO;
        int num = ld->ops->num;
        tty_ldisc_deref(ld);
        return put_user(num, static_cast<int*>(p));
    }
    case TIOCSETD: {
        int disc;
        if (get_user(disc, static_cast<int*>(p))) return -EFAULT;
        return tty_set_ldisc(tty, disc);
    }
    case TIOCVHANGUP:
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TIOCGDEV: {
        dev_t d = tty_devnum(real_tty);
        // Packs the number as user space expects it: low 8 bits of the minor, then the major, then
        // the rest of the minor from bit 20. Major 136 and minor 300 give 0x2c, 0x8800 and
        // 0x100000, together 0x10882c.
        unsigned enc = (MINOR(d) & 0xff) | (MAJOR(d) << 8) | ((MINOR(d) & ~0xffu) << 12);
        return put_user(enc, static_cast<unsigned*>(p));
    }
    case TIOCSBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
        // A nonzero argument asks just for the drain, which the first switch has already done.
        // Zero sends a break of 250 ms.
        return arg ? 0 : send_break(tty, 250);
    case TCSBRKP:
        // The argument counts tenths of a second: 5 gives 500 ms, and 0 gives the default of 250
        // ms.
        return send_break(tty, arg ? static_cast<unsigned>(arg) * 100 : 250);
    case TIOCMGET:
        return tty_tiocmget(tty, static_cast<int*>(p));
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        return tty_tiocmset(tty, cmd, static_cast<unsigned*>(p));
    case TIOCGICOUNT: {
        int retval = tty_tiocgicount(tty, p);
        if (retval != -EINVAL) return retval;
        break;
    }
    case TCFLSH:
        // Drops input still waiting in the flip buffers, then goes on, so the driver and the
        // discipline can flush what they hold themselves.
        if (arg == TCIFLUSH || arg == TCIOFLUSH) tty_buffer_flush(tty, nullptr);
        break;
    case TIOCSSERIAL:
        tty_warn_deprecated_flags(static_cast<const char*>(p));
        break;
    default: {
        long retval = tty_jobctrl_ioctl(tty, real_tty, f, cmd, arg);
        if (retval != -ENOIOCTLCMD) return retval;
    }
    }
    if (tty->ops->ioctl) {
        int retval = tty->ops->ioctl(tty, cmd, arg);
        if (retval != -ENOIOCTLCMD) return retval;
    }
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld) return hung_up_tty_ioctl(f, cmd, arg);
    long retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, f, cmd, arg);
        // Nobody knew the command, so the internal code is turned into -ENOTTY. A discipline
        // without an ioctl method gives -EINVAL instead.
        if (retval == -ENOIOCTLCMD) retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}

// A new listener signals the foreground group, or the caller when the
// line has none; an owner set before with F_SETOWN stays.
int tty_fasync(int fd, file* f, int on) {
    tty_struct* tty = file_tty(f);
    if (tty_paranoia_check(tty, file_inode(f), "tty_fasync")) return 0;
    tty_lock(tty);
    // A positive result means the listener list really changed, and only then is the discipline
    // told. A hung-up file is not added, since its release would not take it off again.
    int retval = tty_hung_up_p(f) ? 0 : fasync_helper(fd, f, on, &tty->fasync);
    if (retval > 0) {
        tty_ldisc* ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->fasync) ld->ops->fasync(tty, on);
            tty_ldisc_deref(ld);
        }
        if (on) {
            pid* pgrp = tty_get_pgrp(tty);
            if (pgrp)
                __f_setown(f, pgrp, PIDTYPE_PGID, 0);
            else
                __f_setown(f, task_pid(current), PIDTYPE_PID, 0);
            // Gives back the reference tty_get_pgrp took for this function.
            put_pid(pgrp);
            retval = 0;
        }
    }
    tty_unlock(tty);
    return retval;
}

// Differs from tty_fops in its write method alone. That pointer also serves as the mark of a
// console file in tioccons and tty_is_console_file, so it must stay distinct from tty_write.
const file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// ---------------------------------------------------------------- /sys/class/tty/console/active

long show_cons_active(device*, device_attr*, char* buf) {
    console* cs[16];
    int n = 0;
    long count = 0;
    // Held across the device callbacks too: an unregistered console (a
    // module's) must not be asked for its driver.
    console_lock();
    for (console* c = console_drivers; c && n < 16; c = c->next)
        if (c->device && c->write && (c->flags & CONSOLE_F_ENABLED)) cs[n++] = c;
    // Walks the collected consoles backwards, so the first in the kernel's list is printed last. n
    // has already been lowered when the separator is chosen: the entry at 0 ends with a newline,
    // the others with a space.
    while (n--) {
        int index = cs[n]->index;
        tty_driver* drv = cs[n]->device(cs[n], &index);
        char name[64];
        // A console on major 4 whose own index is 0 or less is printed from its own name and
        // index, such as "tty0". The index its callback reports may name another line, so it is
        // not used in that case.
        if (drv && (cs[n]->index > 0 || drv->major != 4))
            tty_line_name(drv, index, name);
        else
            snprintf(name, sizeof(name), "%s%d", cs[n]->name, cs[n]->index);
        count += snprintf(buf + count, 4096 - count, "%s%c", name, n ? ' ' : '\n');
    }
    console_unlock();
    return count;
}

device_attr dev_attr_active = {.attr = {.name = "active", .mode = 0444}, .show = show_cons_active};

// Sets the default mode of the nodes 5:0 and 5:2 to 0666, so any user can open them. The null
// result leaves the device's name as it is.
char* tty_devnode(device* dev, u16* mode) {
    if (mode && (dev->devt == MKDEV(5, 0) || dev->devt == MKDEV(5, 2))) *mode = 0666;
    return nullptr;
}

int tty_class_init() {
    tty_class = class_create(nullptr, "tty");
    if (IS_ERR(tty_class)) return PTR_ERR(tty_class);
    tty_class->devnode = tty_devnode;
    return 0;
}
// Has to run before drivers register their lines: while tty_class is null,
// tty_register_device_attr ends with -ENODEV.
postcore_initcall(tty_class_init);

}  // namespace

// ---------------------------------------------------------------- exported

const file_operations tty_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// Replaces a file's methods once its line is hung up, and its address is what tty_hung_up_p looks
// for. Release is still tty_release, because the file stays in the line's list and count until it
// is closed.
const file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
};

ssize_t hung_up_tty_read(file*, char*, size_t, loff_t*) { return 0; }
ssize_t hung_up_tty_write(file*, const char*, size_t, loff_t*) { return -EIO; }
// Everything is reported ready, so a poller returns at once and learns the line's state from its
// next read or write.
unsigned hung_up_tty_poll(file*, poll_wait_table*) { return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM; }
long hung_up_tty_ioctl(file*, unsigned cmd, unsigned long) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }

bool tty_is_console_file(const file* f) { return f->f_op->write == redirected_tty_write; }
bool tty_is_plain_file(const file* f) { return f->f_op->write == tty_write; }
bool tty_read_is_tty(const file* f) { return f->f_op->read == tty_read; }

// Takes `redirect` back when it is a file of this tty; the caller drops it.
file* tty_take_redirect(tty_struct* tty) {
    // Comparison and clearing share one lock hold, so a TIOCCONS running at the same time cannot
    // hand out the same reference twice.
    spin_guard guard(&redirect_lock);
    if (redirect && file_tty(redirect) == tty) {
        file* f = redirect;
        redirect = nullptr;
        return f;
    }
    return nullptr;
}

void tty_file_set_hung_up(file* f) {
    // A dead file signals nobody: its release will not look at FASYNC.
    ignore_result(fasync_helper(-1, f, 0, &file_tty(f)->fasync));
    f->f_op = &hung_up_tty_fops;
}

tty_struct* file_tty(const file* f) {
    auto* link = static_cast<tty_file_link*>(f->private_data);
    return link ? link->tty : nullptr;
}

// The reference is taken under the lock, so the target stays valid during the write even if the
// redirection is cancelled meanwhile. A console file can never become the target, since tioccons
// treats it as a request to cancel, so vfs_write does not come back here.
ssize_t redirected_tty_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    file* p = nullptr;
    {
        spin_guard guard(&redirect_lock);
        if (redirect) p = get_file(redirect);
    }
    if (p) {
        ssize_t res = vfs_write(p, buf, count, &p->f_pos);
        fput(p);
        return res;
    }
    return tty_write(f, buf, count, ppos);
}

// Allocates a driver with one reference, or returns an error pointer. With TTYDF_PTS_MEMORY there
// is no tty_table, so the driver must bring its own lookup, install and remove methods; the
// defaults index that table.
tty_driver* __tty_alloc_driver(unsigned lines, void* owner, u32 flags) {
    if (!lines || ((flags & TTYDF_UNNUMBERED) && lines > 1)) return static_cast<tty_driver*>(ERR_PTR(-EINVAL));
    auto* driver = static_cast<tty_driver*>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
    if (!driver) return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));
    atomic_set(&driver->refs, 1);
    driver->magic = TTY_DRIVER_MAGIC;
    driver->lines = lines;
    driver->owner = owner;
    driver->flags = flags;
    INIT_LIST_HEAD(&driver->driver_link);
    bool ok = true;
    if (!(flags & TTYDF_PTS_MEMORY)) {
        driver->tty_table = static_cast<tty_struct**>(kcalloc(lines, sizeof(tty_struct*), GFP_KERNEL));
        driver->saved_termios = static_cast<ktermios**>(kcalloc(lines, sizeof(ktermios*), GFP_KERNEL));
        ok = driver->tty_table && driver->saved_termios;
    }
    // A TTYDF_ONE_CDEV driver gets no port table. Its install method must set tty->port, or
    // tty_init_dev refuses the line.
    if (ok && !(flags & TTYDF_ONE_CDEV)) {
        driver->port_table = static_cast<tty_port**>(kcalloc(lines, sizeof(tty_port*), GFP_KERNEL));
        ok = driver->port_table;
    }
    unsigned cdevs = (flags & TTYDF_ONE_CDEV) ? 1 : lines;
    if (ok) {
        driver->char_devices = static_cast<cdev*>(kcalloc(cdevs, sizeof(cdev), GFP_KERNEL));
        ok = driver->char_devices;
    }
    // The driver was zeroed at allocation, so tables not reached yet are null and can go through
    // kfree with the rest.
    if (!ok) {
        kfree(driver->char_devices);
        kfree(driver->port_table);
        kfree(driver->saved_termios);
        kfree(driver->tty_table);
        kfree(driver);
        return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));
    }
    return driver;
}
EXPORT_SYMBOL(__tty_alloc_driver);

void tty_set_operations(tty_driver* driver, const tty_ops* ops) { driver->ops = ops; }
EXPORT_SYMBOL(tty_set_operations);

void tty_driver_kref_put(tty_driver* driver) {
    if (driver && atomic_dec_and_test(&driver->refs)) destruct_tty_driver(driver);
}
EXPORT_SYMBOL(tty_driver_kref_put);
void put_tty_driver(tty_driver* driver) { tty_driver_kref_put(driver); }
EXPORT_SYMBOL(put_tty_driver);

int tty_register_driver(tty_driver* driver) {
    dev_t dev;
    int error;
    // Major 0 asks for a free one, and the number received is stored, because later code computes
    // device numbers from these fields.
    if (!driver->major) {
        error = alloc_chrdev_region(&dev, driver->first_minor, driver->lines, driver->name);
        if (!error) {
            driver->major = MAJOR(dev);
            driver->first_minor = MINOR(dev);
        }
    } else {
        dev = MKDEV(driver->major, driver->first_minor);
        error = register_chrdev_region(dev, driver->lines, driver->name);
    }
    if (error < 0) return error;
    // One character device covers the whole range here. Without the flag, tty_register_device_attr
    // adds one per line.
    if (driver->flags & TTYDF_ONE_CDEV) {
        cdev_init(&driver->char_devices[0], &tty_fops);
        driver->char_devices[0].owner = driver->owner;
        error = cdev_add(&driver->char_devices[0], dev, driver->lines);
        if (error) {
            unregister_chrdev_region(dev, driver->lines);
            return error;
        }
    }
    {
        mutex_guard guard(&tty_mutex);
        list_add(&driver->driver_link, &tty_drivers);
    }
    if (!(driver->flags & TTYDF_OWN_DEVICES)) {
        for (unsigned i = 0; i < driver->lines; i++) {
            device* d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                error = PTR_ERR(d);
                while (i--) tty_unregister_device(driver, i);
                if (driver->flags & TTYDF_ONE_CDEV) cdev_del(&driver->char_devices[0]);
                {
                    mutex_guard guard(&tty_mutex);
                    list_del(&driver->driver_link);
                }
                unregister_chrdev_region(dev, driver->lines);
                return error;
            }
        }
    }
    proc_tty_register_driver(driver);
    driver->flags |= TTYDF_REGISTERED;
    return 0;
}
EXPORT_SYMBOL(tty_register_driver);

// Stops new opens by taking the driver off the list and releasing its numbers. Lines still open
// keep their driver references, and the device nodes go when the last reference is put, in
// destruct_tty_driver.
int tty_unregister_driver(tty_driver* driver) {
    unregister_chrdev_region(MKDEV(driver->major, driver->first_minor), driver->lines);
    mutex_guard guard(&tty_mutex);
    list_del(&driver->driver_link);
    return 0;
}
EXPORT_SYMBOL(tty_unregister_driver);

device* tty_register_device(tty_driver* driver, unsigned index, device* parent) {
    return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}
EXPORT_SYMBOL(tty_register_device);

device* tty_register_device_attr(tty_driver* driver, unsigned index, device* parent, void* drvdata,
                                 const attribute_group** groups) {
    if (index >= driver->lines) {
        printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", index);
        return static_cast<device*>(ERR_PTR(-EINVAL));
    }
    char name[64];
    if (driver->type == TTYKIND_PTY)
        pty_line_name(driver, index, name);
    else
        tty_line_name(driver, index, name);
    dev_t devt = MKDEV(driver->major, driver->first_minor) + index;
    bool own_cdev = !(driver->flags & TTYDF_ONE_CDEV);
    if (own_cdev) {
        cdev* c = &driver->char_devices[index];
        cdev_init(c, &tty_fops);
        c->owner = driver->owner;
        int err = cdev_add(c, devt, 1);
        if (err) return static_cast<device*>(ERR_PTR(err));
    }
    device* d = tty_class ? device_create_with_groups(tty_class, parent, devt, drvdata, groups, "%s", name) : nullptr;
    if (IS_ERR(d)) {
        // The character device was already live, so it is removed again; otherwise the number
        // would work without a device behind it.
        if (own_cdev) cdev_del(&driver->char_devices[index]);
        return d;
    }
    return d ? d : static_cast<device*>(ERR_PTR(-ENODEV));
}
EXPORT_SYMBOL(tty_register_device_attr);

void tty_unregister_device(tty_driver* driver, unsigned index) {
    dev_t devt = MKDEV(driver->major, driver->first_minor) + index;
    if (tty_class) device_destroy(tty_class, devt);
    if (!(driver->flags & TTYDF_ONE_CDEV)) cdev_del(&driver->char_devices[index]);
}
EXPORT_SYMBOL(tty_unregister_device);

dev_t tty_devnum(tty_struct* tty) { return MKDEV(tty->driver->major, tty->driver->first_minor) + tty->index; }
EXPORT_SYMBOL(tty_devnum);

const char* tty_name(const tty_struct* tty, char* buf) {
    strlcpy(buf, tty ? tty->name : "NULL tty", 64);
    return buf;
}
EXPORT_SYMBOL(tty_name);

int tty_put_char(tty_struct* tty, u8 ch) {
    if (tty->ops->put_char) return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}
EXPORT_SYMBOL(tty_put_char);

int tty_write_room(tty_struct* tty) { return tty->ops->write_room ? tty->ops->write_room(tty) : 2048; }
EXPORT_SYMBOL(tty_write_room);
int tty_chars_in_buffer(tty_struct* tty) { return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0; }
EXPORT_SYMBOL(tty_chars_in_buffer);

void tty_default_fops(file_operations* fops) { *fops = tty_fops; }
EXPORT_SYMBOL(tty_default_fops);

// The console list changed: pollers of /sys/class/tty/console/active wake.
void console_sysfs_notify() {
    if (consdev) sysfs_notify(&consdev->kobj, nullptr, "active");
}

// ---------------------------------------------------------------- lines

tty_struct* tty_kref_get(tty_struct* tty) {
    if (tty) atomic_inc(&tty->refs);
    return tty;
}

// Puts a reference, with null allowed. The hang-up item is reused to run the free, so no hang-up
// may still be queued by then; tty_release flushes it before it lets the line go.
void tty_kref_put(tty_struct* tty) {
    if (!tty || !atomic_dec_and_test(&tty->refs)) return;
    // The free sleeps (driver cleanup, ldisc): never in the caller's context.
    INIT_WORK(&tty->hangup_item, release_one_tty);
    schedule_work(&tty->hangup_item);
}

// Takes a reference along with the lock, so a line cannot vanish while somebody holds or waits for
// it. tty_unlock releases the mutex before that reference, since the put may be the last one.
void tty_lock(tty_struct* tty) {
    if (WARN_ON(tty->magic != TTY_MAGIC)) {
        printk(KERN_ERR "L Bad %p\n", tty);
        return;
    }
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

void tty_unlock(tty_struct* tty) {
    if (WARN_ON(tty->magic != TTY_MAGIC)) {
        printk(KERN_ERR "U Bad %p\n", tty);
        return;
    }
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

void tty_lock_slave(tty_struct* tty) {
    // Does nothing for null or for a line that is its own peer. The caller locks the master first
    // and the slave second; the reverse order could deadlock against tty_release.
    if (tty && tty != tty->peer) tty_lock(tty);
}
void tty_unlock_slave(tty_struct* tty) {
    if (tty && tty != tty->peer) tty_unlock(tty);
}

bool tty_hung_up_p(const file* f) { return f && f->f_op == &hung_up_tty_fops; }

int tty_paranoia_check(const tty_struct* tty, const inode* i, const char* routine) {
    if (!tty) {
        printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", MAJOR(i->i_rdev), MINOR(i->i_rdev), routine);
        return 1;
    }
    if (tty->magic != TTY_MAGIC) {
        printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", MAJOR(i->i_rdev), MINOR(i->i_rdev),
               routine);
        return 1;
    }
    return 0;
}

// Starts from the settings saved at the last close, or from the driver's defaults if none were
// kept. The two speed fields are then worked out again from the settings.
int tty_init_termios(tty_struct* tty) {
    int idx = tty->index;
    if ((tty->driver->flags & TTYDF_RESET_TERMIOS) || !tty->driver->saved_termios ||
        !tty->driver->saved_termios[idx])
        tty->termios = tty->driver->initial_termios;
    else
        tty->termios = *tty->driver->saved_termios[idx];
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    return 0;
}

// The driver reference taken here is put in release_one_tty, and the count stands for the open in
// progress. A driver's own install method has to provide both as well.
int tty_standard_install(tty_driver* driver, tty_struct* tty) {
    tty_init_termios(tty);
    atomic_inc(&driver->refs);
    tty->count++;
    driver->tty_table[tty->index] = tty;
    return 0;
}

// Creates the line for a first open. The caller holds tty_mutex until the table is filled, so two
// first opens cannot make two lines. On success the line is returned locked; on error nothing
// stays locked and an error pointer comes back.
tty_struct* tty_init_dev(tty_driver* driver, int idx) {
    // The line keeps the driver's module until its deferred free.
    module* owner = static_cast<module*>(driver->owner);
    if (!try_module_get(owner)) return static_cast<tty_struct*>(ERR_PTR(-ENODEV));
    tty_struct* tty = alloc_tty_struct(driver, idx);
    if (!tty) {
        module_put(owner);
        return static_cast<tty_struct*>(ERR_PTR(-ENOMEM));
    }
    tty_lock(tty);
    int retval = driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
    if (retval < 0) {
        // The line was not installed, so it holds no driver reference and is freed directly. A
        // plain tty_unlock or tty_kref_put would not do: the deferred free would put a driver
        // reference that was never taken.
        mutex_unlock(&tty->legacy_mutex);
        if (tty->class_device) put_device(tty->class_device);
        free_tty_struct(tty);
        module_put(owner);
        return static_cast<tty_struct*>(ERR_PTR(retval));
    }
    if (!tty->port && driver->port_table) tty->port = driver->port_table[idx];
    // A broken driver or a failing discipline repeats at every open.
    static constinit rate_limit_state port_rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
    static constinit rate_limit_state ldisc_rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
    if (!tty->port) {
        if (__ratelimit(&port_rs))
            printk(KERN_WARNING
                   "%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
                   "tty_init_dev", driver->name);
        retval = -EINVAL;
    } else {
        tty->port->itty = tty;
        retval = tty_ldisc_setup(tty, tty->peer);
    }
    // From here on the line is installed, so it must go through release_tty, which empties the
    // slot and leads to the deferred free.
    if (retval) {
        tty_unlock(tty);
        if (tty->port && __ratelimit(&ldisc_rs))
            printk(KERN_INFO "tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
        release_tty(tty, idx);
        return static_cast<tty_struct*>(ERR_PTR(retval));
    }
    return tty;
}

// Needs the link that tty_open allocated beforehand, so this step cannot fail once the line is
// locked and counted.
void tty_add_file(tty_struct* tty, file* f) {
    auto* priv = static_cast<tty_file_link*>(f->private_data);
    priv->tty = tty;
    priv->f = f;
    spin_guard guard(&tty_files_lock);
    list_add(&priv->list, &tty->open_files);
}

int tty_open(inode* i, file* f) {
    dev_t device = i->i_rdev;
    // Opens of /dev/tty and /dev/console force O_NONBLOCK so the driver's open does not wait. The
    // caller's flags are put back after that call and on failure.
    u32 saved_flags = f->f_flags;
    ignore_result(nonseekable_open(i, f));
retry_open:
    f->private_data = kzalloc(sizeof(tty_file_link), GFP_KERNEL);
    if (!f->private_data) return -ENOMEM;
    bool noctty = f->f_flags & O_NOCTTY;
    int index = -1;
    tty_struct* tty = nullptr;
    int retval = 0;
    if (device == MKDEV(TTYAUX_MAJOR, 0)) {
        tty = get_current_tty();
        if (!tty) {
            retval = -ENXIO;
        } else {
            f->f_flags |= O_NONBLOCK;
            // The lock brings its own reference, so the one from get_current_tty can go right
            // after it.
            tty_lock(tty);
            tty_kref_put(tty);
            retval = tty_reopen(tty);
            if (retval < 0) tty_unlock(tty);
        }
    } else {
        mutex_lock(&tty_mutex);
        tty_driver* driver;
        if (device == MKDEV(TTYAUX_MAJOR, 1)) {
            driver = console_device(&index);
            if (driver) {
                atomic_inc(&driver->refs);
                f->f_flags |= O_NONBLOCK;
                noctty = true;
            }
        } else if (device == MKDEV(TTY_MAJOR, 0)) {
            // /dev/tty0: the visible virtual console.
            driver = console_driver;
            index = fg_console;
            if (driver) {
                atomic_inc(&driver->refs);
                noctty = true;
            }
        } else {
            driver = get_tty_driver(device, &index);
        }
        if (!driver) {
            mutex_unlock(&tty_mutex);
            retval = -ENODEV;
        } else {
            tty = tty_driver_lookup_tty(driver, i, index);
            if (IS_ERR(tty)) {
                mutex_unlock(&tty_mutex);
                retval = PTR_ERR(tty);
                tty = nullptr;
            } else if (tty) {
                // Holds the line while tty_mutex is dropped and its own lock is awaited; waiting
                // with tty_mutex held would block opens of other terminals too. The line may die
                // in that gap, which tty_reopen detects by its count of 0.
                tty_kref_get(tty);
                mutex_unlock(&tty_mutex);
                tty_lock(tty);
                tty_kref_put(tty);
                retval = tty_reopen(tty);
                if (retval < 0) tty_unlock(tty);
            } else {
                tty = tty_init_dev(driver, index);
                mutex_unlock(&tty_mutex);
                if (IS_ERR(tty)) {
                    retval = PTR_ERR(tty);
                    tty = nullptr;
                }
            }
            tty_driver_kref_put(driver);
        }
    }
    // The paths that end here have already unlocked the line, or never had one, so just the link
    // and the flags are left to undo.
    if (retval < 0 || !tty) {
        kfree(f->private_data);
        f->private_data = nullptr;
        f->f_flags = saved_flags;
        return retval < 0 ? retval : -ENODEV;
    }
    tty_add_file(tty, f);
    check_tty_count(tty, "tty_open");
    if (tty_is_pty_master(tty)) noctty = true;
    retval = tty->ops->open ? tty->ops->open(tty, f) : -ENODEV;
    f->f_flags = saved_flags;
    // The file is already listed and counted, so a failed driver open is undone by a full
    // tty_release. That call takes the lock itself, hence the unlock first.
    if (retval) {
        tty_unlock(tty);
        tty_release(i, f);
        // -ERESTARTSYS without a pending signal is taken as a line that went away during the open,
        // and the open starts over. If a hang-up swapped the file's methods, they are restored
        // first.
        if (retval != -ERESTARTSYS) return retval;
        if (signal_pending(current)) return retval;
        schedule();
        if (tty_hung_up_p(f)) f->f_op = &tty_fops;
        goto retry_open;
    }
    clear_bit(TTYST_HUNG_UP, &tty->flags);
    {
        read_lock(&tasklist_lock);
        spin_lock_irq(&current->sighand->siglock);
        // The line becomes the controlling terminal if the caller leads a session that has none,
        // no other session owns the line and O_NOCTTY does not apply. The locks keep these
        // conditions true until __proc_set_tty has acted.
        if (!noctty && current->signal->leader && !current->signal->tty && !tty->session) __proc_set_tty(tty);
        spin_unlock_irq(&current->sighand->siglock);
        read_unlock(&tasklist_lock);
    }
    tty_unlock(tty);
    return 0;
}

namespace {
// A line whose tables disagree with it is left alone rather than torn down.
int tty_release_checks(tty_struct* tty, tty_struct* o_tty, int idx) {
    tty_driver* driver = tty->driver;
    if (idx < 0 || static_cast<unsigned>(idx) >= driver->lines) {
        printk(KERN_DEBUG "%s: bad idx when trying to free (%s)\n", "tty_release_checks", tty->name);
        return -1;
    }
    // Such a driver has no table to compare with.
    if (driver->flags & TTYDF_PTS_MEMORY) return 0;
    if (tty != driver->tty_table[idx]) {
        printk(KERN_DEBUG "%s: driver.table[%d] not tty for (%s)\n", "tty_release_checks", idx, tty->name);
        return -1;
    }
    if (driver->peer_driver) {
        if (o_tty != driver->peer_driver->tty_table[idx]) {
            printk(KERN_DEBUG "%s: other->table[%d] not o_tty for (%s)\n", "tty_release_checks", idx, tty->name);
            return -1;
        }
        if (o_tty->peer != tty) {
            printk(KERN_DEBUG "%s: bad pty pointers\n", "tty_release_checks");
            return -1;
        }
    }
    return 0;
}

// Wakes readers and writers of a line that is going away; false if none slept.
bool wake_sleepers(tty_struct* tty) {
    bool woken = false;
    if (waitqueue_active(&tty->read_wait)) {
        tty_wake_poll(&tty->read_wait, POLLIN);
        woken = true;
    }
    if (waitqueue_active(&tty->write_wait)) {
        tty_wake_poll(&tty->write_wait, POLLOUT);
        woken = true;
    }
    return woken;
}
}  // namespace

// Closes one file and, if it was the last on the line and its peer, tears the pair down. The
// driver's close runs with the line locked; the teardown runs after the locks are dropped and ends
// under tty_mutex.
int tty_release(inode* i, file* f) {
    tty_struct* tty = file_tty(f);
    if (tty_paranoia_check(tty, i, "tty_release")) return 0;
    tty_lock(tty);
    check_tty_count(tty, "tty_release");
    int idx = tty->index;
    tty_struct* o_tty = tty_is_pty_master(tty) ? tty->peer : nullptr;
    if (tty_release_checks(tty, o_tty, idx)) {
        tty_unlock(tty);
        return 0;
    }
    if (tty->ops->close) tty->ops->close(tty, f);
    tty_lock_slave(o_tty);
    // Sleepers must leave before the line goes.
    bool warned = false;
    long timeout = 0;
    for (;;) {
        bool woken = false;
        // A count of 1 is this very close, so anybody still asleep waits on a line about to go.
        // The loop wakes them and looks again after pauses of 0, 1, 3, 7 and more ticks, growing
        // until 120 seconds is reached and then without limit.
        if (tty->count <= 1) woken |= wake_sleepers(tty);
        if (o_tty && o_tty->count <= 1) woken |= wake_sleepers(o_tty);
        if (!woken) break;
        if (!warned) {
            printk(KERN_WARNING "%s: %s: read/write wait queue active!\n", "tty_release", tty->name);
            warned = true;
        }
        set_current_state(TASK_KILLABLE);
        schedule_timeout(timeout);
        if (timeout < 120 * HZ)
            timeout = 2 * timeout + 1;
        else
            timeout = MAX_SCHEDULE_TIMEOUT;
    }
    // Gives up the share a master holds on its slave. Files open on the slave keep it above 0, so
    // the pair outlives the master's close until they are closed too.
    if (o_tty && --o_tty->count < 0) {
        printk(KERN_WARNING "%s: bad pty slave count (%d) for %s\n", "tty_release", o_tty->count, o_tty->name);
        o_tty->count = 0;
    }
    if (--tty->count < 0) {
        printk(KERN_WARNING "%s: bad tty->count (%d) for %s\n", "tty_release", tty->count, tty->name);
        tty->count = 0;
    }
    tty_del_file(f);
    // Processes of the session lose this controlling terminal before the line goes, so /dev/tty
    // cannot lead them to it.
    if (!tty->count) {
        read_lock(&tasklist_lock);
        session_clear_tty(tty->session);
        if (o_tty) session_clear_tty(o_tty->session);
        read_unlock(&tasklist_lock);
    }
    // Worked out while both locks are held. A slave's count includes its master's share, so
    // closing the last slave file with the master open leaves 1 and ends nothing.
    bool final = !tty->count && !(o_tty && o_tty->count);
    tty_unlock_slave(o_tty);
    tty_unlock(tty);
    if (!final) return 0;
    tty_ldisc_release(tty);
    // Hang-up and SAK work use the line, so they must have finished before its references are
    // dropped. The final put also sets up hangup_item anew, which must not happen while it is
    // queued.
    flush_work(&tty->hangup_item);
    flush_work(&tty->sak_item);
    if (o_tty) {
        flush_work(&o_tty->hangup_item);
        flush_work(&o_tty->sak_item);
    }
    mutex_guard guard(&tty_mutex);
    release_tty(tty, idx);
    return 0;
}

// ---------------------------------------------------------------- flow control

void __stop_tty(tty_struct* tty) {
    // Expects stop_lock to be held. Repeated stops reach the driver once.
    if (tty->stopped) return;
    tty->stopped = 1;
    if (tty->ops->stop) tty->ops->stop(tty);
}

void stop_tty(tty_struct* tty) {
    spin_irqsave_guard guard(&tty->stop_lock);
    __stop_tty(tty);
}

void __start_tty(tty_struct* tty) {
    // flow_held keeps the line stopped whatever else asks for a start; it has to be cleared before
    // this has an effect.
    if (!tty->stopped || tty->flow_held) return;
    tty->stopped = 0;
    if (tty->ops->start) tty->ops->start(tty);
    tty_wakeup(tty);
}

void start_tty(tty_struct* tty) {
    spin_irqsave_guard guard(&tty->stop_lock);
    __start_tty(tty);
}

void tty_wakeup(tty_struct* tty) {
    if (test_bit(TTYST_WRITE_WAKEUP, &tty->flags)) {
        // Takes the discipline without waiting, because start_tty calls this with a spinlock held.
        // If there is none right now, its callback is skipped and sleepers on write_wait are still
        // woken.
        tty_ldisc* ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    tty_wake_poll(&tty->write_wait, POLLOUT);
}

// Sends a flow-control character ahead of normal output. Without a driver method for it, the write
// lock keeps it from landing inside another writer's piece.
int tty_send_xchar(tty_struct* tty, char ch) {
    if (tty->ops->send_xchar) {
        tty->ops->send_xchar(tty, ch);
        return 0;
    }
    if (tty_write_lock(tty, 0) < 0) return -ERESTARTSYS;
    // A stopped line is started just long enough to pass this character and then stopped again, so
    // flow control looks unchanged afterwards.
    bool was_stopped = tty->stopped;
    if (was_stopped) start_tty(tty);
    u8 c = static_cast<u8>(ch);
    tty->ops->write(tty, &c, 1);
    if (was_stopped) stop_tty(tty);
    tty_write_unlock(tty);
    return 0;
}

int tty_do_resize(tty_struct* tty, winsize* ws) {
    mutex_guard guard(&tty->winsize_mutex);
    // An unchanged size sends no signal. Otherwise the foreground group is signalled before the
    // size is stored, but TIOCGWINSZ takes the same mutex, so a process reacting to the signal
    // reads the new size.
    if (!memcmp(ws, &tty->window_size, sizeof(*ws))) return 0;
    pid* pgrp = tty_get_pgrp(tty);
    if (pgrp) kill_pgrp(pgrp, TTY_SIGWINCH, 1);
    put_pid(pgrp);
    tty->window_size = *ws;
    return 0;
}

// ---------------------------------------------------------------- start-up

void console_init() {
    // Disciplines are set up before the console start-up functions run, since creating a line
    // needs one.
    tty_ldisc_begin();
    for (initcall_t* call = __con_initcall_start; call < __con_initcall_end; ++call) (*call)();
}

// Called at the end of the character-device start-up.
void tty_init() {
    cdev_init(&tty_cdev, &tty_fops);
    if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    if (tty_class) ignore_result(device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty"));
    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    device* d = tty_class ? device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, "console") : nullptr;
    // Stays null when the device could not be made, which console_sysfs_notify and the attribute
    // creation below test for.
    consdev = IS_ERR_OR_NULL(d) ? nullptr : d;
    if (consdev && device_create_file(consdev, &dev_attr_active) < 0)
        printk(KERN_WARNING "tty: cannot create the console's active attribute\n");
    // Passing console_fops means files using this table follow a TIOCCONS redirection just as
    // /dev/console does.
    vty_init(&console_fops);
}

