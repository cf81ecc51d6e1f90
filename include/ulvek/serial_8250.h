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
    void (*set_termios)(uart_port* port, ktermios* termios, ktermios* old);
    int (*handle_irq)(uart_port* port);
    void (*pm)(uart_port* port, unsigned state, unsigned old);
    void (*handle_break)(uart_port* port);
};
