// The serial core: lines of a UART driver, their transmit rings and
// receive hand-over, and the helpers UART drivers share (baud rates,
// divisors, character insertion, console output).
#include <ulvek/bug.h>
#include <ulvek/console.h>
#include <ulvek/delay.h>
#include <ulvek/device.h>
#include <asm/ioctls.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/irq.h>
#include <ulvek/sched.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/cred.h>
#include <ulvek/mutex.h>
#include <ulvek/pm.h>
#include <ulvek/seq_file.h>
#include <ulvek/serial_core.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

namespace {

// Taken before a line's own port.mutex in uart_add_one_port and uart_remove_one_port. Keep that
// order, since the reverse in another path could deadlock.
constinit DEFINE_MUTEX(port_mutex);  // guards: attaching and detaching ports

constexpr unsigned WAKEUP_CHARS = 256;

// driver_priv points at the drv->state entry that uart_install chose by the tty's index.
uart_line_state* line_of(tty_struct* tty) { return static_cast<uart_line_state*>(tty->driver_priv); }

// Output goes unless the line is stopped (^S) or CTS holds it.
bool uart_tx_stopped(const uart_port* port, const tty_struct* tty) { return (tty && tty->stopped) || port->hw_stopped; }

// Caller holds the port lock.
void __uart_start(uart_port* port, tty_struct* tty) {
    // On a held line the data stays in the ring; uart_start, uart_change_speed or
    // uart_handle_cts_change gets it going once the hold ends.
    if (!uart_tx_stopped(port, tty)) port->ops->start_tx(port);
}

// Changes the modem-control lines; the hardware hears only of a change.
// Caller holds the port lock.
void uart_update_mctrl(uart_port* port, unsigned set, unsigned clear) {
    unsigned old = port->mctrl;
    // clear is applied first, so a bit in both masks ends up set. With old = DTR|RTS, set = 0 and
    // clear = RTS the result is DTR; a second identical call finds no change and skips the
    // hardware.
    unsigned mctrl = (old & ~clear) | set;
    // port->mctrl still holds the old value during this call, so the driver has to work from its
    // argument.
    if (mctrl != old) port->ops->set_mctrl(port, mctrl);
    port->mctrl = mctrl;
}

// Programs the line from the tty's settings and decides whether CTS holds
// output now (software CTS flow control: the hardware does not stop by itself).
void uart_change_speed(tty_struct* tty, uart_line_state* state, const ktermios* old) {
    uart_port* port = state->uart_port;
    if (!tty || !port || port->type == PORT_UNKNOWN) return;
    const tcflag_t cflag = tty->termios.c_cflag;
    // Called before the port lock is taken here. The status bits and the CTS decision below then
    // change under one hold of the lock.
    port->ops->set_termios(port, &tty->termios, old);
    spin_irqsave_guard guard(&port->lock);
    if (cflag & CRTSCTS)
        port->status |= USTAT_CTS_ENABLE;
    else
        port->status &= ~USTAT_CTS_ENABLE;
    // CLOCAL asks for carrier to be ignored, so the DCD bit is its inverse. uart_handle_dcd_change
    // tests the bit before it wakes openers or hangs up the tty.
    if (cflag & CLOCAL)
        port->status &= ~USTAT_DCD_ENABLE;
    else
        port->status |= USTAT_DCD_ENABLE;
    const int was_stopped = port->hw_stopped;
    // True when CTS flow control is on and the driver does not claim it for the hardware through
    // USTAT_AUTOCTS. uart_handle_cts_change makes the same test, so the two must stay in step.
    const bool soft_cts = (port->status & (USTAT_CTS_ENABLE | USTAT_AUTOCTS)) == USTAT_CTS_ENABLE;
    // Turning CRTSCTS on while CTS is low takes hw_stopped from 0 to 1 and stops output. Turning
    // it off on a held line takes it from 1 to 0 and restarts the ring; without that the line
    // would stay stuck, because CTS changes are no longer acted on.
    port->hw_stopped = soft_cts && !(port->ops->get_mctrl(port) & TIOCM_CTS);
    if (port->hw_stopped && !was_stopped)
        port->ops->stop_tx(port);
    else if (!port->hw_stopped && was_stopped)
        __uart_start(port, tty);
}

// Sends a flow-control character ahead of queued output: through the driver's own hook if it has
// one, called without the port lock, else by parking it in x_char.
void uart_send_xchar(tty_struct* tty, char ch) {
    uart_port* port = line_of(tty)->uart_port;
    if (!port) return;
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, ch);
        return;
    }
    // The transmitter sends x_char ahead of the ring.
    spin_irqsave_guard guard(&port->lock);
    port->x_char = static_cast<u8>(ch);
    // A zero ch withdraws a pending character and needs no start. start_tx is called directly, not
    // through __uart_start, so that an XON or XOFF still goes out while output itself is stopped.
    if (ch) port->ops->start_tx(port);
}

// Input flow control: XOFF with IXOFF, RTS dropped with CRTSCTS, unless the
// hardware does either by itself.
void uart_flow_input(tty_struct* tty, bool stop) {
    uart_port* port = line_of(tty)->uart_port;
    if (!port) return;
    // mask collects the flow controls the tty asks for. Those that port->status marks as automatic
    // go to the driver and leave the mask; the rest is done here. With IXOFF and CRTSCTS set and
    // just USTAT_AUTORTS in status, the driver handles RTS and this function still sends the XOFF.
    u32 mask = 0;
    if (tty->termios.c_iflag & IXOFF) mask |= USTAT_AUTOXOFF;
    if (tty->termios.c_cflag & CRTSCTS) mask |= USTAT_AUTORTS;
    if (port->status & mask) {
        if (stop)
            port->ops->throttle(port);
        else
            port->ops->unthrottle(port);
        mask &= ~port->status;
    }
    if (mask & USTAT_AUTOXOFF) uart_send_xchar(tty, static_cast<char>(tty->termios.c_cc[stop ? VSTOP : VSTART]));
    if (mask & USTAT_AUTORTS) {
        // uart_send_xchar above takes the port lock itself, so the lock cannot be held around both
        // steps.
        spin_irqsave_guard guard(&port->lock);
        if (stop)
            uart_update_mctrl(port, 0, TIOCM_RTS);
        else
            uart_update_mctrl(port, TIOCM_RTS, 0);
    }
}

void uart_throttle(tty_struct* tty) { uart_flow_input(tty, true); }
void uart_unthrottle(tty_struct* tty) { uart_flow_input(tty, false); }

int uart_break_ctl(tty_struct* tty, int state) {
    uart_line_state* line = line_of(tty);
    // Keeps TIOCSSERIAL and TIOCSERCONFIG from changing the hardware during the call. A line
    // without hardware reports success too.
    mutex_guard guard(&line->port.mutex);
    uart_port* port = line->uart_port;
    if (port && port->type != PORT_UNKNOWN) port->ops->break_ctl(port, state);
    return 0;
}

void uart_stop(tty_struct* tty) {
    uart_port* port = line_of(tty)->uart_port;
    if (!port) return;
    spin_irqsave_guard guard(&port->lock);
    port->ops->stop_tx(port);
}

void uart_start(tty_struct* tty) {
    uart_port* port = line_of(tty)->uart_port;
    if (!port) return;
    spin_irqsave_guard guard(&port->lock);
    __uart_start(port, tty);
}

// Output written with put_char goes out once the caller is done.
void uart_flush_chars(tty_struct* tty) { uart_start(tty); }

void uart_flush_buffer(tty_struct* tty) {
    uart_line_state* state = line_of(tty);
    // A tty whose line went away (a close or a failed open) has no ring.
    if (WARN_ON_AT(!state, "drivers/tty/serial/serial_core", 587)) return;
    uart_port* port = state->uart_port;
    if (!port) return;
    {
        // Resetting both indices drops the unsent data. The lock keeps the interrupt path off the
        // ring meanwhile, and the driver's hook runs with the ring already empty.
        spin_irqsave_guard guard(&port->lock);
        state->xmit.head = state->xmit.tail = 0;
        if (port->ops->flush_buffer) port->ops->flush_buffer(port);
    }
    // Writers may be waiting for room, and the whole ring has just become free.
    tty_wakeup(tty);
}

void uart_set_ldisc(tty_struct* tty) {
    uart_line_state* state = line_of(tty);
    mutex_guard guard(&state->port.mutex);
    uart_port* port = state->uart_port;
    if (port && port->ops->set_ldisc) port->ops->set_ldisc(port, &tty->termios);
}

int uart_install(tty_driver* driver, tty_struct* tty) {
    serial_driver* drv = static_cast<serial_driver*>(driver->private_state);
    // The other handlers find their line through driver_priv, so it has to be set here, before any
    // of them runs on this tty.
    uart_line_state* state = &drv->state[tty->index];
    tty->driver_priv = state;
    return tty_port_install(&state->port, driver, tty);
}

// Records the line's power state, telling the driver when it changes.
void uart_change_pm(uart_line_state* state, int pm_state) {
    uart_port* port = state->uart_port;
    // Repeated requests for the same state cost nothing. pm_state starts as UART_PM_UNDEFINED, so
    // the first switch to on or off does reach the driver.
    if (state->pm_state == pm_state) return;
    if (port && port->ops->pm) port->ops->pm(port, static_cast<unsigned>(pm_state), static_cast<unsigned>(state->pm_state));
    state->pm_state = pm_state;
}

bool is_console_port(const uart_port* port) {
    // uart_add_one_port copies cons from the driver, so its ports share one console and the index
    // decides which of them carries it.
    return port->cons && port->cons->index == static_cast<short>(port->line);
}

// Starts the hardware: transmit ring, start-up, line settings and, with
// init_hw, the modem lines. The tty refuses I/O until it succeeds, so a
// line without hardware (type unknown) opens with I/O refused and can
// then be given hardware by TIOCSSERIAL.
int uart_startup(tty_struct* tty, uart_line_state* state, bool init_hw) {
    tty_port* tport = &state->port;
    // The caller holds the port mutex. A line already running returns at once, so a second open
    // neither empties the ring nor starts the hardware twice.
    if (test_bit(TTY_PORT_INITIALIZED, &tport->flags)) return 0;
    set_bit(TTYST_IO_ERROR, &tty->flags);
    uart_port* port = state->uart_port;
    if (!port || (port->flags & UPORT_DEAD)) return -ENXIO;
    if (port->type == PORT_UNKNOWN) return 0;
    uart_change_pm(state, UART_PM_ON);
    // A page left by an earlier attempt whose startup call failed is used again. While the pointer
    // is null, uart_write and uart_put_char accept nothing.
    if (!state->xmit.buf) {
        state->xmit.buf = reinterpret_cast<u8*>(get_zeroed_page(GFP_KERNEL));
        if (!state->xmit.buf) return -ENOMEM;
    }
    state->xmit.head = state->xmit.tail = 0;
    int err = port->ops->startup(port);
    if (err) return err;
    // The console's line keeps the settings "console=" gave it.
    if (is_console_port(port) && port->cons->cflag) {
        // The console's settings are handed over once and then zeroed, so that a later restart
        // under the same tty does not undo what the user has set since. The speeds are derived
        // again so that they agree with the new c_cflag.
        tty->termios.c_cflag = static_cast<tcflag_t>(port->cons->cflag);
        tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
        tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
        port->cons->cflag = 0;
    }
    uart_change_speed(tty, state, nullptr);
    // uart_open passes false and leaves DTR and RTS to uart_dtr_rts; the ioctl paths, which
    // restart a line already open, pass true. No CBAUD bits means B0, a hung-up line, so the modem
    // lines stay down.
    if (init_hw && (tty->termios.c_cflag & CBAUD)) {
        spin_irqsave_guard guard(&port->lock);
        uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
    }
    // Set last, so that whoever tests this flag finds the ring, the hardware and the settings
    // ready.
    set_bit(TTY_PORT_INITIALIZED, &tport->flags);
    clear_bit(TTYST_IO_ERROR, &tty->flags);
    return 0;
}

// Modem-status waiters hear that the line is going; once the driver has
// stopped the hardware, no handler of its interrupt still runs on the
// other CPU.
void uart_port_shutdown(uart_line_state* state, bool drop_lines) {
    uart_port* port = state->uart_port;
    if (!port) return;
    if (drop_lines) {
        spin_irqsave_guard guard(&port->lock);
        uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
    }
    // uart_set_info and uart_do_autoconfig clear TTY_PORT_INITIALIZED before calling here, so a
    // task woken in uart_wait_modem_status sees the flag clear and returns -EIO.
    wake_up_interruptible(&state->port.delta_msr_wait);
    port->ops->shutdown(port);
    // The order matters: the driver first stops the source of interrupts, then this waits for a
    // handler already running. uart_tty_port_shutdown frees the transmit page after that. An irq
    // of 0 counts as none.
    if (port->irq) synchronize_irq(port->irq);
}

// The line's callbacks for the port layer, which runs open, the wait for
// carrier, close and hang-up.
uart_line_state* state_of(tty_port* tport) { return container_of(tport, uart_line_state, port); }

int uart_carrier_raised(tty_port* tport) {
    uart_port* port = state_of(tport)->uart_port;
    // With no port there is no carrier line to read; 1 keeps the opener from waiting for one.
    if (!port) return 1;
    spin_irqsave_guard guard(&port->lock);
    // Carrier changes wake the waiting openers.
    if (port->ops->enable_ms) port->ops->enable_ms(port);
    return (port->ops->get_mctrl(port) & TIOCM_CAR) ? 1 : 0;
}

void uart_dtr_rts(tty_port* tport, int raise) {
    uart_port* port = state_of(tport)->uart_port;
    if (!port) return;
    spin_irqsave_guard guard(&port->lock);
    if (raise)
        uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
    else
        uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
}

// The line's flip buffers follow the port's low-latency flag.
void uart_set_low_latency(tty_port* tport, const uart_port* port) {
    if (port->flags & ASYNC_LOW_LATENCY)
        set_bit(TTY_PORT_LOW_LATENCY, &tport->flags);
    else
        clear_bit(TTY_PORT_LOW_LATENCY, &tport->flags);
}

// Start-up is done by open, under the port mutex it takes itself.
int uart_port_activate(tty_port*, tty_struct*) { return 0; }

// The port layer has dropped DTR and RTS already when HUPCL asks for it.
void uart_tty_port_shutdown(tty_port* tport) {
    uart_line_state* state = state_of(tport);
    // The console keeps the line's last settings: the next open and a
    // resume with the line closed start from them.
    uart_port* port = state->uart_port;
    if (port && is_console_port(port) && tport->tty) port->cons->cflag = static_cast<int>(tport->tty->termios.c_cflag);
    uart_port_shutdown(state, false);
    // The transmit page goes with the line's use; the next start-up takes a
    // fresh one. The interrupt path looks at it under the port lock.
    auto take_page = [state] {
        // Pointer and indices change together under the port lock, so the interrupt path sees a
        // page with its indices or no page and an empty ring, not a mixture.
        u8* page = state->xmit.buf;
        state->xmit.buf = nullptr;
        state->xmit.head = state->xmit.tail = 0;
        return page;
    };
    u8* page;
    if (port) {
        spin_irqsave_guard guard(&port->lock);
        page = take_page();
    } else {
        page = take_page();
    }
    if (page) free_page(reinterpret_cast<unsigned long>(page));
    // The console's line keeps its power, because kernel messages still go out through it after
    // the last user has closed it.
    if (state->uart_port && !is_console_port(state->uart_port)) uart_change_pm(state, UART_PM_OFF);
}

constexpr tty_port_ops uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_tty_port_shutdown,
    .activate = uart_port_activate,
    .destruct = nullptr,
};

// The open count goes up before anything can fail: the release that
// follows a failed open brings it down again.
int uart_open(tty_struct* tty, file* f) {
    uart_line_state* state = line_of(tty);
    tty_port* tport = &state->port;
    {
        spin_irqsave_guard guard(&tport->lock);
        tport->count++;
    }
    if (mutex_lock_interruptible(&tport->mutex)) return -ERESTARTSYS;
    int err = -ENXIO;
    uart_port* port = state->uart_port;
    if (port && !(port->flags & UPORT_DEAD)) {
        // Has to be set before the hardware starts: interrupt helpers such as uart_insert_char and
        // uart_write_wakeup reach the line through port->state.
        port->state = state;
        uart_set_low_latency(tport, port);
        tty_port_tty_set(tport, tty);
        err = uart_startup(tty, state, false);
        // An administrator may open a line whose hardware failed to start,
        // to reconfigure it; its I/O stays refused.
        if (err && err != -ENOMEM && capable(CAP_SYS_ADMIN)) err = 0;
    }
    // Dropped before the wait for carrier, which has no time limit and must not lock out suspend,
    // hang-up or another opener.
    mutex_unlock(&tport->mutex);
    // DTR and RTS come up in the wait for carrier.
    return err ? err : tty_port_block_til_ready(tport, tty, f);
}

// A line whose last user left while the port slept is not started again
// when the port wakes.
void forget_suspended_if_unused(tty_port* tport) {
    // uart_suspend_port and uart_resume_port hold this mutex for their whole run, so neither can
    // meet the flag changing half-way.
    mutex_guard guard(&tport->mutex);
    if (!tport->count) clear_bit(TTY_PORT_SUSPENDED, &tport->flags);
}

// The transmit ring starts empty at the next activation.
void uart_close(tty_struct* tty, file* f) {
    uart_line_state* state = line_of(tty);
    tty_port* tport = &state->port;
    // The last close stops the receiver before the output drains: what
    // arrives meanwhile would only reach a terminal on its way out.
    uart_port* port = state->uart_port;
    // True for an ordinary last close of a running line. While other openers remain, input must go
    // on, and a line that was hung up has already been through uart_hangup.
    if (port && !tty_hung_up_p(f) && tport->count == 1 && test_bit(TTY_PORT_INITIALIZED, &tport->flags)) {
        spin_irqsave_guard guard(&port->lock);
        port->ops->stop_rx(port);
    }
    tty_port_close(tport, tty, f);
    forget_suspended_if_unused(tport);
}

void uart_hangup(tty_struct* tty) {
    uart_line_state* state = line_of(tty);
    // Unsent output is dropped first, so the hang-up has nothing left to send to a peer that may
    // be gone.
    uart_flush_buffer(tty);
    tty_port_hangup(&state->port);
    forget_suspended_if_unused(&state->port);
}

int uart_write(tty_struct* tty, const u8* buf, int count) {
    uart_line_state* state = line_of(tty);
    if (WARN_ON_AT(!state, "drivers/tty/serial/serial_core", 522)) return -EL3HLT;
    uart_port* port = state->uart_port;
    if (!port || !state->xmit.buf) return 0;
    spin_irqsave_guard guard(&port->lock);
    int done = 0;
    while (done < count) {
        // Free space can wrap round the end of the ring, so filling it may take two copies. With a
        // 4096-byte ring, head at 4090 and 20 bytes that fit, the first pass copies 6 and head
        // becomes 4096 & 4095 = 0; the second copies the other 14. The mask requires
        // UART_XMIT_SIZE to be a power of two.
        unsigned space = xmit_space(&state->xmit);
        if (!space) break;
        unsigned to_end = UART_XMIT_SIZE - state->xmit.head;
        unsigned n = min(min(space, to_end), static_cast<unsigned>(count - done));
        memcpy(state->xmit.buf + state->xmit.head, buf + done, n);
        state->xmit.head = (state->xmit.head + n) & (UART_XMIT_SIZE - 1);
        done += n;
    }
    __uart_start(port, tty);
    // Less than count when the ring fills up, and possibly 0; the rest is the caller's to offer
    // again.
    return done;
}

// Does not start the transmitter, so a run of characters costs a single start in uart_flush_chars.
// Returns 0 when the ring is full or absent.
int uart_put_char(tty_struct* tty, u8 ch) {
    uart_line_state* state = line_of(tty);
    uart_port* port = state->uart_port;
    if (!port || !state->xmit.buf) return 0;
    spin_irqsave_guard guard(&port->lock);
    if (!xmit_space(&state->xmit)) return 0;
    state->xmit.buf[state->xmit.head] = ch;
    state->xmit.head = (state->xmit.head + 1) & (UART_XMIT_SIZE - 1);
    return 1;
}

// Sleeps, a character's time at a go, until the transmitter is empty, the
// time-out passes or a signal comes.
void uart_wait_until_sent(tty_struct* tty, int timeout) {
    uart_port* port = line_of(tty)->uart_port;
    if (!port || port->type == PORT_UNKNOWN || !port->fifosize) return;
    const unsigned long full = 2ul * port->timeout;
    // Takes off the fixed margin, divides by the FIFO size and sleeps a fifth of the result, to
    // notice the end soon. A timeout of 180 with a 16-byte FIFO gives 160 / 16 / 5 = 2 jiffies. A
    // result of 0 becomes 1, so that the loop below does sleep.
    unsigned long char_time = port->timeout > 20 ? (port->timeout - 20) / port->fifosize / 5 : 0;
    if (!char_time) char_time = 1;
    if (timeout > 0 && static_cast<unsigned long>(timeout) < char_time) char_time = static_cast<unsigned long>(timeout);
    unsigned long wait = timeout > 0 ? static_cast<unsigned long>(timeout) : 0;
    // A timeout of 0 asks for no limit, but the wait is still capped at twice port->timeout.
    // Otherwise a transmitter blocked by the far end could hold up a close for ever.
    if (!wait || wait > full) wait = full;
    const unsigned long expire = jiffies + wait;
    while (!port->ops->tx_empty(port)) {
        msleep_interruptible(jiffies_to_msecs(char_time));
        if (signal_pending(current) || time_after(jiffies, expire)) break;
    }
}

int uart_write_room(tty_struct* tty) {
    uart_line_state* state = line_of(tty);
    if (!state->uart_port) return 0;
    // Head and tail are read as a pair under the lock. The interrupt path may empty more of the
    // ring right afterwards, so the result is a snapshot.
    spin_irqsave_guard guard(&state->uart_port->lock);
    return xmit_space(&state->xmit);
}

int uart_chars_in_buffer(tty_struct* tty) {
    uart_line_state* state = line_of(tty);
    if (!state->uart_port) return 0;
    spin_irqsave_guard guard(&state->uart_port->lock);
    return xmit_pending(&state->xmit);
}

void uart_set_termios(tty_struct* tty, const ktermios* old) {
    uart_line_state* state = line_of(tty);
    uart_port* port = state->uart_port;
    // A line that is not running needs nothing here, since uart_startup programs the tty's
    // settings itself.
    if (!port || !test_bit(TTY_PORT_INITIALIZED, &state->port.flags)) return;
    // Only settings the hardware sees are worth reprogramming it for.
    tcflag_t iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    bool flow_chars_changed = false;
    // Unless the port is flagged for software flow control, the XON/XOFF settings do not concern
    // it, and a change to them alone must not disturb the line.
    if (port->flags & UPORT_SOFT_FLOW) {
        iflag_mask |= IXANY | IXON | IXOFF;
        flow_chars_changed = old && (tty->termios.c_cc[VSTART] != old->c_cc[VSTART] ||
                                     tty->termios.c_cc[VSTOP] != old->c_cc[VSTOP]);
    }
    // The XOR leaves the input flags that differ. If just ICRNL was toggled, the masked result is
    // 0 and the hardware is left alone. A null old counts as a change.
    if (old && tty->termios.c_cflag == old->c_cflag && tty->termios.c_ispeed == old->c_ispeed &&
        tty->termios.c_ospeed == old->c_ospeed && !((tty->termios.c_iflag ^ old->c_iflag) & iflag_mask) &&
        !flow_chars_changed)
        return;
    mutex_guard lines(&state->port.mutex);
    uart_change_speed(tty, state, old);
    // Dropping to B0 hangs up the modem lines; leaving it raises them again,
    // RTS only if input is not held back by hardware flow control.
    const tcflag_t cflag = tty->termios.c_cflag;
    // uart_change_speed takes this lock itself, so it is acquired after that call.
    spin_irqsave_guard guard(&port->lock);
    // B9600 to B0 drops DTR and RTS. B0 to B9600 raises DTR, and RTS as well, unless CRTSCTS is on
    // and the tty is throttled; then uart_unthrottle brings RTS back later.
    if (old && (old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
    } else if (old && !(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned raise = TIOCM_DTR;
        if (!(cflag & CRTSCTS) || !test_bit(TTYST_THROTTLED, &tty->flags)) raise |= TIOCM_RTS;
        uart_update_mctrl(port, raise, 0);
    }
}

int uart_tiocmget(tty_struct* tty) {
    uart_line_state* state = line_of(tty);
    mutex_guard lines(&state->port.mutex);
    uart_port* port = state->uart_port;
    if (!port || test_bit(TTYST_IO_ERROR, &tty->flags)) return -EIO;
    spin_irqsave_guard guard(&port->lock);
    // The outputs, DTR and RTS, come from the cached value; the inputs, such as CTS and DSR, are
    // read from the hardware.
    return static_cast<int>(port->mctrl | port->ops->get_mctrl(port));
}

int uart_tiocmset(tty_struct* tty, unsigned set, unsigned clear) {
    uart_line_state* state = line_of(tty);
    mutex_guard lines(&state->port.mutex);
    uart_port* port = state->uart_port;
    // TTYST_IO_ERROR stays set until uart_startup succeeds, so the modem lines of hardware that is
    // not running are left alone.
    if (!port || test_bit(TTYST_IO_ERROR, &tty->flags)) return -EIO;
    spin_irqsave_guard guard(&port->lock);
    uart_update_mctrl(port, set, clear);
    return 0;
}

int uart_get_icount(tty_struct* tty, serial_icounter_struct* ic) {
    uart_port* port = line_of(tty)->uart_port;
    if (!port) return -EIO;
    spin_irqsave_guard guard(&port->lock);
    // All counters are copied under one hold of the lock, so they belong to the same moment.
    const uart_counters& c = port->icount;
    ic->cts = c.cts;
    ic->dsr = c.dsr;
    ic->rng = c.rng;
    ic->dcd = c.dcd;
    ic->rx = c.rx;
    ic->tx = c.tx;
    ic->frame = c.frame;
    ic->overrun = c.overrun;
    ic->parity = c.parity;
    ic->brk = c.brk;
    ic->buf_overrun = c.buf_overrun;
    return 0;
}

// The bits of port->flags that an ordinary caller and an administrator may change through
// TIOCSSERIAL. uart_set_info keeps the bits outside the mask as they were.
constexpr u32 kUserFlags = 0x3030, kAdminFlags = 0x17FFF;
constexpr unsigned TIOCSER_TEMT = 1;

void uart_get_info(uart_line_state* state, serial_info* info) {
    *info = {};
    mutex_guard guard(&state->port.mutex);
    uart_port* port = state->uart_port;
    // A line without a port yields the zeroed record.
    if (!port) return;
    info->type = static_cast<int>(port->type);
    info->line = static_cast<int>(port->line);
    info->port = static_cast<unsigned>(port->iobase);
    info->irq = static_cast<int>(port->irq);
    info->flags = static_cast<int>(port->flags);
    info->xmit_fifo_size = static_cast<int>(port->fifosize);
    // The rate the clock gives at divisor 1: 1843200 / 16 = 115200.
    info->baud_base = static_cast<int>(port->uartclk / 16);
    info->custom_divisor = static_cast<int>(port->custom_divisor);
    // The record counts in hundredths of a second, the port in jiffies: a delay of 500 ms is
    // reported as 50. ASYNC_CLOSING_WAIT_NONE is a marker, not a time, so it passes unconverted
    // here and in uart_set_info.
    info->close_delay = static_cast<unsigned short>(jiffies_to_msecs(state->port.close_delay) / 10);
    info->closing_wait = state->port.closing_wait == ASYNC_CLOSING_WAIT_NONE
                             ? ASYNC_CLOSING_WAIT_NONE
                             : static_cast<unsigned short>(jiffies_to_msecs(state->port.closing_wait) / 10);
    info->hub6 = port->hub6;
    info->io_type = static_cast<char>(port->iotype);
    info->iomem_reg_shift = port->regshift;
    info->iomem_base = static_cast<unsigned>(port->mapbase);
}

// uart_ioctl holds termios_rwsem and the port mutex around this call. An ordinary caller can
// change the user flags and the custom divisor; an administrator can also move or retype the port.
// A line that is not running is started at the end if its type is known.
int uart_set_info(tty_struct* tty, uart_line_state* state, const serial_info* n) {
    uart_port* port = state->uart_port;
    if (!port) return -EIO;
    tty_port* tport = &state->port;
    unsigned close_delay = msecs_to_jiffies(n->close_delay * 10u);
    unsigned closing_wait = n->closing_wait == ASYNC_CLOSING_WAIT_NONE ? ASYNC_CLOSING_WAIT_NONE
                                                                        : msecs_to_jiffies(n->closing_wait * 10u);
    // For an administrator, the address, type, interrupt and clock given for a fixed port are
    // ignored, not refused.
    bool fixed = port->flags & UPORT_FIXED_PORT;
    bool change_irq = !fixed && static_cast<unsigned>(n->irq) != port->irq;
    bool change_port = !fixed && (n->port != port->iobase || n->iomem_base != port->mapbase ||
                                  static_cast<unsigned>(n->hub6) != port->hub6 ||
                                  static_cast<u8>(n->io_type) != port->iotype ||
                                  n->iomem_reg_shift != port->regshift || static_cast<unsigned>(n->type) != port->type);
    u32 old_flags = port->flags;
    unsigned old_custom = port->custom_divisor;
    u32 new_flags = static_cast<u32>(n->flags);
    if (!capable(CAP_SYS_ADMIN)) {
        // A difference in any privileged field refuses the whole record before anything has been
        // written. An xmit_fifo_size of 0 means that no change is asked for.
        if (change_irq || change_port || static_cast<unsigned>(n->baud_base) != port->uartclk / 16 ||
            close_delay != tport->close_delay || closing_wait != tport->closing_wait ||
            (n->xmit_fifo_size && static_cast<unsigned>(n->xmit_fifo_size) != port->fifosize) ||
            ((new_flags ^ port->flags) & ~kUserFlags))
            return -EPERM;
        port->flags = (port->flags & ~kUserFlags) | (new_flags & kUserFlags);
        port->custom_divisor = static_cast<unsigned>(n->custom_divisor);
    } else {
        // The driver checks the record first; an interrupt number out of range or a baud_base
        // under 9600 then gives -EINVAL whatever the driver said. The port's own fields are still
        // untouched.
        int err = port->ops->verify_port ? port->ops->verify_port(port, const_cast<serial_info*>(n)) : 0;
        if (n->irq < 0 || n->irq >= NR_IRQS || n->baud_base < 9600) err = -EINVAL;
        if (err) return err;
        if (change_port || change_irq) {
            // Open count and blocked openers together may be at most 1, which is the caller
            // itself. The hardware is not moved under another user.
            if (tport->count + tport->blocked_opens > 1) return -EBUSY;
            // Clearing the flag lets uart_startup at the end of this function start the hardware
            // afresh with the new address or interrupt.
            if (test_and_clear_bit(TTY_PORT_INITIALIZED, &tport->flags)) uart_port_shutdown(state, true);
        }
        if (change_port) {
            unsigned long old_iobase = port->iobase;
            resource_size_t old_mapbase = port->mapbase;
            unsigned old_type = port->type;
            u8 old_iotype = port->iotype, old_shift = port->regshift, old_hub6 = port->hub6;
            // Must run while the port's fields still describe the old range, as the driver works
            // from them. That is why they are overwritten after this call.
            if (old_type != PORT_UNKNOWN && port->ops->release_port) port->ops->release_port(port);
            port->iobase = n->port;
            port->type = static_cast<unsigned>(n->type);
            port->hub6 = static_cast<u8>(n->hub6);
            port->iotype = static_cast<u8>(n->io_type);
            port->regshift = static_cast<u8>(n->iomem_reg_shift);
            port->mapbase = n->iomem_base;
            int err = port->type != PORT_UNKNOWN && port->ops->request_port ? port->ops->request_port(port) : 0;
            // The new range was refused, so the old description is put back and claimed again. If
            // that fails too, the type becomes PORT_UNKNOWN, and paths that test the type leave
            // the hardware alone. A port that had no hardware before has nothing to reclaim and
            // passes on the driver's error.
            if (err) {
                port->iobase = old_iobase;
                port->type = old_type;
                port->hub6 = old_hub6;
                port->iotype = old_iotype;
                port->regshift = old_shift;
                port->mapbase = old_mapbase;
                if (old_type == PORT_UNKNOWN) return err;
                if (port->ops->request_port && port->ops->request_port(port)) port->type = PORT_UNKNOWN;
                return -EBUSY;
            }
        }
        if (change_irq) port->irq = static_cast<unsigned>(n->irq);
        if (!fixed) port->uartclk = static_cast<unsigned>(n->baud_base) * 16;
        port->flags = (port->flags & ~kAdminFlags) | (new_flags & kAdminFlags);
        port->custom_divisor = static_cast<unsigned>(n->custom_divisor);
        tport->close_delay = close_delay;
        tport->closing_wait = closing_wait;
        if (n->xmit_fifo_size) port->fifosize = static_cast<unsigned>(n->xmit_fifo_size);
        uart_set_low_latency(tport, port);
    }
    if (port->type == PORT_UNKNOWN) return 0;
    if (test_bit(TTY_PORT_INITIALIZED, &tport->flags)) {
        // The speed flags and the custom divisor feed uart_get_baud_rate and uart_get_divisor, so
        // a change to either means programming the running line again.
        if (((old_flags ^ port->flags) & ASYNC_SPD_MASK) || old_custom != port->custom_divisor) {
            if (port->flags & ASYNC_SPD_MASK)
                printk(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n", current->comm, tty->name);
            uart_change_speed(tty, state, nullptr);
        }
        return 0;
    }
    // Passing true raises DTR and RTS here, because no wait for carrier follows as it does in
    // uart_open.
    return uart_startup(tty, state, true);
}

// TIOCSERCONFIG: probes the line's hardware again and restarts it; only
// for the line's sole user.
int uart_do_autoconfig(tty_struct* tty, uart_line_state* state) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (mutex_lock_interruptible(&state->port.mutex)) return -ERESTARTSYS;
    uart_port* port = state->uart_port;
    int ret = -EBUSY;
    if (port && state->port.count + state->port.blocked_opens == 1) {
        if (test_and_clear_bit(TTY_PORT_INITIALIZED, &state->port.flags)) uart_port_shutdown(state, true);
        if (port->type != PORT_UNKNOWN && port->ops->release_port) port->ops->release_port(port);
        constexpr int kConfigType = 1, kConfigIrq = 2;
        // The argument is 1, or 1 | 2 = 3 with ASYNC_AUTO_IRQ; uart_add_one_port passes the same
        // values. The old range was released just before, so the probe can claim it again.
        port->ops->config_port(port, kConfigType | ((port->flags & ASYNC_AUTO_IRQ) ? kConfigIrq : 0));
        ret = uart_startup(tty, state, true);
    }
    mutex_unlock(&state->port.mutex);
    return ret;
}

// TIOCMIWAIT: sleeps until one of the modem inputs in `mask` changes.
int uart_wait_modem_status(uart_line_state* state, unsigned long mask) {
    uart_port* port = state->uart_port;
    if (!port) return -EIO;
    uart_counters before;
    {
        spin_irqsave_guard guard(&port->lock);
        // Change counters are compared, not line levels, so a short pulse is not missed: CTS
        // falling and rising again adds 2 to cts even if both happen before this task runs.
        before = port->icount;
        if (port->ops->enable_ms) port->ops->enable_ms(port);
    }
    tty_port* tport = &state->port;
    DEFINE_WAIT(wait);
    int ret;
    for (;;) {
        // The task joins the queue before it reads the counters. A change after the read then
        // wakes it and schedule() returns; with the order reversed, a change between the two steps
        // could be slept through.
        prepare_to_wait(&tport->delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
        uart_counters now;
        {
            spin_irqsave_guard guard(&port->lock);
            now = port->icount;
        }
        if (((mask & TIOCM_RNG) && now.rng != before.rng) || ((mask & TIOCM_DSR) && now.dsr != before.dsr) ||
            ((mask & TIOCM_CAR) && now.dcd != before.dcd) || ((mask & TIOCM_CTS) && now.cts != before.cts)) {
            ret = 0;
            break;
        }
        // A line shut down under the waiter has nothing more to report.
        if (!state->uart_port || !test_bit(TTY_PORT_INITIALIZED, &tport->flags)) {
            ret = -EIO;
            break;
        }
        schedule();
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        before = now;
    }
    finish_wait(&tport->delta_msr_wait, &wait);
    return ret;
}

int uart_ioctl(tty_struct* tty, unsigned cmd, unsigned long arg) {
    uart_line_state* state = line_of(tty);
    void* p = reinterpret_cast<void*>(arg);
    // These commands come before the TTYST_IO_ERROR test below, because a line without hardware
    // has to accept TIOCSSERIAL or TIOCSERCONFIG to be given some.
    switch (cmd) {
    case TIOCGSERIAL: {
        serial_info info;
        uart_get_info(state, &info);
        return copy_to_user(p, &info, sizeof(info)) ? -EFAULT : 0;
    }
    case TIOCSSERIAL: {
        serial_info info;
        // Taken outside the port mutex, here and for TIOCSERCONFIG; keep that order. It is held
        // for writing because uart_startup may replace the tty's c_cflag.
        down_write(&tty->termios_rwsem);
        int ret;
        if (copy_from_user(&info, p, sizeof(info))) {
            ret = -EFAULT;
        } else {
            mutex_guard guard(&state->port.mutex);
            ret = uart_set_info(tty, state, &info);
        }
        up_write(&tty->termios_rwsem);
        return ret;
    }
    case TIOCSERCONFIG: {
        down_write(&tty->termios_rwsem);
        int ret = uart_do_autoconfig(tty, state);
        up_write(&tty->termios_rwsem);
        return ret;
    }
    case TIOCSERGWILD:
    case TIOCSERSWILD:
        return 0;
    }
    if (test_bit(TTYST_IO_ERROR, &tty->flags)) return -EIO;
    // Handled before the port mutex is taken: it can sleep without limit, and a shutdown that
    // should end the sleep needs that mutex.
    if (cmd == TIOCMIWAIT) return uart_wait_modem_status(state, arg);
    mutex_guard guard(&state->port.mutex);
    uart_port* port = state->uart_port;
    // Tested again because the line may have gone down while this task waited for the mutex.
    if (!port || test_bit(TTYST_IO_ERROR, &tty->flags)) return -EIO;
    switch (cmd) {
    case TIOCSERGETLSR: {
        // tx_empty takes the port lock itself.
        unsigned result = port->ops->tx_empty(port) ? TIOCSER_TEMT : 0;
        {
            spin_irqsave_guard lock(&port->lock);
            // An idle transmitter is not enough. A pending x_char, or ring data that is free to
            // go, means more will follow. Data held back by ^S or CTS does not count, since it
            // will not move by itself.
            if (port->x_char || (!xmit_empty(&state->xmit) && !uart_tx_stopped(port, tty))) result &= ~TIOCSER_TEMT;
        }
        return put_user(result, static_cast<unsigned*>(p));
    }
    case TIOCGRS485: {
        rs485_settings rs485;
        {
            spin_irqsave_guard lock(&port->lock);
            rs485 = port->rs485;
        }
        return copy_to_user(p, &rs485, sizeof(rs485)) ? -EFAULT : 0;
    }
    case TIOCSRS485: {
        if (!port->rs485_config) return -ENOIOCTLCMD;
        rs485_settings rs485;
        // User memory is copied outside the spinlock, because the copy may fault and sleep. The
        // reply is read back from the port, so the caller sees the settings the driver kept.
        if (copy_from_user(&rs485, p, sizeof(rs485))) return -EFAULT;
        int err;
        {
            spin_irqsave_guard lock(&port->lock);
            err = port->rs485_config(port, &rs485);
            rs485 = port->rs485;
        }
        if (err) return err;
        return copy_to_user(p, &rs485, sizeof(rs485)) ? -EFAULT : 0;
    }
    }
    // -ENOIOCTLCMD tells the tty layer that the command was not recognised here.
    return port->ops->ioctl ? port->ops->ioctl(port, cmd, arg) : -ENOIOCTLCMD;
}

void uart_line_info(seq_file* m, serial_driver* drv, unsigned line) {
    uart_line_state* state = &drv->state[line];
    uart_port* port = state->uart_port;
    if (!port) return;
    bool mmio = port->iotype >= SERIAL_IO_MEM;
    const char* type = port->ops->type ? port->ops->type(port) : nullptr;
    seq_printf(m, "%d: uart:%s %s%08llX irq:%d", line, type ? type : "unknown", mmio ? "mmio:0x" : "port:",
               mmio ? static_cast<unsigned long long>(port->mapbase) : static_cast<unsigned long long>(port->iobase),
               port->irq);
    if (port->type == PORT_UNKNOWN || !capable(CAP_SYS_ADMIN)) {
        seq_putc(m, '\n');
        return;
    }
    unsigned status;
    {
        mutex_guard guard(&state->port.mutex);
        int pm = state->pm_state;
        // The UART is powered up for the register read and then returned to its former state. The
        // hook is called directly, so state->pm_state does not change; the mutex keeps an open or
        // a suspend from switching the power in between.
        if (pm != UART_PM_ON && port->ops->pm) port->ops->pm(port, UART_PM_ON, pm);
        {
            spin_irqsave_guard lock(&port->lock);
            status = port->ops->get_mctrl(port);
        }
        if (pm != UART_PM_ON && port->ops->pm) port->ops->pm(port, pm, UART_PM_ON);
    }
    const uart_counters& c = port->icount;
    seq_printf(m, " tx:%d rx:%d", c.tx, c.rx);
    if (c.frame) seq_printf(m, " fe:%d", c.frame);
    if (c.parity) seq_printf(m, " pe:%d", c.parity);
    if (c.brk) seq_printf(m, " brk:%d", c.brk);
    if (c.overrun) seq_printf(m, " oe:%d", c.overrun);
    char stat_buf[32] = "";
    // Each name brings its own '|', and the six together take 22 characters of the 32. The first
    // '|' later becomes the space after the previous field, so CTS and DSR give " CTS|DSR".
    auto add = [&](bool on, const char* s) {
        if (!on) return;
        size_t len = strlen(stat_buf);
        strlcpy(stat_buf + len, s, sizeof(stat_buf) - len - 1);
    };
    add(port->mctrl & TIOCM_RTS, "|RTS");
    add(status & TIOCM_CTS, "|CTS");
    add(port->mctrl & TIOCM_DTR, "|DTR");
    add(status & TIOCM_DSR, "|DSR");
    add(status & TIOCM_CAR, "|CD");
    add(status & TIOCM_RNG, "|RI");
    if (stat_buf[0]) stat_buf[0] = ' ';
    seq_puts(m, stat_buf);
    seq_putc(m, '\n');
}

int uart_proc_show(seq_file* m, tty_driver* driver) {
    auto* drv = static_cast<serial_driver*>(driver->private_state);
    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->nr; i++) uart_line_info(m, drv, i);
    return 0;
}

}  // namespace

// install has to run first, since the handlers that take a tty depend on the driver_priv it sets.
// put_char only queues, and flush_chars then starts the output.
const tty_ops uart_ops = {
    .install = uart_install,
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .get_icount = uart_get_icount,
    .proc_show = uart_proc_show,
};

tty_driver* uart_console_device(console* co, int* index) {
    // The console's data must point to its serial_driver. If it is null, the index is still filled
    // in, but the result is null.
    auto* drv = static_cast<serial_driver*>(co->data);
    *index = co->index;
    return drv ? drv->tty_driver : nullptr;
}
EXPORT_SYMBOL(uart_console_device);

int uart_register_driver(serial_driver* drv) {
    // A second registration would lose the table of lines already in use. The pointer is null
    // again after a failed registration and after uart_unregister_driver, so the driver can then
    // be registered anew.
    BUG_ON(drv->state);
    drv->state = static_cast<uart_line_state*>(kzalloc(sizeof(uart_line_state) * drv->nr, GFP_KERNEL));
    if (!drv->state) return -ENOMEM;
    tty_driver* normal = __tty_alloc_driver(drv->nr, drv->owner, TTYDF_REAL_RAW | TTYDF_OWN_DEVICES);
    // Whatever failed, the driver is told it got no lines: ENOMEM.
    if (IS_ERR(normal)) {
        kfree(drv->state);
        drv->state = nullptr;
        return -ENOMEM;
    }
    drv->tty_driver = normal;
    normal->title = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->first_minor = drv->minor;
    normal->type = TTYKIND_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->initial_termios = tty_std_termios;
    normal->initial_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->initial_termios.c_ispeed = normal->initial_termios.c_ospeed = 9600;
    // uart_install and uart_proc_show find drv through this field, so it is set before the driver
    // is registered.
    normal->private_state = drv;
    tty_set_operations(normal, &uart_ops);
    // The ports are initialised and linked before tty_register_driver, since the tty layer may use
    // them as soon as that succeeds.
    for (int i = 0; i < drv->nr; ++i) {
        uart_line_state* s = &drv->state[i];
        tty_port_init(&s->port);
        s->port.ops = &uart_port_ops;
        s->pm_state = UART_PM_UNDEFINED;
        tty_port_link_device(&s->port, normal, i);
    }
    // Everything built above is undone and both pointers are cleared. The caller gets -ENOMEM
    // whatever the actual error was.
    if (tty_register_driver(normal)) {
        for (int i = 0; i < drv->nr; ++i) tty_port_destroy(&drv->state[i].port);
        put_tty_driver(normal);
        drv->tty_driver = nullptr;
        kfree(drv->state);
        drv->state = nullptr;
        return -ENOMEM;
    }
    return 0;
}
EXPORT_SYMBOL(uart_register_driver);

void uart_unregister_driver(serial_driver* drv) {
    // The ports have to be removed first with uart_remove_one_port, because port->state points
    // into the table freed below.
    ignore_result(tty_unregister_driver(drv->tty_driver));
    put_tty_driver(drv->tty_driver);
    drv->tty_driver = nullptr;
    for (int i = 0; i < drv->nr; ++i) tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
}
EXPORT_SYMBOL(uart_unregister_driver);

int uart_match_port(const uart_port* a, const uart_port* b) {
    // Addresses compare only within one access type, since iobase and mapbase are separate fields.
    // Two SERIAL_IO_PORT ports at 0x3f8 match; the same number as iobase of one and mapbase of the
    // other does not. A type not listed below matches nothing.
    if (a->iotype != b->iotype) return 0;
    switch (a->iotype) {
    case SERIAL_IO_PORT:
        return a->iobase == b->iobase;
    case SERIAL_IO_HUB6:
        return a->iobase == b->iobase && a->hub6 == b->hub6;
    case SERIAL_IO_MEM:
    case SERIAL_IO_MEM32:
    case SERIAL_IO_AU:
    case SERIAL_IO_TSI:
    case SERIAL_IO_MEM32BE:
        return a->mapbase == b->mapbase;
    }
    return 0;
}
EXPORT_SYMBOL(uart_match_port);

namespace {

// The line's settings as read-only attributes of its tty device
// (/sys/class/tty/ttySN), each one value of the serial information record.
serial_info line_info(device* dev) {
    serial_info info;
    // The driver data is the line state that uart_add_one_port passed at registration.
    // uart_get_info takes the port mutex, so an attribute read can wait for an open or a suspend.
    uart_get_info(static_cast<uart_line_state*>(dev_get_drvdata(dev)), &info);
    return info;
}

// Makes a show function and an attribute with a null store function. UART_ATTR(irq, ...) gives
// uart_get_attr_irq and dev_attr_irq; a new attribute shows up in sysfs only once it is also
// listed in tty_dev_attrs.
#define UART_ATTR(name, fmt, expr)                                                   \
    long uart_get_attr_##name(device* dev, device_attr*, char* buf) {                \
        serial_info info = line_info(dev);                                           \
        return scnprintf(buf, PAGE_SIZE, fmt "\n", expr);                            \
    }                                                                                \
    device_attr dev_attr_##name = {{#name, 0440}, uart_get_attr_##name, nullptr};

// The values keep the units of the record, so close_delay and closing_wait are in hundredths of a
// second. uartclk is rebuilt as baud_base * 16 and thus shows the clock rounded down to a multiple
// of 16.
UART_ATTR(type, "%d", info.type)
UART_ATTR(line, "%d", info.line)
UART_ATTR(port, "0x%lX", static_cast<unsigned long>(info.port))
UART_ATTR(irq, "%d", info.irq)
UART_ATTR(flags, "0x%X", static_cast<unsigned>(info.flags))
UART_ATTR(xmit_fifo_size, "%d", info.xmit_fifo_size)
UART_ATTR(uartclk, "%d", info.baud_base * 16)
UART_ATTR(close_delay, "%d", info.close_delay)
UART_ATTR(closing_wait, "%d", info.closing_wait)
UART_ATTR(custom_divisor, "%d", info.custom_divisor)
UART_ATTR(io_type, "%d", info.io_type)
UART_ATTR(iomem_base, "0x%lX", static_cast<unsigned long>(info.iomem_base))
UART_ATTR(iomem_reg_shift, "%d", info.iomem_reg_shift)
#undef UART_ATTR

attribute* tty_dev_attrs[] = {
    &dev_attr_type.attr,         &dev_attr_line.attr,           &dev_attr_port.attr,
    &dev_attr_irq.attr,          &dev_attr_flags.attr,          &dev_attr_xmit_fifo_size.attr,
    &dev_attr_uartclk.attr,      &dev_attr_close_delay.attr,    &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,      &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr, nullptr,
};
// With a null name the files appear directly in the device's directory, not in a subdirectory.
const attribute_group tty_dev_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = tty_dev_attrs,
                                             .bin_attrs = nullptr};

}  // namespace

// Binds a port to its line, probes and announces its hardware, gives a waiting console another try
// and creates the tty node. UPORT_DEAD is cleared last. A line that already has a port is refused
// with -EINVAL.
int uart_add_one_port(serial_driver* drv, uart_port* port) {
    if (port->line >= static_cast<unsigned>(drv->nr)) return -EINVAL;
    uart_line_state* state = &drv->state[port->line];
    mutex_guard guard(&port_mutex);
    mutex_guard line_guard(&state->port.mutex);
    if (state->uart_port) return -EINVAL;
    state->uart_port = port;
    state->pm_state = UART_PM_UNDEFINED;
    // Has to be set before the lock decision below, because is_console_port reads it.
    port->cons = drv->cons;
    port->state = state;
    // A console already printing through this port keeps its lock.
    if (!is_console_port(port) || !(port->cons->flags & CONSOLE_F_ENABLED)) spin_lock_init(&port->lock);
    // A port without any address is neither probed nor announced, but still gets its tty node
    // further down.
    if (port->iobase || port->mapbase || port->membase) {
        int flags = (port->flags & ASYNC_AUTO_IRQ) ? 2 : 0;
        if (port->flags & UPORT_BOOT_AUTOCONF) {
            if (!(port->flags & UPORT_FIXED_TYPE)) {
                // Forgetting the type leaves the decision to the probe. With UPORT_FIXED_TYPE the
                // given type stays, and config_port is asked for the interrupt at most.
                port->type = PORT_UNKNOWN;
                flags |= 1;
            }
            port->ops->config_port(port, flags);
        }
        if (port->type != PORT_UNKNOWN) {
            char address[64];
            switch (port->iotype) {
            case SERIAL_IO_PORT: snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase); break;
            case SERIAL_IO_HUB6:
                snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
                break;
            case SERIAL_IO_MEM:
            case SERIAL_IO_MEM32:
            case SERIAL_IO_AU:
            case SERIAL_IO_TSI:
            case SERIAL_IO_MEM32BE:
                snprintf(address, sizeof(address), "MMIO 0x%llx", static_cast<unsigned long long>(port->mapbase));
                break;
            default: strlcpy(address, "*unknown*", sizeof(address)); break;
            }
            const char* type = port->ops->type ? port->ops->type(port) : nullptr;
            printk(KERN_INFO "%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n",
                   port->dev ? dev_name(port->dev) : "", port->dev ? ": " : "", drv->dev_name,
                   drv->tty_driver->number_base + static_cast<int>(port->line), address, port->irq,
                   port->uartclk / 16, type ? type : "unknown");
            // Every output but a DTR the console's set-up raised is dropped.
            uart_change_pm(state, UART_PM_ON);
            {
                spin_irqsave_guard lock(&port->lock);
                port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
            }
            // A console that found no hardware at boot is tried again.
            if (port->cons && !(port->cons->flags & CONSOLE_F_ENABLED)) register_console(port->cons);
            // Other lines sleep until uart_startup powers them; the console must be able to print
            // at once.
            if (!is_console_port(port)) uart_change_pm(state, UART_PM_OFF);
        }
    }
    // Every line gets its node, configured or not (TIOCSSERIAL may give it hardware),
    // with the driver's own attributes after the serial ones.
    if (!port->tty_dev) {
        kfree(port->tty_groups);
        // The list must end in a null pointer. With a driver group, the third, zeroed slot is the
        // end; without one, slot 1 receives the null attr_group and ends it. uart_remove_one_port
        // frees the array after the device has gone.
        port->tty_groups =
            static_cast<const attribute_group**>(kcalloc(port->attr_group ? 3 : 2, sizeof(attribute_group*), GFP_KERNEL));
        if (!port->tty_groups) return -ENOMEM;
        port->tty_groups[0] = &tty_dev_attr_group;
        port->tty_groups[1] = port->attr_group;
        // The device's data is the line's port (the state begins with it).
        device* d = tty_port_register_device_attr(&state->port, drv->tty_driver, port->line, port->dev, state,
                                                  port->tty_groups);
        // A missing node does not undo the attachment: the port can still serve as console, and
        // the suspend path tests tty_dev before using it.
        if (IS_ERR(d)) {
            dev_err(port->dev, "Cannot register tty device on line %d\n", port->line);
            port->tty_dev = nullptr;
        } else {
            port->tty_dev = d;
            device_set_wakeup_capable(d, true);
        }
    }
    // Matters for a port that was removed earlier: as long as the flag is set, uart_open fails
    // with -ENXIO.
    port->flags &= ~UPORT_DEAD;
    return 0;
}
EXPORT_SYMBOL(uart_add_one_port);

int uart_remove_one_port(serial_driver* drv, uart_port* port) {
    uart_line_state* state = &drv->state[port->line];
    if (state->uart_port != port)
        dev_alert(port->dev, "Removing wrong port: %p != %p\n", static_cast<void*>(state->uart_port),
                  static_cast<void*>(port));
    mutex_guard guard(&port_mutex);
    {
        // From here on opens of the line fail.
        mutex_guard line_guard(&state->port.mutex);
        if (!state->uart_port) return -EINVAL;
        // Set under the line's mutex, so a start-up in progress finishes first and later opens see
        // the flag. The mutex is released before the hang-up below, because uart_hangup takes it
        // too.
        port->flags |= UPORT_DEAD;
    }
    // The node goes first; users of the line see a hang-up.
    if (port->tty_dev) tty_unregister_device(drv->tty_driver, port->line);
    port->tty_dev = nullptr;
    // The reference keeps the tty alive through the hang-up and is dropped right after it.
    tty_struct* tty = tty_port_tty_get(&state->port);
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
    // The console goes before release_port, since it prints through the registers released there.
    if (is_console_port(port) && (port->cons->flags & CONSOLE_F_ENABLED))
        ignore_result(unregister_console(port->cons));
    if (port->type != PORT_UNKNOWN && port->ops->release_port) port->ops->release_port(port);
    kfree(port->tty_groups);
    port->tty_groups = nullptr;
    port->type = PORT_UNKNOWN;
    state->uart_port = nullptr;
    return 0;
}
EXPORT_SYMBOL(uart_remove_one_port);

int uart_suspend_port(serial_driver* drv, uart_port* port) {
    uart_line_state* state = &drv->state[port->line];
    tty_port* tport = &state->port;
    mutex_guard guard(&tport->mutex);
    // A line that may wake the system keeps running, its interrupt armed.
    if (port->tty_dev && device_may_wakeup(port->tty_dev)) {
        // irq_wake records that the request succeeded, so that uart_resume_port undoes it once,
        // and not at all if it was refused here.
        if (!irq_set_irq_wake(port->irq, 1)) port->irq_wake = 1;
        return 0;
    }
    // With console suspend turned off, messages must keep coming out during the suspend, so this
    // line is left running.
    if (!console_suspend_enabled && is_console_port(port)) return 0;
    port->suspended = 1;
    if (test_bit(TTY_PORT_INITIALIZED, &tport->flags)) {
        // SUSPENDED remembers that the line was in use, while the cleared INITIALIZED keeps
        // uart_set_termios off the sleeping hardware. uart_resume_port turns the one back into the
        // other.
        set_bit(TTY_PORT_SUSPENDED, &tport->flags);
        clear_bit(TTY_PORT_INITIALIZED, &tport->flags);
        {
            // The lines drop for the sleep; the settings stay for the resume.
            spin_irqsave_guard lock(&port->lock);
            // Saved and put back so that the wanted state of DTR and RTS survives whatever
            // set_mctrl does to the field; the resume raises the lines from it.
            unsigned mctrl = port->mctrl;
            port->ops->stop_tx(port);
            port->ops->set_mctrl(port, 0);
            port->mctrl = mctrl;
            port->ops->stop_rx(port);
        }
        bool empty = false;
        // Up to four looks, with 10 ms after each of the first three, so 30 ms at most. Output
        // still pending then is reported but does not stop the suspend.
        for (int poll = 0; poll < 4 && !(empty = port->ops->tx_empty(port)); ++poll)
            if (poll < 3) msleep(10);
        if (!empty)
            dev_err(port->dev, "%s%d: Unable to drain transmitter\n", drv->dev_name,
                    drv->tty_driver->number_base + static_cast<int>(port->line));
        port->ops->shutdown(port);
    }
    // Stopped before the power goes, so that no message is written to a UART that is off.
    if (is_console_port(port)) console_stop(port->cons);
    uart_change_pm(state, UART_PM_OFF);
    return 0;
}
EXPORT_SYMBOL(uart_suspend_port);

int uart_resume_port(serial_driver* drv, uart_port* port) {
    uart_line_state* state = &drv->state[port->line];
    tty_port* tport = &state->port;
    mutex_guard guard(&tport->mutex);
    // A clear suspended flag on a wake-up line means that uart_suspend_port left it running, so
    // only the wake setting has to be undone. A line that was really suspended goes through the
    // full resume, even if wake-up has been enabled since.
    if (!port->suspended && port->tty_dev && device_may_wakeup(port->tty_dev)) {
        if (port->irq_wake) {
            ignore_result(irq_set_irq_wake(port->irq, 0));
            port->irq_wake = 0;
        }
        return 0;
    }
    port->suspended = 0;
    tty_struct* tty = tty_port_tty_get(tport);
    // The console's line gets its settings back first, so that what it
    // prints on the way up comes out right.
    if (is_console_port(port)) {
        // cons->cflag holds the settings while the line is closed. uart_startup zeroes it when
        // handing them to the tty, so for an open line the tty's own settings are used.
        ktermios termios = {};
        termios.c_cflag = static_cast<tcflag_t>(port->cons->cflag);
        if (!port->cons->cflag && tty) termios = tty->termios;
        if (console_suspend_enabled) uart_change_pm(state, UART_PM_ON);
        port->ops->set_termios(port, &termios, nullptr);
        if (console_suspend_enabled) console_start(port->cons);
    }
    if (test_bit(TTY_PORT_SUSPENDED, &tport->flags)) {
        uart_change_pm(state, UART_PM_ON);
        {
            spin_irqsave_guard lock(&port->lock);
            // The lines stay low until the UART runs again; the cached value is kept for the
            // set_mctrl call after start-up.
            unsigned mctrl = port->mctrl;
            port->ops->set_mctrl(port, 0);
            port->mctrl = mctrl;
        }
        if (console_suspend_enabled || !is_console_port(port)) {
            // Start-up, speed, modem lines, output, in that order: the peer sees DTR and RTS once
            // the line runs at its proper rate, and ring data kept over the sleep is not sent at a
            // wrong one.
            if (port->ops->startup(port) == 0) {
                if (tty) uart_change_speed(tty, state, nullptr);
                {
                    spin_irqsave_guard lock(&port->lock);
                    port->ops->set_mctrl(port, port->mctrl);
                    port->ops->start_tx(port);
                }
                set_bit(TTY_PORT_INITIALIZED, &tport->flags);
            } else if (tty) {
                // The line is down: its I/O is refused until it is opened again.
                set_bit(TTYST_IO_ERROR, &tty->flags);
            }
        }
        clear_bit(TTY_PORT_SUSPENDED, &tport->flags);
    }
    tty_kref_put(tty);
    return 0;
}
EXPORT_SYMBOL(uart_resume_port);

void uart_insert_char(uart_port* port, unsigned status, unsigned overrun, unsigned ch, char flag) {
    tty_port* tport = &port->state->port;
    auto push = [&](u8 c, char fl) {
        // A character that finds no room in the flip buffer is lost and counted in buf_overrun.
        if (!tty_insert_flip_char(tport, c, fl)) port->icount.buf_overrun++;
    };
    // An ignored condition drops the character, but an overrun alone does not, since the received
    // character is still good. A parity error in ignore_status_mask pushes nothing; a lone overrun
    // that is not ignored pushes the character and then a 0 marked TTY_OVERRUN.
    if ((status & port->ignore_status_mask & ~overrun) == 0) push(static_cast<u8>(ch), flag);
    // The overrun's lost character is reported after the one that was kept.
    if (status & ~port->ignore_status_mask & overrun) push(0, TTY_OVERRUN);
}
EXPORT_SYMBOL(uart_insert_char);

void uart_handle_cts_change(uart_port* port, unsigned level) {
    // Counted even with flow control off, because uart_wait_modem_status detects changes by this
    // counter.
    port->icount.cts++;
    if ((port->status & (USTAT_CTS_ENABLE | USTAT_AUTOCTS)) != USTAT_CTS_ENABLE) return;
    // hw_stopped makes repeated reports of the same level harmless. CTS falling takes it from 0 to
    // 1 and stops output; CTS rising takes it back to 0, restarts output and wakes writers. The
    // caller holds the port lock, which uart_write_wakeup expects.
    if (port->hw_stopped) {
        if (level) {
            port->hw_stopped = 0;
            port->ops->start_tx(port);
            uart_write_wakeup(port);
        }
    } else if (!level) {
        port->hw_stopped = 1;
        port->ops->stop_tx(port);
    }
}
EXPORT_SYMBOL(uart_handle_cts_change);

void uart_handle_dcd_change(uart_port* port, unsigned level) {
    tty_port* tport = &port->state->port;
    tty_struct* tty = tport->itty;
    if (tty) {
        // The reference keeps the line discipline in place during its callback.
        tty_ldisc* ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->dcd_change) ld->ops->dcd_change(tty, level);
            tty_ldisc_deref(ld);
        }
    }
    port->icount.dcd++;
    if (!(port->status & USTAT_DCD_ENABLE)) return;
    // A rising carrier releases openers waiting in tty_port_block_til_ready, and a lost one hangs
    // up the tty. With CLOCAL the status bit is clear and neither happens.
    if (level)
        wake_up_interruptible(&tport->open_wait);
    else if (tty)
        tty_hangup(tty);
}
EXPORT_SYMBOL(uart_handle_dcd_change);

void uart_write_wakeup(uart_port* port) {
    // Called with the port lock held, from the interrupt: the open tty is
    // reached without a reference (release waits for the port's users).
    BUG_ON(!port->state);
    tty_struct* tty = port->state->port.itty;
    if (tty) tty_wakeup(tty);
}
EXPORT_SYMBOL(uart_write_wakeup);

// The rate a line's settings ask for, within min..max: 38400 stands for
// the port's alternative speed on the first try; a rate out of range is
// replaced by the old settings' rate, or by one just inside the range, and
// written back so that the settings show what the line runs at.
unsigned uart_get_baud_rate(uart_port* port, ktermios* termios, const ktermios* old, unsigned min, unsigned max) {
    unsigned altbaud;
    switch (port->flags & ASYNC_SPD_MASK) {
    case ASYNC_SPD_HI: altbaud = 57600; break;
    case ASYNC_SPD_VHI: altbaud = 115200; break;
    case ASYNC_SPD_SHI: altbaud = 230400; break;
    case ASYNC_SPD_WARP: altbaud = 460800; break;
    default: altbaud = 38400; break;
    }
    bool hung_up = false;
    // The first pass tries the requested rate, the second whatever replaced it. The alternative
    // speed applies to the first pass alone: with ASYNC_SPD_VHI a request for 38400 means 115200,
    // but a substituted 38400 is taken literally.
    for (int tries = 0; tries < 2; tries++) {
        unsigned baud = tty_termios_baud_rate(termios);
        if (tries == 0 && baud == 38400) baud = altbaud;
        // B0 means hang up: keep the line running at a safe speed meanwhile.
        if (baud == 0) {
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max) return baud;
        termios->c_cflag &= ~CBAUD;
        if (old) {
            ktermios copy = *old;
            baud = tty_termios_baud_rate(&copy);
            if (!hung_up) tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }
        if (!hung_up) {
            // With no old settings, a range of 50 to 115200 and a request for 230400, near is
            // 115199, which the next pass reads back from the settings. A hung-up line skips this,
            // so its settings stay at B0.
            const unsigned near = baud <= min ? min + 1 : max - 1;
            tty_termios_encode_baud_rate(termios, near, near);
        }
    }
    WARN_ON_AT(true, "drivers/tty/serial/serial_core", 400);
    return 0;
}
EXPORT_SYMBOL(uart_get_baud_rate);

// 38400 with the custom speed flag runs at the port's own divisor.
unsigned uart_get_divisor(uart_port* port, unsigned baud) {
    if (baud == 38400 && (port->flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST) return port->custom_divisor;
    // Adding half the denominator rounds to the nearest divisor. A clock of 1843200 at 40000 baud
    // gives (1843200 + 320000) / 640000 = 3, where plain division would give 2. baud must not be
    // 0.
    return (port->uartclk + 8 * baud) / (16 * baud);
}
EXPORT_SYMBOL(uart_get_divisor);

void uart_update_timeout(uart_port* port, unsigned cflag, unsigned baud) {
    unsigned bits;
    // Counts the start bit and one stop bit with the data bits, so 8 data bits make 10. A second
    // stop bit and parity add one each.
    switch (cflag & CSIZE) {
    case CS5: bits = 7; break;
    case CS6: bits = 8; break;
    case CS7: bits = 9; break;
    default: bits = 10; break;
    }
    if (cflag & CSTOPB) bits++;
    if (cflag & PARENB) bits++;
    bits *= port->fifosize;
    // The time to send a full FIFO plus a margin of 20 ms, in jiffies. With HZ at 1000, 16
    // characters of 10 bits at 9600 baud give 160000 / 9600 = 16, plus 20, so 36. baud must not be
    // 0.
    port->timeout = (HZ * bits) / baud + HZ / 50;
}
EXPORT_SYMBOL(uart_update_timeout);

void uart_console_write(uart_port* port, const char* s, unsigned count, void (*putchar)(uart_port*, int)) {
    // count ends the loop, not a terminating zero. A newline is sent as carriage return and
    // newline, so "ok\n" with a count of 3 makes four putchar calls.
    for (unsigned i = 0; i < count; ++i, ++s) {
        if (*s == '\n') putchar(port, '\r');
        putchar(port, *s);
    }
}
EXPORT_SYMBOL(uart_console_write);

// "115200n8r": speed, then parity, data bits and flow letters, each only if
// present; what is absent stays as the caller set it.
void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow) {
    const char* s = options;
    *baud = static_cast<int>(simple_strtoul(s, const_cast<char**>(&s), 10));
    // In "115200n8r" the number ends at 'n', which becomes the parity; '8' - '0' gives 8 bits and
    // 'r' is the flow. In "9600" nothing follows the number, so the other three keep the caller's
    // values.
    if (*s) *parity = *s++;
    if (*s) *bits = *s++ - '0';
    if (*s) *flow = *s;
}
EXPORT_SYMBOL(uart_parse_options);

int uart_set_options(uart_port* port, console* co, int baud, int parity, int bits, int flow) {
    static constexpr struct {
        int rate;
        tcflag_t code;
    } baud_rates[] = {{921600, B921600}, {460800, B460800}, {230400, B230400}, {115200, B115200},
                      {57600, B57600},   {38400, B38400},   {19200, B19200},   {9600, B9600},
                      {4800, B4800},     {2400, B2400},     {1200, B1200}};
    // A console set up before its port was added has a fresh lock; one
    // already printing through the port keeps its own.
    if (!co || !(co->flags & CONSOLE_F_ENABLED) || static_cast<unsigned>(co->index) != port->line)
        spin_lock_init(&port->lock);
    // Both are static and shared between calls, so they are cleared each time and two calls must
    // not overlap.
    static ktermios termios, dummy;
    memset(&termios, 0, sizeof(termios));
    memset(&dummy, 0, sizeof(dummy));
    // The table runs from fast to slow and the first rate not above the request wins, so 100000
    // gives 57600. Below 1200 no row fits and B38400 stays.
    termios.c_cflag = CREAD | HUPCL | CLOCAL | B38400;
    for (const auto& row : baud_rates)
        if (row.rate <= baud) {
            termios.c_cflag = CREAD | HUPCL | CLOCAL | row.code;
            break;
        }
    termios.c_cflag |= bits == 7 ? CS7 : CS8;
    if (parity == 'o' || parity == 'O') termios.c_cflag |= PARENB | PARODD;
    if (parity == 'e' || parity == 'E') termios.c_cflag |= PARENB;
    if (flow == 'r') termios.c_cflag |= CRTSCTS;
    // A peer that waits for DTR sees it even without flow control.
    port->mctrl |= TIOCM_DTR;
    port->ops->set_termios(port, &termios, &dummy);
    // Kept for uart_startup, which passes these settings to the tty that opens the console's line.
    if (co) co->cflag = termios.c_cflag;
    return 0;
}
EXPORT_SYMBOL(uart_set_options);

// The console's port, or the first with hardware; with none, the index
// is the count and there is no port (not one past the table).
uart_port* uart_get_console(uart_port* ports, int nr, console* co) {
    int idx = co->index;
    // An I/O base or a mapped address counts as hardware. A mapbase alone does not, as it has not
    // been mapped for access yet.
    auto has_hardware = [&](int i) { return ports[i].iobase || ports[i].membase; };
    if (idx < 0 || idx >= nr || !has_hardware(idx)) {
        for (idx = 0; idx < nr; idx++)
            if (has_hardware(idx)) break;
    }
    co->index = static_cast<short>(idx);
    return idx < nr ? ports + idx : nullptr;
}
EXPORT_SYMBOL(uart_get_console);
