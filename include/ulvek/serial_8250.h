// The 8250/16550 UART driver's board interface.
#pragma once

#include <ulvek/serial_core.h>

// One port of the "serial8250" platform device's data; the array ends with
// an entry whose flags are 0.
struct serial8250_platform_port {
    unsigned long iobase;
    void* membase;
    resource_size_t mapbase;
    unsigned irq;
    unsigned long irqflags;
    unsigned uartclk;
    void* private_data;
    u8 regshift;
    u8 iotype;
    u8 hub6;
    u32 flags;
    unsigned type;
    unsigned (*serial_in)(uart_port* port, int offset);
    void (*serial_out)(uart_port* port, int offset, int value);
    void (*set_termios)(uart_port* port, ktermios* termios, const ktermios* old);
    int (*handle_irq)(uart_port* port);
    void (*pm)(uart_port* port, unsigned state, unsigned old);
    void (*handle_break)(uart_port* port);
};

extern "C" {
// Start-up time only: puts a board's port description into table entry
// port->line before the driver is up; -ENODEV for a line past the table.
int early_serial_setup(uart_port* port);
// A hook registration calls just before a port is added to the serial core.
void serial8250_set_isa_configurator(void (*v)(int port, uart_port* up, u16* capabilities));
}
