// The serial core's port description: what a UART driver tells the core
// about one port.
#pragma once

#include <ulvek/ioport.h>
#include <ulvek/types.h>

struct uart_port;
struct ktermios;

// Register access methods.
enum : u8 {
    SERIAL_IO_PORT = 0,
    SERIAL_IO_HUB6 = 1,
    SERIAL_IO_MEM = 2,
    SERIAL_IO_MEM32 = 3,
    SERIAL_IO_AU = 4,
    SERIAL_IO_TSI = 5,
    SERIAL_IO_MEM32BE = 6,
};

// Port types.
enum : unsigned {
    PORT_UNKNOWN = 0,
    PORT_8250 = 1,
    PORT_16450 = 2,
    PORT_16550 = 3,
    PORT_16550A = 4,
    PORT_8250_CIR = 23,
};

// Port flags: the low 16 bits are the ones user space sees.
enum : u32 {
    ASYNC_FOURPORT = 0x0002,
    ASYNC_SAK = 0x0004,
    ASYNC_SPD_MASK = 0x1030,
    ASYNC_SKIP_TEST = 0x0040,
    ASYNC_AUTO_IRQ = 0x0080,
    ASYNC_LOW_LATENCY = 0x2000,
    ASYNC_BUGGY_UART = 0x4000,
    UPORT_NO_TXEN_TEST = 0x8000,
    UPORT_SHARE_IRQ = 0x01000000,
    UPORT_FIXED_TYPE = 0x08000000,
    UPORT_BOOT_AUTOCONF = 0x10000000,
    UPORT_FIXED_PORT = 0x20000000,
    UPORT_DEAD = 0x40000000,
    UPORT_IOREMAP = 0x80000000,
};
