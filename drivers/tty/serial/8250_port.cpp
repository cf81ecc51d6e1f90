// 8250/16550 ports: register access, start-up and shut-down, line
// settings, and the interrupt service that moves bytes both ways.
#include <asm/io.h>
#include <asm/barrier.h>
#include <asm/delay.h>
#include <asm/ioremap.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/ioport.h>
#include <ulvek/irq.h>
#include <ulvek/kernel.h>

#include "8250.h"

namespace {

// Indexed by type. Receive-trigger sizes are for FCR trigger fields 0x00,
// 0x40, 0x80 and 0xc0 (none: the trigger cannot be chosen).
constexpr serial8250_config uart_config[] = {
    /*  0 */ {"unknown", 1, 1, 0x00, {}, 0},
    /*  1 */ {"8250", 1, 1, 0x00, {}, 0},
    /*  2 */ {"16450", 1, 1, 0x00, {}, 0},
    /*  3 */ {"16550", 1, 1, 0x00, {}, 0},
    /*  4 */ {"16550A", 16, 16, 0x81, {1, 4, 8, 14}, SCAP_FIFO},
    /*  5 */ {"Cirrus", 1, 1, 0x00, {}, 0},
    /*  6 */ {"ST16650", 1, 1, 0x00, {}, SCAP_FIFO | SCAP_EFR | SCAP_SLEEP},
    /*  7 */ {"ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, SCAP_FIFO | SCAP_EFR | SCAP_SLEEP},
    /*  8 */ {"TI16750", 64, 64, 0xa1, {1, 16, 32, 56}, SCAP_FIFO | SCAP_SLEEP | SCAP_AFE},
    /*  9 */ {"Startech", 1, 1, 0x00, {}, 0},
    /* 10 */ {"16C950/954", 128, 128, 0x81, {}, SCAP_FIFO | SCAP_SLEEP},
    /* 11 */ {"ST16654", 64, 32, 0x61, {8, 16, 56, 60}, SCAP_FIFO | SCAP_EFR | SCAP_SLEEP},
    /* 12 */ {"XR16850", 128, 128, 0x81, {}, SCAP_FIFO | SCAP_EFR | SCAP_SLEEP},
    /* 13 */ {"RSA", 2048, 2048, 0xc1, {}, SCAP_FIFO},
    /* 14 */ {"NS16550A", 16, 16, 0x81, {}, SCAP_FIFO | SCAP_NATSEMI},
    /* 15 */ {"XScale", 32, 32, 0x81, {}, SCAP_FIFO | SCAP_UUE | SCAP_RTOIE},
    /* 16 */ {nullptr, 0, 0, 0x00, {}, 0},
    /* 17 */ {"OCTEON", 64, 64, 0x81, {}, SCAP_FIFO},
    /* 18 */ {"AR7", 16, 16, 0x01, {}, SCAP_FIFO | SCAP_AFE},
    /* 19 */ {"U6_16550A", 64, 64, 0x81, {}, SCAP_FIFO | SCAP_AFE},
    /* 20 */ {"Tegra", 32, 8, 0x51, {1, 4, 8, 14}, SCAP_FIFO | SCAP_RTOIE},
    /* 21 */ {"XR17D15X", 64, 64, 0x81, {}, SCAP_FIFO | SCAP_EFR | SCAP_SLEEP | SCAP_AFE},
    /* 22 */ {"LPC3220", 64, 32, 0x09, {}, SCAP_FIFO},
    /* 23 */ {"CIR port", 0, 0, 0x00, {}, 0},
    /* 24 */ {"XR17V35X", 256, 256, 0xf1, {}, SCAP_FIFO | SCAP_EFR | SCAP_SLEEP | SCAP_AFE},
    /* 25 */ {"TruManage", 1, 1024, 0x00, {}, SCAP_HFIFO},
    /* 26 */ {"Altera 16550 FIFO32", 32, 32, 0x81, {}, SCAP_FIFO | SCAP_AFE},
    /* 27 */ {"Altera 16550 FIFO64", 64, 64, 0x81, {}, SCAP_FIFO | SCAP_AFE},
    /* 28 */ {"Altera 16550 FIFO128", 128, 128, 0x81, {}, SCAP_FIFO | SCAP_AFE},
    /* 29 */ {nullptr, 0, 0, 0x00, {}, 0},
    /* 30 */ {"16550A_FSL64", 64, 63, 0xa1, {}, SCAP_FIFO},
};
static_assert(ARRAY_SIZE(uart_config) == PORT_MAX_8250 + 1);

constexpr unsigned WAKEUP_CHARS = 256;
constexpr int RX_BUDGET = 256;  // characters per interrupt before the others get a turn

unsigned mem32_in(uart_port* p, int offset) { return readl(p->membase + (offset << p->regshift)) & 0xff; }
void mem32_out(uart_port* p, int offset, int value) {
    writel(static_cast<u32>(value), p->membase + (offset << p->regshift));
    wmb();
}
unsigned mem_in(uart_port* p, int offset) { return readb(p->membase + (offset << p->regshift)); }
void mem_out(uart_port* p, int offset, int value) { writeb(static_cast<u8>(value), p->membase + (offset << p->regshift)); }

void set_io_from_upio(uart_port* p) {
    serial8250_port* up = up_to_u8250p(p);
    if (p->iotype == SERIAL_IO_MEM32) {
        p->serial_in = mem32_in;
        p->serial_out = mem32_out;
    } else {
        p->serial_in = mem_in;
        p->serial_out = mem_out;
    }
    up->cur_iotype = p->iotype;
}

unsigned serial_in(serial8250_port* up, int offset) { return up->port.serial_in(&up->port, offset); }
void serial_out(serial8250_port* up, int offset, int value) { up->port.serial_out(&up->port, offset, value); }

void clear_fifos(serial8250_port* up) {
    if (up->capabilities & SCAP_FIFO) {
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(up, UART_FCR, 0);
    }
}

irqreturn_t serial8250_interrupt(int, void* cookie) {
    uart_port* port = static_cast<uart_port*>(cookie);
    int handled = 0;
    // A level line stays up while any cause remains: service until quiet.
    for (int pass = 0; pass < 8; ++pass) {
        unsigned iir = port->serial_in(port, UART_IIR);
        if (!serial8250_handle_irq(port, iir)) break;
        handled = 1;
    }
    return handled ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

unsigned rx_chars(serial8250_port* up, unsigned lsr) {
    uart_port* port = &up->port;
    int budget = RX_BUDGET;
    do {
        unsigned ch = (lsr & UART_LSR_DR) ? serial_in(up, UART_RX) : 0;
        char flag = TTY_NORMAL;
        port->icount.rx++;
        lsr |= up->lsr_saved_flags;
        up->lsr_saved_flags = 0;
        if (lsr & UART_LSR_BRK_ERROR_BITS) {
            if (lsr & UART_LSR_BI) {
                lsr &= ~(UART_LSR_FE | UART_LSR_PE);
                port->icount.brk++;
                // A break is the secure attention key where the port asks for it.
                if (port->flags & ASYNC_SAK) do_SAK(port->state->port.tty);
            } else if (lsr & UART_LSR_PE) {
                port->icount.parity++;
            } else if (lsr & UART_LSR_FE) {
                port->icount.frame++;
            }
            if (lsr & UART_LSR_OE) port->icount.overrun++;
            lsr &= port->read_status_mask;
            if (lsr & UART_LSR_BI)
                flag = TTY_BREAK;
            else if (lsr & UART_LSR_PE)
                flag = TTY_PARITY;
            else if (lsr & UART_LSR_FE)
                flag = TTY_FRAME;
        }
        uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
        lsr = serial_in(up, UART_LSR);
    } while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && --budget > 0);
    tty_flip_buffer_push(&port->state->port);
    return lsr;
}

void stop_tx_locked(serial8250_port* up) {
    if (up->ier & UART_IER_THRI) {
        up->ier &= ~UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
    }
}

void tx_chars(serial8250_port* up) {
    uart_port* port = &up->port;
    xmit_ring* xmit = &port->state->xmit;
    if (port->x_char) {
        serial_out(up, UART_TX, port->x_char);
        port->icount.tx++;
        port->x_char = 0;
        return;
    }
    tty_struct* tty = port->state->port.itty;
    if (xmit_empty(xmit) || !xmit->buf || (tty && tty->stopped) || port->hw_stopped) {
        stop_tx_locked(up);
        return;
    }
    unsigned count = up->tx_loadsz;
    do {
        serial_out(up, UART_TX, xmit->buf[xmit->tail]);
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
    } while (!xmit_empty(xmit) && --count > 0);
    if (xmit_pending(xmit) < WAKEUP_CHARS) uart_write_wakeup(port);
    if (xmit_empty(xmit)) stop_tx_locked(up);
}

// Modem-status changes (CTS, carrier, ring, DSR) reach the serial core
// while modem-status interrupts are on. Caller holds the port lock.
unsigned modem_status(serial8250_port* up) {
    uart_port* port = &up->port;
    unsigned status = serial_in(up, UART_MSR) | up->msr_saved_flags;
    up->msr_saved_flags = 0;
    if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
        if (status & UART_MSR_TERI) port->icount.rng++;
        if (status & UART_MSR_DDSR) port->icount.dsr++;
        if (status & UART_MSR_DDCD) uart_handle_dcd_change(port, status & UART_MSR_DCD);
        if (status & UART_MSR_DCTS) uart_handle_cts_change(port, status & UART_MSR_CTS);
        wake_up_interruptible(&port->state->port.delta_msr_wait);
    }
    return status;
}

unsigned p8250_tx_empty(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    spin_irqsave_guard guard(&port->lock);
    unsigned lsr = serial_in(up, UART_LSR);
    up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
    return (lsr & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY ? 1 : 0;
}

void p8250_set_mctrl(uart_port* port, unsigned mctrl) {
    serial8250_port* up = up_to_u8250p(port);
    u8 mcr = 0;
    if (mctrl & TIOCM_RTS) mcr |= UART_MCR_RTS;
    if (mctrl & TIOCM_DTR) mcr |= UART_MCR_DTR;
    if (mctrl & TIOCM_OUT1) mcr |= UART_MCR_OUT1;
    if (mctrl & TIOCM_OUT2) mcr |= UART_MCR_OUT2;
    if (mctrl & TIOCM_LOOP) mcr |= UART_MCR_LOOP;
    mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
    port->mctrl = mctrl;
    serial_out(up, UART_MCR, mcr);
}

unsigned p8250_get_mctrl(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    unsigned status = serial_in(up, UART_MSR);
    up->msr_saved_flags |= status & 0x0f;
    unsigned ret = 0;
    if (status & UART_MSR_DCD) ret |= TIOCM_CAR;
    if (status & UART_MSR_RI) ret |= TIOCM_RNG;
    if (status & UART_MSR_DSR) ret |= TIOCM_DSR;
    if (status & UART_MSR_CTS) ret |= TIOCM_CTS;
    return ret;
}

void p8250_stop_tx(uart_port* port) { stop_tx_locked(up_to_u8250p(port)); }

void p8250_start_tx(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    if (!(up->ier & UART_IER_THRI)) {
        up->ier |= UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
    }
}

// A registering driver may give hardware input flow control; the board's
// ports have none, so the serial core drops RTS or sends XOFF itself.
void p8250_throttle(uart_port* port) {
    if (port->throttle) port->throttle(port);
}
void p8250_unthrottle(uart_port* port) {
    if (port->unthrottle) port->unthrottle(port);
}

void p8250_enable_ms(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    up->ier |= UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}

void p8250_break_ctl(uart_port* port, int state) {
    serial8250_port* up = up_to_u8250p(port);
    spin_irqsave_guard guard(&port->lock);
    if (state == -1)
        up->lcr |= UART_LCR_SBC;
    else
        up->lcr &= ~UART_LCR_SBC;
    serial_out(up, UART_LCR, up->lcr);
}

void p8250_stop_rx(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
    port->read_status_mask &= ~UART_LSR_DR;
    serial_out(up, UART_IER, up->ier);
}

int p8250_startup(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    if (port->type == PORT_8250_CIR) return -ENODEV;
    if (!port->fifosize) port->fifosize = serial8250_config_of(port->type)->fifo_size;
    if (!up->tx_loadsz) up->tx_loadsz = serial8250_config_of(port->type)->tx_loadsz;
    if (!up->capabilities) up->capabilities = serial8250_config_of(port->type)->flags;
    clear_fifos(up);
    // Old status must not raise the interrupt the moment it is requested.
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    if (!(port->flags & ASYNC_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
        printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n", port->line);
        return -ENODEV;
    }
    if (port->irq) {
        unsigned long flags = (port->flags & UPORT_SHARE_IRQ) ? static_cast<unsigned long>(IRQA_SHARED) : port->irqflags;
        int ret = request_irq(port->irq, serial8250_interrupt, flags, "serial", port);
        if (ret) return ret;
    }
    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    {
        spin_irqsave_guard guard(&port->lock);
        port->mctrl |= TIOCM_OUT2;
        p8250_set_mctrl(port, port->mctrl);
        serial_in(up, UART_LSR);
        serial_in(up, UART_RX);
        serial_in(up, UART_IIR);
        serial_in(up, UART_MSR);
        up->lsr_saved_flags = up->msr_saved_flags = 0;
        up->ier = UART_IER_RLSI | UART_IER_RDI;
        serial_out(up, UART_IER, up->ier);
    }
    return 0;
}

void p8250_shutdown(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    {
        spin_irqsave_guard guard(&port->lock);
        up->ier = 0;
        serial_out(up, UART_IER, 0);
        port->mctrl &= ~TIOCM_OUT2;
        p8250_set_mctrl(port, port->mctrl);
    }
    serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
    clear_fifos(up);
    serial_in(up, UART_RX);
    if (port->irq) free_irq(port->irq, port);
}

void p8250_set_termios(uart_port* port, ktermios* termios, const ktermios* old) {
    serial8250_port* up = up_to_u8250p(port);
    u8 cval;
    switch (termios->c_cflag & CSIZE) {
    case CS5: cval = UART_LCR_WLEN5; break;
    case CS6: cval = UART_LCR_WLEN6; break;
    case CS7: cval = UART_LCR_WLEN7; break;
    default: cval = UART_LCR_WLEN8; break;
    }
    if (termios->c_cflag & CSTOPB) cval |= UART_LCR_STOP;
    if (termios->c_cflag & PARENB) cval |= UART_LCR_PARITY;
    if (!(termios->c_cflag & PARODD)) cval |= UART_LCR_EPAR;
    if (termios->c_cflag & CMSPAR) cval |= UART_LCR_SPAR;

    unsigned baud = uart_get_baud_rate(port, termios, old, 0, port->uartclk / 16);
    unsigned quot = uart_get_divisor(port, baud);

    spin_irqsave_guard guard(&port->lock);
    uart_update_timeout(port, termios->c_cflag, baud);
    port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (termios->c_iflag & INPCK) port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK)) port->read_status_mask |= UART_LSR_BI;
    port->ignore_status_mask = 0;
    if (termios->c_iflag & IGNPAR) port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (termios->c_iflag & IGNBRK) {
        port->ignore_status_mask |= UART_LSR_BI;
        if (termios->c_iflag & IGNPAR) port->ignore_status_mask |= UART_LSR_OE;
    }
    if (!(termios->c_cflag & CREAD)) port->ignore_status_mask |= UART_LSR_DR;
    // Modem status matters for CTS flow control and for the carrier.
    up->ier &= ~UART_IER_MSI;
    if ((termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)) up->ier |= UART_IER_MSI;

    serial_out(up, UART_IER, up->ier);
    serial_out(up, UART_LCR, cval | UART_LCR_DLAB);
    serial_out(up, UART_DLL, quot & 0xff);
    serial_out(up, UART_DLM, quot >> 8 & 0xff);
    serial_out(up, UART_LCR, cval);
    up->lcr = cval;
    up->fcr = serial8250_config_of(port->type)->fcr;
    if (up->fcr & UART_FCR_ENABLE_FIFO) serial_out(up, UART_FCR, up->fcr);
    p8250_set_mctrl(port, port->mctrl);
}

const char* p8250_type(uart_port* port) {
    return port->type < ARRAY_SIZE(uart_config) ? uart_config[port->type].name : "unknown";
}

// Cirrus and Startech parts are only ever found by probing, never named.
int p8250_verify_port(uart_port*, serial_info* si) {
    unsigned type = static_cast<unsigned>(si->type);
    if (si->irq < 0 || si->irq >= nr_irqs || si->baud_base < 9600 || type > PORT_MAX_8250 || type == PORT_CIRRUS ||
        type == PORT_STARTECH)
        return -EINVAL;
    return 0;
}

bool mem_iotype(const uart_port* port) { return port->iotype >= SERIAL_IO_MEM && port->iotype <= SERIAL_IO_TSI; }

resource_size_t port_size(const uart_port* port) { return static_cast<resource_size_t>(8) << port->regshift; }

// The register window is claimed as "serial" so that two drivers never drive
// one UART.
int p8250_request_port(uart_port* port) {
    if (port->type == PORT_8250_CIR) return -ENODEV;
    if (mem_iotype(port)) {
        if (!port->mapbase) return 0;
        if (!request_mem_region(port->mapbase, port_size(port), "serial")) return -EBUSY;
        if ((port->flags & UPORT_IOREMAP) && !port->membase) {
            port->membase = static_cast<u8*>(ioremap_nocache(port->mapbase, port_size(port)));
            if (!port->membase) {
                release_mem_region(port->mapbase, port_size(port));
                return -ENOMEM;
            }
        }
        return 0;
    }
    if (port->iotype == SERIAL_IO_PORT || port->iotype == SERIAL_IO_HUB6)
        if (!request_region(port->iobase, port_size(port), "serial")) return -EBUSY;
    return 0;
}

void p8250_release_port(uart_port* port) {
    if (port->type == PORT_8250_CIR) return;
    if (mem_iotype(port)) {
        if (!port->mapbase) return;
        if (port->flags & UPORT_IOREMAP) {
            iounmap(port->membase);
            port->membase = nullptr;
        }
        release_mem_region(port->mapbase, port_size(port));
    } else if (port->iotype == SERIAL_IO_PORT || port->iotype == SERIAL_IO_HUB6) {
        release_region(port->iobase, port_size(port));
    }
}

void p8250_config_port(uart_port* port, int flags) {
    if (port->type == PORT_8250_CIR) return;
    if (p8250_request_port(port) < 0) return;
    // Accessors a board registered the port with stay unless the access
    // method changed since.
    if (up_to_u8250p(port)->cur_iotype != port->iotype) set_io_from_upio(port);
    // Probing the type is not done: the board gives it (fixed type).
    if ((flags & 1) && port->type == PORT_UNKNOWN) port->type = PORT_16550A;
    if (port->type == PORT_UNKNOWN) {
        p8250_release_port(port);
        return;
    }
    serial8250_port* up = up_to_u8250p(port);
    const serial8250_config* c = serial8250_config_of(port->type);
    if (!port->fifosize) port->fifosize = c->fifo_size;
    if (!up->tx_loadsz) up->tx_loadsz = c->tx_loadsz;
    if (!up->capabilities) up->capabilities = c->flags;
}

}  // namespace

unsigned serial8250_modem_status(serial8250_port* up) { return modem_status(up); }
EXPORT_SYMBOL(serial8250_modem_status);

// Enhanced-feature register, behind LCR 0xBF; bit 4 enables the enhanced
// bits of IER (sleep among them).
constexpr int UART_EFR = 2;
constexpr u8 UART_LCR_CONF_MODE_B = 0xbf, UART_EFR_ECB = 0x10, UART_IERX_SLEEP = 0x10;
// Exar's sleep register.
constexpr int UART_EXAR_SLEEP = 0x8b;
constexpr unsigned PORT_XR17D15X = 21, PORT_XR17V35X = 24;

void serial8250_set_sleep(serial8250_port* up, int sleep) {
    uart_port* port = &up->port;
    if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
        serial_out(up, UART_EXAR_SLEEP, sleep ? 0xff : 0);
        return;
    }
    if (!(up->capabilities & SCAP_SLEEP)) return;
    unsigned lcr = 0, efr = 0;
    if (up->capabilities & SCAP_EFR) {
        lcr = serial_in(up, UART_LCR);
        efr = serial_in(up, UART_EFR);
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_LCR, 0);
    }
    serial_out(up, UART_IER, sleep ? UART_IERX_SLEEP : 0);
    if (up->capabilities & SCAP_EFR) {
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, static_cast<int>(efr));
        serial_out(up, UART_LCR, static_cast<int>(lcr));
    }
}

namespace {

void serial8250_do_pm(uart_port* port, unsigned state, unsigned) {
    serial8250_set_sleep(up_to_u8250p(port), state != UART_PM_ON);
}

// A port's own power routine would go first; the 8250 ports have none.
void serial8250_pm(uart_port* port, unsigned state, unsigned old) { serial8250_do_pm(port, state, old); }

}  // namespace

const uart_hw_ops serial8250_pops = {
    .tx_empty = p8250_tx_empty,
    .set_mctrl = p8250_set_mctrl,
    .get_mctrl = p8250_get_mctrl,
    .stop_tx = p8250_stop_tx,
    .start_tx = p8250_start_tx,
    .throttle = p8250_throttle,
    .unthrottle = p8250_unthrottle,
    .stop_rx = p8250_stop_rx,
    .enable_ms = p8250_enable_ms,
    .break_ctl = p8250_break_ctl,
    .startup = p8250_startup,
    .shutdown = p8250_shutdown,
    .set_termios = p8250_set_termios,
    .pm = serial8250_pm,
    .type = p8250_type,
    .release_port = p8250_release_port,
    .request_port = p8250_request_port,
    .config_port = p8250_config_port,
    .verify_port = p8250_verify_port,
};

const serial8250_config* serial8250_config_of(unsigned type) {
    return type < ARRAY_SIZE(uart_config) ? &uart_config[type] : &uart_config[PORT_UNKNOWN];
}

void serial8250_set_defaults(serial8250_port* up) {
    set_io_from_upio(&up->port);
    up->port.handle_irq = nullptr;
}

unsigned serial8250_in(uart_port* port, int offset) { return port->serial_in(port, offset); }
void serial8250_out(uart_port* port, int offset, int value) { port->serial_out(port, offset, value); }

int serial8250_handle_irq(uart_port* port, unsigned iir) {
    if (iir & UART_IIR_NO_INT) return 0;
    serial8250_port* up = up_to_u8250p(port);
    spin_guard guard(&port->lock);
    unsigned lsr = serial_in(up, UART_LSR);
    if (lsr & (UART_LSR_DR | UART_LSR_BI)) lsr = rx_chars(up, lsr);
    modem_status(up);
    if (lsr & UART_LSR_THRE) tx_chars(up);
    return 1;
}
EXPORT_SYMBOL(serial8250_handle_irq);

void serial8250_wait_for_xmitr(serial8250_port* up, int bits) {
    for (unsigned tmout = 10000;; --tmout) {
        unsigned status = serial_in(up, UART_LSR);
        up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
        if ((status & bits) == static_cast<unsigned>(bits) || tmout == 0) break;
        udelay(1);
    }
}

void serial8250_console_putchar(uart_port* port, int ch) {
    serial8250_port* up = up_to_u8250p(port);
    serial8250_wait_for_xmitr(up, UART_LSR_THRE);
    serial_out(up, UART_TX, ch);
}
