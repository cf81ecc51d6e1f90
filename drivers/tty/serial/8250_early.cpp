// The 8250 early console: programs the UART for 8N1 at the asked (or the
// firmware's) rate and writes by polling, until the 8250 driver takes over.
#include <asm/io.h>
#include <ulvek/console.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/serial_core.h>
#include <ulvek/string.h>

#include "8250.h"

// Runs a polled console on a UART before the regular serial driver is up. An earlycon option, or a
// call of setup_early_serial8250_console, hands setup_earlycon a setup routine, which needs a
// register address and a rate, programs the UART and then installs the write hook. Later output
// goes through that hook: it masks the UART's interrupts, sends the characters one at a time with
// a busy wait before each, and puts the interrupt enables back. The pointer declared here joins
// the two halves: the write routine takes its port from it, so it is set before the hook.
early_uart_device* early_device;

namespace {

// Early register access: byte registers have no shift.
unsigned serial8250_early_in(uart_port* port, int offset) {
    switch (port->iotype) {
    case SERIAL_IO_MEM: return readb(port->membase + offset);
    case SERIAL_IO_MEM32: return readl(port->membase + (offset << 2));
    case SERIAL_IO_PORT: return readb(reinterpret_cast<u8*>(mips_io_port_base + port->iobase + offset));
    default: return 0;
    }
}

void serial8250_early_out(uart_port* port, int offset, int value) {
    switch (port->iotype) {
    case SERIAL_IO_MEM: writeb(static_cast<u8>(value), port->membase + offset); break;
    case SERIAL_IO_MEM32: writel(static_cast<u32>(value), port->membase + (offset << 2)); break;
    case SERIAL_IO_PORT: writeb(static_cast<u8>(value), reinterpret_cast<u8*>(mips_io_port_base + port->iobase + offset)); break;
    default: break;
    }
}

// No time limit: a UART that never empties stalls the early console.
void wait_for_xmitr(uart_port* port) {
    while ((serial8250_early_in(port, UART_LSR) & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY) cpu_relax();
}

void serial_putc(uart_port* port, int c) {
    wait_for_xmitr(port);
    serial8250_early_out(port, UART_TX, c);
}

constexpr u8 UART_IER_UUE = 0x40;

// Interrupts are masked while polling, except that the unit-enable bit keeps its value, since
// clearing it would switch off a UART that has one. The wait after the last character lets the
// shift register drain before IER is restored.
void early_serial8250_write(console*, const char* s, unsigned count) {
    uart_port* port = &early_device->port;
    unsigned ier = serial8250_early_in(port, UART_IER);
    if (ier) serial8250_early_out(port, UART_IER, ier & UART_IER_UUE);
    uart_console_write(port, s, count, serial_putc);
    wait_for_xmitr(port);
    if (ier) serial8250_early_out(port, UART_IER, ier);
}

// The rate the divisor latch holds.
unsigned probe_baud(uart_port* port) {
    unsigned lcr = serial8250_early_in(port, UART_LCR);
    serial8250_early_out(port, UART_LCR, lcr | UART_LCR_DLAB);
    unsigned dll = serial8250_early_in(port, UART_DLL);
    unsigned dlm = serial8250_early_in(port, UART_DLM);
    serial8250_early_out(port, UART_LCR, lcr);
    unsigned quot = (dlm << 8) | dll;
    // With a 1843200 Hz clock, a latch of 12 gives 115200 / 12 = 9600 baud. A latch of 0 returns
    // 0, which the setup routine takes as no rate.
    return quot ? (port->uartclk / 16) / quot : 0;
}

void init_port(early_uart_device* device) {
    uart_port* port = &device->port;
    serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8);
    unsigned ier = serial8250_early_in(port, UART_IER);
    serial8250_early_out(port, UART_IER, ier & UART_IER_UUE);
    serial8250_early_out(port, UART_FCR, 0);
    serial8250_early_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    // Adding half the denominator rounds to the nearest divisor: 1843200 Hz at 115200 baud gives
    // 2764800 / 1843200 = 1.
    unsigned divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
    unsigned c = serial8250_early_in(port, UART_LCR);
    serial8250_early_out(port, UART_LCR, c | UART_LCR_DLAB);
    serial8250_early_out(port, UART_DLL, divisor & 0xff);
    serial8250_early_out(port, UART_DLM, (divisor >> 8) & 0xff);
    serial8250_early_out(port, UART_LCR, c & ~UART_LCR_DLAB);
}

int __init early_serial8250_setup(early_uart_device* device, const char*) {
    // Without a memory or port address there is nothing to program, and the console is left
    // without a write hook.
    if (!device->port.membase && !device->port.iobase) return 0;
    if (!device->baud) {
        device->baud = probe_baud(&device->port);
        // A latch of 0 gives no rate to run at: no console.
        if (!device->baud) return 0;
        snprintf(device->options, sizeof(device->options), "%u", device->baud);
    }
    init_port(device);
    early_device = device;
    device->con->write = early_serial8250_write;
    return 0;
}

int __init uart_setup_earlycon(char* buf) { return setup_earlycon(buf, "uart", early_serial8250_setup); }
early_param("earlycon", uart_setup_earlycon);
int __init uart8250_setup_earlycon(char* buf) { return setup_earlycon(buf, "uart8250", early_serial8250_setup); }
early_param("earlycon", uart8250_setup_earlycon);

}  // namespace

int __init setup_early_serial8250_console(char* cmdline) {
    // The fifth character tells the two spellings apart: "uart,..." has a comma there,
    // "uart8250,..." has an 8.
    const char* name = cmdline[4] == ',' ? "uart" : "uart8250";
    return setup_earlycon(cmdline, name, early_serial8250_setup);
}
