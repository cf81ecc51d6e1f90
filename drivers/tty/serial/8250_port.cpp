// 8250/16550 ports: register access, start-up and shut-down, line
// settings, and the interrupt service that moves bytes both ways.
#include <asm/io.h>
#include <asm/barrier.h>
#include <asm/delay.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/ioport.h>
#include <ulvek/irq.h>
#include <ulvek/kstrtox.h>
#include <ulvek/kernel.h>
#include <ulvek/list.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/slab.h>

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
// The port's type indexes the table. serial8250_config_of bounds it by the array's size and
// serial8250_verify_port by PORT_MAX_8250, so a row added without moving that constant, or the
// reverse, must stop the build here.
static_assert(ARRAY_SIZE(uart_config) == PORT_MAX_8250 + 1);

// When fewer bytes than this are left in the transmit ring, the writer is woken, so that it can
// refill the ring before the UART runs dry.
constexpr unsigned WAKEUP_CHARS = 256;
constexpr int RX_BUDGET = 256;   // characters per interrupt before the others get a turn
constexpr int PASS_LIMIT = 512;  // rounds of an interrupt chain before it is cut short
constexpr unsigned THRE_BACKUP_DELAY = 200;  // jiffies the backup timer adds to the poll time
constexpr u8 N_PPS = 18;

// 16C950 indexed registers (written through SCR and ICR) and its
// transmitter-disable bit.
constexpr int UART_ACR = 0x00, UART_CSR = 0x0c;
constexpr u8 UART_ACR_TXDIS = 0x02;
// XR16850 trigger registers behind LCR 0xBF.
constexpr int UART_FCTR = 1, UART_TRG = 0;
constexpr u8 UART_FCTR_TRGD = 0x30, UART_FCTR_TX = 0x80, UART_TRG_96 = 0x60;
// XR17V35X fractional divisor, at IIR's index with DLAB set.
constexpr int UART_DLD = 2;

// Nonzero skips the start-up test for UARTs that stay silent when the transmit interrupt is
// enabled; SQUIRK_TXEN then keeps whatever value it had. It is read at each start-up, so a change
// takes effect at the next open.
constinit unsigned skip_txen_test;

// One message a site: 10 every 5 seconds.
#define RATELIMITED(level_fmt, ...)                                                                   \
    do {                                                                                              \
        static constinit rate_limit_state rs_ = RATELIMIT_STATE_INIT(5 * HZ, DEFAULT_RATELIMIT_BURST); \
        if (__ratelimit(&rs_)) printk(level_fmt, ##__VA_ARGS__);                                      \
    } while (0)

// I/O ports are reached through a memory window on this platform, so a port number becomes an
// address by adding the window's base.
void* io_port(unsigned long port) { return reinterpret_cast<void*>(mips_io_port_base + port); }

// Two ports serve all the registers: the first takes a selector made of the hub6 value and the
// register number, the second carries the data. With hub6 3, register 5 and regshift 3 the
// selector is 2 + 40 = 42. The selector must go out first, or the data access hits the register
// chosen last.
unsigned hub6_in(uart_port* p, int offset) {
    iowrite8(static_cast<u8>(p->hub6 - 1 + (offset << p->regshift)), io_port(p->iobase));
    return ioread8(io_port(p->iobase + 1));
}
void hub6_out(uart_port* p, int offset, int value) {
    iowrite8(static_cast<u8>(p->hub6 - 1 + (offset << p->regshift)), io_port(p->iobase));
    iowrite8(static_cast<u8>(value), io_port(p->iobase + 1));
}
// regshift spaces the registers out: register 5 with a regshift of 2 is at iobase + 20.
unsigned io_in(uart_port* p, int offset) { return ioread8(io_port(p->iobase + (offset << p->regshift))); }
void io_out(uart_port* p, int offset, int value) {
    iowrite8(static_cast<u8>(value), io_port(p->iobase + (offset << p->regshift)));
}
// The upper 24 bits are cut off because callers compare whole register values; the start-up check
// for an LSR of 0xff would miss if stray high bits came along.
unsigned mem32_in(uart_port* p, int offset) { return readl(p->membase + (offset << p->regshift)) & 0xff; }
void mem32_out(uart_port* p, int offset, int value) {
    writel(static_cast<u32>(value), p->membase + (offset << p->regshift));
    // Keeps this register write ahead of the memory writes that follow it.
    wmb();
}
unsigned mem_in(uart_port* p, int offset) { return readb(p->membase + (offset << p->regshift)); }
void mem_out(uart_port* p, int offset, int value) { writeb(static_cast<u8>(value), p->membase + (offset << p->regshift)); }

// Register access goes through the port's own hooks, so a driver that installs different accessors
// gets them used by all the code here that calls this pair.
unsigned serial_in(serial8250_port* up, int offset) { return up->port.serial_in(&up->port, offset); }
void serial_out(serial8250_port* up, int offset, int value) { up->port.serial_out(&up->port, offset, value); }

// A write that has reached the UART before the next step: memory-mapped
// writes are flushed by reading a register back.
void serial_out_sync(serial8250_port* up, int offset, int value) {
    serial_out(up, offset, value);
    switch (up->port.iotype) {
    case SERIAL_IO_MEM:
    case SERIAL_IO_MEM32:
    // LCR is the register read back because reading it changes nothing, whereas a read of LSR, MSR
    // or RX clears status bits or takes a character.
    case SERIAL_IO_AU: serial_in(up, UART_LCR); break;
    default: break;
    }
}

// SCR picks the indexed register and ICR carries its value, so the order is fixed. The scratch
// register's former content is lost.
void serial_icr_write(serial8250_port* up, int offset, int value) {
    serial_out(up, UART_SCR, offset);
    serial_out(up, UART_ICR, value);
}

// The divisor latch must be open (LCR's DLAB bit). With it closed the same two addresses are the
// receive buffer and IER, and this would swallow a character. DLM 0x01 and DLL 0x80 give 0x180, or
// 384.
int default_serial_dl_read(serial8250_port* up) {
    return static_cast<int>(serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8);
}
// The latch must be open here too, or the low byte would be transmitted as a character and the
// high byte would land in IER. A divisor of 384 (0x180) is written as 0x80 and 0x01.
void default_serial_dl_write(serial8250_port* up, int value) {
    serial_out(up, UART_DLL, value & 0xff);
    serial_out(up, UART_DLM, value >> 8 & 0xff);
}

int serial8250_default_handle_irq(uart_port* port);

// Exar parts keep a global interrupt state the port's handling leaves set.
int exar_handle_irq(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    int ret = serial8250_handle_irq(port, serial_in(up, UART_IIR));
    // The reads themselves acknowledge the state, so the values are dropped. The result comes from
    // the port's own handling alone.
    for (int reg = 0x80; reg <= 0x83; ++reg) serial_in(up, reg);
    return ret;
}

// Installs the register accessors and divisor routines for the port's access method, along with
// its interrupt handler. It overwrites hooks that are already set, so callers that must keep a
// board's accessors compare cur_iotype with iotype first.
void set_io_from_upio(uart_port* p) {
    serial8250_port* up = up_to_u8250p(p);
    up->dl_read = default_serial_dl_read;
    up->dl_write = default_serial_dl_write;
    switch (p->iotype) {
    case SERIAL_IO_HUB6:
        p->serial_in = hub6_in;
        p->serial_out = hub6_out;
        break;
    case SERIAL_IO_MEM:
        p->serial_in = mem_in;
        p->serial_out = mem_out;
        break;
    case SERIAL_IO_MEM32:
        p->serial_in = mem32_in;
        p->serial_out = mem32_out;
        break;
    default:
        p->serial_in = io_in;
        p->serial_out = io_out;
        break;
    }
    // Remembers which access method the hooks fit; configuration and start-up reinstall them when
    // iotype has moved away from it.
    up->cur_iotype = p->iotype;
    p->handle_irq = (p->type == PORT_XR17D15X || p->type == PORT_XR17V35X) ? exar_handle_irq
                                                                            : serial8250_default_handle_irq;
}

// Leaves the FIFOs empty and switched off: they are enabled first so that the clear bits take
// effect, then FCR goes to 0. A caller that wants them running has to write up->fcr afterwards, as
// serial8250_clear_and_reinit_fifos does. Ports without SCAP_FIFO are not touched.
void clear_fifos(serial8250_port* up) {
    if (up->capabilities & SCAP_FIFO) {
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(up, UART_FCR, 0);
    }
}

// The power reference transmission holds from start_tx until the transmit
// interrupt is stopped.
void rpm_get_tx(serial8250_port* up) {
    // The flag makes repeated calls take a single reference. start_tx may run many times before
    // the ring empties, while the interrupt is stopped once, so counting each call would keep the
    // device powered for good.
    if (!(up->capabilities & SCAP_RPM) || up->rpm_tx_active) return;
    up->rpm_tx_active = 1;
    pm_runtime_get_sync(up->port.dev);
}
// Clearing the flag before the put lets the next start_tx take a fresh reference. Calls without a
// reference held do nothing, so the stop path may run more than once.
void rpm_put_tx(serial8250_port* up) {
    if (!(up->capabilities & SCAP_RPM) || !up->rpm_tx_active) return;
    up->rpm_tx_active = 0;
    pm_runtime_mark_last_busy(up->port.dev);
    pm_runtime_put_autosuspend(up->port.dev);
}

// Ticks between polls of a port without an interrupt.
unsigned long poll_time(const uart_port* port) { return port->timeout > 6 ? port->timeout / 2 - 2 : 1; }

// Ports that share an interrupt line hang in one ring; the handler walks it
// until a whole round finds no work.
struct serial8250_irq_chain {
    // Links the chain into its irq_lists bucket.
    hash_list_link node;
    int irq;
    spinlock lock;   // guards: head and the ring
    list_link* head;  // the first port's link, none when empty
};
// The bucket is the interrupt number modulo 32, so 4 and 36 land in the same one and a search
// still has to compare the number.
constinit hash_list_head irq_lists[32];
constinit DEFINE_MUTEX(hash_mutex);  // guards: irq_lists

// end marks the first idle port seen since work was last found, and the walk stops on coming back
// to it. With ports A and B: A idle sets end to A, B busy clears it, A idle sets it again, B idle
// leaves it, and the next step reaches A and ends. Servicing one port may take long enough for an
// earlier one to raise again, which is why any work restarts the count.
irqreturn_t serial8250_interrupt(int irq, void* dev_id) {
    auto* chain = static_cast<serial8250_irq_chain*>(dev_id);
    int handled = 0, pass_counter = 0;
    spin_lock(&chain->lock);
    list_link* l = chain->head;
    list_link* end = nullptr;
    while (l && l != end) {
        uart_port* port = &container_of(l, serial8250_port, list)->port;
        if (port->handle_irq(port)) {
            handled = 1;
            end = nullptr;
        } else if (!end) {
            end = l;
        }
        l = l->next;
        // Rounds are counted on each return to the first port. The old count is what is compared,
        // so the walk is cut at the 514th return, when it stands at 513. This bounds the time
        // spent here when a port keeps reporting work.
        if (l == chain->head && pass_counter++ > PASS_LIMIT) {
            RATELIMITED(KERN_ERR "serial8250: too much work for irq%d\n", irq);
            break;
        }
    }
    spin_unlock(&chain->lock);
    // Reporting no work lets the kernel notice a line that interrupts without a cause, and gives
    // other handlers on a shared line their turn.
    return handled ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

// The caller holds hash_mutex, which keeps the bucket and the returned chain from changing or
// being freed.
serial8250_irq_chain* find_chain(int irq) {
    serial8250_irq_chain* chain;
    hlist_for_each_entry(chain, &irq_lists[irq % ARRAY_SIZE(irq_lists)], node) if (chain->irq == irq) return chain;
    return nullptr;
}

// Takes the port out of its ring; an emptied chain goes. Caller holds hash_mutex.
void serial_do_unlink(serial8250_irq_chain* chain, serial8250_port* up) {
    {
        spin_irqsave_guard guard(&chain->lock);
        // The ring has no separate list head: its members are the ports' own links. An "empty"
        // list at chain->head therefore means one port is left, not none.
        if (!list_empty(chain->head)) {
            // The head has to move to the next port before the link is removed, or the interrupt
            // handler would start its walk at a port that has left the ring.
            if (chain->head == &up->list) chain->head = chain->head->next;
            list_del(&up->list);
        } else {
            BUG_ON(chain->head != &up->list);
            chain->head = nullptr;
        }
    }
    // This is outside the locked block because the lock lives inside the chain that is freed here.
    if (!chain->head) {
        hlist_del(&chain->node);
        kfree(chain);
    }
}

// The first port on a line creates the chain and requests the interrupt; later ones just join the
// ring. hash_mutex is held from the search to the end, so no second port can join or leave while
// the request is still undecided.
int serial_link_irq_chain(serial8250_port* up) {
    uart_port* port = &up->port;
    const int irq = static_cast<int>(port->irq);
    mutex_guard guard(&hash_mutex);
    serial8250_irq_chain* chain = find_chain(irq);
    if (!chain) {
        // Zeroed memory gives a null head, which the code below takes as "no port yet".
        chain = static_cast<serial8250_irq_chain*>(kzalloc(sizeof(*chain), GFP_KERNEL));
        if (!chain) return -ENOMEM;
        spin_lock_init(&chain->lock);
        chain->irq = irq;
        hlist_add_head(&chain->node, &irq_lists[irq % ARRAY_SIZE(irq_lists)]);
    }
    {
        spin_irqsave_guard lock(&chain->lock);
        if (chain->head) {
            // The interrupt was requested when the first port joined, so adding the link under the
            // chain's lock is enough to have this port served.
            list_add(&up->list, chain->head);
            return 0;
        }
        INIT_LIST_HEAD(&up->list);
        // The port is in the ring before the interrupt is requested, since the handler may run at
        // once and has to find it there.
        chain->head = &up->list;
    }
    // UPORT_SHARE_IRQ adds sharing with other handlers on the line. Ports in one chain need no
    // such flag between themselves, because they use a single request.
    unsigned long flags = port->irqflags | ((port->flags & UPORT_SHARE_IRQ) ? static_cast<unsigned long>(IRQA_SHARED) : 0UL);
    int ret = request_irq(port->irq, serial8250_interrupt, flags, "serial", chain);
    // The port is alone in the ring at this point, so unlinking it also removes and frees the
    // chain.
    if (ret < 0) serial_do_unlink(chain, up);
    return ret;
}

// Expects a port that was linked before; a missing chain is a fatal error.
void serial_unlink_irq_chain(serial8250_port* up) {
    mutex_guard guard(&hash_mutex);
    serial8250_irq_chain* chain = find_chain(static_cast<int>(up->port.irq));
    BUG_ON(!chain);
    // The last port gives the interrupt back before the chain is freed. free_irq waits for a
    // running handler, and that handler uses the chain; the other order would leave it with freed
    // memory.
    if (list_empty(chain->head)) free_irq(up->port.irq, chain);
    serial_do_unlink(chain, up);
}

// Stops the transmit interrupt. Caller holds the port lock.
void stop_tx_locked(serial8250_port* up) {
    // up->ier is the software copy of IER, so testing it costs no register access and makes a
    // second call do nothing.
    if (up->ier & UART_IER_THRI) {
        up->ier &= ~UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
        rpm_put_tx(up);
    }
}

void serial8250_stop_tx(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    // This reference covers the register writes below. stop_tx_locked may drop the one held for
    // transmission, and without this one the device could suspend before ACR is written.
    serial8250_rpm_get(up);
    stop_tx_locked(up);
    // The 16C950 also holds its transmitter.
    if (port->type == PORT_16C950) {
        up->acr |= UART_ACR_TXDIS;
        serial_icr_write(up, UART_ACR, up->acr);
    }
    serial8250_rpm_put(up);
}

void serial8250_start_tx(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    // No matching put follows here: the reference is kept until stop_tx_locked turns the transmit
    // interrupt off.
    rpm_get_tx(up);
    // A result of 0 means DMA has taken the data; anything else falls through to sending by
    // interrupt.
    if (up->dma && !up->dma->tx_dma(up)) return;
    // With the interrupt already enabled the handler will pick up new data by itself, so IER is
    // not written again.
    if (!(up->ier & UART_IER_THRI)) {
        up->ier |= UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
        // This UART raises nothing for a transmitter that is empty already.
        if (up->quirks & SQUIRK_TXEN) {
            unsigned lsr = serial_in(up, UART_LSR);
            // Reading LSR clears its error bits. They are saved for serial8250_rx_chars, which
            // merges them into the next character it handles.
            up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
            if (lsr & UART_LSR_THRE) serial8250_tx_chars(up);
        }
    }
    if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
        up->acr &= ~UART_ACR_TXDIS;
        serial_icr_write(up, UART_ACR, up->acr);
    }
}

// Modem status is needed for CTS flow control, the carrier and PPS.
bool enable_ms(const uart_port* port, tcflag_t cflag) {
    return (port->flags & ASYNC_HARDPPS_CD) || (cflag & CRTSCTS) || !(cflag & CLOCAL);
}

// Tells whether the transmitter is completely idle: both the holding register or FIFO and the
// shift register must be empty, so a character still on the wire gives 0. The lock protects the
// saved error bits, which the interrupt handler also changes.
unsigned serial8250_tx_empty(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    serial8250_rpm_get(up);
    unsigned lsr;
    {
        spin_irqsave_guard guard(&port->lock);
        lsr = serial_in(up, UART_LSR);
        up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
    }
    serial8250_rpm_put(up);
    return (lsr & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY ? 1 : 0;
}

// Several operations here follow this pattern: a hook set by the registering driver replaces the
// standard routine. The standard ones are exported, so that a hook can call them for the common
// part.
void serial8250_set_mctrl(uart_port* port, unsigned mctrl) {
    if (port->set_mctrl)
        port->set_mctrl(port, mctrl);
    else
        serial8250_do_set_mctrl(port, mctrl);
}

unsigned serial8250_get_mctrl(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    serial8250_rpm_get(up);
    unsigned status = serial_in(up, UART_MSR);
    // Reading MSR clears its change bits. Saving them lets serial8250_modem_status still count the
    // change and wake its waiters.
    up->msr_saved_flags |= status & UART_MSR_ANY_DELTA;
    serial8250_rpm_put(up);
    unsigned ret = 0;
    if (status & UART_MSR_DCD) ret |= TIOCM_CAR;
    if (status & UART_MSR_RI) ret |= TIOCM_RNG;
    if (status & UART_MSR_DSR) ret |= TIOCM_DSR;
    if (status & UART_MSR_CTS) ret |= TIOCM_CTS;
    return ret;
}

// A registering driver may give hardware input flow control; the board's
// ports have none, so the serial core drops RTS or sends XOFF itself.
void serial8250_throttle(uart_port* port) {
    if (port->throttle) port->throttle(port);
}
void serial8250_unthrottle(uart_port* port) {
    if (port->unthrottle) port->unthrottle(port);
}

void serial8250_enable_ms(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    if (up->quirks & SQUIRK_NOMSR) return;
    up->ier |= UART_IER_MSI;
    serial8250_rpm_get(up);
    serial_out(up, UART_IER, up->ier);
    serial8250_rpm_put(up);
}

void serial8250_disable_ms(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    if (up->quirks & SQUIRK_NOMSR) return;
    up->ier &= ~UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}

// A state of -1 starts a break and any other value ends it. The bit is kept in up->lcr as well, so
// writing LCR from the copy does not end the break by accident.
void serial8250_break_ctl(uart_port* port, int state) {
    serial8250_port* up = up_to_u8250p(port);
    serial8250_rpm_get(up);
    {
        spin_irqsave_guard guard(&port->lock);
        if (state == -1)
            up->lcr |= UART_LCR_SBC;
        else
            up->lcr &= ~UART_LCR_SBC;
        serial_out(up, UART_LCR, up->lcr);
    }
    serial8250_rpm_put(up);
}

// Both receive sources are turned off, line status as well as data, because either would bring the
// handler back for received characters.
void serial8250_stop_rx(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    serial8250_rpm_get(up);
    up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
    port->read_status_mask &= ~UART_LSR_DR;
    serial_out(up, UART_IER, up->ier);
    serial8250_rpm_put(up);
}

// Carrier changes feed PPS under that discipline, which needs modem-status
// interrupts whatever the line settings say.
void serial8250_set_ldisc(uart_port* port, ktermios* termios) {
    if (termios->c_line == N_PPS) {
        // enable_ms reads this flag, so a later change of line settings keeps modem-status
        // interrupts on while the discipline is in use.
        port->flags |= ASYNC_HARDPPS_CD;
        spin_irqsave_guard guard(&port->lock);
        serial8250_enable_ms(port);
    } else {
        port->flags &= ~ASYNC_HARDPPS_CD;
        // CTS flow control or carrier watching may still need the interrupts, so they go off only
        // when the line settings do not ask for them.
        if (!enable_ms(port, termios->c_cflag)) {
            spin_irqsave_guard guard(&port->lock);
            serial8250_disable_ms(port);
        }
    }
}

// Polls a port without an interrupt line.
void serial8250_timeout(unsigned long data) {
    auto* up = reinterpret_cast<serial8250_port*>(data);
    up->port.handle_irq(&up->port);
    // The timer rearms itself and runs until shutdown deletes it. The handler called above reads
    // IIR and returns early when nothing is pending.
    mod_timer(&up->timer, jiffies + poll_time(&up->port));
}

// A UART that does not raise THRE again is kept transmitting by this timer.
void serial8250_backup_timeout(unsigned long data) {
    auto* up = reinterpret_cast<serial8250_port*>(data);
    uart_port* port = &up->port;
    {
        spin_irqsave_guard guard(&port->lock);
        unsigned ier = 0;
        // Masking the interrupts makes the UART show what is pending.
        if (port->irq) {
            ier = serial_in(up, UART_IER);
            serial_out(up, UART_IER, 0);
        }
        unsigned iir = serial_in(up, UART_IIR);
        unsigned lsr = serial_in(up, UART_LSR);
        up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
        const xmit_ring* xmit = &port->state->xmit;
        // This is the case the timer exists for: IIR reports nothing, yet the transmit interrupt
        // is enabled, data is waiting and the holding register is empty. Clearing the "no
        // interrupt" bit in the local copy makes the code below send as if the interrupt had come.
        if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) && (!xmit_empty(xmit) || port->x_char) &&
            (lsr & UART_LSR_THRE))
            iir &= ~UART_IIR_NO_INT;
        if (!(iir & UART_IIR_NO_INT)) serial8250_tx_chars(up);
        if (port->irq) serial_out(up, UART_IER, static_cast<int>(ier));
    }
    // The fixed part keeps this a fallback for lost interrupts, not a polling loop: a port timeout
    // of 10 jiffies gives 3 + 200 = 203.
    mod_timer(&up->timer, jiffies + poll_time(port) + THRE_BACKUP_DELAY);
}

// Whether the UART raises THRE again after IER is toggled (some do not:
// they get the backup timer). Caller holds nothing; the interrupt is not
// requested yet.
void test_thre_reassert(serial8250_port* up) {
    uart_port* port = &up->port;
    const bool shared = (port->irqflags & IRQA_SHARED) || (port->flags & UPORT_SHARE_IRQ);
    unsigned iir1, iir;
    {
        spin_irqsave_guard guard(&port->lock);
        // Toggling IER below raises real interrupts, and on a shared line a handler may already be
        // installed that would see them. The variant that does not wait is used because the port
        // lock is held with interrupts off.
        if (shared) disable_irq_nosync(port->irq);
        // The holding register must be empty first, or a missing interrupt would say nothing about
        // the UART.
        serial8250_wait_for_xmitr(up, UART_LSR_THRE);
        serial_out_sync(up, UART_IER, UART_IER_THRI);
        udelay(1);
        iir1 = serial_in(up, UART_IIR);
        // IER is switched off and on again with the transmitter still empty. A UART without the
        // quirk raises the interrupt a second time; the synchronous write and the delay give it
        // time to show in IIR.
        serial_out(up, UART_IER, 0);
        serial_out_sync(up, UART_IER, UART_IER_THRI);
        udelay(1);
        iir = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        if (shared) enable_irq(port->irq);
    }
    // Pending the first time and not the second marks the quirk. A UART silent both times does not
    // match; the transmitter test in serial8250_do_startup looks for that case.
    // UPORT_FORCE_THRE_TIMER sets the quirk whatever the test found.
    if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || (port->flags & UPORT_FORCE_THRE_TIMER))
        up->quirks |= SQUIRK_THRE;
}

// Resets the 16C950 into its enhanced mode.
void reset_16c950(serial8250_port* up) {
    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_IER, 0);
    serial_out(up, UART_LCR, 0);
    // The reset also clears the enhanced mode, which is why EFR is written again below. The
    // software copy up->acr starts from 0 for the same reason.
    serial_icr_write(up, UART_CSR, 0);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0);
}

// XR16850: programmable triggers of 96 bytes both ways.
void set_xr16850_triggers(serial8250_port* up) {
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    // The FCTR transmit bit selects which trigger a write to UART_TRG sets. It is cleared for the
    // receive level and set for the transmit level, so each 96 must follow its own FCTR write.
    unsigned fctr = serial_in(up, UART_FCTR) & ~UART_FCTR_TX;
    serial_out(up, UART_FCTR, static_cast<int>(fctr | UART_FCTR_TRGD));
    serial_out(up, UART_TRG, UART_TRG_96);
    serial_out(up, UART_FCTR, static_cast<int>(fctr | UART_FCTR_TRGD | UART_FCTR_TX));
    serial_out(up, UART_TRG, UART_TRG_96);
    serial_out(up, UART_LCR, 0);
}

// Reading is the purpose and the values are dropped: LSR gives up its errors, RX a waiting
// character, IIR a pending transmit interrupt and MSR its change bits.
void read_pending(serial8250_port* up) {
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
}

int serial8250_startup(uart_port* port) { return port->startup ? port->startup(port) : serial8250_do_startup(port); }

void serial8250_shutdown(uart_port* port) {
    if (port->shutdown)
        port->shutdown(port);
    else
        serial8250_do_shutdown(port);
}

unsigned serial8250_get_divisor(serial8250_port* up, unsigned baud, unsigned* frac) {
    uart_port* port = &up->port;
    unsigned quot;
    // These two rates lie above uartclk / 16, the highest an ordinary divisor reaches, so they use
    // special latch values. With a 1843200 Hz clock, 460800 baud gives 0x8001 and 230400 gives
    // 0x8002.
    if ((port->flags & UPORT_MAGIC_MULTIPLIER) && baud == port->uartclk / 4) {
        quot = 0x8001;
    } else if ((port->flags & UPORT_MAGIC_MULTIPLIER) && baud == port->uartclk / 8) {
        quot = 0x8002;
    } else if (port->type == PORT_XR17V35X) {
        // uartclk / baud is the divisor in sixteenths, rounded to nearest. At 125 MHz and 115200
        // baud it is 1085, so the whole part is 67 and the fraction 13. *frac is written in this
        // branch alone; callers set it to 0 beforehand.
        unsigned q16 = (port->uartclk + baud / 2) / baud;
        *frac = q16 & 0x0f;
        quot = q16 >> 4;
    } else {
        quot = uart_get_divisor(port, baud);
    }
    // A divisor such as 0x100 becomes 0x101: a small error in the rate in place of a low byte of
    // 0, which these UARTs cannot use.
    if ((up->quirks & SQUIRK_QUOT) && (quot & 0xff) == 0) quot++;
    return quot;
}

// Caller holds the port lock; LCR is left with the divisor latch open.
void serial8250_set_divisor(serial8250_port* up, unsigned quot, unsigned frac) {
    uart_port* port = &up->port;
    // Parts with SCAP_NATSEMI reach the divisor through register bank 2, which 0xe0 selects; the
    // others set DLAB on top of the current line settings.
    serial_out(up, UART_LCR, (up->capabilities & SCAP_NATSEMI) ? 0xe0 : up->lcr | UART_LCR_DLAB);
    up->dl_write(up, static_cast<int>(quot));
    // The fraction goes into the low four bits and the upper four are kept. The latch has to be
    // open, since the same index is IIR or FCR otherwise.
    if (port->type == PORT_XR17V35X) serial_out(up, UART_DLD, static_cast<int>((serial_in(up, UART_DLD) & 0xf0) | frac));
}

void serial8250_set_termios(uart_port* port, ktermios* termios, const ktermios* old) {
    if (port->set_termios)
        port->set_termios(port, termios, old);
    else
        serial8250_do_set_termios(port, termios, old);
}

const char* serial8250_type(uart_port* port) {
    return port->type < ARRAY_SIZE(uart_config) ? uart_config[port->type].name : "unknown";
}

// Cirrus and Startech parts are only ever found by probing, never named.
int serial8250_verify_port(uart_port*, serial_info* si) {
    // The cast turns a negative type into a large number, so the single upper bound rejects both
    // ends.
    unsigned type = static_cast<unsigned>(si->type);
    if (si->irq < 0 || si->irq >= nr_irqs || si->baud_base < 9600 || type > PORT_MAX_8250 || type == PORT_CIRRUS ||
        type == PORT_STARTECH)
        return -EINVAL;
    return 0;
}

// Depends on the SERIAL_IO_ constants for memory-mapped access being numbered without a gap from
// SERIAL_IO_MEM to SERIAL_IO_TSI.
bool mem_iotype(const uart_port* port) { return port->iotype >= SERIAL_IO_MEM && port->iotype <= SERIAL_IO_TSI; }

// Eight registers spaced by regshift: a regshift of 2 gives 32 bytes. Request and release both use
// this size, so type, iotype and regshift must not change in a way that alters it while the window
// is claimed.
resource_size_t port_size(const uart_port* port) {
    if (port->iotype == SERIAL_IO_AU) return port->type == PORT_RT2880 ? 0x100 : 0x1000;
    return static_cast<resource_size_t>(8) << port->regshift;
}

// An RSA board's extra ports lie just below the UART's own.
bool port_io(const uart_port* port) { return port->iotype == SERIAL_IO_PORT || port->iotype == SERIAL_IO_HUB6; }
// With iobase 0x3f8 and regshift 0 the extra window starts at 0x3f0.
resource_size_t rsa_base(const uart_port* port) { return port->iobase - port_size(port); }

// The register window is claimed as "serial" so that two drivers never drive
// one UART.
int serial8250_request_port(uart_port* port) {
    if (port->type == PORT_8250_CIR) return -ENODEV;
    if (port->type == PORT_RSA && !port_io(port)) return -EINVAL;
    if (mem_iotype(port)) {
        // No physical address means there is nothing to claim; the port may come with a membase
        // that is already mapped.
        if (!port->mapbase) return 0;
        if (!request_mem_region(port->mapbase, port_size(port), "serial")) return -EBUSY;
        // Mapped here only if asked for and not mapped yet. A failed mapping gives the claimed
        // region back, so an error return leaves nothing held.
        if ((port->flags & UPORT_IOREMAP) && !port->membase) {
            port->membase = static_cast<u8*>(ioremap_nocache(port->mapbase, port_size(port)));
            if (!port->membase) {
                release_mem_region(port->mapbase, port_size(port));
                return -ENOMEM;
            }
        }
        return 0;
    }
    if (port_io(port)) {
        if (!request_region(port->iobase, port_size(port), "serial")) return -EBUSY;
        if (port->type == PORT_RSA && !request_region(rsa_base(port), port_size(port), "serial-rsa")) {
            // Both windows are needed, so losing the second gives the first one back.
            release_region(port->iobase, port_size(port));
            return -EBUSY;
        }
    }
    return 0;
}

void serial8250_release_port(uart_port* port) {
    if (port->type == PORT_8250_CIR) return;
    if (mem_iotype(port)) {
        if (!port->mapbase) return;
        if (port->flags & UPORT_IOREMAP) {
            iounmap(port->membase);
            // Cleared so that a later request maps the registers again and does not take the old
            // address for a live one.
            port->membase = nullptr;
        }
        release_mem_region(port->mapbase, port_size(port));
    } else if (port_io(port)) {
        release_region(port->iobase, port_size(port));
        if (port->type == PORT_RSA) release_region(rsa_base(port), port_size(port));
    }
}

// rx_trig_bytes: the receive FIFO's trigger level in bytes. A write picks
// the largest level the type has that is not above the number.
serial8250_port* fifo_port(device* dev) {
    // Callers hold the tty port's mutex, which keeps state->uart_port in place while the result is
    // in use. Null stands for no port as well as for a port without a usable FIFO.
    auto* state = static_cast<uart_line_state*>(dev_get_drvdata(dev));
    uart_port* port = state->uart_port;
    if (!port) return nullptr;
    serial8250_port* up = up_to_u8250p(port);
    return (up->capabilities & SCAP_FIFO) && port->fifosize > 1 ? up : nullptr;
}

const u8* trigger_sizes(const serial8250_port* up) { return serial8250_config_of(up->port.type)->rxtrig_bytes; }

long rx_trig_bytes_show(device* dev, device_attr*, char* buf) {
    mutex_guard guard(&static_cast<uart_line_state*>(dev_get_drvdata(dev))->port.mutex);
    serial8250_port* up = fifo_port(dev);
    if (!up) return -EINVAL;
    // FCR's top two bits index the sizes. For a 16550A with an fcr of 0x81 that is entry 2 of {1,
    // 4, 8, 14}, so 8 is shown. A type without sizes has zeros there and is refused below.
    int bytes = trigger_sizes(up)[up->fcr >> 6];
    if (!bytes) return -EOPNOTSUPP;
    return scnprintf(buf, PAGE_SIZE, "%d\n", bytes);
}

long rx_trig_bytes_store(device* dev, device_attr*, const char* buf, size_t count) {
    if (!count) return -EINVAL;
    u8 bytes;
    int err = kstrtou8(buf, 10, &bytes);
    if (err) return err;
    mutex_guard guard(&static_cast<uart_line_state*>(dev_get_drvdata(dev))->port.mutex);
    serial8250_port* up = fifo_port(dev);
    // Parity on a port that needs it holds the trigger at one byte.
    if (!up || up->parity_trigger) return -EINVAL;
    const u8* trig = trigger_sizes(up);
    if (!trig[0]) return -EOPNOTSUPP;
    // On a 16550A a request for 10 is not below 4 or 8 but is below 14, so it takes 0x80, or 8
    // bytes. A request under the smallest level, 0 included, gets the smallest, and one of 14 or
    // more gets 0xc0.
    u8 field = bytes < trig[1] ? 0x00 : bytes < trig[2] ? 0x40 : bytes < trig[3] ? 0x80 : 0xc0;
    // Discards what the FIFOs hold and leaves them off; the FCR write below turns them on with the
    // new trigger.
    clear_fifos(up);
    // Kept in up->fcr so that the choice is written again by later changes of line settings.
    up->fcr = static_cast<u8>((up->fcr & ~UART_FCR_TRIGGER_MASK) | field);
    serial_out(up, UART_FCR, up->fcr);
    return static_cast<long>(count);
}

device_attr dev_attr_rx_trig_bytes = {{"rx_trig_bytes", 0640}, rx_trig_bytes_show, rx_trig_bytes_store};
// The null entry ends the list.
attribute* serial8250_dev_attrs[] = {&dev_attr_rx_trig_bytes.attr, nullptr};
const attribute_group serial8250_dev_attr_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = serial8250_dev_attrs, .bin_attrs = nullptr};

// ---- type probing: what a UART is, from how its registers behave ----

constexpr int UART_ID1 = 0x08, UART_ID2 = 0x09, UART_ID3 = 0x0a, UART_REV = 0x0b;
constexpr int UART_ACR_ICRRD = 0x40;  // the indexed registers read back
constexpr int UART_EXAR_DVID = 0x8d;
constexpr int UART_NS_BANK2 = 0xe0, UART_NS_EXCR1 = 2, UART_NS_EXCR2 = 4;
constexpr int UART_FCR7_64BYTE = 0x20;

// A 16C950 indexed register: read-enabled through ACR around the read.
unsigned serial_icr_read(serial8250_port* up, int offset) {
    // Two indexed accesses surround the read, because ICR reads back an indexed register only
    // while this ACR bit is set. Restoring up->acr ends that mode, so the bit must not be put into
    // the software copy.
    serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
    serial_out(up, UART_SCR, offset);
    const unsigned value = serial_in(up, UART_ICR);
    serial_icr_write(up, UART_ACR, up->acr);
    return value;
}

// What the divisor latch reads after zeros are written: a chip's ID on
// the enhanced parts.
unsigned autoconfig_read_divisor_id(serial8250_port* up) {
    const unsigned old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    const unsigned old_dll = serial_in(up, UART_DLL), old_dlm = serial_in(up, UART_DLM);
    // The write destroys the current divisor, so it was saved and is put back while the latch is
    // still open; LCR comes last because it closes the latch. Enhanced parts answer with an ID in
    // the high byte: 0x10 in DLM makes the caller's id >> 8 equal 0x10.
    serial_out(up, UART_DLL, 0);
    serial_out(up, UART_DLM, 0);
    const unsigned id = serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
    serial_out(up, UART_DLL, static_cast<int>(old_dll));
    serial_out(up, UART_DLM, static_cast<int>(old_dlm));
    serial_out(up, UART_LCR, static_cast<int>(old_lcr));
    return id;
}

// The receive FIFO's depth: 256 bytes sent round the loop-back at full
// speed, counted back.
unsigned size_fifo(serial8250_port* up) {
    const unsigned old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, 0);
    const unsigned old_fcr = serial_in(up, UART_FCR);  // reads the IIR
    const unsigned old_mcr = serial_in(up, UART_MCR);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    // Loop-back turns the transmitter's output into the receiver's input, so the test characters
    // do not go out on the line.
    serial_out(up, UART_MCR, UART_MCR_LOOP);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    const int old_dl = up->dl_read(up);
    // A divisor of 1 is the fastest rate. With a 1843200 Hz clock a 10-bit character takes about
    // 87 microseconds, so the 20 ms wait below covers about 230 characters, enough for the depths
    // of 16 and 64 that callers look for.
    up->dl_write(up, 1);
    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    for (int i = 0; i < 256; i++) serial_out(up, UART_TX, i);
    for (int i = 0; i < 20; i++) mdelay(1);
    unsigned count = 0;
    // The limit of 256 ends the loop on a UART whose data-ready bit never clears.
    while ((serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256) {
        serial_in(up, UART_RX);
        count++;
    }
    serial_out(up, UART_FCR, static_cast<int>(old_fcr));
    serial_out(up, UART_MCR, static_cast<int>(old_mcr));
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    up->dl_write(up, old_dl);
    serial_out(up, UART_LCR, static_cast<int>(old_lcr));
    return count;
}

// An 8250 or, with a working scratch register, a 16450.
void autoconfig_8250(serial8250_port* up) {
    up->port.type = PORT_8250;
    const unsigned scratch = serial_in(up, UART_SCR);
    // The two patterns are complements, so each bit must hold both a 0 and a 1. A bus that returns
    // a fixed value fails at least one of them. The old content is put back afterwards.
    serial_out(up, UART_SCR, 0xa5);
    const unsigned status1 = serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, 0x5a);
    const unsigned status2 = serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, static_cast<int>(scratch));
    if (status1 == 0xa5 && status2 == 0x5a) up->port.type = PORT_16450;
}

// Parts with the enhanced-feature register in mode B.
void autoconfig_has_efr(serial8250_port* up) {
    uart_port* port = &up->port;
    up->capabilities |= SCAP_EFR | SCAP_SLEEP;
    // serial_icr_read builds on this copy and writes it back, so it has to be cleared before the
    // IDs are read.
    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0);
    const unsigned id1 = serial_icr_read(up, UART_ID1), id2 = serial_icr_read(up, UART_ID2);
    const unsigned id3 = serial_icr_read(up, UART_ID3), rev = serial_icr_read(up, UART_REV);
    if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
        port->type = PORT_16C950;
        // That revision miscalculates with a divisor whose low byte is 0.
        if (id3 == 0x52 && rev == 0x01) up->quirks |= SQUIRK_QUOT;
        return;
    }
    // The 16C950 was ruled out through its indexed IDs, so the next key is the ID in the divisor
    // latch, and after that the FIFO depth: 64 bytes means PORT_16654, anything else PORT_16650V2.
    const unsigned id = autoconfig_read_divisor_id(up) >> 8;
    if (id == 0x10 || id == 0x12 || id == 0x14) {
        port->type = PORT_16850;
        return;
    }
    port->type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

// One Exar part answers as if it had an EFR.
bool broken_efr(serial8250_port* up) { return autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16; }

// A UART with a working FIFO: which of the 16550A's relatives it is.
void autoconfig_16550a(serial8250_port* up) {
    uart_port* port = &up->port;
    // The starting assumption, which stands if no later test matches. The order of the tests
    // matters, since several matches return at once. Capabilities gathered here are later compared
    // with the table by autoconfig and then replaced by the table's flags.
    port->type = PORT_16550A;
    up->capabilities |= SCAP_FIFO;
    if (port->flags & UPORT_EXAR_EFR) {
        const unsigned id = serial_in(up, UART_EXAR_DVID);
        if (id == 0x82 || id == 0x84 || id == 0x88) {
            port->type = PORT_XR17V35X;
            up->capabilities |= SCAP_AFE | SCAP_EFR | SCAP_SLEEP;
            return;
        }
    }
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    // In this mode a part with an EFR at this address reads 0 and then keeps at least some of the
    // bits written; that is PORT_16650. If nothing sticks, a 64-byte FIFO that can be enabled with
    // the latch closed, seen as 7 in IIR's top three bits, gives PORT_16550A_FSL64.
    if (serial_in(up, UART_EFR) == 0) {
        serial_out(up, UART_EFR, 0xa8);
        if (serial_in(up, UART_EFR)) {
            port->type = PORT_16650;
            up->capabilities |= SCAP_EFR | SCAP_SLEEP;
        } else {
            serial_out(up, UART_LCR, 0);
            serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
            const unsigned status1 = serial_in(up, UART_IIR) >> 5;
            serial_out(up, UART_FCR, 0);
            serial_out(up, UART_LCR, 0);
            if (status1 == 7) port->type = PORT_16550A_FSL64;
        }
        serial_out(up, UART_EFR, 0);
        return;
    }
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    // The FIFO is measured inside broken_efr only after its ID matches, so the other parts are
    // spared the slow loop-back run.
    if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
        autoconfig_has_efr(up);
        return;
    }
    // National Semiconductor: bank 2's EXCR1 follows MCR's loop bit.
    serial_out(up, UART_LCR, 0);
    const unsigned status1 = serial_in(up, UART_MCR);
    serial_out(up, UART_LCR, UART_NS_BANK2);
    unsigned status2 = serial_in(up, UART_NS_EXCR1);
    // Equal loop bits could be chance, so MCR's bit is flipped and EXCR1 read again; a register
    // that follows the flip marks the part. Bits that differ at the start already rule it out.
    if (!((status2 ^ status1) & UART_MCR_LOOP)) {
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, static_cast<int>(status1 ^ UART_MCR_LOOP));
        serial_out(up, UART_LCR, UART_NS_BANK2);
        status2 = serial_in(up, UART_NS_EXCR1);
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, static_cast<int>(status1));
        if ((status2 ^ status1) & UART_MCR_LOOP) {
            serial_out(up, UART_LCR, UART_NS_BANK2);
            // The base rate rises from 115200 to 921600, a factor of 8, so the divisor is
            // multiplied by 8 to keep the line speed. A divisor of 12 becomes 96, and both give
            // 9600 baud. It is written only if the prescaler is really changed below.
            const int quot = (up->dl_read(up) << 3) & 0xffff;
            // The high-speed prescaler, unless the chip runs on it already.
            const unsigned excr2 = serial_in(up, UART_NS_EXCR2);
            if ((excr2 & 0x30) != 0x10) {
                serial_out(up, UART_NS_EXCR2, static_cast<int>((excr2 & ~0xb0u) | 0x10));
                up->dl_write(up, quot);
            }
            serial_out(up, UART_LCR, 0);
            port->uartclk = 921600 * 16;
            port->type = PORT_NS16550A;
            up->capabilities |= SCAP_NATSEMI;
            return;
        }
    }
    // TI16750: the 64-byte mode takes only with the divisor latch open.
    serial_out(up, UART_LCR, 0);
    // The 64-byte bit is tried with the latch closed and then open. IIR's top three bits must read
    // 6 first (FIFO on, bit ignored) and 7 after that. A UART that accepts the bit both ways reads
    // 7 twice and is not matched.
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    const unsigned s1 = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    const unsigned s2 = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, 0);
    if (s1 == 6 && s2 == 7) {
        port->type = PORT_TI16750;
        up->capabilities |= SCAP_AFE | SCAP_SLEEP;
        return;
    }
    // XScale: IER's unit-enable bit is writable.
    const unsigned iersave = serial_in(up, UART_IER);
    // The bit must read back as 0 when cleared and as 1 when set, which excludes UARTs where it is
    // fixed either way. On a match the unit stays enabled; otherwise the saved IER is put back
    // below.
    serial_out(up, UART_IER, static_cast<int>(iersave & ~UART_IER_UUE));
    if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
        serial_out(up, UART_IER, static_cast<int>(iersave | UART_IER_UUE));
        if (serial_in(up, UART_IER) & UART_IER_UUE) {
            port->type = PORT_XSCALE;
            up->capabilities |= SCAP_UUE | SCAP_RTOIE;
            return;
        }
    }
    serial_out(up, UART_IER, static_cast<int>(iersave));
    if (port->flags & UPORT_EXAR_EFR) {
        port->type = PORT_XR17D15X;
        up->capabilities |= SCAP_AFE | SCAP_EFR | SCAP_SLEEP;
        return;
    }
    // Reached when nothing else matched, so a 64-byte FIFO is the last feature that tells a
    // relative from a plain 16550A.
    if (port->type == PORT_16550A && size_fifo(up) == 64) {
        port->type = PORT_U6_16550A;
        up->capabilities |= SCAP_AFE;
    }
}

// The port's type from its registers' behaviour; a UART that fails the
// interrupt-enable or loop-back test keeps the type it had.
void autoconfig(serial8250_port* up) {
    uart_port* port = &up->port;
    // A port without an address in any form has no registers to probe.
    if (!port->iobase && !port->mapbase && !port->membase) return;
    unsigned found, row;
    {
        // The lock is held with interrupts off through the whole probe, because LCR, IER and MCR
        // pass through states in which the normal handler would read the wrong registers.
        spin_irqsave_guard guard(&port->lock);
        up->capabilities = 0;
        up->quirks = 0;
        if (!(port->flags & ASYNC_BUGGY_UART)) {
            const unsigned saved = serial_in(up, UART_IER);
            serial_out(up, UART_IER, 0);
            // The low four bits must follow both 0 and 0x0f, which an empty address does not do.
            // The upper bits are ignored because some parts use them for extra features. On
            // failure the port keeps its type, but capabilities and quirks have been cleared.
            const unsigned none = serial_in(up, UART_IER) & 0x0f;
            serial_out(up, UART_IER, 0x0f);
            const unsigned all = serial_in(up, UART_IER) & 0x0f;
            serial_out(up, UART_IER, static_cast<int>(saved));
            if (none != 0 || all != 0x0f) return;
        }
        const unsigned save_mcr = serial_in(up, UART_MCR), save_lcr = serial_in(up, UART_LCR);
        if (!(port->flags & ASYNC_SKIP_TEST)) {
            // Looped back, OUT2 and RTS come back as DCD and CTS.
            serial_out(up, UART_MCR, UART_MCR_LOOP | UART_MCR_OUT2 | UART_MCR_RTS);
            const unsigned status = serial_in(up, UART_MSR) & 0xf0;
            serial_out(up, UART_MCR, static_cast<int>(save_mcr));
            if (status != (UART_MSR_DCD | UART_MSR_CTS)) return;
        }
        // Enhanced features off, then what the FIFO bits of IIR say.
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, 0);
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        // IIR's two top bits report the FIFO: 0 means none, so an 8250 or 16450; 2 means present
        // but not usable, so a 16550; 3 means working. An IIR of 0xc1, for example, gives 3.
        switch (serial_in(up, UART_IIR) >> 6) {
        case 0: autoconfig_8250(up); break;
        case 1: port->type = PORT_UNKNOWN; break;
        case 2: port->type = PORT_16550; break;
        case 3: autoconfig_16550a(up); break;
        }
        serial_out(up, UART_LCR, static_cast<int>(save_lcr));
        const serial8250_config* c = serial8250_config_of(port->type);
        port->fifosize = c->fifo_size;
        up->tx_loadsz = c->tx_loadsz;
        found = up->capabilities;
        up->capabilities = c->flags;
        row = c->flags;
        // An identified UART is left quiet: MCR as it was, FIFOs empty, a stray character read
        // away and interrupts off. The unit-enable bit stays set where it exists, since 0 would
        // switch the UART off.
        if (port->type != PORT_UNKNOWN) {
            serial_out(up, UART_MCR, static_cast<int>(save_mcr));
            clear_fifos(up);
            serial_in(up, UART_RX);
            serial_out(up, UART_IER, (up->capabilities & SCAP_UUE) ? UART_IER_UUE : 0);
        }
    }
    // The table's flags have already been put in place, so a difference is reported and not acted
    // on. Both values were copied out so that the message is printed after the lock is released.
    if (found != row) pr_warn("ttyS%d: detected caps %08x should be %08x\n", port->line, found, row);
}

// The interrupt line the port raises, found by making it interrupt.
void autoconfig_irq(serial8250_port* up) {
    uart_port* port = &up->port;
    const bool fourport = port->flags & ASYNC_FOURPORT;
    // The ports of a multi-port board share one control register at the end of their 32-port
    // block: an iobase of 0x1a8 gives 0x1a0 | 0x1f = 0x1bf.
    void* icp = io_port((port->iobase & 0xfe0) | 0x1f);
    unsigned save_icp = 0;
    if (fourport) {
        save_icp = ioread8(icp);
        iowrite8(0x80, icp);
    }
    probe_irq_off(probe_irq_on());  // forget what is pending
    const unsigned save_mcr = serial_in(up, UART_MCR), save_ier = serial_in(up, UART_IER);
    serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
    const unsigned long irqs = probe_irq_on();
    serial_out(up, UART_MCR, 0);
    udelay(10);
    serial_out(up, UART_MCR, fourport ? UART_MCR_DTR | UART_MCR_RTS : UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    // All four interrupt sources are enabled, status left over is read away, and a character is
    // sent, so that the transmitter running empty raises the line inside the probe window.
    serial_out(up, UART_IER, 0x0f);
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    serial_out(up, UART_TX, 0xff);
    udelay(20);
    const int irq = probe_irq_off(irqs);
    serial_out(up, UART_MCR, static_cast<int>(save_mcr));
    serial_out(up, UART_IER, static_cast<int>(save_ier));
    if (fourport) iowrite8(static_cast<u8>(save_icp), icp);
    // probe_irq_off gives 0 when no line fired and a negative number when several did. Both become
    // 0, which means no interrupt, and start-up then polls the port by timer.
    port->irq = irq > 0 ? static_cast<unsigned>(irq) : 0;
}

// Bit 0 of flags asks for the type and bit 1 for the interrupt line. The register window is
// claimed before anything is read, stays claimed for a known type and is released again if the
// type is still unknown.
void serial8250_config_port(uart_port* port, int flags) {
    if (port->type == PORT_8250_CIR) return;
    if (serial8250_request_port(port) < 0) return;
    // Accessors a board registered the port with stay unless the access
    // method changed since.
    if (up_to_u8250p(port)->cur_iotype != port->iotype) set_io_from_upio(port);
    serial8250_port* up = up_to_u8250p(port);
    if (flags & 1) autoconfig(up);
    if (port->type != PORT_UNKNOWN && (flags & 2)) autoconfig_irq(up);
    if (port->type == PORT_UNKNOWN) {
        serial8250_release_port(port);
        return;
    }
    // These parts have no usable modem-status lines.
    if ((port->type == PORT_16550A && port->iotype == SERIAL_IO_AU) || port->type == PORT_TEGRA)
        up->quirks |= SQUIRK_NOMSR;
    const serial8250_config* c = serial8250_config_of(port->type);
    // Only fields still at 0 are filled from the table, so sizes and capabilities supplied by a
    // board are kept.
    if (!port->fifosize) port->fifosize = c->fifo_size;
    if (!up->tx_loadsz) up->tx_loadsz = c->tx_loadsz;
    if (!up->capabilities) up->capabilities = c->flags;
    // A FIFO with an adjustable receive trigger offers it on the line's node.
    if (c->rxtrig_bytes[0]) port->attr_group = &serial8250_dev_attr_group;
    up->fcr = c->fcr;
}


}  // namespace

// A rate's divisor by the port's own rules, programmed; LCR is left with
// the divisor latch open. Caller holds the port lock.
void serial8250_program_divisor(serial8250_port* up, unsigned baud) {
    unsigned frac = 0;
    const unsigned quot = serial8250_get_divisor(up, baud, &frac);
    serial8250_set_divisor(up, quot, frac);
}

// Both option names set the same variable, so either prefix works on the command line.
module_param_prefixed(8250, skip_txen_test, skip_txen_test, uint, 0644);
module_param_prefixed(8250_core, skip_txen_test, skip_txen_test, uint, 0644);

// Resumes the device before returning, so the registers can be used right after the call. Each get
// needs its own put; ports without SCAP_RPM skip both.
void serial8250_rpm_get(serial8250_port* up) {
    if (up->capabilities & SCAP_RPM) pm_runtime_get_sync(up->port.dev);
}
EXPORT_SYMBOL(serial8250_rpm_get);

void serial8250_rpm_put(serial8250_port* up) {
    if (!(up->capabilities & SCAP_RPM)) return;
    // The time of last use is updated before the reference is dropped, so the autosuspend delay
    // counts from now.
    pm_runtime_mark_last_busy(up->port.dev);
    pm_runtime_put_autosuspend(up->port.dev);
}
EXPORT_SYMBOL(serial8250_rpm_put);

// Discards the characters waiting in both directions, then restores the trigger and enable bits,
// which the clearing had turned off.
void serial8250_clear_and_reinit_fifos(serial8250_port* up) {
    clear_fifos(up);
    serial_out(up, UART_FCR, up->fcr);
}
EXPORT_SYMBOL(serial8250_clear_and_reinit_fifos);

void serial8250_do_set_mctrl(uart_port* port, unsigned mctrl) {
    serial8250_port* up = up_to_u8250p(port);
    u8 mcr = 0;
    if (mctrl & TIOCM_RTS) mcr |= UART_MCR_RTS;
    if (mctrl & TIOCM_DTR) mcr |= UART_MCR_DTR;
    if (mctrl & TIOCM_OUT1) mcr |= UART_MCR_OUT1;
    if (mctrl & TIOCM_OUT2) mcr |= UART_MCR_OUT2;
    if (mctrl & TIOCM_LOOP) mcr |= UART_MCR_LOOP;
    // The mask removes bits a port must not set, the force value adds bits it needs, and up->mcr
    // adds automatic flow control. With the default mask 0xff and force 0, RTS and DTR give 0x03,
    // or 0x23 with automatic flow control on.
    mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
    // The request is stored as it came, without the mask, so it can be applied again when up->mcr
    // changes.
    port->mctrl = mctrl;
    serial_out(up, UART_MCR, mcr);
}
EXPORT_SYMBOL(serial8250_do_set_mctrl);

// Modem-status changes (CTS, carrier, ring, DSR) reach the serial core
// while modem-status interrupts are on. Caller holds the port lock.
unsigned serial8250_modem_status(serial8250_port* up) {
    uart_port* port = &up->port;
    // Change bits cleared by earlier reads elsewhere are added back. The saved set is then
    // emptied, so that a change is counted once.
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
EXPORT_SYMBOL(serial8250_modem_status);

// Caller holds the port lock, which is dropped while the characters go to
// the line discipline.
unsigned serial8250_rx_chars(serial8250_port* up, unsigned lsr) {
    uart_port* port = &up->port;
    int budget = RX_BUDGET;
    do {
        // A break may be signalled without a character in the buffer; it is then delivered with a
        // data byte of 0.
        unsigned ch = (lsr & UART_LSR_DR) ? serial_in(up, UART_RX) : 0;
        char flag = TTY_NORMAL;
        port->icount.rx++;
        // Errors saved by other readers of LSR are attached to the first character handled here
        // and then forgotten.
        lsr |= up->lsr_saved_flags;
        up->lsr_saved_flags = 0;
        if (lsr & UART_LSR_BRK_ERROR_BITS) {
            if (lsr & UART_LSR_BI) {
                // During a break the line is low where the stop bit should be, so framing and
                // parity errors come with it. They are removed so that one event is counted once.
                lsr &= ~(UART_LSR_FE | UART_LSR_PE);
                port->icount.brk++;
                if (port->handle_break) port->handle_break(port);
                // A break is the secure attention key where the port asks for it.
                if (port->flags & ASYNC_SAK) do_SAK(port->state->port.tty);
            } else if (lsr & UART_LSR_PE) {
                port->icount.parity++;
            } else if (lsr & UART_LSR_FE) {
                port->icount.frame++;
            }
            if (lsr & UART_LSR_OE) port->icount.overrun++;
            // The filter comes after the counters: an error the line settings do not ask about is
            // still counted, but the character is delivered as a normal one.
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
    // A plain unlock, so interrupts stay off as the caller had them. Pushing data can lead back
    // into this driver, for instance to echo a character, and that path takes the port lock. Port
    // state may have changed once the lock is held again; the LSR value returned was read before
    // the unlock.
    spin_unlock(&port->lock);
    tty_flip_buffer_push(&port->state->port);
    spin_lock(&port->lock);
    return lsr;
}
EXPORT_SYMBOL(serial8250_rx_chars);

// Caller holds the port lock.
void serial8250_tx_chars(serial8250_port* up) {
    uart_port* port = &up->port;
    xmit_ring* xmit = &port->state->xmit;
    // The flow-control character goes ahead of the ring and even out of a stopped port, since the
    // other end may be waiting for it. Nothing else is sent in this call; the next transmit
    // interrupt continues with the ring.
    if (port->x_char) {
        serial_out(up, UART_TX, port->x_char);
        port->icount.tx++;
        port->x_char = 0;
        return;
    }
    tty_struct* tty = port->state->port.itty;
    if ((tty && tty->stopped) || port->hw_stopped) {
        serial8250_stop_tx(port);
        return;
    }
    if (xmit_empty(xmit) || !xmit->buf) {
        stop_tx_locked(up);
        return;
    }
    // Up to tx_loadsz bytes are loaded without looking at LSR again, which is sound because the
    // caller has seen the transmitter empty. A port with SCAP_HFIFO is checked after each byte and
    // stops as soon as it is no longer empty.
    unsigned count = up->tx_loadsz;
    do {
        serial_out(up, UART_TX, xmit->buf[xmit->tail]);
        // The mask wraps the tail to 0 at the end of the buffer, which requires UART_XMIT_SIZE to
        // be a power of two.
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
        if (xmit_empty(xmit)) break;
        if ((up->capabilities & SCAP_HFIFO) &&
            (serial_in(up, UART_LSR) & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY)
            break;
    } while (--count > 0);
    if (xmit_pending(xmit) < WAKEUP_CHARS) uart_write_wakeup(port);
    // A power-managed port keeps the interrupt until it finds the FIFO
    // empty, so that it stays powered until the last byte is out.
    if (xmit_empty(xmit) && !(up->capabilities & SCAP_RPM)) stop_tx_locked(up);
}
EXPORT_SYMBOL(serial8250_tx_chars);

int serial8250_do_startup(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    if (port->type == PORT_8250_CIR) return -ENODEV;
    // Covers ports whose sizes and capabilities are still 0 at their first open; values set
    // earlier are kept.
    const serial8250_config* c = serial8250_config_of(port->type);
    if (!port->fifosize) port->fifosize = c->fifo_size;
    if (!up->tx_loadsz) up->tx_loadsz = c->tx_loadsz;
    if (!up->capabilities) up->capabilities = c->flags;
    up->mcr = 0;
    if (port->iotype != up->cur_iotype) set_io_from_upio(port);
    serial8250_rpm_get(up);
    int ret = 0;
    if (port->type == PORT_16C950) reset_16c950(up);
    clear_fifos(up);
    // Old status must not raise the interrupt the moment it is requested.
    read_pending(up);
    // Addresses with no UART behind them commonly read as all ones. Going on would deliver endless
    // false characters and errors, so the open fails here unless the port is marked as reading
    // oddly.
    if (!(port->flags & ASYNC_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
        RATELIMITED(KERN_INFO "ttyS%d: LSR safety check engaged!\n", port->line);
        ret = -ENODEV;
        goto out;
    }
    if (port->type == PORT_16850) set_xr16850_triggers(up);
    if (port->irq) test_thre_reassert(up);
    // The mark outlives this open: the UART does not change.
    if (up->quirks & SQUIRK_THRE) {
        // The backup routine takes the place of the polling one before the timer is armed.
        // Shutdown and the failure path below both put the polling routine back for the next open.
        up->timer.callback = serial8250_backup_timeout;
        mod_timer(&up->timer, jiffies + poll_time(port) + THRE_BACKUP_DELAY);
    }
    if (!port->irq) {
        mod_timer(&up->timer, jiffies + poll_time(port));
    } else if ((ret = serial_link_irq_chain(up)) != 0) {
        // The backup timer may be running already. It is deleted, waiting for a callback in
        // progress, before its routine is changed, so that a failed open leaves no timer behind.
        del_timer_sync(&up->timer);
        up->timer.callback = serial8250_timeout;
        goto out;
    }
    // Writing LCR also closes the divisor latch, so that the IER writes below reach IER and not
    // the latch.
    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    // The line is live now: the other CPU's handler would take the THRE
    // the transmitter test raises and make a sound UART look quirky.
    if (port->irq) disable_irq(port->irq);
    {
        spin_irqsave_guard guard(&port->lock);
        // OUT2 gates the interrupt output on PC-style boards.
        if (port->flags & ASYNC_FOURPORT) {
            // On this board OUT1 is set when the port is polled, while other boards need OUT2 for
            // their interrupt to reach the line.
            if (!port->irq) port->mctrl |= TIOCM_OUT1;
        } else if (port->irq) {
            port->mctrl |= TIOCM_OUT2;
        }
        serial8250_set_mctrl(port, port->mctrl);
        // Does enabling THRI with the transmitter empty raise an interrupt?
        if (!skip_txen_test && !(port->flags & UPORT_NO_TXEN_TEST)) {
            // With the transmitter empty, enabling its interrupt should show in IIR at once. If
            // LSR says empty and IIR says nothing is pending, SQUIRK_TXEN makes start_tx send the
            // first characters itself; otherwise output would wait for an interrupt that does not
            // come.
            serial_out(up, UART_IER, UART_IER_THRI);
            unsigned lsr = serial_in(up, UART_LSR);
            unsigned iir = serial_in(up, UART_IIR);
            serial_out(up, UART_IER, 0);
            if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
                up->quirks |= SQUIRK_TXEN;
            else
                up->quirks &= ~SQUIRK_TXEN;
        }
    }
    if (port->irq) enable_irq(port->irq);
    // The tests above left status behind. It is read away together with the saved bits, so that
    // the first real character does not carry an old error.
    read_pending(up);
    up->lsr_saved_flags = up->msr_saved_flags = 0;
    if (up->dma) {
        RATELIMITED(KERN_WARNING "ttyS%d - failed to request DMA\n", port->line);
        up->dma = nullptr;
    }
    {
        spin_irqsave_guard guard(&port->lock);
        // Receive interrupts come on last, once the tests are over and the saved status is clean.
        // The transmit interrupt waits for start_tx.
        up->ier = UART_IER_RLSI | UART_IER_RDI;
        serial_out(up, UART_IER, up->ier);
    }
    if (port->flags & ASYNC_FOURPORT) {
        // The board's interrupt mask.
        iowrite8(0x80, io_port((port->iobase & 0xfe0) | 0x1f));
    }
// Both failures and success end here, so the power reference taken above is dropped exactly once.
out:
    serial8250_rpm_put(up);
    return ret;
}
EXPORT_SYMBOL(serial8250_do_startup);

void serial8250_do_shutdown(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    serial8250_rpm_get(up);
    {
        spin_irqsave_guard guard(&port->lock);
        // The interrupt sources are silenced first, under the lock, so that the handler finds
        // nothing new while the rest is taken down.
        up->ier = 0;
        serial_out(up, UART_IER, 0);
        if (port->flags & ASYNC_FOURPORT)
            port->mctrl |= TIOCM_OUT1;
        else
            port->mctrl &= ~TIOCM_OUT2;
        serial8250_set_mctrl(port, port->mctrl);
    }
    // Ends a break that is still being sent, which would otherwise hold the line after the close.
    serial_out(up, UART_LCR, static_cast<int>(serial_in(up, UART_LCR) & ~UART_LCR_SBC));
    clear_fifos(up);
    serial_in(up, UART_RX);
    serial8250_rpm_put(up);
    // Done without the port lock, because this waits for a running callback and the callbacks take
    // that lock. The interrupt is given up after the timer is gone.
    del_timer_sync(&up->timer);
    up->timer.callback = serial8250_timeout;
    if (port->irq) serial_unlink_irq_chain(up);
}
EXPORT_SYMBOL(serial8250_do_shutdown);

void serial8250_do_set_termios(uart_port* port, ktermios* termios, const ktermios* old) {
    serial8250_port* up = up_to_u8250p(port);
    const tcflag_t cflag = termios->c_cflag;
    u8 cval;
    switch (cflag & CSIZE) {
    case CS5: cval = UART_LCR_WLEN5; break;
    case CS6: cval = UART_LCR_WLEN6; break;
    case CS7: cval = UART_LCR_WLEN7; break;
    default: cval = UART_LCR_WLEN8; break;
    }
    if (cflag & CSTOPB) cval |= UART_LCR_STOP;
    if (cflag & PARENB) cval |= UART_LCR_PARITY;
    // Parity on such a UART needs the receive trigger at one byte.
    up->parity_trigger = (cflag & PARENB) && (up->quirks & SQUIRK_PARITY);
    // Even parity is chosen unless odd is asked for; without UART_LCR_PARITY the bit has no
    // effect.
    if (!(cflag & PARODD)) cval |= UART_LCR_EPAR;
    if (cflag & CMSPAR) cval |= UART_LCR_SPAR;

    // The limits are what the 16-bit divisor can express: with a 1843200 Hz clock the highest rate
    // is 115200, with divisor 1, and the lowest is 115200 / 65535, cut to 1.
    unsigned baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
    unsigned frac = 0;
    unsigned quot = serial8250_get_divisor(up, baud, &frac);

    // The FIFO set-up the port was configured with (its receive trigger
    // perhaps chosen through rx_trig_bytes since), the trigger at one byte
    // where slow lines or parity need it.
    if (!up->fcr) up->fcr = serial8250_config_of(port->type)->fcr;
    // On a slow line a high trigger holds characters back: at 1200 baud, 14 characters of 10 bits
    // take about 117 ms to arrive.
    if ((up->capabilities & SCAP_FIFO) && port->fifosize > 1 && ((baud < 2400 && !up->dma) || up->parity_trigger))
        up->fcr &= ~UART_FCR_TRIGGER_MASK;
    // Automatic flow control follows CRTSCTS.
    if ((up->capabilities & SCAP_AFE) && port->fifosize >= 32) {
        up->mcr &= ~UART_MCR_AFE;
        if (cflag & CRTSCTS) up->mcr |= UART_MCR_AFE;
    }

    serial8250_rpm_get(up);
    {
        spin_irqsave_guard guard(&port->lock);
        uart_update_timeout(port, cflag, baud);
        // read_status_mask selects the conditions serial8250_rx_chars passes on, and
        // ignore_status_mask those whose characters are dropped. Overruns are passed on by
        // default, but parity and framing errors need INPCK.
        port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
        if (termios->c_iflag & INPCK) port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
        if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK)) port->read_status_mask |= UART_LSR_BI;
        port->ignore_status_mask = 0;
        if (termios->c_iflag & IGNPAR) port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
        if (termios->c_iflag & IGNBRK) {
            port->ignore_status_mask |= UART_LSR_BI;
            // With both breaks and parity errors ignored, overruns are ignored as well, so that
            // raw input carries no error marks.
            if (termios->c_iflag & IGNPAR) port->ignore_status_mask |= UART_LSR_OE;
        }
        // With the receiver off, "data ready" itself counts as a condition to ignore, which drops
        // every character.
        if (!(cflag & CREAD)) port->ignore_status_mask |= UART_LSR_DR;
        up->ier &= ~UART_IER_MSI;
        if (!(up->quirks & SQUIRK_NOMSR) && enable_ms(port, cflag)) up->ier |= UART_IER_MSI;
        // IER is written as a whole from the copy, so the unit-enable bit must be in it; without
        // it the UART would be switched off.
        if (up->capabilities & SCAP_UUE) up->ier |= UART_IER_UUE;
        if (up->capabilities & SCAP_RTOIE) up->ier |= UART_IER_RTOIE;
        serial_out(up, UART_IER, up->ier);
        if (up->capabilities & SCAP_EFR) {
            // EFR is visible only with this LCR value. LCR is not restored here, since
            // serial8250_set_divisor writes it next.
            serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
            serial_out(up, (port->flags & UPORT_EXAR_EFR) ? UART_EXAR_EFR_REG : UART_EFR,
                       (cflag & CRTSCTS) ? UART_EFR_CTS : 0);
        }
        up->lcr = cval;
        serial8250_set_divisor(up, quot, frac);
        // The TI16750 takes its 64-byte mode only with the latch open.
        if (port->type == PORT_TI16750) serial_out(up, UART_FCR, up->fcr);
        // Closes the divisor latch and puts the new frame format into effect. Until then the data
        // and IER addresses belong to the divisor.
        serial_out(up, UART_LCR, up->lcr);
        if (port->type != PORT_TI16750) {
            // Emulated UARTs need the FIFO enabled before its other bits.
            if (up->fcr & UART_FCR_ENABLE_FIFO) serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
            serial_out(up, UART_FCR, up->fcr);
        }
        // The modem lines are written again because up->mcr may have gained or lost automatic flow
        // control above.
        serial8250_set_mctrl(port, port->mctrl);
    }
    serial8250_rpm_put(up);
    // Stores the rate actually chosen so that the caller sees it. A requested rate of 0 means hang
    // up and is left as it is.
    if (tty_termios_baud_rate(termios)) tty_termios_encode_baud_rate(termios, baud, baud);
}
EXPORT_SYMBOL(serial8250_do_set_termios);

// With the enhanced bits on (EFR's ECB), IER bit 4 puts the UART to sleep.
constexpr u8 UART_IERX_SLEEP = 0x10;
// Exar's sleep register.
constexpr int UART_EXAR_SLEEP = 0x8b;

void serial8250_set_sleep(serial8250_port* up, int sleep) {
    uart_port* port = &up->port;
    if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
        serial_out(up, UART_EXAR_SLEEP, sleep ? 0xff : 0);
        return;
    }
    if (!(up->capabilities & SCAP_SLEEP)) return;
    unsigned lcr = 0, efr = 0;
    // The sleep bit in IER can be written only while EFR's enhanced bit is set, so these parts
    // need EFR opened around the write. Parts with SCAP_SLEEP but no EFR take the IER write
    // directly.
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
    // Any power state other than fully on puts the UART to sleep.
    serial8250_set_sleep(up_to_u8250p(port), state != UART_PM_ON);
}

void serial8250_pm(uart_port* port, unsigned state, unsigned old) {
    if (port->pm)
        port->pm(port, state, old);
    else
        serial8250_do_pm(port, state, old);
}

int serial8250_default_handle_irq(uart_port* port) {
    serial8250_port* up = up_to_u8250p(port);
    serial8250_rpm_get(up);
    // IIR is read after the power reference is taken, because a suspended device may not answer.
    int ret = serial8250_handle_irq(port, serial_in(up, UART_IIR));
    serial8250_rpm_put(up);
    return ret;
}

}  // namespace

// The serial core reaches the port through this table. Some entries first look for a hook of the
// port itself and otherwise use the standard routine.
const uart_hw_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .throttle = serial8250_throttle,
    .unthrottle = serial8250_unthrottle,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
};

// The result is never null: a type beyond the table gets the row for an unknown port, so callers
// use it without a check.
const serial8250_config* serial8250_config_of(unsigned type) {
    return type < ARRAY_SIZE(uart_config) ? &uart_config[type] : &uart_config[PORT_UNKNOWN];
}

void serial8250_set_defaults(serial8250_port* up) { set_io_from_upio(&up->port); }

// Must run before the port is configured or opened, as it sets up the lock and timer both depend
// on. The register accessors are left to configuration, start-up or serial8250_set_defaults.
void serial8250_init_port(serial8250_port* up) {
    uart_port* port = &up->port;
    spin_lock_init(&port->lock);
    setup_timer(&up->timer, serial8250_timeout, reinterpret_cast<unsigned long>(up));
    // A marker that differs from the access methods in use, so the first comparison with iotype
    // installs the accessors.
    up->cur_iotype = 0xff;
    up->mcr_mask = 0xff;
    up->mcr_force = 0;
    port->ops = &serial8250_pops;
}

unsigned serial8250_in(uart_port* port, int offset) { return port->serial_in(port, offset); }
void serial8250_out(uart_port* port, int offset, int value) { port->serial_out(port, offset, value); }

int serial8250_handle_irq(uart_port* port, unsigned iir) {
    // Returning 0 is how the shared-interrupt walk learns that this port is idle; it happens
    // before the lock is taken.
    if (iir & UART_IIR_NO_INT) return 0;
    serial8250_port* up = up_to_u8250p(port);
    spin_irqsave_guard guard(&port->lock);
    unsigned status = serial_in(up, UART_LSR);
    if (status & (UART_LSR_DR | UART_LSR_BI)) {
        // DMA takes the data unless it reports an error.
        if (!up->dma || up->dma->rx_dma(up, iir)) status = serial8250_rx_chars(up, status);
    }
    serial8250_modem_status(up);
    // status may come from serial8250_rx_chars, which returns the last LSR it read, so the
    // transmitter is judged on fresh state. With DMA in use, characters are loaded by hand only
    // after a DMA transmit error.
    if ((!up->dma || up->dma->tx_err) && (status & UART_LSR_THRE)) serial8250_tx_chars(up);
    return 1;
}
EXPORT_SYMBOL(serial8250_handle_irq);

// Gives up silently: 10 ms for the transmitter, 1 s for CTS where the
// console waits for it.
void serial8250_wait_for_xmitr(serial8250_port* up, int bits) {
    // 10000 tries one microsecond apart make up the 10 ms. All the bits asked for must be set in
    // the same read. Error bits seen on the way are saved, since reading LSR clears them.
    for (unsigned tmout = 10000;; --tmout) {
        unsigned status = serial_in(up, UART_LSR);
        up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
        if ((status & bits) == static_cast<unsigned>(bits) || tmout == 0) break;
        udelay(1);
    }
    if (up->port.flags & UPORT_CONS_FLOW) {
        for (unsigned tmout = 1000000; tmout; --tmout) {
            unsigned msr = serial_in(up, UART_MSR);
            // Polling MSR clears its change bits, so they are kept for serial8250_modem_status to
            // report later.
            up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
            if (msr & UART_MSR_CTS) break;
            udelay(1);
        }
    }
}

// Waits for the holding register alone, so the character may still be on its way out when this
// returns. If the wait gives up, the character is written anyway; output may be lost, but the
// console does not hang.
void serial8250_console_putchar(uart_port* port, int ch) {
    serial8250_port* up = up_to_u8250p(port);
    serial8250_wait_for_xmitr(up, UART_LSR_THRE);
    serial_out(up, UART_TX, ch);
}
