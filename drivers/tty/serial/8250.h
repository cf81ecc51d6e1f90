// The 8250/16550 driver's private records and register names.
#pragma once

#include <ulvek/serial_8250.h>
#include <ulvek/serial_core.h>

// Registers (index << regshift).
enum : int {
    UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2, UART_FCR = 2,
    UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6, UART_SCR = 7,
};
enum : u8 {
    UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
    UART_IIR_NO_INT = 0x01,
    UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08, UART_LSR_BI = 0x10,
    UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_BRK_ERROR_BITS = 0x1e,
    UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08, UART_MCR_LOOP = 0x10,
    UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
    UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40, UART_MSR_DCD = 0x80,
    UART_MSR_ANY_DELTA = 0x0f,
    UART_LCR_WLEN5 = 0x00, UART_LCR_WLEN6 = 0x01, UART_LCR_WLEN7 = 0x02, UART_LCR_WLEN8 = 0x03,
    UART_LCR_STOP = 0x04, UART_LCR_PARITY = 0x08, UART_LCR_EPAR = 0x10, UART_LCR_SPAR = 0x20,
    UART_LCR_SBC = 0x40, UART_LCR_DLAB = 0x80,
    UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
    UART_FCR_R_TRIG_10 = 0x80,
};
constexpr u8 UART_LSR_BOTH_EMPTY = UART_LSR_THRE | UART_LSR_TEMT;

enum : u16 {
    SCAP_NATSEMI = 0x0008,
    SCAP_FIFO = 0x0100,
    SCAP_EFR = 0x0200,
    SCAP_SLEEP = 0x0400,
    SCAP_AFE = 0x0800,
    SCAP_UUE = 0x1000,
    SCAP_RTOIE = 0x2000,
    SCAP_HFIFO = 0x4000,
    SCAP_RPM = 0x8000,
};

struct serial8250_port {
    uart_port port;
    u16 capabilities;
    unsigned tx_loadsz;
    u8 fcr;
    u8 ier;
    u8 lcr;
    u8 mcr;
    u8 mcr_mask;
    u8 mcr_force;
    u8 cur_iotype;
    u8 lsr_saved_flags;
    u8 msr_saved_flags;
    u8 canary;  // 0xA5 in SCR while a console port sleeps powered; 0 otherwise
};

static inline serial8250_port* up_to_u8250p(uart_port* p) { return container_of(p, serial8250_port, port); }

// One row per port type.
struct serial8250_config {
    const char* name;
    u16 fifo_size;
    u16 tx_loadsz;
    u8 fcr;
    u8 rxtrig_bytes[4];
    u16 flags;
};

extern "C" {
extern const uart_hw_ops serial8250_pops;
const serial8250_config* serial8250_config_of(unsigned type);
void serial8250_set_defaults(serial8250_port* up);
unsigned serial8250_in(uart_port* port, int offset);
void serial8250_out(uart_port* port, int offset, int value);
int serial8250_handle_irq(uart_port* port, unsigned iir);
void serial8250_console_putchar(uart_port* port, int ch);
void serial8250_wait_for_xmitr(serial8250_port* up, int bits);
unsigned serial8250_modem_status(serial8250_port* up);
void serial8250_set_sleep(serial8250_port* up, int sleep);
// Binds a port described by tmpl to a line: its number, or -EINVAL (no
// clock) or -ENOSPC (no free line).
int serial8250_register_8250_port(const serial8250_port* tmpl);
void serial8250_unregister_port(int line);
// System sleep of line `line`.
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
}
