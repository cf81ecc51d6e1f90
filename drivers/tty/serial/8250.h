// The 8250/16550 driver's private records and register names.
#pragma once

#include <ulvek/serial_8250.h>
#include <ulvek/serial_core.h>
#include <ulvek/timer.h>

// Registers (index << regshift).
enum : int {
    UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2, UART_FCR = 2,
    UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6, UART_SCR = 7,
    // Behind LCR 0xBF: the enhanced-feature register (9 on Exar parts).
    UART_EFR = 2, UART_EXAR_EFR_REG = 9,
    // 16C950: the indexed control register is written at LSR's index,
    // its index written to SCR first.
    UART_ICR = 5,
};
enum : u8 {
    UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
    UART_IER_RTOIE = 0x10, UART_IER_UUE = 0x40,
    UART_IIR_NO_INT = 0x01,
    UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08, UART_LSR_BI = 0x10,
    UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_BRK_ERROR_BITS = 0x1e,
    UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08, UART_MCR_LOOP = 0x10,
    UART_MCR_AFE = 0x20,
    UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
    UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40, UART_MSR_DCD = 0x80,
    UART_MSR_ANY_DELTA = 0x0f,
    UART_LCR_WLEN5 = 0x00, UART_LCR_WLEN6 = 0x01, UART_LCR_WLEN7 = 0x02, UART_LCR_WLEN8 = 0x03,
    UART_LCR_STOP = 0x04, UART_LCR_PARITY = 0x08, UART_LCR_EPAR = 0x10, UART_LCR_SPAR = 0x20,
    UART_LCR_SBC = 0x40, UART_LCR_DLAB = 0x80,
    UART_LCR_CONF_MODE_A = 0x80, UART_LCR_CONF_MODE_B = 0xbf,
    UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
    UART_FCR_R_TRIG_10 = 0x80, UART_FCR_TRIGGER_MASK = 0xc0,
    UART_EFR_ECB = 0x10, UART_EFR_CTS = 0x80,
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

// What a UART gets wrong, found at start-up or given by its board.
enum : u16 {
    SQUIRK_QUOT = 0x01,    // a divisor whose low byte is 0 does not work
    SQUIRK_TXEN = 0x02,    // enabling THRI with the transmitter empty raises nothing
    SQUIRK_NOMSR = 0x04,   // no modem-status interrupt
    SQUIRK_THRE = 0x08,    // THRE is not raised again: a backup timer transmits
    SQUIRK_PARITY = 0x10,  // with parity on, the receive trigger must stay at one byte
};

enum : unsigned {
    PORT_16650 = 6, PORT_16650V2 = 7, PORT_TI16750 = 8, PORT_16C950 = 10, PORT_16654 = 11, PORT_16850 = 12,
    PORT_RSA = 13, PORT_NS16550A = 14, PORT_XSCALE = 15, PORT_U6_16550A = 19, PORT_TEGRA = 20,
    PORT_XR17D15X = 21, PORT_XR17V35X = 24, PORT_16550A_FSL64 = 30,
};

struct serial8250_port;

// A port's DMA operations; only the two entry points are used, and a port
// registered with them runs without DMA.
struct serial8250_dma {
    int (*tx_dma)(serial8250_port* up);
    int (*rx_dma)(serial8250_port* up, unsigned iir);
    int tx_err;  // transmit failed: the interrupt path sends instead
};

struct serial8250_port {
    uart_port port;
    timer_list timer;  // polling (no interrupt) or transmit backup (SQUIRK_THRE)
    list_link list;    // in the port ring of its interrupt chain
    u16 capabilities;
    u16 quirks;
    bool parity_trigger;
    unsigned tx_loadsz;
    u8 acr;  // 16C950's additional control register
    u8 fcr;
    u8 ier;
    u8 lcr;
    u8 mcr;  // bits the driver owns (AFE)
    u8 mcr_mask;
    u8 mcr_force;
    u8 cur_iotype;
    unsigned rpm_tx_active;  // a power reference is held for transmission
    u8 canary;  // 0xA5 in SCR while a console port sleeps powered; 0 otherwise
    u8 lsr_saved_flags;
    u8 msr_saved_flags;
    serial8250_dma* dma;
    int (*dl_read)(serial8250_port* up);
    void (*dl_write)(serial8250_port* up, int value);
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
// Chooses the accessors for the port's access method (and resets the
// divisor accessors and interrupt handler) when it changed.
void serial8250_set_defaults(serial8250_port* up);
// A table entry's set-up at boot: lock, polling timer, masks, operations.
void serial8250_init_port(serial8250_port* up);
unsigned serial8250_in(uart_port* port, int offset);
void serial8250_out(uart_port* port, int offset, int value);
// The defaults behind a port's own operations.
int serial8250_do_startup(uart_port* port);
void serial8250_do_shutdown(uart_port* port);
void serial8250_do_set_termios(uart_port* port, ktermios* termios, const ktermios* old);
void serial8250_do_set_mctrl(uart_port* port, unsigned mctrl);
// Building blocks of an interrupt handler; the caller holds the port lock
// for the data-path ones.
int serial8250_handle_irq(uart_port* port, unsigned iir);
unsigned serial8250_rx_chars(serial8250_port* up, unsigned lsr);
void serial8250_tx_chars(serial8250_port* up);
unsigned serial8250_modem_status(serial8250_port* up);
void serial8250_rpm_get(serial8250_port* up);
void serial8250_rpm_put(serial8250_port* up);
void serial8250_clear_and_reinit_fifos(serial8250_port* up);
void serial8250_console_putchar(uart_port* port, int ch);
void serial8250_wait_for_xmitr(serial8250_port* up, int bits);
void serial8250_set_sleep(serial8250_port* up, int sleep);
// Binds a port described by tmpl to a line: its number, or -EINVAL (no
// clock) or -ENOSPC (no free line).
int serial8250_register_8250_port(const serial8250_port* tmpl);
void serial8250_unregister_port(int line);
// System sleep of line `line`.
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
}
