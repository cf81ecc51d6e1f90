// Ports: the part of a line that outlives its opens (flip buffer, the open
// tty, the driver's activation hooks).
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>
#include <uapi/ulvek/fcntl.h>

#include "tty_internal.h"

// Keeps the part of a serial line's state that outlasts one open: the open count, the blocked
// openers, the flags and a counted reference to the current tty. tty_port_open counts the opener,
// publishes the tty, activates the driver under port->mutex and then waits for carrier in
// tty_port_block_til_ready. tty_port_close goes the other way: close_start drains, the shutdown
// stops the driver, close_end wakes waiters. port->lock guards the counts and the tty pointer,
// while port->mutex keeps activation and shutdown apart. A hang-up zeroes the count and wakes
// blocked openers.
void tty_port_init(tty_port* port) {
    // Flags and hooks of an earlier use of the record never survive.
    memset(static_cast<void*>(port), 0, sizeof(*port));
    tty_buffer_init(port);
    spin_lock_init(&port->lock);
    mutex_init(&port->mutex);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->close_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    // Both times are in jiffies: half a second before blocked openers are woken, and up to thirty
    // seconds for output to drain.
    port->close_delay = HZ / 2;
    port->closing_wait = 30 * HZ;
}

// The order matters: buffer work still queued after the buffers are freed would run on freed
// memory.
void tty_port_destroy(tty_port* port) {
    tty_buffer_cancel_work(port);
    tty_buffer_free_all(port);
}

// An index beyond the driver's lines warns and changes nothing; a driver without a port table is
// passed over silently.
void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned index) {
    if (WARN_ON(index >= driver->lines)) return;
    if (driver->port_table) driver->port_table[index] = port;
}

device* tty_port_register_device_attr(tty_port* port, tty_driver* driver, unsigned index, device* parent,
                                      void* drvdata, const attribute_group** groups) {
    // Linked before registration, so the table entry is already there when the device becomes
    // visible.
    tty_port_link_device(port, driver, index);
    return tty_register_device_attr(driver, index, parent, drvdata, groups);
}

device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned index, device* parent) {
    return tty_port_register_device_attr(port, driver, index, parent, nullptr, nullptr);
}

int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty) {
    tty->port = port;
    return tty_standard_install(driver, tty);
}

// The reference is taken under port->lock, so a concurrent set or hang-up cannot drop the port's
// own reference between reading the pointer and counting it. The caller must put the result, which
// is null when no tty is attached.
tty_struct* tty_port_tty_get(tty_port* port) {
    spin_irqsave_guard guard(&port->lock);
    return tty_kref_get(port->tty);
}

void tty_port_tty_set(tty_port* port, tty_struct* tty) {
    tty_struct* old;
    {
        spin_irqsave_guard guard(&port->lock);
        old = port->tty;
        port->tty = tty_kref_get(tty);
    }
    // Dropped after the lock is released, so whatever a last put sets off does not run under a
    // spinlock with interrupts off.
    tty_kref_put(old);
}

// With check_clocal set, a tty in CLOCAL mode is left alone, because such a line ignores the
// modem's carrier.
void tty_port_tty_hangup(tty_port* port, bool check_clocal) {
    tty_struct* tty = tty_port_tty_get(port);
    if (tty && (!check_clocal || !C_CLOCAL(tty))) tty_hangup(tty);
    tty_kref_put(tty);
}

void tty_port_tty_wakeup(tty_port* port) {
    tty_struct* tty = tty_port_tty_get(port);
    if (tty) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

namespace {

constexpr unsigned ASYNC_CLOSING_WAIT_NONE_ = 0xFFFF;

void tty_port_shutdown(tty_port* port, tty_struct* tty) {
    mutex_guard guard(&port->mutex);
    if (port->is_console) return;
    // Test-and-clear makes the driver's shutdown run once per activation, even if a close and a
    // hang-up both arrive here. A console port returned earlier with the flag still set, so its
    // next open does not activate it again.
    if (test_and_clear_bit(TTY_PORT_INITIALIZED, &port->flags)) {
        if (tty && C_HUPCL(tty)) tty_port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown) port->ops->shutdown(port);
    }
}

// A speed of zero (B0) asks for a hang-up, so openers do not raise DTR and RTS for it.
bool speed_set(const tty_struct* tty) { return tty->termios.c_cflag & CBAUD; }

int interrupted(const tty_port* port) { return test_bit(TTY_PORT_HUP_NOTIFY, &port->flags) ? -EAGAIN : -ERESTARTSYS; }

}  // namespace

int tty_port_carrier_raised(tty_port* port) {
    if (!port->ops || !port->ops->carrier_raised) return 1;
    return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port* port) {
    if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(tty_port* port) {
    if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 0);
}

// Called with the tty lock held and returns with it held, but gives it up around each sleep.
int tty_port_block_til_ready(tty_port* port, tty_struct* tty, file* f) {
    // A last close still draining: wait for it, then restart the open.
    if (test_bit(TTY_PORT_CLOSING, &port->flags)) {
        // The closer retakes the tty lock before it clears TTY_PORT_CLOSING, so sleeping here with
        // the lock held would deadlock.
        tty_unlock(tty);
        ignore_result(wait_event_interruptible(port->close_wait, !test_bit(TTY_PORT_CLOSING, &port->flags)));
        tty_lock(tty);
        return interrupted(port);
    }
    if (test_bit(TTYST_IO_ERROR, &tty->flags)) {
        set_bit(TTY_PORT_NORMAL_ACTIVE, &port->flags);
        return 0;
    }
    if (f->f_flags & O_NONBLOCK) {
        if (speed_set(tty)) tty_port_raise_dtr_rts(port);
        set_bit(TTY_PORT_NORMAL_ACTIVE, &port->flags);
        return 0;
    }
    const bool do_clocal = C_CLOCAL(tty);
    {
        spin_irqsave_guard guard(&port->lock);
        // A blocked opener does not count as an open. With one holder and one waiter the count is
        // 1, so the holder's close still reaches 0 and shuts the line down.
        port->count--;
        port->blocked_opens++;
    }
    int retval;
    DEFINE_WAIT(wait);
    for (;;) {
        if (speed_set(tty) && test_bit(TTY_PORT_INITIALIZED, &port->flags)) tty_port_raise_dtr_rts(port);
        // Queued before the conditions are tested, so a wake-up between the tests and schedule()
        // is not lost.
        prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(f) || !test_bit(TTY_PORT_INITIALIZED, &port->flags)) {
            retval = interrupted(port);
            break;
        }
        if (!test_bit(TTY_PORT_CLOSING, &port->flags) && (do_clocal || tty_port_carrier_raised(port))) {
            retval = 0;
            break;
        }
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
    }
    finish_wait(&port->open_wait, &wait);
    {
        // A hang-up has reset the count meanwhile.
        spin_irqsave_guard guard(&port->lock);
        if (!tty_hung_up_p(f)) port->count++;
        port->blocked_opens--;
    }
    if (!retval) set_bit(TTY_PORT_NORMAL_ACTIVE, &port->flags);
    return retval;
}

int tty_port_open(tty_port* port, tty_struct* tty, file* f) {
    {
        spin_irqsave_guard guard(&port->lock);
        port->count++;
    }
    tty_port_tty_set(port, tty);
    {
        mutex_guard guard(&port->mutex);
        if (!test_bit(TTY_PORT_INITIALIZED, &port->flags)) {
            // An earlier close leaves this flag set; it is cleared first so that afterwards it
            // reflects this activation.
            clear_bit(TTYST_IO_ERROR, &tty->flags);
            if (port->ops && port->ops->activate) {
                // The failed open's release undoes the count.
                int retval = port->ops->activate(port, tty);
                if (retval) return retval;
            }
            // A line the driver could not start opens with its I/O refused.
            if (!test_bit(TTYST_IO_ERROR, &tty->flags)) set_bit(TTY_PORT_INITIALIZED, &port->flags);
        }
    }
    return tty_port_block_til_ready(port, tty, f);
}

// Returns 1 when this was the last open and the caller must finish the close. A hung-up file
// returns 0, since the hang-up already reset the count.
int tty_port_close_start(tty_port* port, tty_struct* tty, file* f) {
    if (tty_hung_up_p(f)) return 0;
    {
        spin_irqsave_guard guard(&port->lock);
        // The tty's last close must also be the port's. With a port count of 3 it is forced to 1,
        // so the decrement below reaches 0.
        if (tty->count == 1 && port->count != 1) {
            printk(KERN_WARNING "tty_port_close_start: tty->count = 1 port count = %d.\n", port->count);
            port->count = 1;
        }
        if (--port->count < 0) {
            printk(KERN_WARNING "tty_port_close_start: count = %d\n", port->count);
            port->count = 0;
        }
        if (port->count) return 0;
        set_bit(TTY_PORT_CLOSING, &port->flags);
    }
    tty->closing = 1;
    if (test_bit(TTY_PORT_INITIALIZED, &port->flags)) {
        // No point waiting for a line the user stopped.
        if (tty->flow_held) tty_driver_flush_buffer(tty);
        if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE_) {
            tty_unlock(tty);
            tty_wait_until_sent(tty, port->closing_wait);
            tty_lock(tty);
        }
        if (port->drain_chars) {
            // The hardware FIFO empties at the line's speed.
            unsigned baud = tty_termios_baud_rate(&tty->termios);
            long timeout = 2 * HZ;
            if (baud > 1200) {
                // Ten bits per character: 128 characters at 9600 baud take about 0.13 s, while 16
                // would take 0.017 s and are raised to a tenth of a second.
                timeout = static_cast<long>(10 * HZ * static_cast<unsigned>(port->drain_chars) / baud);
                if (timeout < HZ / 10) timeout = HZ / 10;
            }
            ignore_result(schedule_timeout_interruptible(timeout));
        }
    }
    tty_ldisc_flush(tty);
    return 1;
}

void tty_port_close_end(tty_port* port, tty_struct* tty) {
    tty_ldisc_flush(tty);
    tty->closing = 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (port->blocked_opens) {
        // The spinlock cannot be held across the sleep.
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->close_delay) msleep_interruptible(jiffies_to_msecs(port->close_delay));
        spin_lock_irqsave(&port->lock, flags);
        wake_up_interruptible(&port->open_wait);
    }
    clear_bit(TTY_PORT_NORMAL_ACTIVE, &port->flags);
    // Cleared before the wake-up, because sleepers on close_wait test this flag.
    clear_bit(TTY_PORT_CLOSING, &port->flags);
    wake_up_interruptible(&port->close_wait);
    spin_unlock_irqrestore(&port->lock, flags);
}

void tty_port_close(tty_port* port, tty_struct* tty, file* f) {
    if (!tty_port_close_start(port, tty, f)) return;
    tty_port_shutdown(port, tty);
    set_bit(TTYST_IO_ERROR, &tty->flags);
    tty_port_close_end(port, tty);
    tty_port_tty_set(port, nullptr);
}

void tty_port_hangup(tty_port* port) {
    tty_struct* tty;
    {
        spin_irqsave_guard guard(&port->lock);
        port->count = 0;
        clear_bit(TTY_PORT_NORMAL_ACTIVE, &port->flags);
        // The port's own reference moves to this local, so the tty stays valid through the
        // shutdown and is put afterwards.
        tty = port->tty;
        if (tty) set_bit(TTYST_IO_ERROR, &tty->flags);
        port->tty = nullptr;
    }
    tty_port_shutdown(port, tty);
    tty_kref_put(tty);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}
