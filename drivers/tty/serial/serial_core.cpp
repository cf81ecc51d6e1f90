// The serial core: lines of a UART driver, their transmit rings and
// receive hand-over, and the helpers UART drivers share (baud rates,
// divisors, character insertion, console output).
#include <ulvek/bug.h>
#include <ulvek/console.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/serial_core.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constinit DEFINE_MUTEX(port_mutex);  // guards: attaching and detaching ports

constexpr unsigned WAKEUP_CHARS = 256;

// Speeds by code: 0-15, then the extended codes 0x1001-0x100f.
constexpr speed_t baud_table[] = {0,      50,     75,     110,    134,     150,     200,     300,
                                  600,    1200,   1800,   2400,   4800,    9600,    19200,   38400,
                                  57600,  115200, 230400, 460800, 500000,  576000,  921600,  1000000,
                                  1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr unsigned n_baud_table = ARRAY_SIZE(baud_table);
constexpr tcflag_t baud_code(unsigned i) { return i < 16 ? i : CBAUDEX + (i - 15); }

speed_t speed_of_code(ktermios* t, tcflag_t code, tcflag_t exbit_to_clear) {
    if (code & CBAUDEX) {
        unsigned i = code & ~CBAUDEX;
        if (i < 1 || i + 15 >= n_baud_table) {
            t->c_cflag &= ~exbit_to_clear;
            return 0;
        }
        return baud_table[i + 15];
    }
    return baud_table[code];
}

void flush_to_ldisc(work_item* work) {
    uart_line_state* state = container_of(work, uart_line_state, flip_work);
    u8 chars[64];
    char flags[64];
    for (;;) {
        unsigned n = 0;
        {
            spin_irqsave_guard guard(&state->flip_lock);
            flip_ring* f = &state->flip;
            while (n < sizeof(chars) && f->tail != f->head) {
                unsigned at = f->tail++ % FLIP_SIZE;
                chars[n] = f->chars[at];
                flags[n++] = f->flags[at];
            }
        }
        if (!n) return;
        if (state->tty && state->tty->disc_data) n_tty_receive_buf(state->tty, chars, flags, n);
    }
}

uart_line_state* line_of(tty_struct* tty) { return static_cast<uart_line_state*>(tty->driver_data); }

void uart_stop(tty_struct* tty) {
    uart_port* port = line_of(tty)->uart_port;
    spin_irqsave_guard guard(&port->lock);
    port->ops->stop_tx(port);
}

void uart_start(tty_struct* tty) {
    uart_port* port = line_of(tty)->uart_port;
    spin_irqsave_guard guard(&port->lock);
    if (!xmit_empty(&port->state->xmit)) port->ops->start_tx(port);
}

void uart_flush_buffer(tty_struct* tty) {
    uart_line_state* state = line_of(tty);
    spin_irqsave_guard guard(&state->uart_port->lock);
    state->xmit.head = state->xmit.tail = 0;
}

}  // namespace

const tty_operations uart_tty_ops = {
    .write = uart_write,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .stop = uart_stop,
    .start = uart_start,
    .flush_buffer = uart_flush_buffer,
};

speed_t tty_termios_baud_rate(ktermios* t) {
    tcflag_t cbaud = t->c_cflag & CBAUD;
    if (cbaud == BOTHER) return t->c_ospeed;
    return speed_of_code(t, cbaud, CBAUDEX);
}

void tty_termios_encode_baud_rate(ktermios* t, speed_t ibaud, speed_t obaud) {
    if (obaud == 0) ibaud = 0;
    t->c_ispeed = ibaud;
    t->c_ospeed = obaud;
    speed_t oclose = obaud / 50, iclose = ibaud / 50;
    if ((t->c_cflag & CBAUD) == BOTHER) oclose = 0;
    if (((t->c_cflag >> IBSHIFT) & CBAUD) == BOTHER) iclose = 0;
    bool ibinput = (t->c_cflag >> IBSHIFT) & CBAUD;
    t->c_cflag &= ~(CBAUD | CIBAUD);
    int ofound = -1, ifound = -1;
    for (unsigned i = 0; i < n_baud_table; ++i) {
        if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
            t->c_cflag |= baud_code(i);
            ofound = i;
        }
        if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
            if (ofound == static_cast<int>(i) && !ibinput) {
                ifound = i;
            } else {
                ifound = i;
                t->c_cflag |= baud_code(i) << IBSHIFT;
            }
        }
    }
    if (ofound == -1) t->c_cflag |= BOTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput)) t->c_cflag |= BOTHER << IBSHIFT;
}

int uart_register_driver(serial_driver* drv) {
    BUG_ON(drv->state);
    drv->state = static_cast<uart_line_state*>(kzalloc(sizeof(uart_line_state) * drv->nr, gfp_kernel));
    if (!drv->state) return -ENOMEM;
    for (int i = 0; i < drv->nr; ++i) {
        uart_line_state* s = &drv->state[i];
        spin_lock_init(&s->flip_lock);
        INIT_WORK(&s->flip_work, flush_to_ldisc);
        s->pm_state = UART_PM_UNDEFINED;
    }
    return 0;
}

void uart_unregister_driver(serial_driver* drv) {
    kfree(drv->state);
    drv->state = nullptr;
}

int uart_match_port(const uart_port* a, const uart_port* b) {
    if (a->iotype != b->iotype) return 0;
    switch (a->iotype) {
    case SERIAL_IO_PORT:
        return a->iobase == b->iobase;
    case SERIAL_IO_HUB6:
        return a->iobase == b->iobase;
    case SERIAL_IO_MEM:
    case SERIAL_IO_MEM32:
    case SERIAL_IO_AU:
    case SERIAL_IO_TSI:
    case SERIAL_IO_MEM32BE:
        return a->mapbase == b->mapbase;
    }
    return 0;
}

int uart_add_one_port(serial_driver* drv, uart_port* port) {
    if (port->line >= static_cast<unsigned>(drv->nr)) return -EINVAL;
    uart_line_state* state = &drv->state[port->line];
    mutex_guard guard(&port_mutex);
    if (state->uart_port) return -EINVAL;
    state->uart_port = port;
    state->pm_state = UART_PM_UNDEFINED;
    port->cons = drv->cons;
    port->state = state;
    spin_lock_init(&port->lock);
    if (port->iobase || port->mapbase || port->membase) {
        if (port->flags & UPORT_BOOT_AUTOCONF) {
            int flags = 0;
            if (!(port->flags & UPORT_FIXED_TYPE)) {
                port->type = PORT_UNKNOWN;
                flags |= 1;
            }
            port->ops->config_port(port, flags);
        }
        if (port->type != PORT_UNKNOWN) {
            char address[64];
            if (port->iotype == SERIAL_IO_PORT || port->iotype == SERIAL_IO_HUB6)
                snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
            else
                snprintf(address, sizeof(address), "MMIO 0x%llx", static_cast<unsigned long long>(port->mapbase));
            const char* type = port->ops->type ? port->ops->type(port) : nullptr;
            printk(KERN_INFO "%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n",
                   port->dev ? dev_name(port->dev) : "", port->dev ? ": " : "", drv->dev_name, port->line, address,
                   port->irq, port->uartclk / 16, type ? type : "unknown");
            if (port->cons && !(port->cons->flags & CON_ENABLED)) register_console(port->cons);
        }
    }
    // Every line gets its node, configured or not (TIOCSSERIAL may give it hardware).
    if (tty_class && !port->tty_dev) {
        device* d = device_create(tty_class, port->dev, MKDEV(drv->major, drv->minor + port->line), nullptr,
                                  "%s%d", drv->dev_name, port->line);
        port->tty_dev = IS_ERR(d) ? nullptr : d;
    }
    port->flags &= ~UPORT_DEAD;
    return 0;
}

int uart_remove_one_port(serial_driver* drv, uart_port* port) {
    uart_line_state* state = &drv->state[port->line];
    mutex_guard guard(&port_mutex);
    if (state->uart_port != port) return -EINVAL;
    port->flags |= UPORT_DEAD;
    if (port->type != PORT_UNKNOWN && port->ops->release_port) port->ops->release_port(port);
    port->type = PORT_UNKNOWN;
    if (port->tty_dev) device_unregister(port->tty_dev);
    port->tty_dev = nullptr;
    state->uart_port = nullptr;
    return 0;
}

int uart_line_open(serial_driver* drv, unsigned line, tty_struct* tty) {
    if (line >= static_cast<unsigned>(drv->nr)) return -ENODEV;
    uart_line_state* state = &drv->state[line];
    uart_port* port = state->uart_port;
    if (!port || (port->flags & UPORT_DEAD)) return -ENXIO;
    if (port->type == PORT_UNKNOWN) return -EIO;
    tty->driver_data = state;
    tty->ops = &uart_tty_ops;
    if (state->count++) {
        state->tty = tty;
        return 0;
    }
    if (!state->xmit.buf) {
        state->xmit.buf = reinterpret_cast<u8*>(get_zeroed_page(gfp_kernel));
        if (!state->xmit.buf) {
            state->count--;
            return -ENOMEM;
        }
    }
    state->xmit.head = state->xmit.tail = 0;
    state->flip.head = state->flip.tail = 0;
    int err = port->ops->startup(port);
    if (err) {
        state->count--;
        return err;
    }
    port->ops->set_termios(port, &tty->termios, nullptr);
    {
        spin_irqsave_guard guard(&port->lock);
        port->ops->set_mctrl(port, port->mctrl | TIOCM_DTR | TIOCM_RTS);
    }
    state->tty = tty;
    return 0;
}

void uart_line_close(serial_driver* drv, unsigned line) {
    uart_line_state* state = &drv->state[line];
    if (!state->count || --state->count) return;
    uart_port* port = state->uart_port;
    port->ops->shutdown(port);
    cancel_work_sync(&state->flip_work);
    state->tty = nullptr;
}

int uart_write(tty_struct* tty, const u8* buf, int count) {
    uart_line_state* state = line_of(tty);
    uart_port* port = state->uart_port;
    if (!port || !state->xmit.buf) return 0;
    spin_irqsave_guard guard(&port->lock);
    int done = 0;
    while (done < count) {
        unsigned space = xmit_space(&state->xmit);
        if (!space) break;
        unsigned to_end = UART_XMIT_SIZE - state->xmit.head;
        unsigned n = min(min(space, to_end), static_cast<unsigned>(count - done));
        memcpy(state->xmit.buf + state->xmit.head, buf + done, n);
        state->xmit.head = (state->xmit.head + n) & (UART_XMIT_SIZE - 1);
        done += n;
    }
    if (!tty->stopped) port->ops->start_tx(port);
    return done;
}

int uart_write_room(tty_struct* tty) {
    uart_line_state* state = line_of(tty);
    spin_irqsave_guard guard(&state->uart_port->lock);
    return xmit_space(&state->xmit);
}

int uart_chars_in_buffer(tty_struct* tty) {
    uart_line_state* state = line_of(tty);
    spin_irqsave_guard guard(&state->uart_port->lock);
    return xmit_pending(&state->xmit);
}

void uart_insert_char(uart_port* port, unsigned status, unsigned overrun, unsigned ch, char flag) {
    uart_line_state* state = port->state;
    spin_guard guard(&state->flip_lock);
    flip_ring* f = &state->flip;
    auto push = [&](u8 c, char fl) {
        if (f->head - f->tail >= FLIP_SIZE) {
            port->icount.buf_overrun++;
            return;
        }
        unsigned at = f->head++ % FLIP_SIZE;
        f->chars[at] = c;
        f->flags[at] = fl;
    };
    if ((status & port->ignore_status_mask & ~overrun) == 0) push(static_cast<u8>(ch), flag);
    // The overrun's lost character is reported after the one that was kept.
    if (status & ~port->ignore_status_mask & overrun) push(0, TTY_OVERRUN);
}

void tty_flip_buffer_push(uart_port* port) { schedule_work(&port->state->flip_work); }

void uart_write_wakeup(uart_port* port) {
    tty_struct* tty = port->state ? port->state->tty : nullptr;
    if (tty) wake_up_interruptible(&tty->write_wait);
}

unsigned uart_get_baud_rate(uart_port*, ktermios* termios, const ktermios* old, unsigned min, unsigned max) {
    unsigned baud = tty_termios_baud_rate(termios);
    // B0 means hang up: keep the line running at a safe speed meanwhile.
    if (baud == 0) baud = 9600;
    if (baud >= min && baud <= max) return baud;
    if (old) {
        ktermios o = *old;
        unsigned ob = tty_termios_baud_rate(&o);
        if (ob >= min && ob <= max) {
            tty_termios_encode_baud_rate(termios, ob, ob);
            return ob;
        }
    }
    unsigned fallback = 9600 >= min && 9600 <= max ? 9600 : baud < min ? min : max;
    tty_termios_encode_baud_rate(termios, fallback, fallback);
    return fallback;
}

unsigned uart_get_divisor(uart_port* port, unsigned baud) {
    return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_update_timeout(uart_port* port, unsigned cflag, unsigned baud) {
    unsigned bits;
    switch (cflag & CSIZE) {
    case CS5: bits = 7; break;
    case CS6: bits = 8; break;
    case CS7: bits = 9; break;
    default: bits = 10; break;
    }
    if (cflag & CSTOPB) bits++;
    if (cflag & PARENB) bits++;
    bits *= port->fifosize;
    port->timeout = (HZ * bits) / baud + HZ / 50;
}

void uart_console_write(uart_port* port, const char* s, unsigned count, void (*putchar)(uart_port*, int)) {
    for (unsigned i = 0; i < count; ++i, ++s) {
        if (*s == '\n') putchar(port, '\r');
        putchar(port, *s);
    }
}
