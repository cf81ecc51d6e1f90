// The 8250/16550 driver: the port table behind ttyS0-ttyS3, registration
// of the board's ports from the "serial8250" platform device, and the
// serial console.
#include <ulvek/console.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/platform_device.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

#include "8250.h"

namespace {

constexpr unsigned UART_NR = 4;
constinit unsigned nr_uarts = UART_NR;
constinit unsigned share_irqs;
// Boot options and run-time files, under either name of the driver.
module_param_prefixed(8250, nr_uarts, nr_uarts, uint, 0644);
module_param_prefixed(8250, share_irqs, share_irqs, uint, 0644);
module_param_prefixed(8250_core, nr_uarts, nr_uarts, uint, 0644);
module_param_prefixed(8250_core, share_irqs, share_irqs, uint, 0644);
constinit serial8250_port serial8250_ports[UART_NR];
constinit DEFINE_MUTEX(serial_mutex);  // guards: registering and unregistering ports
constinit bool ports_ready;
constinit platform_device* serial8250_isa_devs;

void serial8250_console_write(console* co, const char* s, unsigned count);
int serial8250_console_setup(console* co, char* options);
int serial8250_console_early_setup();

extern serial_driver serial8250_reg;

console serial8250_console = {
    .name = "ttyS",
    .write = serial8250_console_write,
    .device = uart_console_device,
    .setup = serial8250_console_setup,
    .early_setup = serial8250_console_early_setup,
    .flags = CONSOLE_F_REPLAY | CONSOLE_F_OFFLINE_OK,
    .index = -1,
    .data = &serial8250_reg,
};

serial_driver serial8250_reg = {
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = 4,
    .minor = 64,
    .nr = UART_NR,
    .cons = &serial8250_console,
};

void serial8250_isa_init_ports() {
    if (ports_ready) return;
    ports_ready = true;
    if (nr_uarts > UART_NR) nr_uarts = UART_NR;
    for (unsigned i = 0; i < nr_uarts; ++i) {
        serial8250_port* up = &serial8250_ports[i];
        up->port.line = i;
        serial8250_init_port(up);
    }
}

// The hook a board installs to adjust a port before it is added.
using isa_configurator = void (*)(int port, uart_port* up, u16* capabilities);
constinit isa_configurator serial8250_isa_config;

// A console port that stayed up over a sleep may still have lost power:
// its scratch register no longer holds the canary. Its line settings are
// programmed again before anything is printed. Caller holds the port lock.
void serial8250_console_restore(serial8250_port* up) {
    uart_port* port = &up->port;
    ktermios termios = {};
    termios.c_cflag = static_cast<tcflag_t>(port->cons->cflag);
    if (!port->cons->cflag && port->state) {
        if (tty_struct* tty = port->state->port.tty) termios.c_cflag = tty->termios.c_cflag;
    }
    unsigned baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / 0xffff, port->uartclk / 16);
    serial8250_program_divisor(up, baud);
    serial8250_out(port, UART_LCR, up->lcr);
    serial8250_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    up->canary = 0;
}

// The console writes with interrupts of the port masked and waits for each
// byte: its lines must be out before whatever follows them.
void serial8250_console_write(console* co, const char* s, unsigned count) {
    serial8250_port* up = &serial8250_ports[co->index];
    uart_port* port = &up->port;
    serial8250_rpm_get(up);
    // In an oops a busy lock is passed by rather than waited for; either
    // way no interrupt of this processor runs during the write.
    unsigned long flags;
    local_irq_save(flags);
    bool locked = oops_in_progress ? spin_trylock(&port->lock) : (spin_lock(&port->lock), true);
    unsigned ier = serial8250_in(port, UART_IER);
    serial8250_out(port, UART_IER, (up->capabilities & SCAP_UUE) ? UART_IER_UUE : 0);
    if (up->canary && up->canary != serial8250_in(port, UART_SCR)) serial8250_console_restore(up);
    uart_console_write(port, s, count, serial8250_console_putchar);
    serial8250_wait_for_xmitr(up, UART_LSR_BOTH_EMPTY);
    serial8250_out(port, UART_IER, ier);
    // Modem-status changes read while the interrupts were masked.
    if (up->msr_saved_flags) serial8250_modem_status(up);
    if (locked) spin_unlock(&port->lock);
    local_irq_restore(flags);
    serial8250_rpm_put(up);
}

// "115200n8r": speed, parity (n/o/e), bits and flow ('r' for RTS/CTS); the
// port takes these settings now.
int serial8250_console_setup(console* co, char* options) {
    if (co->index < 0 || co->index >= static_cast<int>(nr_uarts)) co->index = 0;
    uart_port* port = &serial8250_ports[co->index].port;
    if (!port->iobase && !port->membase) return -ENODEV;
    int baud = 9600, bits = 8, parity = 'n', flow = 'n';
    if (options) uart_parse_options(options, &baud, &parity, &bits, &flow);
    return uart_set_options(port, co, baud, parity, bits, flow);
}

// The entry that drives the same hardware as `port`, or -ENODEV.
int serial8250_find_port(const uart_port* port) {
    for (unsigned line = 0; line < nr_uarts; ++line)
        if (uart_match_port(&serial8250_ports[line].port, port)) return static_cast<int>(line);
    return -ENODEV;
}

// The real console takes over the command line's console entry of an early
// console on the same UART ("uart8250" or "uart"), with its options.
int serial8250_find_port_for_earlycon() {
    early_uart_device* device = early_device;
    uart_port* port = device ? &device->port : nullptr;
    if (!port || (!port->membase && !port->iobase)) return -ENODEV;
    int line = serial8250_find_port(port);
    if (line < 0) return -ENODEV;
    int ret = update_console_cmdline("uart", 8250, "ttyS", line, device->options);
    if (ret < 0) ret = update_console_cmdline("uart", 0, "ttyS", line, device->options);
    return ret;
}

int serial8250_console_early_setup() { return serial8250_find_port_for_earlycon(); }

// Registered before the driver starts: a port a board described early
// (early_serial_setup) prints from here on; one without hardware yet is
// set up again when its port is added.
int __init serial8250_console_init() {
    serial8250_isa_init_ports();
    register_console(&serial8250_console);
    return 0;
}
console_initcall(serial8250_console_init);

}  // namespace

namespace {

// Where a board's port description puts a port's hardware.
void copy_port_description(uart_port* p, const uart_port* from) {
    p->iobase = from->iobase;
    p->membase = from->membase;
    p->irq = from->irq;
    p->irqflags = from->irqflags;
    p->uartclk = from->uartclk;
    p->fifosize = from->fifosize;
    p->regshift = from->regshift;
    p->iotype = from->iotype;
    p->flags = from->flags;
    p->mapbase = from->mapbase;
    p->private_data = from->private_data;
}

// A port whose type the board fixed takes its FIFO size, transmit load and
// capabilities from the type's row where the board gave none.
void fill_from_type_row(serial8250_port* uart) {
    uart_port* p = &uart->port;
    const serial8250_config* c = serial8250_config_of(p->type);
    if (!p->fifosize) p->fifosize = c->fifo_size;
    if (!uart->tx_loadsz) uart->tx_loadsz = c->tx_loadsz;
    if (!uart->capabilities) uart->capabilities = c->flags;
}

// A board's own register accessors and interrupt handler win over the
// defaults just chosen.
void take_board_accessors(uart_port* p, const uart_port* from) {
    if (from->serial_in) p->serial_in = from->serial_in;
    if (from->serial_out) p->serial_out = from->serial_out;
    if (from->handle_irq) p->handle_irq = from->handle_irq;
}

}  // namespace

extern "C" int serial8250_register_8250_port(const serial8250_port* tmpl) {
    if (tmpl->port.uartclk == 0) return -EINVAL;
    mutex_guard guard(&serial_mutex);
    serial8250_port* uart = nullptr;
    for (unsigned i = 0; i < nr_uarts && !uart; ++i)
        if (uart_match_port(&serial8250_ports[i].port, &tmpl->port)) uart = &serial8250_ports[i];
    if (!uart && tmpl->port.line < nr_uarts && serial8250_ports[tmpl->port.line].port.type == PORT_UNKNOWN &&
        serial8250_ports[tmpl->port.line].port.iobase == 0)
        uart = &serial8250_ports[tmpl->port.line];
    for (unsigned i = 0; i < nr_uarts && !uart; ++i)
        if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
            uart = &serial8250_ports[i];
    for (unsigned i = 0; i < nr_uarts && !uart; ++i)
        if (serial8250_ports[i].port.type == PORT_UNKNOWN) uart = &serial8250_ports[i];
    if (!uart || uart->port.type == PORT_8250_CIR) return -ENOSPC;

    if (uart->port.dev) ignore_result(uart_remove_one_port(&serial8250_reg, &uart->port));
    uart_port* p = &uart->port;
    copy_port_description(p, &tmpl->port);
    p->flags |= UPORT_BOOT_AUTOCONF;
    p->throttle = tmpl->port.throttle;
    p->unthrottle = tmpl->port.unthrottle;
    p->rs485_config = tmpl->port.rs485_config;
    p->rs485 = tmpl->port.rs485;
    uart->quirks = tmpl->quirks;
    uart->tx_loadsz = tmpl->tx_loadsz ? tmpl->tx_loadsz : tmpl->port.fifosize;
    uart->capabilities = tmpl->capabilities;
    uart->fcr = 0;  // the FIFO set-up of the type it gets, at configuration or its first settings
    if (tmpl->port.dev) p->dev = tmpl->port.dev;
    if (p->flags & UPORT_FIXED_TYPE) {
        p->type = tmpl->port.type;
        fill_from_type_row(uart);
    }
    serial8250_set_defaults(uart);
    // A board's own accessors and operations win over the defaults.
    take_board_accessors(p, &tmpl->port);
    if (tmpl->port.set_termios) p->set_termios = tmpl->port.set_termios;
    if (tmpl->port.set_mctrl) p->set_mctrl = tmpl->port.set_mctrl;
    if (tmpl->port.startup) p->startup = tmpl->port.startup;
    if (tmpl->port.shutdown) p->shutdown = tmpl->port.shutdown;
    if (tmpl->port.pm) p->pm = tmpl->port.pm;
    if (tmpl->port.handle_break) p->handle_break = tmpl->port.handle_break;
    if (tmpl->dl_read) uart->dl_read = tmpl->dl_read;
    if (tmpl->dl_write) uart->dl_write = tmpl->dl_write;
    if (tmpl->dma) {
        // Entry points a driver left out fail, so the port works without DMA.
        uart->dma = tmpl->dma;
        if (!uart->dma->tx_dma) uart->dma->tx_dma = [](serial8250_port*) { return -1; };
        if (!uart->dma->rx_dma) uart->dma->rx_dma = [](serial8250_port*, unsigned) { return -1; };
    }
    if (serial8250_isa_config) serial8250_isa_config(0, p, &uart->capabilities);
    int ret = uart_add_one_port(&serial8250_reg, p);
    return ret == 0 ? static_cast<int>(p->line) : ret;
}
EXPORT_SYMBOL(serial8250_register_8250_port);

// The line loses its hardware but keeps its node, bound to the driver's own
// device, until a port is registered on it again.
extern "C" void serial8250_unregister_port(int line) {
    if (line < 0 || static_cast<unsigned>(line) >= nr_uarts) return;
    serial8250_port* up = &serial8250_ports[line];
    mutex_guard guard(&serial_mutex);
    ignore_result(uart_remove_one_port(&serial8250_reg, &up->port));
    if (serial8250_isa_devs) {
        up->port.flags &= ~UPORT_BOOT_AUTOCONF;
        up->port.type = PORT_UNKNOWN;
        up->port.dev = &serial8250_isa_devs->dev;
        up->capabilities = serial8250_config_of(PORT_UNKNOWN)->flags;
        ignore_result(uart_add_one_port(&serial8250_reg, &up->port));
    } else {
        up->port.dev = nullptr;
    }
}
EXPORT_SYMBOL(serial8250_unregister_port);

extern "C" void serial8250_set_isa_configurator(void (*v)(int port, uart_port* up, u16* capabilities)) {
    serial8250_isa_config = v;
}
EXPORT_SYMBOL(serial8250_set_isa_configurator);

// A board's port known before the driver is up (its console): the entry
// takes the description now and is added to the serial core at driver
// start-up.
extern "C" int early_serial_setup(uart_port* port) {
    if (port->line >= ARRAY_SIZE(serial8250_ports)) return -ENODEV;
    serial8250_isa_init_ports();
    serial8250_port* up = &serial8250_ports[port->line];
    uart_port* p = &up->port;
    copy_port_description(p, port);
    p->type = port->type;
    p->line = port->line;
    serial8250_set_defaults(up);
    take_board_accessors(p, port);
    return 0;
}
EXPORT_SYMBOL(early_serial_setup);

namespace {

int serial8250_probe(platform_device* dev) {
    auto* p = static_cast<serial8250_platform_port*>(dev_get_platdata(&dev->dev));
    if (!p) return -ENODEV;
    for (int i = 0; p && p->flags != 0; p++, i++) {
        serial8250_port uart{};
        uart.port.iobase = p->iobase;
        uart.port.membase = static_cast<u8*>(p->membase);
        uart.port.irq = p->irq;
        uart.port.irqflags = p->irqflags | (share_irqs ? static_cast<unsigned long>(IRQA_SHARED) : 0UL);
        uart.port.uartclk = p->uartclk;
        uart.port.regshift = p->regshift;
        uart.port.iotype = p->iotype;
        uart.port.flags = p->flags;
        uart.port.mapbase = p->mapbase;
        uart.port.type = p->type;
        uart.port.private_data = p->private_data;
        uart.port.serial_in = p->serial_in;
        uart.port.serial_out = p->serial_out;
        uart.port.handle_irq = p->handle_irq;
        uart.port.set_termios = p->set_termios;
        uart.port.pm = p->pm;
        uart.port.handle_break = p->handle_break;
        uart.port.hub6 = p->hub6;
        uart.port.dev = &dev->dev;
        uart.port.line = i;
        int ret = serial8250_register_8250_port(&uart);
        if (ret < 0)
            dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i, p->iobase,
                    static_cast<unsigned long long>(p->mapbase), p->irq, ret);
    }
    return 0;
}

int serial8250_remove(platform_device* dev) {
    for (unsigned i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.dev == &dev->dev) serial8250_unregister_port(static_cast<int>(i));
    return 0;
}

// The ports of this device that have hardware.
template <typename F>
void for_each_port_of(platform_device* dev, F f) {
    for (unsigned i = 0; i < nr_uarts; i++) {
        serial8250_port* up = &serial8250_ports[i];
        if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev) f(i, up);
    }
}

int serial8250_suspend(platform_device* dev, pm_message_t) {
    for_each_port_of(dev, [](unsigned, serial8250_port* up) {
        ignore_result(uart_suspend_port(&serial8250_reg, &up->port));
    });
    return 0;
}

int serial8250_resume(platform_device* dev) {
    for_each_port_of(dev, [](unsigned line, serial8250_port*) { serial8250_resume_port(static_cast<int>(line)); });
    return 0;
}

platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = {.name = "serial8250"},
};

int serial8250_init() {
    serial8250_isa_init_ports();
    printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
           share_irqs ? "en" : "dis");
    serial8250_reg.nr = UART_NR;
    int ret = uart_register_driver(&serial8250_reg);
    if (ret) return ret;
    serial8250_isa_devs = platform_device_alloc("serial8250", PDEV_ID_NONE);
    if (!serial8250_isa_devs) {
        ret = -ENOMEM;
        goto unreg_uart_drv;
    }
    ret = platform_device_add(serial8250_isa_devs);
    if (ret) goto put_dev;
    for (unsigned i = 0; i < nr_uarts; i++) {
        serial8250_port* up = &serial8250_ports[i];
        if (up->port.dev) continue;
        up->port.dev = &serial8250_isa_devs->dev;
        if (up->port.flags & UPORT_FIXED_TYPE) fill_from_type_row(up);
        ignore_result(uart_add_one_port(&serial8250_reg, &up->port));
    }
    ret = platform_driver_register(&serial8250_isa_driver);
    if (ret == 0) return 0;
    platform_device_del(serial8250_isa_devs);
put_dev:
    platform_device_put(serial8250_isa_devs);
unreg_uart_drv:
    uart_unregister_driver(&serial8250_reg);
    return ret;
}
device_initcall(serial8250_init);

}  // namespace

// A console port that does not sleep with the system leaves a canary in
// its scratch register; losing it shows the UART lost power meanwhile.
void serial8250_suspend_port(int line) {
    serial8250_port* up = &serial8250_ports[line];
    uart_port* port = &up->port;
    if (!console_suspend_enabled && port->cons && port->cons->index == line && port->type != PORT_8250) {
        constexpr u8 CANARY = 0xa5;
        serial8250_out(port, UART_SCR, CANARY);
        up->canary = CANARY;
    }
    ignore_result(uart_suspend_port(&serial8250_reg, port));
}
EXPORT_SYMBOL(serial8250_suspend_port);

void serial8250_resume_port(int line) {
    serial8250_port* up = &serial8250_ports[line];
    uart_port* port = &up->port;
    up->canary = 0;
    if (up->capabilities & SCAP_NATSEMI) {
        // The high-speed mode the probe chose: the high-speed prescaler, 14.7456 MHz.
        constexpr int NS_BANK2 = 0xe0, NS_EXCR2 = 4;
        constexpr unsigned NS_EXCR2_CLEAR = 0xb0, NS_PRESL_HIGH = 0x10;
        serial8250_out(port, UART_LCR, NS_BANK2);
        serial8250_out(port, NS_EXCR2, static_cast<int>((serial8250_in(port, NS_EXCR2) & ~NS_EXCR2_CLEAR) | NS_PRESL_HIGH));
        serial8250_out(port, UART_LCR, 0);
        port->uartclk = 921600 * 16;
    }
    ignore_result(uart_resume_port(&serial8250_reg, port));
}
EXPORT_SYMBOL(serial8250_resume_port);

// The serial driver's own record, for code that opens its lines directly.
serial_driver* serial8250_driver() { return &serial8250_reg; }
extern "C" uart_port* serial8250_get_port(unsigned line) { return line < UART_NR ? &serial8250_ports[line].port : nullptr; }
EXPORT_SYMBOL(serial8250_get_port);
